/*
 * Runs two sessions against each other on one thread and one virtual clock, or a single one where
 * no peer is needed, and checks how each ends. A session sends through its AirTransport, which
 * hands the frame to VirtualAir::put; the test's hook and the seeded loss act on it there, and
 * take gives it to the other side once the clock reaches its arrival time. SessionPair builds both
 * sessions on one parsed bootstrap; run starts them, drives the io_context until no work is left
 * and leaves each side's error in outcome. Hooks, loss and extra handlers therefore have to be set
 * before run.
 */
#include "core/nearby/pxp_session.h"

#include <gtest/gtest.h>

#include <random>

#include "core/crypto/crypto.h"
#include "core/nearby/pxp_error.h"

namespace obx::core::nearby {
namespace {

constexpr std::int64_t kStartMs = 1'760'000'000'000;
constexpr std::int64_t kPaceMs = 110;  // keeps deliveries under ten a second
// One way: a frame sent at T arrives at T+200, and a receipt sent at once is back at T+400.
constexpr std::int64_t kLatencyMs = 200;

// Two parties on one executor and one virtual clock. Time moves only when every live party waits
// for a frame, to the earliest moment one of them can go on, so timeouts and retries run at
// once and always the same way for a seed.
class VirtualAir {
 public:
  // Applied by sender in put. Drop and duplicate are probabilities from 0 to 1, and
  // sessionFramesOnly spares HELLO and ACK, so faults begin with the encrypted frames.
  struct Loss {
    double drop = 0;
    double duplicate = 0;
    std::int64_t maxExtraDelayMs = 0;
    bool sessionFramesOnly = true;
  };
  // May change the frame, add delay or drop it: (sender, frame, options, extra delay, drop).
  using SendHook = std::function<void(int, Bytes&, const PxpSendOptions&, std::int64_t&, bool&)>;

  explicit VirtualAir(asio::io_context& io, std::uint32_t seed = 1) : io_(io), random_(seed) {}

  std::int64_t now = kStartMs;
  Loss loss[2];
  SendHook hook;
  std::int64_t pace = kPaceMs;
  int alive = 0;
  std::vector<std::pair<int, Bytes>> sent;  // every frame put on the air, by sender

  // The hook runs before the frame is recorded, so sent holds the frame as the hook left it, and
  // holds it even if it is then dropped. A duplicate arrives one pace step after the first copy:
  // without extra delay, a send at T lands at T+200 and again at T+310.
  void put(int sender, Bytes frame, const PxpSendOptions& options) {
    std::int64_t delay = kLatencyMs;
    bool drop = false;
    if (hook) hook(sender, frame, options, delay, drop);
    sent.emplace_back(sender, frame);
    const Loss& l = loss[sender];
    const bool lossy = !l.sessionFramesOnly || options.authPhase == "session";
    if (lossy) {
      // The draws come in a fixed order: drop, delay, duplicate, the last one skipped for a
      // dropped frame. A different order would shift all later draws and give the same seed
      // another run.
      if (chance(l.drop)) drop = true;
      if (l.maxExtraDelayMs > 0)
        delay += std::uniform_int_distribution<std::int64_t>(0, l.maxExtraDelayMs)(random_);
    }
    if (drop) return;
    deliver(1 - sender, frame, now + delay);
    if (lossy && chance(l.duplicate)) deliver(1 - sender, frame, now + delay + kPaceMs);
  }

  // Hooks call this directly to inject frames: such a frame passes neither the hook nor the loss
  // settings and does not appear in sent. The order number breaks ties, so frames due at the same
  // moment are taken in the order they were queued.
  void deliver(int receiver, Bytes frame, std::int64_t at) {
    queue_[receiver].push_back({at, order_++, std::move(frame)});
  }

  // Waits without a timer: a party registers its deadline, yields to the executor and looks again,
  // until a frame is due or the virtual clock has reached the deadline. A timeout of 0 returns a
  // frame that is already due, or nothing, without yielding.
  asio::awaitable<std::optional<Bytes>> take(int self, std::int64_t timeoutMs) {
    const std::int64_t deadline = now + timeoutMs;
    for (;;) {
      auto& queue = queue_[self];
      auto next = earliest(self);
      // Checked before the deadline, so a frame that becomes due exactly at the deadline is still
      // returned rather than reported as a timeout.
      if (next != queue.end() && next->at <= now && now >= lastTaken_[self] + pace) {
        Bytes frame = std::move(next->frame);
        queue.erase(next);
        lastTaken_[self] = now;
        ++activity_;
        co_return frame;
      }
      if (now >= deadline) co_return std::nullopt;
      waiting_[self] = deadline;
      // The clock moves only after every party looked at the same, unchanged air twice in a
      // row: work queued on the executor meanwhile (a frame sent in the background) runs first.
      const bool seenBefore = lastSeen_[self] == activity_;
      lastSeen_[self] = activity_;
      // The comparison is with alive, not with 2, so that a party whose peer has ended can move
      // the clock alone. Every waiting party must also have seen the current activity_; otherwise
      // one could skip time while the other still has something to react to.
      if (seenBefore && static_cast<int>(waiting_.size()) >= alive &&
          std::all_of(waiting_.begin(), waiting_.end(), [this](const auto& w) { return lastSeen_[w.first] == activity_; })) {
        std::int64_t wake = INT64_MAX;
        for (const auto& [party, partyDeadline] : waiting_) wake = std::min(wake, wakeOf(party, partyDeadline));
        // A wake time can already lie in the past, and the maximum keeps the clock from running
        // backwards. Counting the move as activity makes both parties look at the air again before
        // the next one.
        now = std::max(now, wake);
        ++activity_;
      }
      co_await asio::post(io_, asio::use_awaitable);
      // The entry stays in place across the post, because that is when the other party runs and
      // has to see this one as waiting.
      waiting_.erase(self);
    }
  }

 private:
  struct Pending {
    std::int64_t at;
    std::uint64_t order;
    Bytes frame;
  };
  // Gives end() for an empty queue, so callers check before reading. The iterator holds only until
  // the queue next changes.
  std::vector<Pending>::iterator earliest(int party) {
    return std::min_element(queue_[party].begin(), queue_[party].end(), [](const Pending& a, const Pending& b) {
      return std::tie(a.at, a.order) < std::tie(b.at, b.order);
    });
  }
  // When a waiting party can go on: its deadline, or its next frame once the pacing allows.
  std::int64_t wakeOf(int party, std::int64_t deadline) {
    auto next = earliest(party);
    if (next == queue_[party].end()) return deadline;
    // For example, with a pace of 110, a last frame taken at T and the next one due at T+50, the
    // party wakes at T+110, or at its deadline if that is sooner.
    return std::min(deadline, std::max(next->at, lastTaken_[party] + pace));
  }
  // A probability of zero returns without drawing, so settings that are switched off do not use up
  // random numbers.
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < p; }

  asio::io_context& io_;
  std::mt19937 random_;
  std::vector<Pending> queue_[2];
  // Set well before the start so that the pacing does not hold back the first frame.
  std::int64_t lastTaken_[2] = {kStartMs - 10'000, kStartMs - 10'000};
  std::map<int, std::int64_t> waiting_;
  std::uint64_t order_ = 0;
  std::uint64_t activity_ = 0;
  // Starts at a value activity_ does not have, so the first look does not count as a second one
  // and cannot move the clock.
  std::uint64_t lastSeen_[2] = {UINT64_MAX, UINT64_MAX};
};

class AirTransport : public PxpFrameTransport {
 public:
  AirTransport(VirtualAir& air, int self) : air_(air), self_(self) {}
  asio::awaitable<void> connect() override { co_return; }
  asio::awaitable<void> send(Bytes frame, PxpSendOptions options) override {
    air_.put(self_, std::move(frame), options);
    co_return;
  }
  asio::awaitable<std::optional<Bytes>> receive(std::int64_t timeoutMs) override {
    co_return co_await air_.take(self_, timeoutMs);
  }
  asio::awaitable<void> close() override {
    closed = true;
    co_return;
  }
  bool closed = false;

 private:
  VirtualAir& air_;
  int self_;
};

constexpr int kInitiator = 0;
constexpr int kResponder = 1;

// Code and message stay empty when the party ended without an error. If finished is still false
// after run, its coroutine never came to an end.
struct Outcome {
  bool finished = false;
  std::string code;
  std::string message;
};

// One exchange: the initiator's bootstrap, both sessions and what each side ends with.
class SessionPair {
 public:
  explicit SessionPair(std::uint32_t seed = 1, std::int64_t retryTimeoutMs = 1500) : air(io, seed) {
    // The offer is made and parsed at the time the air's clock starts, so its 300 s expiry runs in
    // virtual time and does not depend on the real date.
    auto offer = PxpSession::createInitiatorBootstrap(kStartMs);
    offer.fields.sid = Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    offer.fields.bootstrapAuthenticator = Bytes(16, 0x5A);
    offer.fields.audioProfile = 1;
    offer.fields.phyRev = 2;
    // Building and parsing the QR form yields the wire bytes along with the fields; a session
    // refuses a bootstrap whose bytes are not the exact canonical ones.
    bootstrap = parsePxpBootstrapQr(buildPxpBootstrapQr(offer.fields), kStartMs).bootstrap;
    keyPair = std::make_unique<crypto::PrivateKey>(std::move(offer.keyPair));
    transports[0] = std::make_shared<AirTransport>(air, kInitiator);
    transports[1] = std::make_shared<AirTransport>(air, kResponder);
    for (int side : {kInitiator, kResponder}) {
      PxpSessionOptions options;
      options.role = side == kInitiator ? PxpRole::Initiator : PxpRole::Responder;
      options.bootstrap = bootstrap;
      options.transport = transports[side];
      // With the default of 1500 the responder waits 1,500 ms and the initiator 6,000 ms, so when
      // both are waiting the responder's time runs out first and they do not retransmit in step.
      options.retryTimeoutMs = side == kInitiator ? retryTimeoutMs * 4 : retryTimeoutMs;
      options.now = [this] { return air.now; };
      // Both sessions share this counter: the first claim succeeds and any later one fails.
      // Starting claims at 1 makes the bootstrap look spent from the outset.
      options.claimBootstrap = [this] { return claims++ == 0; };
      options.registry = &registry;
      sessions[side] = std::make_unique<PxpSession>(io.get_executor(), std::move(options));
    }
    sessions[kResponder]->registerAppPayloadHandler(
        [this](const PxpAppPayload& payload) -> asio::awaitable<void> {
          received.push_back(payload);
          co_return;
        });
  }

  // Runs both parties to their ends.
  void run(std::function<asio::awaitable<void>(PxpSession&, crypto::PrivateKey)> initiator,
           std::function<asio::awaitable<void>(PxpSession&)> responder) {
    air.alive = 2;
    // Moves the key out of the pair, so run works once per pair, and a test that needs the key as
    // well has to copy it beforehand.
    spawn(kInitiator, [this, initiator]() { return initiator(*sessions[kInitiator], std::move(*keyPair)); });
    spawn(kResponder, [this, responder]() { return responder(*sessions[kResponder]); });
    io.run();
  }

  // The initiator's usual part: handshake, the payloads, then done.
  static std::function<asio::awaitable<void>(PxpSession&, crypto::PrivateKey)> sending(
      std::vector<Bytes> payloads) {
    // The parameter is gone before io.run starts the coroutine, so the lambda keeps its own copy
    // of the payloads. The coroutine reads that copy through the closure, which must live as long
    // as it does.
    return [payloads](PxpSession& session, crypto::PrivateKey key) -> asio::awaitable<void> {
      co_await session.runInitiatorHandshake(std::move(key));
      for (const Bytes& payload : payloads) co_await session.sendAppPayload(payload);
      co_await session.sendDone();
    };
  }
  static asio::awaitable<void> responding(PxpSession& session) { co_await session.runResponder(); }

  // Declaration order matters: members are destroyed in reverse, so the sessions go before the
  // registry and transports they point to, and the air goes before the io_context it refers to.
  asio::io_context io;
  VirtualAir air;
  PxpBootstrap bootstrap;
  std::unique_ptr<crypto::PrivateKey> keyPair;
  std::shared_ptr<AirTransport> transports[2];
  PxpSessionRegistry registry;
  std::unique_ptr<PxpSession> sessions[2];
  std::vector<PxpAppPayload> received;
  Outcome outcome[2];
  int claims = 0;

 private:
  // Takes a function object rather than a started awaitable, so that co_spawn keeps the closure,
  // and with it the captures, while the coroutine runs.
  void spawn(int side, std::function<asio::awaitable<void>()> body) {
    asio::co_spawn(io, std::move(body), [this, side](std::exception_ptr error) {
      outcome[side].finished = true;
      // From here on the other party may move the clock by itself; without this, its take would
      // wait forever for a party that no longer calls.
      --air.alive;
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const PxpError& e) {
        outcome[side].code = e.code();
        outcome[side].message = e.what();
      } catch (const std::exception& e) {
        outcome[side].code = "?";
        outcome[side].message = e.what();
      }
    });
  }
};

// The encoding adds 6 bytes and the 4-byte type "test", so a total of 3,500 needs a 3,490-byte
// body; a total below 10 would wrap around. The pattern repeats every 256 bytes, which does not
// divide 3,500, so neighbouring chunks put together in the wrong order would show in a comparison.
Bytes appPayloadOfSize(std::size_t total) {
  Bytes body(total - 6 - 4);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return encodePxpAppPayload("test", body);
}

// The sizes of the DATA frames one side put on the air.
std::vector<std::size_t> dataFrameSizes(const VirtualAir& air, int sender) {
  std::vector<std::size_t> sizes;
  for (const auto& [from, frame] : air.sent)
    if (from == sender && frame[0] == static_cast<std::uint8_t>(PxpFrameType::Data))
      sizes.push_back(frame.size());
  return sizes;
}

TEST(PxpSession, HandshakeAndLargePayloadOverALossyLink) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SessionPair pair(seed);
    // HELLO and ACK get through untouched; READY, DATA, receipts and the rest of the encrypted
    // traffic can be lost, doubled or delayed by up to 300 ms more.
    for (auto& loss : pair.air.loss) loss = {0.15, 0.15, 300, true};
    const Bytes payload = appPayloadOfSize(60'000);
    std::vector<std::string> responderPhases;
    pair.run(SessionPair::sending({payload}), SessionPair::responding);
    ASSERT_TRUE(pair.outcome[kInitiator].finished && pair.outcome[kResponder].finished) << seed;
    EXPECT_EQ(pair.outcome[kInitiator].message, "") << seed;
    EXPECT_EQ(pair.outcome[kResponder].message, "") << seed;
    ASSERT_EQ(pair.received.size(), 1u) << seed;
    EXPECT_EQ(pair.received[0].appType, "test");
    EXPECT_EQ(encodePxpAppPayload(pair.received[0].appType, pair.received[0].body), payload);
    EXPECT_EQ(pair.sessions[kInitiator]->currentPhase(), "done");
    EXPECT_EQ(pair.sessions[kResponder]->currentPhase(), "done");
    EXPECT_TRUE(pair.sessions[kInitiator]->isCleared());
    EXPECT_TRUE(pair.transports[kResponder]->closed);
    // Both sessions share the claim, so a count of 1 shows that one side alone claims the
    // bootstrap.
    EXPECT_EQ(pair.claims, 1);
    // The sessions still exist here, so an empty registry shows that they left it when they were
    // wiped, not when they were destroyed.
    EXPECT_EQ(pair.registry.size(), 0u);
  }
}

TEST(PxpSession, ChunkingBoundary) {
  SessionPair pair;
  // The two sizes lie on either side of the limit: 3,500 bytes travel bare in one frame, one byte
  // more needs two enveloped chunks. The exact list of sizes also shows that nothing was
  // retransmitted.
  pair.run(SessionPair::sending({appPayloadOfSize(3500), appPayloadOfSize(3501)}), SessionPair::responding);
  EXPECT_EQ(pair.outcome[kInitiator].message, "");
  // 14-byte header + 16-byte tag around 3,500 bytes; then 3,500 + 1 bytes, each in a 5-byte envelope.
  EXPECT_EQ(dataFrameSizes(pair.air, kInitiator), (std::vector<std::size_t>{3530, 3535, 36}));
  ASSERT_EQ(pair.received.size(), 2u);
  EXPECT_EQ(pair.received[1].body.size(), 3501u - 10);
}

TEST(PxpSession, A64KiBPayloadOverrunsTheApplicationBudgetThroughItsEnvelopes) {
  SessionPair pair;
  // 65,536 bytes make 18 chunks of 3,500 and one of 2,536. With 5-byte envelopes the first 18 come
  // to 63,090 bytes, and the last would bring the sum to 65,631, more than the bare payload.
  pair.run(SessionPair::sending({appPayloadOfSize(65'536)}), SessionPair::responding);
  EXPECT_EQ(pair.outcome[kInitiator].code, "resource_limit");
  EXPECT_EQ(pair.outcome[kInitiator].message, "PXP directional session budget exceeded.");
  EXPECT_EQ(dataFrameSizes(pair.air, kInitiator).size(), 18u);  // the 19th chunk never left
  EXPECT_EQ(pair.sessions[kInitiator]->currentPhase(), "error");
}

TEST(PxpSession, RepeatedHelloMustBeByteIdentical) {
  for (bool changed : {false, true}) {
    SessionPair pair;
    pair.air.hook = [&pair, changed](int sender, Bytes& frame, const PxpSendOptions&, std::int64_t&, bool&) {
      if (sender != kResponder || frame[0] != static_cast<std::uint8_t>(PxpFrameType::Hello)) return;
      Bytes copy = frame;
      if (changed) copy.back() ^= 1;
      // The copy is due 50 ms after the original, so the initiator has already accepted the first
      // HELLO when it compares this one.
      pair.air.deliver(kInitiator, copy, pair.air.now + kLatencyMs + 50);
    };
    pair.run(SessionPair::sending({appPayloadOfSize(100)}), SessionPair::responding);
    if (changed) {
      EXPECT_EQ(pair.outcome[kInitiator].code, "handshake_retry_changed");
      EXPECT_EQ(pair.outcome[kInitiator].message, "HELLO retry must be byte-identical.");
    } else {
      EXPECT_EQ(pair.outcome[kInitiator].message, "");
      EXPECT_EQ(pair.received.size(), 1u);
    }
  }
}

TEST(PxpSession, ResponderResendsTheSameHelloWhenNoAckComes) {
  SessionPair pair;
  int hellos = 0;
  pair.air.hook = [&](int sender, Bytes& frame, const PxpSendOptions& options, std::int64_t&, bool& drop) {
    if (sender == kResponder && frame[0] == static_cast<std::uint8_t>(PxpFrameType::Hello)) {
      EXPECT_EQ(options.retryId, "0:responder:hello");
      EXPECT_EQ(options.authPhase, "bootstrap");
      // Drops the first HELLO alone. The checks above run for the second one too, so the
      // retransmission must carry the same retry id.
      drop = hellos++ == 0;
    }
  };
  pair.run(SessionPair::sending({appPayloadOfSize(100)}), SessionPair::responding);
  EXPECT_EQ(hellos, 2);
  EXPECT_EQ(pair.outcome[kResponder].message, "");
  EXPECT_EQ(pair.received.size(), 1u);
}

TEST(PxpSession, DataBeforeReadyIsRefused) {
  {
    // Neither side may send before READY is established.
    SessionPair pair;
    pair.run(
        [](PxpSession& session, crypto::PrivateKey) -> asio::awaitable<void> {
          co_await session.sendAppPayload(Bytes(10, 1));
        },
        [](PxpSession& session) -> asio::awaitable<void> { co_await session.sendAppPayload(Bytes(10, 1)); });
    for (int side : {kInitiator, kResponder})
      EXPECT_EQ(pair.outcome[side].message, "Cannot send DATA before authenticated READY.");
  }
  {
    // A responder refuses DATA that arrives before its READY was acknowledged: right after the
    // ACK comes DATA sealed with the keys the initiator holds at that moment.
    SessionPair pair;
    // Copied before run moves the key away; the hook needs it to derive the same traffic keys as
    // the initiator.
    const crypto::PrivateKey initiatorKey = *pair.keyPair;
    Bytes hello;
    pair.air.hook = [&](int sender, Bytes& frame, const PxpSendOptions& options, std::int64_t&, bool&) {
      if (sender == kResponder && frame[0] == static_cast<std::uint8_t>(PxpFrameType::Hello)) hello = frame;
      if (sender != kInitiator || options.retryId != "0:initiator:ack") return;
      const Bytes bootstrapHash = pxpBootstrapHash(pair.bootstrap.wireBytes);
      // Skips the 14-byte header and 12 bytes of the HELLO body, then takes the 32-byte X25519
      // public key.
      const Bytes responderKey(hello.begin() + 14 + 12, hello.begin() + 14 + 44);
      const auto prk = pxpSessionPrk(bootstrapHash, pxpX25519(initiatorKey, responderKey));
      // The transcript covers the bootstrap, the HELLO and this ACK, so the keys can be derived
      // only now, and the HELLO had to be kept from the earlier call.
      const Bytes transcript = pxpTranscriptHash(pair.bootstrap.wireBytes, hello, frame);
      const PxpTrafficMaterial traffic = pxpTrafficMaterial(prk, transcript);
      const Bytes plaintext = encodePxpAppPayload("test", Bytes{1});
      // The header comes first because it is authenticated with the ciphertext; its length already
      // counts the 16-byte tag. Sequence 0 is the first the responder expects from this side.
      Bytes data =
          encodePxpFrameHeader(PxpFrameType::Data, 0, static_cast<std::uint32_t>(plaintext.size() + 16));
      const Bytes sealed = crypto::aesGcmEncrypt(traffic.i2rKey, pxpFrameNonce(traffic.i2rNoncePrefix, 0),
                                                 plaintext, pxpFrameAad(transcript, data));
      data.insert(data.end(), sealed.begin(), sealed.end());
      // Due 1 ms after the ACK, so the responder has its keys and can open the frame, and the
      // refusal comes from the missing READY, not from a failed decryption.
      pair.air.deliver(kResponder, data, pair.air.now + kLatencyMs + 1);
    };
    pair.run(SessionPair::sending({}), SessionPair::responding);
    EXPECT_EQ(pair.outcome[kResponder].code, "not_ready");
    EXPECT_EQ(pair.outcome[kResponder].message, "Cannot accept DATA before authenticated READY.");
    EXPECT_TRUE(pair.received.empty());
  }
}

TEST(PxpSession, RepeatedFramesGetTheSameReceiptAndAChangedOneEndsBothSides) {
  {
    SessionPair pair;
    pair.air.hook = [&pair](int sender, Bytes& frame, const PxpSendOptions&, std::int64_t&, bool&) {
      // The repeat arrives 300 ms after the original. One payload received at the end shows that
      // the handler does not run again for it.
      if (sender == kInitiator && frame[0] == static_cast<std::uint8_t>(PxpFrameType::Data))
        pair.air.deliver(kResponder, frame, pair.air.now + kLatencyMs + 300);
    };
    pair.run(SessionPair::sending({appPayloadOfSize(100)}), SessionPair::responding);
    EXPECT_EQ(pair.outcome[kInitiator].message, "");
    EXPECT_EQ(pair.outcome[kResponder].message, "");
    EXPECT_EQ(pair.received.size(), 1u);
  }
  {
    // The receipt of the first DATA is late, so the initiator retransmits it, changed.
    SessionPair pair(1, 1500);
    int dataSends = 0;
    int receipts = 0;
    pair.air.hook = [&](int sender, Bytes& frame, const PxpSendOptions&, std::int64_t& delay, bool&) {
      if (sender == kInitiator && frame[0] == static_cast<std::uint8_t>(PxpFrameType::Data) &&
          dataSends++ == 1)
        frame.back() ^= 1;
      // Counted from the first DATA and without pacing: it arrives at 200, and its receipt,
      // delayed by 200 + 5,700, is back at 6,100. The initiator's wait ends at 6,000, so the
      // changed copy is already out; it arrives at 6,200 and the ERROR returns at 6,400.
      if (sender == kResponder && frame[0] == static_cast<std::uint8_t>(PxpFrameType::Control) &&
          receipts++ == 1)
        // Late enough for the initiator to retransmit (its waits are four times the responder's),
        // early enough to arrive before the responder's ERROR.
        delay += 4 * 1500 - 300;
    };
    pair.run(SessionPair::sending({appPayloadOfSize(100)}), SessionPair::responding);
    EXPECT_EQ(pair.outcome[kResponder].code, "sequence_conflict");
    EXPECT_EQ(pair.outcome[kResponder].message, "A stale sequence carried different serialized bytes.");
    EXPECT_EQ(pair.outcome[kInitiator].code, "sequence_conflict");
    EXPECT_EQ(pair.outcome[kInitiator].message, "Peer reported a sequence conflict.");
    EXPECT_EQ(pair.sessions[kResponder]->currentPhase(), "error");
  }
}

TEST(PxpSession, TheEleventhFrameInOneSecondIsRefused) {
  SessionPair pair;
  // Without pacing, all frames due at one moment are taken at that moment; the usual 110 ms
  // between them would keep the rate limit from being reached.
  pair.air.pace = 0;
  pair.air.hook = [&pair](int sender, Bytes& frame, const PxpSendOptions&, std::int64_t&, bool&) {
    // Ten more copies of the initiator's first encrypted frame arrive together with it.
    if (sender == kInitiator && frame[0] == static_cast<std::uint8_t>(PxpFrameType::Control) &&
        pair.air.sent.empty() == false && frame[9] == 0)
      for (int i = 0; i < 10; ++i) pair.air.deliver(kResponder, frame, pair.air.now + kLatencyMs);
  };
  pair.run(SessionPair::sending({}), SessionPair::responding);
  EXPECT_EQ(pair.outcome[kResponder].code, "receive_rate");
  EXPECT_EQ(pair.outcome[kResponder].message, "PXP complete-frame receive rate exceeded.");
}

TEST(PxpSession, LockWipesEveryLiveSession) {
  SessionPair pair;
  pair.air.hook = [&pair](int sender, Bytes& frame, const PxpSendOptions&, std::int64_t&, bool&) {
    if (sender == kResponder && frame[0] == static_cast<std::uint8_t>(PxpFrameType::Hello)) {
      EXPECT_EQ(pair.registry.size(), 2u);
      // The wipe happens in the middle of the responder's own send, with the initiator waiting for
      // a frame; both coroutines have to notice it when they continue.
      pair.registry.clearAllPxpSessions();
    }
  };
  pair.run(SessionPair::sending({appPayloadOfSize(100)}), SessionPair::responding);
  EXPECT_EQ(pair.registry.size(), 0u);
  for (int side : {kInitiator, kResponder}) {
    EXPECT_TRUE(pair.sessions[side]->isCleared());
    // The phase stays "closed" although both runs then fail, because the wipe runs once and a
    // later failure cannot relabel it.
    EXPECT_EQ(pair.sessions[side]->currentPhase(), "closed");
    EXPECT_EQ(pair.outcome[side].code, "session_closed") << side;
    EXPECT_TRUE(pair.transports[side]->closed);
  }
}

// A session held by a task that ends after the registry (as at exit) wipes itself without it.
TEST(PxpSession, ASessionOutlivingItsRegistryWipesWithoutIt) {
  asio::io_context io;
  VirtualAir air(io, 1);
  auto offer = PxpSession::createInitiatorBootstrap(kStartMs);
  offer.fields.sid = Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  offer.fields.bootstrapAuthenticator = Bytes(16, 0x5A);
  offer.fields.audioProfile = 1;
  offer.fields.phyRev = 2;
  auto registry = std::make_unique<PxpSessionRegistry>();
  PxpSessionOptions options;
  options.role = PxpRole::Responder;
  options.bootstrap = parsePxpBootstrapQr(buildPxpBootstrapQr(offer.fields), kStartMs).bootstrap;
  options.transport = std::make_shared<AirTransport>(air, kResponder);
  options.now = [] { return kStartMs; };
  options.claimBootstrap = [] { return true; };
  options.registry = registry.get();
  auto session = std::make_unique<PxpSession>(io.get_executor(), std::move(options));
  EXPECT_EQ(registry->size(), 1u);
  // The session holds a plain pointer to the registry, and the registry's destructor makes it
  // forget that pointer; otherwise the wipe below would reach into freed memory.
  registry.reset();
  session->clearSensitiveStateSync();
  EXPECT_TRUE(session->isCleared());
  session.reset();
  // Lets the transport close that the wipe started run after the session is gone. The time limit
  // is real time, not the air's clock.
  io.run_for(std::chrono::milliseconds(50));
}

TEST(PxpSession, RoleAndBootstrapChecks) {
  SessionPair pair;
  pair.run(
      [](PxpSession& session, crypto::PrivateKey) -> asio::awaitable<void> {
        co_await session.runResponderHandshake();
      },
      [](PxpSession& session) -> asio::awaitable<void> {
        co_await session.runInitiatorHandshake(crypto::PrivateKey::generate(crypto::KeyAlgorithm::X25519));
      });
  EXPECT_EQ(pair.outcome[kInitiator].message, "Responder role required.");
  EXPECT_EQ(pair.outcome[kResponder].message, "Initiator role required.");

  // A second io_context is needed because the pair's has run out of work and stopped. The air
  // still posts to the old one, so the refusal must come before the session waits for a frame.
  asio::io_context io;
  PxpSessionOptions options;
  options.role = PxpRole::Responder;
  options.bootstrap = pair.bootstrap;
  // One missing byte is enough: the parsed fields are unchanged, but the bytes no longer match
  // their canonical form.
  options.bootstrap.wireBytes.pop_back();
  options.transport = std::make_shared<AirTransport>(pair.air, kResponder);
  PxpSession session(io.get_executor(), std::move(options));
  std::string message;
  asio::co_spawn(io, session.runResponderHandshake(), [&](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const PxpError& e) {
      message = e.what();
    }
  });
  io.run();
  EXPECT_EQ(message, "PXP v2 session requires exact canonical bootstrap bytes.");
}

TEST(PxpSession, ASpentBootstrapIsRefused) {
  SessionPair pair;
  // The counter is no longer 0, so the first claim, made by the initiator, already fails.
  pair.claims = 1;
  pair.run(SessionPair::sending({}), SessionPair::responding);
  EXPECT_EQ(pair.outcome[kInitiator].code, "bootstrap_spent");
  EXPECT_EQ(pair.outcome[kInitiator].message, "PXP bootstrap was already spent.");
}

}  // namespace
}  // namespace obx::core::nearby

namespace obx::core::nearby {
namespace reciprocal_test {

// The responder answers an invite from inside its handler (the reciprocal invite) before the
// receipt of that invite goes out. The receipt takes its sequence number only when it is sent, so
// the reciprocal comes first in sequence as it comes first on the air, and both arrive.
TEST(PxpSession, AnAnswerSentFromTheHandlerPrecedesTheHeldReceipt) {
  SessionPair pair;
  std::vector<PxpAppPayload> backAtInitiator;
  // The initiator runs no exchange loop, so this handler is called while its sendAppPayload still
  // waits for the receipt of the invite.
  pair.sessions[kInitiator]->registerAppPayloadHandler([&](const PxpAppPayload& payload) -> asio::awaitable<void> {
    backAtInitiator.push_back(payload);
    co_return;
  });
  PxpSession& responder = *pair.sessions[kResponder];
  // Added to the recording handler from the SessionPair constructor, not put in its place. The
  // send inside it completes while the invite is still being handled, so the initiator has to
  // accept and acknowledge DATA in the middle of its own wait.
  pair.sessions[kResponder]->registerAppPayloadHandler([&](const PxpAppPayload& payload) -> asio::awaitable<void> {
    if (payload.appType != "invite") co_return;
    Bytes reciprocal = encodePxpAppPayload("invite-back", Bytes{1, 2, 3});
    co_await responder.sendAppPayload(std::move(reciprocal));
  });
  pair.run(SessionPair::sending({encodePxpAppPayload("invite", Bytes{9})}), SessionPair::responding);
  EXPECT_EQ(pair.outcome[kInitiator].message, "");
  EXPECT_EQ(pair.outcome[kResponder].message, "");
  ASSERT_EQ(backAtInitiator.size(), 1u);
  EXPECT_EQ(backAtInitiator[0].appType, "invite-back");
}

}  // namespace reciprocal_test
}  // namespace obx::core::nearby
