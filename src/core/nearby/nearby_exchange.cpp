/*
 * Runs one close-range exchange between two devices: the initiator offers a one-time bootstrap
 * text, the responder scans it, and both then talk through a PXP session over an audio transport.
 * The start calls and openPxpResponderSheet fill the state of the open exchange, and
 * beginAudioSend or connect then spawns the matching coroutine flow. Payloads that arrive during a
 * flow return through handlers into onInitiatorPayload or onResponderPayload, which leave results
 * in members for the flow to report at its end. dismiss raises generation_, and the flows test
 * their starting number with alive() after waits, so a dismissed exchange does not report into its
 * successor. Progress and outcomes leave as JSON events through ports_.emit.
 */
#include "core/nearby/nearby_exchange.h"

#include <algorithm>

#include "core/crypto/crypto.h"
#include "core/nearby/pxp_audio_transport.h"
#include "core/nearby/pxp_error.h"

namespace obx::core::nearby {

namespace {

// Draws whole buffers again until one has a non-zero byte; single zero bytes inside the result are
// fine. The size must be above zero, because any_of over an empty buffer is false and the loop
// would not end.
Bytes nonZeroRandom(std::size_t size) {
  for (;;) {
    Bytes bytes = crypto::randomBytes(size);
    if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })) return bytes;
  }
}

// Clears the byte buffers in place and leaves plain fields such as expiresAtSec and appHint as
// they are. Call it before the bootstrap is dropped or overwritten, while the buffers can still be
// reached.
void wipeBootstrap(PxpBootstrap& bootstrap) {
  crypto::wipe(bootstrap.wireBytes);
  crypto::wipe(bootstrap.sidBytes);
  crypto::wipe(bootstrap.bootstrapAuthenticator);
  crypto::wipe(bootstrap.initiatorPublicKey);
}

// Not a coroutine: the send options are built outside any co_await expression (g++ 12 destroys
// brace-initialised temporaries of a co_await twice).
asio::awaitable<void> sendPayload(PxpSession& session, const Bytes& payload) {
  // The caller's payload stays intact, since this copy is what gets moved into the session.
  Bytes copy = payload;
  return session.sendAppPayload(std::move(copy));
}

}  // namespace

// Encodes the fields to text and parses that text again, so the initiator's bootstrap, wireBytes
// included, comes from the same parser the responder uses on the scanned text. The key pair goes
// into the offer beside it, for the handshake later.
PxpOffer createPxpInitiatorOffer(std::uint16_t appHint, std::optional<int> audioProfile, std::uint8_t caps,
                                 std::int64_t nowMs) {
  PxpInitiatorBootstrap made = PxpSession::createInitiatorBootstrap(nowMs, caps, std::nullopt, appHint);
  made.fields.sid = nonZeroRandom(12);
  made.fields.bootstrapAuthenticator = nonZeroRandom(16);
  // A requested profile wins over the caps. With no request, caps holding the kPxpCapProfile1 bit
  // give 1 and caps without it give 2.
  made.fields.audioProfile = audioProfile.value_or((caps & kPxpCapProfile1) != 0 ? 1 : 2);
  made.fields.phyRev = kPxpPhyRevCpOfdm;
  const std::string text = buildPxpBootstrapQr(made.fields);
  PxpBootstrap bootstrap = parsePxpBootstrapQr(text, nowMs).bootstrap;
  return PxpOffer{std::move(bootstrap), text, std::move(made.keyPair)};
}


NearbyExchange::NearbyExchange(asio::any_io_executor executor, NearbyExchangePorts ports)
    : executor_(std::move(executor)), ports_(std::move(ports)) {}

// Goes through reset, not dismiss: the buffers are wiped and a waiting handler is released, but no
// event is emitted and the registry is left alone.
NearbyExchange::~NearbyExchange() { reset(); }

// Events are dropped silently when no listener is set, so callers need no check of their own.
void NearbyExchange::emit(Json event) const {
  if (ports_.emit) ports_.emit(event);
}

void NearbyExchange::meetNearby(const char* event, std::optional<bool> incomplete) {
  Json out = {{"type", "meetNearby"}, {"event", event}};
  // The key is left out entirely when the caller passes no value, which differs from sending
  // false.
  if (incomplete) out["contactIncomplete"] = *incomplete;
  emit(out);
}

void NearbyExchange::setBusy(bool busy, const std::string& status, Json params) {
  // Stored before the event goes out, so a listener that asks for a snapshot during the event sees
  // the new value.
  busy_ = busy;
  Json out = {{"type", "busy"}, {"busy", busy}};
  // With an empty status the params are dropped too, and the event carries just the flag.
  if (!status.empty()) {
    out["status"] = status;
    out["statusParams"] = std::move(params);
  }
  emit(out);
}

void NearbyExchange::setStatus(const std::string& status, Json params) {
  emit({{"type", "status"}, {"status", status}, {"statusParams", std::move(params)}});
}

void NearbyExchange::setReciprocal(const std::string& phase) {
  reciprocalPhase_ = phase;
  Json out = {{"type", "reciprocal"}, {"phase", phase}};
  // The contact id appears once a contact has been accepted or completed; before that the event
  // carries the phase alone.
  if (reciprocalContactId_) out["contactId"] = *reciprocalContactId_;
  emit(out);
}

bool NearbyExchange::contactIncomplete() const {
  // The phase returns to "none" only in reset, so once a reciprocal step has begun this stays true
  // for the rest of the exchange, even after "complete".
  return guidedShare_ || intent_ == "contact_invite" || reciprocalPhase_ != "none";
}

// Keys are present in all states, with JSON null for what is not set, so the page can read them
// without testing for existence.
Json NearbyExchange::snapshot() const {
  Json out = {{"open", open_},
              {"role", role_},
              {"intent", intent_},
              {"profile", profile_ ? Json(*profile_) : Json(nullptr)},
              {"audioProfile", audioProfile_},
              {"guidedShare", guidedShare_},
              {"busy", busy_},
              {"reciprocalPhase", reciprocalPhase_},
              {"selfTestPassed", selfTestPassed_},
              {"nearbyOutboxId", nearbyOutboxId_ ? Json(*nearbyOutboxId_) : Json(nullptr)}};
  // An initiator has offer_ and a responder has scanned_. Each opener dismisses the previous
  // exchange first, so the two do not mix; with neither set, sid and appHint are null.
  const PxpBootstrap* bootstrap = offer_ ? &offer_->bootstrap : scanned_ ? &*scanned_ : nullptr;
  out["deepLinkUrl"] = offer_ ? Json(offer_->deepLinkUrl) : Json(nullptr);
  out["sid"] = bootstrap ? Json(bootstrap->sid) : Json(nullptr);
  out["appHint"] = bootstrap ? Json(bootstrap->appHint) : Json(nullptr);
  return out;
}

// Returns the members to their idle values without raising generation_ or telling the page;
// dismiss does both around this call. The wipes come first because the buffers are out of reach
// once the optionals and the vector are cleared.
void NearbyExchange::reset() {
  if (offer_) wipeBootstrap(offer_->bootstrap);
  if (scanned_) wipeBootstrap(*scanned_);
  for (Bytes& payload : outboundPayloads_) crypto::wipe(payload);
  // Wakes an onResponderPayload that is waiting for the user's choice. It must happen before
  // choiceMade_ is dropped below, or that handler would sit out its full wait.
  if (choiceMade_) choiceMade_->set();
  open_ = false;
  role_.clear();
  intent_ = "generic";
  profile_.reset();
  offer_.reset();
  scanned_.reset();
  outboundPayloads_.clear();
  contactInvite_ = Json();
  bulkContext_ = Json();
  bulkCandidate_ = Json();
  guidedShare_ = false;
  guidedShareContext_ = Json();
  pendingContactId_.reset();
  audioProfile_ = 1;
  selfTestPassed_ = false;
  busy_ = false;
  reciprocalPhase_ = "none";
  reciprocalContactId_.reset();
  nearbyOutboxId_.reset();
  keptSession_.reset();
  bulkInSession_.reset();
  choiceMade_.reset();
  inviteHeard_.reset();
  inviteStashed_ = false;
  reciprocalDone_ = false;
  ingestedMessageId_.reset();
  microAppHint_.reset();
  reciprocalInvite_.reset();
}

// Ends the exchange whatever its state; calling it with nothing open is harmless and emits
// nothing.
void NearbyExchange::dismiss(bool notifyPage) {
  // Read before reset clears open_, since the event at the end depends on it.
  const bool wasOpen = open_;
  // Raised before the sessions are cleared and the signal is set, so a coroutine woken by either
  // finds its generation stale.
  ++generation_;
  if (ports_.registry) ports_.registry->clearAllPxpSessions();
  reset();
  if (wasOpen && notifyPage) emit({{"type", "dismissed"}});
}

// ---- offers ---------------------------------------------------------------------------------

asio::awaitable<PxpOffer> NearbyExchange::makeOffer(std::uint16_t appHint, std::optional<int> audioProfile) {
  // With no self test port the result stays false, the same as a failed test.
  bool passed = false;
  if (ports_.selfTest) passed = co_await ports_.selfTest();
  selfTestPassed_ = passed;
  // The fallback gives 66 | 32 = 98 after a passed test and 66 otherwise. When a localCaps port is
  // set its answer is taken as it is, and the test result is not mixed in here.
  const std::uint8_t caps = ports_.localCaps ? ports_.localCaps() : static_cast<std::uint8_t>(66 | (passed ? 32 : 0));
  co_return createPxpInitiatorOffer(appHint, audioProfile, caps, ports_.nowMs());
}

// Replaces whatever exchange was open with the given offer and opening. The callers do all their
// throwing work first, so a failed start leaves the previous exchange open.
Json NearbyExchange::openAsInitiator(PxpOffer offer, NearbyInitiatorOpening opening) {
  // makeOffer has just stored the test result, and dismiss would clear it, so it is carried across
  // in a local and restored below.
  const bool passed = selfTestPassed_;
  dismiss();
  open_ = true;
  role_ = "initiator";
  intent_ = opening.intent;
  profile_ = opening.profile;
  // Any value other than 2 counts as 1, so audioProfile_ holds one of these two.
  audioProfile_ = offer.bootstrap.audioProfile == 2 ? 2 : 1;
  offer_ = std::move(offer);
  outboundPayloads_ = std::move(opening.outboundPayloads);
  contactInvite_ = std::move(opening.contactInvite);
  bulkContext_ = std::move(opening.bulkContext);
  bulkCandidate_ = std::move(opening.bulkCandidate);
  pendingContactId_ = std::move(opening.pendingContactId);
  guidedShare_ = opening.guidedShare;
  guidedShareContext_ = std::move(opening.guidedShareContext);
  nearbyOutboxId_ = std::move(opening.nearbyOutboxId);
  selfTestPassed_ = passed;
  return snapshot();
}

asio::awaitable<Json> NearbyExchange::startPxpContactInviteOffer(Json invite, std::optional<std::string> pendingContactId) {
  if (busy_) throw pxpError("busy", "A nearby exchange is running.");
  // An empty profile lets createPxpInitiatorOffer choose from the caps.
  std::optional<int> noProfile;
  // The hint travels inside the bootstrap, and the responder derives its intent and transfer
  // profile from it in openPxpResponderSheet.
  PxpOffer offer = co_await makeOffer(4, noProfile);
  NearbyInitiatorOpening opening;
  opening.intent = "contact_invite";
  opening.outboundPayloads.push_back(encodePxpJsonPayload(kPxpAppContactInvite, invite));
  opening.contactInvite = invite;
  // With a pending contact, the peer's returned invite completes that contact directly in
  // onInitiatorPayload. Without one, the invite is announced to the page instead.
  opening.pendingContactId = std::move(pendingContactId);
  co_return openAsInitiator(std::move(offer), std::move(opening));
}

asio::awaitable<Json> NearbyExchange::startPxpNearbyShare(Json message, std::optional<std::string> nearbyOutboxId) {
  if (busy_) throw pxpError("busy", "A nearby exchange is running.");
  std::optional<int> noProfile;
  PxpOffer offer = co_await makeOffer(5, noProfile);
  // The candidate carries the sid of this offer, so it can only be built once the offer exists.
  Json candidate = buildNearbyInboxCandidate(message, offer.bootstrap.sid);
  checkNearbyCandidateSize(candidate, false);
  NearbyInitiatorOpening opening;
  opening.intent = "nearby_share";
  opening.profile = kProfileNearbyInline;
  opening.outboundPayloads.push_back(encodePxpJsonPayload(kPxpAppInboxCandidate, candidate));
  opening.nearbyOutboxId = std::move(nearbyOutboxId);
  co_return openAsInitiator(std::move(offer), std::move(opening));
}

// Queues no outbound payload: the candidate and context are kept apart and handed to the bulk
// sender, a branch runInitiatorFlow takes from the bulk profile and a context that is not null.
asio::awaitable<Json> NearbyExchange::startPxpNearbyBulkShare(Json message, std::string bulkSessionId, Json bulkContext,
                                                              std::optional<std::string> nearbyOutboxId) {
  if (busy_) throw pxpError("busy", "A nearby exchange is running.");
  std::optional<int> noProfile;
  PxpOffer offer = co_await makeOffer(6, noProfile);
  Json candidate = buildNearbyInboxCandidate(message, offer.bootstrap.sid, bulkSessionId);
  checkNearbyCandidateSize(candidate, true);
  // These two ids overwrite keys of the same name in the caller's context. A message without an id
  // gives an empty threadId.
  bulkContext["bulkSessionId"] = bulkSessionId;
  bulkContext["threadId"] = message.value("id", "");
  NearbyInitiatorOpening opening;
  opening.intent = "nearby_share";
  opening.profile = kProfileNearbyBulk;
  opening.bulkContext = std::move(bulkContext);
  opening.bulkCandidate = std::move(candidate);
  opening.nearbyOutboxId = std::move(nearbyOutboxId);
  co_return openAsInitiator(std::move(offer), std::move(opening));
}

// Prepares just the invite and stores the share input as given. The share itself is built in
// runGuidedShare, once the peer's invite has completed the contact. profile_ stays unset, so
// guidedShare_ is what selects that branch.
asio::awaitable<Json> NearbyExchange::startPxpGuidedShare(std::string contactId, Json shareInput,
                                                          std::optional<std::string> nearbyOutboxId) {
  if (busy_) throw pxpError("busy", "A nearby exchange is running.");
  if (!ports_.buildInvite) throw pxpError("vault_locked", "Vault is locked.");
  Json invite = ports_.buildInvite(contactId);
  std::optional<int> noProfile;
  PxpOffer offer = co_await makeOffer(4, noProfile);
  NearbyInitiatorOpening opening;
  opening.intent = "nearby_share";
  opening.guidedShare = true;
  opening.pendingContactId = std::move(contactId);
  opening.contactInvite = std::move(invite);
  opening.guidedShareContext = std::move(shareInput);
  opening.nearbyOutboxId = std::move(nearbyOutboxId);
  co_return openAsInitiator(std::move(offer), std::move(opening));
}

// Opens the responder side from scanned text. Parsing and claiming both come before dismiss, so
// bad or already spent text throws while the current exchange stays open.
Json NearbyExchange::openPxpResponderSheet(const std::string& sessionText) {
  if (busy_) throw pxpError("busy", "A nearby exchange is running.");
  const std::int64_t now = ports_.nowMs();
  PxpBootstrap bootstrap = parsePxpBootstrapQr(sessionText, now).bootstrap;
  // The claim is made when the sheet opens, not when connect runs, so dismissing the sheet does
  // not give the bootstrap back.
  if (!claimPxpBootstrapSpent(bootstrap.wireBytes, bootstrap.expiresAtSec, ports_.spent, now))
    throw pxpError("bootstrap_spent", "PXP bootstrap was already spent.");
  dismiss();
  open_ = true;
  role_ = "responder";
  // Intent and profile come from the hint alone, so the flow knows before the first frame whether
  // it needs the bulk receiver.
  intent_ = pxpIntentForAppHint(bootstrap.appHint);
  profile_ = pxpTransferProfileForAppHint(bootstrap.appHint);
  audioProfile_ = bootstrap.audioProfile == 2 ? 2 : 1;
  scanned_ = std::move(bootstrap);
  return snapshot();
}

// Swaps the open offer for a new one with profile 2 and keeps the queued payloads, intent and
// contact. The profile is part of the bootstrap, so the responder has to scan the new text.
asio::awaitable<Json> NearbyExchange::escalateToAudible() {
  if (role_ != "initiator" || !offer_)
    throw pxpError("rescan_required",
                   "Ask the initiator to create an audible session, then scan the new QR. This QR cannot change audio "
                   "profile.");
  if (busy_) throw pxpError("busy", "A nearby exchange is running.");
  // Saved before the wait, so the new offer leads the responder to the same intent and profile as
  // the old one.
  const std::uint16_t appHint = offer_->bootstrap.appHint;
  const std::uint64_t generation = generation_;
  std::optional<int> audible = 2;
  PxpOffer fresh = co_await makeOffer(appHint, audible);
  // The exchange may have been dismissed during the self test, and offer_ would then be empty; it
  // must not be touched before this check.
  if (!alive(generation)) throw pxpError("session_closed", "PXP session is closed.");
  if (ports_.registry) ports_.registry->clearAllPxpSessions();
  wipeBootstrap(offer_->bootstrap);
  offer_ = std::move(fresh);
  audioProfile_ = 2;
  setStatus("pxp.escalation.freshQrReady");
  co_return snapshot();
}

// ---- flows ----------------------------------------------------------------------------------

std::shared_ptr<PxpFrameTransport> NearbyExchange::openTransport(const PxpBootstrap& bootstrap, bool initiator) {
  // The transport gets the profile selected from the bootstrap and our caps, not audioProfile_,
  // which is the value shown to the page and given to the bulk ports.
  const std::uint8_t caps = ports_.localCaps ? ports_.localCaps() : kPxpCapsDefault;
  const PxpTransportSelection selection = choosePxpAudioTransport(bootstrap, initiator, caps);
  return ports_.makeTransport(selection.audioProfile);
}

// Shared by plain sessions and bulk transfers, so both sides of a branch run with the same clock,
// retry time, spent storage and registry. A bulk request keeps the pointer; makeSession just reads
// through it.
std::shared_ptr<PxpSessionOptions> NearbyExchange::sessionOptions(PxpRole role, const PxpBootstrap& bootstrap,
                                                                  std::shared_ptr<PxpFrameTransport> transport) const {
  auto options = std::make_shared<PxpSessionOptions>();
  options->role = role;
  options->bootstrap = bootstrap;
  options->transport = std::move(transport);
  options->caps = ports_.localCaps ? ports_.localCaps() : kPxpCapsDefault;
  options->audioProfile = bootstrap.audioProfile;
  options->retryTimeoutMs = ports_.retryTimeoutMs;
  options->spentStorage = ports_.spent;
  options->now = ports_.nowMs;
  options->registry = ports_.registry;
  return options;
}

std::shared_ptr<PxpSession> NearbyExchange::makeSession(PxpRole role, const PxpBootstrap& bootstrap,
                                                        std::shared_ptr<PxpFrameTransport> transport) {
  return std::make_shared<PxpSession>(executor_, *sessionOptions(role, bootstrap, std::move(transport)));
}

// Reports a flow's error once, and does nothing for a stale generation, whose error would
// otherwise clear the busy flag of a newer exchange. The offer or scan stays open.
void NearbyExchange::failed(std::uint64_t generation, std::exception_ptr error) {
  if (!alive(generation)) return;
  keptSession_.reset();
  // Set directly and not through setBusy, so the page gets the "failed" event without a separate
  // "busy" one.
  busy_ = false;
  std::string code;
  std::string message = "Proximity exchange failed.";
  try {
    // Rethrown to sort it by type. A core::Error supplies code and message, another std::exception
    // supplies a message with an empty code, and anything else keeps the default text.
    std::rethrow_exception(error);
  } catch (const core::Error& e) {
    code = e.code();
    message = e.what();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  emit({{"type", "failed"}, {"code", code}, {"message", message}});
}

// Best effort: the share has already arrived, so an error while marking it must not turn the
// exchange into a failure. A missing vaultUnlocked port counts as unlocked here, unlike in the
// receiving and accepting code.
void NearbyExchange::markDelivered() {
  if (!nearbyOutboxId_ || !ports_.markOutboxDelivered) return;
  if (ports_.vaultUnlocked && !ports_.vaultUnlocked()) return;
  try {
    ports_.markOutboxDelivered(*nearbyOutboxId_);
  } catch (...) {
  }
}

void NearbyExchange::beginAudioSend() {
  if (!open_ || role_ != "initiator" || !offer_) throw pxpError("no_offer", "No nearby offer is open.");
  if (busy_) throw pxpError("busy", "A nearby exchange is running.");
  meetNearby("USER_START_MEET_NEARBY");
  // Marks the exchange busy before the flow is spawned, so a second call throws at once instead of
  // starting a parallel flow.
  setBusy(true, "pxp.status.waitingResponder");
  meetNearby("PXP_READY", contactIncomplete());
  const std::uint64_t generation = generation_;
  // Detached, so nobody receives an exception from the flow; it catches its own errors and passes
  // them to failed.
  asio::co_spawn(executor_, runInitiatorFlow(generation), asio::detached);
}

// The responder's counterpart of beginAudioSend, with the same order: checks, busy flag, events,
// then the spawned flow.
void NearbyExchange::connect() {
  if (!open_ || role_ != "responder" || !scanned_) throw pxpError("no_offer", "No scanned nearby session is open.");
  if (busy_) throw pxpError("busy", "A nearby exchange is running.");
  meetNearby("USER_START_MEET_NEARBY");
  setBusy(true, "pxp.status.connecting");
  meetNearby("PXP_READY", contactIncomplete());
  const std::uint64_t generation = generation_;
  asio::co_spawn(executor_, runResponderFlow(generation), asio::detached);
}

asio::awaitable<void> NearbyExchange::runInitiatorFlow(std::uint64_t generation) {
  // Keeps the object alive across the waits, and with it the callbacks below that capture a plain
  // this.
  auto self = shared_from_this();
  std::shared_ptr<PxpSession> session;
  std::exception_ptr failure;
  try {
    bool passed = false;
    if (ports_.selfTest) passed = co_await ports_.selfTest();
    // A dismissal during the self test empties offer_, which the next steps dereference.
    if (!alive(generation)) co_return;
    selfTestPassed_ = passed;
    std::shared_ptr<PxpFrameTransport> transport = openTransport(offer_->bootstrap, true);
    // Picks one of three ways: a guided share with its two-way invite, a bulk transfer handed to
    // the port, or a plain session that sends the queued payloads.
    if (guidedShare_ && pendingContactId_ && !contactInvite_.is_null() && ports_.vaultUnlocked &&
        ports_.vaultUnlocked()) {
      co_await runGuidedShare(generation, transport);
    } else if (profile_ == kProfileNearbyBulk && !bulkContext_.is_null()) {
      if (!ports_.bulk.runSender) throw pxpError("bulk_unavailable", "Nearby bulk transfer is not available.");
      NearbyBulkSend send;
      send.sessionOptions = sessionOptions(PxpRole::Initiator, offer_->bootstrap, transport);
      send.bootstrap = &offer_->bootstrap;
      send.keyPair = &offer_->keyPair;
      send.transport = transport;
      send.audioProfile = audioProfile_;
      send.candidate = bulkCandidate_;
      send.bulkContext = bulkContext_;
      bool connected = false;
      // The mutable lambda owns its copy of connected, so the first progress call reports the
      // connection and later ones skip it. The outer variable stays false.
      send.onProgress = [this, generation, connected](std::int64_t sent, std::int64_t total) mutable {
        if (!alive(generation)) return;
        if (!connected) meetNearby("PEER_CONNECTION_COMPLETE");
        connected = true;
        emit({{"type", "bulkProgress"}, {"received", sent}, {"total", total}});
        setStatus("pxp.status.bulkSending", {{"received", sent}, {"total", total}});
      };
      co_await ports_.bulk.runSender(send);
    } else {
      session = makeSession(PxpRole::Initiator, offer_->bootstrap, transport);
      // The session stores the handler, so a weak pointer keeps it from holding the exchange
      // alive.
      std::weak_ptr<NearbyExchange> weak = self;
      session->registerAppPayloadHandler([weak, generation](const PxpAppPayload& payload) -> asio::awaitable<void> {
        auto owner = weak.lock();
        // The handler must return an awaitable even when the owner is gone, so a small coroutine
        // that finishes at once stands in.
        if (!owner) return [](const PxpAppPayload&) -> asio::awaitable<void> { co_return; }(payload);
        return owner->onInitiatorPayload(generation, payload);
      });
      // A copy is moved into the handshake, leaving the key in offer_ for another attempt if this
      // one fails.
      crypto::PrivateKey keyPair = offer_->keyPair;
      co_await session->runInitiatorHandshake(std::move(keyPair));
      // Iterates over a copy because a dismissal during a send wipes and clears the member.
      const std::vector<Bytes> payloads = outboundPayloads_;
      for (const Bytes& payload : payloads) co_await sendPayload(*session, payload);
      co_await session->sendDone();
    }
  } catch (...) {
    // Stored and handled below, because C++ does not allow co_await inside a catch block and
    // closing the session needs one.
    failure = std::current_exception();
  }
  if (failure) {
    if (session) co_await session->close();
    failed(generation, failure);
    co_return;
  }
  if (!alive(generation)) co_return;
  meetNearby("DELIVERY_COMPLETE");
  markDelivered();
  // reciprocalDone_ was set by onInitiatorPayload if the peer's invite completed the pending
  // contact during the session.
  setBusy(false, reciprocalDone_ ? "pxp.reciprocal.complete" : "pxp.status.sent");
}

// Takes the invite a responder sends back and ignores other kinds of payload. Depending on state
// it wakes the guided share, completes the pending contact, or leaves the decision to the page.
asio::awaitable<void> NearbyExchange::onInitiatorPayload(std::uint64_t generation, const PxpAppPayload& payload) {
  if (!alive(generation) || !ports_.routeDeps) co_return;
  const PxpRoute route = routePxpAppPayload(payload, ports_.routeDeps());
  if (route.kind != "contact_invite") co_return;
  if (route.stashedContactInvite) {
    inviteStashed_ = true;
    co_return;
  }
  // The first invite counts; a repeated one is dropped, so the contact is not completed twice.
  if (reciprocalInvite_) co_return;
  reciprocalInvite_ = route.contactInvite;
  if (guidedShare_) {
    // The guided share completes its contact itself once it hears the invite.
    if (inviteHeard_) inviteHeard_->set();
    co_return;
  }
  if (pendingContactId_ && ports_.completeContact) {
    ports_.completeContact(*pendingContactId_, route.contactInvite);
    reciprocalContactId_ = pendingContactId_;
    reciprocalDone_ = true;
    setReciprocal("complete");
    co_return;
  }
  // Replaces our own invite in this member, because acceptReceivedInvite reads the peer's invite
  // from here.
  contactInvite_ = route.contactInvite;
  emit({{"type", "inviteReceived"}, {"invite", route.contactInvite}});
}

// One task takes the session's frames at a time: each send takes them while it waits for its receipt,
// and between sends this task takes them itself. (An exchange loop running beside the sends would
// race them for the frames; a receipt it took left the send waiting out its whole retry time.)
asio::awaitable<void> NearbyExchange::runGuidedShare(std::uint64_t generation, std::shared_ptr<PxpFrameTransport> transport) {
  auto self = shared_from_this();
  std::shared_ptr<PxpSession> session = makeSession(PxpRole::Initiator, offer_->bootstrap, transport);
  inviteHeard_ = std::make_shared<PxpSignal>(executor_);
  // A local copy, since reset drops the member while this coroutine may still be testing the
  // signal.
  std::shared_ptr<PxpSignal> inviteHeard = inviteHeard_;
  std::weak_ptr<NearbyExchange> weak = self;
  session->registerAppPayloadHandler([weak, generation](const PxpAppPayload& payload) -> asio::awaitable<void> {
    auto owner = weak.lock();
    if (!owner) return [](const PxpAppPayload&) -> asio::awaitable<void> { co_return; }(payload);
    return owner->onInitiatorPayload(generation, payload);
  });
  std::exception_ptr failure;
  try {
    crypto::PrivateKey keyPair = offer_->keyPair;
    co_await session->runInitiatorHandshake(std::move(keyPair));
    const Bytes ownInvite = encodePxpJsonPayload(kPxpAppContactInvite, contactInvite_);
    // The responder usually sends its invite back before the receipt of ours, so it is often heard here.
    co_await sendPayload(*session, ownInvite);
    // The wait starts after our own invite has gone out, so the time spent sending it is not
    // charged against the peer.
    const std::int64_t inviteDeadline = ports_.clock->nowMs() + kPxpReciprocalInviteWaitMs;
    while (!inviteHeard->isSet()) {
      // Recomputed on each turn, so unrelated frames cannot stretch the wait: if one frame took
      // 400 ms, the next wait is at least 400 ms shorter.
      const std::int64_t remaining = inviteDeadline - ports_.clock->nowMs();
      if (remaining <= 0 || session->currentPhase() == "done") break;
      bool took = false;
      // A frame with the invite sets the signal through the handler, and the loop tests that
      // signal rather than this result.
      took = co_await session->processNextFrame(remaining);
      (void)took;
    }
    // Both are tested because reset empties reciprocalInvite_ while the local signal stays set.
    if (!inviteHeard->isSet() || !reciprocalInvite_) throw pxpError("timeout", "Timed out waiting for reciprocal invite.");
    if (!alive(generation)) throw pxpError("session_closed", "PXP session is closed.");
    // The contact is completed before the share is built, so the share can be addressed to it.
    ports_.completeContact(*pendingContactId_, *reciprocalInvite_);
    reciprocalContactId_ = pendingContactId_;
    meetNearby("PEER_CONNECTION_COMPLETE");
    // A missing, non-array or empty "attachments" value means an inline share; one entry is enough
    // to choose the bulk sender.
    const bool withAttachments = guidedShareContext_.is_object() && guidedShareContext_.contains("attachments") &&
                                 guidedShareContext_["attachments"].is_array() &&
                                 !guidedShareContext_["attachments"].empty();
    if (withAttachments) {
      if (!ports_.bulk.runSender) throw pxpError("bulk_unavailable", "Nearby bulk transfer is not available.");
      NearbyBulkSend send;
      send.bootstrap = &offer_->bootstrap;
      // Lends the running session to the bulk sender, so no key pair, transport or session options
      // are set here. The local shared_ptr holds the session for the whole call.
      send.session = session.get();
      send.audioProfile = audioProfile_;
      send.bulkContext = guidedShareContext_;
      send.bulkContext["contactId"] = *pendingContactId_;
      send.onProgress = [this, generation](std::int64_t sent, std::int64_t total) {
        if (!alive(generation)) return;
        emit({{"type", "bulkProgress"}, {"received", sent}, {"total", total}});
        setStatus("pxp.status.bulkSending", {{"received", sent}, {"total", total}});
      };
      co_await ports_.bulk.runSender(send);
    } else {
      if (!ports_.buildGuidedShare) throw pxpError("share_unavailable", "Nearby share is not available.");
      const Json candidate = ports_.buildGuidedShare(guidedShareContext_, *pendingContactId_, offer_->bootstrap.sid);
      checkNearbyCandidateSize(candidate, false);
      const Bytes share = encodePxpJsonPayload(kPxpAppInboxCandidate, candidate);
      co_await sendPayload(*session, share);
      co_await session->sendDone();
    }
    // The responder has our CLOSE: the share is delivered.
    co_await session->close();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The calling flow has no pointer to this session, so it must be closed here before the error
    // goes up to be reported.
    co_await session->close();
    std::rethrow_exception(failure);
  }
}

// Receives until the session ends, then reports the result. Handlers just record what arrived;
// navigation and dismissal wait until here, so they do not cut the session off.
asio::awaitable<void> NearbyExchange::runResponderFlow(std::uint64_t generation) {
  auto self = shared_from_this();
  std::shared_ptr<PxpSession> session;
  std::exception_ptr failure;
  try {
    bool passed = false;
    if (ports_.selfTest) passed = co_await ports_.selfTest();
    if (!alive(generation)) co_return;
    selfTestPassed_ = passed;
    std::shared_ptr<PxpFrameTransport> transport = openTransport(*scanned_, false);
    if (profile_ == kProfileNearbyBulk) {
      // A bulk transfer needs the vault open from the start, while a plain session can still have
      // an invite stashed by the router.
      if (!ports_.vaultUnlocked || !ports_.vaultUnlocked())
        throw pxpError("vault_locked", "Unlock your vault to receive a nearby share.");
      if (!ports_.bulk.runReceiver) throw pxpError("bulk_unavailable", "Nearby bulk transfer is not available.");
      NearbyBulkReceive receive = bulkReceiveCallbacks(generation);
      receive.sessionOptions = sessionOptions(PxpRole::Responder, *scanned_, transport);
      receive.bootstrap = &*scanned_;
      receive.transport = transport;
      receive.audioProfile = audioProfile_;
      co_await ports_.bulk.runReceiver(receive);
    } else {
      session = makeSession(PxpRole::Responder, *scanned_, transport);
      std::weak_ptr<NearbyExchange> weak = self;
      // Weak, because the session owns this handler and a strong pointer would make it keep itself
      // alive.
      std::weak_ptr<PxpSession> weakSession = session;
      session->registerAppPayloadHandler(
          [weak, weakSession, generation](const PxpAppPayload& payload) -> asio::awaitable<void> {
            auto owner = weak.lock();
            if (!owner) return [](const PxpAppPayload&) -> asio::awaitable<void> { co_return; }(payload);
            // Set before the payload is handled, as opening an in-session bulk receiver and
            // sending an invite back both need the session.
            owner->keptSession_ = weakSession.lock();
            return owner->onResponderPayload(generation, payload);
          });
      co_await session->runResponder();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The files of a guided share: trailing chunks are taken, or a failed transfer is marked.
  if (std::shared_ptr<NearbyBulkInSession> bulk = std::move(bulkInSession_)) co_await bulk->finish(failure != nullptr);
  if (failure) {
    if (session) co_await session->close();
    failed(generation, failure);
    co_return;
  }
  if (!alive(generation)) co_return;
  keptSession_.reset();
  std::string status = "pxp.status.complete";
  // The later test wins: if an invite was stashed and a reciprocal exchange also completed, the
  // status reports the completion.
  if (inviteStashed_) status = "pxp.status.stashedUnlock";
  if (reciprocalDone_) status = "pxp.reciprocal.complete";
  setBusy(false, status);
  // An ingested message takes precedence over a micro app hint. The event is emitted before
  // dismiss, which clears both members. With neither, the sheet stays open showing the status.
  if (ingestedMessageId_) {
    emit({{"type", "navigate"}, {"route", "/inbox"}, {"inboxMessageId", *ingestedMessageId_}});
    dismiss(true);
  } else if (microAppHint_) {
    emit({{"type", "navigate"},
          {"route", "/apps/" + microAppHint_->requiredMicroAppId},
          {"microAppHint", microAppInstallHintToJson(*microAppHint_)}});
    dismiss(true);
  }
}

// Gives the standalone and the in-session bulk receiver the same reporting. The callbacks do
// nothing once the exchange has been dismissed.
NearbyBulkReceive NearbyExchange::bulkReceiveCallbacks(std::uint64_t generation) {
  NearbyBulkReceive receive;
  receive.onInboxCandidate = [this, generation](const std::string& id) {
    if (!alive(generation)) return;
    ingestedMessageId_ = id;
    meetNearby("INBOX_INGESTED");
  };
  receive.onProgress = [this, generation](std::int64_t received, std::int64_t total) {
    if (!alive(generation)) return;
    emit({{"type", "bulkProgress"}, {"received", received}, {"total", total}});
    setStatus("pxp.status.bulkReceiving", {{"received", received}, {"total", total}});
  };
  return receive;
}

// What belongs to a bulk transfer: its SDP and bulk-ready payloads, and an inbox candidate of the bulk
// profile.
bool NearbyExchange::isBulkPayload(const PxpAppPayload& payload) const {
  // These types belong to a transfer by type alone; an inbox candidate must be parsed, since its
  // profile decides.
  if (payload.appType == kPxpAppWebrtcSdp || payload.appType == kPxpAppBulkReady) return true;
  if (payload.appType != kPxpAppInboxCandidate) return false;
  try {
    const Json candidate = parseNearbyInboxCandidate(payload.body);
    // A candidate without transportRef gets an empty object, whose profile reads as null, and so
    // counts as not bulk.
    const Json ref = candidate.value("transportRef", Json::object());
    return ref.is_object() && ref.value("profile", Json()) == kProfileNearbyBulk;
  } catch (const std::exception&) {
    // A body that cannot be parsed goes on to the normal router instead of ending here.
    return false;
  }
}

asio::awaitable<void> NearbyExchange::onResponderPayload(std::uint64_t generation, const PxpAppPayload& payload) {
  if (!alive(generation) || !ports_.routeDeps) co_return;
  if (isBulkPayload(payload)) {
    // A guided share's files follow on this session: a bulk receiver takes them from here on.
    if (!bulkInSession_) {
      // Runs for the first bulk payload; later ones reuse the open receiver. A throw here, inside
      // the session's handler, is meant to end in the flow's error path.
      if (!keptSession_ || !ports_.bulk.openReceiver || !ports_.vaultUnlocked || !ports_.vaultUnlocked())
        throw pxpError("bulk_unavailable", "Nearby bulk transfer is not available.");
      bulkInSession_ = ports_.bulk.openReceiver(*keptSession_, bulkReceiveCallbacks(generation));
      if (!bulkInSession_) throw pxpError("bulk_unavailable", "Nearby bulk transfer is not available.");
    }
    // Holds the receiver during the wait, even if reset drops the member meanwhile.
    std::shared_ptr<NearbyBulkInSession> bulk = bulkInSession_;
    co_await bulk->handle(payload);
    co_return;
  }
  const PxpRoute route = routePxpAppPayload(payload, ports_.routeDeps());
  if (route.kind == "inbox_candidate") {
    // Only marked here: the inbox opens once the session has ended, after this frame's receipt left.
    ingestedMessageId_ = route.inboxMessageId;
    meetNearby("INBOX_INGESTED");
    co_return;
  }
  if (route.kind == "micro_app_session") {
    // Just remembered, like the inbox id above; the flow navigates after the session has ended.
    microAppHint_ = route.microAppInstallHint;
    co_return;
  }
  if (route.kind != "contact_invite") co_return;
  if (route.stashedContactInvite) {
    inviteStashed_ = true;
    co_return;
  }
  contactInvite_ = route.contactInvite;
  auto choice = std::make_shared<PxpSignal>(executor_);
  // Stored before the events go out, so a listener that accepts or declines at once finds a signal
  // to set.
  choiceMade_ = choice;
  setReciprocal("awaiting_accept");
  emit({{"type", "inviteReceived"}, {"invite", route.contactInvite}});
  // The receipt of the invite's frame waits with this handler; the session's own limits bound it.
  const std::int64_t deadline = std::int64_t{scanned_->expiresAtSec} * 1000 + kPxpBootstrapGraceMs;
  // With expiresAtSec 1000 and a current time of 990000 ms, 10000 ms plus the grace remain. A past
  // deadline gives 0, and kPxpSessionLifetimeMs is the ceiling. The multiplication is done in 64
  // bits to keep milliseconds from overflowing.
  const std::int64_t waitMs = std::clamp<std::int64_t>(deadline - ports_.nowMs(), 0, kPxpSessionLifetimeMs);
  bool chosen = false;
  chosen = co_await pxpWaitFor(choice, *ports_.clock, waitMs);
  (void)chosen;
  // After a choice or a timeout the session is no longer needed for a reply. The check keeps a
  // stale handler from dropping the session of a newer exchange.
  if (alive(generation)) keptSession_.reset();
}

// Turns the received invite into a contact, then either asks whether to send our own back or ends
// the wait. The returned reciprocalPrompt tells the page which of the two happened.
Json NearbyExchange::acceptReceivedInvite(const std::string& displayName) {
  if (!ports_.vaultUnlocked || !ports_.vaultUnlocked() || contactInvite_.is_null())
    throw pxpError("vault_locked", "Unlock your vault to accept a nearby share.");
  const std::string contactId = ports_.acceptInvite(contactInvite_, displayName);
  reciprocalContactId_ = contactId;
  const bool askReciprocal =
      role_ == "responder" && (intent_ == "contact_invite" || intent_ == "nearby_share" || guidedShare_);
  // The choice signal is deliberately left unset here: the waiting handler keeps the session open
  // until sendInviteBack or declineReciprocal answers.
  if (askReciprocal) {
    setReciprocal("awaiting_reciprocal_choice");
    return {{"contactId", contactId}, {"reciprocalPrompt", true}};
  }
  if (choiceMade_) choiceMade_->set();
  if (role_ == "responder") {
    emit({{"type", "navigate"}, {"route", "/contacts"}});
    dismiss(true);
  }
  return {{"contactId", contactId}, {"reciprocalPrompt", false}};
}

// Sends our invite over the session that is still held open by the waiting onResponderPayload.
asio::awaitable<void> NearbyExchange::sendInviteBack() {
  // Local copies, because a dismissal during the send clears both members.
  std::shared_ptr<PxpSession> session = keptSession_;
  std::shared_ptr<PxpSignal> choice = choiceMade_;
  const bool vault = ports_.vaultUnlocked && ports_.vaultUnlocked();
  if (!vault || !reciprocalContactId_ || !session) {
    // Nothing can be sent, but the handler must still be released, or it would hold the session
    // until its wait runs out.
    if (choice) choice->set();
    co_return;
  }
  const std::uint64_t generation = generation_;
  setReciprocal("awaiting_outbound");
  setBusy(true, "pxp.reciprocal.sending");
  const Json invite = ports_.buildInvite(*reciprocalContactId_);
  const Bytes payload = encodePxpJsonPayload(kPxpAppContactInvite, invite);
  co_await sendPayload(*session, payload);
  if (!alive(generation)) co_return;
  // Recorded before the signal is set, because the flow chooses its final status from this flag
  // once the handler has been released.
  reciprocalDone_ = true;
  setReciprocal("complete");
  if (choice) choice->set();
  // Still busy on purpose: the session has yet to finish, and runResponderFlow clears the flag
  // when it does.
  setBusy(true, "pxp.reciprocal.complete");
}

void NearbyExchange::declineReciprocal() {
  // The phase ends as "complete" although no invite went back; reciprocalDone_ stays false, so the
  // flow does not report a reciprocal completion.
  setReciprocal("complete");
  if (choiceMade_) choiceMade_->set();
  // In a guided share the hint about a skipped invite is left out.
  if (!guidedShare_) setStatus("pxp.reciprocal.skippedHint");
}

}  // namespace obx::core::nearby
