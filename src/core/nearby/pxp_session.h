// A nearby session between two devices: a three-message handshake (HELLO, ACK, READY) bound to
// one bootstrap, then application payloads in AES-256-GCM frames with strict sequencing, a receipt
// for every acknowledgeable frame, per-direction budgets and wall-clock limits.
//
// Runs as coroutines on one executor (the core strand in the program); nothing here locks. Frames
// travel over a PxpFrameTransport, which may drop, repeat or delay them: receipts, NACKs and
// byte-identical retransmissions repair single losses, and a changed retransmission ends both
// sides. Every failure is a PxpError; a failure after the handshake began wipes the session.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/crypto/keys.h"
#include "core/nearby/bootstrap.h"
#include "core/nearby/pxp_frame.h"
#include "core/nearby/pxp_keys.h"
#include "core/nearby/spent_bootstrap.h"
#include "platform/asio.h"

namespace obx::core::nearby {

namespace asio = platform::asio;

enum class PxpRole { Initiator, Responder };

inline constexpr std::int64_t kPxpDefaultRetryTimeoutMs = 60'000;
inline constexpr std::int64_t kPxpSessionIdleTimeoutMs = 60'000;
inline constexpr std::int64_t kPxpSessionLifetimeMs = 300'000;

struct PxpSendOptions {
  std::string retryId;
  std::string authPhase;  // "bootstrap" for HELLO and ACK, "session" for encrypted frames
};

struct PxpAudioLinkOpening {
  std::string sid;
  std::uint8_t profile = 0;
  PxpRole role = PxpRole::Initiator;
  std::uint16_t negotiationAttempt = 0;
  const crypto::SecretBytes* bootstrapTxKey = nullptr;
  const crypto::SecretBytes* bootstrapRxKey = nullptr;
};

// What the session needs of the link that carries its frames. The audio hooks matter only to a
// transport that has an audio link (hasAudioLink); the defaults do nothing.
class PxpFrameTransport {
 public:
  virtual ~PxpFrameTransport() = default;
  virtual asio::awaitable<void> connect() = 0;
  // Retained frames (named by retryId) may be sent again under the same id.
  virtual asio::awaitable<void> send(Bytes frame, PxpSendOptions options) = 0;
  // A frame, or nothing once `timeoutMs` passed. A PxpError with code "decode_failed" or
  // "timeout" counts as nothing received; any other failure ends the session.
  virtual asio::awaitable<std::optional<Bytes>> receive(std::int64_t timeoutMs) = 0;
  virtual asio::awaitable<void> close() = 0;

  virtual bool hasAudioLink() const { return false; }
  virtual void openAudioLink(const PxpAudioLinkOpening&) {}
  virtual void installSessionLinkKeys(const crypto::SecretBytes& /*tx*/, const crypto::SecretBytes& /*rx*/,
                                      PxpDirection /*direction*/) {}
  virtual void beginBootstrapAudioGrace(const std::string& /*finalRetryId*/, std::int64_t /*nowMs*/) {}
  virtual void acceptReadyAsImplicitAudioReceipt() {}
  virtual void clearBootstrapAudioGrace() {}
  virtual asio::awaitable<void> yieldAudioToken() { co_return; }
  virtual void releaseRetry(const std::string& /*retryId*/) {}
};

// A one-shot event a coroutine can wait for.
class PxpSignal {
 public:
  explicit PxpSignal(asio::any_io_executor executor);
  void set();
  bool isSet() const { return set_; }
  asio::awaitable<void> wait();

 private:
  bool set_ = false;
  asio::steady_timer timer_;
};

class PxpSession;

// The live sessions of one engine. A vault lock wipes them all at once.
class PxpSessionRegistry {
 public:
  PxpSessionRegistry() = default;
  PxpSessionRegistry(const PxpSessionRegistry&) = delete;
  PxpSessionRegistry& operator=(const PxpSessionRegistry&) = delete;
  // Sessions still alive (held by a task that ends later, at exit) forget it.
  ~PxpSessionRegistry();
  void add(PxpSession* session) { sessions_.insert(session); }
  void remove(PxpSession* session) { sessions_.erase(session); }
  std::size_t size() const { return sessions_.size(); }
  // Wipes every live session now; their transports close in the background.
  void clearAllPxpSessions();
  // Wipes them and waits until every transport they were closing has closed.
  asio::awaitable<void> awaitPxpSessionTeardowns();

 private:
  friend class PxpSession;
  std::set<PxpSession*> sessions_;
  std::vector<std::shared_ptr<PxpSignal>> pendingCloses_;
};

using PxpAppPayloadHandler = std::function<asio::awaitable<void>(const PxpAppPayload&)>;

struct PxpSessionOptions {
  PxpRole role = PxpRole::Initiator;
  PxpBootstrap bootstrap;
  std::shared_ptr<PxpFrameTransport> transport;
  std::uint8_t caps = kPxpCapsDefault;
  std::uint8_t audioProfile = 1;
  std::uint16_t negotiationAttempt = 0;
  std::int64_t retryTimeoutMs = kPxpDefaultRetryTimeoutMs;
  // Claims the bootstrap on this device; by default against `spentStorage`.
  std::function<bool()> claimBootstrap;
  SpentBootstrapStorage* spentStorage = nullptr;
  std::function<std::int64_t()> now;  // ms since the epoch
  std::function<void(const std::string& phase)> onPhaseChange;
  PxpAppPayloadHandler onAppPayload;
  PxpSessionRegistry* registry = nullptr;
};

struct PxpInitiatorBootstrap {
  PxpBootstrapFields fields;  // SID, authenticator, profile and revision are the offer's to add
  crypto::PrivateKey keyPair;
};

class PxpSession {
  friend class PxpSessionRegistry;

 public:
  PxpSession(asio::any_io_executor executor, PxpSessionOptions options);
  ~PxpSession();
  PxpSession(const PxpSession&) = delete;
  PxpSession& operator=(const PxpSession&) = delete;

  // A fresh X25519 key pair; caps 98, expiry 300 s from now and hint 0 unless given.
  static PxpInitiatorBootstrap createInitiatorBootstrap(std::int64_t nowMs,
                                                        std::optional<std::uint8_t> caps = {},
                                                        std::optional<std::uint32_t> expiresAtSec = {},
                                                        std::optional<std::uint16_t> appHint = {});

  asio::awaitable<void> runInitiatorHandshake(crypto::PrivateKey keyPair);
  asio::awaitable<void> runResponderHandshake();
  asio::awaitable<void> runExchangeLoop();
  // Handshake then loop; any failure closes the session (and its transport) before it is rethrown.
  asio::awaitable<void> runInitiator(crypto::PrivateKey keyPair);
  asio::awaitable<void> runResponder();

  asio::awaitable<void> sendAppPayload(Bytes payload);
  // Takes one frame from the peer and handles it as the exchange loop would (its payload reaches the
  // handlers); false when none came within `timeoutMs`. For a side that waits for a payload between
  // its own sends without running the loop alongside.
  asio::awaitable<bool> processNextFrame(std::int64_t timeoutMs);
  asio::awaitable<void> sendDone();
  void registerAppPayloadHandler(PxpAppPayloadHandler handler);
  // Wipes the session and waits for its transport to close.
  asio::awaitable<void> close();
  const std::string& currentPhase() const { return phase_; }
  bool isCleared() const { return cleared_; }

  // Overwrites every secret and buffer, sets `phase`, leaves the registry and starts closing the
  // transport. Runs once.
  void clearSensitiveStateSync(const std::string& phase = "closed");

 private:
  struct InFlight {
    std::uint64_t sequence = 0;
    Bytes bytes;
    std::string retryId;
  };
  struct Received {
    Bytes digest;
    Bytes receipt;  // empty for frames that get none
  };

  std::int64_t now() const { return now_(); }
  void setPhase(const std::string& phase);
  void checkLiveness() const;
  void startHandshake();
  void checkBootstrap() const;
  void countHandshakeFrame(const char* name, const Bytes& frame, int& count, Bytes& first);
  PxpDirection ownDirection() const;
  PxpDirection peerDirection() const;
  std::string retryIdFor(PxpFrameType type, std::uint64_t sequence) const;
  const char* roleName() const { return role_ == PxpRole::Initiator ? "initiator" : "responder"; }

  asio::awaitable<std::optional<Bytes>> receiveFrame(std::int64_t timeoutMs);
  // Encrypts with the own direction's key under the next sequence, counted in the send budget.
  Bytes sealFrame(PxpFrameType type, ByteView plaintext, std::size_t appBytes);
  asio::awaitable<void> sendEncrypted(PxpFrameType type, Bytes plaintext, bool acknowledgeable,
                                      std::size_t appBytes);
  asio::awaitable<void> sendAcknowledgeable(Bytes frame, std::uint64_t sequence, PxpFrameType type);
  asio::awaitable<void> processIncoming(Bytes frame);
  asio::awaitable<void> processInOrder(const Bytes& frame, const PxpFrame& parsed);
  asio::awaitable<void> applyData(const Bytes& plaintext);
  asio::awaitable<void> applyControl(const PxpControl& control);
  asio::awaitable<void> sendReadyControl();
  void wipeAfterFailure();
  asio::awaitable<void> handshakeThenLoop(asio::awaitable<void> handshake);
  // Runs `work`; on a failure closes the session (and its transport) before rethrowing.
  asio::awaitable<void> closingOnFailure(asio::awaitable<void> work);

  asio::any_io_executor executor_;
  PxpRole role_;
  PxpBootstrap bootstrap_;
  std::shared_ptr<PxpFrameTransport> transport_;
  std::uint8_t caps_;
  std::uint16_t attempt_;
  std::int64_t retryTimeoutMs_;
  std::function<bool()> claimBootstrap_;
  std::function<std::int64_t()> now_;
  std::function<void(const std::string&)> onPhaseChange_;
  std::vector<PxpAppPayloadHandler> handlers_;
  PxpSessionRegistry* registry_;

  std::optional<crypto::PrivateKey> keyPair_;
  Bytes bootstrapHash_;
  Bytes transcriptHash_;
  Bytes helloFrame_;
  Bytes ackFrame_;
  std::optional<PxpTrafficMaterial> traffic_;
  std::uint64_t sendSequence_ = 0;
  std::optional<InFlight> inFlight_;
  std::uint64_t receiveNext_ = 0;
  std::map<std::uint64_t, Received> received_;
  PxpSessionBudget sendBudget_;
  PxpSessionBudget receiveBudget_;
  std::deque<std::int64_t> receiveTimes_;
  int helloCount_ = 0;
  int ackCount_ = 0;
  Bytes firstHello_;
  Bytes firstAck_;
  int lastAttempt_ = -1;
  bool readyGate_ = false;
  bool readySent_ = false;
  bool readyReceived_ = false;
  std::map<std::uint16_t, Bytes> chunks_;
  std::optional<std::uint16_t> chunkCount_;
  std::optional<std::int64_t> deadlineMs_;
  bool claimed_ = false;
  bool running_ = false;
  bool cleared_ = false;
  std::string phase_ = "bootstrap";
  std::shared_ptr<PxpSignal> transportClosed_;
};

}  // namespace obx::core::nearby
