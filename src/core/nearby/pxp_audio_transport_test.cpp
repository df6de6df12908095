/*
 * Runs pairs of PxpAudioTransport objects against each other in simulated air and virtual time, so
 * lost bursts, timeouts and turn waits need no devices and no real delays. Room builds and
 * connects the two sides; its send and receive start coroutines through spawnTracked, which
 * records how they ended in a Finished. These coroutines advance only while run or runVirtual
 * turns the io_context, so a test first starts its operations in the order they should begin, then
 * runs until their flags are set.
 */
#include "core/nearby/pxp_audio_transport.h"

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/nearby/bootstrap.h"
#include "core/nearby/pxp_error.h"
#include "core/nearby/simulated_audio.h"
#include "core/util/encoding.h"

namespace obx::core::nearby {
namespace audio_transport_test {

constexpr int kAirInitiator = 0;
constexpr int kAirResponder = 1;
constexpr std::int64_t kLimitMs = 600'000;
const Bytes kAirSid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Each byte is i * 13 + 1 cut to eight bits: 1, 14, 27, and at i = 20 the sum 261 becomes 5. As 13
// is odd, 256 neighbouring bytes are all different, so a dropped or shifted byte shows up in the
// comparison.
Bytes airFrame(std::size_t size) {
  Bytes frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return frame;
}

struct Finished {
  bool done = false;
  std::string code;
};

// Takes the function rather than its awaitable because co_spawn keeps the function object until
// the coroutine ends, and a lambda coroutine reads its captures from that object after each
// suspension. finished is held by reference and must outlive the coroutine. Its code stays empty
// on success.
void spawnTracked(asio::io_context& io, std::function<asio::awaitable<void>()> body, Finished& finished) {
  asio::co_spawn(io, std::move(body), [&finished](std::exception_ptr error) {
    finished.done = true;
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const core::Error& e) {
      finished.code = e.code();
    } catch (const std::exception& e) {
      finished.code = e.what();
    }
  });
}

// Two transports in one simulated room, links opened with shared bootstrap keys and connected.
struct Room {
  // Connects one side after the other, running the clock until each connect has ended. EXPECT is
  // used because gtest's ASSERT macros cannot stand in a constructor.
  explicit Room(std::int64_t turnWaitMs = kPxpDefaultRetryTimeoutMs) {
    air = std::make_shared<SimulatedAir>(clock);
    // Each direction has its own key. The two pointers are swapped per side below, so that the key
    // one side sends with is the key the other side receives with.
    const crypto::SecretBytes i2r(Bytes(32, 1));
    const crypto::SecretBytes r2i(Bytes(32, 2));
    for (int side : {kAirInitiator, kAirResponder}) {
      PxpAudioTransportOptions options;
      options.engine = air->makeEngine(side);
      options.clock = clock;
      options.turnWaitMs = turnWaitMs;
      // Captures this, so a Room must stay at its address while its transports live.
      options.keepAwake = [this, side](bool hold) { wakeHeld[side] = hold; };
      transports[side] = PxpAudioTransport::create(io.get_executor(), std::move(options));
      const bool initiator = side == kAirInitiator;
      transports[side]->openAudioLink({util::base64UrlEncode(kAirSid), 1, initiator ? PxpRole::Initiator : PxpRole::Responder,
                                       0, initiator ? &i2r : &r2i, initiator ? &r2i : &i2r});
      Finished connected;
      spawnTracked(io, [t = transports[side]]() { return t->connect(); }, connected);
      EXPECT_TRUE(runVirtual(io, *clock, [&] { return connected.done; }, kLimitMs));
      EXPECT_EQ(connected.code, "");
    }
  }

  void send(int side, Bytes frame, const std::string& retryId, Finished& finished) {
    spawnTracked(
        io,
        [t = transports[side], frame, retryId]() {
          return t->send(frame, PxpSendOptions{retryId, "bootstrap"});
        },
        finished);
  }
  // A receive that times out leaves both into and the code empty, so callers tell a timeout from a
  // delivery by the size of into.
  void receive(int side, std::vector<Bytes>& into, Finished& finished, std::int64_t timeoutMs = 20'000) {
    spawnTracked(
        io,
        [t = transports[side], &into, timeoutMs]() -> asio::awaitable<void> {
          std::optional<Bytes> frame = co_await t->receive(timeoutMs);
          if (frame) into.push_back(std::move(*frame));
        },
        finished);
  }
  bool run(const std::function<bool()>& done) { return runVirtual(io, *clock, done, clock->nowMs() + kLimitMs); }

  // Declared first and so destroyed last: the transports below hold its executor.
  asio::io_context io;
  std::shared_ptr<VirtualPxpClock> clock = std::make_shared<VirtualPxpClock>(1'000);
  std::shared_ptr<SimulatedAir> air;
  std::shared_ptr<PxpAudioTransport> transports[2];
  bool wakeHeld[2] = {false, false};
};

// Counts muted playbacks too: the test that mutes every responder burst still finds four.
std::size_t playbacksOf(const SimulatedAir& air, int player) {
  std::size_t count = 0;
  for (const auto& [who, samples] : air.playbacks) count += who == player ? 1 : 0;
  return count;
}

// The 300-byte frame takes two fragments, hence two responder bursts in clean air, and each lost
// receipt costs one repeat. In the last case the initiator's playback 0 answers fragment one,
// playbacks 1 and 2 answer fragment two unheard, and playback 3 ends it: 1 + 3 = 4 bursts.
TEST(PxpAudioTransport, DeliversAFrameOnceAcrossLostReceipts) {
  struct Case {
    const char* name;
    std::function<bool(int, int)> muted;
    std::size_t responderPlaybacks;
  };
  const std::vector<Case> cases = {
      {"clean air", nullptr, 2},
      {"first receipt lost", [](int player, int n) { return player == kAirInitiator && n == 0; }, 3},
      {"last receipt lost twice", [](int player, int n) { return player == kAirInitiator && (n == 1 || n == 2); }, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Room room;
    room.air->muted = c.muted;
    const Bytes frame = airFrame(300);
    std::vector<Bytes> received;
    Finished sent, got;
    room.receive(kAirInitiator, received, got, 60'000);
    room.send(kAirResponder, frame, "m", sent);
    ASSERT_TRUE(room.run([&] { return sent.done && got.done; }));
    EXPECT_EQ(sent.code, "");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], frame);
    EXPECT_EQ(playbacksOf(*room.air, kAirResponder), c.responderPlaybacks);
    // Nothing further reaches the queue: the repeats were acknowledged, not delivered.
    std::vector<Bytes> more;
    Finished again;
    room.receive(kAirInitiator, more, again, 5'000);
    ASSERT_TRUE(room.run([&] { return again.done; }));
    EXPECT_TRUE(more.empty());
    // The acknowledged last fragment passes the token to the side that received the message, and
    // the repeats leave it there.
    EXPECT_TRUE(room.transports[kAirInitiator]->hasToken());
    EXPECT_FALSE(room.transports[kAirResponder]->hasToken());
    // Each side heard its own bursts too and dropped them while playing.
    for (int side : {kAirInitiator, kAirResponder}) {
      EXPECT_GT(room.transports[side]->stats().droppedWhilePlaying, 0u);
      EXPECT_EQ(room.transports[side]->stats().ignoredBursts, 0u);
    }
  }
}

// Twenty bytes fit one fragment, so the four playbacks are four tries of the same one. With the
// responder muted the initiator has nothing to answer, and each try ends by its receipt timer.
TEST(PxpAudioTransport, AFragmentUnansweredFourTimesEndsTheSend) {
  Room room;
  room.air->muted = [](int player, int) { return player == kAirResponder; };
  Finished sent;
  room.send(kAirResponder, airFrame(20), "m", sent);
  ASSERT_TRUE(room.run([&] { return sent.done; }));
  EXPECT_EQ(sent.code, "retry_exhausted");
  EXPECT_EQ(playbacksOf(*room.air, kAirResponder), 4u);
}

TEST(PxpAudioTransport, ASendWaitsForThePeerToHandOverTheTurn) {
  // The responder holds the token and then waits for a frame: it hands the turn over, and the
  // initiator's send, started before, goes through. Without waiting the send fails at once.
  struct Case {
    std::int64_t turnWaitMs;
    const char* code;
  };
  for (const Case& c : {Case{kPxpDefaultRetryTimeoutMs, ""}, Case{0, "token_required"}}) {
    SCOPED_TRACE(c.turnWaitMs);
    Room room(c.turnWaitMs);
    const Bytes frame = airFrame(40);
    Finished sent, got;
    std::vector<Bytes> received;
    room.send(kAirInitiator, frame, "m", sent);
    spawnTracked(
        room.io,
        [t = room.transports[kAirResponder], &received]() -> asio::awaitable<void> {
          co_await t->yieldAudioToken();
          std::optional<Bytes> f = co_await t->receive(20'000);
          if (f) received.push_back(std::move(*f));
        },
        got);
    ASSERT_TRUE(room.run([&] { return sent.done && got.done; }));
    EXPECT_EQ(sent.code, c.code);
    // Also expected when no message comes: the receive then runs out its 20,000 ms and returns no
    // frame, without an error.
    EXPECT_EQ(got.code, "");
    EXPECT_EQ(received.size(), c.code[0] == 0 ? 1u : 0u);
  }
}

TEST(PxpAudioTransport, NoTurnIsHandedOverWhileAMessageIsBeingSent) {
  // The ACK pattern: a send is started in the background and the same side at once waits for a
  // frame. The turn must pass with the message, not before it.
  Room room;
  const Bytes frame = airFrame(48);
  Finished sent, yielded, got;
  std::vector<Bytes> received;
  // Spawned before the yield, so the send is already under way when yieldAudioToken runs, which
  // then returns without playing a turn burst.
  room.send(kAirResponder, frame, "ack", sent);
  spawnTracked(room.io, [t = room.transports[kAirResponder]]() { return t->yieldAudioToken(); }, yielded);
  room.receive(kAirInitiator, received, got);
  ASSERT_TRUE(room.run([&] { return sent.done && yielded.done && got.done; }));
  EXPECT_EQ(yielded.code, "");
  EXPECT_EQ(sent.code, "");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(playbacksOf(*room.air, kAirResponder), 1u);  // the message alone, no turn burst
  EXPECT_TRUE(room.transports[kAirInitiator]->hasToken());
}

TEST(PxpAudioTransport, ClosingAnswersWaitersAndReleasesTheWakeLock) {
  Room room;
  EXPECT_TRUE(room.wakeHeld[kAirInitiator]);
  std::vector<Bytes> received;
  Finished got, closed, late;
  // Left pending with 20,000 ms to go, so that close has a waiter to answer.
  room.receive(kAirInitiator, received, got);
  spawnTracked(room.io, [t = room.transports[kAirInitiator]]() { return t->close(); }, closed);
  ASSERT_TRUE(room.run([&] { return got.done && closed.done; }));
  EXPECT_TRUE(received.empty());
  EXPECT_FALSE(room.wakeHeld[kAirInitiator]);
  room.send(kAirInitiator, airFrame(5), "m", late);
  ASSERT_TRUE(room.run([&] { return late.done; }));
  EXPECT_EQ(late.code, "transport_closed");
}

TEST(PxpAudioTransport, RefusesABadQueueBoundAndAMissingMicrophone) {
  asio::io_context io;
  auto clock = std::make_shared<VirtualPxpClock>();
  auto air = std::make_shared<SimulatedAir>(clock);
  PxpAudioTransportOptions options;
  options.engine = air->makeEngine(0);
  options.maxPendingFrames = 3;
  try {
    // Passed by copy, unlike in Room, because the same options are changed and used again below.
    PxpAudioTransport::create(io.get_executor(), options);
    ADD_FAILURE();
  } catch (const PxpError& e) {
    EXPECT_EQ(e.code(), "resource_limit");
  }
  options.maxPendingFrames = 2;
  options.engine = air->makeEngine(0, false);
  options.clock = clock;
  auto transport = PxpAudioTransport::create(io.get_executor(), options);
  Finished connected;
  spawnTracked(io, [transport]() { return transport->connect(); }, connected);
  ASSERT_TRUE(runVirtual(io, *clock, [&] { return connected.done; }, 1000));
  // This engine has no microphone either, so the code also shows that connect looks for the link
  // first.
  EXPECT_EQ(connected.code, "link_key_missing");  // no link opened yet
  const crypto::SecretBytes k(Bytes(32, 1));
  // A refused connect leaves the transport usable: with the link open, the next one gets as far as
  // the microphone. One key serves both directions because no burst is sent.
  transport->openAudioLink({util::base64UrlEncode(kAirSid), 1, PxpRole::Initiator, 0, &k, &k});
  Finished again;
  spawnTracked(io, [transport]() { return transport->connect(); }, again);
  ASSERT_TRUE(runVirtual(io, *clock, [&] { return again.done; }, 1000));
  EXPECT_EQ(again.code, "mic_denied");
}

TEST(PxpAudioTransport, SelfTestAndCapabilities) {
  asio::io_context io;
  auto clock = std::make_shared<VirtualPxpClock>();
  auto air = std::make_shared<SimulatedAir>(clock);
  PxpUltrasonicProbe probe;
  EXPECT_EQ(probe.latest(), "unknown");
  EXPECT_EQ(probe.localPxpCaps(), 66);
  // The failing run comes second, so it must take the 32 back: 66 + 32 = 98 after the pass, 66
  // again after the failure.
  for (const auto& [mic, caps] : {std::pair{true, 98}, std::pair{false, 66}}) {
    // Starts as the opposite of the expected result, so the check below holds only if probe
    // returned a value; an exception would leave the wrong one.
    bool passed = !mic;
    Finished done;
    spawnTracked(
        io,
        [&, engine = air->makeEngine(7, mic)]() -> asio::awaitable<void> {
          passed = co_await probe.probe(io.get_executor(), engine, *clock);
        },
        done);
    ASSERT_TRUE(runVirtual(io, *clock, [&] { return done.done; }, clock->nowMs() + 10'000));
    EXPECT_EQ(passed, mic);
    EXPECT_EQ(probe.localPxpCaps(), caps);
  }
}

TEST(PxpAudioTransport, TransportChoice) {
  struct Case {
    std::uint8_t bootstrapCaps;
    std::uint8_t profile;
    bool initiator;
    std::uint8_t local;
    int expected;  // 0: no transport
  };
  // 98 is 64 + 32 + 2 and 66 is 64 + 2. The first three pairs share bit 2, which
  // selectPxpTransport requires; 64 & 98 leaves 64 without it and 98 & 0 leaves nothing, so the
  // last two expect no transport.
  for (const Case& c : {Case{98, 1, true, 98, 1}, Case{98, 2, false, 66, 2}, Case{66, 2, false, 98, 2},
                        Case{64, 2, true, 98, 0}, Case{98, 1, false, 0, 0}}) {
    PxpBootstrap bootstrap;
    bootstrap.caps = c.bootstrapCaps;
    bootstrap.audioProfile = c.profile;
    try {
      EXPECT_EQ(choosePxpAudioTransport(bootstrap, c.initiator, c.local).audioProfile, c.expected);
    } catch (const PxpError& e) {
      EXPECT_EQ(c.expected, 0);
      EXPECT_EQ(e.code(), "no_transport");
    }
  }
}

// The whole session over sound: HELLO, ACK, READY, one payload of about 300 bytes, CLOSE.
TEST(PxpAudioTransport, CarriesANearbySessionEndToEnd) {
  // Lends its clock, io_context and run; its own two transports stay idle.
  Room room;
  // Fresh transports: the sessions open their own links.
  asio::io_context& io = room.io;
  auto air = std::make_shared<SimulatedAir>(room.clock);
  std::shared_ptr<PxpAudioTransport> transports[2];
  for (int side : {kAirInitiator, kAirResponder}) {
    PxpAudioTransportOptions options;
    options.engine = air->makeEngine(side);
    options.clock = room.clock;
    transports[side] = PxpAudioTransport::create(io.get_executor(), std::move(options));
  }
  const std::int64_t epochMs = 1'760'000'000'000;
  auto offer = PxpSession::createInitiatorBootstrap(epochMs);
  offer.fields.sid = kAirSid;
  offer.fields.bootstrapAuthenticator = Bytes(16, 0x5A);
  offer.fields.audioProfile = 1;
  offer.fields.phyRev = 2;
  // Both sessions work from the bootstrap read back from the QR form, so the fields changed above
  // have to survive that encoding.
  const PxpBootstrap bootstrap = parsePxpBootstrapQr(buildPxpBootstrapQr(offer.fields), epochMs).bootstrap;
  // The sessions hold a raw pointer to it, so it is declared before them and destroyed after them.
  PxpSessionRegistry registry;
  std::unique_ptr<PxpSession> sessions[2];
  for (int side : {kAirInitiator, kAirResponder}) {
    PxpSessionOptions options;
    options.role = side == kAirInitiator ? PxpRole::Initiator : PxpRole::Responder;
    options.bootstrap = bootstrap;
    options.transport = transports[side];
    // The offer was created at epochMs, so session time is that epoch plus the virtual clock and
    // moves only as the clock does.
    options.now = [clock = room.clock, epochMs] { return epochMs + clock->nowMs(); };
    options.claimBootstrap = [] { return true; };
    options.registry = &registry;
    sessions[side] = std::make_unique<PxpSession>(io.get_executor(), std::move(options));
  }
  std::vector<PxpAppPayload> received;
  sessions[kAirResponder]->registerAppPayloadHandler([&](const PxpAppPayload& payload) -> asio::awaitable<void> {
    received.push_back(payload);
    co_return;
  });
  // With the type name "test" the encoded payload is 2 + 4 + 4 + 290 = 300 bytes.
  const Bytes body = airFrame(290);
  Finished initiator, responder;
  spawnTracked(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sessions[kAirInitiator]->runInitiatorHandshake(std::move(offer.keyPair));
        co_await sessions[kAirInitiator]->sendAppPayload(encodePxpAppPayload("test", body));
        co_await sessions[kAirInitiator]->sendDone();
      },
      initiator);
  spawnTracked(io, [&]() { return sessions[kAirResponder]->runResponder(); }, responder);
  ASSERT_TRUE(room.run([&] { return initiator.done && responder.done; }));
  EXPECT_EQ(initiator.code, "");
  EXPECT_EQ(responder.code, "");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, body);
}

}  // namespace audio_transport_test
}  // namespace obx::core::nearby
