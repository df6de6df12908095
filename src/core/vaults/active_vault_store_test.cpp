/*
 * Checks the active vault's list and counts by running real SQL against test vaults and reading
 * the store's getters afterwards. Test data goes straight into the tables, so the store learns of
 * it only by opening a vault, by an explicit load, or by an event published on the bus. Events
 * reach the store only in the tests that bind it first. A row has to be written before its event
 * is published, because the store may answer an event by reading the database. No deferral is set,
 * so a stale count is read at once and expectations can follow the event directly.
 */
#include "core/vaults/active_vault_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/data/data_test_support.h"
#include "core/events/emitters.h"
#include "core/util/error.h"
#include "core/vaults/asset_list_test_support.h"

namespace obx::core::vaults {
namespace {

using data::testing_support::DataEnv;
using testing_support::insertItem;
using testing_support::TestItem;

const std::string kVaultA = "v1VaultAlpha";
const std::string kVaultB = "v1VaultBravo";

// The number is padded to three digits, so 7 gives "item-007".
std::string itemId(int i) { return fmt::format("item-{:03}", i); }

// The member order matters. The store keeps a reference to the client and reads travel settings
// through meta, so both are built before it. Members are destroyed in reverse, so the store goes
// first and can drop its subscription while the bus still exists.
struct ActiveVaultStoreTest : ::testing::Test {
  DataEnv env;
  VaultMetaStore meta{env.client};
  events::VaultEventBus bus;
  ActiveVaultStore store{env.client, travelFilterFromMetaStore(meta)};

  void SetUp() override {
    // Only these two vaults get an identity section; the paging test makes up its own vault ids
    // and does without one.
    for (const auto& id : {kVaultA, kVaultB})
      meta.upsertIdentitySection(
          id, Json{{"vaultId", id}, {"displayName", id}, {"saltHex", std::string(32, 'a')}, {"createdAt", 1}});
  }

  // Items 0..n-1 of one category; item i changed at 1000 + i, so the newest is n-1.
  void seed(const std::string& vaultId, int n, const std::string& category = "credential", int from = 0) {
    // Id, title and change time all come from i, so `from` keeps two seeds of one vault apart.
    // seed(kVaultB, 4, "crypto", 100) writes item-100 to item-103, changed at 1100 to 1103.
    // Overlapping ranges in one vault would repeat ids.
    std::vector<TestItem> items;
    for (int i = from; i < from + n; ++i) items.push_back({itemId(i), category, fmt::format("Login {}", i), 1000 + i});
    testing_support::insertItems(env.client, vaultId, items);
  }

  std::vector<std::string> rowIds() const {
    // These are the rows held in the window, in list order, which need not be the whole list: 250
    // items paged to the end leave 200 ids here.
    std::vector<std::string> ids;
    for (const auto& r : store.getAssetListRows()) ids.push_back(r.id);
    return ids;
  }

  Json item(const TestItem& wanted) const {
    // This is the item as an event carries it. It holds no tags, so a tag rule cannot be decided
    // from the event alone, and trashedAt stays null whatever the test item says.
    Json out = {{"id", wanted.id},          {"category", wanted.category}, {"title", wanted.title},
                {"encryptedPayload", "c2VhbGVk"}, {"iv", "bm9uY2U="},      {"updatedAt", wanted.updatedAt},
                {"trashedAt", nullptr},   {"archivedAt", nullptr}};
    if (wanted.archivedAt) out["archivedAt"] = *wanted.archivedAt;
    return out;
  }

  // Writes the item as the item service would, then publishes its creation.
  void create(const TestItem& wanted, const std::string& vaultId = kVaultA) {
    // The insert comes first because a point read or recount set off by the event must already
    // find the row.
    insertItem(env.client, vaultId, wanted);
    events::emitAssetItemCreated(bus, vaultId, item(wanted));
  }

  // List and count reads (metadata reads for the travel filter are not counted).
  size_t selects() const {
    return std::count_if(env.host.calls.begin(), env.host.calls.end(),
                         [](const std::string& c) {
                           // rfind with position 0 can match only at the start, which makes it a
                           // prefix test. Tests compare this count before and after a step to
                           // prove that nothing was read.
                           return c.rfind("select", 0) == 0 && c.find("asset_items") != std::string::npos;
                         });
  }
};

// Returns the message of a thrown Error, or an empty text when nothing was thrown. An exception of
// another type passes through and fails the test.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST_F(ActiveVaultStoreTest, PagingIntoTheBoundedWindow) {
  struct Case {
    int items;
    int nextPages;
    size_t rows;
    int64_t windowStart;
    int64_t loaded;
    bool hasMore;
  };
  // One page is loaded by opening, so 4 more pages of 250 items make 5 * 50 = 250 loaded; the
  // window keeps 200 of them and starts at 250 - 200 = 50. With 500 items the same steps give the
  // same window, but hasMore stays true. The rows with 30 items and with 5 extra pages show that
  // paging past the end changes nothing.
  const std::vector<Case> cases = {
      {0, 1, 0, 0, 0, false},       {30, 1, 30, 0, 30, false},   {120, 0, 50, 0, 50, true},
      {120, 1, 100, 0, 100, true},  {120, 2, 120, 0, 120, false}, {120, 5, 120, 0, 120, false},
      {200, 3, 200, 0, 200, false}, {250, 4, 200, 50, 250, false}, {500, 4, 200, 50, 250, true},
      {500, 9, 200, 300, 500, false},
  };
  int vault = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} items, {} more pages", c.items, c.nextPages));
    // A new vault id for every case makes the shared store start its list afresh, since opening a
    // vault that is already active would not reload.
    const std::string vaultId = fmt::format("v1Paging{}", vault++);
    seed(vaultId, c.items);
    store.openActiveVault(vaultId);
    EXPECT_TRUE(store.getAssetListHydrated());
    EXPECT_EQ(store.getAssetListTotalCount(), c.items);
    for (int i = 0; i < c.nextPages; ++i) store.loadAssetListNextPage();
    EXPECT_EQ(store.getAssetListRows().size(), c.rows);
    EXPECT_EQ(store.getAssetListWindowStart(), c.windowStart);
    EXPECT_EQ(store.getAssetListLoadedCount(), c.loaded);
    EXPECT_EQ(store.getAssetListHasMore(), c.hasMore);
    EXPECT_FALSE(store.getAssetListLoading());
    EXPECT_FALSE(store.getAssetListLoadingMore());
    // The window is the contiguous slice of the sorted list that starts at windowStart.
    const auto ids = rowIds();
    // Item n-1 is the newest, so position p of the sorted list holds item n-1-p. For 250 items and
    // windowStart 50, row 0 is item 199 and row 199 is item 0.
    for (size_t k = 0; k < ids.size(); ++k)
      ASSERT_EQ(ids[k], itemId(c.items - 1 - static_cast<int>(c.windowStart) - static_cast<int>(k))) << k;
  }
}

TEST_F(ActiveVaultStoreTest, ListOperationsNeedAnOpenVault) {
  EXPECT_EQ(errorOf([&] { store.loadAssetListFirstPage(); }), kVaultDbNotOpen);
  // The next-page call has to throw as well, although hasMore is still false here: having no
  // further page does not excuse a missing vault.
  EXPECT_EQ(errorOf([&] { store.loadAssetListNextPage(); }), kVaultDbNotOpen);
  EXPECT_EQ(errorOf([&] { store.resetAndLoadAssetList(); }), kVaultDbNotOpen);
  store.refreshCategoryCounts();  // without a vault: nothing to count
  EXPECT_TRUE(store.getCategoryCounts().empty());
  EXPECT_FALSE(store.isActiveVaultDbReady());
}

TEST_F(ActiveVaultStoreTest, ShortPageEndsTheListEvenWhenItemsVanished) {
  seed(kVaultA, 120);
  store.openActiveVault(kVaultA);
  // 30 items go without events (another process); the count still says 120.
  env.client.openVaultDb(kVaultA).runStatement("DELETE FROM asset_items WHERE uat < 1030");
  // The delete took items 0 to 29 and left 90. This page finds only 40 rows after the first 50,
  // fewer than a full page, so the list ends there and the total drops from 120 to 90. If the old
  // total were kept, 90 of 120 would look like more to load for ever.
  store.loadAssetListNextPage();
  store.loadAssetListNextPage();
  EXPECT_EQ(store.getAssetListLoadedCount(), 90);
  EXPECT_EQ(store.getAssetListTotalCount(), 90);
  EXPECT_FALSE(store.getAssetListHasMore());
}

TEST_F(ActiveVaultStoreTest, FiltersReloadOnlyWhenTheyChange) {
  seed(kVaultA, 3, "bank");
  seed(kVaultA, 2, "crypto", 10);
  store.openActiveVault(kVaultA);
  EXPECT_EQ(store.getAssetListTotalCount(), 5);

  store.resetAndLoadAssetList(parseAssetListFilterPatch(Json{{"category", "crypto"}}));
  EXPECT_EQ(rowIds(), (std::vector<std::string>{itemId(11), itemId(10)}));
  EXPECT_EQ(store.getAssetListFilters().category, "crypto");

  const size_t before = selects();
  // The patch repeats the category already in force, so the filters come out equal and no read
  // follows. resetAndLoadAssetList, in contrast, reads whatever the patch says.
  store.syncAssetListToFilters(parseAssetListFilterPatch(Json{{"category", "crypto"}}));
  EXPECT_EQ(selects(), before);
  // A patch changes only the fields it names, so the crypto filter stays. The bank item "Login 1"
  // matches this text too and is kept out by the category alone, which leaves items 11 and 10. The
  // match ignores case.
  store.syncAssetListToFilters(parseAssetListFilterPatch(Json{{"textQuery", "login 1"}}));
  EXPECT_GT(selects(), before);
  EXPECT_EQ(rowIds(), (std::vector<std::string>{itemId(11), itemId(10)}));
  store.syncAssetListToFilters(parseAssetListFilterPatch(Json{{"textQuery", "login 10"}}));
  EXPECT_EQ(rowIds(), (std::vector<std::string>{itemId(10)}));
  EXPECT_EQ(store.getAssetListTotalCount(), 1);
}

TEST_F(ActiveVaultStoreTest, CategoryCountsWithProgramsAndTravelMode) {
  store.bindVaultEvents(bus);
  seed(kVaultA, 3, "bank");
  seed(kVaultA, 2, "crypto", 10);
  insertItem(env.client, kVaultA, {"old", "bank", "Closed account", 5, std::nullopt, 6});
  insertItem(env.client, kVaultA, {"bin", "crypto", "Binned", 7, 8});
  insertItem(env.client, kVaultA, {"card", "credential", "Loyalty card", 9});
  testing_support::bindHolderWallet(env.client, kVaultA, "card");
  store.openActiveVault(kVaultA);
  using Counts = std::map<std::string, int64_t>;
  // The archived and the trashed item are not live, so bank stays at 3 and crypto at 2. The card
  // with a holder wallet counts twice, once under its own category and once under "program".
  EXPECT_EQ(store.getCategoryCounts(), (Counts{{"bank", 3}, {"credential", 1}, {"crypto", 2}, {"program", 1}}));

  // Travel mode hides the bank items from the counts and the list alike.
  meta.updateVaultMeta(kVaultA, Json{{"travelModeEnabled", true}, {"travelHiddenCategories", {"bank"}}});
  // The event carries none of the new settings, only the names of the changed fields. The store
  // reads the filter from the metadata, so the update above has to come before this.
  events::emitVaultMetaUpdated(bus, kVaultA, Json{{"vaultId", kVaultA}},
                               Json::array({"travelModeEnabled", "travelHiddenCategories"}));
  EXPECT_EQ(store.getCategoryCounts(), (Counts{{"credential", 1}, {"crypto", 2}, {"program", 1}}));
  EXPECT_EQ(store.getAssetListTotalCount(), 3);
  EXPECT_EQ(store.getAssetListFilters().travelMode["hiddenCategories"], Json::array({"bank"}));

  // A metadata change that is not about travel mode reads nothing.
  const size_t before = selects();
  // "displayName" is not among kTravelMetaFields, so the event is passed over without a read.
  events::emitVaultMetaUpdated(bus, kVaultA, Json{{"vaultId", kVaultA}}, Json::array({"displayName"}));
  EXPECT_EQ(selects(), before);
}

TEST_F(ActiveVaultStoreTest, ItemEventsUpdateTheWindowAndCounts) {
  store.bindVaultEvents(bus);
  seed(kVaultA, 3, "crypto");
  store.openActiveVault(kVaultA);
  store.resetAndLoadAssetList(parseAssetListFilterPatch(Json{{"category", "crypto"}}));
  ASSERT_EQ(store.getAssetListTotalCount(), 3);

  // A new crypto item goes first.
  create({"new-crypto", "crypto", "Cold wallet", 5000});
  EXPECT_EQ(rowIds().front(), "new-crypto");
  EXPECT_EQ(store.getAssetListTotalCount(), 4);
  EXPECT_EQ(store.getCategoryCounts().at("crypto"), 4);

  // A new bank item while the list shows crypto: its category count rises, the list is untouched.
  create({"new-bank", "bank", "Checking", 5001});
  EXPECT_EQ(rowIds().size(), 4u);
  EXPECT_EQ(store.getAssetListTotalCount(), 4);
  EXPECT_EQ(store.getCategoryCounts().at("bank"), 1);
  // The total follows the filter, not the vault: all 4 crypto items are held, so the new bank item
  // does not make the list look unfinished.
  EXPECT_FALSE(store.getAssetListHasMore());

  // An update moves the row first; one that leaves the filter removes it.
  env.client.openVaultDb(kVaultA).runStatement("UPDATE asset_items SET tit = 'Login 0 renamed', uat = 6000 WHERE id = ?",
                                               Json::array({itemId(0)}));
  events::emitAssetItemUpdated(bus, kVaultA, item({itemId(0), "crypto", "Login 0 renamed", 6000}), Json(1000));
  EXPECT_EQ(rowIds().front(), itemId(0));
  EXPECT_EQ(store.getAssetListRows().front().title, "Login 0 renamed");
  env.client.openVaultDb(kVaultA).runStatement("UPDATE asset_items SET cat = 'note', uat = 6001 WHERE id = ?",
                                               Json::array({itemId(1)}));
  // The event names only the new category, and this test does not call the category-changing hook
  // that would tell the old one. The crypto count still has to fall, which the check after the
  // trashing below relies on.
  events::emitAssetItemUpdated(bus, kVaultA, item({itemId(1), "note", "Login 1", 6001}), Json(1001));
  EXPECT_EQ(rowIds(), (std::vector<std::string>{itemId(0), "new-crypto", itemId(2)}));
  EXPECT_EQ(store.getAssetListTotalCount(), 3);

  // Trashing (published as a deletion) removes the row and lowers both counts.
  env.client.openVaultDb(kVaultA).runStatement("UPDATE asset_items SET tat = 7000, uat = 7000 WHERE id = ?",
                                               Json::array({itemId(2)}));
  // A deletion carries the id, category and time but no item, so the row has to be found by its
  // id.
  events::emitAssetItemDeleted(bus, kVaultA, Json(itemId(2)), Json("crypto"), Json(7000));
  EXPECT_EQ(rowIds(), (std::vector<std::string>{itemId(0), "new-crypto"}));
  EXPECT_EQ(store.getAssetListTotalCount(), 2);
  // Three seeded, one created, one moved to note and one trashed: 3 + 1 - 1 - 1 = 2.
  EXPECT_EQ(store.getCategoryCounts().at("crypto"), 2);

  // Events of another vault are not this list's.
  create({"elsewhere", "crypto", "Other vault item", 9000}, kVaultB);
  env.client.openVaultDb(kVaultA);
  EXPECT_EQ(rowIds(), (std::vector<std::string>{itemId(0), "new-crypto"}));
}

// A full window that has slid: a new item goes first, the window is cut at its end and keeps its
// start, and the row cut off comes back with the next page.
TEST_F(ActiveVaultStoreTest, NewItemInAFullSlidWindow) {
  store.bindVaultEvents(bus);
  seed(kVaultA, 250);
  store.openActiveVault(kVaultA);
  // Opening loads 50 and these pages 200 more, so the window holds items 199 to 0 from position
  // 50.
  for (int i = 0; i < 4; ++i) store.loadAssetListNextPage();
  ASSERT_EQ(store.getAssetListWindowStart(), 50);
  ASSERT_FALSE(store.getAssetListHasMore());

  create({"newest", "credential", "Newest login", 9000});
  EXPECT_EQ(store.getAssetListRows().size(), 200u);
  EXPECT_EQ(rowIds().front(), "newest");
  EXPECT_EQ(rowIds().back(), itemId(1));
  EXPECT_EQ(store.getAssetListWindowStart(), 50);
  EXPECT_EQ(store.getAssetListTotalCount(), 251);
  // The loaded count is the window's start plus its rows, 50 + 200 = 250. With 251 items in total
  // one is left to load, so hasMore turns true again.
  EXPECT_EQ(store.getAssetListLoadedCount(), 250);
  EXPECT_TRUE(store.getAssetListHasMore());
  // The next page starts at position 250, where item 0 now stands behind the new item. The window
  // would grow to 201 rows, so one goes from its front and the start moves from 50 to 51.
  store.loadAssetListNextPage();
  EXPECT_EQ(rowIds().back(), itemId(0));
  EXPECT_EQ(store.getAssetListWindowStart(), 51);
  EXPECT_FALSE(store.getAssetListHasMore());
}

TEST_F(ActiveVaultStoreTest, TagFilterAndTravelModeKeepEventRowsOut) {
  store.bindVaultEvents(bus);
  seed(kVaultA, 2);
  testing_support::tagItem(env.client, kVaultA, "t-work", itemId(0));
  store.openActiveVault(kVaultA);
  store.resetAndLoadAssetList(parseAssetListFilterPatch(Json{{"tagIds", {"t-work"}}}));
  ASSERT_EQ(rowIds(), (std::vector<std::string>{itemId(0)}));

  // With a tag filter no row is inserted, not even one that carries the tag; deletions still remove.
  insertItem(env.client, kVaultA, {"tagged", "credential", "Tagged login", 5000});
  testing_support::tagItem(env.client, kVaultA, "t-work", "tagged");
  events::emitAssetItemCreated(bus, kVaultA, item({"tagged", "credential", "Tagged login", 5000}));
  EXPECT_EQ(rowIds(), (std::vector<std::string>{itemId(0)}));
  EXPECT_EQ(store.getAssetListTotalCount(), 2);  // counted from the database
  // One row is loaded and two items match, so the tagged item left out of the window can still be
  // reached by loading.
  EXPECT_TRUE(store.getAssetListHasMore());
  env.client.openVaultDb(kVaultA).runStatement("DELETE FROM asset_items WHERE id = ?", Json::array({itemId(0)}));
  events::emitAssetItemDeleted(bus, kVaultA, Json(itemId(0)), Json("credential"), Json(6000));
  EXPECT_TRUE(rowIds().empty());

  // Travel mode hiding a tag: a new item carrying it stays out of the window.
  store.resetAndLoadAssetList(AssetListFilterPatch{std::nullopt, std::nullopt, std::vector<std::string>{}});
  meta.updateVaultMeta(kVaultA, Json{{"travelModeEnabled", true},
                                     {"travelModeFilterMode", "hide_tags"},
                                     {"travelHiddenTagIds", {"t-secret"}}});
  // Three travel fields changed but one is named. A single travel field is enough for a reload,
  // and the filter is then read whole from the metadata.
  events::emitVaultMetaUpdated(bus, kVaultA, Json{{"vaultId", kVaultA}}, Json::array({"travelModeEnabled"}));
  const auto shown = rowIds();
  insertItem(env.client, kVaultA, {"secret", "credential", "Secret login", 7000});
  testing_support::tagItem(env.client, kVaultA, "t-secret", "secret");
  // The item in the event says nothing about its tag, so the store has to look that up in the
  // database; the tag is therefore written before the event goes out.
  events::emitAssetItemCreated(bus, kVaultA, item({"secret", "credential", "Secret login", 7000}));
  EXPECT_EQ(rowIds(), shown);
  // An item without the hidden tag still goes first, so travel mode holds back only what it hides,
  // not every new row.
  create({"plain", "credential", "Plain login", 7001});
  EXPECT_EQ(rowIds().front(), "plain");
}

TEST_F(ActiveVaultStoreTest, ArchiveAndUnarchiveInBothViews) {
  store.bindVaultEvents(bus);
  seed(kVaultA, 3, "bank");
  store.openActiveVault(kVaultA);
  // Writes the archive time and the change time together, as the list is sorted by change time,
  // then publishes an event that carries no item.
  auto archive = [&](const std::string& id, int64_t at) {
    env.client.openVaultDb(kVaultA).runStatement("UPDATE asset_items SET arc = ?, uat = ? WHERE id = ?",
                                                 Json::array({at, at, id}));
    events::emitAssetItemArchived(bus, kVaultA, Json(id), Json("bank"), Json(at));
  };
  // Unlike archiving, this event carries the whole item, so a row can be built from it and shown
  // in a view that did not hold it.
  auto unarchive = [&](const std::string& id, int64_t at) {
    env.client.openVaultDb(kVaultA).runStatement("UPDATE asset_items SET arc = NULL, uat = ? WHERE id = ?",
                                                 Json::array({at, id}));
    events::emitAssetItemUnarchived(bus, kVaultA, item({id, "bank", "Login", at}));
  };

  // Active view: archiving removes the row and lowers the total and the category count.
  archive(itemId(2), 5000);
  EXPECT_EQ(rowIds(), (std::vector<std::string>{itemId(1), itemId(0)}));
  EXPECT_EQ(store.getAssetListTotalCount(), 2);
  EXPECT_EQ(store.getCategoryCounts().at("bank"), 2);

  // Archived view holding the item: archiving again (a replica's later time) puts it first.
  store.resetAndLoadAssetList(parseAssetListFilterPatch(Json{{"lifecycle", "archived"}}));
  ASSERT_EQ(rowIds(), (std::vector<std::string>{itemId(2)}));
  archive(itemId(1), 5100);
  EXPECT_EQ(store.getAssetListTotalCount(), 2);  // the database's count, though the row is not held
  archive(itemId(2), 5200);
  EXPECT_EQ(rowIds().front(), itemId(2));
  EXPECT_EQ(store.getAssetListRows().front().archivedAt, 5200);
  // The archive event has no title, so only its time may be changed in the row; the rest must
  // survive.
  EXPECT_EQ(store.getAssetListRows().front().title, "Login 2");

  // Unarchiving from the archived view removes it; the active view then shows it first.
  unarchive(itemId(2), 5300);
  // Item 1 is archived as well but was never put in the window, so the list is empty here while
  // the total is 1.
  EXPECT_EQ(rowIds(), std::vector<std::string>{});
  EXPECT_EQ(store.getAssetListTotalCount(), 1);
  store.resetAndLoadAssetList(parseAssetListFilterPatch(Json{{"lifecycle", "active"}}));
  // The active view holds item 2, changed at 5300, and item 0. Item 1 comes in with 5400 and so
  // goes before both.
  unarchive(itemId(1), 5400);
  EXPECT_EQ(rowIds(), (std::vector<std::string>{itemId(1), itemId(2), itemId(0)}));
  EXPECT_EQ(store.getCategoryCounts().at("bank"), 3);
}

TEST_F(ActiveVaultStoreTest, BulkEventsReloadTheFirstPage) {
  store.bindVaultEvents(bus);
  seed(kVaultA, 120);
  store.openActiveVault(kVaultA);
  store.loadAssetListNextPage();
  ASSERT_EQ(store.getAssetListRows().size(), 100u);

  // The replacement and the pull are published with empty lists, so the new rows and counts can
  // come only from reading the database again.
  const std::vector<std::function<void()>> bulk = {
      [this] { events::emitAssetItemsReplaced(bus, kVaultA, Json::array(), Json("backup-restore")); },
      [this] { events::emitSyncPullMerged(bus, kVaultA, Json::array(), Json::array(), Json(1)); },
      [this] { events::emitSyncMetaSectionsMerged(bus, kVaultA, Json::array({"prefs.travel"}), Json(1)); },
  };
  int extra = 0;
  for (const auto& publish : bulk) {
    // No creation event is published for this item. Its change time of 9000 or more puts it first
    // once the list is reloaded.
    insertItem(env.client, kVaultA, {fmt::format("merged-{}", extra), "note", "Merged", 9000 + extra});
    ++extra;
    publish();
    EXPECT_EQ(store.getAssetListRows().size(), 50u);
    EXPECT_EQ(rowIds().front(), fmt::format("merged-{}", extra - 1));
    EXPECT_EQ(store.getAssetListTotalCount(), 120 + extra);
    EXPECT_EQ(store.getCategoryCounts().at("note"), extra);
    // Widens the window to 100 rows again, so that the next event's return to 50 rows proves a
    // reload.
    store.loadAssetListNextPage();
  }
}

TEST_F(ActiveVaultStoreTest, OpeningTheActiveVaultAgainDoesNotReload) {
  seed(kVaultA, 60);
  store.openActiveVault(kVaultA);
  store.loadAssetListNextPage();
  const size_t before = selects();
  store.openActiveVault(kVaultA);
  store.ensureActiveVaultDb(kVaultA);
  EXPECT_EQ(selects(), before);
  EXPECT_EQ(store.getAssetListRows().size(), 60u);
  // refreshAssetItems of the active vault reloads the first page.
  store.refreshAssetItems(kVaultA);
  EXPECT_EQ(store.getAssetListRows().size(), 50u);
}

TEST_F(ActiveVaultStoreTest, LockClearsEverythingAndClosesTheDatabase) {
  store.bindVaultEvents(bus);
  int resets = 0;
  store.addResetHook([&] { ++resets; });
  // clearVaultData is noexcept, so an exception leaving it would end the process. This hook throws
  // between two others, and the count of 2 shows that the last one still ran.
  store.addResetHook([] { throw std::runtime_error("a companion store failed"); });
  store.addResetHook([&] { ++resets; });
  seed(kVaultA, 70);
  store.openActiveVault(kVaultA);
  store.resetAndLoadAssetList(parseAssetListFilterPatch(Json{{"textQuery", "login"}}));
  store.loadAssetListNextPage();

  store.clearVaultData();
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(store.activeVaultId(), std::nullopt);
  EXPECT_FALSE(store.isActiveVaultDbReady());
  EXPECT_EQ(env.client.getActiveVaultId(), std::nullopt);
  Json state = store.toJson();
  // Each state written out is newer than the one before.
  EXPECT_GT(store.toJson()["revision"].get<std::uint64_t>(), state["revision"].get<std::uint64_t>());
  // The revision depends on how many states were written out before, so it is removed before the
  // exact comparison.
  state.erase("revision");
  EXPECT_EQ(state, (Json{{"activeVaultId", nullptr},
                         {"dbReady", false},
                         {"rows", Json::array()},
                         {"totalCount", 0},
                         {"windowStart", 0},
                         {"loadedCount", 0},
                         {"filters", AssetListFilters{}.toJson()},
                         {"loading", false},
                         {"loadingMore", false},
                         {"hasMore", false},
                         {"hydrated", false},
                         {"categoryCounts", Json::object()}}));
  // Item events of the locked vault change nothing.
  create({"late", "note", "Late", 9999});
  EXPECT_TRUE(store.getAssetListRows().empty());
  EXPECT_EQ(errorOf([&] { store.loadAssetListFirstPage(); }), kVaultDbNotOpen);

  // After unlock the list is read afresh.
  store.openActiveVault(kVaultA);
  // The 70 seeded items and the late one. The lock also dropped the text filter: under "login" the
  // item titled "Late" would be missing and the total would be 70.
  EXPECT_EQ(store.getAssetListTotalCount(), 71);
  EXPECT_EQ(store.getAssetListFilters().textQuery, "");
}

TEST_F(ActiveVaultStoreTest, SwitchingVaultsShowsOnlyTheNewVault) {
  seed(kVaultA, 70, "bank");
  seed(kVaultB, 4, "crypto", 100);
  store.openActiveVault(kVaultA);
  store.loadAssetListNextPage();
  store.openActiveVault(kVaultB);
  EXPECT_EQ(store.activeVaultId(), kVaultB);
  EXPECT_EQ(rowIds(), (std::vector<std::string>{itemId(103), itemId(102), itemId(101), itemId(100)}));
  EXPECT_EQ(store.getAssetListTotalCount(), 4);
  EXPECT_EQ(store.getAssetListWindowStart(), 0);
  using Counts = std::map<std::string, int64_t>;
  // The bank entry of the first vault is gone, not set to 0, while "program" is present with 0
  // once the counts have been read.
  EXPECT_EQ(store.getCategoryCounts(), (Counts{{"crypto", 4}, {"program", 0}}));

  // A vault whose database cannot be opened: nothing of the previous vault stays.
  EXPECT_THROW(store.openActiveVault("../escape"), std::exception);
  EXPECT_EQ(store.activeVaultId(), std::nullopt);
  EXPECT_FALSE(store.isActiveVaultDbReady());
  EXPECT_TRUE(store.getAssetListRows().empty());
  EXPECT_TRUE(store.getCategoryCounts().empty());

  // refreshAssetItems: another vault opens it; no vault forgets the active one.
  store.refreshAssetItems(kVaultA);
  EXPECT_EQ(store.getAssetListTotalCount(), 70);
  store.refreshAssetItems();
  EXPECT_EQ(store.activeVaultId(), std::nullopt);
  EXPECT_TRUE(store.getAssetListRows().empty());
}

TEST_F(ActiveVaultStoreTest, ReadsTheActiveVaultAfterOtherCodeOpenedAnother) {
  seed(kVaultA, 60);
  seed(kVaultB, 1);
  store.openActiveVault(kVaultA);
  // Opening a database through the client changes its active vault, so the store cannot assume
  // that its own is still the open one. The next page must select it again before reading.
  env.client.openVaultDb(kVaultB);  // e.g. index maintenance reading another vault's metadata
  store.loadAssetListNextPage();
  EXPECT_EQ(store.getAssetListRows().size(), 60u);
  EXPECT_EQ(env.client.getActiveVaultId(), kVaultA);
}

TEST_F(ActiveVaultStoreTest, ChangeListenerFollowsLoads) {
  seed(kVaultA, 60);
  std::vector<std::pair<bool, size_t>> seen;  // (loading, rows) per notification
  store.setChangeListener([&](const ActiveVaultStore& s) {
    seen.emplace_back(s.getAssetListLoading() || s.getAssetListLoadingMore(), s.getAssetListRows().size());
  });
  store.openActiveVault(kVaultA);
  // Opening passes through several states, so only a lower bound is checked, along with a loading
  // state without rows and the final 50 rows.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), std::make_pair(true, size_t{0})) != seen.end());
  EXPECT_EQ(seen.back(), std::make_pair(false, size_t{50}));
  seen.clear();
  store.loadAssetListNextPage();
  // A page load notifies exactly twice: once with the loading flag set and the old 50 rows, once
  // with the flag cleared and all 60.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, size_t>>{{true, 50}, {false, 60}}));

  // A failing read clears the flags and keeps the rows.
  env.client.openVaultDb(kVaultA).runStatement("ALTER TABLE asset_items RENAME TO asset_items_gone");
  EXPECT_THROW(store.loadAssetListFirstPage(), std::exception);
  EXPECT_FALSE(store.getAssetListLoading());
  // A first page would have cut the list to 50 rows, so 60 shows that the rows are replaced only
  // after a read has succeeded.
  EXPECT_EQ(store.getAssetListRows().size(), 60u);
}

}  // namespace
}  // namespace obx::core::vaults
