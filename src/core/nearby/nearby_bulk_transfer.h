// The attachments of a nearby share over a direct data channel ("obx-v2v-bulk-v1") whose connection
// is negotiated inside the sound session: the initiator sends the inbox candidate, an SDP offer and,
// once the channel is open, a bulk-ready payload over sound, then every attachment chunk frame on the
// channel, then CLOSE over sound. The responder stores the candidate, answers the offer, checks the
// bulk-ready payload against the share's manifest and feeds the chunks into the assembly of its
// inbox message (nearby_bulk.h), which keeps the message's bulk state.
//
// Chunk frames are "NB" frames under a key both ends derive from their peer agreement keys
// (codec::deriveBulkChunkKey: salt the thread id, info the bulk session id). A channel message holds
// one whole frame and is at most 60 KiB, so the references of a bulk share use
// codec::kNearbyBulkChunkSize.
//
// Runs on the session's executor; the peer reports through `post` on the same executor. Every wait is
// bounded on the given PxpClock. Failures are core::Error or PxpError with the texts below; a
// failure that is no std::exception becomes "Nearby bulk share failed." / "Nearby bulk receive failed.".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/attachment_crypto.h"
#include "core/crypto/keys.h"
#include "core/nearby/audio_engine.h"
#include "core/nearby/nearby_bulk.h"
#include "core/nearby/nearby_payloads.h"
#include "core/nearby/pxp_session.h"
#include "core/sync/p2p_channel.h"

namespace obx::core::nearby {

inline constexpr std::int64_t kBulkSdpAnswerTimeoutMs = 60'000;
inline constexpr std::int64_t kBulkChannelOpenTimeoutMs = 30'000;

inline constexpr const char* kBulkAnswerTimedOut = "WebRTC SDP answer timed out.";
inline constexpr const char* kBulkOfferMissingSdp = "WebRTC offer is missing SDP.";
inline constexpr const char* kBulkAnswerMissingSdp = "WebRTC answer is missing SDP.";
inline constexpr const char* kBulkInvalidAnswer = "Invalid SDP answer.";
inline constexpr const char* kBulkExpectedPackage = "Expected bulk nearby share package.";
inline constexpr const char* kBulkReadyBeforeManifest = "Bulk ready received before inbox manifest.";
inline constexpr const char* kBulkReadyMismatch = "Bulk ready payload does not match this share.";
inline constexpr const char* kBulkReadyCountMismatch = "Bulk ready attachment count mismatch.";

// A new peer connection whose channel is labelled "obx-v2v-bulk-v1" (no ICE servers).
using NearbyBulkPeerFactory = std::function<std::shared_ptr<sync::PeerConnection>()>;

// Timing of the two ends; tests shorten the waits that end a transfer.
struct NearbyBulkTimings {
  std::int64_t answerTimeoutMs = kBulkSdpAnswerTimeoutMs;
  std::int64_t channelTimeoutMs = kBulkChannelOpenTimeoutMs;
  // After CLOSE, the sender keeps its channel until the receiver closes it (it has every chunk) or this
  // long, so that frames still buffered leave before the connection ends.
  std::int64_t drainTimeoutMs = 30'000;
  // After the session ended, the receiver keeps taking chunks until the assembly ends, the channel
  // closes, or no chunk came for this long.
  std::int64_t trailingIdleMs = 5'000;
};

// What the initiator sends: the share's candidate and its files with their references.
struct NearbyBulkSendContext {
  Json inboxCandidate;  // buildNearbyInboxCandidate with the bulk session id
  std::string bulkSessionId;
  std::string threadId;  // the shared message's id
  std::vector<codec::AttachmentSnapshot> snapshots;
  std::vector<codec::BulkAttachmentRef> references;
  std::shared_ptr<const crypto::PrivateKey> senderAgreementKey;  // this vault's peer agreement key (P-256)
  Json recipientPeerDoc;                                         // the contact's peer DID document
  // Chunk frames handed to the channel so far, of all.
  std::function<void(std::int64_t sent, std::int64_t total)> onProgress;
};

// The seam the exchange flow calls. One sender per transfer.
class NearbyBulkSender {
 public:
  NearbyBulkSender(asio::any_io_executor executor, std::shared_ptr<PxpClock> clock, NearbyBulkPeerFactory makePeer,
                   NearbyBulkTimings timings = {});

  // The transfer on a ready initiator session: peer, candidate, offer and answer, channel, bulk ready,
  // chunk frames, then `sendDone`. The peer is always closed at the end; the session is the caller's
  // (a failure leaves it to the caller to close). No other task may take the session's frames
  // meanwhile: between its sends this one takes them itself, until the answer is heard.
  asio::awaitable<void> sendNearbyBulkOverSession(PxpSession& session, std::shared_ptr<NearbyBulkSendContext> context);

  // The whole initiator side: a session of `options` (role initiator), its handshake, the transfer,
  // and the session closed whatever happened.
  asio::awaitable<void> runNearbyBulkSender(std::shared_ptr<PxpSessionOptions> options,
                                            std::shared_ptr<crypto::PrivateKey> keyPair,
                                            std::shared_ptr<NearbyBulkSendContext> context);

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<PxpClock> clock_;
  NearbyBulkPeerFactory makePeer_;
  NearbyBulkTimings timings_;
};

// The receiving vault's view of a stored bulk share, from its encrypted package.
struct NearbyBulkManifest {
  std::string bulkSessionId;
  std::vector<codec::BulkAttachmentRef> references;
  std::shared_ptr<const crypto::PrivateKey> recipientAgreementKey;  // this vault's peer agreement key
  Json senderPeerDoc;
};

struct NearbyBulkReceiverDeps {
  std::string vaultId;
  // Routing over the unlocked vault (its persistInboxCandidate stores the candidate).
  PxpRouteDeps route;
  // Decrypts the stored message's share package and resolves the sender's keys; throws with
  // kBulkExpectedPackage when the package is no bulk package with references.
  std::function<NearbyBulkManifest(const std::string& messageId, const Json& candidate)> openBulkShare;
  NearbyBulkAssemblies* assemblies = nullptr;
  // The inbox message of the share, once stored.
  std::function<void(const std::string& messageId)> onInboxCandidate;
  std::function<void(const NearbyBulkProgress&)> onProgress;
  // Payloads of other kinds (a contact invite, a micro-app hint), routed.
  std::function<void(const PxpRoute&)> onOtherPayload;
};

// The responder's side of one transfer. Its `handle` is the session's payload handler; `finish` runs
// once the session ended.
class NearbyBulkReceiver : public std::enable_shared_from_this<NearbyBulkReceiver> {
 public:
  NearbyBulkReceiver(asio::any_io_executor executor, std::shared_ptr<PxpClock> clock,
                     std::shared_ptr<sync::PeerConnection> peer, NearbyBulkReceiverDeps deps,
                     NearbyBulkTimings timings = {});
  ~NearbyBulkReceiver();

  // The session the answer goes back over; set before the session runs (runNearbyBulkReceiver does).
  void attachSession(PxpSession* session) { session_ = session; }
  asio::awaitable<void> handle(const PxpAppPayload& payload);
  // After the session: a failed session marks a stored message `webrtc_failed` (unless its files are
  // complete); otherwise chunks still on their way are taken (see NearbyBulkTimings). Closes the peer.
  asio::awaitable<void> finish(bool sessionFailed);

  // The whole responder side: a session of `options` (role responder) with `handle` as its handler,
  // run to its end, then `finish`. Rethrows the session's failure.
  static asio::awaitable<void> runNearbyBulkReceiver(std::shared_ptr<NearbyBulkReceiver> receiver,
                                                     std::shared_ptr<PxpSessionOptions> options);

  const std::optional<std::string>& messageId() const { return messageId_; }

 private:
  void onChannel(std::shared_ptr<sync::DataChannel> channel);
  void onChunk(const Bytes& frame);
  void failAssembly(const std::string& code);

  asio::any_io_executor executor_;
  std::shared_ptr<PxpClock> clock_;
  std::shared_ptr<sync::PeerConnection> peer_;
  NearbyBulkReceiverDeps deps_;
  NearbyBulkTimings timings_;
  PxpSession* session_ = nullptr;
  std::optional<std::string> messageId_;
  std::string threadId_;
  std::optional<NearbyBulkManifest> manifest_;
  std::shared_ptr<sync::DataChannel> channel_;
  std::string channelError_;
  std::shared_ptr<PxpSignal> channelSettled_;
  std::optional<crypto::SecretBytes> chunkKey_;
  bool failed_ = false;
  bool channelClosed_ = false;
  std::int64_t lastChunkAtMs_ = 0;
  std::shared_ptr<PxpSignal> activity_;
};

}  // namespace obx::core::nearby
