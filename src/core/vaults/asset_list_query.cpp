/*
 * Turns a set of list filters into SQL fragments with bound values and runs them against
 * `asset_items` for pages and counts. Outside JSON is parsed into a patch, merged over the current
 * filters and then read by the SQL builders, where the travel-mode clause joins the others. Two
 * in-memory predicates answer the same questions for a single row, so a change to a filter rule
 * has to be made in both forms. Counts that depend on nothing but category and lifecycle bypass
 * the general query and are worked out from per-category index counts. No state is kept here
 * between calls.
 */
#include "core/vaults/asset_list_query.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include "core/data/row_readers.h"
#include "core/events/event_types.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::vaults {
namespace {

// Measured in UTF-16 code units, not bytes: "é" counts as one and an emoji outside the basic plane
// as two, so 256 such emoji fill the limit.
constexpr std::size_t kMaxTextQueryUnits = 512;
constexpr std::size_t kMaxTagIds = 100;
constexpr const char* kInvalidFilters = "invalid_filters";

// Strips ASCII whitespace from both ends. The npos test has to come first, since substr would
// throw on a blank text. The end index is inclusive, hence the + 1: "  ab " has b = 2 and e = 3,
// so the length is 2.
std::string trim(std::string_view text) {
  const char* space = " \t\n\r\f\v";
  auto b = text.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(space);
  return std::string(text.substr(b, e - b + 1));
}

// For n = 3 this gives "?, ?, ?". Zero gives an empty text, so the callers test for an empty list
// before they build an IN clause.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// The non-empty, distinct texts of a JSON list, in first-seen order.
std::vector<std::string> cleanIdList(const Json& list) {
  std::vector<std::string> out;
  // Anything but an array reads as an empty list, which the hide modes take as nothing hidden and
  // the decoy mode as nothing shown.
  if (!list.is_array()) return out;
  std::set<std::string> seen;
  for (const auto& v : list) {
    if (!v.is_string()) continue;
    std::string id = trim(v.get<std::string>());
    // Ids are compared after trimming, so " a " and "a" are one id. The set only detects repeats;
    // `out` keeps the order.
    if (!id.empty() && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A missing member, a null and a text all give nothing. A floating-point number is accepted and
// loses its fraction in the conversion.
std::optional<int64_t> optionalInteger(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_number()) return std::nullopt;
  return it->get<int64_t>();
}

[[noreturn]] void invalidFilters(const std::string& message) { throw Error(kInvalidFilters, message); }

// Returns a reference into `value`, so the JSON must outlive its use. The type test comes before
// get_ref, whose own failure would be a JSON library exception without the "invalid_filters" code.
const std::string& requireString(const Json& value, const char* name) {
  if (!value.is_string()) invalidFilters(std::string("Filter ") + name + " must be text.");
  return value.get_ref<const std::string&>();
}

// This order fixes the positions 0 to 6 that readListRow uses; a column added or moved here must
// be changed there as well.
constexpr const char* kListColumns = "id, cat, tit, uat, lpr, tat, arc";

AssetListRow readListRow(const Json& row) {
  AssetListRow out;
  out.id = data::rowString(row, 0, "id");
  out.category = data::rowString(row, 1, "cat");
  out.title = data::rowString(row, 2, "tit");
  out.updatedAt = data::rowInteger(row, 3, "uat");
  out.listPreview = data::rowOptionalString(row, 4, "lpr");
  out.trashedAt = data::rowNullableInteger(row, 5, "tat");
  out.archivedAt = data::rowNullableInteger(row, 6, "arc");
  return out;
}

}  // namespace

Json AssetListRow::toJson() const {
  Json out = {{"id", id},
              {"category", category},
              {"title", title},
              {"updatedAt", updatedAt},
              {"listPreview", listPreview ? Json(*listPreview) : Json(nullptr)}};
  if (trashedAt) out["trashedAt"] = *trashedAt;
  if (archivedAt) out["archivedAt"] = *archivedAt;
  return out;
}

AssetListRow assetItemToListRow(const Json& item) {
  // Each `contains` test stands before its subscript because operator[] on a const JSON object
  // requires the key to exist.
  if (!item.is_object() || !item.contains("id") || !item["id"].is_string() || !item.contains("category") ||
      !item["category"].is_string() || !item.contains("title") || !item["title"].is_string() ||
      !item.contains("updatedAt") || !item["updatedAt"].is_number())
    throw Error("invalid_item", "Asset item record is incomplete.");
  AssetListRow row;
  row.id = item["id"];
  row.category = item["category"];
  row.title = item["title"];
  row.updatedAt = item["updatedAt"].get<int64_t>();
  if (auto it = item.find("listPreview"); it != item.end() && it->is_string()) row.listPreview = it->get<std::string>();
  row.trashedAt = optionalInteger(item, "trashedAt");
  row.archivedAt = optionalInteger(item, "archivedAt");
  return row;
}

Json activeTravelModeFilter(const Json& vaultMeta) {
  if (!vaultMeta.is_object() || vaultMeta.value("travelModeEnabled", false) != true) return nullptr;
  // A missing or non-text mode falls back to hiding categories, the same default that
  // isVisibleInTravelMode and buildTravelModeFilterSql apply.
  std::string mode = "hide_categories";
  if (auto it = vaultMeta.find("travelModeFilterMode"); it != vaultMeta.end() && it->is_string()) mode = *it;
  auto list = [&](const char* key) {
    auto it = vaultMeta.find(key);
    // The lists are cleaned before they are stored, so blanks and repeats in the metadata do not
    // alter the JSON text that assetListFiltersEqual compares.
    return Json(it == vaultMeta.end() ? std::vector<std::string>{} : cleanIdList(*it));
  };
  return Json{{"enabled", true},
              {"filterMode", mode},
              {"hiddenCategories", list("travelHiddenCategories")},
              {"hiddenTagIds", list("travelHiddenTagIds")},
              {"decoyItemIds", list("travelDecoyItemIds")}};
}

Json AssetListFilters::toJson() const {
  Json out = {{"category", category}, {"textQuery", textQuery}, {"tagIds", tagIds}, {"tagMatch", tagMatch}};
  // An absent lifecycle or locale is left out of the object, while travelMode is always written,
  // as null when no filter is in force.
  if (lifecycle) out["lifecycle"] = *lifecycle;
  if (searchLocale) out["searchLocale"] = *searchLocale;
  out["travelMode"] = travelMode;
  return out;
}

namespace {

// A language tag as the page sends it: a 2-3 letter language and up to four subtags of 2-8 letters
// or digits, joined by "-"; the locale reaches the word segmenter, so nothing else gets through.
bool isLanguageTag(std::string_view tag) {
  if (tag.empty() || tag.size() > 35) return false;
  std::size_t start = 0;
  int part = 0;
  // The `<=` lets a trailing "-" be noticed. In "en-" the second pass starts at 3, equal to the
  // size, reads an empty subtag and is refused; in "en" the start moves to 3, past the size of 2,
  // and the loop ends.
  while (start <= tag.size()) {
    const std::size_t end = std::min(tag.find('-', start), tag.size());
    const std::string_view sub = tag.substr(start, end - start);
    // The cast matters because the character tests are undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    const bool alnum = std::all_of(sub.begin(), sub.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    const bool alpha = std::all_of(sub.begin(), sub.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
    if (part == 0 ? (sub.size() < 2 || sub.size() > 3 || !alpha) : (sub.size() < 2 || sub.size() > 8 || !alnum)) return false;
    if (++part > 5) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

AssetListFilterPatch parseAssetListFilterPatch(const Json& value) {
  AssetListFilterPatch patch;
  // Null gives a patch with no member set, and merging it leaves the current filters as they were.
  if (value.is_null()) return patch;
  if (!value.is_object()) invalidFilters("Filters must be an object.");
  // The patch is returned only if every member passes; the first bad one throws, so a caller never
  // gets a half-read set.
  for (const auto& [key, v] : value.items()) {
    if (key == "category") {
      const std::string& c = requireString(v, "category");
      if (c != "all" && c != kProgramCategory && !events::isValidCategorySlug(c))
        invalidFilters("Unknown category: " + c);
      patch.category = c;
    } else if (key == "textQuery") {
      const std::string& q = requireString(v, "textQuery");
      if (util::utf8ToUtf16(q).size() > kMaxTextQueryUnits) invalidFilters("Text query is too long.");
      patch.textQuery = q;
    } else if (key == "tagIds") {
      if (!v.is_array()) invalidFilters("Filter tagIds must be a list of texts.");
      // Counts the ids as sent, before repeats are collapsed, which also bounds the number of
      // placeholders the tag clause can need.
      if (v.size() > kMaxTagIds) invalidFilters("Too many tags in the filter.");
      std::vector<std::string> ids;
      for (const auto& id : v) {
        if (!id.is_string() || trim(id.get<std::string>()).empty())
          invalidFilters("Filter tagIds must be a list of texts.");
        ids.push_back(trim(id.get<std::string>()));
      }
      // An empty list still sets the optional, so merging it clears the tag filter, whereas an
      // absent member leaves the current tags alone.
      patch.tagIds = std::move(ids);
    } else if (key == "tagMatch") {
      const std::string& m = requireString(v, "tagMatch");
      if (m != "any" && m != "all") invalidFilters("Filter tagMatch must be \"any\" or \"all\".");
      patch.tagMatch = m;
    } else if (key == "lifecycle") {
      const std::string& l = requireString(v, "lifecycle");
      if (l != "active" && l != "archived") invalidFilters("Filter lifecycle must be \"active\" or \"archived\".");
      patch.lifecycle = l;
    } else if (key == "searchLocale") {
      const std::string& l = requireString(v, "searchLocale");
      if (!isLanguageTag(l)) invalidFilters("Filter searchLocale must be a language tag.");
      patch.searchLocale = searchSegmentLocale(l);
    } else {
      invalidFilters("Unknown filter: " + key);
    }
  }
  return patch;
}

AssetListFilters mergeAssetListFilters(const AssetListFilters& current, const AssetListFilterPatch& patch) {
  AssetListFilters merged = current;
  // Each test asks whether the member was given, not whether its value is empty; a given empty
  // textQuery therefore clears the current one.
  if (patch.category) merged.category = *patch.category;
  if (patch.textQuery) merged.textQuery = *patch.textQuery;
  if (patch.tagIds) merged.tagIds = *patch.tagIds;
  if (patch.tagMatch) merged.tagMatch = *patch.tagMatch;
  if (patch.lifecycle) merged.lifecycle = *patch.lifecycle;
  if (patch.searchLocale) merged.searchLocale = *patch.searchLocale;
  return merged;
}

bool assetListFiltersEqual(const AssetListFilters& a, const AssetListFilters& b) {
  auto category = [](const AssetListFilters& f) { return f.category.empty() ? std::string("all") : f.category; };
  // As sets, {"b", "a", "a"} and {"a", "b"} are equal, in line with the SQL, which also collapses
  // repeated tag ids.
  auto tags = [](const AssetListFilters& f) { return std::set<std::string>(f.tagIds.begin(), f.tagIds.end()); };
  auto match = [](const AssetListFilters& f) { return f.tagMatch.empty() ? std::string("any") : f.tagMatch; };
  auto lifecycle = [](const AssetListFilters& f) { return f.lifecycle.value_or("active"); };
  // The JSON library keeps object keys sorted, so member order does not affect the travel filter's
  // text. List order does: ["a", "b"] and ["b", "a"] count as different filters.
  return category(a) == category(b) && trim(a.textQuery) == trim(b.textQuery) && tags(a) == tags(b) &&
         match(a) == match(b) && lifecycle(a) == lifecycle(b) && a.travelMode.dump() == b.travelMode.dump();
}

bool matchesAssetListFilters(const AssetListRow& row, const AssetListFilters& filters) {
  if (row.trashedAt) return false;
  if (filters.archivedView() != row.archivedAt.has_value()) return false;
  // Custody bindings are not part of a list row, so membership of the virtual category cannot be
  // decided here; isHolderWalletProgram answers it from the database.
  if (filters.category == kProgramCategory) return false;
  if (!filters.category.empty() && filters.category != "all" && filters.category != row.category) return false;
  if (!filters.tagIds.empty()) return false;
  // Query and title are tokenized with the same locale, so that both are cut into words by the
  // same rules. A query that yields no tokens, such as "!!!", lets the row through.
  const std::string locale = filters.queryLocale();
  const auto query = tokenizeSearchQuery(trim(filters.textQuery), locale);
  if (query.empty()) return true;
  const auto words = tokenizeSearchQuery(row.title, locale);
  // rfind with position 0 can match only at the start of a word, which makes it a prefix test.
  // "main acc" fits "Main bank account" because each token begins some word, while "count" begins
  // none.
  return std::all_of(query.begin(), query.end(), [&](const std::string& token) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w.rfind(token, 0) == 0; });
  });
}

bool isVisibleInTravelMode(const AssetListRow& row, const Json& travelFilter,
                           const std::vector<std::string>& rowTagIds) {
  if (!travelFilter.is_object() || travelFilter.value("enabled", false) != true) return true;
  const std::string mode = travelFilter.value("filterMode", std::string("hide_categories"));
  auto list = [&](const char* key) { return cleanIdList(travelFilter.value(key, Json::array())); };
  // Only the list belonging to the chosen mode is consulted; ids held in the other two lists have
  // no effect.
  if (mode == "hide_categories") return !contains(list("hiddenCategories"), row.category);
  if (mode == "hide_tags") {
    const auto hidden = list("hiddenTagIds");
    // With no tags passed in, every row is visible in this mode, so the caller must supply the
    // row's assignments to get the database's answer.
    return std::none_of(rowTagIds.begin(), rowTagIds.end(), [&](const std::string& t) { return contains(hidden, t); });
  }
  if (mode == "decoy_list") return contains(list("decoyItemIds"), row.id);
  // An unrecognized mode hides nothing, and the SQL form likewise adds no clause for it.
  return true;
}

FilterSql buildTravelModeFilterSql(const Json& travelFilter) {
  FilterSql out;
  if (!travelFilter.is_object() || travelFilter.value("enabled", false) != true) return out;
  const std::string mode = travelFilter.value("filterMode", std::string("hide_categories"));
  auto list = [&](const char* key) { return cleanIdList(travelFilter.value(key, Json::array())); };
  if (mode == "hide_categories") {
    auto hidden = list("hiddenCategories");
    // Nothing to hide means no clause at all. The empty SQL also tells travelFilterActive that the
    // index counts can be used.
    if (hidden.empty()) return out;
    out.sql = " AND asset_items.cat NOT IN (" + placeholders(hidden.size()) + ")";
    out.params = hidden;
  } else if (mode == "hide_tags") {
    auto hidden = list("hiddenTagIds");
    if (hidden.empty()) return out;
    // One hidden tag is enough to exclude an item, and an item without assignments stays in.
    out.sql =
        " AND asset_items.id NOT IN (SELECT entity_id FROM vault_tag_assignments WHERE entity_type = 'asset_item'"
        " AND tag_id IN (" +
        placeholders(hidden.size()) + "))";
    out.params = hidden;
  } else if (mode == "decoy_list") {
    auto decoys = list("decoyItemIds");
    if (decoys.empty()) {
      // An empty decoy list has to show nothing. Returning no clause, as the hide modes do, would
      // show the whole list instead.
      out.sql = " AND 1 = 0";
      return out;
    }
    out.sql = " AND asset_items.id IN (" + placeholders(decoys.size()) + ")";
    out.params = decoys;
  }
  return out;
}

namespace {

// Every part of the list filters but the lifecycle.
FilterSql buildFilterSqlWithoutLifecycle(const AssetListFilters& filters) {
  // Parameters are positional: category, text expression, tag ids, tag count, then the travel
  // values. A new clause must push its values at the same point where it appends its SQL.
  FilterSql out;
  auto append = [&](const FilterSql& part) {
    out.sql += part.sql;
    // Values are pushed singly to keep the array flat; pushing the part's array whole would nest
    // it as one parameter.
    for (const auto& p : part.params) out.params.push_back(p);
  };
  if (filters.category == kProgramCategory) {
    out.sql +=
        " AND asset_items.id IN (SELECT asset_item_id FROM asset_custody_bindings WHERE custody_role = "
        "'holder_wallet')";
  } else if (!filters.category.empty() && filters.category != "all") {
    out.sql += " AND cat = ?";
    out.params.push_back(filters.category);
  }
  const std::string expression =
      buildFtsMatchExpression(tokenizeSearchQuery(trim(filters.textQuery), filters.queryLocale()));
  // A blank or symbols-only text gives an empty expression and adds no clause, so it filters
  // nothing.
  if (!expression.empty()) {
    out.sql +=
        " AND asset_items.rowid IN (SELECT rowid FROM asset_items_search_fts WHERE asset_items_search_fts MATCH ?)";
    out.params.push_back(expression);
  }
  // Repeats must be gone before the "all" comparison: with {"t1", "t1"} the distinct count in the
  // table is at most 1, which equals the set's size but could never reach 2.
  const std::set<std::string> tagSet(filters.tagIds.begin(), filters.tagIds.end());
  if (!tagSet.empty()) {
    std::string sub =
        "SELECT entity_id FROM vault_tag_assignments WHERE entity_type = 'asset_item' AND tag_id IN (" +
        placeholders(tagSet.size()) + ")";
    // Grouping leaves one row per item with the number of requested tags it has. For two requested
    // tags, an item with both gives 2 = 2 and stays, and an item with one is dropped.
    if (filters.tagMatch == "all") sub += " GROUP BY entity_id HAVING COUNT(DISTINCT tag_id) = ?";
    out.sql += " AND asset_items.id IN (" + sub + ")";
    for (const auto& t : tagSet) out.params.push_back(t);
    if (filters.tagMatch == "all") out.params.push_back(static_cast<int64_t>(tagSet.size()));
  }
  append(buildTravelModeFilterSql(filters.travelMode));
  return out;
}

}  // namespace

FilterSql buildAssetListFilterSql(const AssetListFilters& filters) {
  FilterSql out = buildFilterSqlWithoutLifecycle(filters);
  // This clause carries no placeholder, so adding it last leaves the parameter order intact. Both
  // views require `tat IS NULL`, which keeps an item that is archived and trashed out of either.
  out.sql += filters.archivedView() ? " AND tat IS NULL AND arc IS NOT NULL" : " AND tat IS NULL AND arc IS NULL";
  return out;
}

bool assetItemPassesFiltersIgnoringLifecycle(const data::VaultDbSession& session, const AssetListFilters& filters,
                                            std::string_view id) {
  const FilterSql where = buildFilterSqlWithoutLifecycle(filters);
  // The id goes first because its placeholder stands before those of the filter clauses.
  Json params = Json::array({std::string(id)});
  for (const auto& p : where.params) params.push_back(p);
  return data::firstRowCount(
             session.queryRows("SELECT COUNT(*) FROM asset_items WHERE asset_items.id = ?" + where.sql, params)) > 0;
}

std::optional<AssetItemLifecycle> readAssetItemLifecycle(const data::VaultDbSession& session, std::string_view id) {
  const auto rows = session.query("SELECT tat IS NOT NULL, arc IS NOT NULL FROM asset_items WHERE id = ?", {id});
  if (rows.empty()) return std::nullopt;
  // The two flags are independent: an item archived and later trashed reports both as true.
  return AssetItemLifecycle{rows[0].integer(0).value_or(0) != 0, rows[0].integer(1).value_or(0) != 0};
}

bool isHolderWalletProgram(const data::VaultDbSession& session, std::string_view id) {
  // Looks at the bindings alone, so a trashed or archived item can still give true; combine it
  // with readAssetItemLifecycle when only live items count.
  return !session
              .query("SELECT 1 FROM asset_custody_bindings WHERE asset_item_id = ? AND custody_role = 'holder_wallet' "
                     "LIMIT 1",
                     {id})
              .empty();
}

namespace {

// Per category: every row (the category index alone, no record read), the trashed rows and the
// archived rows not trashed (each through its partial index, reading only those records). A count of
// the live list this way costs a walk of one small index, not a read of every record.
struct LifecycleCounts {
  std::map<std::string, int64_t> all, trashed, archived;
};

LifecycleCounts readLifecycleCounts(const data::VaultDbSession& session, const std::string& category) {
  const bool one = !category.empty() && category != "all";
  const std::string where = one ? " WHERE cat = ?" : "";
  const std::string andCategory = one ? " AND cat = ?" : "";
  std::vector<obx::platform::SqlArg> args;
  if (one) args.emplace_back(category);
  // The same arguments serve all three queries, since each has one placeholder when a single
  // category is asked for and none otherwise.
  auto read = [&](const std::string& sql) {
    std::map<std::string, int64_t> out;
    for (const auto& row : session.query(sql, args)) out[data::rowString(row, 0, "cat")] = data::rowInteger(row, 1);
    return out;
  };
  LifecycleCounts counts;
  // INDEXED BY makes SQLite fail the statement when the named index cannot be used, rather than
  // quietly scan the table. The index names and the conditions of these queries therefore have to
  // fit the schema.
  counts.all = read("SELECT cat, COUNT(*) FROM asset_items INDEXED BY idx_asset_items_cat" + where + " GROUP BY cat");
  counts.trashed = read("SELECT cat, COUNT(*) FROM asset_items INDEXED BY idx_asset_items_trashed WHERE tat IS NOT NULL" +
                        andCategory + " GROUP BY cat");
  // Excluding trashed rows keeps this group apart from the previous one. Two rows of a category,
  // both trashed and one also archived, give 2 - 2 - 0 = 0 live; counting the archived one again
  // would give -1.
  counts.archived = read(
      "SELECT cat, COUNT(*) FROM asset_items INDEXED BY idx_asset_items_archived WHERE arc IS NOT NULL AND tat IS NULL" +
      andCategory + " GROUP BY cat");
  return counts;
}

// A category without trashed or archived rows has no group in that query's result, so a missing
// key means zero.
int64_t valueOr0(const std::map<std::string, int64_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

std::map<std::string, int64_t> liveCounts(const LifecycleCounts& counts) {
  std::map<std::string, int64_t> live;
  for (const auto& [category, all] : counts.all) {
    const int64_t n = all - valueOr0(counts.trashed, category) - valueOr0(counts.archived, category);
    // Categories left without live rows are dropped, as a GROUP BY over the live rows would return
    // no group for them either.
    if (n > 0) live[category] = n;
  }
  return live;
}

// Asks the SQL builder instead of the `enabled` flag, so an enabled filter with nothing to hide
// counts as inactive, while an empty decoy list counts as active.
bool travelFilterActive(const Json& travelFilter) { return !buildTravelModeFilterSql(travelFilter).sql.empty(); }

}  // namespace

int64_t countAssetItems(const data::VaultDbSession& session, const AssetListFilters& filters) {
  // Every filter that can change the result, other than category and lifecycle, must be ruled out
  // here; one left out would be ignored by the index counts.
  const bool byLifecycleOnly = filters.tagIds.empty() && trim(filters.textQuery).empty() &&
                               filters.category != kProgramCategory && !travelFilterActive(filters.travelMode);
  if (byLifecycleOnly) {
    const auto counts = readLifecycleCounts(session, filters.category);
    int64_t total = 0;
    if (filters.archivedView()) {
      for (const auto& [category, n] : counts.archived) total += n;
    } else {
      for (const auto& [category, n] : liveCounts(counts)) total += n;
    }
    return total;
  }
  const FilterSql where = buildAssetListFilterSql(filters);
  Json rows = session.queryRows("SELECT COUNT(*) FROM asset_items WHERE 1=1" + where.sql, where.params);
  return static_cast<int64_t>(data::firstRowCount(rows));
}

std::vector<AssetListRow> listAssetItemsPage(const data::VaultDbSession& session, const AssetListFilters& filters,
                                             int64_t offset, int64_t limit) {
  // SQLite takes a negative LIMIT as no limit, so without this test such a call would read the
  // whole list.
  if (offset < 0 || limit < 0) throw Error("Page offset and limit must not be negative.");
  const FilterSql where = buildAssetListFilterSql(filters);
  Json params = where.params;
  // Limit and offset follow the filter values because their placeholders come last in the
  // statement.
  params.push_back(limit);
  params.push_back(offset);
  Json rows = session.queryRows(std::string("SELECT ") + kListColumns + " FROM asset_items WHERE 1=1" + where.sql +
                                    " ORDER BY uat DESC LIMIT ? OFFSET ?",
                                params);
  std::vector<AssetListRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(readListRow(row));
  return out;
}

std::map<std::string, int64_t> countAssetItemsByCategory(const data::VaultDbSession& session,
                                                         const Json& travelFilter) {
  const FilterSql travel = buildTravelModeFilterSql(travelFilter);
  // Without an effective travel filter the index counts give the same map and spare reading the
  // records.
  if (travel.sql.empty()) return liveCounts(readLifecycleCounts(session, "all"));
  Json rows = session.queryRows(
      "SELECT cat, COUNT(*) FROM asset_items WHERE tat IS NULL AND arc IS NULL" + travel.sql + " GROUP BY cat",
      travel.params);
  std::map<std::string, int64_t> out;
  for (const auto& row : rows) out[data::rowString(row, 0, "cat")] = data::rowInteger(row, 1);
  return out;
}

int64_t countHolderWalletPrograms(const data::VaultDbSession& session) {
  // The IN subquery counts items, not bindings, so an item with several matching bindings adds
  // one.
  Json rows = session.queryRows(
      "SELECT COUNT(*) FROM asset_items WHERE tat IS NULL AND arc IS NULL AND asset_items.id IN "
      "(SELECT asset_item_id FROM asset_custody_bindings WHERE custody_role = 'holder_wallet')");
  return static_cast<int64_t>(data::firstRowCount(rows));
}

}  // namespace obx::core::vaults
