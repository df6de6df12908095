#include <gtest/gtest.h>

#include <cstdlib>

#include "app/running_program_for_tests.h"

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

}  // namespace
}  // namespace obx::app
