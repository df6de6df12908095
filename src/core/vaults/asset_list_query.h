// The asset list queries over the `asset_items` table of the open vault: list rows, the list
// filters (category or the virtual category "program", free text through the full-text index, tags,
// lifecycle, the travel-mode filter) as SQL and in memory, page reads and counts, and the bounded
// list window that the active-vault store holds.
//
// Filter values are always bound as parameters; a filter whose values are malformed is refused
// by parseAssetListFilterPatch before it reaches SQL.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"
#include "core/vaults/list_window.h"
#include "core/vaults/search_words.h"

namespace obx::core::vaults {

using Json = nlohmann::json;

inline constexpr std::string_view kProgramCategory = "program";
inline constexpr std::string_view kSortUpdatedAtDesc = "updated_at_desc";

struct AssetListRow {
  std::string id;
  std::string category;
  std::string title;
  int64_t updatedAt = 0;
  std::optional<std::string> listPreview;
  std::optional<int64_t> trashedAt;
  std::optional<int64_t> archivedAt;

  bool operator==(const AssetListRow&) const = default;
  // trashedAt and archivedAt only when set; listPreview as null when unset.
  Json toJson() const;
};

// The list row of an item record (an event's item or a repository record): `id`, `category`,
// `title`, `updatedAt`, and `listPreview`, `trashedAt`, `archivedAt` when they hold values.
// Throws obx::core::Error when the record lacks the id, category, title or update time.
AssetListRow assetItemToListRow(const Json& item);

// The travel-mode filter in force: {enabled true, filterMode, hiddenCategories, hiddenTagIds,
// decoyItemIds}, or null when travel mode is off.
Json activeTravelModeFilter(const Json& vaultMeta);

struct AssetListFilters {
  std::string category = "all";
  std::string textQuery;
  std::optional<std::string> searchLocale;  // segmentation locale of the query; the process's when absent
  std::vector<std::string> tagIds;
  std::string tagMatch = "any";            // "any" or "all"
  std::optional<std::string> lifecycle;    // "active" (when absent) or "archived"
  Json travelMode = nullptr;               // activeTravelModeFilter, or null

  bool archivedView() const { return lifecycle == "archived"; }
  std::string queryLocale() const { return searchLocale ? *searchLocale : getSearchTokenizerLocale(); }
  Json toJson() const;
};

// A partial filter set: the members given replace those of the current filters.
struct AssetListFilterPatch {
  std::optional<std::string> category;
  std::optional<std::string> textQuery;
  std::optional<std::vector<std::string>> tagIds;
  std::optional<std::string> tagMatch;
  std::optional<std::string> lifecycle;
  std::optional<std::string> searchLocale;
};

// Reads a partial filter set from outside JSON; throws obx::core::Error (code "invalid_filters")
// for an unknown member, a category that is neither "all", "program" nor a category slug, a tag
// match other than "any"/"all", a lifecycle other than "active"/"archived", a text query over 512
// characters, more than 100 tag ids or a search locale that is not a language tag ("en", "zh-Hant";
// "zh-TW" and "zh-CN" are read as "zh-Hant" and "zh-Hans").
AssetListFilterPatch parseAssetListFilterPatch(const Json& value);

// The merge of a partial set over the current filters (the travel filter is carried over).
AssetListFilters mergeAssetListFilters(const AssetListFilters& current, const AssetListFilterPatch& patch);

// Same category ("all" when empty), trimmed text, tag-id set, tag match, lifecycle ("active" when
// absent) and travel filter (as JSON text).
bool assetListFiltersEqual(const AssetListFilters& a, const AssetListFilters& b);

// The in-memory form of the list filters for one row: not trashed, archived state fitting the
// lifecycle, category "all" or equal ("program" never matches), every query token a prefix of a
// title word, and no tag filter (a tag filter cannot be decided without the assignments). The
// travel filter is not considered.
bool matchesAssetListFilters(const AssetListRow& row, const AssetListFilters& filters);

// Whether the travel filter lets a row through, given the row's tag ids.
bool isVisibleInTravelMode(const AssetListRow& row, const Json& travelFilter,
                           const std::vector<std::string>& rowTagIds = {});

// The SQL after "WHERE 1=1": each part begins with " AND"; params in placeholder order.
struct FilterSql {
  std::string sql;
  Json params = Json::array();
};
FilterSql buildAssetListFilterSql(const AssetListFilters& filters);
FilterSql buildTravelModeFilterSql(const Json& travelFilter);

// Reads through an open session of the vault.
int64_t countAssetItems(const data::VaultDbSession& session, const AssetListFilters& filters);
std::vector<AssetListRow> listAssetItemsPage(const data::VaultDbSession& session, const AssetListFilters& filters,
                                             int64_t offset, int64_t limit);
// Live items (neither trashed nor archived) per category, the travel filter applied.
std::map<std::string, int64_t> countAssetItemsByCategory(const data::VaultDbSession& session,
                                                         const Json& travelFilter);
// Live items bound with custody role "holder_wallet".
int64_t countHolderWalletPrograms(const data::VaultDbSession& session);

// Point reads for keeping counts from one item's change (each an indexed lookup, whatever the size
// of the vault):
// whether the item passes the filters other than the lifecycle (category, text, tags, travel
// filter); false when there is no such item.
bool assetItemPassesFiltersIgnoringLifecycle(const data::VaultDbSession& session, const AssetListFilters& filters,
                                            std::string_view id);
struct AssetItemLifecycle {
  bool trashed = false;
  bool archived = false;
};
// The item's trashed and archived state as stored, or nothing when there is no such item.
std::optional<AssetItemLifecycle> readAssetItemLifecycle(const data::VaultDbSession& session, std::string_view id);
// Whether the item is bound with custody role "holder_wallet" (counted under "program" while live).
bool isHolderWalletProgram(const data::VaultDbSession& session, std::string_view id);

// The window of asset rows the active-vault store holds.
using ListWindow = BasicListWindow<AssetListRow>;

}  // namespace obx::core::vaults
