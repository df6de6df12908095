/*
 * Assembles the JSON for the page of a single tag and for the store of all tags, reading the
 * database without writing to it. The tag page finds its tag by name and joins an item section
 * built here with contact and inbox sections supplied by callbacks in the options.
 */
#include "core/tags/tag_hub.h"

#include <set>

#include "core/i18n/translator.h"
#include "core/tags/quick_access.h"
#include "core/tags/tag_names.h"
#include "core/vaults/asset_list_query.h"

namespace obx::core::tags {

namespace {

// A translation equal to its key counts as missing. A category x without a label is shown as "x",
// not as "category.x.label".
std::string categoryLabel(const std::string& category) {
  const std::string key = "category." + category + ".label";
  std::string label = i18n::translator().translate(key);
  return label == key ? category : label;
}

std::optional<TagHubSection> assetSection(const data::VaultDbSession& s, const VaultTag& tag, const Json& travelFilter) {
  vaults::AssetListFilters filters;
  filters.tagIds = {tag.id};
  filters.tagMatch = "any";
  filters.travelMode = travelFilter;
  const int64_t count = vaults::countAssetItems(s, filters);
  if (count == 0) return std::nullopt;
  // The rows are only the first page, while count covers all matches of the same filters, so count
  // can exceed the number of rows.
  const auto rows = vaults::listAssetItemsPage(s, filters, 0, kTagHubSectionRows);
  const auto pinned = listPinnedItemIds(s);
  const std::set<std::string> pinnedSet(pinned.begin(), pinned.end());
  TagHubSection section{"asset", count, Json::array()};
  for (const auto& row : rows) {
    section.rows.push_back(Json{{"entity", "asset"},
                                {"id", row.id},
                                {"title", row.title},
                                {"subtitle", categoryLabel(row.category)},
                                {"updatedAt", row.updatedAt},
                                {"category", row.category},
                                {"isPinned", pinnedSet.count(row.id) > 0}});
  }
  return section;
}

}  // namespace

// Sizes are in bytes. Up to 24 bytes stay whole; a 40-byte value keeps its first 14 and last 8
// around an ellipsis.
std::string shortenDid(std::string_view did) {
  if (did.size() <= 24) return std::string(did);
  return std::string(did.substr(0, 14)) + "\xE2\x80\xA6" + std::string(did.substr(did.size() - 8));
}

Json loadTagHubData(const data::VaultDbSession& s, std::string_view name, const TagHubOptions& options) {
  const auto tag = getVaultTagByNormalizedName(s, normalizeTagName(name));
  // An unknown name gives JSON null, not an object with empty sections.
  if (!tag) return nullptr;
  Json sections = Json::array();
  // The braces are evaluated from left to right, which fixes the section order; an unset callback
  // counts as no section.
  for (const auto& section :
       {assetSection(s, *tag, options.travelFilter), options.contacts ? options.contacts(s, *tag) : std::nullopt,
        options.inbox ? options.inbox(s, *tag) : std::nullopt}) {
    if (section && section->count > 0) {
      sections.push_back(Json{{"entity", section->entity}, {"count", section->count}, {"rows", section->rows}});
    }
  }
  return Json{{"tag", tag->toJson()}, {"sections", std::move(sections)}, {"isPinned", isTagPinned(s, tag->id)}};
}

Json loadTagStoreData(const data::VaultDbSession& s) {
  Json tags = Json::array();
  for (const auto& tag : listVaultTags(s)) tags.push_back(tag.toJson());
  // Starting from an object keeps the result {} and not null when there is no usage.
  Json usage = Json::object();
  for (const auto& [id, u] : countUsageByTag(s)) usage[id] = u.toJson();
  return Json{{"tags", std::move(tags)}, {"usage", std::move(usage)}, {"pinnedIds", listPinnedTagIds(s)}};
}

}  // namespace obx::core::tags
