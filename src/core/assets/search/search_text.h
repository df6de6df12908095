// Upkeep of an item's search text: `stx` of its `asset_items` row and its row in the full-text
// table `asset_items_search_fts` (same rowid). The text is the item's title, the names of its tags
// and its search blob, cut into words in the segmentation locale. Only live items (neither trashed
// nor archived) have a full-text row.
//
// Every function runs its statements through the given session, so inside the caller's open
// transaction when it has one: a failure propagates and rolls the caller's write back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/data/vault_sql_client.h"

namespace obx::core::assets {

struct SearchTextOptions {
  std::optional<std::string> segmentLocale;  // the process's segmentation locale when absent
  bool skipDelete = false;                   // the item is new: no earlier full-text row to drop
};

// Recomputes the item's search text and full-text row; a missing item does nothing.
void recomputeItemSearchText(const data::VaultDbSession& session, std::string_view itemId,
                             const SearchTextOptions& options = {});

// For callers outside the item code (tag renames and deletions, assignment changes): the same
// recomputation, in the process's segmentation locale, but only for a live item; a trashed or
// archived item keeps no full-text row and is left as it is.
void refreshAssetSearchText(const data::VaultDbSession& session, std::string_view itemId);

// Every live item carrying the tag.
void recomputeSearchTextForTag(const data::VaultDbSession& session, std::string_view tagId);

void deleteItemSearchRow(const data::VaultDbSession& session, std::string_view itemId);

// Empties the full-text table and recomputes the text of every live item; the caller holds the
// transaction (a rebuild is all or nothing).
void rebuildSearchIndex(const data::VaultDbSession& session, const std::optional<std::string>& locale = std::nullopt);

}  // namespace obx::core::assets
