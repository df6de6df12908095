/*
 * Runs one end of an encrypted, strictly ordered session over a frame transport, as coroutines.
 * The responder sends HELLO, the initiator verifies it, spends the bootstrap and answers ACK; both
 * then derive traffic keys from the exact bytes exchanged, and an encrypted READY opens the
 * session for data. After that, outgoing frames pass through sealFrame and incoming ones through
 * processIncoming, with at most one frame awaiting its receipt. clearSensitiveStateSync ends a
 * session: it works once, wipes the state and starts closing the transport, so a session object
 * serves for one run.
 */
#include "core/nearby/pxp_session.h"

#include <algorithm>

#include "core/crypto/crypto.h"
#include "core/nearby/pxp_error.h"
#include "core/util/encoding.h"

namespace obx::core::nearby {

namespace {

// received_ gains one entry per in-order frame and is emptied only by the wipe, so this also caps
// how many frames a session can accept: the 161st is refused.
constexpr std::size_t kMaxReceiveTableEntries = 160;
constexpr std::size_t kReceiveRateFrames = 10;
constexpr std::int64_t kReceiveRateWindowMs = 1000;
// Three waits go with three sends: the first send and a resend after each silent wait but the
// last.
constexpr int kMaxWaits = 3;
constexpr int kMaxHandshakeSends = 3;
constexpr std::uint16_t kErrorSequenceConflict = 2;
constexpr std::uint16_t kCloseDone = 0;

[[noreturn]] void fail(const char* code, const std::string& message) { throw pxpError(code, message); }

// Not a coroutine: the options are built here, outside any co_await expression, because g++ 12
// destroys brace-initialised temporaries of a co_await twice.
asio::awaitable<void> sendFrame(PxpFrameTransport& transport, Bytes frame, const std::string& retryId,
                                const char* authPhase) {
  return transport.send(std::move(frame), PxpSendOptions{retryId, authPhase});
}

// Wipes while the size still covers the content: clear() alone would leave the bytes in the
// buffer.
void zeroAndDrop(Bytes& bytes) {
  crypto::wipe(bytes);
  bytes.clear();
}

// A garbled frame counts as silence: receiveFrame turns these two codes into an empty result, and
// the caller spends one of its waits instead of ending the session.
bool isIgnorableTransportFailure(const std::exception& error) {
  const auto* pxp = dynamic_cast<const PxpError*>(&error);
  return pxp != nullptr && (pxp->code() == "decode_failed" || pxp->code() == "timeout");
}

// Rounds up, and an empty payload still takes one frame: kPxpChunkBytes + 1 bytes give 2 chunks, 0
// bytes give 1.
std::size_t chunkCountFor(std::size_t size) {
  return size == 0 ? 1 : (size + kPxpChunkBytes - 1) / kPxpChunkBytes;
}

}  // namespace

// The timer never runs out by itself; it serves only as something to wait on until set() cancels
// it.
PxpSignal::PxpSignal(asio::any_io_executor executor) : timer_(std::move(executor)) {
  timer_.expires_at(asio::steady_timer::time_point::max());
}

void PxpSignal::set() {
  // The flag goes first, so that a waiter woken by the cancel finds it set and leaves its loop. A
  // wait() begun later returns at once.
  set_ = true;
  timer_.cancel();
}

asio::awaitable<void> PxpSignal::wait() {
  while (!set_) {
    boost::system::error_code ignored;
    // Cancelling completes the wait with an error code, which is the normal wake-up here and must
    // not become an exception.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

PxpSessionRegistry::~PxpSessionRegistry() {
  // Sessions may outlive the registry. Without this their later wipe would call into a destroyed
  // object.
  for (PxpSession* session : sessions_) session->registry_ = nullptr;
}

void PxpSessionRegistry::clearAllPxpSessions() {
  // Wiping a session removes it from the set: work on a copy.
  const std::set<PxpSession*> live = sessions_;
  for (PxpSession* session : live) session->clearSensitiveStateSync();
}

// Wiping comes first because it is what adds the close signals to pendingCloses_. The list is
// swapped out before waiting, so a session wiped during the waits can add its signal without
// disturbing the loop; that one is left for the next call.
asio::awaitable<void> PxpSessionRegistry::awaitPxpSessionTeardowns() {
  clearAllPxpSessions();
  std::vector<std::shared_ptr<PxpSignal>> pending;
  pending.swap(pendingCloses_);
  for (auto& closed : pending) co_await closed->wait();
}

PxpSession::PxpSession(asio::any_io_executor executor, PxpSessionOptions options)
    : executor_(std::move(executor)),
      role_(options.role),
      bootstrap_(std::move(options.bootstrap)),
      transport_(std::move(options.transport)),
      caps_(options.caps),
      attempt_(options.negotiationAttempt),
      retryTimeoutMs_(options.retryTimeoutMs),
      claimBootstrap_(std::move(options.claimBootstrap)),
      now_(std::move(options.now)),
      onPhaseChange_(std::move(options.onPhaseChange)),
      registry_(options.registry) {
  if (!now_)
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  if (!claimBootstrap_) {
    SpentBootstrapStorage* storage = options.spentStorage;
    // Captures this and reads bootstrap_ only when called, so the session must stay at its
    // address. The storage pointer is not owned and must remain valid until the initiator's
    // handshake has made the claim.
    claimBootstrap_ = [this, storage] {
      return claimPxpBootstrapSpent(bootstrap_.wireBytes, bootstrap_.expiresAtSec, storage, now());
    };
  }
  if (options.onAppPayload) handlers_.push_back(std::move(options.onAppPayload));
  if (registry_) registry_->add(this);
}

// A session not yet wiped reports its final phase from here, so whatever onPhaseChange refers to
// must still exist. The transport's close goes on in the background after the object is gone.
PxpSession::~PxpSession() { clearSensitiveStateSync(); }

// Only the public half of the key pair goes into the fields. The caller has to keep keyPair and
// hand it to the initiator's handshake, since the shared secret cannot be formed without it.
PxpInitiatorBootstrap PxpSession::createInitiatorBootstrap(std::int64_t nowMs,
                                                           std::optional<std::uint8_t> caps,
                                                           std::optional<std::uint32_t> expiresAtSec,
                                                           std::optional<std::uint16_t> appHint) {
  PxpInitiatorBootstrap out{PxpBootstrapFields{}, crypto::PrivateKey::generate(crypto::KeyAlgorithm::X25519)};
  out.fields.initiatorPublicKey = pxpPublicKeyBytes(out.keyPair);
  out.fields.caps = caps.value_or(kPxpCapsDefault);
  out.fields.expiresAtSec =
      expiresAtSec ? *expiresAtSec : static_cast<double>((nowMs + kPxpBootstrapLifetimeMs) / 1000);
  out.fields.appHint = appHint.value_or(0);
  return out;
}

// Handlers run in the order added, after the one given in the options.
void PxpSession::registerAppPayloadHandler(PxpAppPayloadHandler handler) {
  handlers_.push_back(std::move(handler));
}

// The callback runs inside this call, after phase_ has changed, and is not called when the phase
// stays the same.
void PxpSession::setPhase(const std::string& phase) {
  if (phase_ == phase) return;
  phase_ = phase;
  if (onPhaseChange_) onPhaseChange_(phase);
}

// Called before each receive and each sealed frame, so the bootstrap's expiry limits the whole
// session and not just the handshake. The exact limit still counts as live; one millisecond later
// fails.
void PxpSession::checkLiveness() const {
  if (cleared_) fail("session_closed", "PXP session is closed.");
  const std::int64_t t = now();
  // Widened to 64 bits before multiplying: seconds since the epoch times 1000 do not fit in 32
  // bits.
  if (t > std::int64_t{bootstrap_.expiresAtSec} * 1000 + kPxpBootstrapGraceMs)
    fail("expired", "PXP bootstrap effective expiry has passed.");
  if (deadlineMs_ && t > *deadlineMs_) fail("timeout", "PXP session wall-clock timeout reached.");
}

void PxpSession::checkBootstrap() const {
  if (bootstrap_.wireBytes.size() != kPxpBootstrapWireBytes)
    fail("bootstrap_invalid", "PXP v2 session requires exact canonical bootstrap bytes.");
}

void PxpSession::startHandshake() {
  if (readyGate_) fail("attempt_after_ready", "Negotiation attempts must be monotonic 0, 1, 2.");
  if (attempt_ != lastAttempt_ + 1 || attempt_ > 2)
    fail("attempt_invalid", "Negotiation attempts must be monotonic 0, 1, 2.");
  lastAttempt_ = attempt_;
  const std::int64_t grace = std::int64_t{bootstrap_.expiresAtSec} * 1000 + kPxpBootstrapGraceMs;
  const std::int64_t deadline = std::min(now() + kPxpSessionLifetimeMs, grace);
  // An earlier deadline can only shrink: with 5000 already set, a new 8000 leaves 5000.
  deadlineMs_ = deadlineMs_ ? std::min(*deadlineMs_, deadline) : deadline;
}

// Serves for handshake frames sent and received alike. The first one is remembered and up to two
// repeats are allowed, the fourth call failing. Repeats must match byte for byte because both tags
// and the transcript hash cover the exact frames; a changed repeat would leave the two ends with
// different keys.
void PxpSession::countHandshakeFrame(const char* name, const Bytes& frame, int& count, Bytes& first) {
  if (count >= kMaxHandshakeSends) fail("handshake_budget", std::string(name) + " retry budget exceeded.");
  if (count > 0 && frame != first)
    fail("handshake_retry_changed", std::string(name) + " retry must be byte-identical.");
  if (count == 0) first = frame;
  ++count;
}

PxpDirection PxpSession::ownDirection() const {
  return role_ == PxpRole::Initiator ? PxpDirection::InitiatorToResponder
                                     : PxpDirection::ResponderToInitiator;
}

PxpDirection PxpSession::peerDirection() const {
  return role_ == PxpRole::Initiator ? PxpDirection::ResponderToInitiator
                                     : PxpDirection::InitiatorToResponder;
}

// Built only from values that stay fixed for a frame, so a resend carries the same id as the first
// send and releaseRetry can name it afterwards.
std::string PxpSession::retryIdFor(PxpFrameType type, std::uint64_t sequence) const {
  return std::to_string(attempt_) + ":" + roleName() + ":frame:" + std::to_string(static_cast<int>(type)) +
         ":" + std::to_string(sequence);
}

// Returns nothing when no usable frame came within the timeout; the caller decides whether to
// resend or give up.
asio::awaitable<std::optional<Bytes>> PxpSession::receiveFrame(std::int64_t timeoutMs) {
  checkLiveness();
  co_await transport_->yieldAudioToken();
  std::optional<Bytes> frame;
  try {
    frame = co_await transport_->receive(timeoutMs);
  } catch (const std::exception& error) {
    if (!isIgnorableTransportFailure(error)) throw;
  }
  // A lock may have wiped the session while it waited.
  if (cleared_) fail("session_closed", "PXP session is closed.");
  if (!frame) co_return std::nullopt;
  const std::int64_t t = now();
  // Sliding window: at t = 5000, arrivals at 4000 or earlier are dropped. If ten remain, the new
  // frame is the eleventh within a second and ends the receive with an error.
  while (!receiveTimes_.empty() && receiveTimes_.front() <= t - kReceiveRateWindowMs)
    receiveTimes_.pop_front();
  if (receiveTimes_.size() >= kReceiveRateFrames)
    fail("receive_rate", "PXP complete-frame receive rate exceeded.");
  receiveTimes_.push_back(t);
  co_return frame;
}

// ---- handshake ----

asio::awaitable<void> PxpSession::runResponderHandshake() {
  if (role_ != PxpRole::Responder) fail("invalid_role", "Responder role required.");
  checkBootstrap();
  std::exception_ptr failure;
  try {
    startHandshake();
    checkLiveness();
    keyPair_ = crypto::PrivateKey::generate(crypto::KeyAlgorithm::X25519);
    const Bytes ownPublicKey = pxpPublicKeyBytes(*keyPair_);
    bootstrapHash_ = pxpBootstrapHash(bootstrap_.wireBytes);
    {
      // The key for sending is passed first, then the one for receiving; the initiator passes them
      // the other way round. Both pointers die with this block, so openAudioLink has to take what
      // it needs before it returns.
      const PxpLinkKeys link =
          pxpBootstrapLinkKeys(bootstrapHash_, bootstrap_.bootstrapAuthenticator, attempt_);
      transport_->openAudioLink(
          {bootstrap_.sid, bootstrap_.audioProfile, role_, attempt_, &link.r2i, &link.i2r});
    }
    co_await transport_->connect();
    // The session may have been wiped while connect() was suspended. Going on would derive keys
    // from wiped bootstrap data.
    if (cleared_) fail("session_closed", "PXP session is closed.");

    crypto::SecretBytes shared = pxpX25519(*keyPair_, bootstrap_.initiatorPublicKey);
    const crypto::SecretBytes prk = pxpSessionPrk(bootstrapHash_, shared);
    // The raw agreement is needed only to make the PRK, so it is wiped at once.
    shared.wipe();
    const crypto::SecretBytes helloKey = pxpHelloKey(prk);
    const crypto::SecretBytes ackKey = pxpAckKey(prk);

    PxpHelloCore core;
    core.sid = bootstrap_.sidBytes;
    core.responderPublicKey = ownPublicKey;
    core.responderCaps = caps_;
    core.transport = kPxpTransportAudio;
    core.audioProfile = bootstrap_.audioProfile;
    core.phyRev = bootstrap_.phyRev;
    core.negotiationAttempt = attempt_;
    Bytes payload = encodePxpHelloCore(core);
    // The tag covers the core alone, so it is computed before being appended to the same buffer.
    const Bytes tag = pxpHelloTag(helloKey, bootstrapHash_, payload);
    payload.insert(payload.end(), tag.begin(), tag.end());
    helloFrame_ = encodePxpFrame({PxpFrameType::Hello, 0, payload});
    setPhase("await_ack");
    const std::string helloRetryId = std::to_string(attempt_) + ":responder:hello";
    countHandshakeFrame("HELLO", helloFrame_, helloCount_, firstHello_);
    co_await sendFrame(*transport_, helloFrame_, helloRetryId, "bootstrap");

    std::optional<Bytes> ack;
    // Sends at most three HELLOs: the one above and one after the first and second silent waits.
    // After the third silence the loop ends without another. A frame that is not an ACK ends the
    // handshake.
    for (int wait = 0; wait < kMaxWaits && !ack; ++wait) {
      ack = co_await receiveFrame(retryTimeoutMs_);
      if (!ack) {
        if (wait + 1 < kMaxWaits) {
          countHandshakeFrame("HELLO", helloFrame_, helloCount_, firstHello_);
          co_await sendFrame(*transport_, helloFrame_, helloRetryId, "bootstrap");
        }
        continue;
      }
      const PxpFrame parsed = parsePxpFrame(*ack);
      if (parsed.type != PxpFrameType::Ack) fail("handshake_failed", "Unexpected PXP handshake frame.");
    }
    if (!ack) fail("timeout", "PXP ACK timed out.");
    countHandshakeFrame("ACK", *ack, ackCount_, firstAck_);
    const PxpFrame ackFrame = parsePxpFrame(*ack);
    const ByteView ackCoreBytes = ByteView(ackFrame.payload).first(kPxpAckCoreBytes);
    const PxpAckCore ackCore = decodePxpAckCore(ackCoreBytes);
    if (ackCore.status != 0 || ackCore.sid != bootstrap_.sidBytes ||
        ackCore.transport != kPxpTransportAudio || ackCore.audioProfile != bootstrap_.audioProfile ||
        ackCore.phyRev != bootstrap_.phyRev || ackCore.negotiationAttempt != attempt_)
      fail("handshake_failed", "ACK values do not match authenticated HELLO.");
    // The tag covers helloFrame_ as well, which ties this ACK to the HELLO that was sent. The
    // fields compared above count for nothing until this check has passed.
    const Bytes expectedTag = pxpAckTag(ackKey, bootstrapHash_, helloFrame_, ackCoreBytes);
    // A constant-time comparison does not reveal through its duration how many leading bytes
    // matched.
    if (!crypto::constantTimeEqual(expectedTag, ByteView(ackFrame.payload).subspan(kPxpAckCoreBytes)))
      fail("handshake_failed", "ACK authentication failed.");
    // Kept only once authenticated. processIncoming compares later frames with it to drop repeats
    // of the ACK.
    ackFrame_ = *ack;

    // The hash needs both final frames, so traffic and link keys cannot exist earlier. The grace
    // period begun here is ended by applyControl when the receipt for READY arrives.
    transcriptHash_ = pxpTranscriptHash(bootstrap_.wireBytes, helloFrame_, ackFrame_);
    traffic_ = pxpTrafficMaterial(prk, transcriptHash_);
    transport_->releaseRetry(helloRetryId);
    transport_->installSessionLinkKeys(traffic_->r2iAudioKey, traffic_->i2rAudioKey, ownDirection());
    transport_->beginBootstrapAudioGrace(std::to_string(attempt_) + ":initiator:ack", now());

    co_await sendReadyControl();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    wipeAfterFailure();
    std::rethrow_exception(failure);
  }
}

asio::awaitable<void> PxpSession::sendReadyControl() {
  if (role_ != PxpRole::Responder) fail("ready_invalid", "Only the responder sends the first READY control.");
  if (readySent_) fail("ready_duplicate", "READY was already established.");
  // Set before the send because the receipt is processed inside it, and applyControl opens the
  // session only if it finds this flag.
  readySent_ = true;
  co_await sendEncrypted(PxpFrameType::Control, encodePxpControl({PxpControlKind::Ready}), true, 0);
}

// keyPair must be the one whose public half is in the bootstrap; otherwise the two ends derive
// different secrets and the HELLO tag does not match. HELLO is awaited once: the initiator has
// nothing to resend at that point.
asio::awaitable<void> PxpSession::runInitiatorHandshake(crypto::PrivateKey keyPair) {
  if (role_ != PxpRole::Initiator) fail("invalid_role", "Initiator role required.");
  checkBootstrap();
  std::exception_ptr failure;
  std::shared_ptr<PxpSignal> ackSent;
  try {
    startHandshake();
    checkLiveness();
    keyPair_ = std::move(keyPair);
    bootstrapHash_ = pxpBootstrapHash(bootstrap_.wireBytes);
    {
      const PxpLinkKeys link =
          pxpBootstrapLinkKeys(bootstrapHash_, bootstrap_.bootstrapAuthenticator, attempt_);
      transport_->openAudioLink(
          {bootstrap_.sid, bootstrap_.audioProfile, role_, attempt_, &link.i2r, &link.r2i});
    }
    co_await transport_->connect();
    if (cleared_) fail("session_closed", "PXP session is closed.");
    setPhase("await_hello");

    std::optional<Bytes> hello = co_await receiveFrame(retryTimeoutMs_);
    if (!hello) fail("timeout", "PXP HELLO timed out.");
    const PxpFrame helloFrame = parsePxpFrame(*hello);
    if (helloFrame.type != PxpFrameType::Hello) fail("handshake_failed", "Unexpected PXP handshake frame.");
    countHandshakeFrame("HELLO", *hello, helloCount_, firstHello_);
    const ByteView helloCoreBytes = ByteView(helloFrame.payload).first(kPxpHelloCoreBytes);
    const PxpHelloCore core = decodePxpHelloCore(helloCoreBytes);
    // The audio bit must be set in both capability masks; one side offering it is not enough.
    if (core.sid != bootstrap_.sidBytes || core.transport != kPxpTransportAudio ||
        core.audioProfile != bootstrap_.audioProfile || core.phyRev != bootstrap_.phyRev ||
        core.negotiationAttempt != attempt_ || (core.responderCaps & bootstrap_.caps & kPxpCapAudio) == 0)
      fail("handshake_failed", "HELLO values do not match the bootstrap.");

    crypto::SecretBytes shared = pxpX25519(*keyPair_, core.responderPublicKey);
    const crypto::SecretBytes prk = pxpSessionPrk(bootstrapHash_, shared);
    shared.wipe();
    const crypto::SecretBytes helloKey = pxpHelloKey(prk);
    const crypto::SecretBytes ackKey = pxpAckKey(prk);
    const Bytes expectedTag = pxpHelloTag(helloKey, bootstrapHash_, helloCoreBytes);
    if (!crypto::constantTimeEqual(expectedTag, ByteView(helloFrame.payload).subspan(kPxpHelloCoreBytes)))
      fail("handshake_failed", "HELLO authentication failed.");
    helloFrame_ = *hello;

    // Claimed after the HELLO tag has been verified, so a garbled or foreign HELLO does not use up
    // the bootstrap, and before the ACK goes out, so no peer gets an answer for one already spent.
    if (!claimed_) {
      if (!claimBootstrap_()) fail("bootstrap_spent", "PXP bootstrap was already spent.");
      claimed_ = true;
    }

    PxpAckCore ackCore;
    ackCore.sid = bootstrap_.sidBytes;
    ackCore.status = 0;
    ackCore.audioProfile = bootstrap_.audioProfile;
    ackCore.phyRev = bootstrap_.phyRev;
    ackCore.negotiationAttempt = attempt_;
    Bytes payload = encodePxpAckCore(ackCore);
    const Bytes tag = pxpAckTag(ackKey, bootstrapHash_, helloFrame_, payload);
    payload.insert(payload.end(), tag.begin(), tag.end());
    ackFrame_ = encodePxpFrame({PxpFrameType::Ack, 0, payload});
    transcriptHash_ = pxpTranscriptHash(bootstrap_.wireBytes, helloFrame_, ackFrame_);
    traffic_ = pxpTrafficMaterial(prk, transcriptHash_);
    // Session link keys go in now, yet the ACK below is still sent in the "bootstrap" phase: the
    // peer can derive the session keys only after it has the ACK.
    transport_->installSessionLinkKeys(traffic_->i2rAudioKey, traffic_->r2iAudioKey, ownDirection());

    const std::string ackRetryId = std::to_string(attempt_) + ":initiator:ack";
    countHandshakeFrame("ACK", ackFrame_, ackCount_, firstAck_);
    // The ACK goes out while READY is awaited: on a half-duplex link its sending ends only when
    // the peer answers.
    ackSent = std::make_shared<PxpSignal>(executor_);
    // The coroutine owns its frame and a share of the transport, so it does not touch the session
    // even if that is wiped meanwhile. A send error is dropped here and shows up as a missing
    // READY; the signal is set either way.
    asio::co_spawn(
        executor_,
        [transport = transport_, frame = ackFrame_, ackRetryId]() -> asio::awaitable<void> {
          co_await sendFrame(*transport, frame, ackRetryId, "bootstrap");
        },
        [ackSent](std::exception_ptr) { ackSent->set(); });

    // Only silence advances the counter. With an audio link the first silence is final; without
    // one the ACK is resent, up to three sends in total. Repeated HELLOs do not count as waits,
    // but countHandshakeFrame limits them, so they cannot keep the loop going.
    for (int wait = 0; wait < kMaxWaits && !readyReceived_;) {
      std::optional<Bytes> frame = co_await receiveFrame(retryTimeoutMs_);
      if (!frame) {
        if (transport_->hasAudioLink()) fail("timeout", "PXP READY timed out.");
        ++wait;
        if (wait < kMaxWaits) {
          countHandshakeFrame("ACK", ackFrame_, ackCount_, firstAck_);
          co_await sendFrame(*transport_, ackFrame_, ackRetryId, "bootstrap");
        }
        continue;
      }
      if (!frame->empty() && (*frame)[0] == static_cast<std::uint8_t>(PxpFrameType::Hello)) {
        countHandshakeFrame("HELLO", *frame, helloCount_, firstHello_);
        if (!transport_->hasAudioLink()) {
          countHandshakeFrame("ACK", ackFrame_, ackCount_, firstAck_);
          co_await sendFrame(*transport_, ackFrame_, ackRetryId, "bootstrap");
        }
        continue;
      }
      co_await processIncoming(std::move(*frame));
    }
    if (!readyReceived_) fail("not_ready", "Authenticated READY was not received.");
    // READY can arrive before the background send has returned. Waiting here keeps that send from
    // overlapping with what the caller sends next.
    co_await ackSent->wait();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    wipeAfterFailure();
    std::rethrow_exception(failure);
  }
}

// ---- sending ----

Bytes PxpSession::sealFrame(PxpFrameType type, ByteView plaintext, std::size_t appBytes) {
  checkLiveness();
  if (!traffic_) fail("not_ready", "PXP traffic keys are unavailable.");
  if (transcriptHash_.empty()) fail("not_ready", "PXP transcript is unavailable.");
  const std::uint64_t sequence = sendSequence_;
  if (sequence == UINT64_MAX) fail("sequence_wrap", "PXP sequence cannot wrap.");
  // The header states the encrypted length, which includes the GCM tag, so the limit is tested on
  // that sum.
  const std::size_t length = plaintext.size() + kPxpTagBytes;
  if (length > kPxpMaxPayloadBytes) fail("frame_too_large", "PXP frame exceeds the 4096-byte limit.");
  const Bytes header = encodePxpFrameHeader(type, sequence, static_cast<std::uint32_t>(length));
  // Checked before anything is committed: a refused frame leaves budget and sequence as they were.
  sendBudget_.check(type, sequence, kPxpFrameHeaderBytes + length, appBytes);
  sendBudget_.commit(type, kPxpFrameHeaderBytes + length, appBytes);
  // Advanced before encrypting, so a failure further on loses a number and does not reuse it.
  ++sendSequence_;
  const bool initiator = role_ == PxpRole::Initiator;
  const crypto::SecretBytes& key = initiator ? traffic_->i2rKey : traffic_->r2iKey;
  const Bytes& prefix = initiator ? traffic_->i2rNoncePrefix : traffic_->r2iNoncePrefix;
  Bytes frame = header;
  // The header travels in the clear but is authenticated along with the transcript hash, so a
  // frame with an altered header, or from another handshake, fails to decrypt.
  const Bytes sealed = crypto::aesGcmEncrypt(key, pxpFrameNonce(prefix, sequence), plaintext,
                                             pxpFrameAad(transcriptHash_, header));
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  return frame;
}

// An acknowledgeable frame returns only after its receipt; others are sent once and not waited
// for. Just one frame may await a receipt, so a payload handler that sends data while this end is
// itself waiting gets frame_in_flight. An error here, even one from the transport, wipes the
// session.
asio::awaitable<void> PxpSession::sendEncrypted(PxpFrameType type, Bytes plaintext, bool acknowledgeable,
                                                std::size_t appBytes) {
  std::exception_ptr failure;
  try {
    if (acknowledgeable && inFlight_)
      fail("frame_in_flight", "An acknowledgeable frame is already in flight.");
    // Read before sealFrame advances the counter, so this is the number the frame will carry.
    const std::uint64_t sequence = sendSequence_;
    Bytes frame = sealFrame(type, plaintext, appBytes);
    crypto::wipe(plaintext);
    if (acknowledgeable)
      co_await sendAcknowledgeable(std::move(frame), sequence, type);
    else {
      const std::string retryId = retryIdFor(type, sequence);
      co_await sendFrame(*transport_, std::move(frame), retryId, "session");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    wipeAfterFailure();
    std::rethrow_exception(failure);
  }
}

// Sends, then processes whatever comes in until applyControl clears inFlight_ on the matching
// receipt. Incoming data is therefore handled while waiting. Silent waits add up and are not reset
// by other traffic; the third one ends in a timeout.
asio::awaitable<void> PxpSession::sendAcknowledgeable(Bytes frame, std::uint64_t sequence,
                                                      PxpFrameType type) {
  const std::string retryId = retryIdFor(type, sequence);
  // inFlight_ gets its own copy of the bytes, which applyControl wipes, while resends here use the
  // local frame. Resends repeat the sealed bytes and take no new sequence number.
  inFlight_ = InFlight{sequence, frame, retryId};
  co_await sendFrame(*transport_, frame, retryId, "session");
  int emptyWaits = 0;
  while (inFlight_ && inFlight_->sequence == sequence) {
    if (emptyWaits >= kMaxWaits) fail("timeout", "PXP receipt timed out.");
    std::optional<Bytes> incoming = co_await receiveFrame(retryTimeoutMs_);
    if (!incoming) {
      ++emptyWaits;
      if (emptyWaits < kMaxWaits) co_await sendFrame(*transport_, frame, retryId, "session");
      continue;
    }
    co_await processIncoming(std::move(*incoming));
  }
  transport_->releaseRetry(retryId);
}

// Pieces go out one at a time, each waiting for its receipt. A payload of 2 * kPxpChunkBytes + 1
// bytes makes three enveloped pieces, the last holding 1 byte; one that fits a single piece is
// sent without an envelope.
asio::awaitable<void> PxpSession::sendAppPayload(Bytes payload) {
  if (!readyGate_) fail("not_ready", "Cannot send DATA before authenticated READY.");
  if (payload.size() > kPxpMaxAppPayloadBytes)
    fail("resource_limit", "PXP application payload exceeds 64 KB.");
  const std::size_t count = chunkCountFor(payload.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = i * kPxpChunkBytes;
    const std::size_t end = std::min(payload.size(), begin + kPxpChunkBytes);
    const ByteView piece = ByteView(payload).subspan(begin, end - begin);
    Bytes plaintext = count == 1 ? Bytes(piece.begin(), piece.end())
                                 : encodePxpChunkEnvelope(static_cast<std::uint32_t>(i),
                                                          static_cast<std::uint32_t>(count), piece);
    // Taken before the move empties plaintext. The envelope bytes count towards the budget too.
    const std::size_t appBytes = plaintext.size();
    co_await sendEncrypted(PxpFrameType::Data, std::move(plaintext), true, appBytes);
  }
  crypto::wipe(payload);
}

// Returns once the peer has acknowledged the close; the wipe must come after that, since it
// discards the keys needed to read the receipt.
asio::awaitable<void> PxpSession::sendDone() {
  co_await sendEncrypted(PxpFrameType::Control, encodePxpControl({PxpControlKind::Close, {}, 0, kCloseDone}),
                         true, 0);
  running_ = false;
  clearSensitiveStateSync("done");
}

// ---- receiving ----

asio::awaitable<void> PxpSession::processIncoming(Bytes frame) {
  // A late repeat of the ACK is dropped. It is not an encrypted frame and must not reach the
  // sequence logic.
  if (role_ == PxpRole::Responder && phase_ == "await_ack" && !ackFrame_.empty() && frame == ackFrame_)
    co_return;
  const PxpFrame parsed = parsePxpFrame(frame, true);
  if (parsed.sequence < receiveNext_) {
    const auto known = received_.find(parsed.sequence);
    // A repeat must hash to the digest stored when the frame was first accepted, so it needs no
    // second decryption and its handler does not run again.
    if (known == received_.end() || known->second.digest != crypto::sha256(frame)) {
      if (!inFlight_) {
        // Tell the peer before failing; whether that frame arrives does not change the outcome.
        try {
          const std::uint64_t sequence = sendSequence_;
          Bytes error =
              sealFrame(PxpFrameType::Control,
                        encodePxpControl({PxpControlKind::Error, {}, 0, kErrorSequenceConflict}), 0);
          inFlight_ = InFlight{sequence, error, retryIdFor(PxpFrameType::Control, sequence)};
          co_await sendFrame(*transport_, std::move(error), inFlight_->retryId, "session");
        } catch (const std::exception&) {
        }
      }
      clearSensitiveStateSync("error");
      fail("sequence_conflict", "A stale sequence carried different serialized bytes.");
    }
    // Empty when the frame's handler is still running, or when its kind gets no receipt. Resending
    // the stored bytes uses no new sequence number.
    if (!known->second.receipt.empty()) {
      const std::string retryId = retryIdFor(PxpFrameType::Control, parsed.sequence) + ":receipt";
      co_await sendFrame(*transport_, known->second.receipt, retryId, "session");
    }
    co_return;
  }
  if (parsed.sequence > receiveNext_) {
    // Sent as not acknowledgeable, so it can go out while another frame is in flight.
    PxpControl nack{PxpControlKind::Nack, peerDirection(), receiveNext_, 0};
    co_await sendEncrypted(PxpFrameType::Control, encodePxpControl(nack), false, 0);
    co_return;
  }
  std::exception_ptr failure;
  try {
    co_await processInOrder(frame, parsed);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    wipeAfterFailure();
    std::rethrow_exception(failure);
  }
}

asio::awaitable<void> PxpSession::processInOrder(const Bytes& frame, const PxpFrame& parsed) {
  if (!traffic_) fail("not_ready", "PXP traffic keys are unavailable.");
  // Incoming frames use the peer's direction: the responder decrypts with the initiator's key and
  // prefix, the reverse of sealFrame.
  const bool fromInitiator = role_ == PxpRole::Responder;
  const crypto::SecretBytes& key = fromInitiator ? traffic_->i2rKey : traffic_->r2iKey;
  const Bytes& prefix = fromInitiator ? traffic_->i2rNoncePrefix : traffic_->r2iNoncePrefix;
  const ByteView header = ByteView(frame).first(kPxpFrameHeaderBytes);
  Bytes plaintext;
  try {
    plaintext = crypto::aesGcmDecrypt(key, pxpFrameNonce(prefix, parsed.sequence), parsed.payload,
                                      pxpFrameAad(transcriptHash_, header));
  } catch (const std::exception&) {
    fail("decrypt_failed", "Could not authenticate the PXP frame.");
  }
  std::optional<PxpControl> control;
  if (parsed.type == PxpFrameType::Control) control = parsePxpControl(plaintext);
  const std::size_t appBytes = parsed.type == PxpFrameType::Data ? plaintext.size() : 0;
  // Comes after decryption, so a frame that fails authentication does not reach the budget or the
  // table.
  receiveBudget_.check(parsed.type, parsed.sequence, frame.size(), appBytes);
  if (received_.size() >= kMaxReceiveTableEntries)
    fail("resource_limit", "PXP receipt/digest table limit reached.");

  // Receipts and NACKs get no receipt themselves, or two peers would acknowledge each other
  // without end.
  const bool needsReceipt =
      parsed.type == PxpFrameType::Data ||
      (control && control->kind != PxpControlKind::Receipt && control->kind != PxpControlKind::Nack);

  // The frame counts as received before its handler runs: a frame the peer sends meanwhile (the
  // receipt of what the handler sends) is in order, and a repeat of this one is stale and waits for
  // the receipt below.
  receiveBudget_.commit(parsed.type, frame.size(), appBytes);
  received_[parsed.sequence] = Received{crypto::sha256(frame), {}};
  ++receiveNext_;
  std::exception_ptr failure;
  try {
    if (parsed.type == PxpFrameType::Data)
      co_await applyData(plaintext);
    else
      co_await applyControl(*control);
  } catch (...) {
    failure = std::current_exception();
  }
  // Wiped before rethrowing, so that it happens on failure as well.
  crypto::wipe(plaintext);
  if (failure) std::rethrow_exception(failure);

  // The receipt takes its sequence number now, after the handler: whatever the handler sent (a
  // reciprocal invite) went out before it, in sequence as on the air.
  if (needsReceipt && !cleared_) {
    const std::uint64_t receiptSequence = sendSequence_;
    Bytes receipt = sealFrame(PxpFrameType::Control,
                              encodePxpControl({PxpControlKind::Receipt, peerDirection(), parsed.sequence, 0}), 0);
    // Stored before the send suspends, so a repeat arriving meanwhile is answered with the same
    // bytes.
    received_[parsed.sequence].receipt = receipt;
    const std::string retryId = retryIdFor(PxpFrameType::Control, receiptSequence);
    co_await sendFrame(*transport_, receipt, retryId, "session");
  }
}

// A chunked payload is collected across calls and reaches the handlers when its last piece is in.
// Of three chunks, the first two calls return early after storing their piece and the third joins
// them.
asio::awaitable<void> PxpSession::applyData(const Bytes& plaintext) {
  if (!readyGate_) fail("not_ready", "Cannot accept DATA before authenticated READY.");
  Bytes whole;
  if (isPxpChunkEnvelope(plaintext)) {
    PxpChunkEnvelope chunk = parsePxpChunkEnvelope(plaintext);
    // Chunk 0 starts over and discards an unfinished set; a later chunk must agree with the count
    // it announced.
    if (chunk.chunkIndex == 0) {
      for (auto& [index, bytes] : chunks_) zeroAndDrop(bytes);
      chunks_.clear();
      chunkCount_ = chunk.chunkCount;
    } else if (!chunkCount_ || *chunkCount_ != chunk.chunkCount) {
      fail("app_payload_invalid", "PXP chunk sequence is invalid.");
    }
    chunks_[chunk.chunkIndex] = std::move(chunk.bytes);
    if (chunks_.size() < *chunkCount_) co_return;
    // Joined by index and not by arrival. The size test alone does not prove the set complete: for
    // a count of 2, indexes 0 and 5 would pass it, and the lookup of 1 would fail.
    for (std::uint16_t i = 0; i < *chunkCount_; ++i) {
      auto piece = chunks_.find(i);
      if (piece == chunks_.end()) throw core::Error("Missing PXP chunk.");
      whole.insert(whole.end(), piece->second.begin(), piece->second.end());
      zeroAndDrop(piece->second);
    }
    chunks_.clear();
    chunkCount_.reset();
  } else {
    whole = plaintext;
  }
  const PxpAppPayload payload = decodePxpAppPayload(whole);
  crypto::wipe(whole);
  // Handlers run one after another, and the receipt follows the last. The sender therefore waits
  // for them, and a slow handler uses up its retry waits. One that throws ends the session.
  for (const auto& handler : handlers_) co_await handler(payload);
}

// Exceptions thrown here pass through processInOrder to processIncoming, which wipes the session.
asio::awaitable<void> PxpSession::applyControl(const PxpControl& control) {
  switch (control.kind) {
    case PxpControlKind::Receipt: {
      // The direction in a receipt or NACK is that of the frame it refers to, so it has to be our
      // own.
      if (control.direction != ownDirection())
        fail("receipt_invalid", "Receipt direction does not match local outgoing traffic.");
      if (!inFlight_ || inFlight_->sequence != control.sequence)
        fail("receipt_invalid", "Receipt does not match the in-flight frame.");
      transport_->releaseRetry(inFlight_->retryId);
      zeroAndDrop(inFlight_->bytes);
      inFlight_.reset();
      if (role_ == PxpRole::Responder) {
        transport_->clearBootstrapAudioGrace();
        // The receipt of our READY opens the session for data.
        if (readySent_ && !readyGate_) {
          // The initiator opened its side on READY and sends this receipt before its data.
          // In-order processing means the gate here is open when that data is applied.
          readyGate_ = true;
          setPhase("ready");
        }
      }
      co_return;
    }
    case PxpControlKind::Nack:
      if (control.direction != ownDirection())
        fail("receipt_invalid", "Receipt direction does not match local outgoing traffic.");
      if (!inFlight_) fail("no_frame_in_flight", "No frame is available for retry.");
      // Resends the sealed frame unchanged; it stays in flight until its receipt comes.
      co_await sendFrame(*transport_, inFlight_->bytes, inFlight_->retryId, "session");
      co_return;
    case PxpControlKind::Ready:
      if (role_ != PxpRole::Initiator || readyReceived_)
        fail("ready_duplicate", "Unexpected or duplicate READY control.");
      // The peer sends READY only after accepting the ACK, so READY proves the ACK arrived and its
      // retry can be released.
      transport_->acceptReadyAsImplicitAudioReceipt();
      transport_->releaseRetry(std::to_string(attempt_) + ":initiator:ack");
      readyReceived_ = true;
      readyGate_ = true;
      setPhase("ready");
      co_return;
    case PxpControlKind::Close:
      if (!readyGate_) fail("not_ready", "Authenticated READY is required first.");
      // Only stops the loop. The keys are still needed for the receipt of this frame, and
      // runExchangeLoop wipes after that has gone out.
      running_ = false;
      setPhase("done");
      co_return;
    case PxpControlKind::Error:
      if (!readyGate_) fail("not_ready", "Authenticated READY is required first.");
      if (control.value == kErrorSequenceConflict)
        fail("sequence_conflict", "Peer reported a sequence conflict.");
      fail("remote_error", "Peer terminated the PXP session.");
  }
}

// ---- loop and lifetime ----

asio::awaitable<void> PxpSession::runExchangeLoop() {
  checkLiveness();
  setPhase("exchanging");
  running_ = true;
  while (running_) {
    std::optional<Bytes> frame = co_await receiveFrame(kPxpSessionIdleTimeoutMs);
    if (!frame) {
      wipeAfterFailure();
      fail("timeout", "PXP session idle timeout reached.");
    }
    co_await processIncoming(std::move(*frame));
  }
  clearSensitiveStateSync("done");
}

// One step for a caller that drives its own exchange. Silence gives false and leaves the session
// usable, unlike in runExchangeLoop.
asio::awaitable<bool> PxpSession::processNextFrame(std::int64_t timeoutMs) {
  checkLiveness();
  if (!readyGate_) fail("not_ready", "Authenticated READY is required first.");
  std::optional<Bytes> frame = co_await receiveFrame(timeoutMs);
  if (!frame) co_return false;
  co_await processIncoming(std::move(*frame));
  co_return true;
}

asio::awaitable<void> PxpSession::runInitiator(crypto::PrivateKey keyPair) {
  // An asio awaitable does not start until awaited, so the handshake built here runs inside
  // closingOnFailure and its errors are caught there.
  co_await closingOnFailure(handshakeThenLoop(runInitiatorHandshake(std::move(keyPair))));
}

asio::awaitable<void> PxpSession::runResponder() {
  co_await closingOnFailure(handshakeThenLoop(runResponderHandshake()));
}

asio::awaitable<void> PxpSession::handshakeThenLoop(asio::awaitable<void> handshake) {
  co_await std::move(handshake);
  co_await runExchangeLoop();
}

// A catch block cannot contain co_await, so the exception is carried out of it first. The caller
// sees the original error once the transport's close has ended.
asio::awaitable<void> PxpSession::closingOnFailure(asio::awaitable<void> work) {
  std::exception_ptr failure;
  try {
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await close();
    std::rethrow_exception(failure);
  }
}

// May be called repeatedly: the wipe runs once, and later calls wait on the same signal or find it
// already set.
asio::awaitable<void> PxpSession::close() {
  clearSensitiveStateSync();
  if (transportClosed_) co_await transportClosed_->wait();
}

// Keeps the phase of an earlier wipe, such as "done", from being replaced by "error".
void PxpSession::wipeAfterFailure() {
  if (!cleared_) clearSensitiveStateSync("error");
}

// Never suspends, so the registry can wipe all its sessions in one go. Coroutines still waiting
// find cleared_ set when they resume and fail with session_closed.
void PxpSession::clearSensitiveStateSync(const std::string& phase) {
  if (cleared_) return;
  // Set first, so that a call back into this method from onPhaseChange returns at once.
  cleared_ = true;
  running_ = false;
  zeroAndDrop(bootstrapHash_);
  zeroAndDrop(transcriptHash_);
  zeroAndDrop(helloFrame_);
  zeroAndDrop(ackFrame_);
  zeroAndDrop(firstHello_);
  zeroAndDrop(firstAck_);
  traffic_.reset();  // SecretBytes wipe themselves; the prefixes are plain bytes
  keyPair_.reset();
  for (auto& [index, bytes] : chunks_) zeroAndDrop(bytes);
  chunks_.clear();
  chunkCount_.reset();
  // Wiped before the reset, which would free the bytes without erasing them.
  if (inFlight_) zeroAndDrop(inFlight_->bytes);
  inFlight_.reset();
  for (auto& [sequence, entry] : received_) {
    zeroAndDrop(entry.digest);
    zeroAndDrop(entry.receipt);
  }
  received_.clear();
  // Restarting at 0 repeats no nonce, because the keys are gone and checkLiveness refuses to seal
  // more frames.
  sendSequence_ = 0;
  receiveNext_ = 0;
  sendBudget_.reset();
  receiveBudget_.reset();
  receiveTimes_.clear();
  crypto::wipe(bootstrap_.wireBytes);
  crypto::wipe(bootstrap_.sidBytes);
  crypto::wipe(bootstrap_.bootstrapAuthenticator);
  crypto::wipe(bootstrap_.initiatorPublicKey);
  // The callback runs after the wipe, so an observer sees a session that already refuses work.
  setPhase(phase);
  if (registry_) registry_->remove(this);
  if (transport_) {
    transportClosed_ = std::make_shared<PxpSignal>(executor_);
    // Lets awaitPxpSessionTeardowns wait for this close even after the session has been destroyed.
    if (registry_) registry_->pendingCloses_.push_back(transportClosed_);
    // The transport closes in the background; its failure changes nothing for a wiped session.
    asio::co_spawn(
        executor_, [transport = transport_]() -> asio::awaitable<void> { co_await transport->close(); },
        [closed = transportClosed_](std::exception_ptr) { closed->set(); });
  }
}

}  // namespace obx::core::nearby
