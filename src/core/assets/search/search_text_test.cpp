/*
 * Checks the upkeep of search text from both ends: the stored stx text, and what a search through
 * the item list finds. The tests change items and tags with direct SQL, so the index follows only
 * through the function under test, then compare the ids found and the number of full-text rows.
 * The last two tests cover the word helpers that cut queries and build match expressions, and need
 * no database.
 */
#include "core/assets/search/search_text.h"

#include <gtest/gtest.h>

#include "core/data/data_test_support.h"
#include "core/data/row_readers.h"
#include "core/vaults/asset_list_query.h"
#include "core/vaults/asset_list_test_support.h"
#include "core/vaults/search_words.h"

namespace obx::core::assets {
namespace {

using data::testing_support::DataEnv;
using vaults::testing_support::TestItem;

// The fixture's session and the insert helpers both use this name, so the helpers write to the
// vault the session reads.
const std::string kVault = "v1SearchVault";

// env is declared before session because session is opened from it during initialisation.
struct SearchTextTest : ::testing::Test {
  DataEnv env;
  data::VaultDbSession session = env.client.openVaultDb(kVault);

  // Takes the first row without a check, so the id must exist.
  std::string stx(const std::string& id) {
    return data::rowString(session.query("SELECT stx FROM asset_items WHERE id = ?", {id})[0], 0);
  }
  // Ids the full-text index finds for a query, through the list filter SQL.
  std::vector<std::string> found(const std::string& query) {
    vaults::AssetListFilters filters;
    filters.textQuery = query;
    // Queries are cut as English whatever locale the index was built in; a test that needs another
    // locale builds its own filters.
    filters.searchLocale = "en";
    std::vector<std::string> ids;
    for (const auto& row : vaults::listAssetItemsPage(session, filters, 0, 50)) ids.push_back(row.id);
    // Sorted, so the expectations do not depend on the order of the list.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  int64_t ftsRows() { return data::rowInteger(session.query("SELECT COUNT(*) FROM asset_items_search_fts")[0], 0); }
};

TEST_F(SearchTextTest, TextJoinsTitleTagNamesAndBlobInWords) {
  vaults::testing_support::insertItems(env.client, kVault, {{"a1", "credential", "GitHub login", 10}});
  vaults::testing_support::tagItem(env.client, kVault, "work", "a1");
  // The double space and the hyphen are there to be lost: segmentation leaves single spaces and
  // splits "main-account" in two, while the mail address stays in one piece.
  session.execute("UPDATE asset_items SET sbl = ? WHERE id = 'a1'", {"octocat@example.org  main-account"});
  session.withTransaction([&] { recomputeItemSearchText(session, "a1", {.segmentLocale = "en"}); });
  EXPECT_EQ(stx("a1"), "GitHub login work octocat@example.org main account");
  // Each word of the query matches as a prefix, "octo" of the address and "main" of the blob's
  // last part; "wor" below finds the tag "work".
  EXPECT_EQ(found("octo main"), std::vector<std::string>{"a1"});
  EXPECT_EQ(found("wor"), std::vector<std::string>{"a1"});
  // One row after the recomputation: the item has not been indexed twice.
  EXPECT_EQ(ftsRows(), 1);
}

TEST_F(SearchTextTest, TagRenameChangesWhatASearchFinds) {
  vaults::testing_support::insertItems(env.client, kVault,
                                       {{"a1", "credential", "Alpha", 10}, {"a2", "note", "Beta", 20}});
  vaults::testing_support::tagItem(env.client, kVault, "t1", "a1");
  // Renaming by SQL leaves the index as it was, so "holiday" can be found only if the call below
  // picks it up.
  session.execute("UPDATE vault_tags SET name = 'holiday' WHERE id = 't1'");
  session.withTransaction([&] { recomputeSearchTextForTag(session, "t1"); });
  EXPECT_EQ(found("holiday"), std::vector<std::string>{"a1"});
  session.execute("UPDATE vault_tags SET name = 'office' WHERE id = 't1'");
  session.withTransaction([&] { recomputeSearchTextForTag(session, "t1"); });
  // The second rename proves that the old row is replaced: had it been kept, "holiday" would still
  // find a1.
  EXPECT_TRUE(found("holiday").empty());
  EXPECT_EQ(found("office"), std::vector<std::string>{"a1"});
}

TEST_F(SearchTextTest, RefreshLeavesTrashedAndArchivedItemsWithoutARow) {
  // "gone" and "kept" carry the extra times that make them trashed and archived. Each title holds
  // "note", so a row written for one of them by mistake would show up in the search.
  vaults::testing_support::insertItems(env.client, kVault,
                                       {{"live", "note", "Live note", 10},
                                        {"gone", "note", "Gone note", 20, 21},
                                        {"kept", "note", "Kept note", 30, std::nullopt, 31}});
  session.withTransaction([&] {
    refreshAssetSearchText(session, "gone");
    refreshAssetSearchText(session, "kept");
    refreshAssetSearchText(session, "live");
    // An id without an item is no error and writes nothing.
    refreshAssetSearchText(session, "missing");
  });
  EXPECT_EQ(found("note"), std::vector<std::string>{"live"});
  EXPECT_EQ(ftsRows(), 1);
}

TEST_F(SearchTextTest, RebuildIndexesEveryLiveItemOnce) {
  vaults::testing_support::insertItems(env.client, kVault,
                                       {{"a1", "note", "東京タワーに行きました", 10}, {"a2", "note", "Straße", 20, 25},
                                        {"a3", "note", "Ölförderung Bericht", 30}});
  session.execute("DELETE FROM asset_items_search_fts");
  // Row 9999 belongs to no item, so only emptying the whole table removes it. Of the three items
  // a2 is not live, which leaves the two rows expected below.
  session.execute("INSERT INTO asset_items_search_fts (rowid, stx) VALUES (9999, 'stale')");
  session.withTransaction([&] { rebuildSearchIndex(session, std::string("ja")); });
  EXPECT_EQ(ftsRows(), 2);
  // The Japanese title has no spaces; the "ja" segmentation puts them in, and a word from the
  // middle of the sentence becomes searchable.
  EXPECT_EQ(stx("a1"), "東京タワー に 行き ま した");
  vaults::AssetListFilters filters;
  // The query has to be cut in the same locale as the text, so this search sets "ja" and does not
  // go through found.
  filters.textQuery = "行き";
  filters.searchLocale = "ja";
  ASSERT_EQ(vaults::listAssetItemsPage(session, filters, 0, 5).size(), 1u);
  EXPECT_EQ(found("ölförd"), std::vector<std::string>{"a3"});
}

TEST_F(SearchTextTest, FailureRollsTheCallersWriteBack) {
  vaults::testing_support::insertItems(env.client, kVault, {{"a1", "note", "Alpha", 10}});
  EXPECT_ANY_THROW(session.withTransaction([&] {
    session.execute("UPDATE asset_items SET tit = 'Changed' WHERE id = 'a1'");
    // skipDelete promises that no full-text row exists. Here one does, so the insert throws, and
    // the error leaves withTransaction after the title change has been undone with it.
    recomputeItemSearchText(session, "a1", {.skipDelete = true});  // the row is there: the insert fails
  }));
  // Text and index still hold the old title, and the item is found by it.
  EXPECT_EQ(stx("a1"), "Alpha");
  EXPECT_EQ(found("alpha"), std::vector<std::string>{"a1"});
}

// Chinese is mapped from region to script, a plain language passes through, and an empty one
// becomes "en".
TEST(SearchWords, SegmentationLocaleOfTheInterfaceLanguage) {
  EXPECT_EQ(vaults::searchSegmentLocale("zh-TW"), "zh-Hant");
  EXPECT_EQ(vaults::searchSegmentLocale("zh-CN"), "zh-Hans");
  EXPECT_EQ(vaults::searchSegmentLocale("de"), "de");
  EXPECT_EQ(vaults::searchSegmentLocale(""), "en");
}

TEST(SearchWords, MatchExpressionQuotesEachTokenAsAPrefix) {
  struct Case {
    std::vector<std::string> tokens;
    std::string expression;
  };
  // A quote inside a token is doubled, so say"hi stays one quoted string; an empty token is left
  // out, since it would otherwise leave a bare "" in the expression. No tokens give an empty
  // expression.
  const Case cases[] = {
      {{}, ""},
      {{"git"}, "\"git\"*"},
      {{"main", "bank"}, "\"main\"* AND \"bank\"*"},
      {{"say\"hi"}, "\"say\"\"hi\"*"},
      {{"", "x"}, "\"x\"*"},
  };
  for (const auto& c : cases) EXPECT_EQ(vaults::buildFtsMatchExpression(c.tokens), c.expression);
  // Punctuation alone gives no token. In the next line "Log-in" splits at the hyphen, runs of
  // spaces count as one and letters are lower-cased.
  EXPECT_TRUE(vaults::tokenizeSearchQuery("!!! ...").empty());
  EXPECT_EQ(vaults::tokenizeSearchQuery("  GitHub   Log-in "), (std::vector<std::string>{"github", "log", "in"}));
}

}  // namespace
}  // namespace obx::core::assets
