// The only code that reads and writes `asset_items` rows: rows as full records and list rows, the
// list reads over the shared filter SQL of the vault layer, and the transactional writes that the
// item service and the sync merge use. Writes keep the search text current in the same
// transaction (search/search_text.h).
//
// The `...InSession` writes run through the caller's session, inside its transaction; the others
// open their own transaction on the vault's database.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"
#include "core/templates/field_projection.h"
#include "core/vaults/asset_list_query.h"

namespace obx::core::assets {

using Json = nlohmann::json;
using vaults::AssetListFilters;
using vaults::AssetListRow;

// A whole `asset_items` row; the search text and search blob are never read back.
struct AssetItem {
  std::string id;
  std::string category;
  std::string title;
  std::string encryptedPayload;  // Base64 of the sealed payload
  std::string iv;                // Base64
  std::optional<std::string> payloadCekWrapCiphertext;
  std::optional<std::string> payloadCekWrapIv;
  int64_t updatedAt = 0;
  std::optional<int64_t> trashedAt;
  std::optional<int64_t> archivedAt;
  std::optional<std::string> listPreview;

  bool operator==(const AssetItem&) const = default;
  bool live() const { return !trashedAt && !archivedAt; }
  AssetListRow toListRow() const;
  // Every member; the unset optional ones as null.
  Json toJson() const;
};

// What the service derives from a decrypted payload for the list and the search (`sbl`, `lpr`).
using templates::ItemProjection;

// The members of an update; only those given are written.
struct AssetItemChanges {
  std::optional<std::string> category;
  std::optional<std::string> title;
  std::optional<std::string> encryptedPayload;
  std::optional<std::string> iv;
  std::optional<std::string> payloadCekWrapCiphertext;
  std::optional<std::string> payloadCekWrapIv;
  std::optional<int64_t> updatedAt;
  std::optional<std::optional<int64_t>> trashedAt;   // set (the inner value may be null) when named
  std::optional<std::optional<int64_t>> archivedAt;
};

// Replaces the tag assignments of an item inside the caller's transaction (the tag code's).
using TagAssignmentWriter =
    std::function<void(const data::VaultDbSession& session, const std::string& itemId, const std::vector<std::string>& tagIds)>;

inline constexpr int64_t kListAssetItemsPageSize = 500;

// --- reads ------------------------------------------------------------------------------------
std::optional<AssetItem> getAssetItem(const data::VaultDbSession& session, std::string_view id);
// List rows and counts over the shared filter SQL (core/vaults/asset_list_query.h).
using vaults::countAssetItems;
using vaults::countAssetItemsByCategory;
using vaults::countHolderWalletPrograms;
using vaults::listAssetItemsPage;
// The page as full records.
std::vector<AssetItem> listAssetItemsFullPage(const data::VaultDbSession& session, const AssetListFilters& filters,
                                              int64_t offset, int64_t limit);
// Every live item, newest first, read in pages of kListAssetItemsPageSize.
std::vector<AssetItem> listAssetItems(const data::VaultDbSession& session);
// The live items among `ids` in the order given (a repeated id again), missing ones skipped.
std::vector<AssetItem> listAssetItemsByIds(const data::VaultDbSession& session, const std::vector<std::string>& ids);
// Live items of the category whose trimmed, lower-cased title equals `title` trimmed and lower-cased.
std::vector<AssetItem> listAssetItemsByCategoryTitlePrefilter(const data::VaultDbSession& session,
                                                              std::string_view category, std::string_view title,
                                                              const std::optional<std::string>& excludedId,
                                                              int64_t limit);
// Items in the trash, most recently trashed first.
std::vector<AssetItem> listTrashedAssetItems(const data::VaultDbSession& session);
std::vector<AssetItem> listAllAssetItemsForSync(const data::VaultDbSession& session, int64_t offset, int64_t limit);
int64_t countAllAssetItemsForSync(const data::VaultDbSession& session);
// Rows changed after the watermark, oldest first.
std::vector<AssetItem> listAssetItemsUpdatedSince(const data::VaultDbSession& session, int64_t watermarkMs);

// --- writes inside the caller's transaction ----------------------------------------------------
// Inserts the row (`stx` first the title, `sbl`/`lpr` from the projection) and computes its
// search text; the row's `listPreview` is written as `lpr` when no projection is given.
void insertAssetItemInSession(const data::VaultDbSession& session, const AssetItem& item,
                              const std::optional<ItemProjection>& projection);
// One UPDATE of the members given (then `sbl`/`lpr` with a projection); nothing when none is.
void updateAssetItemInSession(const data::VaultDbSession& session, std::string_view id, const AssetItemChanges& changes,
                              const std::optional<ItemProjection>& projection = std::nullopt);
// Each answers whether the item row was updated; the search row follows the item's state.
bool trashAssetItemInSession(const data::VaultDbSession& session, std::string_view id, int64_t now);
bool restoreAssetItemInSession(const data::VaultDbSession& session, std::string_view id, int64_t now);
bool archiveAssetItemInSession(const data::VaultDbSession& session, std::string_view id, int64_t now);
bool unarchiveAssetItemInSession(const data::VaultDbSession& session, std::string_view id, int64_t now);
bool deleteAssetItemInSession(const data::VaultDbSession& session, std::string_view id);

// --- writes in a transaction of their own --------------------------------------------------------
void insertAssetItem(const data::VaultDbSession& session, const AssetItem& item);
// Insert, tag assignments (when `tagIds` is non-empty) and search text in one transaction.
void createAssetItemWithTags(const data::VaultDbSession& session, const AssetItem& item,
                             const std::vector<std::string>& tagIds, const std::optional<ItemProjection>& projection,
                             const TagAssignmentWriter& writeTags);
// Throws "Asset not found." when the row is missing.
void updateAssetItem(const data::VaultDbSession& session, std::string_view id, const AssetItemChanges& changes);
struct SaveOptions {
  std::optional<std::vector<std::string>> tagIds;  // replaces the assignments when given
  bool recomputeSearchText = false;                // also done whenever a projection is given
  std::optional<ItemProjection> projection;
};
// Throws "Asset not found." when the row is missing.
void saveAssetItemWithTags(const data::VaultDbSession& session, std::string_view id, const AssetItemChanges& changes,
                           const SaveOptions& options, const TagAssignmentWriter& writeTags);
bool trashAssetItem(const data::VaultDbSession& session, std::string_view id, int64_t now);
bool restoreAssetItem(const data::VaultDbSession& session, std::string_view id, int64_t now);
bool archiveAssetItem(const data::VaultDbSession& session, std::string_view id, int64_t now);
bool unarchiveAssetItem(const data::VaultDbSession& session, std::string_view id, int64_t now);
bool deleteAssetItem(const data::VaultDbSession& session, std::string_view id);

// A record received by sync. An existing row takes the record's category, title, sealed fields,
// times and list preview (the payload may have been sealed for another category on the sending
// device, and is read against the category stored here); its search blob stays until the item is
// next saved here. A new row is inserted whole, without a search blob. The search row then follows
// the record's state.
void upsertAssetItemFromSync(const data::VaultDbSession& session, const AssetItem& item);
// The same inside the caller's transaction (a merge writes a slice of records in one).
void upsertAssetItemFromSyncInSession(const data::VaultDbSession& session, const AssetItem& item);

}  // namespace obx::core::assets
