/*
 * Cuts parent frames into numbered, authenticated bursts and puts the peer's bursts back together.
 * On the way out prepareSend builds and retains a message, recordAttempt hands out its bursts,
 * acceptReceiptInput matches the answers and releaseRetry frees the slot for the next message. On
 * the way in acceptIncoming authenticates a burst, compares it with the digests of earlier ones,
 * then feeds either the running reassembly or the replay of a completed message, and returns the
 * receipt to send. Both directions share the token and the keys, and installing session keys
 * changes how bootstrap bursts are treated.
 */
#include "core/nearby/pxp_audio_link.h"

#include <algorithm>

#include "core/crypto/crypto.h"

namespace obx::core::nearby {

namespace {

namespace code = pxp_audio_link_code;
using modem::PhyHeaderFields;
using modem::PhyKind;
using modem::PxpAudioError;

// Both numbers travel in 16-bit header fields. Message ids stop one short because 65535 is the id
// of turns.
constexpr int kMaxTxSeq = 65535;
constexpr int kMaxMessageId = 65534;

[[noreturn]] void linkFail(const char* errorCode, const std::string& message) {
  throw PxpAudioError(errorCode, message);
}

// Little-endian: the bytes 0x2c 0x01 give 300. The caller must have checked that at + 1 is inside
// the buffer.
int readU16(ByteView bytes, std::size_t at) { return bytes[at] | (bytes[at + 1] << 8); }

// Reads the fields of a 30-byte header as written (the modem already checked its CRC and rules;
// authentication covers the rest).
PhyHeaderFields parseLinkHeader(ByteView header) {
  // The fixed offsets below are read without further bounds checks, so the length has to be
  // settled first.
  if (header.size() != modem::kPhyHeaderBytes)
    linkFail(code::kHeaderInvalid, "Invalid audio link header length.");
  PhyHeaderFields f;
  f.profile = header[3];
  f.kind = header[4];
  // Callers cast this number to PhyKind, so values outside 1 to 5 must not get past here.
  if (f.kind < 1 || f.kind > 5) linkFail(code::kHeaderInvalid, "Unknown audio link kind.");
  f.flags = header[5];
  f.txSeq = readU16(header, 6);
  f.messageId = readU16(header, 8);
  f.sid.assign(header.begin() + 10, header.begin() + 22);
  f.fragmentIndex = header[22];
  f.fragmentCount = header[23];
  f.frameLen = readU16(header, 24);
  f.fragmentLen = readU16(header, 26);
  return f;
}

// Covers header, fragment and tag, so two bursts count as the same only when every byte agrees,
// including the flag that tells the key phase.
Bytes burstDigest(const PxpIncomingBurst& burst) {
  Bytes all = burst.header;
  all.insert(all.end(), burst.fragment.begin(), burst.fragment.end());
  all.insert(all.end(), burst.tag.begin(), burst.tag.end());
  return crypto::sha256(all);
}

// Leaves out txSeq, messageId and tag: completed messages are looked up by message id, and this
// digest tells whether a fragment still has the same position, frame length, flags and bytes. A
// frame length of 300 goes in as 0x2c, 0x01.
Bytes fragmentDigest(const PhyHeaderFields& f, ByteView fragment) {
  Bytes all = {static_cast<std::uint8_t>(f.fragmentIndex), static_cast<std::uint8_t>(f.fragmentCount),
               static_cast<std::uint8_t>(f.frameLen & 0xff), static_cast<std::uint8_t>(f.frameLen >> 8),
               static_cast<std::uint8_t>(f.flags)};
  all.insert(all.end(), fragment.begin(), fragment.end());
  return crypto::sha256(all);
}

// The phase is read from the header flag alone; authenticate then proves it, since the flag lies
// within the signed bytes.
PxpAuthPhase phaseOf(int flags) {
  return (flags & modem::kFlagSessionKeys) != 0 ? PxpAuthPhase::Session : PxpAuthPhase::Bootstrap;
}

// Tests the length alone; 32 bytes is also the output size of SHA-256.
void checkLinkKey(const crypto::SecretBytes& key) {
  if (key.size() != 32) linkFail(code::kLinkKeyInvalid, "Audio link keys must be non-extractable HMAC keys.");
}

}  // namespace

// The role decides who may speak first, so a working pair needs one link of each role. The attempt
// number must be 0, 1 or 2, and a bad option throws before any link exists.
PxpAudioLink::PxpAudioLink(PxpAudioLinkOptions options)
    : role_(options.role),
      profile_(options.profile),
      sid_(std::move(options.sid)),
      bootstrapTx_(std::move(options.bootstrapTx)),
      bootstrapRx_(std::move(options.bootstrapRx)),
      token_(options.role == PxpLinkRole::Responder) {
  if (profile_ != 1 && profile_ != 2)
    throw PxpAudioError("invalid_profile", "invalid audio profile: " + std::to_string(profile_));
  if (sid_.size() != modem::kSidBytes) linkFail(code::kLinkInvalid, "Audio link SID must be 12 bytes.");
  if (options.negotiationAttempt < 0 || options.negotiationAttempt > 2)
    linkFail(code::kLinkInvalid, "Invalid negotiation attempt.");
  checkLinkKey(bootstrapTx_);
  checkLinkKey(bootstrapRx_);
}

PxpAudioLink::~PxpAudioLink() { wipe(); }

// Buffers are overwritten before they are cleared or reset, because releasing memory does not
// erase it. The two digest caches hold no frame bytes and are just emptied.
void PxpAudioLink::wipe() {
  bootstrapTx_.wipe();
  bootstrapRx_.wipe();
  sessionTx_.reset();
  sessionRx_.reset();
  crypto::wipe(retainedFrame_);
  retainedFrame_.clear();
  if (retained_)
    for (auto& f : retained_->fragments) crypto::wipe(f.fragment);
  retained_.reset();
  if (reassembly_) crypto::wipe(reassembly_->bytes);
  if (duplicate_) crypto::wipe(duplicate_->bytes);
  reassembly_.reset();
  duplicate_.reset();
  seen_.clear();
  completed_.clear();
}

// Closing is final: no method sets closed_ back, and preparing or authenticating anything
// afterwards fails with link_invalid.
void PxpAudioLink::close() {
  closed_ = true;
  token_ = false;
  wipe();
}

// 65535 is still handed out; the call after it throws. The counter must not wrap, since the peer
// would take a reused tuple with other bytes for a conflict.
int PxpAudioLink::takeTxSeq() {
  if (nextTxSeq_ > kMaxTxSeq) linkFail(code::kSequenceExhausted, "Audio txSeq exhausted.");
  return nextTxSeq_++;
}

// Bootstrap keys exist from construction, session keys only after installSessionKeys, hence the
// throw. The result refers to a member, so it must not be held across a key change.
const crypto::SecretBytes& PxpAudioLink::keyFor(bool transmit, PxpAuthPhase phase) const {
  if (phase == PxpAuthPhase::Bootstrap) return transmit ? bootstrapTx_ : bootstrapRx_;
  const auto& key = transmit ? sessionTx_ : sessionRx_;
  if (!key) linkFail(code::kLinkKeyMissing, "Session audio link keys are not installed.");
  return *key;
}

// Builds every outgoing burst, receipts included. Profile, SID and phase flag are filled in before
// the header is encoded, because the MAC is taken over the encoded header without its CRC,
// followed by the fragment.
PxpLinkBurst PxpAudioLink::serialize(PhyHeaderFields fields, ByteView fragment, PxpAuthPhase phase) const {
  fields.profile = profile_;
  fields.sid = sid_;
  // The flag is only ever added here; a caller passing copied fields has to clear an old one
  // itself, as receiptFor does.
  if (phase == PxpAuthPhase::Session) fields.flags |= modem::kFlagSessionKeys;
  PxpLinkBurst burst;
  burst.header = modem::encodePhyHeader(fields);
  burst.fragment.assign(fragment.begin(), fragment.end());
  Bytes signedBytes(burst.header.begin(), burst.header.begin() + modem::kPhyHeaderCrcOffset);
  signedBytes.insert(signedBytes.end(), fragment.begin(), fragment.end());
  const Bytes mac = crypto::hmacSha256(keyFor(true, phase), signedBytes);
  burst.tag.assign(mac.begin(), mac.begin() + modem::kAuthTagBytes);
  burst.fields = std::move(fields);
  return burst;
}

// Retained messages are looked up before the token is checked, so a repeated request still gets
// its message after the last ack has taken the token away. The returned reference is valid only
// until the message is released or the link closed.
const PxpLinkMessage& PxpAudioLink::prepareSend(ByteView frame, const std::string& retryId, PxpAuthPhase phase) {
  if (closed_) linkFail(code::kLinkInvalid, "Audio link is closed.");
  if (retryId.empty()) linkFail(code::kRetryInvalid, "retryId is required.");
  if (frame.empty() || frame.size() > modem::kMaxFrameBytes)
    linkFail(code::kFrameTooLarge, "Audio parent frame must contain 1..4096 bytes.");
  if (retained_) {
    if (retained_->retryId == retryId && retained_->phase == phase && !retained_->turn &&
        std::equal(frame.begin(), frame.end(), retainedFrame_.begin(), retainedFrame_.end()))
      return *retained_;
    linkFail(code::kRetryConflict, "Occupied retryId received different parent bytes.");
  }
  if (!token_) linkFail(code::kTokenRequired, "Local peer does not own the audio token.");
  // Called for its throw alone: a missing key must show before a message id and sequence numbers
  // are spent.
  if (phase == PxpAuthPhase::Session) keyFor(true, phase);
  if (nextMessageId_ > kMaxMessageId) linkFail(code::kSequenceExhausted, "Audio messageId exhausted.");
  // Rounds up: 300 bytes give (300 + 191) / 192 = 2 fragments, 192 bytes give 1.
  const int count = static_cast<int>((frame.size() + modem::kMaxFragmentBytes - 1) / modem::kMaxFragmentBytes);
  // The whole range is checked in advance so that a message cannot run out of numbers halfway.
  // From 65530, six fragments end at 65535 and fit; seven are refused.
  if (nextTxSeq_ + count - 1 > kMaxTxSeq) linkFail(code::kSequenceExhausted, "Audio txSeq exhausted.");
  PxpLinkMessage message;
  message.retryId = retryId;
  message.phase = phase;
  message.messageId = nextMessageId_++;
  for (int i = 0; i < count; ++i) {
    const std::size_t begin = static_cast<std::size_t>(i) * modem::kMaxFragmentBytes;
    // For 300 bytes the second fragment begins at 192 and holds the remaining 108.
    const std::size_t length = std::min(modem::kMaxFragmentBytes, frame.size() - begin);
    PhyHeaderFields f;
    f.kind = static_cast<int>(PhyKind::Data);
    // Only the final fragment carries this flag; it ends the reassembly on the far side, and its
    // ack moves the token.
    f.flags = i == count - 1 ? modem::kFlagLastFragment : 0;
    f.txSeq = takeTxSeq();
    f.messageId = message.messageId;
    f.fragmentIndex = i;
    f.fragmentCount = count;
    f.frameLen = static_cast<int>(frame.size());
    f.fragmentLen = static_cast<int>(length);
    message.fragments.push_back(serialize(std::move(f), frame.subspan(begin, length), phase));
  }
  // Stored only once every burst is built, so a throw above leaves the slot free.
  retained_ = std::move(message);
  retainedFrame_.assign(frame.begin(), frame.end());
  attempts_.assign(static_cast<std::size_t>(count), 0);
  // From here on the flag tells whether a peer message was completed after this one was retained;
  // acceptReadyAsImplicitBootstrapReceipt depends on it.
  peerCompletedSinceRetain_ = false;
  return *retained_;
}

// A turn is a single burst without content that only hands over the token. All turns share one
// message id and differ by txSeq. Unlike prepareSend, asking again under the same retry id is
// refused while the turn is retained.
const PxpLinkMessage& PxpAudioLink::prepareTurn(const std::string& retryId, PxpAuthPhase phase) {
  if (closed_) linkFail(code::kLinkInvalid, "Audio link is closed.");
  if (retryId.empty()) linkFail(code::kRetryInvalid, "retryId is required.");
  if (!token_) linkFail(code::kTokenRequired, "Local peer does not own the audio token.");
  if (retained_) linkFail(code::kFrameInFlight, "An audio link message is already retained.");
  PhyHeaderFields f;
  f.kind = static_cast<int>(PhyKind::Turn);
  f.flags = modem::kFlagLastFragment;
  f.txSeq = takeTxSeq();
  f.messageId = modem::kTurnMessageId;
  f.fragmentIndex = 0;
  f.fragmentCount = 1;
  PxpLinkMessage message;
  message.retryId = retryId;
  message.phase = phase;
  message.turn = true;
  message.messageId = modem::kTurnMessageId;
  message.fragments.push_back(serialize(std::move(f), {}, phase));
  retained_ = std::move(message);
  retainedFrame_.clear();
  attempts_.assign(1, 0);
  peerCompletedSinceRetain_ = false;
  return *retained_;
}

// Each fragment has its own count, raised before the burst is handed out, so an attempt counts
// even if the transmission then fails. The token is not asked for, which lets a retained message
// be repeated after its last ack.
const PxpLinkBurst& PxpAudioLink::recordAttempt(const std::string& retryId, int fragmentIndex) {
  if (!retained_ || retained_->retryId != retryId || fragmentIndex < 0 ||
      fragmentIndex >= static_cast<int>(retained_->fragments.size()))
    linkFail(code::kRetryInvalid, "No matching retained audio fragment.");
  int& attempts = attempts_[static_cast<std::size_t>(fragmentIndex)];
  if (attempts >= kPxpMaxFragmentAttempts)
    linkFail(code::kRetryExhausted, "Audio fragment retry attempts exhausted.");
  ++attempts;
  return retained_->fragments[static_cast<std::size_t>(fragmentIndex)];
}

// An unknown or already released id does nothing, so a late call cannot drop a newer message kept
// under another id.
void PxpAudioLink::releaseRetry(const std::string& retryId) {
  if (!retained_ || retained_->retryId != retryId) return;
  crypto::wipe(retainedFrame_);
  retainedFrame_.clear();
  for (auto& f : retained_->fragments) crypto::wipe(f.fragment);
  retained_.reset();
  attempts_.clear();
}

// Both keys are checked before either is stored, so a bad one leaves the link as it was. Once they
// are in, bootstrap bursts are refused until beginBootstrapGrace sets a deadline.
void PxpAudioLink::installSessionKeys(crypto::SecretBytes tx, crypto::SecretBytes rx) {
  checkLinkKey(tx);
  checkLinkKey(rx);
  sessionTx_ = std::move(tx);
  sessionRx_ = std::move(rx);
}

// Reads the kind without authenticating anything. It suits choosing between acceptIncoming and
// acceptReceiptInput, which both do the real checks.
std::optional<PhyKind> PxpAudioLink::burstKind(ByteView header) {
  if (header.size() != modem::kPhyHeaderBytes || header[4] < 1 || header[4] > 5) return std::nullopt;
  return static_cast<PhyKind>(header[4]);
}

// Runs first in both accept methods and changes no state, so a burst that fails here leaves
// caches, token and reassembly untouched.
PhyHeaderFields PxpAudioLink::authenticate(const PxpIncomingBurst& burst) const {
  if (closed_) linkFail(code::kLinkInvalid, "Audio link is closed.");
  PhyHeaderFields f = parseLinkHeader(burst.header);
  if (f.profile != profile_ || f.sid != sid_ || f.fragmentLen != static_cast<int>(burst.fragment.size()) ||
      burst.tag.size() != modem::kAuthTagBytes)
    linkFail(code::kHeaderInvalid, "Audio link header does not match this attempt.");
  Bytes signedBytes(burst.header.begin(), burst.header.begin() + modem::kPhyHeaderCrcOffset);
  signedBytes.insert(signedBytes.end(), burst.fragment.begin(), burst.fragment.end());
  // The flag picks the key before it is verified; a flag altered on the way selects the wrong key
  // or breaks the MAC, and the burst fails either way.
  const Bytes mac = crypto::hmacSha256(keyFor(false, phaseOf(f.flags)), signedBytes);
  // The comparison takes the same time wherever the tags differ, and the tag length was settled
  // above.
  if (!crypto::constantTimeEqual(ByteView(mac).first(modem::kAuthTagBytes), burst.tag))
    linkFail(code::kAuthFailed, "Audio link HMAC failed.");
  return f;
}

// Echoes the received tuple, which the sender compares with its retained fragment. No txSeq is
// spent, so a repeated burst yields the same receipt again. The phase flag is cleared because
// serialize sets it from the phase argument.
PxpLinkBurst PxpAudioLink::receiptFor(const PhyHeaderFields& fields, PxpAuthPhase phase) {
  PhyHeaderFields f = fields;
  f.kind = static_cast<int>(PhyKind::Ack);
  f.fragmentLen = 0;
  f.flags &= ~modem::kFlagSessionKeys;
  return serialize(std::move(f), {}, phase);
}

// The order matters: authenticate, compare with earlier bursts, record, then act by kind. A throw
// after the burst is recorded also discards the receipt already prepared.
PxpIncomingResult PxpAudioLink::acceptIncoming(const PxpIncomingBurst& burst, std::int64_t nowMs) {
  const PhyHeaderFields f = authenticate(burst);
  const auto kind = static_cast<PhyKind>(f.kind);
  if (kind == PhyKind::Ack || kind == PhyKind::Nack)
    linkFail(code::kReceiptMisrouted, "Audio receipt must be processed by acceptReceipt.");
  const PxpAuthPhase phase = phaseOf(f.flags);
  const FragmentKey key{f.txSeq, f.messageId, f.fragmentIndex};
  const Bytes digest = burstDigest(burst);
  const auto seen = seen_.find(key);
  // Bootstrap bursts arriving after the key change must pass three gates: not closed, within the
  // deadline, and identical to one already seen. This comes before the insertion below, so a
  // refused burst takes no cache entry. A deadline of 10,000 still admits a burst at exactly
  // 10,000.
  if (phase == PxpAuthPhase::Bootstrap && sessionTx_) {
    if (bootstrapClosed_) linkFail(code::kBootstrapExpired, "Bootstrap audio authentication is closed.");
    if (!graceDeadline_ || nowMs > *graceDeadline_)
      linkFail(code::kBootstrapExpired, "Bootstrap audio authentication grace expired.");
    if (seen == seen_.end() || seen->second != digest)
      linkFail(code::kBootstrapExpired, "Only exact bootstrap duplicates are accepted after key transition.");
  }
  const bool repeat = seen != seen_.end();
  if (repeat && seen->second != digest)
    linkFail(code::kConflict, "Authenticated audio tuple carried conflicting bytes.");
  if (!repeat) {
    // Entries are never evicted, since a forgotten burst would look new. The limit of 3,520 equals
    // 160 messages of 22 fragments, the number a 4,096-byte frame needs.
    if (seen_.size() >= kPxpSeenFragmentLimit)
      linkFail(code::kResourceLimit, "Audio fragment digest cache exhausted.");
    seen_.emplace(key, digest);
  }

  PxpIncomingResult result;
  if (phase == PxpAuthPhase::Bootstrap && sessionTx_ && repeat) {
    // Within the grace a bootstrap repeat only gets its receipt: its message was handled before
    // the keys changed.
    result.duplicateFragment = true;
    if (kind != PhyKind::Abort) result.receipt = receiptFor(f, phase);
    return result;
  }
  // An abort is reported without a receipt and leaves token and reassembly alone; acting on it is
  // up to the caller.
  if (kind == PhyKind::Abort) {
    result.abortReceived = true;
    return result;
  }
  // The receipt uses the phase of the burst itself, because acceptReceiptInput compares the flags
  // and a receipt in another phase would not match.
  result.receipt = receiptFor(f, phase);
  if (kind == PhyKind::Turn) {
    result.turnReceived = true;
    // A repeated turn must not bring the token back, since this side may have passed it on in the
    // meantime.
    if (!repeat) token_ = true;
    result.duplicateFragment = repeat;
    return result;
  }

  const bool last = (f.flags & modem::kFlagLastFragment) != 0;
  const auto completed = completed_.find(f.messageId);
  // The message was delivered before. Its fragments are checked against the stored digests, and
  // the index is tested first so that the lookup stays in range.
  if (completed != completed_.end()) {
    const Completed& done = completed->second;
    if (f.fragmentIndex >= static_cast<int>(done.fragmentDigests.size()) ||
        done.fragmentDigests[static_cast<std::size_t>(f.fragmentIndex)] != fragmentDigest(f, burst.fragment))
      linkFail(code::kConflict, "Completed audio message was retransmitted with changed bytes.");
    result.duplicateFragment = true;
    if (last) token_ = true;
    // Only one replay is assembled at a time. Later fragments of another completed message just
    // get their receipt, while its index 0 would start a second replay and is refused.
    if (duplicate_ && duplicate_->messageId != f.messageId) {
      if (f.fragmentIndex == 0) linkFail(code::kReorder, "Only one ordered duplicate reassembly is allowed.");
      return result;
    }
    if (!duplicate_) {
      // A lone repeat (its receipt was lost) only gets the receipt again; a whole message sent
      // again starts at index 0 and is delivered once more, marked as a duplicate.
      if (f.fragmentIndex != 0) return result;
      duplicate_ = Reassembly{f.messageId, f.frameLen, f.fragmentCount, 0, {}, {}};
    }
    // Already taken in this replay, so appending it again would corrupt the bytes. A higher index
    // than expected means a gap, and the partial replay is dropped.
    if (f.fragmentIndex < duplicate_->next) return result;
    if (f.fragmentIndex > duplicate_->next) {
      duplicate_.reset();
      linkFail(code::kReorder, "Duplicate audio reassembly must start at zero.");
    }
    duplicate_->bytes.insert(duplicate_->bytes.end(), burst.fragment.begin(), burst.fragment.end());
    ++duplicate_->next;
    if (!last) return result;
    // Moved out and reset before the checks, so a throw does not leave a stale replay behind.
    Reassembly whole = std::move(*duplicate_);
    duplicate_.reset();
    if (whole.next != whole.fragmentCount)
      linkFail(code::kReorder, "Duplicate audio reassembly is incomplete.");
    // The replay must hash to the same frame as the first delivery before it is handed out again.
    if (crypto::sha256(whole.bytes) != done.frameDigest)
      linkFail(code::kConflict, "Duplicate audio parent digest changed.");
    result.delivery = PxpLinkDelivery{std::move(whole.bytes), true};
    return result;
  }

  // A fragment of the running message that was already appended: with next at 2, a repeat of index
  // 1 gets its receipt and nothing else.
  if (reassembly_ && reassembly_->messageId == f.messageId && f.fragmentIndex < reassembly_->next) {
    result.duplicateFragment = true;
    return result;
  }
  if (!reassembly_) {
    // A message can only be opened by its first fragment, whose frame length and count become the
    // values the later ones must agree with.
    if (f.fragmentIndex != 0) linkFail(code::kReorder, "Audio reassembly must start at zero.");
    reassembly_ = Reassembly{f.messageId, f.frameLen, f.fragmentCount, 0, {}, {}};
  } else if (reassembly_->messageId != f.messageId || reassembly_->frameLen != f.frameLen ||
             reassembly_->fragmentCount != f.fragmentCount || reassembly_->next != f.fragmentIndex) {
    linkFail(code::kReorder, "Audio fragments arrived out of order.");
  }
  reassembly_->bytes.insert(reassembly_->bytes.end(), burst.fragment.begin(), burst.fragment.end());
  ++reassembly_->next;
  // Kept per message so that a repeat can be told apart from changed bytes.
  reassembly_->digests.push_back(fragmentDigest(f, burst.fragment));
  // The last-fragment flag ends the message, so the collected length is compared with the
  // announced one below.
  if (!last) return result;
  Reassembly whole = std::move(*reassembly_);
  reassembly_.reset();
  if (static_cast<int>(whole.bytes.size()) != whole.frameLen || whole.bytes.size() > modem::kMaxFrameBytes)
    linkFail(code::kReassemblyInvalid, "Audio reassembly length mismatch.");
  if (completed_.size() >= kPxpCompletedMessageLimit)
    linkFail(code::kResourceLimit, "Audio completed-message cache exhausted.");
  // The hash is taken here because the bytes move into the delivery just below. Later repeats are
  // judged against this entry, which is why a full cache is an error and not a reason to drop old
  // ones.
  completed_.emplace(f.messageId, Completed{crypto::sha256(whole.bytes), std::move(whole.digests), whole.fragmentCount});
  token_ = true;
  peerCompletedSinceRetain_ = true;
  result.delivery = PxpLinkDelivery{std::move(whole.bytes), false};
  return result;
}

// Matches a receipt to one retained fragment. A nack changes nothing and leaves repeating to the
// caller; an ack does not release the message either, which takes releaseRetry.
PxpReceiptKind PxpAudioLink::acceptReceiptInput(const PxpIncomingBurst& burst) {
  const PhyHeaderFields f = authenticate(burst);
  const auto kind = static_cast<PhyKind>(f.kind);
  if (kind != PhyKind::Ack && kind != PhyKind::Nack) linkFail(code::kReceiptInvalid, "Audio receipt kind mismatch.");
  if (!retained_) linkFail(code::kReceiptInvalid, "No audio fragment awaits a receipt.");
  const auto match = std::find_if(retained_->fragments.begin(), retained_->fragments.end(), [&](const PxpLinkBurst& b) {
    // The flags are compared whole, so a receipt signed in the other key phase does not count.
    const PhyHeaderFields& r = b.fields;
    return r.txSeq == f.txSeq && r.messageId == f.messageId && r.fragmentIndex == f.fragmentIndex &&
           r.flags == f.flags && r.fragmentCount == f.fragmentCount && r.frameLen == f.frameLen;
  });
  if (match == retained_->fragments.end()) linkFail(code::kReceiptInvalid, "Audio receipt tuple does not match.");
  if (kind == PhyKind::Ack && (f.flags & modem::kFlagLastFragment) != 0) token_ = false;
  return kind == PhyKind::Ack ? PxpReceiptKind::Ack : PxpReceiptKind::Nack;
}

// The time must come from the same clock as the one given to acceptIncoming: started at 0, the
// deadline is 10,000.
void PxpAudioLink::beginBootstrapGrace(const std::string& finalRetryId, std::int64_t nowMs) {
  graceDeadline_ = nowMs + kPxpAudioBootstrapGraceMs;
  graceRetryId_ = finalRetryId;
}

std::optional<std::string> PxpAudioLink::acceptReadyAsImplicitBootstrapReceipt() {
  if (!retained_ || retained_->phase != PxpAuthPhase::Bootstrap) return std::nullopt;
  // When no grace was begun the stored id is empty and any retained bootstrap message qualifies;
  // otherwise only the named one does.
  if (!graceRetryId_.empty() && graceRetryId_ != retained_->retryId) return std::nullopt;
  // The receipt stands in for an ack that came before READY: the turn passed to the peer then, and
  // READY, once complete, gave it back.
  if (!peerCompletedSinceRetain_) token_ = false;
  // From now on even exact bootstrap repeats are refused once session keys are installed.
  bootstrapClosed_ = true;
  // Copied because releasing the message destroys the string it holds.
  std::string retryId = retained_->retryId;
  releaseRetry(retryId);
  return retryId;
}

// Ends the grace before its time: the closed flag refuses bootstrap repeats whatever the deadline
// was.
void PxpAudioLink::clearBootstrapGraceAfterReadyReceipt() {
  graceDeadline_.reset();
  bootstrapClosed_ = true;
}

}  // namespace obx::core::nearby
