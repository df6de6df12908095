/*
 * Drives a CloudNoticeClient through fake ports on one thread. The Harness keeps the handlers that
 * the client gives to its socket, and the tests call them in place of the service. Timers run only
 * inside FakeClock::advance(), so delays are checked to the millisecond. The port lambdas capture
 * the Harness by address, so it must stay where it was built.
 */
#include "core/sync/cloud_notices.h"

#include <gtest/gtest.h>

#include <map>

namespace obx::core::sync {
namespace {

// Timers on a clock the test moves.
struct FakeClock {
  // `at` is an absolute time on the fake clock, not a delay.
  struct Timer {
    std::int64_t at = 0;
    std::function<void()> fn;
  };
  std::int64_t now = 0;
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, Timer> timers;
  // Delays in the order they were asked for, including those of timers cancelled later.
  std::vector<std::int64_t> delays;

  CloudScheduler scheduler() {
    return [this](std::int64_t delayMs, std::function<void()> fn) -> CloudTimerCancel {
      const std::uint64_t id = nextId++;
      delays.push_back(delayMs);
      timers[id] = {now + delayMs, std::move(fn)};
      return [this, id] { timers.erase(id); };
    };
  }
  // Runs the timers due in the next `ms` in order of time, including ones that a running timer
  // adds inside that span.
  void advance(std::int64_t ms) {
    const std::int64_t until = now + ms;
    for (;;) {
      auto next = timers.end();
      for (auto it = timers.begin(); it != timers.end(); ++it) {
        // The strict comparison keeps the lower id on equal times, so ties run in the order they
        // were scheduled.
        if (it->second.at <= until && (next == timers.end() || it->second.at < next->second.at)) next = it;
      }
      if (next == timers.end()) break;
      // The clock stands at the timer's own time while it runs: a 2000 ms timer set by one firing
      // at 1000 is due at 3000, however far advance() goes.
      now = next->second.at;
      auto fn = std::move(next->second.fn);
      // Removed before the call, because `fn` may add or cancel timers and so change the map.
      timers.erase(next);
      fn();
    }
    now = until;
  }
};

// Writes into variables of the Harness, so what was sent and the close stay readable after the
// client has destroyed the socket.
struct FakeSocket : CloudNoticeSocket {
  std::vector<std::string>* sent;
  bool* closed;
  FakeSocket(std::vector<std::string>* s, bool* c) : sent(s), closed(c) {}
  void send(std::string text) override { sent->push_back(std::move(text)); }
  void close() override { *closed = true; }
};

struct Harness {
  FakeClock clock;
  bool run = true;
  bool writer = true;
  bool signInWorks = true;
  bool socketWorks = true;
  int opened = 0;
  std::vector<std::string> sent;
  bool closed = false;
  CloudNoticeSocketHandlers handlers;
  std::vector<CloudChangeNotice> pulls;
  // Declared last and so destroyed first: its destructor still cancels timers on the clock and
  // closes a socket that writes to `closed`.
  std::shared_ptr<CloudNoticeClient> client;

  Harness() {
    CloudNoticePorts ports;
    ports.shouldRun = [this] { return run; };
    ports.isWriter = [this] { return writer; };
    ports.prepare = [this](std::function<void(std::optional<std::string>)> done) {
      // Answers before returning, so start() has already opened the socket when it comes back.
      done(signInWorks ? std::optional<std::string>("ws://127.0.0.1:1/api/vault/ws") : std::nullopt);
    };
    ports.open = [this](const std::string&, CloudNoticeSocketHandlers h) -> std::unique_ptr<CloudNoticeSocket> {
      ++opened;
      handlers = std::move(h);
      if (!socketWorks) {
        // The connection fails: the close follows.
        auto onClose = handlers.onClose;
        clock.scheduler()(0, [onClose] { onClose(); });
      }
      return std::make_unique<FakeSocket>(&sent, &closed);
    };
    ports.deviceId = [] { return std::string("device-a"); };
    ports.pull = [this](const CloudChangeNotice& n) { pulls.push_back(n); };
    ports.schedule = clock.scheduler();
    client = std::make_shared<CloudNoticeClient>(std::move(ports));
  }
  // `aggregates` is the raw JSON text of the array; null leaves the field out.
  void notice(std::int64_t revision, const char* aggregates = nullptr) {
    std::string text = R"({"v":1,"type":"sync_changed","revision":)" + std::to_string(revision) + R"(,"serverTime":5)";
    if (aggregates) text += std::string(R"(,"aggregates":)") + aggregates;
    handlers.onText(text + "}");
  }
};

TEST(CloudNoticeClient, OpenSendsRegisterAndABurstOfNoticesGivesOnePullWithTheLastNotice) {
  Harness h;
  h.client->start();
  h.handlers.onOpen();
  ASSERT_EQ(h.sent.size(), 1u);
  // Compared as parsed JSON, so the order of the keys does not matter.
  EXPECT_EQ(nlohmann::json::parse(h.sent[0]), (nlohmann::json{{"v", 1}, {"type", "register"}, {"deviceId", "device-a"}}));
  h.notice(1);
  h.clock.advance(150);
  h.notice(2, R"(["items"])");
  h.clock.advance(150);
  h.notice(3, R"(["attachments"])");
  // The notices came at 0, 150 and 300 ms, so the pull is due at 700; this stops at 699.
  h.clock.advance(399);
  EXPECT_TRUE(h.pulls.empty());
  h.clock.advance(1);
  ASSERT_EQ(h.pulls.size(), 1u);
  EXPECT_EQ(h.pulls[0].revision, 3);
  EXPECT_EQ(h.pulls[0].aggregates, std::vector<std::string>{"attachments"});
}

// Revision 5 sets the bar: 5 again and 4 start nothing, nor do frames with another version, an
// extra key or another type.
TEST(CloudNoticeClient, StaleRevisionsNonWritersAndOtherFramesStartNoPull) {
  Harness h;
  h.client->start();
  h.handlers.onOpen();
  h.notice(5);
  h.clock.advance(400);
  ASSERT_EQ(h.pulls.size(), 1u);
  h.notice(5);
  h.notice(4);
  for (const char* frame : {"not json", "[]", R"({"type":1})", R"({"v":3,"type":"sync_changed","revision":9,"serverTime":1})",
                            R"({"v":1,"type":"sync_changed","revision":9,"serverTime":1,"extra":true})",
                            R"({"v":2,"type":"pxp_subscribed","sid":"s"})"}) {
    h.handlers.onText(frame);
  }
  h.clock.advance(1000);
  EXPECT_EQ(h.pulls.size(), 1u);
  h.writer = false;
  h.notice(10);
  h.clock.advance(1000);
  EXPECT_EQ(h.pulls.size(), 1u);
  // Still 5 and not 10: a notice that arrives while not the writer leaves the revision unrecorded.
  EXPECT_EQ(h.client->lastRevision(), 5);
}

TEST(CloudNoticeClient, ReconnectDelaysDoubleToThirtySecondsAndResetOnOpenOrOnline) {
  Harness h;
  h.signInWorks = false;
  h.client->start();
  // Failed connects at 1, 3, 7, 15, 31, 61 and 91 s.
  h.clock.advance(91'000);
  // Eight delays for seven timers, since start() itself fails first and asks for the 1000.
  EXPECT_EQ(h.clock.delays, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  h.clock.delays.clear();
  // Tries at once, fails, and asks for 1000 again; the next delay is then 2000.
  h.client->online();
  EXPECT_EQ(h.clock.delays, (std::vector<std::int64_t>{1000}));
  h.signInWorks = true;
  h.clock.advance(1000);
  EXPECT_EQ(h.opened, 1);
  // Closed without having opened, so the backoff is not reset: this wait is 2000, the one after
  // the next close 4000, and 8000 is then in store.
  h.handlers.onClose();
  h.clock.advance(2000);
  EXPECT_EQ(h.opened, 2);
  h.handlers.onClose();
  EXPECT_EQ(h.client->reconnectDelayMs(), 8000);
  h.clock.advance(4000);
  EXPECT_EQ(h.opened, 3);
  h.handlers.onOpen();
  EXPECT_EQ(h.client->reconnectDelayMs(), 1000);
  EXPECT_TRUE(h.client->connected());
}

TEST(CloudNoticeClient, StopClosesTheSocketCancelsTimersAndNeverReconnects) {
  Harness h;
  h.client->start();
  h.handlers.onOpen();
  // Leaves a pull due in 400 ms, which stop() has to cancel.
  h.notice(1);
  h.client->stop();
  EXPECT_TRUE(h.closed);
  h.clock.advance(60'000);
  EXPECT_TRUE(h.pulls.empty());
  EXPECT_EQ(h.opened, 1);
  h.client->online();
  EXPECT_EQ(h.opened, 1);
}

TEST(CloudNoticeClient, NothingConnectsWhileThePredicateFails) {
  Harness h;
  h.run = false;
  h.client->start();
  h.client->online();
  h.clock.advance(60'000);
  EXPECT_EQ(h.opened, 0);
  // The predicate is tested before a timer is set, so a client that may not run does not poll
  // either.
  EXPECT_TRUE(h.clock.timers.empty());
}

}  // namespace
}  // namespace obx::core::sync
