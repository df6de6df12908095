/*
 * Runs SyncRecorder against a vault database and checks the rows it leaves for deletions, tag
 * unassignments, local edits and unsent changes. Writes go through a session, while many checks
 * read the database file with the sqlite3 tool, a second connection that sees committed rows only.
 * The fixture holds the clock and the list of scheduled vaults, so a test moves time by assigning
 * now and counts schedule calls by the size of scheduled.
 */
#include "core/sync/sync_recorder.h"

#include <gtest/gtest.h>

#include "core/data/data_test_support.h"
#include "core/sync/sync_test_support.h"
#include "platform/store/kv_store.h"

namespace obx::core::sync {
namespace {

using data::testing_support::DataEnv;
using testing_support::sqliteTool;

struct RecorderEnv : ::testing::Test {
  RecorderEnv() { session(); }
  data::VaultDbSession session() { return data.client.openVaultDb(vaultId); }
  std::string sqlite(const std::string& sql) { return sqliteTool(data.dbFile(vaultId).string(), sql); }
  // Puts the name of the source in front of each row, so one string comparison covers all four
  // tables. A table without rows prints nothing, so "" means that no bookkeeping was stored; an
  // SQL error would print its text and fail the comparison.
  std::string bookkeeping() {
    return sqlite(
        "SELECT 'entity', entity_type, entity_id, max_deleted_at FROM replica_entity_tombstones ORDER BY 2, 3;"
        "SELECT 'pending', kind, entity_id, deleted_at FROM sync_pending_tombstones ORDER BY rowid;"
        "SELECT 'edit', item_id, edited_at FROM sync_local_edits;"
        "SELECT 'change', changed_at, push_due FROM sync_change_record;");
  }

  DataEnv data;
  std::string vaultId = "v1sync";
  int64_t now = 1000;
  std::vector<std::string> scheduled;
  SyncRecorder recorder{[this] { return now; }, [this](const std::string& id) { scheduled.push_back(id); }};
};

TEST_F(RecorderEnv, BookkeepingCommitsAndRollsBackWithItsChangeAndSchedulesOncePerCommit) {
  auto s = session();
  {
    auto tx = s.beginTransaction();
    // The times passed in differ from the clock's 1000, so the expected text below shows which
    // rows take the caller's time and which take the recorder's.
    recorder.recordDeletion(s, vaultId, kKindItem, "i1", 900);
    recorder.recordTagUnassignment(s, vaultId, "t1", "asset_item", "i2", 950);
    recorder.recordLocalItemEdit(s, vaultId, "i3", 990);
    EXPECT_TRUE(scheduled.empty());  // nothing is told before the commit
    tx.rollback();
  }
  EXPECT_EQ(bookkeeping(), "");
  EXPECT_TRUE(scheduled.empty());
  {
    auto tx = s.beginTransaction();
    recorder.recordDeletion(s, vaultId, kKindItem, "i1", 900);
    recorder.recordTagUnassignment(s, vaultId, "t1", "asset_item", "i2", 950);
    recorder.recordLocalItemEdit(s, vaultId, "i3", 990);
    tx.commit();
  }
  // The unassignment becomes a tombstone whose id joins tag, entity type and entity, as
  // t1:asset_item:i2. Only the change row carries the clock's 1000.
  EXPECT_EQ(bookkeeping(),
            "entity|item|i1|900\nentity|tag_assignment|t1:asset_item:i2|950\n"
            "pending|item|i1|900\npending|tag_assignment|t1:asset_item:i2|950\n"
            "edit|i3|990\nchange|1000|1\n");
  EXPECT_EQ(scheduled, std::vector<std::string>{vaultId});
  // A transaction that fails after its rows were written leaves none of them.
  EXPECT_THROW(s.withTransaction([&] {
    recorder.recordDeletion(s, vaultId, kKindContact, "c1", 1000);
    throw std::runtime_error("the change failed");
  }),
               std::runtime_error);
  // The schedule list still has the one entry of the earlier commit, so the failed transaction
  // told nobody.
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM replica_entity_tombstones WHERE entity_id = 'c1'"), "0\n");
  EXPECT_EQ(scheduled.size(), 1u);
}

TEST_F(RecorderEnv, PendingTombstonesReplaceEarlierOnesAndLeaveOnlyWhenDeliveredNotOlder) {
  auto s = session();
  s.withTransaction([&] {
    recorder.recordDeletion(s, vaultId, kKindTag, "a", 10);
    recorder.recordDeletion(s, vaultId, kKindTag, "b", 20);
    recorder.recordDeletion(s, vaultId, kKindTag, "a", 5);  // the entity floor keeps the larger time
  });
  // The second deletion of a replaces its pending row and moves it behind b, with the time 5
  // although 10 was larger. The entity tombstone, checked next, stays at 10.
  EXPECT_EQ(SyncRecorder::pendingTombstones(s),
            (std::vector<PendingTombstone>{{"tag", "b", 20}, {"tag", "a", 5}}));
  EXPECT_EQ(entityTombstoneDeletedAt(s, kKindTag, "a"), 10);
  EXPECT_EQ(entityTombstoneDeletedAt(s, kKindTag, "none"), 0);
  s.withTransaction([&] { recorder.recordDeletion(s, vaultId, kKindTag, "b", 30); });
  // A carrier delivered the batch that held b at 20 and a at 5: b was deleted again since, and stays.
  s.withTransaction([&] { SyncRecorder::removePendingTombstones(s, {{"tag", "b", 20}, {"tag", "a", 5}}); });
  // The delivered 5 equals the pending time of a, which goes; the delivered 20 is older than 30,
  // so b stays.
  EXPECT_EQ(SyncRecorder::pendingTombstones(s, kKindTag), (std::vector<PendingTombstone>{{"tag", "b", 30}}));
  EXPECT_TRUE(SyncRecorder::pendingTombstones(s, kKindItem).empty());
}

TEST_F(RecorderEnv, PushDueClearsOnlyForChangesThePushCarried) {
  auto s = session();
  EXPECT_EQ(SyncRecorder::pushDueSince(s), std::nullopt);
  s.withTransaction([&] { recorder.recordChange(s, vaultId); });
  EXPECT_EQ(SyncRecorder::pushDueSince(s), 1000);
  now = 2000;
  s.withTransaction([&] { recorder.recordChange(s, vaultId); });
  SyncRecorder::clearPushDue(s, 1000);  // a push built before the second change
  // The second change moved the due time to 2000, which a clear up to 1000 does not reach.
  EXPECT_EQ(SyncRecorder::pushDueSince(s), 2000);
  SyncRecorder::clearPushDue(s, 2000);
  EXPECT_EQ(SyncRecorder::pushDueSince(s), std::nullopt);
  // One call for each of the two commits; clearing schedules nothing.
  EXPECT_EQ(scheduled.size(), 2u);
}

TEST_F(RecorderEnv, LocalEditMarksOfTheDeviceStoreMoveIntoTheVaultOnce) {
  obx::platform::KvStoreService stores(data.fs);
  data::DeviceKvStore backend(stores);
  data::DeviceKvCache kv(backend);
  kv.hydrate();
  kv.write(legacyLocalEditKey(vaultId, "i1"), "500");
  kv.write(legacyLocalEditKey(vaultId, "i2"), "700");
  kv.write(legacyLocalEditKey(vaultId, "i3"), "soon");  // unreadable: dropped
  // The same item id under another vault shows that the move takes the keys of its own vault only.
  kv.write(legacyLocalEditKey("v1other", "i1"), "900");
  auto s = session();
  // The vault now holds a newer time for i2 than the device's 700, and the move must not lower it.
  s.withTransaction([&] { recorder.recordLocalItemEdit(s, vaultId, "i2", 800); });

  // The count takes in i2, whose stored time does not change, but not the dropped i3. The keys of
  // all three are gone afterwards, which is why the second run returns 0.
  EXPECT_EQ(SyncRecorder::moveDeviceLocalEdits(s, vaultId, kv), 2u);
  EXPECT_EQ(sqlite("SELECT item_id, edited_at FROM sync_local_edits ORDER BY item_id"), "i1|500\ni2|800\n");
  EXPECT_EQ(SyncRecorder::localItemEdit(s, "i1"), 500);
  EXPECT_EQ(SyncRecorder::localItemEdit(s, "i3"), std::nullopt);
  EXPECT_TRUE(kv.entriesWithPrefix(legacyLocalEditKey(vaultId, "")).empty());
  EXPECT_EQ(kv.read(legacyLocalEditKey("v1other", "i1")), "900");
  EXPECT_EQ(SyncRecorder::moveDeviceLocalEdits(s, vaultId, kv), 0u);
}

}  // namespace
}  // namespace obx::core::sync
