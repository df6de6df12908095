/*
 * Keeps two devices in step over one data channel: sealed batches are merged as they arrive, local
 * changes go out as deltas, and small notices tell the peer when to ask for more. `attach`
 * connects the session to the channel and needs it to be owned by a shared_ptr already. The phase
 * goes from "initial_sync" through "live" to "ended", and nothing leaves "ended". Each peer has
 * two stored cursors, one for what was merged from it and one for what was pushed to it.
 */
#include "core/sync/p2p_live.h"

#include "core/sync/lan_sync_vault.h"
#include "core/util/bounded_json.h"

namespace obx::core::sync {

using Json = nlohmann::json;

// Kept apart from the cursor under the plain peer id, which holds the export time of the last
// batch merged from that peer. This one holds this device's own clock, so receiving a batch does
// not hide local edits that still have to go out.
std::string p2pPushedCursorKey(const std::string& peerId) { return peerId + ":pushed"; }

P2pLiveSession::P2pLiveSession(const SyncServices& services, P2pLiveOptions options,
                               std::shared_ptr<DataChannel> channel, CloudScheduler schedule)
    : services_(services), options_(std::move(options)), channel_(std::move(channel)), schedule_(std::move(schedule)) {}

P2pLiveSession::~P2pLiveSession() {
  cancel(pushTimer_);
  cancel(notifyTimer_);
}

// Empties the member before calling the handle, so a second or nested call finds nothing to
// cancel.
void P2pLiveSession::cancel(CloudTimerCancel& timer) {
  if (!timer) return;
  auto stop = std::move(timer);
  timer = {};
  stop();
}

// The handlers hold the session weakly: the session owns the channel, and an owning pointer back
// would keep both alive.
void P2pLiveSession::attach() {
  std::weak_ptr<P2pLiveSession> weak = weak_from_this();
  channel_->onText = [weak](const std::string& text) {
    if (auto self = weak.lock()) self->handleText(text);
  };
  channel_->onClose = [weak] {
    auto self = weak.lock();
    // `end` and a received "session_end" set the phase before they close the channel, so their
    // close stops here and `onEnded` is not called a second time with "error".
    if (!self || self->phase_ == "ended") return;
    self->cancel(self->pushTimer_);
    self->cancel(self->notifyTimer_);
    self->phase_ = "ended";
    self->setStatus("ended");
    if (self->onEnded) self->onEnded("error");
  };
}

void P2pLiveSession::setStatus(std::string status) {
  status_ = std::move(status);
  if (onStatus) onStatus(status_, phase_);
}

void P2pLiveSession::send(const Json& message) { channel_->send(message.dump()); }

void P2pLiveSession::enterLivePhase() {
  if (phase_ == "ended") return;
  phase_ = "live";
  liveEnabled_ = true;
  setStatus("live");
}

// Builds, signs and seals what changed after `since`. It returns null with `hasChanges` false when
// there is nothing to send, and throws while the vault's signing keys are unavailable. The caller
// passes the next sequence number and stores it only if an envelope came back.
Json P2pLiveSession::sealDelta(SyncDirection direction, std::int64_t seq, std::int64_t since, bool* hasChanges,
                               std::int64_t* builtAt) {
  const keys::VaultKeyDidKeys* keys = services_.signingKeys ? services_.signingKeys() : nullptr;
  if (!keys || !keys->signPrivateKey) throw Error(kLanSyncNotUnlocked, "Vault signing keys are not available.");
  // Read before the batch is built: an edit made during the build is then later than the cursor
  // and goes out with the next delta, at worst twice.
  if (builtAt) *builtAt = services_.clock();
  BuildOptions options;
  options.snapshotKind = codec::SnapshotKind::Delta;
  options.sinceWatermark = since;
  const codec::ReplicaBatch batch = buildReplicaBatch(services_, options_.vaultId, options);
  *hasChanges = replicaBatchHasChanges(batch);
  if (!*hasChanges) return nullptr;
  // Attachment chunks are collected only once there is something to send; without a blob store the
  // batch goes with an empty map.
  const codec::AttachmentBlobMap frames =
      services_.blobs ? collectAttachmentChunksForSync(*services_.blobs, options_.vaultId, batch.attachments)
                      : codec::AttachmentBlobMap{};
  const Bytes encoded = encodeReplicaBatch(batch, &frames);
  const Bytes signedBatch = signReplicaBatch(services_, options_.vaultId, encoded);
  return sealReplicaSyncEnvelope(options_.crypto, direction, seq, signedBatch, *keys->signPrivateKey).toJson();
}

void P2pLiveSession::pushLiveDelta() {
  if (phase_ == "ended") return;
  try {
    setStatus("syncing");
    const std::string pushedKey = p2pPushedCursorKey(options_.peerDeviceId);
    const std::int64_t since = getLanSyncPeerWatermark(services_, options_.vaultId, pushedKey);
    bool hasChanges = false;
    std::int64_t builtAt = 0;
    const Json envelope = sealDelta(SyncDirection::Push, options_.pushSeq + 1, since, &hasChanges, &builtAt);
    if (!hasChanges) {
      setStatus(idleStatus());
      return;
    }
    // Taken before the send, so a failed send uses the number up. With `pushSeq` at 4 the envelope
    // is 5; if sending throws, the cursor stays and the next attempt carries the same changes as
    // 6.
    options_.pushSeq += 1;
    send(Json{{"type", "envelope"}, {"envelope", envelope}});
    // What this device had when it built the batch is now with the peer; edits from then on are not.
    setLanSyncPeerWatermark(services_, options_.vaultId, pushedKey, static_cast<double>(builtAt));
    localRevision_ += 1;
    // Has no "sinceWatermarkHint", so it announces changes. The peer answers with a notice that
    // has one, which makes this side push again; with no new edits that push finds nothing and the
    // exchange ends.
    send(Json{{"type", "sync_notify"}, {"revision", localRevision_}, {"aggregates", Json::array({"batch"})}});
    setStatus(liveEnabled_ ? "live" : "paused");
  } catch (const std::exception&) {
    if (phase_ != "ended") setStatus(idleStatus());
  }
}

// Each call restarts the wait, so a run of edits leads to one push after the last of them. Outside
// the live phase, or while live sync is paused, nothing is queued.
void P2pLiveSession::queuePush() {
  if (phase_ != "live" || !liveEnabled_ || !schedule_) return;
  cancel(pushTimer_);
  std::weak_ptr<P2pLiveSession> weak = weak_from_this();
  pushTimer_ = schedule_(kP2pLivePushDebounceMs, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // The timer has fired, so its handle is dropped before the push to keep a later `cancel` from
    // calling it.
    self->pushTimer_ = {};
    self->pushLiveDelta();
  });
}

// Opens, verifies and merges one envelope from the peer. A failure at any step throws to
// `handleText`, which keeps the session running.
void P2pLiveSession::mergeEnvelope(const Json& value) {
  const keys::VaultKeyDidKeys* keys = services_.signingKeys ? services_.signingKeys() : nullptr;
  if (!keys) throw Error(kLanSyncNotUnlocked, "Vault signing keys are not available.");
  const ReplicaSyncEnvelope envelope = readReplicaSyncEnvelope(value);
  const Bytes plaintext =
      openReplicaSyncEnvelope(options_.crypto, envelope, importSigningPublicKeyJwk(keys->signPublicKeyJwk), envelope.direction);
  const codec::ReplicaBatch batch = openSignedReplicaBatch(services_, options_.vaultId, plaintext);
  const MergeResult merged = mergeReplicaBatch(services_, options_.vaultId, batch, MergeOptions{"sync"});
  // Deletions take this extra step only for a push; a batch sent as a pull is merged without it.
  if (envelope.direction == SyncDirection::Push) applyReplicaBatchTombstones(services_, options_.vaultId, batch);
  if (onMerged) onMerged(merged.mergeNoticeCounts);
  // Comes after the merge, so a batch that could not be merged does not move the cursor.
  setLanSyncPeerWatermark(services_, options_.vaultId, options_.peerDeviceId, static_cast<double>(batch.exportedAt));
  // The joiner's push that completes the host's side of the exchange.
  if (phase_ == "initial_sync" && options_.role == "host" && services_.activity) {
    services_.activity->recordSecurityActivity(options_.vaultId, "p2p_sync_session_completed",
                                               Json{{"pulledItems", 0},
                                                    {"pulledDeletes", 0},
                                                    {"pushedItems", merged.upsertedItems},
                                                    {"watermark", batch.exportedAt}});
  }
  // Must follow the activity record above, whose condition reads the phase that this changes.
  if (phase_ == "initial_sync") enterLivePhase();
  setStatus(idleStatus());
}

void P2pLiveSession::onNotify(const Json& message) {
  const auto revision = message.find("revision");
  if (revision == message.end() || !revision->is_number_integer()) return;
  // Revisions must grow: after 3, another 3 or a 2 is ignored and 4 is taken. The number is stored
  // before the pause check, so a notice that arrives while paused is not acted on later.
  if (revision->get<std::int64_t>() <= lastRevisionFromPeer_) return;
  lastRevisionFromPeer_ = revision->get<std::int64_t>();
  if (phase_ == "initial_sync") enterLivePhase();
  if (!liveEnabled_) {
    setStatus("paused");
    return;
  }
  // Only the presence of the hint matters here. The delta sent in reply starts from this device's
  // own pushed cursor, not from the peer's number.
  const bool asksForChanges = message.contains("sinceWatermarkHint");
  Json aggregates = message.value("aggregates", Json(nullptr));
  // A further notice within the delay replaces the waiting one, so a burst gets a single reply.
  cancel(notifyTimer_);
  std::weak_ptr<P2pLiveSession> weak = weak_from_this();
  notifyTimer_ = schedule_(kP2pNotifyPullDebounceMs, [weak, asksForChanges, aggregates] {
    auto self = weak.lock();
    if (!self || self->phase_ == "ended") return;
    self->notifyTimer_ = {};
    if (asksForChanges) {
      self->pushLiveDelta();
      return;
    }
    try {
      // The request counts as a notice of its own and needs a new revision, or the peer would
      // ignore it as a repeat.
      self->localRevision_ += 1;
      Json ask = {{"type", "sync_notify"},
                  {"revision", self->localRevision_},
                  {"sinceWatermarkHint",
                   getLanSyncPeerWatermark(self->services_, self->options_.vaultId, self->options_.peerDeviceId)}};
      if (aggregates.is_array()) ask["aggregates"] = aggregates;
      self->send(ask);
      self->setStatus("connected-idle");
    } catch (const std::exception&) {
    }
  });
}

// Takes one whole JSON message. Text that does not parse, is not an object or has no string `type`
// is ignored without a change of status.
void P2pLiveSession::handleText(const std::string& text) {
  if (phase_ == "ended") return;
  const util::JsonParse parsed = util::parseBoundedJson(text);
  if (!parsed || !parsed.value.is_object()) return;
  const Json& message = parsed.value;
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return;
  try {
    if (*type == "envelope") {
      mergeEnvelope(message.value("envelope", Json(nullptr)));
    } else if (*type == "sync_notify") {
      onNotify(message);
    } else if (*type == "live_sync_state") {
      const auto enabled = message.find("enabled");
      if (enabled == message.end() || !enabled->is_boolean()) return;
      // Follows the peer's switch without sending a state back, so the two sides do not answer
      // each other endlessly.
      liveEnabled_ = enabled->get<bool>();
      setStatus(liveEnabled_ ? "live" : "paused");
    } else if (*type == "session_end") {
      cancel(pushTimer_);
      cancel(notifyTimer_);
      // Set before the channel closes, so that the close handler does not report a second end.
      phase_ = "ended";
      setStatus("ended");
      // A missing or non-string reason becomes "error".
      const std::string reason = message.value("reason", Json("error")).is_string() ? message.value("reason", "error")
                                                                                      : std::string("error");
      channel_->close();
      if (onEnded) onEnded(reason);
    }
    // "keepalive" and other types: nothing.
  } catch (const std::exception&) {
    if (phase_ != "ended") setStatus(idleStatus());
  }
}

// The local state changes first and stays changed even if the peer cannot be told.
void P2pLiveSession::setLiveEnabled(bool enabled) {
  if (phase_ != "live") return;
  liveEnabled_ = enabled;
  setStatus(enabled ? "live" : "paused");
  try {
    send(Json{{"type", "live_sync_state"}, {"enabled", enabled}});
  } catch (const std::exception&) {
  }
}

// Runs in any phase but "ended" and also while live sync is paused. After the normal push it sends
// a second delta marked as a pull, built from the cursor of merged batches and numbered by
// `pullSeq`; neither cursor moves for that one.
void P2pLiveSession::runManualSyncOnce() {
  if (phase_ == "ended") return;
  pushLiveDelta();
  try {
    const std::int64_t since = getLanSyncPeerWatermark(services_, options_.vaultId, options_.peerDeviceId);
    bool hasChanges = false;
    const Json envelope = sealDelta(SyncDirection::Pull, options_.pullSeq + 1, since, &hasChanges, nullptr);
    if (!hasChanges) return;
    options_.pullSeq += 1;
    send(Json{{"type", "envelope"}, {"envelope", envelope}});
  } catch (const std::exception&) {
  }
}

// Announces this side without a hint. The peer's reply asks for changes, and that request triggers
// the push from here.
void P2pLiveSession::signalReady() {
  if (phase_ == "initial_sync") enterLivePhase();
  if (phase_ != "live") return;
  localRevision_ += 1;
  try {
    send(Json{{"type", "sync_notify"}, {"revision", localRevision_}});
  } catch (const std::exception&) {
  }
}

void P2pLiveSession::end(const std::string& reason) {
  if (phase_ == "ended") return;
  cancel(pushTimer_);
  cancel(notifyTimer_);
  phase_ = "ended";
  setStatus("ended");
  try {
    // Sent before the close, since a closed channel refuses text. If it fails, the session still
    // ends locally.
    send(Json{{"type", "session_end"}, {"reason", reason}});
  } catch (const std::exception&) {
  }
  channel_->close();
  if (onEnded) onEnded(reason);
}

}  // namespace obx::core::sync
