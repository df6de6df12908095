// The meet-nearby exchange of one engine: the offer it shows (or the bootstrap it scanned), the flow
// that runs over sound when the user starts it, the received contact invite with its reciprocal
// choice, and the escalation to audible sound. The page's sheet mirrors it: every change reaches the
// sheet as an event (`emit`), every user action is one call here.
//
// Events (objects with `type`):
//   {type "meetNearby", event, contactIncomplete?}   a phase-machine event for the sheet's store
//   {type "busy", busy, status?, statusParams?}      status as a catalogue key
//   {type "status", status, statusParams?}
//   {type "failed", code, message}                   the sheet's failure handler takes it
//   {type "bulkProgress", received, total}
//   {type "reciprocal", phase, contactId?}
//   {type "inviteReceived", invite}                   ask for a display name (accept sheet)
//   {type "navigate", route, inboxMessageId?, microAppHint?}
//   {type "dismissed"}                                the engine closed the exchange (lock, navigation)
//
// Decisions the flows leave open:
// - A responder that received an inbox candidate only marks the message; it opens the inbox and
//   closes the exchange once its session has ended, so the initiator gets the frame's receipt.
// - The responder's handler waits for the reciprocal choice at most until the session's wall-clock
//   limit, so a closed invite sheet never holds the exchange beyond the session's life.
// - When a reciprocal exchange completed, the end of the session keeps its status ("Contacts linked
//   in both directions.") instead of the plain delivery text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/keys.h"
#include "core/nearby/audio_engine.h"
#include "core/nearby/bootstrap.h"
#include "core/nearby/nearby_payloads.h"
#include "core/nearby/pxp_session.h"
#include "core/nearby/spent_bootstrap.h"

namespace obx::core::nearby {

inline constexpr std::int64_t kPxpReciprocalInviteWaitMs = 60'000;

// An initiator's offer: the bootstrap (with its 87 wire bytes), the session QR text, the X25519 pair.
struct PxpOffer {
  PxpBootstrap bootstrap;
  std::string deepLinkUrl;
  crypto::PrivateKey keyPair;
};

// A fresh bootstrap for `appHint` with capabilities `caps` (66, plus 32 after a passed self-test):
// random SID and authenticator, expiry 300 s after `nowMs`, the given profile or else 1 when the
// capabilities hold bit 32 and 2 otherwise; built as its QR text and parsed back.
PxpOffer createPxpInitiatorOffer(std::uint16_t appHint, std::optional<int> audioProfile, std::uint8_t caps,
                                 std::int64_t nowMs);

// What the bulk transfer (over "obx-v2v-bulk-v1") is given by the exchange. The exchange builds none
// of the data channel: it calls through NearbyBulkSeam.
struct NearbyBulkSend {
  // The session this exchange would run (role, bootstrap, transport, caps, limits, spent record and
  // registry); unset for a guided share, whose session already stands.
  std::shared_ptr<PxpSessionOptions> sessionOptions;
  const PxpBootstrap* bootstrap = nullptr;
  const crypto::PrivateKey* keyPair = nullptr;
  std::shared_ptr<PxpFrameTransport> transport;
  PxpSession* session = nullptr;  // set when the session already stands (guided share)
  int audioProfile = 1;
  Json candidate;     // the bulk inbox candidate
  Json bulkContext;   // what the share handed over (attachments, references, recipient)
  std::function<void(std::int64_t sent, std::int64_t total)> onProgress;
};
struct NearbyBulkReceive {
  std::shared_ptr<PxpSessionOptions> sessionOptions;  // the responder's session
  const PxpBootstrap* bootstrap = nullptr;
  std::shared_ptr<PxpFrameTransport> transport;
  int audioProfile = 1;
  std::function<void(const std::string& inboxMessageId)> onInboxCandidate;
  std::function<void(std::int64_t received, std::int64_t total)> onProgress;
};
// A bulk receiver taken into a responder session that already runs: a guided share (appHint 4) sends
// its files only after the contact is complete, on the same session.
class NearbyBulkInSession {
 public:
  virtual ~NearbyBulkInSession() = default;
  virtual asio::awaitable<void> handle(const PxpAppPayload& payload) = 0;
  // After the session ended (as NearbyBulkReceiver::finish).
  virtual asio::awaitable<void> finish(bool sessionFailed) = 0;
};
struct NearbyBulkSeam {
  std::function<asio::awaitable<void>(NearbyBulkSend&)> runSender;
  std::function<asio::awaitable<void>(NearbyBulkReceive&)> runReceiver;
  // The receiver on `session` with the callbacks of `receive` (its session options and transport are
  // the running session's).
  std::function<std::shared_ptr<NearbyBulkInSession>(PxpSession& session, const NearbyBulkReceive& receive)> openReceiver;
};

struct NearbyExchangePorts {
  std::shared_ptr<PxpClock> clock;
  std::function<std::int64_t()> nowMs;  // ms since the epoch
  // The high-frequency self-test; its result feeds localCaps.
  std::function<asio::awaitable<bool>()> selfTest;
  std::function<std::uint8_t()> localCaps;
  // A fresh audio transport for the chosen profile.
  std::function<std::shared_ptr<PxpFrameTransport>(int audioProfile)> makeTransport;
  SpentBootstrapStorage* spent = nullptr;
  PxpSessionRegistry* registry = nullptr;
  std::int64_t retryTimeoutMs = kPxpDefaultRetryTimeoutMs;

  // The vault. Routing deps answer "locked" when no vault is unlocked.
  std::function<PxpRouteDeps()> routeDeps;
  std::function<bool()> vaultUnlocked;
  // Adds the contact from a received invite (display name trimmed, source "pxp"): its id.
  std::function<std::string(const Json& invite, const std::string& displayName)> acceptInvite;
  std::function<void(const std::string& contactId, const Json& invite)> completeContact;
  // This vault's invite for a contact.
  std::function<Json(const std::string& contactId)> buildInvite;
  std::function<void(const std::string& outboxId)> markOutboxDelivered;
  // The inline nearby inbox candidate of a guided share for the completed contact (throws when the
  // share cannot be built or is too large).
  std::function<Json(const Json& shareInput, const std::string& contactId, const std::string& sid)> buildGuidedShare;
  NearbyBulkSeam bulk;

  std::function<void(const Json& event)> emit;
};

struct NearbyInitiatorOpening {
  std::string intent = "generic";
  std::optional<std::string> profile;
  std::vector<Bytes> outboundPayloads;
  Json contactInvite;
  Json bulkContext;
  Json bulkCandidate;
  std::optional<std::string> pendingContactId;
  bool guidedShare = false;
  Json guidedShareContext;
  std::optional<std::string> nearbyOutboxId;
};

class NearbyExchange : public std::enable_shared_from_this<NearbyExchange> {
 public:
  NearbyExchange(asio::any_io_executor executor, NearbyExchangePorts ports);
  ~NearbyExchange();

  // Offers; each runs the self-test first and opens the exchange as initiator. Answer: snapshot().
  asio::awaitable<Json> startPxpContactInviteOffer(Json invite, std::optional<std::string> pendingContactId);
  // "Share is too large for nearby transfer. ..." (share_too_large) before any sound.
  asio::awaitable<Json> startPxpNearbyShare(Json message, std::optional<std::string> nearbyOutboxId);
  asio::awaitable<Json> startPxpNearbyBulkShare(Json message, std::string bulkSessionId, Json bulkContext,
                                                std::optional<std::string> nearbyOutboxId);
  asio::awaitable<Json> startPxpGuidedShare(std::string contactId, Json shareInput,
                                            std::optional<std::string> nearbyOutboxId);
  // Claims a scanned session text on this device ("PXP bootstrap was already spent.", bootstrap_spent,
  // when it was claimed before) and opens the exchange as responder.
  Json openPxpResponderSheet(const std::string& sessionText);

  // "Begin audio send" (initiator) and "Connect" (responder): start the flow; its progress arrives as
  // events. Refused while a flow runs ("busy") or without an offer or bootstrap.
  void beginAudioSend();
  void connect();

  // The accept sheet's submit: adds the contact and asks for the reciprocal choice.
  Json acceptReceivedInvite(const std::string& displayName);
  asio::awaitable<void> sendInviteBack();
  void declineReciprocal();
  // Confirms the audible escalation: a new offer with the same appHint on profile 2.
  asio::awaitable<Json> escalateToAudible();
  // Wipes every live session, overwrites the offer and payloads, closes the exchange.
  void dismiss(bool notifyPage = false);

  // The share outbox row this exchange delivers (marked delivered nearby once the delivery ends).
  void setNearbyOutboxId(std::optional<std::string> outboxId) { nearbyOutboxId_ = std::move(outboxId); }

  Json snapshot() const;
  bool isOpen() const { return open_; }
  bool isBusy() const { return busy_; }
  const std::optional<PxpOffer>& offer() const { return offer_; }

 private:
  asio::awaitable<PxpOffer> makeOffer(std::uint16_t appHint, std::optional<int> audioProfile);
  Json openAsInitiator(PxpOffer offer, NearbyInitiatorOpening opening);
  void reset();
  void emit(Json event) const;
  void meetNearby(const char* event, std::optional<bool> contactIncomplete = std::nullopt);
  void setBusy(bool busy, const std::string& status = {}, Json params = Json::object());
  void setStatus(const std::string& status, Json params = Json::object());
  void setReciprocal(const std::string& phase);
  bool contactIncomplete() const;
  bool alive(std::uint64_t generation) const { return open_ && generation_ == generation; }
  void failed(std::uint64_t generation, std::exception_ptr error);
  std::shared_ptr<PxpFrameTransport> openTransport(const PxpBootstrap& bootstrap, bool initiator);
  std::shared_ptr<PxpSessionOptions> sessionOptions(PxpRole role, const PxpBootstrap& bootstrap,
                                                    std::shared_ptr<PxpFrameTransport> transport) const;
  std::shared_ptr<PxpSession> makeSession(PxpRole role, const PxpBootstrap& bootstrap,
                                          std::shared_ptr<PxpFrameTransport> transport);
  asio::awaitable<void> runInitiatorFlow(std::uint64_t generation);
  asio::awaitable<void> runResponderFlow(std::uint64_t generation);
  asio::awaitable<void> runGuidedShare(std::uint64_t generation, std::shared_ptr<PxpFrameTransport> transport);
  asio::awaitable<void> onResponderPayload(std::uint64_t generation, const PxpAppPayload& payload);
  bool isBulkPayload(const PxpAppPayload& payload) const;
  NearbyBulkReceive bulkReceiveCallbacks(std::uint64_t generation);
  asio::awaitable<void> onInitiatorPayload(std::uint64_t generation, const PxpAppPayload& payload);
  void markDelivered();

  asio::any_io_executor executor_;
  NearbyExchangePorts ports_;

  std::uint64_t generation_ = 0;
  bool open_ = false;
  std::string role_;
  std::string intent_ = "generic";
  std::optional<std::string> profile_;
  std::optional<PxpOffer> offer_;
  std::optional<PxpBootstrap> scanned_;
  std::vector<Bytes> outboundPayloads_;
  Json contactInvite_;
  Json bulkContext_;
  Json bulkCandidate_;
  bool guidedShare_ = false;
  Json guidedShareContext_;
  std::optional<std::string> pendingContactId_;
  int audioProfile_ = 1;
  bool selfTestPassed_ = false;
  bool busy_ = false;
  std::string reciprocalPhase_ = "none";
  std::optional<std::string> reciprocalContactId_;
  std::optional<std::string> nearbyOutboxId_;
  // The responder's session while its handler waits for the reciprocal choice.
  std::shared_ptr<PxpSession> keptSession_;
  // The files of a guided share, received on the responder's running session.
  std::shared_ptr<NearbyBulkInSession> bulkInSession_;
  std::shared_ptr<PxpSignal> choiceMade_;
  std::shared_ptr<PxpSignal> inviteHeard_;
  bool inviteStashed_ = false;
  bool reciprocalDone_ = false;
  std::optional<std::string> ingestedMessageId_;
  std::optional<MicroAppInstallHint> microAppHint_;
  std::optional<Json> reciprocalInvite_;
};

}  // namespace obx::core::nearby
