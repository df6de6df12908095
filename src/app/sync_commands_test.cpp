#include <gtest/gtest.h>

#include <cstdlib>

#include "app/running_program_for_tests.h"
#include "core/data/row_readers.h"

namespace obx::app {
namespace {

using platform::Json;

// The running program with one unlocked vault whose database holds merge notices (written straight
// into it: these tests are about the commands, not about the merge that makes notices).
struct SyncProgram : ::testing::Test, testing::RunningProgram {
  SyncProgram() : testing::RunningProgram(false) {}

  void SetUp() override {
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
    vaultId = ok("session.createThresholdVaultWithPassword", {{"displayName", "Home"}, {"masterPassword", "pw 1234"}})["vaultId"];
    onCore([&] {
      engine().sqlClient().openVaultDb(vaultId).execute(
          "INSERT INTO merge_notices (item_id, kind, noticed_at, remote_updated_at, dismissed_at, title, category) VALUES"
          " ('i1', 'remote_updated', 10, 9, NULL, 'Mail', 'credential'),"
          " ('i2', 'remote_deleted', 20, 19, NULL, 'Bank', 'bank'),"
          " ('i3', 'remote_archived', 30, 29, 31, 'Old', 'note')");
      return 0;
    });
  }
  void TearDown() override { stop(); }

  std::string vaultId;
};

TEST_F(SyncProgram, NoticesAreListedNewestFirstAndDismissedOnce) {
  const Json listed = ok("sync.listMergeNotices");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["itemId"], "i2");
  EXPECT_EQ(listed[0]["kind"], "remote_deleted");
  EXPECT_EQ(listed[1]["title"], "Mail");
  EXPECT_EQ(ok("sync.getMergeNotice", {{"itemId", "i1"}})["kind"], "remote_updated");
  EXPECT_TRUE(ok("sync.getMergeNotice", {{"itemId", "i3"}}).is_null());  // dismissed before

  EXPECT_EQ(ok("sync.dismissMergeNotice", {{"itemId", "i2"}}), true);
  EXPECT_EQ(ok("sync.dismissMergeNotice", {{"itemId", "i2"}}), false);
  EXPECT_EQ(ok("sync.listMergeNotices").size(), 1u);
  EXPECT_FALSE(invoke("sync.dismissMergeNotice", Json::object()).ok);  // no item id

  ok("session.lock");
  EXPECT_EQ(error("sync.listMergeNotices")["code"], "vault_locked");
}

// A batch from another device of the vault carries a newer copy of a record this device saved: the
// merge takes it, notes it, and the screens hear the notices with the toast (sync) or the summary
// (import). The other device's copy is this device's own batch, with this device's copy of the
// record set back in time.
TEST_F(SyncProgram, AMergedBatchTellsTheScreensWhatItNoticedBySource) {
  const std::string id =
      ok("assets.createAssetItem", {{"category", "note"}, {"title", "Mail"}, {"payload", Json::object()}}).value("id", "");
  ASSERT_FALSE(id.empty());
  ok("assets.updateAssetItem", {{"id", id}, {"patch", {{"title", "Mail box"}}}});  // a save here: its edit mark
  const Json exported = ok("sync.exportReplicaBatch");
  ASSERT_TRUE(exported["batch"].is_string());
  EXPECT_EQ(exported["hasChanges"], true);
  const auto olderHere = [&] {
    onCore([&] {
      engine().sqlClient().openVaultDb(vaultId).execute("UPDATE asset_items SET uat = uat - 1000 WHERE id = ?", {id});
      return 0;
    });
  };
  const auto activity = [&] {
    return onCore([&] {
      const auto rows = engine().sqlClient().openVaultDb(vaultId).query(
          "SELECT COUNT(*) FROM vault_security_activity_log WHERE event_type = 'sync_merge_applied'");
      return core::data::rowInteger(rows[0], 0);
    });
  };

  struct Case {
    std::string source;
    std::string kind;
    Json counts;
    const char* shown;  // "syncToast" or "importSummary"
    const char* notShown;
  };
  const std::vector<Case> cases = {
      {"sync", "remote_updated", {{"updated", 1}, {"deleted", 0}, {"archived", 0}, {"importUpdated", 0}}, "syncToast",
       "importSummary"},
      {"import", "import_updated", {{"updated", 0}, {"deleted", 0}, {"archived", 0}, {"importUpdated", 1}},
       "importSummary", "syncToast"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.source);
    olderHere();
    const Json merged = ok("sync.mergeReplicaBatch", {{"batch", exported["batch"]}, {"source", c.source}});
    EXPECT_EQ(merged["mergeNoticeCounts"], c.counts);
    EXPECT_EQ(merged["upsertedItems"], 1);
    const auto told = uiEvents("obx-merge-notices");
    ASSERT_EQ(told.size(), i + 1);
    const Json& payload = told.back();
    EXPECT_EQ(payload["vaultId"], vaultId);
    EXPECT_EQ(payload["notices"][0]["itemId"], id);  // newest first
    EXPECT_EQ(payload["notices"][0]["kind"], c.kind);
    EXPECT_TRUE(payload.contains(c.shown));
    EXPECT_FALSE(payload.contains(c.notShown));
    EXPECT_EQ(activity(), static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(uiEvents("obx-merge-notices").back()["importSummary"]["importUpdated"], 1);

  // The same batch again changes nothing and tells nothing.
  EXPECT_EQ(ok("sync.mergeReplicaBatch", {{"batch", exported["batch"]}})["upsertedItems"], 0);
  EXPECT_EQ(uiEvents("obx-merge-notices").size(), cases.size());
}

TEST_F(SyncProgram, ABatchThatIsNotThisVaultsOrNotSoundIsRefusedWithItsCode) {
  ok("assets.createAssetItem", {{"category", "note"}, {"title", "Mail"}, {"payload", Json::object()}});
  const std::string batch = ok("sync.exportReplicaBatch")["batch"];
  std::string tampered = batch;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    Json args;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"not Base64", {{"batch", "%%%"}}, "backup_invalid"},
      {"not a container", {{"batch", "T0JYQg=="}}, "backup_invalid"},
      {"a changed byte", {{"batch", tampered}}, "batch_signature_verify_failed"},
      {"an unknown source", {{"batch", batch}, {"source", "cloud"}}, "invalid_merge_source"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("sync.mergeReplicaBatch", c.args)["code"], c.code) << c.name;
  EXPECT_TRUE(uiEvents("obx-merge-notices").empty());
  ok("session.lock");
  EXPECT_EQ(error("sync.exportReplicaBatch")["code"], "vault_locked");
  EXPECT_EQ(error("sync.mergeReplicaBatch", {{"batch", batch}})["code"], "vault_locked");
}

}  // namespace
}  // namespace obx::app
