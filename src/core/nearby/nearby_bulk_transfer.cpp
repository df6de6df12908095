/*
 * Carries attachments from one end to the other: a sound session negotiates a data channel, and
 * encrypted chunk frames then travel on it. The sender is one straight coroutine, while the
 * receiver reacts to payloads and channel callbacks and is wound up once its session ends. On the
 * receiving side the bulk-ready payload has to come after the others, since it needs the manifest
 * left by the candidate and the channel that the offer led to. Peer callbacks hand over their
 * results by filling shared state and setting a signal, which the coroutines wait on with a time
 * limit.
 */
#include "core/nearby/nearby_bulk_transfer.h"

#include "core/codec/chunk_frame.h"
#include "core/contacts/v2v_crypto.h"
#include "core/crypto/crypto.h"
#include "core/nearby/pxp_error.h"
#include "core/util/error.h"

namespace obx::core::nearby {

namespace {

constexpr const char* kWebrtcFailed = "webrtc_failed";

// What a peer's callback answered, and the signal its waiter sleeps on.
template <typename T>
struct BulkCallback {
  // Users make this with make_shared and capture it in the callback, so an answer that comes after
  // the waiter timed out still has live memory to write to.
  explicit BulkCallback(asio::any_io_executor executor) : signal(std::make_shared<PxpSignal>(std::move(executor))) {}
  std::shared_ptr<PxpSignal> signal;
  T value{};
  std::string error;
};

// The sender's view of the answer, filled by its payload handler.
struct AnswerState {
  explicit AnswerState(asio::any_io_executor executor)
      : answered(std::make_shared<PxpSignal>(executor)), applied(std::make_shared<PxpSignal>(executor)) {}
  // Two signals, because hearing the answer and applying it end different waits: the first stops
  // the sender taking frames from the session, the second tells it that the peer is done with the
  // answer.
  std::shared_ptr<PxpSignal> answered;
  std::shared_ptr<PxpSignal> applied;
  std::string error;
  // Turned off when the transfer ends, because the handler is not taken back from a session that
  // the caller still owns.
  bool active = true;
};

asio::awaitable<void> bulkHandled() { co_return; }

// The answer is applied as soon as it is heard: the responder may hold the receipt of the offer until
// its channel is open, which needs the answer applied here first.
void takeAnswer(const std::shared_ptr<AnswerState>& state, const std::shared_ptr<sync::PeerConnection>& peer,
                const PxpAppPayload& payload) {
  // A repeated answer stops here as well, so applyAnswer runs at most once for a transfer.
  if (!state->active || payload.appType != kPxpAppWebrtcSdp || state->answered->isSet()) return;
  WebrtcSdp sdp;
  try {
    sdp = parseWebrtcSdp(payload.body);
  } catch (const std::exception& error) {
    state->error = error.what()[0] != '\0' ? error.what() : kBulkInvalidAnswer;
    // Both signals are set although nothing was applied: the sender waits on one and then the
    // other, and would otherwise report a time-out in place of the parse error.
    state->answered->set();
    state->applied->set();
    return;
  }
  if (sdp.type != "answer") return;
  state->answered->set();
  peer->applyAnswer(sdp.sdp, [state](std::string error) {
    if (state->error.empty()) state->error = std::move(error);
    state->applied->set();
  });
}

[[noreturn]] void bulkFail(const std::string& message) { throw core::Error(kWebrtcFailed, message); }

// Each end passes its own private key and the other's document, with the same thread and session
// ids; a difference in either id gives another key, and the frames would not open.
crypto::SecretBytes bulkChunkKey(const crypto::PrivateKey& own, const Json& peerDocument, const std::string& threadId,
                                 const std::string& bulkSessionId) {
  const crypto::PublicKey peerKey = contacts::v2vAgreementPublicKey(peerDocument);
  return codec::deriveBulkChunkKey(own, peerKey, threadId, bulkSessionId);
}

std::exception_ptr asBulkFailure(std::exception_ptr failure, const char* fallback) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception&) {
    return failure;
  } catch (...) {
    return std::make_exception_ptr(core::Error(kWebrtcFailed, fallback));
  }
}

}  // namespace

// ---- sender ----

NearbyBulkSender::NearbyBulkSender(asio::any_io_executor executor, std::shared_ptr<PxpClock> clock,
                                   NearbyBulkPeerFactory makePeer, NearbyBulkTimings timings)
    : executor_(std::move(executor)), clock_(std::move(clock)), makePeer_(std::move(makePeer)), timings_(timings) {}

// Failures after the peer exists are kept instead of leaving at once, so that one clean-up at the
// end serves success and error alike.
asio::awaitable<void> NearbyBulkSender::sendNearbyBulkOverSession(PxpSession& session,
                                                                  std::shared_ptr<NearbyBulkSendContext> context) {
  std::shared_ptr<sync::PeerConnection> peer = makePeer_ ? makePeer_() : nullptr;
  if (!peer) bulkFail("WebRTC is not available.");
  auto state = std::make_shared<AnswerState>(executor_);
  std::shared_ptr<sync::DataChannel> channel;
  std::exception_ptr failure;
  try {
    // The limit starts here, so the sends below and the making of the offer count against it: with
    // the default 60,000 ms, if they take 20,000, the loop further down has 40,000 left.
    const std::int64_t answerDeadline = clock_->nowMs() + timings_.answerTimeoutMs;
    // Registered before the first send, because the answer can arrive while a send is still
    // waiting for its receipt.
    session.registerAppPayloadHandler([state, peer](const PxpAppPayload& payload) {
      takeAnswer(state, peer, payload);
      return bulkHandled();
    });

    Bytes candidate = encodePxpJsonPayload(kPxpAppInboxCandidate, context->inboxCandidate);
    co_await session.sendAppPayload(std::move(candidate));

    auto offered = std::make_shared<BulkCallback<std::string>>(executor_);
    peer->createOffer([offered](std::string sdp, std::string error) {
      offered->value = std::move(sdp);
      offered->error = std::move(error);
      offered->signal->set();
    });
    bool settled = false;
    settled = co_await pxpWaitFor(offered->signal, *clock_, timings_.channelTimeoutMs);
    if (!offered->error.empty()) bulkFail(offered->error);
    if (!settled || offered->value.empty()) bulkFail(kBulkOfferMissingSdp);
    const Json offer = {{"type", "offer"}, {"sdp", offered->value}};
    Bytes offerPayload = encodePxpJsonPayload(kPxpAppWebrtcSdp, offer);
    co_await session.sendAppPayload(std::move(offerPayload));

    // The answer usually came while the offer waited for its receipt; else take frames until it does.
    while (!state->answered->isSet()) {
      // Worked out anew each turn, so a frame that is no answer does not restart the limit.
      const std::int64_t remaining = answerDeadline - clock_->nowMs();
      if (remaining <= 0) bulkFail(kBulkAnswerTimedOut);
      bool took = false;
      took = co_await session.processNextFrame(remaining);
      (void)took;
    }
    // At least 1 ms, so an answer heard just at the limit still gets a wait: 200 ms past the
    // deadline gives max(-200, 1) = 1.
    const std::int64_t applyLeft = std::max<std::int64_t>(answerDeadline - clock_->nowMs(), 1);
    settled = co_await pxpWaitFor(state->applied, *clock_, applyLeft);
    if (!settled) bulkFail(kBulkAnswerTimedOut);
    if (!state->error.empty()) bulkFail(state->error);

    auto opened = std::make_shared<BulkCallback<std::shared_ptr<sync::DataChannel>>>(executor_);
    peer->awaitChannel([opened](std::shared_ptr<sync::DataChannel> open, std::string error) {
      opened->value = std::move(open);
      opened->error = std::move(error);
      opened->signal->set();
    });
    settled = co_await pxpWaitFor(opened->signal, *clock_, timings_.channelTimeoutMs);
    if (!settled || !opened->value) bulkFail(opened->error.empty() ? sync::kDataChannelTimedOut : opened->error);
    channel = opened->value;
    auto channelClosed = std::make_shared<PxpSignal>(executor_);
    channel->onClose = [channelClosed] { channelClosed->set(); };

    BulkReady ready{context->bulkSessionId, context->threadId, static_cast<double>(context->references.size())};
    Bytes readyPayload = encodePxpJsonPayload(kPxpAppBulkReady, bulkReadyToJson(ready));
    // The receiver drops frames until it has handled this payload and derived its key, so this
    // send has to be done before the first frame goes.
    co_await session.sendAppPayload(std::move(readyPayload));

    if (!context->senderAgreementKey) bulkFail(contacts::kMissingEncryptionKey);
    std::vector<Bytes> frames;
    {
      // The block ends the key's life once the frames are made, before the sending starts.
      const crypto::SecretBytes key = bulkChunkKey(*context->senderAgreementKey, context->recipientPeerDoc,
                                                   context->threadId, context->bulkSessionId);
      frames = codec::encryptSnapshotsToChunkFrames(key, context->references, context->snapshots);
    }
    const auto total = static_cast<std::int64_t>(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (!channel->isOpen()) throw core::Error("p2p_channel_closed", sync::kDataChannelNotOpen);
      channel->sendBinary(frames[i]);
      // Counts frames handed to the channel, not frames that arrived: the first of five reports 1
      // and 5.
      if (context->onProgress) context->onProgress(static_cast<std::int64_t>(i) + 1, total);
    }
    co_await session.sendDone();
    if (channel->isOpen()) co_await pxpWaitFor(channelClosed, *clock_, timings_.drainTimeoutMs);
  } catch (...) {
    failure = std::current_exception();
  }
  state->active = false;
  if (channel) {
    channel->onClose = nullptr;
    channel->close();
  }
  peer->close();
  if (failure) std::rethrow_exception(asBulkFailure(failure, "Nearby bulk share failed."));
}

asio::awaitable<void> NearbyBulkSender::runNearbyBulkSender(std::shared_ptr<PxpSessionOptions> options,
                                                            std::shared_ptr<crypto::PrivateKey> keyPair,
                                                            std::shared_ptr<NearbyBulkSendContext> context) {
  options->role = PxpRole::Initiator;
  auto session = std::make_shared<PxpSession>(executor_, *options);
  std::exception_ptr failure;
  try {
    co_await session->runInitiatorHandshake(std::move(*keyPair));
    co_await sendNearbyBulkOverSession(*session, context);
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch block, and the session has to
    // be closed first.
    failure = std::current_exception();
  }
  co_await session->close();
  if (failure) std::rethrow_exception(asBulkFailure(failure, "Nearby bulk share failed."));
}

// ---- receiver ----

NearbyBulkReceiver::NearbyBulkReceiver(asio::any_io_executor executor, std::shared_ptr<PxpClock> clock,
                                       std::shared_ptr<sync::PeerConnection> peer, NearbyBulkReceiverDeps deps,
                                       NearbyBulkTimings timings)
    : executor_(std::move(executor)),
      clock_(std::move(clock)),
      peer_(std::move(peer)),
      deps_(std::move(deps)),
      timings_(timings),
      channelSettled_(std::make_shared<PxpSignal>(executor_)),
      activity_(std::make_shared<PxpSignal>(executor_)) {}

NearbyBulkReceiver::~NearbyBulkReceiver() {
  if (channel_) {
    channel_->onBinary = nullptr;
    channel_->onClose = nullptr;
  }
}

asio::awaitable<void> NearbyBulkReceiver::handle(const PxpAppPayload& payload) {
  if (payload.appType == kPxpAppInboxCandidate) {
    const PxpRoute route = routePxpAppPayload(payload, deps_.route);
    const Json candidate = parseNearbyInboxCandidate(payload.body);
    // Set before anything below can throw, so that finish can still mark the stored message as
    // failed.
    messageId_ = route.inboxMessageId;
    NearbyBulkManifest manifest;
    if (deps_.openBulkShare) manifest = deps_.openBulkShare(*messageId_, candidate);
    if (manifest.bulkSessionId.empty() || manifest.references.empty() || !manifest.recipientAgreementKey)
      throw core::Error(kWebrtcFailed, kBulkExpectedPackage);
    threadId_ = candidate.value("threadId", Json("")).is_string() ? candidate.value("threadId", std::string()) : "";
    // Has to run before the manifest is moved into the member, because it reads the references
    // from the local one.
    if (deps_.assemblies)
      deps_.assemblies->startNearbyBulkAssembly(deps_.vaultId, *messageId_, manifest.references, deps_.onProgress);
    manifest_ = std::move(manifest);
    if (deps_.onInboxCandidate) deps_.onInboxCandidate(*messageId_);
    co_return;
  }
  if (payload.appType == kPxpAppWebrtcSdp) {
    const WebrtcSdp sdp = parseWebrtcSdp(payload.body);
    if (sdp.type != "offer" || !peer_ || !session_) co_return;
    auto answered = std::make_shared<BulkCallback<std::string>>(executor_);
    peer_->acceptOffer(sdp.sdp, [answered](std::string answer, std::string error) {
      answered->value = std::move(answer);
      answered->error = std::move(error);
      answered->signal->set();
    });
    bool settled = false;
    settled = co_await pxpWaitFor(answered->signal, *clock_, timings_.channelTimeoutMs);
    if (!answered->error.empty()) bulkFail(answered->error);
    if (!settled || answered->value.empty()) bulkFail(kBulkAnswerMissingSdp);
    const Json answer = {{"type", "answer"}, {"sdp", answered->value}};
    Bytes answerPayload = encodePxpJsonPayload(kPxpAppWebrtcSdp, answer);
    co_await session_->sendAppPayload(std::move(answerPayload));
    // The channel opens once the initiator applied the answer; chunks are taken from then on.
    std::weak_ptr<NearbyBulkReceiver> weak = weak_from_this();
    // The peer is held by this object and may keep the callback, so a strong pointer here could
    // make a cycle.
    peer_->awaitChannel([weak](std::shared_ptr<sync::DataChannel> channel, std::string error) {
      auto self = weak.lock();
      if (!self) return;
      if (channel) self->onChannel(std::move(channel));
      else self->channelError_ = std::move(error);
      // Set in every outcome, even for a channel that onChannel refused, so the bulk-ready step
      // wakes and judges by channel_ alone.
      self->channelSettled_->set();
    });
    co_return;
  }
  if (payload.appType == kPxpAppBulkReady) {
    if (!manifest_) bulkFail(kBulkReadyBeforeManifest);
    const BulkReady ready = parseBulkReady(payload.body);
    // Both ids also go into the chunk key, so a mismatch is refused here rather than showing up as
    // frames that will not open.
    if (ready.bulkSessionId != manifest_->bulkSessionId || ready.threadId != threadId_) bulkFail(kBulkReadyMismatch);
    if (ready.attachmentCount != static_cast<double>(manifest_->references.size())) bulkFail(kBulkReadyCountMismatch);
    // This also opens the gate: onChunk drops frames until the key is set, and finish waits for
    // late chunks only when it is.
    chunkKey_ = bulkChunkKey(*manifest_->recipientAgreementKey, manifest_->senderPeerDoc, threadId_,
                             manifest_->bulkSessionId);
    // Chunks follow the receipt of this payload: the channel must be taking them before it goes.
    if (!channel_) {
      bool settled = false;
      settled = co_await pxpWaitFor(channelSettled_, *clock_, timings_.channelTimeoutMs);
      (void)settled;
    }
    if (!channel_) bulkFail(channelError_.empty() ? sync::kDataChannelTimedOut : channelError_);
    // Starts the idle time now; left at 0, finish would see a huge gap and stop before the first
    // chunk.
    lastChunkAtMs_ = clock_->nowMs();
    co_return;
  }
  const PxpRoute route = routePxpAppPayload(payload, deps_.route);
  if (deps_.onOtherPayload) deps_.onOtherPayload(route);
}

void NearbyBulkReceiver::onChannel(std::shared_ptr<sync::DataChannel> channel) {
  // A refused channel is closed and not stored, so the waiting bulk-ready step fails with the
  // time-out text.
  if (channel->label() != kNearbyBulkChannelLabel) {
    channel->close();
    return;
  }
  channel_ = std::move(channel);
  std::weak_ptr<NearbyBulkReceiver> weak = weak_from_this();
  channel_->onBinary = [weak](const Bytes& frame) {
    if (auto self = weak.lock()) self->onChunk(frame);
  };
  channel_->onClose = [weak] {
    if (auto self = weak.lock()) {
      // A flag beside the signal, because finish replaces activity_ on each turn and a set made on
      // an earlier one would be lost.
      self->channelClosed_ = true;
      self->activity_->set();
    }
  };
}

void NearbyBulkReceiver::onChunk(const Bytes& frame) {
  if (failed_ || !chunkKey_ || !messageId_ || !deps_.assemblies) return;
  lastChunkAtMs_ = clock_->nowMs();
  // A repeat of a chunk after the files were assembled changes nothing.
  if (deps_.assemblies->getNearbyBulkAttachments(*messageId_)) return;
  try {
    const codec::ChunkFrameHeader header = codec::readChunkFrameHeader(frame);
    Bytes plaintext = codec::openChunkFrame(*chunkKey_, frame);
    const NearbyBulkChunkResult result =
        deps_.assemblies->addNearbyBulkChunk(*messageId_, header.refId, header.chunkIndex, std::move(plaintext));
    // Only the completing chunk wakes finish; the others just move lastChunkAtMs_, which finish
    // reads again when its wait ends.
    if (result.complete) activity_->set();
  } catch (const std::exception& error) {
    // Anything but a hash mismatch is stored as bulk_incomplete, a frame that fails to open
    // included.
    const std::string code = nearbyBulkFailureCode(error.what()) == "bulk_hash_mismatch" ? "bulk_hash_mismatch"
                                                                                           : "bulk_incomplete";
    failAssembly(code);
    activity_->set();
  }
}

// The first failure wins: a later one, such as finish after a bad chunk, leaves the stored code
// alone.
void NearbyBulkReceiver::failAssembly(const std::string& code) {
  if (failed_ || !messageId_ || !deps_.assemblies) return;
  failed_ = true;
  deps_.assemblies->failNearbyBulkAssembly(deps_.vaultId, *messageId_, code);
}

asio::awaitable<void> NearbyBulkReceiver::finish(bool sessionFailed) {
  const auto awaiting = [this] {
    return messageId_ && deps_.assemblies && deps_.assemblies->isActive(*messageId_) &&
           !deps_.assemblies->getNearbyBulkAttachments(*messageId_);
  };
  if (sessionFailed) {
    const bool complete =
        messageId_ && deps_.assemblies && deps_.assemblies->getNearbyBulkAttachments(*messageId_).has_value();
    if (!complete) failAssembly(kWebrtcFailed);
  } else if (chunkKey_) {
    while (awaiting() && !failed_ && !channelClosed_ && channel_) {
      // With 5,000 ms allowed and a chunk at 3,000, the wait ends at 5,000, finds 2,000 idle and
      // waits 3,000 more.
      const std::int64_t idle = clock_->nowMs() - lastChunkAtMs_;
      // Leaving on idle does not fail the message; the assembly stays active and its own time-out
      // decides.
      if (idle >= timings_.trailingIdleMs) break;
      // A fresh signal per turn, as one already set would end the wait at once. Nothing suspends
      // between the tests above and this line, so no wake-up slips by on the shared executor.
      activity_ = std::make_shared<PxpSignal>(executor_);
      bool woke = false;
      woke = co_await pxpWaitFor(activity_, *clock_, timings_.trailingIdleMs - idle);
      (void)woke;
    }
  }
  if (channel_) {
    channel_->onBinary = nullptr;
    channel_->onClose = nullptr;
    channel_->close();
  }
  chunkKey_.reset();
  if (peer_) peer_->close();
}

asio::awaitable<void> NearbyBulkReceiver::runNearbyBulkReceiver(std::shared_ptr<NearbyBulkReceiver> receiver,
                                                                std::shared_ptr<PxpSessionOptions> options) {
  options->role = PxpRole::Responder;
  auto session = std::make_shared<PxpSession>(receiver->executor_, *options);
  // A plain pointer: the session belongs to this coroutine, which detaches it again before closing
  // it.
  receiver->attachSession(session.get());
  session->registerAppPayloadHandler(
      [receiver](const PxpAppPayload& payload) { return receiver->handle(payload); });
  std::exception_ptr failure;
  try {
    co_await session->runResponder();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await receiver->finish(failure != nullptr);
  receiver->attachSession(nullptr);
  co_await session->close();
  if (failure) std::rethrow_exception(asBulkFailure(failure, "Nearby bulk receive failed."));
}

}  // namespace obx::core::nearby
