/*
 * Runs a vault's cloud sync: signing in, registering, exchanging signed batches and moving
 * attachment frames. An operation typically checks that this engine writes the vault and that sync
 * is on, gets a token, builds an identity and passes requests through send(). A full run pushes
 * the delta, pulls, then pushes attachments. Vault metadata keeps three positions: lastSyncAt for
 * pushes, lastHubOutboxSeq for batches and syncCursor for the attachment listing. Flights let
 * later callers wait for work already running on a vault. No lock guards the maps and flags, so
 * calls must not run in parallel.
 */
#include "core/sync/cloud_sync.h"

#include <algorithm>
#include <cmath>

#include "core/assets/attachments.h"
#include "core/crypto/keys.h"
#include "core/data/blob_id.h"
#include "core/events/clock_and_ids.h"
#include "core/events/emitters.h"
#include "core/sharing/relay_client.h"
#include "core/sync/sync_recorder.h"
#include "core/util/encoding.h"

namespace obx::core::sync {

namespace asio = platform::asio;
using Json = nlohmann::json;

// g++ 12 destroys some temporaries of a co_await expression twice (a lambda argument, the result bound
// in a declaration): every awaited call below takes named arguments and assigns its result to a
// variable declared before it.

struct CloudSync::Flight {
  // Uses a timer as a one-time event: with an expiry that is never reached, a wait ends only
  // through finish().
  explicit Flight(asio::any_io_executor executor) : done(executor) {
    done.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer done;
  // Cancelling wakes only those already waiting; a caller that comes later learns from this flag
  // that it need not wait.
  bool finished = false;
};

namespace {

constexpr const char* kSyncFailedCode = "cloud_sync_failed";

std::int64_t numberOf(const Json& meta, const char* key) {
  const auto it = meta.find(key);
  if (it == meta.end()) return 0;
  if (it->is_number_integer()) return std::max<std::int64_t>(0, it->get<std::int64_t>());
  if (it->is_number()) {
    const double v = it->get<double>();
    return std::isfinite(v) && v > 0 ? static_cast<std::int64_t>(v) : 0;
  }
  if (it->is_string()) {
    try {
      const double v = std::stod(it->get<std::string>());
      return std::isfinite(v) && v > 0 ? static_cast<std::int64_t>(v) : 0;
    } catch (const std::exception&) {
      // std::stod throws both for text without a number and for one out of range.
      return 0;
    }
  }
  return 0;
}

// A missing key and a value that is not a string both become "", so callers test only for empty.
std::string textOf(const Json& meta, const char* key) {
  const auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The sign-in requests are built by the relay client; converting them lets them go through the
// same send() as the other requests.
CloudRequest fromRelay(const sharing::RelayRequest& relay) {
  CloudRequest request;
  request.method = relay.method;
  request.target = relay.path;
  request.headers = relay.headers;
  request.body = relay.body;
  return request;
}

sharing::RelayAnswer toRelay(const CloudAnswer& answer) { return {answer.status, answer.body}; }

// Has to stay the mirror of rowOfMeta(): a field added to only one of them is lost in one
// direction. deletedAt is not carried, as pushAttachmentsSince() leaves deleted rows out before it
// gets here.
CloudAttachmentMeta metaOfRow(const assets::AssetAttachment& row) {
  CloudAttachmentMeta meta;
  meta.id = row.id;
  meta.assetItemId = row.assetItemId;
  meta.fileName = row.fileName;
  meta.mimeType = row.mimeType;
  meta.sizeBytes = row.sizeBytes;
  meta.blobIv = row.blobIv;
  meta.cekWrapCiphertext = row.cekWrapCiphertext;
  meta.cekWrapIv = row.cekWrapIv;
  meta.chunkSize = row.chunkSize;
  meta.chunkCount = row.chunkCount;
  meta.plaintextSha256 = row.plaintextSha256;
  meta.createdAt = row.createdAt;
  meta.updatedAt = row.updatedAt;
  meta.fieldTypeId = row.fieldTypeId;
  return meta;
}

// Used only for listings without a deletion, which the pull handles before this point, so
// deletedAt is not set.
assets::AssetAttachment rowOfMeta(const CloudAttachmentMeta& meta) {
  assets::AssetAttachment row;
  row.id = meta.id;
  row.assetItemId = meta.assetItemId;
  row.fileName = meta.fileName;
  row.mimeType = meta.mimeType;
  row.sizeBytes = meta.sizeBytes;
  row.blobIv = meta.blobIv;
  row.cekWrapCiphertext = meta.cekWrapCiphertext;
  row.cekWrapIv = meta.cekWrapIv;
  row.chunkSize = meta.chunkSize;
  row.chunkCount = meta.chunkCount;
  row.plaintextSha256 = meta.plaintextSha256;
  row.createdAt = meta.createdAt;
  row.updatedAt = meta.updatedAt;
  row.fieldTypeId = meta.fieldTypeId;
  return row;
}

asio::awaitable<void> waitFor(std::shared_ptr<CloudSync::Flight> flight);

}  // namespace

namespace {
// Holds its own reference, since the owner drops the flight from its map before the waiters
// resume. The cancel that wakes them arrives as an error code, hence the ignored result and the
// test of the flag.
asio::awaitable<void> waitFor(std::shared_ptr<CloudSync::Flight> flight) {
  while (!flight->finished) {
    boost::system::error_code ignored;
    co_await flight->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// The flag must be set before the cancel, or a woken waiter would find it false and wait again on
// a timer that does not expire.
void finish(const std::shared_ptr<CloudSync::Flight>& flight) {
  flight->finished = true;
  flight->done.cancel();
}
}  // namespace

bool CloudSync::isSyncApiConfigured() const {
  const auto base = ports_.baseUrl ? ports_.baseUrl() : std::nullopt;
  return base && !base->empty();
}

// Asks the port on each call, so a changed address applies from the next request on.
std::string CloudSync::requireBase() const {
  const auto base = ports_.baseUrl ? ports_.baseUrl() : std::nullopt;
  if (!base || base->empty()) throw Error("cloud_not_configured", kCloudNotConfigured);
  return *base;
}

bool CloudSync::isCloudSyncEnabled(const std::string& vaultId) const {
  const auto meta = ports_.services->meta.getVaultMeta(vaultId);
  return meta && meta->value("syncEnabled", false) == true;
}

bool CloudSync::isWriterOf(const std::string& vaultId) const {
  const auto& writer = ports_.services->writer;
  return writer.isWriter() && writer.vault() == vaultId;
}

// One state for the whole object, not one per vault; without an error the field is JSON null.
Json CloudSync::state() const {
  return Json{{"syncing", syncing_}, {"error", error_ ? Json(*error_) : Json(nullptr)}};
}

// Announces changes only: setting the value it already has calls no listener. setError() does the
// same.
void CloudSync::setSyncing(bool syncing) {
  if (syncing_ == syncing) return;
  syncing_ = syncing;
  if (ports_.stateChanged) ports_.stateChanged(state());
}

void CloudSync::setError(std::optional<std::string> error) {
  if (error_ == error) return;
  error_ = std::move(error);
  if (ports_.stateChanged) ports_.stateChanged(state());
}

void CloudSync::clearCloudSyncError() { setError(std::nullopt); }

// Turns a caught failure into the state shown to the user and then throws it as an Error. An Error
// keeps its own code and text where they are not empty; any other exception gets the generic code
// and `fallback`. As it ends by throwing, callers do their clean-up first.
void CloudSync::report(std::exception_ptr failure, const char* fallback) {
  std::string code = kSyncFailedCode;
  std::string text = fallback;
  try {
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    if (!error.code().empty()) code = error.code();
    if (*error.what()) text = error.what();
  } catch (const std::exception&) {
    // A foreign failure's text is not shown.
  }
  // Being offline replaces even a specific text, since the connection is then the likelier cause.
  if (ports_.isOnline && !ports_.isOnline()) {
    code = "cloud_offline";
    text = kCloudOffline;
  }
  setError(text);
  throw Error(code, text);
}

// Builds what the authenticated requests identify themselves with. It throws when the vault has no
// Key DID, leaves the token unset when `token` is empty, and may create the device id on first
// use.
CloudIdentity CloudSync::identityOf(const std::string& vaultId, const std::string& token) {
  const auto meta = ports_.services->meta.getVaultMeta(vaultId);
  const std::string keyDid = meta ? textOf(*meta, "keyDid") : std::string();
  if (keyDid.empty()) throw Error("vault_key_did_missing", "Vault Key DID is not provisioned.");
  CloudIdentity identity;
  identity.keyDid = keyDid;
  if (!token.empty()) identity.sessionToken = token;
  identity.deviceId = getOrCreateSyncDeviceId(*ports_.services, vaultId);
  return identity;
}

// Takes the request by reference across a suspension, so the caller must keep it alive until the
// await ends; callers here use named locals.
asio::awaitable<CloudAnswer> CloudSync::send(const CloudRequest& request) {
  const std::string base = requireBase();
  CloudAnswer answer;
  answer = co_await ports_.send(base, request);
  co_return answer;
}

// Returns a held token without any request; otherwise it signs in, or waits for the sign-in
// already running for this vault. The id is taken by value because the coroutine may outlive the
// caller's string.
asio::awaitable<std::string> CloudSync::authenticateVaultForCloud(std::string vaultId) {
  if (auto held = ports_.sessionToken ? ports_.sessionToken(vaultId) : std::nullopt; held && !held->empty()) {
    co_return *held;
  }
  // One sign-in per vault at a time: the service keeps one challenge per Key DID, so a second sign-in
  // would void the first one's nonce. Later callers take the token the running one got.
  if (auto running = authFlights_.find(vaultId); running != authFlights_.end()) {
    std::shared_ptr<Flight> flight = running->second;
    co_await waitFor(flight);
    // A waiter does not receive the other call's exception. It looks for the token that signIn()
    // stores through the port and, finding none, fails with the general authentication error.
    auto held = ports_.sessionToken ? ports_.sessionToken(vaultId) : std::nullopt;
    if (!held || held->empty()) throw Error(sharing::kRelayAuthFailedCode, "Cloud authentication failed.");
    co_return *held;
  }
  auto flight = std::make_shared<Flight>(co_await asio::this_coro::executor);
  authFlights_[vaultId] = flight;
  std::string token;
  std::exception_ptr failure;
  // The failure is kept and rethrown only after the flight is removed and finished; leaving
  // earlier would make later callers wait for ever.
  try {
    token = co_await signIn(vaultId);
  } catch (...) {
    failure = std::current_exception();
  }
  // Removes the entry only if it is still this flight, and before finish(), so no caller can join
  // one that has ended.
  if (auto it = authFlights_.find(vaultId); it != authFlights_.end() && it->second == flight) authFlights_.erase(it);
  finish(flight);
  if (failure) std::rethrow_exception(failure);
  co_return token;
}

// Asks for a nonce for the Key DID, signs it with the vault's private key and exchanges the
// signature for a session token.
asio::awaitable<std::string> CloudSync::signIn(std::string vaultId) {
  const auto meta = ports_.services->meta.getVaultMeta(vaultId);
  const std::string keyDid = meta ? textOf(*meta, "keyDid") : std::string();
  if (keyDid.empty()) throw Error("vault_key_did_missing", "Vault Key DID is not provisioned.");
  // Looks the keys up afresh on each call and throws when they are absent or belong to another Key
  // DID. The reference points to keys held elsewhere, so it must not be kept across a co_await.
  const auto requireKeys = [&]() -> const keys::VaultKeyDidKeys& {
    const keys::VaultKeyDidKeys* keys = ports_.services->signingKeys ? ports_.services->signingKeys() : nullptr;
    if (!keys || !keys->signPrivateKey) throw Error("cloud_signing_keys_required", kCloudSigningKeysRequired);
    if (keys->keyDid != keyDid) throw Error("vault_key_did_mismatch", "Vault Key DID does not match local metadata.");
    return *keys;
  };
  (void)requireKeys();
  const CloudRequest challenge = fromRelay(sharing::cloudChallengeRequest(keyDid));
  CloudAnswer answer;
  answer = co_await send(challenge);
  const std::string nonce = sharing::parseCloudChallengeNonce(toRelay(answer));
  // The vault may have locked while the challenge travelled.
  const keys::VaultKeyDidKeys& keys = requireKeys();
  // Signs the bytes of the nonce text exactly as received, without decoding them.
  const Bytes signature = crypto::ecdsaP256Sign(
      *keys.signPrivateKey, ByteView(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
  // The public key in the metadata comes first; the one held with the signing keys fills in only
  // when that is empty.
  std::string jwk = textOf(*meta, "keyDidSignPublicKeyJwkJson");
  if (jwk.empty()) jwk = keys.signPublicKeyJwk.dump();
  const CloudRequest verify = fromRelay(sharing::cloudVerifyRequest(keyDid, util::base64Encode(signature), jwk));
  answer = co_await send(verify);
  const std::string token = sharing::parseCloudSessionToken(toRelay(answer));
  // Stored before returning, because callers waiting in authenticateVaultForCloud() read the token
  // from the port.
  if (ports_.setSessionToken) ports_.setSessionToken(vaultId, token);
  co_return token;
}

// Registers the vault, pushes a full batch, marks sync as enabled, pulls, pushes the attachments
// and at last starts the runtime. A missing service address throws before any state changes, and
// an engine that is not the writer returns without a word. Later failures go through report().
asio::awaitable<void> CloudSync::enableCloudSync(std::string vaultId) {
  (void)requireBase();
  if (!isWriterOf(vaultId)) co_return;
  setSyncing(true);
  setError(std::nullopt);
  std::exception_ptr failure;
  try {
    SyncServices& services = *ports_.services;
    const auto meta = services.meta.getVaultMeta(vaultId);
    if (!meta) throw Error("vault_meta_not_found", vaults::kVaultMetaNotFound);
    if (textOf(*meta, "keyDid").empty() || textOf(*meta, "keyDidSignPublicKeyJwkJson").empty()) {
      throw Error("vault_key_did_missing", "Vault Key DID material is required for cloud sync.");
    }
    if (ports_.isUnlocked && !ports_.isUnlocked(vaultId)) {
      throw Error("vault_locked", "Vault must be unlocked to enable sync.");
    }
    std::string token;
    token = co_await authenticateVaultForCloud(vaultId);
    const CloudIdentity identity = identityOf(vaultId, token);
    const CloudRequest registration = cloudRegisterRequest(identity, *meta);
    CloudAnswer answer;
    answer = co_await send(registration);
    requireCloudSuccess(answer, "Registration failed.");
    // Edits made from here on reach the next delta: the push watermark is the time before the initial
    // batch was built, never the time its answer came.
    const std::int64_t builtAt = services.clock();
    BuildOptions options;
    options.snapshotKind = codec::SnapshotKind::Full;
    // Attachments travel separately as frames, through pushCloudAttachments() below.
    options.includeAttachments = false;
    const codec::ReplicaBatch batch = buildReplicaBatch(services, vaultId, options);
    if (replicaBatchHasChanges(batch)) {
      const Bytes encoded = encodeReplicaBatch(batch);
      const Bytes signedBatch = signReplicaBatch(services, vaultId, encoded);
      const CloudRequest push = cloudPushBatchRequest(identity, signedBatch);
      answer = co_await send(push);
      (void)parseCloudPushAnswer(answer);
      // Only after the push answer was parsed as a success; a failed push leaves this step undone,
      // so the same changes can go out again.
      applyReplicaBatchTombstones(services, vaultId, batch);
    }
    const std::int64_t now = services.clock();
    // Must come before the pull and the attachment push, which return at once while syncEnabled is
    // false. The cursor "0" makes the first attachment listing start from the beginning.
    services.meta.updateVaultMeta(
        vaultId, Json{{"syncEnabled", true}, {"cloudRegisteredAt", now}, {"lastSyncAt", builtAt}, {"syncCursor", "0"}});
    events::emitVaultSyncEnabled(services.bus, vaultId, now, "0");
    CloudPullOptions pullOptions;
    CloudPullResult pulled;
    pulled = co_await pullCloudSync(vaultId, pullOptions);
    std::int64_t pushed = 0;
    // Pushes all attachments, because lastSyncAt has just been set to the build time and a
    // filtered push would leave out the older ones.
    pushed = co_await pushCloudAttachments(vaultId, true);
    // Comes last, so the runtime starts only when the steps before it have succeeded.
    if (ports_.startRuntime) ports_.startRuntime(vaultId);
  } catch (...) {
    failure = std::current_exception();
  }
  // Before report(), which throws and would leave the state at syncing.
  setSyncing(false);
  if (failure) report(failure, "Enable sync failed.");
}

// Turns sync off locally and sends nothing to the service. The runtime, the timer and the shown
// state are cleared even on an engine that is not the writer; only the metadata change and its
// event need the writer.
void CloudSync::disableCloudSync(const std::string& vaultId) {
  if (ports_.stopRuntime) ports_.stopRuntime(vaultId);
  cancelScheduled(vaultId);
  // Only forgets the run and does not stop it: callers already waiting hold the flight themselves,
  // and runCloudSyncNow() still finishes it.
  fullRuns_.erase(vaultId);
  setSyncing(false);
  setError(std::nullopt);
  if (!isWriterOf(vaultId) || !isCloudSyncEnabled(vaultId)) return;
  SyncServices& services = *ports_.services;
  services.meta.updateVaultMeta(vaultId, Json{{"syncEnabled", false}});
  events::emitVaultSyncDisabled(services.bus, vaultId, services.clock());
}

// Pushes what changed since lastSyncAt as one signed batch and moves that watermark. With nothing
// to send, or when not allowed to, it answers with zero counts and makes no request.
asio::awaitable<CloudPushAnswer> CloudSync::pushCloudSyncDelta(std::string vaultId) {
  SyncServices& services = *ports_.services;
  const std::int64_t now = services.clock();
  if (!isWriterOf(vaultId) || !isCloudSyncEnabled(vaultId)) co_return CloudPushAnswer{now, 0, 0};
  const auto meta = services.meta.getVaultMeta(vaultId);
  const std::int64_t lastSyncAt = meta ? numberOf(*meta, "lastSyncAt") : 0;
  BuildOptions options;
  // Steps back by one so that an edit stamped with the watermark's own millisecond is not left
  // out: 1000 becomes 999. An edit may therefore be sent twice.
  options.sinceWatermark = lastSyncAt > 0 ? lastSyncAt - 1 : 0;
  options.includeAttachments = false;
  const std::int64_t builtAt = services.clock();
  const codec::ReplicaBatch batch = buildReplicaBatch(services, vaultId, options);
  // Decided before signing in, so a run without changes costs no request here.
  if (!replicaBatchHasChanges(batch)) co_return CloudPushAnswer{now, 0, 0};
  std::string token;
  token = co_await authenticateVaultForCloud(vaultId);
  const CloudIdentity identity = identityOf(vaultId, token);
  const Bytes encoded = encodeReplicaBatch(batch);
  const Bytes signedBatch = signReplicaBatch(services, vaultId, encoded);
  const CloudRequest push = cloudPushBatchRequest(identity, signedBatch);
  CloudAnswer answer;
  answer = co_await send(push);
  const CloudPushAnswer pushed = parseCloudPushAnswer(answer);
  applyReplicaBatchTombstones(services, vaultId, batch);
  // The service's watermark is its own time: an edit made here after the batch was built is older
  // than it, so the watermark never passes the time the batch was built.
  const std::int64_t stored = std::max(lastSyncAt, std::min(pushed.watermark, builtAt));
  services.meta.updateVaultMeta(vaultId, Json{{"lastSyncAt", stored}});
  const auto after = services.meta.getVaultMeta(vaultId);
  // A push does not move the pull cursor, so the event repeats the stored one; the service's time
  // fills in only when none is stored.
  events::emitSyncCursorAdvanced(services.bus, vaultId, stored,
                                 after ? after->value("syncCursor", Json(std::to_string(pushed.serverTime)))
                                       : Json(std::to_string(pushed.serverTime)),
                                 static_cast<double>(pushed.serverTime));
  co_return pushed;
}

// Merges the waiting batches one by one, then brings the listed attachments up to date. The new
// positions are written only near the end, so a pull that throws on the way starts again from the
// old ones and meets the same batches again; merging has to bear that.
asio::awaitable<CloudPullResult> CloudSync::pullCloudSync(std::string vaultId, CloudPullOptions options) {
  CloudPullResult result;
  SyncServices& services = *ports_.services;
  if (!isWriterOf(vaultId) || !isCloudSyncEnabled(vaultId)) co_return result;
  const auto meta = services.meta.getVaultMeta(vaultId);
  const std::int64_t cursor = meta ? numberOf(*meta, "syncCursor") : 0;
  // A sequence number in the service's outbox, unlike syncCursor above, which is a time; the two
  // advance separately.
  std::int64_t afterSeq = meta ? numberOf(*meta, "lastHubOutboxSeq") : 0;
  const std::string correlationId = services.newId ? services.newId() : events::newUuidV4();
  std::string token;
  token = co_await authenticateVaultForCloud(vaultId);
  const CloudIdentity identity = identityOf(vaultId, token);

  const std::int64_t startedAt = services.clock();
  std::int64_t serverTime = startedAt;
  std::int64_t newCursor = cursor;
  // Gathers the changes of the whole pull, so that one report goes out at the end and not one per
  // batch.
  MergeReport combined(vaultId, startedAt, correlationId);
  for (;;) {
    const CloudRequest pull = cloudPullBatchRequest(identity, afterSeq);
    CloudAnswer answer;
    answer = co_await send(pull);
    const std::optional<CloudPulledBatch> pulled = parseCloudPullAnswer(answer);
    // The service has no further batch; this is the loop's normal way out.
    if (!pulled) break;
    // The sequence must grow with each batch, or the loop would ask for the same one without end.
    if (pulled->outboxSeq <= afterSeq) {
      throw Error("cloud_outbox_stalled", "Sync outbox cursor did not advance (afterSeq=" + std::to_string(afterSeq) +
                                              ", outboxSeq=" + std::to_string(pulled->outboxSeq) + ").");
    }
    // Only a view of the pulled text, so `pulled` must live until the batch has been opened.
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(pulled->bytes.data()), pulled->bytes.size());
    const codec::ReplicaBatch batch = openSignedReplicaBatch(services, vaultId, bytes);
    serverTime = std::max(serverTime, batch.exportedAt);
    if (replicaBatchHasChanges(batch)) {
      MergeOptions mergeOptions;
      mergeOptions.deferSyncEventPublish = true;
      const MergeResult merged = mergeReplicaBatch(services, vaultId, batch, mergeOptions);
      result.upsertedItems += merged.upsertedItems;
      result.deletedItems += merged.deletedItems;
      if (merged.syncMergeReport) combined.combine(*merged.syncMergeReport);
      if (ports_.mergeCompleted) ports_.mergeCompleted(vaultId, merged.mergeNoticeCounts);
    }
    // Both positions move only after the merge, and for a batch without changes too, so that it is
    // passed over.
    newCursor = replicaBatchWatermark(batch, newCursor);
    afterSeq = pulled->outboxSeq;
    ++result.batches;
  }

  std::int64_t attachmentServerTime = 0;
  if (options.includeAttachments) {
    // Uses the cursor from the start of the pull. The batches above may have raised newCursor past
    // attachments not yet fetched, and those would be missing from the listing.
    const CloudRequest list = cloudListAttachmentsRequest(identity, cursor);
    CloudAnswer answer;
    answer = co_await send(list);
    const CloudAttachmentList listed = parseCloudAttachmentList(answer);
    attachmentServerTime = listed.serverTime;
    for (const CloudAttachmentMeta& meta : listed.attachments) {
      // The id comes from the listing and is used for stored chunks below, so an unsuitable one is
      // passed over without ending the pull.
      if (!data::isSafeBlobId(meta.id)) continue;
      const data::VaultDbSession s = services.sql.openVaultDb(vaultId);
      const auto local = assets::getAttachment(s, meta.id);
      const std::int64_t floor = entityTombstoneDeletedAt(s, kKindAttachment, meta.id);
      if (meta.deletedAt) {
        // Moves on even when the deletion is then ignored.
        newCursor = std::max(newCursor, *meta.deletedAt);
        // Listings are not signed: a deletion counts only once a signed batch carried the attachment's
        // tombstone (whose merge recorded the floor), and then only over rows not newer than it.
        if (floor <= 0) {
          ++result.attachmentDeletionsIgnored;
          if (ports_.warn) ports_.warn("Ignored a listed deletion of attachment " + meta.id + " that no signed batch carried.");
          continue;
        }
        // With a tombstone at 500, a row updated at 400 is deleted and one updated at 600 stays.
        if (!local || local->updatedAt > floor) continue;
        // The row goes before its chunks: if the second step fails, chunks without a row remain,
        // not a row whose chunks are gone.
        s.withTransaction([&] { assets::deleteAttachmentAndDelegationsInTx(s, meta.id); });
        if (services.blobs) assets::deleteAttachmentChunkBlobs(*services.blobs, vaultId, meta.id, local->chunkCount);
        // Reports the time of the signed tombstone, not the one given in the listing.
        combined.add("attachments", "deletes",
                     {{"attachmentId", meta.id}, {"assetItemId", local->assetItemId}, {"deletedAt", floor}});
        ++result.attachmentsDeleted;
        continue;
      }
      newCursor = std::max(newCursor, meta.updatedAt);
      // On equal times the local row stays, so an attachment that is already here is not fetched
      // again.
      if (local && local->updatedAt >= meta.updatedAt) continue;
      // A deletion at the same time or later wins: a tombstone at 500 blocks a listing at 500 but
      // not one at 501.
      if (floor >= meta.updatedAt) continue;
      if (!services.blobs) throw Error("Attachment storage is not available.");
      std::vector<Bytes> frames;
      // Frames are fetched in index order and collected in memory first, so a failed download
      // leaves the stored attachment as it was. Each frame needs its own address.
      for (std::int64_t index = 0; index < meta.chunkCount; ++index) {
        const CloudRequest where = cloudDownloadUrlRequest(identity, meta.id, index);
        answer = co_await send(where);
        const std::string url = parseCloudDownloadUrl(answer);
        const CloudRequest download = cloudFrameDownloadRequest(url);
        answer = co_await send(download);
        frames.push_back(parseCloudFrameDownload(answer));
      }
      const assets::AssetAttachment row = rowOfMeta(meta);
      // Opened and read again because the downloads suspended this coroutine, and the row may have
      // been added or changed meanwhile.
      const data::VaultDbSession again = services.sql.openVaultDb(vaultId);
      if (const auto current = assets::getAttachment(again, meta.id)) {
        if (current->updatedAt >= meta.updatedAt) continue;
        again.withTransaction([&] { assets::deleteAttachmentAndDelegationsInTx(again, meta.id); });
        // Uses the old row's count: replacing five chunks with three would otherwise leave two
        // behind.
        assets::deleteAttachmentChunkBlobs(*services.blobs, vaultId, meta.id, current->chunkCount);
      }
      assets::storeAttachmentWithChunks(again, *services.blobs, vaultId, row, frames);
      combined.add("attachments", "upserts", row.toEventJson());
      ++result.attachmentsStored;
    }
  }

  publishSyncMergeReport(services.bus, combined);
  // This follow-up may fail without harm to the pull: its exception is dropped, so the positions
  // below are still saved.
  if (ports_.afterPull) {
    try {
      co_await ports_.afterPull(vaultId);
    } catch (const std::exception&) {
    }
  }
  // Reached once the batches and attachments are dealt with. The cursor is stored as text, which
  // numberOf() reads back.
  services.meta.updateVaultMeta(vaultId,
                                Json{{"syncCursor", std::to_string(newCursor)}, {"lastHubOutboxSeq", afterSeq}});
  const auto after = services.meta.getVaultMeta(vaultId);
  const std::int64_t advanced = std::max(serverTime, attachmentServerTime);
  events::emitSyncCursorAdvanced(services.bus, vaultId, after ? after->value("lastSyncAt", Json(advanced)) : Json(advanced),
                                 std::to_string(newCursor), static_cast<double>(advanced));
  co_return result;
}

// Without a watermark of its own, the helper measures from the stored lastSyncAt.
asio::awaitable<std::int64_t> CloudSync::pushCloudAttachments(std::string vaultId, bool pushAll) {
  std::int64_t pushed = 0;
  pushed = co_await pushAttachmentsSince(vaultId, pushAll, std::nullopt);
  co_return pushed;
}

// Uploads the attachments changed since `watermark`, or since lastSyncAt when none is given, and
// returns how many were committed. Deleted rows are left out; pushAll drops the time filter.
asio::awaitable<std::int64_t> CloudSync::pushAttachmentsSince(std::string vaultId, bool pushAll,
                                                              std::optional<std::int64_t> watermark) {
  SyncServices& services = *ports_.services;
  if (!isWriterOf(vaultId) || !isCloudSyncEnabled(vaultId) || !services.blobs) co_return 0;
  const auto meta = services.meta.getVaultMeta(vaultId);
  const std::int64_t lastSyncAt = meta ? numberOf(*meta, "lastSyncAt") : 0;
  const std::int64_t from = watermark.value_or(lastSyncAt);
  // One less than the start, matched by the <= below: from 1000, a row updated at 1000 is pushed
  // and one at 999 is not.
  const std::int64_t since = from > 0 ? from - 1 : 0;
  std::vector<assets::AssetAttachment> rows;
  for (auto& row : assets::listAllAttachments(services.sql.openVaultDb(vaultId))) {
    if (row.deletedAt) continue;
    if (!pushAll && row.updatedAt <= since) continue;
    rows.push_back(std::move(row));
  }
  if (rows.empty()) co_return 0;
  std::string token;
  token = co_await authenticateVaultForCloud(vaultId);
  const CloudIdentity identity = identityOf(vaultId, token);
  std::int64_t pushed = 0;
  // Starts from the stored value and not from `watermark`, so writing it back cannot undo what a
  // delta push has just reached.
  std::int64_t newest = lastSyncAt;
  for (const auto& row : rows) {
    std::vector<std::optional<Bytes>> frames;
    bool complete = true;
    for (std::int64_t index = 0; index < row.chunkCount; ++index) {
      auto frame = assets::getAttachmentChunkBlob(*services.blobs, vaultId, row.id, index);
      if (!frame) complete = false;
      frames.push_back(std::move(frame));
    }
    // An attachment with a chunk missing here is passed over and does not count as pushed.
    if (!complete) continue;
    const CloudAttachmentMeta cloudMeta = metaOfRow(row);
    // Throws before the first frame of this attachment is uploaded, and so ends the whole push.
    checkCloudAttachmentFrames(cloudMeta, frames);
    for (std::int64_t index = 0; index < row.chunkCount; ++index) {
      const Bytes& frame = *frames[static_cast<std::size_t>(index)];
      const CloudRequest where =
          cloudUploadUrlRequest(identity, cloudMeta, index, static_cast<std::int64_t>(frame.size()));
      CloudAnswer answer;
      answer = co_await send(where);
      const std::string url = parseCloudUploadUrl(answer);
      const CloudRequest upload = cloudFrameUploadRequest(url, frame);
      answer = co_await send(upload);
      requireCloudSuccess(answer, ("Attachment frame " + std::to_string(index) + " upload to storage failed.").c_str());
    }
    // Sent only when the frames are all uploaded, so the service does not learn of an attachment
    // whose upload broke off.
    const CloudRequest commit = cloudCommitAttachmentRequest(identity, cloudMeta);
    CloudAnswer answer;
    answer = co_await send(commit);
    requireCloudSuccess(answer, "Attachment metadata commit failed.");
    newest = std::max(newest, row.updatedAt);
    ++pushed;
  }
  // A push of everything leaves the watermark alone, since enableCloudSync() has already set it to
  // the build time of its batch.
  if (!pushAll && pushed > 0) {
    services.meta.updateVaultMeta(vaultId, Json{{"lastSyncAt", newest}});
    const auto after = services.meta.getVaultMeta(vaultId);
    const std::int64_t now = services.clock();
    events::emitSyncCursorAdvanced(services.bus, vaultId, newest,
                                   after ? after->value("syncCursor", Json(std::to_string(now))) : Json(std::to_string(now)),
                                   static_cast<double>(now));
  }
  co_return pushed;
}

// The order matters: local changes go out first, then the pull, then the attachment frames. An
// exception ends the run, so recordSeen is called only after a complete one.
asio::awaitable<void> CloudSync::runFull(std::string vaultId) {
  SyncServices& services = *ports_.services;
  const auto meta = services.meta.getVaultMeta(vaultId);
  // Read before the push. If it is 1000, an attachment changed at 1500 and the delta moves
  // lastSyncAt to 2000, only the old value still finds that attachment.
  const std::int64_t lastSyncAtBefore = meta ? numberOf(*meta, "lastSyncAt") : 0;
  CloudPushAnswer pushed;
  pushed = co_await pushCloudSyncDelta(vaultId);
  CloudPullOptions options;
  CloudPullResult pulled;
  pulled = co_await pullCloudSync(vaultId, options);
  // Attachments changed since the watermark this run began with: the delta push above has already
  // moved the watermark past them.
  const std::optional<std::int64_t> since = lastSyncAtBefore;
  std::int64_t attachments = 0;
  attachments = co_await pushAttachmentsSince(vaultId, false, since);
  if (ports_.recordSeen) ports_.recordSeen(vaultId);
}

// Allows one full run per vault. A caller that finds one running waits for it and then normally
// runs again, since a change made after that run began may not be in it.
asio::awaitable<void> CloudSync::runCloudSyncNow(std::string vaultId) {
  if (!isWriterOf(vaultId) || !isCloudSyncEnabled(vaultId)) co_return;
  if (auto running = fullRuns_.find(vaultId); running != fullRuns_.end()) {
    std::shared_ptr<Flight> flight = running->second;
    co_await waitFor(flight);
    // Of several callers woken together, the first to resume starts the next run; the others find
    // it here and leave without waiting for it.
    if (fullRuns_.count(vaultId)) co_return;
  }
  auto flight = std::make_shared<Flight>(co_await asio::this_coro::executor);
  fullRuns_[vaultId] = flight;
  setSyncing(true);
  setError(std::nullopt);
  std::exception_ptr failure;
  try {
    co_await runFull(vaultId);
  } catch (...) {
    failure = std::current_exception();
  }
  setSyncing(false);
  // disableCloudSync() may have removed this entry and a newer run may have added its own, which
  // must stay.
  if (auto it = fullRuns_.find(vaultId); it != fullRuns_.end() && it->second == flight) fullRuns_.erase(it);
  // After the erase, or the woken callers would take this ended run for a new one and skip theirs.
  finish(flight);
  if (failure) report(failure, "Sync failed.");
}

// Decides whether the pull needs the attachment listing. A notice without aggregates, or with an
// empty list, does not say what changed, so attachments are included.
asio::awaitable<void> CloudSync::pullOnNotifyOnce(std::string vaultId, CloudChangeNotice notice) {
  SyncServices& services = *ports_.services;
  bool withAttachments = !notice.aggregates || notice.aggregates->empty() ||
                         std::find(notice.aggregates->begin(), notice.aggregates->end(), "attachments") !=
                             notice.aggregates->end();
  if (!withAttachments) {
    const auto meta = services.meta.getVaultMeta(vaultId);
    const std::int64_t lastSyncAt = meta ? numberOf(*meta, "lastSyncAt") : 0;
    const std::int64_t since = lastSyncAt > 0 ? lastSyncAt - 1 : 0;
    // A local attachment changed since the last sync also brings the listing in, even if the
    // notice names other things.
    for (const auto& row : assets::listAllAttachments(services.sql.openVaultDb(vaultId))) {
      if (row.updatedAt > since) withAttachments = true;
    }
  }
  CloudPullOptions options;
  options.includeAttachments = withAttachments;
  CloudPullResult pulled;
  pulled = co_await pullCloudSync(vaultId, options);
}

// Allows one notice pull per vault at a time. A caller that finds one running waits for its end
// and returns normally even if it failed; the failure goes to the caller that started it.
asio::awaitable<void> CloudSync::pullCloudSyncOnNotify(std::string vaultId, CloudChangeNotice notice) {
  if (!isWriterOf(vaultId) || !isCloudSyncEnabled(vaultId)) co_return;
  if (auto running = notifyPulls_.find(vaultId); running != notifyPulls_.end()) {
    std::shared_ptr<Flight> flight = running->second;
    co_await waitFor(flight);
    co_return;
  }
  auto flight = std::make_shared<Flight>(co_await asio::this_coro::executor);
  notifyPulls_[vaultId] = flight;
  std::exception_ptr failure;
  try {
    co_await pullOnNotifyOnce(vaultId, notice);
  } catch (...) {
    failure = std::current_exception();
  }
  if (auto it = notifyPulls_.find(vaultId); it != notifyPulls_.end() && it->second == flight) notifyPulls_.erase(it);
  finish(flight);
  if (failure) report(failure, "Sync pull failed.");
}

// Tells the service about a deletion, stamped with the current local time. A failure goes straight
// to the caller and does not touch the shown error state.
asio::awaitable<void> CloudSync::tombstoneCloudAttachment(std::string vaultId, std::string attachmentId) {
  if (!isWriterOf(vaultId) || !isCloudSyncEnabled(vaultId)) co_return;
  std::string token;
  token = co_await authenticateVaultForCloud(vaultId);
  const CloudIdentity identity = identityOf(vaultId, token);
  const CloudRequest tombstone = cloudTombstoneRequest(identity, attachmentId, ports_.services->clock());
  CloudAnswer answer;
  answer = co_await send(tombstone);
  requireCloudSuccess(answer, "Attachment delete sync failed.");
}

// Joins the local metadata with the service's status. The result is null for an unknown vault;
// `remote` alone is null when the service is not configured, the Key DID is missing or a request
// failed, so the local part can still be shown.
asio::awaitable<Json> CloudSync::getCloudSyncOverview(std::string vaultId) {
  const auto meta = ports_.services->meta.getVaultMeta(vaultId);
  if (!meta) co_return Json(nullptr);
  Json remote = nullptr;
  if (isSyncApiConfigured() && !textOf(*meta, "keyDid").empty()) {
    try {
      std::string token;
      token = co_await authenticateVaultForCloud(vaultId);
      const CloudIdentity identity = identityOf(vaultId, token);
      const CloudRequest status = cloudStatusRequest(identity);
      CloudAnswer answer;
      answer = co_await send(status);
      remote = parseCloudStatus(answer);
    } catch (const std::exception&) {
      remote = nullptr;
    }
  }
  co_return Json{{"meta", *meta}, {"remote", remote}};
}

// Tests the local conditions first and asks the service only when they hold. The request needs no
// token, and a failed one counts as not ready.
asio::awaitable<bool> CloudSync::isVaultCloudRelayReady(std::string vaultId) {
  const auto meta = ports_.services->meta.getVaultMeta(vaultId);
  if (!meta || meta->value("syncEnabled", false) != true || textOf(*meta, "keyDid").empty()) co_return false;
  if (!isSyncApiConfigured()) co_return false;
  const CloudRequest check = cloudCheckRequest(textOf(*meta, "keyDid"));
  CloudAnswer answer;
  try {
    answer = co_await send(check);
  } catch (const std::exception&) {
    co_return false;
  }
  co_return parseCloudRegistered(answer);
}

// Starts a full sync once the edits pause: each change cancels the pending timer and sets a new
// one.
void CloudSync::scheduleSyncAfterLocalChange(const std::string& vaultId) {
  if (!isWriterOf(vaultId)) return;
  // Placed before the test for cloud sync, so the live push is queued for vaults without it too.
  if (ports_.queueLivePush) ports_.queueLivePush(vaultId);
  if (!isCloudSyncEnabled(vaultId) || !ports_.schedule) return;
  cancelScheduled(vaultId);
  std::weak_ptr<CloudSync> weak = weak_from_this();
  timers_[vaultId] = ports_.schedule(kCloudSyncDebounceMs, [weak, vaultId] {
    auto self = weak.lock();
    if (!self) return;
    // Drops the fired timer's entry before the sync starts, so a later cancelScheduled() does not
    // call its cancel operation.
    self->timers_.erase(vaultId);
    if (self->ports_.spawnFullSync) self->ports_.spawnFullSync(vaultId);
  });
}

void CloudSync::scheduleSyncIfEnabled(const std::string& vaultId) {
  if (isCloudSyncEnabled(vaultId)) scheduleSyncAfterLocalChange(vaultId);
}

void CloudSync::cancelScheduled(const std::string& vaultId) {
  const auto it = timers_.find(vaultId);
  if (it == timers_.end()) return;
  // Taken out of the map before it is called, so the map is already in order if the cancel
  // operation leads back here.
  CloudTimerCancel cancel = std::move(it->second);
  timers_.erase(it);
  if (cancel) cancel();
}

}  // namespace obx::core::sync
