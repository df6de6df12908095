// Cloud sync between two running programs through the fake cloud service on loopback, through the
// "sync.*" commands: two data folders of one vault (B a copy of A without its "sync" section) turn cloud
// sync on, push and pull records and attachments, and B's change reaches A after a change notice on
// A's socket. Then what the service may get wrong: a sequence that does not advance, a batch whose
// signature fails, and a listed attachment deletion that no signed batch carried.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/running_program_for_tests.h"
#include "core/util/encoding.h"
#include "fake_cloud.h"
#include "fake_relay.h"

namespace obx::app {
namespace {

using platform::Json;

bool settlesWithin10s(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct Device : testing::RunningProgram {
  Device() : testing::RunningProgram(false) {}
  std::string note(const std::string& title) {
    return ok("assets.createAssetItem", {{"category", "note"}, {"title", title}, {"payload", {{"body", title}}}})
        .value("id", "");
  }
  std::string titleOf(const std::string& id) {
    const Json item = ok("assets.getVisibleAssetItem", {{"id", id}});
    return item.is_object() ? item.value("title", "") : "";
  }
  Json meta(const std::string& vaultId) {
    return onCore([&] { return engine().vaultMeta().getVaultMeta(vaultId).value_or(Json::object()); });
  }
  bool syncing() { return ok("sync.getCloudSyncOverview").value("syncing", true); }
};

std::size_t countOf(const std::vector<std::string>& log, const std::string& line) {
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
}

class CloudSyncPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ::setenv("OBX_TEST_PUBLIC_API_URL", relay.baseUrl().c_str(), 1);
    ASSERT_TRUE(a.start());
    vaultId = a.createHomeVault();
    ASSERT_FALSE(vaultId.empty());
    a.ok("session.acknowledgeRecoveryKit");
    shared = a.note("Made before the copy");
    a.stop();
    std::filesystem::copy(a.dataDir.path(), b.dataDir.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(a.start());
    a.ok("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", "pw-1"}});
    ASSERT_TRUE(b.start());
    b.ok("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", "pw-1"}});
    b.onCore([&] {
      b.engine().vaultMeta().deleteMetaSection(vaultId, "sync");
      return 0;
    });
    keyDid = a.meta(vaultId).value("keyDid", "");
  }
  void TearDown() override {
    b.stop();
    a.stop();
    ::unsetenv("OBX_TEST_PUBLIC_API_URL");
  }
  // Enables on A and waits until the runtime's first full sync is over.
  void enableOnA() {
    a.ok("sync.enableCloudSync");
    ASSERT_TRUE(settlesWithin10s([&] { return countOf(relay.requests(), "GET /api/sync/batch") >= 2 && !a.syncing(); }));
  }

  obx::testing::FakeRelay relay;
  Device a;
  Device b;
  std::string vaultId;
  std::string keyDid;
  std::string shared;
};

TEST_F(CloudSyncPrograms, TwoDevicesPushAndPullThroughTheServiceAndNoticesStartPulls) {
  const std::string fromA = a.note("Only on A");
  const std::string itemForFile = a.note("Has a file");
  const Bytes file(3000, 0x42);
  const Json attachment = a.ok("attachments.addAttachmentFromBytes",
                               {{"assetItemId", itemForFile}, {"fileName", "scan.pdf"}, {"mimeType", "application/pdf"},
                                {"dataBase64", util::base64Encode(file)}});
  enableOnA();
  // The enabling pushed one full batch, which the service verified; the runtime's first sync had
  // nothing new and sent no batch.
  auto outbox = relay.cloud().outbox();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_TRUE(outbox[0].fullSnapshot);
  EXPECT_GE(outbox[0].itemCount, 3);
  EXPECT_EQ(countOf(relay.requests(), "PUT /api/sync/batch"), 1u);
  EXPECT_EQ(relay.cloud().storedFrames(), 1u);
  const Json aMeta = a.meta(vaultId);
  EXPECT_EQ(aMeta["syncEnabled"], true);
  // The enabling's pull listed A's own attachment: the pull cursor covers it.
  EXPECT_EQ(aMeta["syncCursor"], std::to_string(attachment.value("updatedAt", std::int64_t{0})));
  const std::string aDevice = aMeta.value("syncDeviceId", "");
  // A's own batch is never pulled back: the first pull asks after 0, excluding A.
  ASSERT_FALSE(relay.cloud().pullQueries().empty());
  EXPECT_EQ(relay.cloud().pullQueries()[0], "afterSeq=0&excludeOriginDeviceId=" + aDevice);
  EXPECT_EQ(a.ok("sync.isVaultCloudRelayReady"), true);

  // B turns sync on: A's records and the file arrive.
  b.ok("sync.enableCloudSync");
  EXPECT_EQ(b.titleOf(fromA), "Only on A");
  const Json onB = b.ok("attachments.readAttachment", {{"attachmentId", attachment.value("id", "")}});
  EXPECT_EQ(onB.value("dataBase64", ""), util::base64Encode(file)) << onB;
  EXPECT_EQ(b.meta(vaultId).value("lastHubOutboxSeq", 0), 1);

  // Both sockets are open; B's edit reaches A through a notice (A runs no command meanwhile).
  ASSERT_TRUE(settlesWithin10s([&] { return relay.cloud().openSockets() >= 2; }));
  ASSERT_TRUE(settlesWithin10s([&] { return !b.syncing(); }));
  const std::string fromB = b.note("Made on B");
  b.ok("sync.runCloudSyncNow");
  EXPECT_TRUE(settlesWithin10s([&] { return a.titleOf(fromB) == "Made on B"; }));
  const Json overview = a.ok("sync.getCloudSyncOverview");
  EXPECT_EQ(overview["apiConfigured"], true);
  EXPECT_TRUE(overview["remote"].is_object()) << overview;
  EXPECT_GE(overview["remote"].value("itemCount", 0), 4) << overview;

  // The pull cursor survives a restart: A asks after the last sequence it received. A pull started by a
  // notice shows no "syncing" and writes its cursor after the merge the title above already shows.
  ASSERT_TRUE(settlesWithin10s(
      [&] { return !a.syncing() && a.meta(vaultId).value("lastHubOutboxSeq", std::int64_t{0}) >= 2; }));
  const std::int64_t lastSeq = a.meta(vaultId).value("lastHubOutboxSeq", std::int64_t{0});
  a.stop();
  ASSERT_TRUE(a.start());
  a.ok("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", "pw-1"}});
  a.ok("sync.runCloudSyncNow");
  const auto queries = relay.cloud().pullQueries();
  EXPECT_NE(std::find(queries.begin(), queries.end(),
                      "afterSeq=" + std::to_string(lastSeq) + "&excludeOriginDeviceId=" + aDevice),
            queries.end());

  // Off again: the section says so and nothing runs on a change.
  a.ok("sync.disableCloudSync");
  EXPECT_EQ(a.meta(vaultId)["syncEnabled"], false);
  EXPECT_EQ(a.ok("sync.isVaultCloudRelayReady"), false);
}

TEST_F(CloudSyncPrograms, ServiceFaultsStopThePullAndKeepTheCursors) {
  enableOnA();
  b.ok("sync.enableCloudSync");
  ASSERT_TRUE(settlesWithin10s([&] { return !b.syncing() && !a.syncing(); }));
  // Only the pulls this test starts run from here on.
  relay.cloud().muteNotices(true);
  const Json before = b.meta(vaultId);
  const std::int64_t seq = before.value("lastHubOutboxSeq", std::int64_t{0});
  relay.cloud().overrideOutboxSeq(std::to_string(seq));
  a.note("Pushed by A");
  (void)a.invoke("sync.runCloudSyncNow");

  // A sequence equal to the one asked after: the cursor message, cursors as they were.
  const Json stalled = b.error("sync.runCloudSyncNow");
  EXPECT_EQ(stalled["message"], "Sync outbox cursor did not advance (afterSeq=" + std::to_string(seq) +
                                    ", outboxSeq=" + std::to_string(seq) + ").")
      << stalled;
  EXPECT_EQ(b.ok("sync.getCloudSyncOverview")["error"], stalled["message"]);
  relay.cloud().overrideOutboxSeq(std::nullopt);

  // A pulls every batch not its own (B's enabling pushed one), so that the corrupted batch below can
  // only be the one B pulls.
  (void)a.invoke("sync.runCloudSyncNow");
  const std::string aDevice = a.meta(vaultId).value("syncDeviceId", "");
  std::int64_t lastNotFromA = 0;
  for (const auto& entry : relay.cloud().outbox())
    if (entry.originDeviceId != aDevice) lastNotFromA = std::max(lastNotFromA, entry.seq);
  ASSERT_TRUE(settlesWithin10s([&] {
    return !a.syncing() && a.meta(vaultId).value("lastHubOutboxSeq", std::int64_t{0}) >= lastNotFromA;
  }));

  // A batch whose signature fails: nothing of it merged, cursors kept.
  relay.cloud().corruptNextPulledBatch();
  const Json refused = b.error("sync.runCloudSyncNow");
  EXPECT_FALSE(refused.value("message", "").empty());
  const Json after = b.meta(vaultId);
  EXPECT_EQ(after.value("lastHubOutboxSeq", std::int64_t{0}), seq);
  EXPECT_EQ(after["syncCursor"], before["syncCursor"]);
  // The next run takes the batch as it is.
  b.ok("sync.runCloudSyncNow");
  EXPECT_GT(b.meta(vaultId).value("lastHubOutboxSeq", std::int64_t{0}), seq);
}

TEST_F(CloudSyncPrograms, AListedDeletionNoSignedBatchCarriedDeletesNothing) {
  const std::string item = a.note("Has a file");
  const Json attachment = a.ok("attachments.addAttachmentFromBytes",
                               {{"assetItemId", item}, {"fileName", "scan.pdf"}, {"mimeType", "application/pdf"},
                                {"dataBase64", util::base64Encode(Bytes(100, 7))}});
  const std::string id = attachment.value("id", "");
  enableOnA();
  b.ok("sync.enableCloudSync");
  ASSERT_TRUE(settlesWithin10s([&] { return !b.syncing(); }));
  ASSERT_FALSE(b.ok("attachments.readAttachment", {{"attachmentId", id}}).value("dataBase64", "").empty());

  const std::int64_t later = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count() + 60'000;
  relay.cloud().listDeletion(keyDid, id, later);
  b.ok("sync.runCloudSyncNow");
  EXPECT_FALSE(b.ok("attachments.readAttachment", {{"attachmentId", id}}).value("dataBase64", "").empty());

  // Deleted on A for real: A posts the tombstone, the signed batch carries it, and B drops the file.
  a.ok("attachments.deleteAttachment", {{"attachmentId", id}});
  EXPECT_TRUE(settlesWithin10s([&] { return countOf(relay.requests(), "POST /api/sync/attachments/tombstone") == 1; }));
  a.ok("sync.runCloudSyncNow");
  b.ok("sync.runCloudSyncNow");
  EXPECT_FALSE(b.invoke("attachments.readAttachment", {{"attachmentId", id}}).ok);
  // B's deletion came from a merge: B posts no tombstone of its own.
  ASSERT_TRUE(settlesWithin10s([&] { return !b.syncing(); }));
  EXPECT_EQ(countOf(relay.requests(), "POST /api/sync/attachments/tombstone"), 1u);
}

TEST_F(CloudSyncPrograms, APullRefreshesTheShareOutboxFromTheRelay) {
  enableOnA();
  const Json made = a.ok("sharing.createHostedShareLink",
                         {{"itemId", shared}, {"fieldMask", {"body"}}, {"delivery", "fragment"}});
  EXPECT_EQ(a.ok("sharing.countShareOutbox")["active"], 1);
  // The recipient opens the link on the relay; the next pull's last step finds it delivered.
  const std::string fetch = "curl -sf -o /dev/null " + relay.baseUrl() + "/v1/shares/" + made.value("shareId", "");
  ASSERT_EQ(std::system(fetch.c_str()), 0);
  ASSERT_EQ(relay.share(made.value("shareId", ""))->viewCount, 1);
  EXPECT_EQ(a.ok("sharing.listShareOutbox").dump().find("\"delivered\""), std::string::npos);
  a.ok("sync.runCloudSyncNow");
  EXPECT_NE(a.ok("sharing.listShareOutbox").dump().find("\"delivered\""), std::string::npos);
}

TEST_F(CloudSyncPrograms, EnablingWithoutSigningKeysShowsTheMasterPasswordText) {
  a.onCore([&] {
    // As after an unlock that could not unwrap the signing keys (fast unlock).
    a.engine().syncServices().signingKeys = []() -> const core::keys::VaultKeyDidKeys* { return nullptr; };
    return 0;
  });
  const Json refused = a.error("sync.enableCloudSync");
  EXPECT_EQ(refused["code"], "cloud_signing_keys_required");
  EXPECT_EQ(refused["message"],
            "Cloud sync requires your master password. Lock the vault and unlock with your password (Face ID / Touch "
            "ID cannot sign cloud challenges).");
  EXPECT_EQ(a.ok("sync.getCloudSyncOverview")["error"], refused["message"]);
  EXPECT_TRUE(relay.cloud().outbox().empty());
}

}  // namespace
}  // namespace obx::app
