// Hosting and joining over connections that pair up in memory, on a clock the test moves: the offer,
// the answer, the handshake, the initial pull and push, the live phase, the host's 10 minutes, the
// refusals and the end of both sessions when the host's vault locks.
#include "core/sync/p2p_sync.h"

#include <gtest/gtest.h>

#include <map>

#include "core/codec/universal_link.h"
#include "core/sync/replica_sync_test_support.h"

namespace obx::core::sync {
namespace {

using namespace testing_support;
using nlohmann::json;

// A clock that moves only when a test calls advance(), so the 30-second and 10-minute limits run
// without waiting. Both P2pSync objects and the fake connections schedule on this one instance,
// which puts their events in a single fixed order. Its own time starts at 0, while each device has
// its own wall clock that is moved along with it.
struct FlowClock {
  struct Timer {
    std::int64_t at = 0;
    std::function<void()> fn;
  };
  std::int64_t now = 0;
  std::uint64_t next = 0;
  std::map<std::uint64_t, Timer> timers;
  std::vector<Device*> devices;  // their clocks follow this one
  // The functions handed out keep a pointer to this clock, so it must outlive whoever schedules or
  // cancels through them. Ids grow with each call and never repeat, so a cancel that comes after
  // its timer has fired erases nothing.
  CloudScheduler scheduler() {
    return [this](std::int64_t delay, std::function<void()> fn) -> CloudTimerCancel {
      const std::uint64_t id = next++;
      timers[id] = {now + delay, std::move(fn)};
      return [this, id] { timers.erase(id); };
    };
  }
  // Runs what falls due up to now + ms, including timers that callbacks add on the way. A
  // zero-delay post made inside a callback is therefore handled in the same call, and advance(0)
  // carries a whole chain of messages to its end without moving time. A callback that kept posting
  // itself with delay 0 would never let this return.
  void advance(std::int64_t ms) {
    const std::int64_t until = now + ms;
    for (;;) {
      auto due = timers.end();
      // Picks the earliest due timer by a full scan, as the map is ordered by id and not by time.
      // The strict comparison keeps the first one found on a tie, so timers due at the same moment
      // run in the order they were scheduled, which keeps posted messages in sequence.
      for (auto it = timers.begin(); it != timers.end(); ++it)
        if (it->second.at <= until && (due == timers.end() || it->second.at < due->second.at)) due = it;
      if (due == timers.end()) break;
      // Time steps to each timer's own moment before it runs: with timers at 1000 and 3000,
      // advance(5000) shows their callbacks 1000 and 3000, and ends at 5000.
      setNow(due->second.at);
      // The function is taken out and its entry erased before the call, because the callback may
      // add or cancel timers and so change the map.
      auto fn = std::move(due->second.fn);
      timers.erase(due);
      fn();
    }
    setNow(until);
  }
  void setNow(std::int64_t at) {
    // Devices are moved by the difference, so each keeps its own offset from this clock. The
    // difference needs the old time, hence now is updated last.
    for (Device* device : devices) device->now += at - now;
    now = at;
  }
};

// Connections that find each other by their descriptions: an offer names its connection, an answer
// accepted for it joins the two through the in-memory channel pair.
struct Signalling {
  // Must be set before a connection is used; SetUp gives it the test clock's scheduler.
  CloudScheduler post;
  std::map<std::string, std::shared_ptr<PeerConnection>> offers;
  // Offers and answers draw on one counter, so no two descriptions are alike: the first offer ends
  // in 1 and its answer in 2.
  int next = 0;
  bool refuseAnswers = false;
};

// Stands in for a WebRTC connection. The side that accepts an offer creates the channel pair and
// hands one end to the offerer, but neither end is reported open until the offerer applies the
// matching answer. Instances must be owned by a shared_ptr, since the methods call
// shared_from_this() and weak_from_this().
class FakePeer : public PeerConnection, public std::enable_shared_from_this<FakePeer> {
 public:
  explicit FakePeer(std::shared_ptr<Signalling> signalling) : signalling_(std::move(signalling)) {}
  void createOffer(std::function<void(std::string, std::string)> done) override {
    const std::string sdp = "v=0 fake-offer-" + std::to_string(++signalling_->next);
    signalling_->offers[sdp] = shared_from_this();
    // The result is posted rather than given at once, so callers meet the asynchronous order of a
    // real connection and must advance the clock to get it.
    signalling_->post(0, [done, sdp] { done(sdp, ""); });
  }
  void applyAnswer(const std::string& sdp, std::function<void(std::string)> done) override {
    // Only the answer made for this very offer matches. The refusal is reported inside the call,
    // unlike success, which is posted.
    if (sdp != answerExpected_) return done("WebRTC answer is missing SDP.");
    signalling_->post(0, [self = shared_from_this(), done] {
      // The caller hears that the answer was applied before either side's channel opens. The other
      // side may be gone by then, in which case only this one opens.
      done("");
      self->open();
      if (auto other = self->other_.lock()) other->open();
    });
  }
  void acceptOffer(const std::string& sdp, std::function<void(std::string, std::string)> done) override {
    const auto found = signalling_->offers.find(sdp);
    if (found == signalling_->offers.end()) return done("", "WebRTC offer is missing SDP.");
    // The cast holds because createOffer() registers nothing but FakePeer objects.
    auto offerer = std::static_pointer_cast<FakePeer>(found->second);
    auto [mine, theirs] = makeInMemoryChannelPair(signalling_->post);
    channel_ = mine;
    offerer->channel_ = theirs;
    offerer->other_ = weak_from_this();
    other_ = offerer;
    offerer->answerExpected_ = "v=0 fake-answer-" + std::to_string(++signalling_->next);
    signalling_->post(0, [done, answer = offerer->answerExpected_] { done(answer, ""); });
  }
  void awaitChannel(std::function<void(std::shared_ptr<DataChannel>, std::string)> done) override {
    // Works in either order: a callback registered before the opening is kept for open(), one
    // registered after it is called immediately.
    waiting_ = std::move(done);
    if (open_) open();
  }
  void close() override {
    closed = true;
    if (channel_) channel_->close();
  }
  bool closed = false;

 private:
  void open() {
    open_ = true;
    // The callback is moved to a local before it runs, so it may call awaitChannel() again without
    // replacing the function being executed.
    if (auto waiting = std::move(waiting_)) waiting(channel_, "");
  }
  std::shared_ptr<Signalling> signalling_;
  // Weak on both sides, since two connections that owned each other would never be freed.
  std::weak_ptr<FakePeer> other_;
  std::shared_ptr<DataChannel> channel_;
  std::string answerExpected_;
  bool open_ = false;
  std::function<void(std::shared_ptr<DataChannel>, std::string)> waiting_;
};

constexpr std::int64_t kStart = 1'700'000'000'000;

// Pads the number to the 12 digits of a UUID's last group, so 7 becomes eleven zeros and a 7. With
// equal lengths, text order equals number order, which the comparisons with ids() depend on. Meant
// for non-negative numbers.
std::string itemId(int n) {
  std::string digits = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// What a finished run reported. The result may be filled even when the run failed, so look at done
// and error first.
struct Outcome {
  std::optional<json> result;
  std::string error;
  bool done = false;
};

// Device a hosts and device b joins. The clock is declared before the sync objects and so
// destroyed after them, which leaves their timer cancels something to act on.
struct P2pSyncFlow : TwoDevices {
  FlowClock clock;
  std::shared_ptr<Signalling> signalling = std::make_shared<Signalling>();
  bool featureOn = true;
  std::vector<json> hostStatuses;
  std::vector<json> liveStatusesA, liveStatusesB;
  std::shared_ptr<P2pSync> hostSync, joinSync;

  // The live list must not be null, while host may be, as for the joiner, whose host statuses are
  // dropped. The feature flag is read at each call, so a test can switch it after the objects are
  // built.
  P2pSyncPorts portsFor(std::vector<json>* live, std::vector<json>* host) {
    P2pSyncPorts ports;
    ports.makePeer = [this] { return std::make_shared<FakePeer>(signalling); };
    ports.schedule = clock.scheduler();
    ports.hostStatus = [host](const json& status) {
      if (host) host->push_back(status);
    };
    ports.liveStatus = [live](const json& status) { live->push_back(status); };
    ports.featureEnabled = [this] { return featureOn; };
    return ports;
  }

  events::SecurityActivityLog activityA{[this](const std::string& id) { return a.data.client.openVaultDb(id); },
                                        [] { return std::nullopt; }, a.writer};
  events::SecurityActivityLog activityB{[this](const std::string& id) { return b.data.client.openVaultDb(id); },
                                        [] { return std::nullopt; }, b.writer};

  // The details of the "p2p_sync_session_completed" entries `log` holds.
  std::vector<json> completions(events::SecurityActivityLog& log) {
    std::vector<json> found;
    for (const auto& entry : log.listAllSecurityActivity(vaultId))
      if (entry.eventType == "p2p_sync_session_completed") found.push_back(json::parse(entry.detailJson.value_or("null")));
    return found;
  }

  void SetUp() override {
    signalling->post = clock.scheduler();
    clock.devices = {&a, &b};
    a.services.activity = &activityA;
    b.services.activity = &activityB;
    a.now = kStart + 1000;
    b.now = kStart + 1000;
    a.putItem(itemId(1), kStart + 100);
    b.putItem(itemId(2), kStart + 200);
    // Built after the services are complete, because P2pSync keeps a reference to them and not a
    // copy. The devices belong to the base class and so outlive both objects.
    hostSync = std::make_shared<P2pSync>(a.services, portsFor(&liveStatusesA, &hostStatuses));
    joinSync = std::make_shared<P2pSync>(b.services, portsFor(&liveStatusesB, nullptr));
  }

  // Breaks an ownership cycle: the signalling owns the offering connections through this map, and
  // each connection owns the signalling.
  void TearDown() override { signalling->offers.clear(); }

  std::string ids(Device& device) { return device.sqlite("SELECT id FROM asset_items ORDER BY id"); }

  json host(std::optional<std::string> code = std::nullopt) {
    Outcome started;
    hostSync->startHost(vaultId, code, code.has_value(), "https://app.obx.example",
                        [&](json result, P2pSync::Failure failure) {
                          started.done = true;
                          if (failure) {
                            try {
                              std::rethrow_exception(failure);
                            } catch (const std::exception& error) {
                              started.error = error.what();
                            }
                          }
                          started.result = result;
                        });
    // Zero time is enough for the posted offer to come back, so the 10-minute lifetime is still
    // whole when this returns.
    clock.advance(0);
    EXPECT_TRUE(started.done);
    EXPECT_EQ(started.error, "");
    return started.result.value_or(json());
  }

  codec::ReplicaSyncSessionPayload offerOf(const json& started) {
    const codec::ScannedPayload link = codec::classifyScannedPayload(started.at("deepLink").get<std::string>());
    EXPECT_EQ(link.kind, codec::ScannedPayloadKind::ReplicaSyncSession);
    const codec::ReplicaSyncSessionPayload* offer =
        link.envelope ? codec::replicaSyncSessionFromPayload(link.envelope->action, link.envelope->payload) : nullptr;
    EXPECT_NE(offer, nullptr);
    // Passes the offer through its stored JSON form and back, so the tests that use it also check
    // that nothing the handshake needs is lost there.
    return offer ? readP2pSyncOffer(p2pSyncOfferJson(*offer)) : codec::ReplicaSyncSessionPayload{};
  }

  // B answers the offer, A applies the answer, B runs; -> B's outcome.
  Outcome join(const codec::ReplicaSyncSessionPayload& offer, std::optional<std::string> code, bool push) {
    std::string answer, answerError;
    joinSync->acceptOffer(vaultId, offer, [&](std::string sdp, P2pSync::Failure failure) {
      answer = sdp;
      if (failure) answerError = "failed";
    });
    clock.advance(0);
    EXPECT_EQ(answerError, "");
    std::string applied = "-";
    hostSync->applyHostAnswer(answer, [&](P2pSync::Failure failure) { applied = failure ? "failed" : ""; });
    clock.advance(0);
    EXPECT_EQ(applied, "");
    Outcome outcome;
    joinSync->runClient(vaultId, offer, code, push, true, nullptr, [&](json result, P2pSync::Failure failure) {
      outcome.done = true;
      outcome.result = result;
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& error) {
          outcome.error = error.what();
        }
      }
    });
    clock.advance(0);
    clock.advance(0);
    return outcome;
  }
};

TEST_F(P2pSyncFlow, TheOfferedLinkLeadsToAnExchangeBothWaysThenALiveSessionThatTheHostsLockEndsWithCancel) {
  const json started = host("123456");
  EXPECT_EQ(started.at("pairingCode"), "123456");
  const codec::ReplicaSyncSessionPayload offer = offerOf(started);
  EXPECT_EQ(offer.role, 0);
  EXPECT_EQ(offer.offerSdp, started.at("offerSdp"));
  EXPECT_EQ(offer.keyDid, identity.keyDid);
  ASSERT_TRUE(offer.deviceReplicaId.has_value());
  EXPECT_EQ(hostSync->hostStatus().at("ttlRemainingMs"), 600'000);

  const Outcome outcome = join(offer, std::nullopt, true);
  ASSERT_TRUE(outcome.done);
  ASSERT_EQ(outcome.error, "");
  // The pull comes before the push: B takes item 1, then holds items 1 and 2 and sends both, hence
  // 1 pulled and 2 pushed. A already had item 1, so its own log below counts 1.
  EXPECT_EQ(*outcome.result, (json{{"pulledItems", 1}, {"pulledDeletes", 0}, {"pushedItems", 2}, {"pushedDeletes", 0}}));
  clock.advance(1000);
  // Each side's log holds the exchange once: the joiner's with what it pulled and pushed, the host's
  // with the joiner's push it merged.
  const auto joined = completions(activityB);
  const auto hosted = completions(activityA);
  ASSERT_EQ(joined.size(), 1u);
  ASSERT_EQ(hosted.size(), 1u);
  EXPECT_EQ(joined[0].at("pulledItems"), 1);
  EXPECT_EQ(joined[0].at("pushedItems"), 2);
  EXPECT_EQ(hosted[0].at("pulledItems"), 0);
  EXPECT_EQ(hosted[0].at("pulledDeletes"), 0);
  EXPECT_EQ(hosted[0].at("pushedItems"), 1);
  EXPECT_TRUE(hosted[0].at("watermark").is_number());
  EXPECT_EQ(ids(a), itemId(1) + "\n" + itemId(2) + "\n");
  EXPECT_EQ(ids(b), itemId(1) + "\n" + itemId(2) + "\n");
  EXPECT_EQ(joinSync->liveStatus(vaultId).at("phase"), "live");
  EXPECT_EQ(hostSync->liveStatus(vaultId).at("phase"), "live");
  const json status = hostSync->hostStatus();
  EXPECT_EQ(status.at("answerApplied"), true);
  // The lifetime limits only an unanswered offer, so the countdown disappears once an answer is
  // applied.
  EXPECT_FALSE(status.contains("ttlRemainingMs"));
  EXPECT_EQ(status.at("livePhase"), true);
  // The host's cursor on B is its device id from the answer.
  EXPECT_NE(b.sqlite("SELECT peer_device_id FROM lan_sync_peers").find(*offer.deviceReplicaId), std::string::npos);

  // Live: an item made on either side arrives within a second; the host's first push is seq 1.
  a.putItem(itemId(3), a.now);
  hostSync->queueLivePush(vaultId);
  b.putItem(itemId(4), b.now);
  joinSync->queueLivePush(vaultId);
  clock.advance(1000);
  EXPECT_NE(ids(b).find(itemId(3)), std::string::npos);
  EXPECT_NE(ids(a).find(itemId(4)), std::string::npos);

  // Paused on the host: a new item waits for "Sync once now".
  hostSync->setLiveEnabled(vaultId, false);
  clock.advance(0);
  EXPECT_EQ(joinSync->liveStatus(vaultId).at("status"), "paused");
  a.putItem(itemId(5), a.now);
  hostSync->queueLivePush(vaultId);
  // Twice the second in which live items arrived above, so the item's absence comes from the pause
  // and not from a delay.
  clock.advance(2000);
  EXPECT_EQ(ids(b).find(itemId(5)), std::string::npos);
  hostSync->runManualSyncOnce(vaultId);
  clock.advance(0);
  EXPECT_NE(ids(b).find(itemId(5)), std::string::npos);

  hostSync->teardownOnVaultLock(vaultId);
  clock.advance(0);
  EXPECT_FALSE(hostSync->hostActive());
  EXPECT_EQ(hostStatuses.back(), json({{"active", false}}));
  ASSERT_FALSE(liveStatusesB.empty());
  EXPECT_EQ(liveStatusesB.back().at("reason"), "cancel");
  EXPECT_EQ(joinSync->liveStatus(vaultId).at("active"), false);
}

// Hosting starts at 0 and is checked every 5'000 ms. The steps lead to 595'000, then 599'999, both
// still active, and the last millisecond reaches 600'000, where a check and the end of the
// lifetime coincide.
TEST_F(P2pSyncFlow, AnOfferWithoutAnAnswerStopsAtTheFirstCheckAfterTenMinutes) {
  host();
  clock.advance(5'000);
  EXPECT_EQ(hostStatuses.back().at("ttlRemainingMs"), 595'000);
  clock.advance(590'000);
  EXPECT_TRUE(hostSync->hostActive());
  clock.advance(4'999);
  EXPECT_TRUE(hostSync->hostActive());
  clock.advance(1);
  EXPECT_FALSE(hostSync->hostActive());
  EXPECT_EQ(hostStatuses.back(), json({{"active", false}}));
}

TEST_F(P2pSyncFlow, AWrongPairingCodeEndsBothSidesWithTheHostsError) {
  const codec::ReplicaSyncSessionPayload offer = offerOf(host("123456"));
  const Outcome outcome = join(offer, "654321", false);
  ASSERT_TRUE(outcome.done);
  // The joiner gets only a general text, while the exact reason stays in the host's status. B
  // still has just its own item, so nothing was pulled before the code was checked.
  EXPECT_EQ(outcome.error, "P2P sync session ended with an error.");
  EXPECT_EQ(hostStatuses.back().at("error"), "Incorrect pairing code.");
  EXPECT_EQ(ids(b), itemId(2) + "\n");
}

TEST_F(P2pSyncFlow, AHostThatNeverAnswersTimesTheJoinerOut) {
  const codec::ReplicaSyncSessionPayload offer = offerOf(host());
  // The host's session goes before the handshake arrives: no answer ever comes.
  Outcome outcome;
  std::string answer;
  joinSync->acceptOffer(vaultId, offer, [&](std::string sdp, P2pSync::Failure) { answer = sdp; });
  clock.advance(0);
  hostSync->applyHostAnswer(answer, [](P2pSync::Failure) {});
  clock.advance(0);
  // Dropped after the channel has opened but before the run starts, so the limit that expires is
  // the one on the handshake response and not the one on connecting.
  hostSync.reset();
  joinSync->runClient(vaultId, offer, std::nullopt, false, true, nullptr, [&](json, P2pSync::Failure failure) {
    outcome.done = true;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      outcome.error = error.what();
    }
  });
  clock.advance(29'999);
  EXPECT_FALSE(outcome.done);
  clock.advance(1);
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.error, "Timed out waiting for handshake response.");
}

TEST_F(P2pSyncFlow, RefusalsBeforeAnyConnection) {
  struct Case {
    const char* name;
    std::function<void(P2pSyncFlow&, codec::ReplicaSyncSessionPayload&)> change;
    bool hosting;  // the refusal comes from hosting, else from answering
    std::string error;
  };
  const std::vector<Case> cases = {
      {"feature off", [](P2pSyncFlow& f, auto&) { f.featureOn = false; }, true, "WebRTC replica sync is not enabled."},
      {"host locked", [](P2pSyncFlow& f, auto&) { f.a.locked = true; }, true,
       "Vault must be unlocked with Key DID keys to host P2P sync."},
      {"joiner locked", [](P2pSyncFlow& f, auto&) { f.b.locked = true; }, false, "Vault must be unlocked to sync over WebRTC."},
      {"other vault", [](P2pSyncFlow&, auto& offer) { offer.keyDid = "did:key:zOther"; }, false,
       "This P2P sync session belongs to a different vault."},
      {"no offer SDP", [](P2pSyncFlow&, auto& offer) { offer.offerSdp = " "; }, false,
       "P2P sync session is missing WebRTC offer SDP."},
  };
  // Made while hosting is still permitted; each case then alters its own copy.
  codec::ReplicaSyncSessionPayload base = offerOf(host());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case's change to the fixture would carry over to the next one, so the flags are reset
    // first.
    featureOn = true;
    a.locked = b.locked = false;
    codec::ReplicaSyncSessionPayload offer = base;
    c.change(*this, offer);
    // Stays empty if nothing is refused, which fails the comparison, as each case expects a text.
    std::string error;
    if (c.hosting) {
      hostSync->startHost(vaultId, std::nullopt, false, "https://app.obx.example", [&](json, P2pSync::Failure failure) {
        try {
          if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          error = e.what();
        }
      });
    } else {
      joinSync->acceptOffer(vaultId, offer, [&](std::string, P2pSync::Failure failure) {
        try {
          if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          error = e.what();
        }
      });
    }
    clock.advance(0);
    EXPECT_EQ(error, c.error);
  }
}

TEST(P2pSyncOffer, StoredOffersAreReadWithTheirTexts) {
  const json good = {{"role", 0},         {"sessionId", "s"},   {"keyDid", "did:key:z1"},
                     {"serverNonce", "AAAAAAAAAAAAAAAAAAAAAA=="}, {"ephPubX", "x"}, {"ephPubY", "y"},
                     {"offerSdp", "v=0"}, {"pairingCode", nullptr}};
  // Writing back what was read gives the same JSON: an absent pairing code stays an explicit null,
  // and no deviceReplicaId key appears when there was none.
  EXPECT_EQ(p2pSyncOfferJson(readP2pSyncOffer(good)), good);
  struct Case {
    const char* key;
    json value;
    std::string error;
  };
  // A null is refused for offerSdp, though the good offer has one for pairingCode. The two bad
  // codes reach different checks: 12345 is one digit short, while 12ab56 has a permitted length
  // and fails on its letters.
  const std::vector<Case> cases = {
      {"role", 2, "Replica sync session role must be 0 (host) or 1 (joiner)."},
      {"sessionId", 5, "P2P sync offer is missing sessionId."},
      {"serverNonce", "AAAA", "Replica sync serverNonce must be 16–32 bytes."},
      {"ephPubX", "", "Replica sync session is missing ephemeral public coordinates."},
      {"offerSdp", nullptr, "P2P sync offer is missing offerSdp."},
      {"pairingCode", "12345", "LAN sync pairing code must be 6–8 digits."},
      {"pairingCode", "12ab56", "LAN sync pairing code must be decimal digits only."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // One key is replaced in an otherwise valid offer, so the error can come only from that key.
    json bad = good;
    bad[c.key] = c.value;
    try {
      readP2pSyncOffer(bad);
      ADD_FAILURE() << "read";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), kP2pOfferInvalid);
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace obx::core::sync
