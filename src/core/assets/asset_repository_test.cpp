/*
 * Runs the asset repository against a vault database opened through DataEnv and checks the stored
 * rows, the search results and the order of the lists. The fixture opens the session and offers
 * small helpers that search, read one cell or count rows. The tests go through the functions that
 * open their own transactions, and look at raw columns or the search table where AssetItem does
 * not expose the value. Tags come from a local writer that fills the tag tables directly.
 */
#include "core/assets/asset_repository.h"

#include <gtest/gtest.h>

#include "core/data/data_test_support.h"
#include "core/data/row_readers.h"
#include "core/util/error.h"
#include "core/vaults/asset_list_test_support.h"

namespace obx::core::assets {
namespace {

using data::testing_support::DataEnv;

const std::string kVault = "v1RepositoryVault";

// Gives a live item with no list preview; the sealed fields are fixed texts that the tests compare
// but never decrypt.
AssetItem item(const std::string& id, const std::string& title, int64_t updatedAt, std::string category = "note") {
  AssetItem out;
  out.id = id;
  out.category = std::move(category);
  out.title = title;
  out.encryptedPayload = "Ym94LWJ5dGVz";
  out.iv = "aXYtMTItYnl0ZXM=";
  out.payloadCekWrapCiphertext = "d3JhcA==";
  out.payloadCekWrapIv = "d3JhcC1pdg==";
  out.updatedAt = updatedAt;
  return out;
}

// Assignments written straight to the table, as the tag code would.
void writeTags(const data::VaultDbSession& s, const std::string& itemId, const std::vector<std::string>& tagIds) {
  // Clearing the old assignments first makes the call a replacement, which is what a
  // TagAssignmentWriter has to do.
  s.execute("DELETE FROM vault_tag_assignments WHERE entity_type = 'asset_item' AND entity_id = ?", {itemId});
  for (const auto& tag : tagIds) {
    // The tag's id doubles as its name, so the tag "family" shows up as that word in the search
    // text. OR IGNORE lets a tag that already exists be assigned again.
    s.execute(
        "INSERT OR IGNORE INTO vault_tags (id, name, name_normalized, color, created_at, updated_at) "
        "VALUES (?, ?, ?, NULL, 1, 1)",
        {tag, tag, tag});
    s.execute(
        "INSERT INTO vault_tag_assignments (tag_id, entity_type, entity_id, assigned_at) VALUES (?, 'asset_item', ?, 1)",
        {tag, itemId});
  }
}

// `env` must stay declared before `session`, because members are initialised in that order and the
// session is opened from its client.
struct AssetRepositoryTest : ::testing::Test {
  DataEnv env;
  data::VaultDbSession session = env.client.openVaultDb(kVault);

  // Returns the ids of the first 50 matches, with every filter but the text and its locale left at
  // its default.
  std::vector<std::string> search(const std::string& text) {
    AssetListFilters filters;
    filters.textQuery = text;
    filters.searchLocale = "en";
    std::vector<std::string> ids;
    for (const auto& row : listAssetItemsPage(session, filters, 0, 50)) ids.push_back(row.id);
    return ids;
  }
  // Takes SQL with one placeholder for the id and returns the first column of the first row. As
  // Json, a NULL column can be told apart from an empty string.
  Json cell(const std::string& sql, const std::string& id) {
    return platform::sqlRowsToJson(session.query(sql, {id}))[0][0];
  }
  int64_t count(const std::string& sql) { return data::rowInteger(session.query(sql)[0], 0); }
};

TEST_F(AssetRepositoryTest, CreateWritesRowTagsAndSearchTextInOneTransaction) {
  createAssetItemWithTags(session, item("a1", "Main bank", 10), {"family"}, ItemProjection{"iban de89", "•••• 3000"},
                          writeTags);
  const auto stored = getAssetItem(session, "a1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->listPreview, "•••• 3000");
  // The text is joined from the title, the tag name and the projection's search blob, in that
  // order.
  EXPECT_EQ(cell("SELECT stx FROM asset_items WHERE id = ?", "a1"), "Main bank family iban de89");
  // Both words are prefixes and come from different sources: "fam" from the tag and "de8" from the
  // search blob.
  EXPECT_EQ(search("fam de8"), std::vector<std::string>{"a1"});

  // A failing tag write takes the row and its search row with it.
  auto failing = [](const data::VaultDbSession&, const std::string&, const std::vector<std::string>&) {
    throw Error("tag write failed");
  };
  EXPECT_THROW(createAssetItemWithTags(session, item("a2", "Second", 20), {"x"}, std::nullopt, failing), Error);
  EXPECT_FALSE(getAssetItem(session, "a2"));
  // The one remaining search row belongs to a1; the row for a2 was rolled back with its item.
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_items_search_fts"), 1);
}

TEST_F(AssetRepositoryTest, UpdateSetsOnlyTheMembersGiven) {
  insertAssetItem(session, item("a1", "Alpha", 10));
  AssetItemChanges changes;
  changes.title = "Beta";
  changes.updatedAt = 20;
  // The title change alone would leave the old search text in place; the option is what makes
  // "beta" findable and "alpha" not.
  saveAssetItemWithTags(session, "a1", changes, {.recomputeSearchText = true}, writeTags);
  auto stored = *getAssetItem(session, "a1");
  EXPECT_EQ(stored.title, "Beta");
  EXPECT_EQ(stored.encryptedPayload, "Ym94LWJ5dGVz");
  EXPECT_EQ(stored.updatedAt, 20);
  EXPECT_EQ(search("beta"), std::vector<std::string>{"a1"});
  EXPECT_TRUE(search("alpha").empty());
  // Catches the error by hand because the message is checked as well as the type; FAIL covers the
  // case where nothing is thrown.
  try {
    updateAssetItem(session, "nope", changes);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Asset not found.");
  }
}

TEST_F(AssetRepositoryTest, LifecycleMovesTheSearchRow) {
  insertAssetItem(session, item("a1", "Passport", 10));
  struct Step {
    const char* name;
    // The four lifecycle functions share this signature, so they can sit in one table. Delete
    // takes no time and is checked after the loop.
    bool (*run)(const data::VaultDbSession&, std::string_view, int64_t);
    bool findable;
  };
  // The steps build on each other. After "trash archived" both times are set, so the restore
  // clears only `tat` and the item stays hidden until it is unarchived.
  const Step steps[] = {{"archive", archiveAssetItem, false},
                        {"unarchive", unarchiveAssetItem, true},
                        {"archive again", archiveAssetItem, false},
                        {"trash archived", trashAssetItem, false},
                        {"restore keeps archived", restoreAssetItem, false},
                        {"unarchive", unarchiveAssetItem, true},
                        {"trash", trashAssetItem, false},
                        {"restore", restoreAssetItem, true}};
  int64_t now = 100;
  for (const auto& step : steps) {
    // The clock runs from 101 to 108, a new value for each step, so the check on `updatedAt` shows
    // that this very step wrote the row.
    EXPECT_TRUE(step.run(session, "a1", ++now)) << step.name;
    EXPECT_EQ(search("pass").size(), step.findable ? 1u : 0u) << step.name;
    EXPECT_EQ(getAssetItem(session, "a1")->updatedAt, now) << step.name;
  }
  EXPECT_FALSE(trashAssetItem(session, "missing", 1));
  EXPECT_TRUE(deleteAssetItem(session, "a1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_items_search_fts"), 0);
  EXPECT_FALSE(deleteAssetItem(session, "a1"));
}

TEST_F(AssetRepositoryTest, ListsByIdsTrashAndSync) {
  // The trash times 50 and 60 rise with the update times 5 and 6, and both trashed items are older
  // than the live ones at 10 and 20.
  auto trashed = item("t1", "Old", 5);
  trashed.trashedAt = 50;
  auto trashed2 = item("t2", "Older", 6);
  trashed2.trashedAt = 60;
  for (const auto& i : {item("a1", "One", 10), item("a2", " Two ", 20), trashed, trashed2}) insertAssetItem(session, i);
  auto ids = [](const std::vector<AssetItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
  };
  // Covers four cases at once: the given order is kept, the trashed t1 and the unknown x are
  // skipped, and a2 appears twice.
  EXPECT_EQ(ids(listAssetItemsByIds(session, {"a2", "t1", "x", "a1", "a2"})),
            (std::vector<std::string>{"a2", "a1", "a2"}));
  EXPECT_TRUE(listAssetItemsByIds(session, {}).empty());
  EXPECT_EQ(ids(listTrashedAssetItems(session)), (std::vector<std::string>{"t2", "t1"}));
  EXPECT_EQ(ids(listAssetItems(session)), (std::vector<std::string>{"a2", "a1"}));
  // The stored title " Two " has spaces and a capital, so the match depends on trimming and
  // lower-casing both sides.
  EXPECT_EQ(ids(listAssetItemsByCategoryTitlePrefilter(session, "note", "two", std::nullopt, 5)),
            std::vector<std::string>{"a2"});
  EXPECT_TRUE(listAssetItemsByCategoryTitlePrefilter(session, "note", "TWO", std::string("a2"), 5).empty());
  EXPECT_EQ(ids(listAllAssetItemsForSync(session, 0, 10)), (std::vector<std::string>{"a2", "a1", "t2", "t1"}));
  EXPECT_EQ(countAllAssetItemsForSync(session), 4);
  // t2 was updated at exactly 6 and is left out, which pins the strict comparison.
  EXPECT_EQ(ids(listAssetItemsUpdatedSince(session, 6)), (std::vector<std::string>{"a1", "a2"}));
}

// A change of type on another device arrives as a record of the new category: reading its payload
// against the old category fails, so the stored category and list preview follow the record.
TEST_F(AssetRepositoryTest, SyncUpsertOfAnExistingRowTakesTheRecordsCategoryAndPreview) {
  auto local = item("a1", "Account", 10, "bank");
  local.listPreview = "•••• 1234";
  insertAssetItem(session, local);
  auto remote = item("a1", "Account", 20, "credential");
  remote.listPreview = "alice";
  remote.encryptedPayload = "bmV3LWJveA==";
  upsertAssetItemFromSync(session, remote);
  auto stored = *getAssetItem(session, "a1");
  EXPECT_EQ(stored.category, "credential");
  EXPECT_EQ(stored.listPreview, "alice");
  EXPECT_EQ(stored.encryptedPayload, "bmV3LWJveA==");
  EXPECT_EQ(search("account"), std::vector<std::string>{"a1"});

  // `updatedAt` stays at 20, so this also shows that the upsert applies a record whose time equals
  // the stored one.
  remote.trashedAt = 30;
  upsertAssetItemFromSync(session, remote);
  EXPECT_TRUE(search("account").empty());
  auto fresh = item("n1", "New from peer", 40);
  upsertAssetItemFromSync(session, fresh);
  EXPECT_EQ(search("peer"), std::vector<std::string>{"n1"});
  // A record inserted by sync is findable by its title alone, since no search blob comes with it.
  EXPECT_TRUE(cell("SELECT sbl FROM asset_items WHERE id = ?", "n1").is_null());
}

}  // namespace
}  // namespace obx::core::assets
