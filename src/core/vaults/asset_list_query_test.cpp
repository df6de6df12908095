/*
 * Checks the list queries against a small vault whose rows cover live, archived, trashed and
 * archived-then-trashed items. The fixture inserts the items, tags and one custody binding before
 * each database test; the tests then compare pages, counts and the in-memory predicates with
 * expected ids or with plain counts of the records. The remaining tests need no database and cover
 * patch parsing, filter equality and merging, the bounded list window and the reading of item
 * records. Changing a fixture row shifts the expected results of several tests at once.
 */
#include "core/vaults/asset_list_query.h"

#include <gtest/gtest.h>

#include "core/data/data_test_support.h"
#include "core/data/row_readers.h"
#include "core/util/error.h"
#include "core/vaults/asset_list_test_support.h"

namespace obx::core::vaults {
namespace {

using data::testing_support::DataEnv;
using testing_support::TestItem;

const std::string kVault = "v1QueryVault";

struct AssetListQueryTest : ::testing::Test {
  DataEnv env;

  void SetUp() override {
    // The numbers after the title are update, trash and archive time. Live rows, newest first, are
    // a7, a6, a3, a2 and a1; a4 is archived, a5 is trashed, and a8 is both.
    const std::vector<TestItem> items = {
        {"a1", "credential", "GitHub login", 10},
        {"a2", "bank", "Main bank account", 20},
        {"a3", "crypto", "Ledger seed", 30},
        {"a4", "credential", "Old email", 40, std::nullopt, 41},
        {"a5", "note", "Trashed note", 50, 51},
        {"a6", "bank", "Savings account", 60},
        {"a7", "credential", "Loyalty card", 70},
        {"a8", "note", "Archived then trashed", 80, 79, 75},
    };
    for (const auto& item : items) testing_support::insertItem(env.client, kVault, item);
    // a6 carries both tags and a3 only one, which is what separates "any" from "all" in the tag
    // cases.
    testing_support::tagItem(env.client, kVault, "t-travel", "a3");
    testing_support::tagItem(env.client, kVault, "t-travel", "a6");
    testing_support::tagItem(env.client, kVault, "t-family", "a6");
    testing_support::bindHolderWallet(env.client, kVault, "a7");
  }

  // Joins the two lifecycle views, giving the five live rows and a4. The trashed a5 and a8 are in
  // neither view and so do not appear.
  std::vector<AssetListRow> allRows() {
    AssetListFilters live, archived;
    archived.lifecycle = "archived";
    auto s = env.client.openVaultDb(kVault);
    auto rows = listAssetItemsPage(s, live, 0, 100);
    for (auto& r : listAssetItemsPage(s, archived, 0, 100)) rows.push_back(r);
    return rows;
  }
};

// Fills the one list named by `key` and leaves the others empty, so a case depends on a single
// mode and its list.
Json travel(const std::string& mode, const char* key, Json list) {
  Json out = {{"enabled", true}, {"filterMode", mode}, {"hiddenCategories", Json::array()},
              {"hiddenTagIds", Json::array()}, {"decoyItemIds", Json::array()}};
  out[key] = std::move(list);
  return out;
}

TEST_F(AssetListQueryTest, FiltersInSqlAndInMemory) {
  struct Case {
    Json filters;
    Json travelMode;
    std::vector<std::string> ids;  // newest first
  };
  // " acc " is trimmed and begins "account" in a2 and a6. The quoted "le\"dger" finds nothing,
  // which shows the quote is not simply removed to form "ledger". The decoy list names the trashed
  // a5, yet it stays out because the lifecycle clause still applies. The blank hidden category is
  // discarded, and an empty decoy list hides everything while an empty hidden list hides nothing.
  const std::vector<Case> cases = {
      {Json::object(), nullptr, {"a7", "a6", "a3", "a2", "a1"}},
      {{{"category", "bank"}}, nullptr, {"a6", "a2"}},
      {{{"category", "program"}}, nullptr, {"a7"}},
      {{{"lifecycle", "archived"}}, nullptr, {"a4"}},  // archived and then trashed: never listed
      {{{"textQuery", " acc "}}, nullptr, {"a6", "a2"}},
      {{{"textQuery", "main ACC"}}, nullptr, {"a2"}},
      {{{"textQuery", "count"}}, nullptr, {}},  // words match by prefix only
      {{{"textQuery", "!!! ..."}}, nullptr, {"a7", "a6", "a3", "a2", "a1"}},
      {{{"textQuery", "le\"dger"}}, nullptr, {}},
      {{{"category", "bank"}, {"textQuery", "sav"}}, nullptr, {"a6"}},
      {{{"tagIds", {"t-travel"}}}, nullptr, {"a6", "a3"}},
      {{{"tagIds", {"t-travel", "t-family"}}}, nullptr, {"a6", "a3"}},
      {{{"tagIds", {"t-travel", "t-family"}}, {"tagMatch", "all"}}, nullptr, {"a6"}},
      {Json::object(), travel("hide_categories", "hiddenCategories", {"bank", " "}), {"a7", "a3", "a1"}},
      {Json::object(), travel("hide_categories", "hiddenCategories", Json::array()),
       {"a7", "a6", "a3", "a2", "a1"}},
      {Json::object(), travel("hide_tags", "hiddenTagIds", {"t-family"}), {"a7", "a3", "a2", "a1"}},
      {Json::object(), travel("decoy_list", "decoyItemIds", {"a1", "a2", "a5"}), {"a2", "a1"}},
      {Json::object(), travel("decoy_list", "decoyItemIds", Json::array()), {}},
      {{{"category", "bank"}}, travel("hide_categories", "hiddenCategories", {"bank"}), {}},
  };
  auto s = env.client.openVaultDb(kVault);
  const auto everything = allRows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filters.dump() + " " + c.travelMode.dump());
    // Going through the parser and the merge covers the path from outside JSON to SQL. The travel
    // filter is set afterwards because a patch has no member for it.
    AssetListFilters f = mergeAssetListFilters({}, parseAssetListFilterPatch(c.filters));
    f.travelMode = c.travelMode;
    std::vector<std::string> ids;
    for (const auto& r : listAssetItemsPage(s, f, 0, 50)) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids);
    // The count may come from the index path or the general query, depending on the case, and has
    // to equal the length of the page either way.
    EXPECT_EQ(countAssetItems(s, f), static_cast<int64_t>(c.ids.size()));
    // Without tags, the in-memory check and the travel check agree with the database.
    if (!f.tagIds.empty() || f.category == kProgramCategory) continue;
    // Includes the archived a4, so the predicates are also tested on a row that the live view must
    // reject.
    for (const auto& row : everything) {
      std::vector<std::string> tags;
      // These tags repeat the assignments made in SetUp, since a list row does not carry its tags;
      // the two places must be changed together.
      if (row.id == "a3") tags = {"t-travel"};
      if (row.id == "a6") tags = {"t-travel", "t-family"};
      const bool listed = std::find(c.ids.begin(), c.ids.end(), row.id) != c.ids.end();
      EXPECT_EQ(matchesAssetListFilters(row, f) && isVisibleInTravelMode(row, f.travelMode, tags), listed) << row.id;
    }
  }
}

// Whatever the page types, the text filter stays a full-text phrase search: operators, quotes and
// symbols are matched as text (or dropped), never read as query syntax.
TEST_F(AssetListQueryTest, TextQueriesNeverBreakTheFullTextSyntax) {
  struct Case {
    std::string query;
    int64_t count;
  };
  // As an operator, "ledger OR main" would find two items; as three words it finds none, because
  // no title has them all. A column prefix in "tit:ledger" would find a3, but as text it needs a
  // word beginning with "tit". "main:bank" finds a2, whose title has both words. A lone quote or
  // star leaves nothing to search for, so all five live items count.
  const std::vector<Case> cases = {
      {"\"", 5},          {"*", 5},           {"ledger OR main", 0}, {"NEAR(ledger main)", 0},
      {"-ledger", 1},     {"^main", 1},       {"ledger*", 1},        {"AND", 0},
      {"le\"\"dger", 0},  {"l'edger", 0},     {"\U0001F511 ledger", 1}, {"MAIN", 1},
      {"main)(", 1},      {"{main}", 1},      {"main:bank", 1},      {"tit:ledger", 0},
      {std::string(300, '"') + " ledger", 1},
  };
  auto s = env.client.openVaultDb(kVault);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    AssetListFilters f;
    // Set directly on the filters, without the parser, so the SQL builder alone has to cope with
    // the text.
    f.textQuery = c.query;
    EXPECT_EQ(countAssetItems(s, f), c.count);
    EXPECT_EQ(static_cast<int64_t>(listAssetItemsPage(s, f, 0, 50).size()), c.count);
  }
}

// The lifecycle counts come from the indexes without reading the records; they must equal a count
// over the records themselves in every state (live, trashed, archived, archived then trashed).
TEST_F(AssetListQueryTest, CountsFromTheIndexesEqualACountOfTheRecords) {
  auto s = env.client.openVaultDb(kVault);
  // With these rows "bank" has four records, one trashed and one archived, leaving 4 - 1 - 1 = 2
  // live. "note" has three, two of them trashed, and its archived-then-trashed a8 must be
  // subtracted only once: 3 - 2 - 0 = 1.
  testing_support::insertItems(env.client, kVault,
                               {{"b1", "note", "Live note", 90},
                                {"b2", "bank", "Archived bank", 91, std::nullopt, 92},
                                {"b3", "bank", "Trashed bank", 93, 94},
                                {"b4", "crypto", "Archived crypto", 95, std::nullopt, 96}});
  auto recordCount = [&](const std::string& where, const Json& params) {
    // NOT INDEXED keeps SQLite from using an index on the table, so the expected number does not
    // depend on the indexes under test.
    return data::firstRowCount(s.queryRows("SELECT COUNT(*) FROM asset_items NOT INDEXED WHERE " + where, params));
  };
  struct Case {
    const char* filters;
    const char* where;
    Json params;
  };
  // Each filter holds at most a category and a lifecycle, which sends countAssetItems down its
  // index path. The category "none-such" is accepted as a slug but has no rows, so it checks the
  // zero result.
  const Case cases[] = {
      {R"({})", "tat IS NULL AND arc IS NULL", Json::array()},
      {R"({"category":"bank"})", "tat IS NULL AND arc IS NULL AND cat = ?", Json::array({"bank"})},
      {R"({"category":"note"})", "tat IS NULL AND arc IS NULL AND cat = ?", Json::array({"note"})},
      {R"({"category":"none-such"})", "tat IS NULL AND arc IS NULL AND cat = ?", Json::array({"none-such"})},
      {R"({"lifecycle":"archived"})", "tat IS NULL AND arc IS NOT NULL", Json::array()},
      {R"({"lifecycle":"archived","category":"bank"})", "tat IS NULL AND arc IS NOT NULL AND cat = ?",
       Json::array({"bank"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filters);
    const auto filters = mergeAssetListFilters({}, parseAssetListFilterPatch(Json::parse(c.filters)));
    EXPECT_EQ(countAssetItems(s, filters), static_cast<int64_t>(recordCount(c.where, c.params)));
  }
  std::map<std::string, int64_t> byRecords;
  for (const auto& row : s.queryRows(
           "SELECT cat, COUNT(*) FROM asset_items NOT INDEXED WHERE tat IS NULL AND arc IS NULL GROUP BY cat"))
    byRecords[row[0].get<std::string>()] = row[1].get<int64_t>();
  // A null travel filter also selects the index counts here. Comparing whole maps checks the set
  // of categories as well as their numbers.
  EXPECT_EQ(countAssetItemsByCategory(s, nullptr), byRecords);
}

TEST_F(AssetListQueryTest, PagesAndCategoryCounts) {
  auto s = env.client.openVaultDb(kVault);
  AssetListFilters all;
  std::vector<std::string> ids;
  // Skipping one row of a7, a6, a3, a2, a1 and taking two leaves a6 and a3.
  for (const auto& r : listAssetItemsPage(s, all, 1, 2)) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a6", "a3"}));
  EXPECT_THROW(listAssetItemsPage(s, all, -1, 2), Error);

  const auto rows = listAssetItemsPage(s, all, 0, 50);
  // A live row has no trashedAt or archivedAt member at all, while the missing preview is written
  // as null.
  EXPECT_EQ(rows[0].toJson(), (Json{{"id", "a7"}, {"category", "credential"}, {"title", "Loyalty card"},
                                    {"updatedAt", 70}, {"listPreview", nullptr}}));

  using Counts = std::map<std::string, int64_t>;
  // "note" is absent rather than zero because both of its items are trashed. "credential" counts
  // a1 and a7 but not the archived a4.
  EXPECT_EQ(countAssetItemsByCategory(s, nullptr), (Counts{{"bank", 2}, {"credential", 2}, {"crypto", 1}}));
  // Hiding the tag removes a3 and a6, so "crypto" loses its only live item and vanishes from the
  // map. This filter yields SQL, so the grouped query runs instead of the index counts.
  EXPECT_EQ(countAssetItemsByCategory(s, travel("hide_tags", "hiddenTagIds", {"t-travel"})),
            (Counts{{"bank", 1}, {"credential", 2}}));
  EXPECT_EQ(countHolderWalletPrograms(s), 1);
}

TEST(AssetListFilters, PatchParsingRefusesBadInput) {
  struct Case {
    Json input;
    std::string error;  // empty: accepted
  };
  // The oversized inputs sit one past their limits: 101 tags against 100 and 513 units against
  // 512. Among the locales, "en-" ends in an empty subtag, "en_US" uses the wrong separator, and
  // "en-aa-bb-cc-dd-ee" has six parts where five are allowed.
  const std::vector<Case> cases = {
      {nullptr, ""},
      {{{"category", "all"}, {"textQuery", "x"}, {"tagIds", {"t1"}}, {"tagMatch", "all"}, {"lifecycle", "archived"}},
       ""},
      {{{"category", "program"}}, ""},
      {{{"category", "bank"}}, ""},
      {{{"category", "Bank; DROP TABLE asset_items"}}, "Unknown category: Bank; DROP TABLE asset_items"},
      {{{"category", 3}}, "Filter category must be text."},
      {{{"tagMatch", "some"}}, "Filter tagMatch must be \"any\" or \"all\"."},
      {{{"lifecycle", "trashed"}}, "Filter lifecycle must be \"active\" or \"archived\"."},
      {{{"tagIds", {"t1", 2}}}, "Filter tagIds must be a list of texts."},
      {{{"tagIds", {"  "}}}, "Filter tagIds must be a list of texts."},
      {{{"tagIds", Json(std::vector<std::string>(101, "t"))}}, "Too many tags in the filter."},
      {{{"textQuery", std::string(513, 'q')}}, "Text query is too long."},
      {{{"sort", "title"}}, "Unknown filter: sort"},
      {{{"searchLocale", "en"}}, ""},
      {{{"searchLocale", "zh-Hant"}}, ""},
      {{{"searchLocale", "de-CH-1996"}}, ""},
      {{{"searchLocale", ""}}, "Filter searchLocale must be a language tag."},
      {{{"searchLocale", "e"}}, "Filter searchLocale must be a language tag."},
      {{{"searchLocale", "en_US"}}, "Filter searchLocale must be a language tag."},
      {{{"searchLocale", "en-"}}, "Filter searchLocale must be a language tag."},
      {{{"searchLocale", "en-US@collation=x"}}, "Filter searchLocale must be a language tag."},
      {{{"searchLocale", "en-aa-bb-cc-dd-ee"}}, "Filter searchLocale must be a language tag."},
      {{{"searchLocale", 7}}, "Filter searchLocale must be text."},
      {Json::array(), "Filters must be an object."},
  };
  for (const auto& c : cases) {
    // The cut keeps the oversized inputs from flooding the failure output.
    SCOPED_TRACE(c.input.dump().substr(0, 80));
    try {
      parseAssetListFilterPatch(c.input);
      // Reached only when parsing succeeds. If the case expected a refusal, the comparison fails
      // and prints the message that never came.
      EXPECT_EQ(c.error, "");
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_EQ(e.code(), "invalid_filters");
    }
  }
}

TEST(AssetListFilters, EqualityAndMerge) {
  AssetListFilters base;
  base.tagIds = {"b", "a"};
  // Differs from `base` only in ways the comparison evens out: tag order, a blank text, an
  // explicit "active" and an empty category.
  AssetListFilters same = base;
  same.tagIds = {"a", "b"};
  same.textQuery = "  ";
  same.lifecycle = "active";
  same.category = "";
  EXPECT_TRUE(assetListFiltersEqual(base, same));
  // Starts again from `base` with one real difference at a time, so a failure points to the member
  // that was not compared.
  AssetListFilters other = base;
  other.travelMode = Json{{"enabled", true}};
  EXPECT_FALSE(assetListFiltersEqual(base, other));
  other = base;
  other.tagMatch = "all";
  EXPECT_FALSE(assetListFiltersEqual(base, other));

  AssetListFilters merged = mergeAssetListFilters(base, parseAssetListFilterPatch(Json{{"category", "bank"}}));
  EXPECT_EQ(merged.category, "bank");
  EXPECT_EQ(merged.tagIds, base.tagIds);
  // A patch without a locale leaves it unset, and queryLocale then falls back to the tokenizer's
  // own locale.
  EXPECT_FALSE(merged.searchLocale);

  // The page's interface language reaches the segmenter in its script form.
  for (const auto& [given, used] : std::vector<std::pair<std::string, std::string>>{
           {"zh-TW", "zh-Hant"}, {"zh-CN", "zh-Hans"}, {"ja", "ja"}, {"zh-Hans", "zh-Hans"}}) {
    const auto withLocale = mergeAssetListFilters(base, parseAssetListFilterPatch(Json{{"searchLocale", given}}));
    EXPECT_EQ(withLocale.queryLocale(), used) << given;
  }
}

TEST(AssetListWindow, AppendPrependRemove) {
  // Makes n consecutive rows named from "r" and the number, so an id tells the row's place in the
  // full list.
  auto rows = [](int from, int n) {
    std::vector<AssetListRow> out;
    for (int i = from; i < from + n; ++i) out.push_back({"r" + std::to_string(i), "note", "t", i});
    return out;
  };
  ListWindow w;
  appendToListWindow(w, rows(0, 3), 4);
  EXPECT_EQ(w.windowStart, 0);
  // Six rows no longer fit in four places: r0 and r1 drop off the front, and the start moves to 2,
  // the place of r2 in the full list.
  appendToListWindow(w, rows(3, 3), 4);
  ASSERT_EQ(w.rows.size(), 4u);
  EXPECT_EQ(w.windowStart, 2);
  EXPECT_EQ(w.rows.front().id, "r2");
  // r4 is already in the window, so its new version moves to the front and the size stays at four.
  prependToListWindow(w, {"r4", "note", "changed", 9}, 4);
  EXPECT_EQ(w.rows.front().title, "changed");
  EXPECT_EQ(w.rows.size(), 4u);
  // The window was full, so a new first row pushes one out at the other end.
  prependToListWindow(w, {"new", "note", "n", 10}, 4);
  EXPECT_EQ(w.rows.size(), 4u);
  EXPECT_EQ(w.rows.back().id, "r3");  // cut at the end, start unchanged
  EXPECT_EQ(w.windowStart, 2);
  EXPECT_TRUE(removeFromListWindow(w, "r2"));
  // The second removal finds no such row and reports false, and the size stays at three.
  EXPECT_FALSE(removeFromListWindow(w, "r2"));
  EXPECT_EQ(w.rows.size(), 3u);
}

TEST(AssetListRows, FromItemRecords) {
  // The payload members are not part of a list row and are ignored. A null trashedAt has to read
  // as not trashed, not as a time of zero.
  Json item = {{"id", "i1"}, {"category", "bank"}, {"title", "T"}, {"updatedAt", 5}, {"encryptedPayload", "x"},
               {"iv", "y"}, {"archivedAt", 4}, {"trashedAt", nullptr}, {"listPreview", "•••• 1234"}};
  AssetListRow row = assetItemToListRow(item);
  EXPECT_EQ(row, (AssetListRow{"i1", "bank", "T", 5, "•••• 1234", std::nullopt, 4}));
  item.erase("title");
  EXPECT_THROW(assetItemToListRow(item), Error);

  EXPECT_EQ(activeTravelModeFilter(Json{{"travelModeEnabled", false}}), nullptr);
  // The decoy ids are trimmed, the blank one is dropped and the repeated "a" is kept once. The two
  // lists missing from the metadata come back as empty arrays, so the filter has the same members
  // in every mode.
  EXPECT_EQ(activeTravelModeFilter(Json{{"travelModeEnabled", true},
                                        {"travelModeFilterMode", "decoy_list"},
                                        {"travelDecoyItemIds", {" a ", "", "a", "b"}}}),
            (Json{{"enabled", true},
                  {"filterMode", "decoy_list"},
                  {"hiddenCategories", Json::array()},
                  {"hiddenTagIds", Json::array()},
                  {"decoyItemIds", {"a", "b"}}}));
}

}  // namespace
}  // namespace obx::core::vaults
