// The audio link: frames of up to 4,096 bytes over modem bursts of at most 192 bytes, each burst
// authenticated (HMAC-SHA-256 truncated to 16 bytes over the PHY header bytes 0-27 and the fragment),
// acknowledged and repeated, in strict half-duplex turns.
//
// Pure state machine: no audio, no clock (times are passed in). One link per negotiation attempt.
//
//   token        whether this side may transmit; the responder starts with it. Completing a peer
//                message or a turn takes it; the ack of one's own last fragment (or turn) gives it.
//   retained     at most one outgoing message (or turn), kept for retransmission under a retry id;
//                every fragment may be transmitted at most 4 times.
//   caches       digests of seen fragments (3,520) and of completed messages (160): exact repeats
//                are acknowledged again, changed bytes under a known tuple end the link.
//   grace        after the responder installs session keys, exact repeats of bootstrap-keyed
//                fragments are acknowledged for 10 s, so a lost receipt of the ACK cannot stall.
//
// Every refusal is a modem::PxpAudioError with one of the codes in pxp_audio_link_code.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/crypto/secret_bytes.h"
#include "core/nearby/modem/headers.h"
#include "core/nearby/modem/pxp_audio_error.h"
#include "core/util/bytes.h"

namespace obx::core::nearby {

namespace pxp_audio_link_code {
inline constexpr const char* kLinkInvalid = "link_invalid";
inline constexpr const char* kLinkKeyInvalid = "link_key_invalid";
inline constexpr const char* kLinkKeyMissing = "link_key_missing";
inline constexpr const char* kSequenceExhausted = "link_sequence_exhausted";
inline constexpr const char* kFrameTooLarge = "frame_too_large";
inline constexpr const char* kRetryInvalid = "retry_invalid";
inline constexpr const char* kRetryConflict = "retry_conflict";
inline constexpr const char* kRetryExhausted = "retry_exhausted";
inline constexpr const char* kTokenRequired = "token_required";
inline constexpr const char* kFrameInFlight = "frame_in_flight";
inline constexpr const char* kHeaderInvalid = "link_header_invalid";
inline constexpr const char* kAuthFailed = "link_auth_failed";
inline constexpr const char* kReceiptMisrouted = "receipt_misrouted";
inline constexpr const char* kReceiptInvalid = "receipt_invalid";
inline constexpr const char* kBootstrapExpired = "bootstrap_expired";
inline constexpr const char* kConflict = "link_conflict";
inline constexpr const char* kReorder = "link_reorder";
inline constexpr const char* kReassemblyInvalid = "link_reassembly_invalid";
inline constexpr const char* kResourceLimit = "resource_limit";
}  // namespace pxp_audio_link_code

inline constexpr int kPxpMaxFragmentAttempts = 4;
inline constexpr std::int64_t kPxpAudioBootstrapGraceMs = 10'000;
inline constexpr std::size_t kPxpSeenFragmentLimit = 3520;
inline constexpr std::size_t kPxpCompletedMessageLimit = 160;

enum class PxpAuthPhase { Bootstrap, Session };
enum class PxpLinkRole { Initiator, Responder };

struct PxpAudioLinkOptions {
  PxpLinkRole role = PxpLinkRole::Initiator;
  int profile = 1;
  Bytes sid;  // 12 bytes
  int negotiationAttempt = 0;
  crypto::SecretBytes bootstrapTx;
  crypto::SecretBytes bootstrapRx;
};

// One burst as the modem carries it.
struct PxpLinkBurst {
  modem::PhyHeaderFields fields;
  Bytes header;  // 30 bytes
  Bytes fragment;
  Bytes tag;  // 16 bytes
};

struct PxpLinkMessage {
  std::string retryId;
  PxpAuthPhase phase = PxpAuthPhase::Session;
  bool turn = false;
  int messageId = 0;
  std::vector<PxpLinkBurst> fragments;
};

struct PxpIncomingBurst {
  Bytes header;
  Bytes fragment;
  Bytes tag;
};

struct PxpLinkDelivery {
  Bytes frame;
  bool duplicate = false;
};

struct PxpIncomingResult {
  std::optional<PxpLinkBurst> receipt;
  std::optional<PxpLinkDelivery> delivery;
  bool duplicateFragment = false;
  bool turnReceived = false;
  bool abortReceived = false;
};

enum class PxpReceiptKind { Ack, Nack };

class PxpAudioLink {
 public:
  explicit PxpAudioLink(PxpAudioLinkOptions options);
  ~PxpAudioLink();
  PxpAudioLink(const PxpAudioLink&) = delete;
  PxpAudioLink& operator=(const PxpAudioLink&) = delete;

  // The message for `frame` (1..4,096 bytes), retained until released; the same retry id, phase
  // and bytes give the retained message again.
  const PxpLinkMessage& prepareSend(ByteView frame, const std::string& retryId, PxpAuthPhase phase);
  const PxpLinkMessage& prepareTurn(const std::string& retryId, PxpAuthPhase phase);
  // Counts one transmission of a retained fragment (at most 4) and gives it.
  const PxpLinkBurst& recordAttempt(const std::string& retryId, int fragmentIndex);
  void releaseRetry(const std::string& retryId);
  const PxpLinkMessage* retained() const { return retained_ ? &*retained_ : nullptr; }

  void installSessionKeys(crypto::SecretBytes tx, crypto::SecretBytes rx);
  bool hasSessionKeys() const { return sessionTx_.has_value(); }

  // A data, turn or abort burst from the peer.
  PxpIncomingResult acceptIncoming(const PxpIncomingBurst& burst, std::int64_t nowMs);
  // An ack or nack burst from the peer.
  PxpReceiptKind acceptReceiptInput(const PxpIncomingBurst& burst);
  // The kind of a burst's header, or nothing when it is no header at all.
  static std::optional<modem::PhyKind> burstKind(ByteView header);

  void beginBootstrapGrace(const std::string& finalRetryId, std::int64_t nowMs);
  // READY from the responder stands for the receipt of the retained bootstrap-keyed message:
  // the retry id released, or nothing when there was none to release.
  std::optional<std::string> acceptReadyAsImplicitBootstrapReceipt();
  void clearBootstrapGraceAfterReadyReceipt();

  bool hasToken() const { return token_; }
  void close();

 private:
  struct FragmentKey {
    int txSeq, messageId, fragmentIndex;
    bool operator<(const FragmentKey& o) const {
      return std::tie(txSeq, messageId, fragmentIndex) < std::tie(o.txSeq, o.messageId, o.fragmentIndex);
    }
  };
  struct Completed {
    Bytes frameDigest;
    std::vector<Bytes> fragmentDigests;
    int fragmentCount = 0;
  };
  struct Reassembly {
    int messageId = 0;
    int frameLen = 0;
    int fragmentCount = 0;
    int next = 0;
    Bytes bytes;
    std::vector<Bytes> digests;
  };

  int takeTxSeq();
  PxpLinkBurst serialize(modem::PhyHeaderFields fields, ByteView fragment, PxpAuthPhase phase) const;
  const crypto::SecretBytes& keyFor(bool transmit, PxpAuthPhase phase) const;
  modem::PhyHeaderFields authenticate(const PxpIncomingBurst& burst) const;
  PxpLinkBurst receiptFor(const modem::PhyHeaderFields& fields, PxpAuthPhase phase);
  void wipe();

  PxpLinkRole role_;
  int profile_;
  Bytes sid_;
  crypto::SecretBytes bootstrapTx_;
  crypto::SecretBytes bootstrapRx_;
  std::optional<crypto::SecretBytes> sessionTx_;
  std::optional<crypto::SecretBytes> sessionRx_;
  bool token_;
  int nextTxSeq_ = 0;
  int nextMessageId_ = 0;
  std::optional<PxpLinkMessage> retained_;
  std::vector<int> attempts_;
  Bytes retainedFrame_;
  bool peerCompletedSinceRetain_ = false;
  std::map<FragmentKey, Bytes> seen_;
  std::map<int, Completed> completed_;
  std::optional<Reassembly> reassembly_;
  std::optional<Reassembly> duplicate_;
  std::optional<std::int64_t> graceDeadline_;
  std::string graceRetryId_;
  bool bootstrapClosed_ = false;
  bool closed_ = false;
};

}  // namespace obx::core::nearby
