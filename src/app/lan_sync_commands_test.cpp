// LAN sync between two running programs on loopback, through the "sync.*" commands only: A hosts its
// vault, B (a copy of A's data folder without its "sync" section) joins with the offer and the code,
// pulls A's records, pushes its own when asked, is turned away with a wrong code, and once A locks,
// finds no host any more.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/running_program_for_tests.h"
#include "core/codec/universal_link.h"
#include "core/util/encoding.h"
#include "host/lan_sync/lan_sync.h"

namespace obx::app {
namespace {

using platform::Json;
namespace asio = platform::asio;
namespace lan = host::lan_sync;

std::uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// Polls `done` until it holds or 10 s have passed; whether it held.
bool within10s(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The offer the joining page hands to "sync.runLanSyncClient", read from the host's link as the
// link router reads it.
Json offerOfLink(const std::string& link) {
  const core::codec::ScannedPayload scanned = core::codec::classifyScannedPayload(link);
  EXPECT_EQ(scanned.kind, core::codec::ScannedPayloadKind::LanSyncSession) << link;
  if (!scanned.envelope) return Json::object();
  const auto* offer = core::codec::lanSyncSessionFromPayload(scanned.envelope->action, scanned.envelope->payload);
  if (offer == nullptr) return Json::object();
  return Json{{"httpBaseUrl", offer->httpBaseUrl},
              {"sessionId", offer->sessionId},
              {"keyDid", offer->keyDid},
              {"serverNonce", util::base64Encode(offer->serverNonce)},
              {"ephPubX", offer->ephPubX},
              {"ephPubY", offer->ephPubY}};
}

// A program whose LAN host listens on loopback only, on a port of its own.
struct Device : testing::RunningProgram {
  Device() : testing::RunningProgram(false) {
    makeLanSync = [this] {
      lan::LanSyncOptions options;
      options.bindAddress = "127.0.0.1";
      options.defaultPort = port;
      options.detectAddress = [] { return std::optional<std::string>("127.0.0.1"); };
      state = std::make_shared<lan::LanSyncState>(options);
      return state;
    };
  }
  bool serverRunning() {
    auto held = state;
    auto done = asio::co_spawn(app->runtime().io(), lan::lanSyncServerStatus(held), asio::use_future);
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no server status within 10 s";
      return true;
    }
    return done.get().value("running", false);
  }
  std::string note(const std::string& title) {
    return ok("assets.createAssetItem", {{"category", "note"}, {"title", title}, {"payload", {{"body", title}}}})
        .value("id", "");
  }
  // The title of a visible record, "" when there is none.
  std::string titleOf(const std::string& id) {
    const Json item = ok("assets.getVisibleAssetItem", {{"id", id}});
    return item.is_object() ? item.value("title", "") : "";
  }
  std::string syncDeviceId(const std::string& vaultId) {
    return onCore([&] {
      const auto meta = engine().vaultMeta().getVaultMeta(vaultId);
      return meta ? meta->value("syncDeviceId", "") : std::string();
    });
  }

  std::uint16_t port = freePort();
  std::shared_ptr<lan::LanSyncState> state;
};

TEST(LanSyncPrograms, HostAndJoinOverLoopback) {
  if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
  Device a;
  Device b;
  ASSERT_TRUE(a.start());
  const std::string vaultId = a.createHomeVault();
  ASSERT_FALSE(vaultId.empty());
  a.ok("session.acknowledgeRecoveryKit");
  const std::string shared = a.note("Made before the copy");
  // Hosting once gives A its sync device id; B's copy must not carry it.
  a.ok("sync.startLanSyncHost");
  a.ok("sync.stopLanSyncHost");
  const std::string aDevice = a.syncDeviceId(vaultId);
  ASSERT_FALSE(aDevice.empty());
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
  ASSERT_EQ(b.syncDeviceId(vaultId), "");
  EXPECT_EQ(b.titleOf(shared), "Made before the copy");

  const std::string fromA1 = a.note("Only on A, first");
  const std::string fromA2 = a.note("Only on A, second");
  const std::string fromB = b.note("Only on B");

  const Json hosted = a.ok("sync.startLanSyncHost");
  const std::string code = hosted.value("pairingCode", "");
  ASSERT_EQ(code.size(), 6u) << hosted;
  EXPECT_EQ(hosted["httpBaseUrl"], "http://127.0.0.1:" + std::to_string(a.port));
  const Json status = a.ok("sync.getLanSyncHostStatus");
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["pairingCode"], code);
  EXPECT_EQ(status["httpBaseUrl"], hosted["httpBaseUrl"]);
  EXPECT_GT(status.value("ttlRemainingMs", 0), 0);
  const Json offer = offerOfLink(hosted.value("deepLink", ""));
  ASSERT_EQ(offer.value("httpBaseUrl", ""), hosted["httpBaseUrl"]);
  // The page's link router gets the same offer from the engine's reading of the link.
  Json routed = b.ok("links.classifyScannedPayload", {{"text", hosted.value("deepLink", "")}})["lanSyncSession"];
  ASSERT_TRUE(routed.is_object());
  routed.erase("pairingCode");
  EXPECT_EQ(routed, offer);

  // A wrong code: the host refuses the handshake, and nothing moves.
  const std::string wrongCode = code == "999999" ? "100000" : "999999";
  const Json refused = b.error("sync.runLanSyncClient", {{"offer", offer}, {"pairingCode", wrongCode}});
  EXPECT_EQ(refused["code"], "lan_sync_handshake_failed") << refused;
  EXPECT_EQ(refused["message"], "LAN sync handshake failed (403)") << refused;
  EXPECT_EQ(b.titleOf(fromA1), "");

  // The right code: A's records reach B, B's stay on B.
  const Json pulled = b.ok("sync.runLanSyncClient", {{"offer", offer}, {"pairingCode", code}});
  EXPECT_GE(pulled.value("pulledItems", 0), 2) << pulled;
  EXPECT_EQ(pulled["pushedItems"], 0);
  EXPECT_EQ(b.titleOf(fromA1), "Only on A, first");
  EXPECT_EQ(b.titleOf(fromA2), "Only on A, second");
  EXPECT_EQ(a.titleOf(fromB), "");
  std::vector<std::string> phases;
  for (const Json& progress : b.uiEvents("lan-sync-progress")) phases.push_back(progress.value("phase", ""));
  EXPECT_EQ(phases, (std::vector<std::string>{"handshake", "handshake", "pull", "merge", "complete"}));

  // "Also push": B's record reaches A.
  const Json both = b.ok("sync.runLanSyncClient", {{"offer", offer}, {"pairingCode", code}, {"push", true}});
  EXPECT_GE(both.value("pushedItems", 0), 1) << both;
  EXPECT_EQ(a.titleOf(fromB), "Only on B");
  EXPECT_EQ(b.titleOf(fromA1), "Only on A, first");
  const std::string bDevice = b.syncDeviceId(vaultId);
  EXPECT_FALSE(bDevice.empty());
  EXPECT_NE(bDevice, aDevice);

  // Locking A ends hosting: the page hears it, the server stops, and B finds nobody to join.
  EXPECT_TRUE(a.serverRunning());
  a.ok("session.lock");
  const std::vector<Json> told = a.uiEvents("lan-sync-host-status");
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), (Json{{"active", false}}));
  EXPECT_EQ(a.ok("sync.getLanSyncHostStatus"), (Json{{"active", false}}));
  EXPECT_TRUE(within10s([&] { return !a.serverRunning(); }));
  const Json gone = b.error("sync.runLanSyncClient", {{"offer", offer}, {"pairingCode", code}});
  EXPECT_EQ(gone["code"], "lan_sync_unreachable") << gone;
}

}  // namespace
}  // namespace obx::app
