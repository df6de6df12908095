// The live phase of peer-to-peer sync between two devices of one vault over the in-memory channel pair,
// on a clock the test moves: changes go both ways, the two cursors per peer, revisions, pausing,
// "Sync once now", the per-direction replay counters and the end of a session.
#include "core/sync/p2p_live.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/sync/lan_sync_vault.h"
#include "core/sync/p2p_frames.h"
#include "core/sync/replica_sync_test_support.h"

namespace obx::core::sync {
namespace {

using namespace testing_support;
using nlohmann::json;

struct ManualClock {
  struct Timer {
    std::int64_t at = 0;
    std::function<void()> fn;
  };
  std::int64_t now = 0;
  std::uint64_t next = 0;
  std::map<std::uint64_t, Timer> timers;
  CloudScheduler scheduler() {
    return [this](std::int64_t delay, std::function<void()> fn) -> CloudTimerCancel {
      const std::uint64_t id = next++;
      timers[id] = {now + delay, std::move(fn)};
      return [this, id] { timers.erase(id); };
    };
  }
  void advance(std::int64_t ms) {
    const std::int64_t until = now + ms;
    for (;;) {
      auto due = timers.end();
      for (auto it = timers.begin(); it != timers.end(); ++it)
        if (it->second.at <= until && (due == timers.end() || it->second.at < due->second.at)) due = it;
      if (due == timers.end()) break;
      now = due->second.at;
      auto fn = std::move(due->second.fn);
      timers.erase(due);
      fn();
    }
    now = until;
  }
};

// The devices' metadata was written at this time: the test's clock starts after it.
constexpr std::int64_t T = 1'700'000'000'000;

std::string uuid(int n) {
  std::string digits = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// A hosts, B joins; the initial pull and push are done, then both enter the live phase.
struct P2pLive : TwoDevices {
  ManualClock clock;
  std::shared_ptr<P2pLiveSession> host;
  std::shared_ptr<P2pLiveSession> client;
  std::vector<std::string> ended;

  void SetUp() override {
    a.now = T + 1000;
    b.now = T + 1000;
    a.putItem(uuid(1), 100);
    b.putItem(uuid(2), 200);
    LanSyncHostVaultSession session = createLanSyncHostVaultSession(a.services, vaultId, std::nullopt, false);
    LanSyncJoin join = beginLanSyncJoin(b.services, vaultId, lanSyncSessionOffer(session, "http://10.0.0.1:1"));
    acceptLanSyncHandshakeAnswer(
        b.services, join,
        handleLanSyncBridgeOperation(a.services, &session, "handshake", lanSyncHandshakeBody(b.services, join, std::nullopt)));
    setLanSyncPeerWatermark(a.services, vaultId, p2pPushedCursorKey("dev-b"), static_cast<double>(a.now));
    mergeLanSyncPull(b.services, join,
                     handleLanSyncBridgeOperation(a.services, &session, "export_batch", {{"sinceWatermark", 0}}));
    setLanSyncPeerWatermark(b.services, vaultId, p2pPushedCursorKey("dev-a"), static_cast<double>(b.now));
    const LanSyncPush push = buildLanSyncPush(b.services, join);
    ASSERT_EQ(push.envelopes.size(), 1u);
    handleLanSyncBridgeOperation(a.services, &session, "import_batch", push.envelopes[0]);

    auto [hostChannel, clientChannel] = makeInMemoryChannelPair(clock.scheduler());
    host = std::make_shared<P2pLiveSession>(
        a.services, P2pLiveOptions{vaultId, "dev-b", "host", std::move(*session.activeCrypto), session.pullSeq, 0}, hostChannel,
        clock.scheduler());
    client = std::make_shared<P2pLiveSession>(
        b.services, P2pLiveOptions{vaultId, "dev-a", "client", std::move(*join.crypto), 1, 1}, clientChannel, clock.scheduler());
    host->onEnded = [this](const std::string& reason) { ended.push_back("host:" + reason); };
    client->onEnded = [this](const std::string& reason) { ended.push_back("client:" + reason); };
    host->attach();
    client->attach();
    host->enterLivePhase();
    client->signalReady();
    clock.advance(1000);
  }
  std::string ids(Device& device) { return device.sqlite("SELECT id FROM asset_items ORDER BY id"); }
};

TEST_F(P2pLive, ItemsMadeOnEitherSideArriveAndTheHostsFirstLivePushIsAcceptedAfterTheJoinersPush) {
  ASSERT_EQ(host->phase(), "live");
  ASSERT_EQ(client->phase(), "live");
  EXPECT_EQ(ids(a), uuid(1) + "\n" + uuid(2) + "\n");
  // The host's first own push is seq 1, like the joiner's initial push: each end counts what it
  // receives per direction apart from what it sends.
  a.now = T + 2000;
  a.putItem(uuid(3), T + 1500);
  host->queuePush();
  clock.advance(499);
  EXPECT_EQ(ids(b).find(uuid(3)), std::string::npos);
  clock.advance(1);
  EXPECT_EQ(host->pushSeq(), 1);
  EXPECT_NE(ids(b).find(uuid(3)), std::string::npos);

  b.now = T + 3000;
  b.putItem(uuid(4), T + 2500);
  client->queuePush();
  clock.advance(500);
  EXPECT_EQ(client->pushSeq(), 2);
  EXPECT_NE(ids(a).find(uuid(4)), std::string::npos);
  // Nothing new: no envelope.
  client->pushLiveDelta();
  clock.advance(1000);
  EXPECT_EQ(client->pushSeq(), 2);
}

TEST_F(P2pLive, AnOwnEditOlderThanThePeersLastBatchIsStillPushed) {
  // B edits at T + 1500; A's batch, exported at T + 5000, arrives afterwards.
  b.now = T + 1600;
  b.putItem(uuid(5), T + 1500);
  a.now = T + 5000;
  a.putItem(uuid(6), T + 4900);
  host->pushLiveDelta();
  clock.advance(100);
  EXPECT_EQ(getLanSyncPeerWatermark(b.services, vaultId, "dev-a"), T + 5000);
  // B's own push starts from what B pushed (T + 1000), not from what it merged (T + 5000).
  client->pushLiveDelta();
  clock.advance(100);
  EXPECT_NE(ids(a).find(uuid(5)), std::string::npos);
  EXPECT_EQ(getLanSyncPeerWatermark(b.services, vaultId, p2pPushedCursorKey("dev-a")), T + 1600);
}

TEST_F(P2pLive, NoticesByRevisionAndLiveState) {
  struct Case {
    const char* name;
    bool paused;
    std::vector<std::int64_t> revisions;
    std::size_t replies;  // "sync_notify" answers B sends back
    const char* status;
  };
  const Case cases[] = {
      {"one notice", false, {5}, 1, "connected-idle"},
      {"repeated revision", false, {6, 6}, 1, "connected-idle"},
      {"older revision", false, {7, 3}, 1, "connected-idle"},
      {"paused", true, {8}, 0, "paused"},
  };
  for (const auto& c : cases) {
    client->setLiveEnabled(!c.paused);
    clock.advance(10);
    const std::int64_t before = client->lastRevisionFromPeer();
    for (std::int64_t revision : c.revisions) {
      client->handleText(json{{"type", "sync_notify"}, {"revision", before + revision}}.dump());
    }
    // The replies go to the host over the session's own channel: count them by the host's revision.
    const std::int64_t hostSeen = host->lastRevisionFromPeer();
    clock.advance(300);
    EXPECT_EQ(static_cast<std::size_t>(host->lastRevisionFromPeer() - hostSeen), c.replies) << c.name;
    EXPECT_EQ(client->lastRevisionFromPeer(), before + *std::max_element(c.revisions.begin(), c.revisions.end()))
        << c.name;
    EXPECT_EQ(client->status(), c.status) << c.name;
  }
}

TEST_F(P2pLive, PausedSessionsSyncOnceOnDemandAndEndWithTheirReason) {
  host->setLiveEnabled(false);
  clock.advance(10);
  EXPECT_EQ(client->status(), "paused");
  EXPECT_FALSE(client->liveEnabled());
  a.now = T + 2000;
  a.putItem(uuid(7), T + 1900);
  host->queuePush();
  clock.advance(1000);
  EXPECT_EQ(ids(b).find(uuid(7)), std::string::npos);
  host->runManualSyncOnce();
  clock.advance(10);
  EXPECT_NE(ids(b).find(uuid(7)), std::string::npos);

  host->end("cancel");
  clock.advance(10);
  EXPECT_EQ(client->phase(), "ended");
  EXPECT_EQ(ended, (std::vector<std::string>{"host:cancel", "client:cancel"}));
}

TEST(InMemoryChannelPair, DeliversInOrderThroughThePostAndRefusesSendsOnceClosed) {
  ManualClock clock;
  auto [a, b] = makeInMemoryChannelPair(clock.scheduler());
  std::vector<std::string> got;
  std::vector<Bytes> binaries;
  b->onText = [&](const std::string& text) { got.push_back(text); };
  b->onBinary = [&](const Bytes& bytes) { binaries.push_back(bytes); };
  a->send("1");
  a->sendBinary({0, 255});
  a->send("2");
  EXPECT_TRUE(got.empty());
  clock.advance(0);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(binaries, (std::vector<Bytes>{{0, 255}}));
  EXPECT_EQ(a->label(), "obx-replica-sync-v1");
  bool closed = false;
  b->onClose = [&] { closed = true; };
  a->close();
  clock.advance(0);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(b->isOpen());
  try {
    b->send("3");
    ADD_FAILURE() << "sent on a closed channel";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "WebRTC data channel is not open.");
  }
}

TEST(ChannelTextPieces, LongTextsGoInPiecesThatJoinBackWhole) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t frames;
  };
  std::string accents = "x";
  for (int i = 0; i < 10; ++i) accents += "\xc3\xa9";  // a 14-byte cut would fall inside a character
  const std::vector<Case> cases = {
      {"short JSON as it is", R"({"type":"x"})", 1},
      {"empty", "", 1},
      {"beginning with the mark", "\x1f.x", 1},
      {"exactly one frame", std::string(16, 'a'), 1},
      {"one byte more", std::string(17, 'a'), 2},
      {"characters never cut", accents, 2},
      {"not UTF-8 at all", std::string(40, '\x80'), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = splitChannelText(c.text, 16);
    EXPECT_EQ(frames.size(), c.frames);
    ChannelTextJoiner joiner(1024);
    std::optional<std::string> joined;
    for (const auto& frame : frames) {
      EXPECT_LE(frame.size(), 16u);
      EXPECT_FALSE(joined.has_value()) << "whole before its last frame";
      joined = joiner.take(frame);
      // No piece of a UTF-8 text begins inside a character.
      if (c.text == accents && frame.size() > 2) {
        EXPECT_NE(static_cast<unsigned char>(frame[2]) & 0xC0, 0x80u);
      }
    }
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(*joined, c.text);
  }
  // A text over the joiner's limit is dropped whole; the next one arrives.
  ChannelTextJoiner small(8);
  for (const auto& frame : splitChannelText(std::string(30, 'z'), 16)) EXPECT_FALSE(small.take(frame).has_value());
  EXPECT_EQ(small.take("{}"), "{}");
}

}  // namespace
}  // namespace obx::core::sync
