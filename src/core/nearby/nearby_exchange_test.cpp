/*
 * Runs exchanges against each other in one process, without real sound, a real vault or real time.
 * Room joins two devices through simulated air, one io_context and a virtual clock, and gives each
 * exchange ports that write what it does into its Device. A test opens an offer on one side, hands
 * the link text to the other, starts both flows and then drives the loop with `await` or `run`
 * until a recorded event appears. The assertions then read those recordings, so their order
 * matters as much as their content. The last test builds its own exchange to replace the bulk
 * sender.
 */
#include "core/nearby/nearby_exchange.h"

#include <gtest/gtest.h>

#include "core/nearby/pxp_audio_transport.h"
#include "core/nearby/pxp_error.h"
#include "core/nearby/simulated_audio.h"

namespace obx::core::nearby {
namespace exchange_test {

// Index into Room's `devices` and `engines`, and the tens digit of the ids given to simulated
// engines.
constexpr int kExchangeInitiator = 0;
constexpr int kExchangeResponder = 1;
// Added to the virtual clock's reading to give wall time, so expiry times and session limits move
// only when a test advances that clock.
constexpr std::int64_t kEpochMs = 1'760'000'000'000;
// Virtual milliseconds one `run` call may use: 15 minutes, counted from the clock's reading when
// the call starts.
constexpr std::int64_t kExchangeLimitMs = 900'000;

// Spent records held in memory, one store per device, so a claim made by the responder is not seen
// by the initiator. If `update` throws, the assignment does not happen and the old records stay.
class MemorySpent : public SpentBootstrapStorage {
 public:
  // Starts as an empty array, so the first `update` is given an array and not null.
  Json records = Json::array();
  void transact(const std::function<Json(const Json&)>& update) override { records = update(records); }
};

// The keyDid has the same form as the vaultKeyDid port below: `inviteOf("Bob")` carries
// did:key:zBob, which is also Bob's own vault DID.
Json inviteOf(const std::string& who) {
  return {{"v", 2}, {"keyDid", "did:key:z" + who}, {"peerDid", "did:peer:" + who}};
}

// One device: its exchange over an engine in the shared room, and a small vault.
struct Device {
  int side = 0;
  std::string name;
  bool unlocked = true;
  // The ports keep raw pointers to this store and to the registry, and references to the Device
  // itself, so a Device must stay where it is once Room has wired it.
  MemorySpent spent;
  PxpSessionRegistry registry;
  std::vector<Json> events;
  std::vector<std::pair<std::string, Json>> completed;  // (contact id, invite)
  std::vector<Json> accepted;
  std::vector<Json> persisted;
  std::vector<std::string> delivered;
  // Declared last so that the Device drops its reference to the exchange before the stores and
  // recordings above are destroyed.
  std::shared_ptr<NearbyExchange> exchange;

  // Searches the whole history, not just events since the last call. Without a field the type
  // alone decides; with one, an event lacking that field is compared as null.
  bool sawEvent(const std::string& type, const std::string& field = {}, const Json& value = {}) const {
    for (const Json& event : events) {
      if (event.value("type", "") != type) continue;
      if (field.empty() || event.value(field, Json()) == value) return true;
    }
    return false;
  }
  // Finds the newest event that says busy has ended, even if a later one says busy again. An event
  // without the busy field counts as busy and is skipped. Tests use the empty result as "this side
  // has not finished yet".
  std::optional<Json> lastBusyFalse() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->value("type", "") == "busy" && it->value("busy", true) == false) return *it;
    return std::nullopt;
  }
  // Gives the first event of the type, or `events.size()` when there is none, so a caller must
  // know the event exists before using the result as an index.
  std::size_t indexOf(const std::string& type) const {
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i].value("type", "") == type) return i;
    return events.size();
  }
};

// The port lambdas capture this Room and its devices by address, so a Room is built in place and
// not copied or moved.
struct Room {
  Room() {
    air = std::make_shared<SimulatedAir>(clock);
    devices[kExchangeInitiator].name = "Alice";
    devices[kExchangeResponder].name = "Bob";
    for (int side : {kExchangeInitiator, kExchangeResponder}) {
      Device& device = devices[side];
      device.side = side;
      NearbyExchangePorts ports;
      ports.clock = clock;
      ports.nowMs = [c = clock] { return kEpochMs + c->nowMs(); };
      ports.selfTest = []() -> asio::awaitable<bool> { co_return true; };
      // 98 is 66 plus 32, the value that goes with a passed self-test. As 98 & 32 is not zero, an
      // offer that names no profile starts on profile 1.
      ports.localCaps = [] { return std::uint8_t{98}; };
      ports.makeTransport = [this, side](int profile) -> std::shared_ptr<PxpFrameTransport> {
        PxpAudioTransportOptions options;
        options.profile = profile;
        // Each transport gets a new engine with its own id: the initiator's are 0, 1, 2 and the
        // responder's 10, 11, 12. The two ranges stay apart for up to ten engines a side.
        options.engine = air->makeEngine(side * 10 + engines[side]++);
        options.clock = clock;
        return PxpAudioTransport::create(io.get_executor(), std::move(options));
      };
      ports.spent = &device.spent;
      ports.registry = &device.registry;
      ports.retryTimeoutMs = 20'000;
      ports.vaultUnlocked = [&device] { return device.unlocked; };
      // Evaluated on each call, so a change to `unlocked` counts from the next one. A locked
      // device returns deps with none of the functions below filled in.
      ports.routeDeps = [&device]() {
        PxpRouteDeps deps;
        if (!device.unlocked) return deps;
        deps.vaultKeyDid = [&device]() -> std::optional<std::string> { return "did:key:z" + device.name; };
        // Returning without throwing accepts the invite, which lets the tests use made-up DIDs
        // with no signature.
        deps.verifyInvite = [](const Json&) {};
        deps.hasContactWithDid = [](const std::string&) { return false; };
        // Records the wire form and answers with a fixed id; the inbox test expects that same id
        // in the navigate event.
        deps.persistInboxCandidate = [&device](const Json& wire, const std::string&, const std::string&,
                                               std::optional<std::string>) {
          device.persisted.push_back(wire);
          return std::string("message-1");
        };
        return deps;
      };
      ports.acceptInvite = [&device](const Json& invite, const std::string& name) {
        device.accepted.push_back({{"invite", invite}, {"name", name}});
        return std::string("contact-new");
      };
      ports.completeContact = [&device](const std::string& id, const Json& invite) {
        device.completed.emplace_back(id, invite);
      };
      // Ignores the contact id and always answers with this device's own invite, so an invite sent
      // back by Bob can be recognised on Alice's side.
      ports.buildInvite = [&device](const std::string&) { return inviteOf(device.name); };
      ports.markOutboxDelivered = [&device](const std::string& id) { device.delivered.push_back(id); };
      ports.emit = [&device](const Json& event) { device.events.push_back(event); };
      device.exchange = std::make_shared<NearbyExchange>(io.get_executor(), std::move(ports));
    }
  }

  // Runs a coroutine to its end from plain test code by turning the loop until its completion
  // handler has fired. An exception is kept and thrown again here, outside the loop, so that
  // callers can check its error code; the value that comes with an error is ignored.
  template <typename T>
  T await(asio::awaitable<T> work) {
    std::optional<T> out;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T value) {
      failure = error;
      if (!error) out = std::move(value);
      done = true;
    });
    EXPECT_TRUE(run([&] { return done; }));
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
  // Each call gets a fresh deadline: started at virtual time 5'000, it may run until 905'000.
  // Callers assert the result, which tells whether the condition was met.
  bool run(const std::function<bool()>& done) { return runVirtual(io, *clock, done, clock->nowMs() + kExchangeLimitMs); }

  Device& initiator() { return devices[kExchangeInitiator]; }
  Device& responder() { return devices[kExchangeResponder]; }

  asio::io_context io;
  std::shared_ptr<VirtualPxpClock> clock = std::make_shared<VirtualPxpClock>(1'000);
  std::shared_ptr<SimulatedAir> air;
  int engines[2] = {0, 0};
  Device devices[2];
};

// Turns a thrown core::Error into its code so that refusals fit in a table. A body that ends
// normally gives the fallback at the end, which the table lists for a call that must succeed.
// Other exception types pass through and fail the test.
std::string exchangeCodeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const core::Error& error) {
    return error.code();
  }
  return "";
}

TEST(NearbyExchange, AContactInviteIsAnsweredWithTheInviteSentBack) {
  Room room;
  // "pending-1" is the contact waiting on Alice's side; it has to come back as the id given to
  // `completeContact`.
  Json opened = room.await(room.initiator().exchange->startPxpContactInviteOffer(inviteOf("Alice"), "pending-1"));
  EXPECT_EQ(opened["intent"], "contact_invite");
  const std::string text = opened["deepLinkUrl"].get<std::string>();
  // `rfind` with position 0 is a starts-with test. It is an ASSERT because the rest of the test
  // scans this text.
  ASSERT_EQ(text.rfind("OBX-PXP2:", 0), 0u);
  const Json scanned = room.responder().exchange->openPxpResponderSheet(text);
  EXPECT_EQ(scanned["intent"], "contact_invite");
  EXPECT_EQ(scanned["role"], "responder");

  // Both flows share one loop, so they advance in turns inside `room.run` and not in these calls.
  room.initiator().exchange->beginAudioSend();
  room.responder().exchange->connect();
  ASSERT_TRUE(room.run([&] { return room.responder().sawEvent("inviteReceived"); }));
  const Json accepted = room.responder().exchange->acceptReceivedInvite("Alice");
  EXPECT_EQ(accepted["reciprocalPrompt"], true);
  ASSERT_EQ(room.responder().accepted.size(), 1u);
  EXPECT_EQ(room.responder().accepted[0]["invite"], inviteOf("Alice"));

  bool sentBack = false;
  std::string sendFailure;
  // Spawned directly because `await` stores a result value and so cannot take an awaitable of
  // void. The handler notes the end and any error for the checks below.
  asio::co_spawn(room.io, room.responder().exchange->sendInviteBack(), [&](std::exception_ptr error) {
    sentBack = true;
    if (error) sendFailure = "failed";
  });
  // Waits for the send and for both sides to report the end of their flow; checking after the send
  // alone could catch either side halfway.
  ASSERT_TRUE(room.run([&] {
    return sentBack && room.initiator().lastBusyFalse() && room.responder().lastBusyFalse();
  }));
  EXPECT_EQ(sendFailure, "");
  EXPECT_FALSE(room.initiator().sawEvent("failed"));
  EXPECT_FALSE(room.responder().sawEvent("failed"));
  // The initiator completed its pending contact with the invite sent back.
  ASSERT_EQ(room.initiator().completed.size(), 1u);
  EXPECT_EQ(room.initiator().completed[0].first, "pending-1");
  EXPECT_EQ(room.initiator().completed[0].second, inviteOf("Bob"));
  EXPECT_TRUE(room.initiator().sawEvent("meetNearby", "event", "DELIVERY_COMPLETE"));
  EXPECT_EQ((*room.initiator().lastBusyFalse())["status"], "pxp.reciprocal.complete");
  EXPECT_EQ((*room.responder().lastBusyFalse())["status"], "pxp.reciprocal.complete");
  EXPECT_TRUE(room.responder().sawEvent("reciprocal", "phase", "complete"));
}

TEST(NearbyExchange, AResponderLeavesForTheInboxOnlyAfterItsSessionEnded) {
  // The initiator must get the receipt of its share and finish delivered; the responder opens the
  // inbox once its session is over. Leaving from inside the handler would wipe the session before
  // that receipt and leave the initiator to time out.
  Room room;
  const Json message = {{"id", "share-1"},
                        {"senderDid", "did:key:zAlice"},
                        {"recipientDid", "did:key:zBob"},
                        {"preview", {{"title", "Wi-Fi"}}},
                        {"envelope", {{"v", 1}}}};
  // "outbox-1" must reach `markOutboxDelivered` once the share is delivered, which is how the test
  // sees that the initiator finished properly.
  Json opened = room.await(room.initiator().exchange->startPxpNearbyShare(message, std::string("outbox-1")));
  EXPECT_EQ(opened["profile"], "nearby_inline");
  EXPECT_EQ(opened["appHint"], 5);
  room.responder().exchange->openPxpResponderSheet(opened["deepLinkUrl"].get<std::string>());
  room.initiator().exchange->beginAudioSend();
  room.responder().exchange->connect();
  // Waits for both ends: the initiator's flow being over and the responder having closed itself,
  // which comes after its navigation.
  ASSERT_TRUE(room.run([&] { return room.initiator().lastBusyFalse() && room.responder().sawEvent("dismissed"); }));
  EXPECT_FALSE(room.initiator().sawEvent("failed"));
  EXPECT_EQ((*room.initiator().lastBusyFalse())["status"], "pxp.status.sent");
  EXPECT_EQ(room.initiator().delivered, std::vector<std::string>{"outbox-1"});
  ASSERT_EQ(room.responder().persisted.size(), 1u);
  EXPECT_EQ(room.responder().persisted[0]["id"], "share-1");
  const Device& bob = room.responder();
  // `indexOf` gives the size when nothing matches, so this check has to stop the test before the
  // result is used as an index.
  ASSERT_LT(bob.indexOf("navigate"), bob.events.size());
  EXPECT_EQ(bob.events[bob.indexOf("navigate")]["route"], "/inbox");
  EXPECT_EQ(bob.events[bob.indexOf("navigate")]["inboxMessageId"], "message-1");
  EXPECT_LT(bob.indexOf("busy"), bob.indexOf("navigate"));
  EXPECT_FALSE(bob.exchange->isOpen());
}

TEST(NearbyExchange, OffersAndScansAreCheckedBeforeAnySound) {
  Room room;
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* code;
  };
  // The title alone is 70,000 bytes, above the limit of 65,536, so the size of the other fields
  // does not matter.
  const Json oversized = {{"id", "share-1"},
                          {"senderDid", "did:key:zAlice"},
                          {"recipientDid", "did:key:zBob"},
                          {"preview", {{"title", std::string(70'000, 'x')}}},
                          {"envelope", Json::object()}};
  // Serves two purposes: its link is scanned by the responder rows, and it is the offer that the
  // refused shares must leave in place.
  Json opened = room.await(room.initiator().exchange->startPxpContactInviteOffer(inviteOf("Alice"), std::nullopt));
  const std::string text = opened["deepLinkUrl"].get<std::string>();
  // The rows share one room and run in this order. The second scan is refused because the first
  // one claimed the text, and the escalation row needs a device that has already been opened as
  // responder.
  const std::vector<Case> cases = {
      {"inline share over 65,536 bytes",
       [&] { room.await(room.initiator().exchange->startPxpNearbyShare(oversized, std::nullopt)); }, "share_too_large"},
      {"bulk manifest over 65,536 bytes",
       [&] {
         room.await(room.initiator().exchange->startPxpNearbyBulkShare(oversized, "bulk-1", Json::object(),
                                                                       std::nullopt));
       },
       "share_too_large"},
      {"first scan", [&] { room.responder().exchange->openPxpResponderSheet(text); }, ""},
      {"second scan of the same text", [&] { room.responder().exchange->openPxpResponderSheet(text); },
       "bootstrap_spent"},
      {"not a session text", [&] { room.responder().exchange->openPxpResponderSheet("OBX-PXP2:abc"); },
       "bootstrap_invalid"},
      {"a responder cannot change profile",
       [&] { room.await(room.responder().exchange->escalateToAudible()); }, "rescan_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchangeCodeOf(c.body), c.code);
  }
  // Nothing was played for the accepted calls either: opening an offer or a scan makes no sound
  // until a flow is started.
  EXPECT_TRUE(room.air->playbacks.empty());
  // The refused share left the contact-invite offer it replaced untouched.
  EXPECT_EQ(room.initiator().exchange->snapshot()["intent"], "contact_invite");
}

// Escalation replaces the offer, so the old link cannot be reused and the other device has to scan
// again.
TEST(NearbyExchange, EscalationMakesAFreshAudibleOfferWithTheSameHint) {
  Room room;
  Json opened = room.await(room.initiator().exchange->startPxpContactInviteOffer(inviteOf("Alice"), std::nullopt));
  EXPECT_EQ(opened["audioProfile"], 1);
  Json audible = room.await(room.initiator().exchange->escalateToAudible());
  EXPECT_EQ(audible["audioProfile"], 2);
  // No new hint is passed to the escalation; the 4 is carried over from the contact-invite offer.
  EXPECT_EQ(audible["appHint"], 4);
  EXPECT_NE(audible["deepLinkUrl"], opened["deepLinkUrl"]);
  EXPECT_TRUE(room.initiator().sawEvent("status", "status", "pxp.escalation.freshQrReady"));
  // The responder is told nothing but the link, so a 2 here shows that the profile travels inside
  // the text.
  const Json scanned = room.responder().exchange->openPxpResponderSheet(audible["deepLinkUrl"].get<std::string>());
  EXPECT_EQ(scanned["audioProfile"], 2);
}

TEST(NearbyExchange, AResponderThatNobodyAnswersFailsAndLetsGoOfTheSound) {
  Room room;
  // The initiator makes an offer but never calls `beginAudioSend`, so nobody is listening when the
  // responder connects.
  Json opened = room.await(room.initiator().exchange->startPxpContactInviteOffer(inviteOf("Alice"), std::nullopt));
  room.responder().exchange->openPxpResponderSheet(opened["deepLinkUrl"].get<std::string>());
  room.responder().exchange->connect();
  ASSERT_TRUE(room.run([&] { return room.responder().sawEvent("failed"); }));
  const Json& failure = room.responder().events[room.responder().indexOf("failed")];
  // HELLO unanswered: every fragment is played four times, then the send gives up.
  EXPECT_EQ(failure["code"], "retry_exhausted");
  EXPECT_FALSE(room.responder().exchange->isBusy());
  // The transport closed: nothing more is played or heard.
  EXPECT_EQ(room.responder().registry.size(), 0u);
}

TEST(NearbyExchange, DismissWipesTheSessionAndReleasesAWaitingHandler) {
  Room room;
  Json opened = room.await(room.initiator().exchange->startPxpContactInviteOffer(inviteOf("Alice"), std::nullopt));
  room.responder().exchange->openPxpResponderSheet(opened["deepLinkUrl"].get<std::string>());
  room.initiator().exchange->beginAudioSend();
  room.responder().exchange->connect();
  ASSERT_TRUE(room.run([&] { return room.responder().sawEvent("inviteReceived"); }));
  // Called while the handler is waiting for the reciprocal choice. Passing true asks for the
  // "dismissed" event, and the session must be gone from the registry as soon as the call returns,
  // before the loop turns again.
  room.responder().exchange->dismiss(true);
  EXPECT_TRUE(room.responder().sawEvent("dismissed"));
  EXPECT_EQ(room.responder().registry.size(), 0u);
  EXPECT_FALSE(room.responder().exchange->isOpen());
  // Taken after the "dismissed" event was recorded. The loop then keeps running until the
  // initiator gives up, which gives the released handler time to end; an event from it would raise
  // the count.
  const std::size_t eventsAfterDismiss = room.responder().events.size();
  ASSERT_TRUE(room.run([&] { return room.initiator().sawEvent("failed"); }));
  // A dismissed flow tells the page nothing more.
  EXPECT_EQ(room.responder().events.size(), eventsAfterDismiss);
}

TEST(NearbyExchange, ABulkShareGoesThroughTheBulkSeam) {
  Room room;
  std::vector<Json> seen;
  // Rebuild the initiator's exchange with a bulk sender that reports progress and ends.
  NearbyExchangePorts ports;
  ports.clock = room.clock;
  ports.nowMs = [c = room.clock] { return kEpochMs + c->nowMs(); };
  ports.localCaps = [] { return std::uint8_t{98}; };
  // A null transport is enough here because the replacement sender below never touches it.
  ports.makeTransport = [](int) -> std::shared_ptr<PxpFrameTransport> { return nullptr; };
  ports.emit = [&](const Json& event) { seen.push_back(event); };
  ports.bulk.runSender = [&](NearbyBulkSend& send) -> asio::awaitable<void> {
    EXPECT_EQ(send.candidate["transportRef"]["profile"], "nearby_bulk_webrtc");
    EXPECT_EQ(send.bulkContext["bulkSessionId"], "bulk-7");
    EXPECT_NE(send.keyPair, nullptr);
    // Both calls report a total of 2, first half done and then all, and each must become one
    // bulkProgress event.
    send.onProgress(1, 2);
    send.onProgress(2, 2);
    co_return;
  };
  auto exchange = std::make_shared<NearbyExchange>(room.io.get_executor(), ports);
  const Json message = {{"id", "share-2"}, {"senderDid", "did:key:zAlice"}, {"recipientDid", "did:key:zBob"},
                        {"preview", Json::object()}, {"envelope", Json::object()}};
  // The context passed in holds only attachmentCount. The bulkSessionId that the sender checks is
  // added by the exchange from the separate "bulk-7" argument.
  Json opened = room.await(exchange->startPxpNearbyBulkShare(message, "bulk-7", {{"attachmentCount", 1}}, std::nullopt));
  EXPECT_EQ(opened["appHint"], 6);
  exchange->beginAudioSend();
  // Relies on `beginAudioSend` marking the exchange busy before it returns; otherwise the
  // condition could hold before the sender has run.
  ASSERT_TRUE(room.run([&] { return !exchange->isBusy(); }));
  // Reduces the events to phases and progress, leaving out busy and status. The sender's sent
  // count arrives in the `received` field, so `onProgress(1, 2)` becomes "progress 1".
  std::vector<std::string> order;
  for (const Json& event : seen) {
    if (event["type"] == "meetNearby") order.push_back(event["event"]);
    if (event["type"] == "bulkProgress") order.push_back("progress " + event["received"].dump());
  }
  // The replacement sender reports nothing but progress, so the phase events around it come from
  // the exchange: three before the sender's first report and the last once it has ended.
  EXPECT_EQ(order, (std::vector<std::string>{"USER_START_MEET_NEARBY", "PXP_READY", "PEER_CONNECTION_COMPLETE",
                                             "progress 1", "progress 2", "DELIVERY_COMPLETE"}));
}

}  // namespace exchange_test
}  // namespace obx::core::nearby
