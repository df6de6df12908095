/*
 * Carries one vault's sync through a signed handshake and then through sealed batches, for the
 * hosting side and the joining side alike. The host creates a session, turns it into an offer and
 * answers bridge operations; the joining device begins a join, sends the handshake body, accepts
 * the answer, and only then merges a pull or builds a push. Both sides sign one shared transcript
 * with the vault's signing key and derive the same session key from their ephemeral keys. That key
 * lives in the session or join state, and export, import, pull and push refuse to run without it.
 * Peer watermarks are stored after a merge, so a failed one leaves the old value.
 */
#include "core/sync/lan_sync_vault.h"

#include <cmath>

#include "core/crypto/crypto.h"
#include "core/data/row_readers.h"
#include "core/util/encoding.h"

namespace obx::core::sync {

namespace {

using nlohmann::json;

// An empty result stands both for a vault without metadata and for metadata without a `keyDid`;
// the callers treat either as not unlocked.
std::string metaKeyDid(const SyncServices& services, const std::string& vaultId) {
  const auto meta = services.meta.getVaultMeta(vaultId);
  return meta ? meta->value("keyDid", "") : "";
}

// The unlocked keys of the vault, or nothing while locked.
const keys::VaultKeyDidKeys* unlockedKeys(const SyncServices& services) {
  // The callback itself may be unset, and keys without a private signing key count as locked too,
  // so a non-null result can be dereferenced for signing. The pointer is borrowed: callers fetch
  // it again in each step instead of keeping it.
  const keys::VaultKeyDidKeys* keys = services.signingKeys ? services.signingKeys() : nullptr;
  return keys && keys->signPrivateKey ? keys : nullptr;
}

// The offer carries only the two coordinates, so the public key is put back into JWK form here,
// for both the transcript and the key derivation.
json hostJwkOf(const codec::LanSyncSessionPayload& offer) {
  return json{{"kty", "EC"}, {"crv", "P-256"}, {"x", offer.ephPubX}, {"y", offer.ephPubY}};
}

// Reads untrusted JSON without throwing: a non-object, a missing member and a member of another
// type all give an empty string, which the callers' comparisons then reject like a wrong value.
std::string stringMember(const json& object, const char* key) {
  const auto found = object.is_object() ? object.find(key) : object.end();
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Encodes first and signs the encoded bytes, so the size of the result is what a push measures
// against its limit. `frames` may be null for a batch that carries rows only.
Bytes signedBatchBytes(const SyncServices& services, const std::string& vaultId, const codec::ReplicaBatch& batch,
                       const codec::AttachmentBlobMap* frames) {
  const Bytes encoded = encodeReplicaBatch(batch, frames);
  return signReplicaBatch(services, vaultId, encoded);
}

codec::AttachmentBlobMap framesOf(const SyncServices& services, const std::string& vaultId,
                                  const codec::ReplicaBatch& batch) {
  // Without a blob store the batch still travels, with its attachment rows but no frames.
  if (!services.blobs || batch.attachments.empty()) return {};
  return collectAttachmentChunksForSync(*services.blobs, vaultId, batch.attachments);
}

json mergeResultJson(const MergeResult& result) {
  return json{{"upsertedItems", result.upsertedItems},
              {"deletedItems", result.deletedItems},
              {"mergeNoticeCounts", result.mergeNoticeCounts.toJson()}};
}

}  // namespace

// Draws 32 bits and throws away the incomplete last span, which would favour the low codes.
// 4294967295 / 900000 is 4772, so the limit is 4294800000 and only the top 167296 values are drawn
// again. A value of 900001 leaves remainder 1 and gives 100001; the offset keeps every code at six
// digits with no leading zero.
std::string randomLanSyncPairingCode() {
  constexpr std::uint32_t kSpan = 900'000;
  constexpr std::uint32_t kLimit = (0xffffffffu / kSpan) * kSpan;  // below it every code is equally likely
  for (;;) {
    const Bytes bytes = crypto::randomBytes(4);
    const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    if (value < kLimit) return std::to_string(100'000 + value % kSpan);
  }
}

LanSyncHostVaultSession createLanSyncHostVaultSession(const SyncServices& services, const std::string& vaultId,
                                                      std::optional<std::string> pairingCode, bool usePairingCode) {
  services.writer.assertWritable(vaultId);
  const std::string keyDid = metaKeyDid(services, vaultId);
  const keys::VaultKeyDidKeys* keys = unlockedKeys(services);
  if (keyDid.empty() || !keys) {
    throw Error(kLanSyncNotUnlocked, "Vault must be unlocked with Key DID keys to host LAN sync.");
  }
  // The offer names the DID from the metadata while the handshake signs with the unlocked keys; if
  // the two differed, the session would announce one identity and sign with another.
  if (keys->keyDid != keyDid) throw Error(kLanSyncKeyDidMismatch, "Key DID mismatch.");
  LanSyncHostVaultSession session{vaultId, keyDid, createReplicaSyncSessionSeed(), std::nullopt, std::nullopt, 0};
  // A given code wins even when `usePairingCode` is false; the flag only decides whether one is
  // drawn when none was given.
  if (pairingCode) {
    session.pairingCode = std::move(pairingCode);
  } else if (usePairingCode) {
    session.pairingCode = randomLanSyncPairingCode();
  }
  return session;
}

codec::LanSyncSessionPayload lanSyncSessionOffer(const LanSyncHostVaultSession& session, const std::string& httpBaseUrl) {
  codec::LanSyncSessionPayload offer;
  offer.httpBaseUrl = httpBaseUrl;
  offer.sessionId = session.seed.sessionId;
  offer.keyDid = session.keyDid;
  // The seed holds the nonce as Base64 and the offer holds raw bytes. The joining side encodes
  // them again for its transcript, so both encodings must yield the same text or the signatures
  // will not match.
  offer.serverNonce = util::base64Decode(session.seed.serverNonce);
  offer.ephPubX = session.seed.ephemeral.publicJwk.at("x").get<std::string>();
  offer.ephPubY = session.seed.ephemeral.publicJwk.at("y").get<std::string>();
  offer.pairingCode = session.pairingCode;
  return offer;
}

// Dispatches on `op`; the session may be null, and each known operation checks that for itself.
// Handshake changes `activeCrypto`, export advances `pullSeq`, and import writes to the vault. An
// unknown operation reaches the final throw whatever the session state.
json handleLanSyncBridgeOperation(const SyncServices& services, LanSyncHostVaultSession* session, const std::string& op,
                                  const json& payload) {
  if (op == "handshake") {
    if (!session) throw Error(kLanSyncNoHostSession, "LAN sync host session is not active.");
    if (stringMember(payload, "sessionId") != session->seed.sessionId) {
      throw Error(kLanSyncHandshakeRefused, "Handshake sessionId mismatch.");
    }
    if (stringMember(payload, "keyDid") != session->keyDid) {
      throw Error(kLanSyncHandshakeRefused, "Handshake keyDid does not match this vault.");
    }
    // Checked only when the session has a code. A request that leaves the member out compares as
    // an empty string and is refused.
    if (session->pairingCode && stringMember(payload, "pairingCode") != *session->pairingCode) {
      throw Error(kLanSyncHandshakeRefused, "Incorrect pairing code.");
    }
    const keys::VaultKeyDidKeys* keys = unlockedKeys(services);
    if (!keys) throw Error(kLanSyncNotUnlocked, "Vault signing keys are not available.");
    const LanSyncHandshakeRequest request = readLanSyncHandshakeRequest(payload);
    // The argument order is part of the protocol: session, DID, server nonce, client nonce, host
    // key, client key. `beginLanSyncJoin` passes them in the same order, and swapping two on one
    // side would break every signature.
    const std::string transcript = buildReplicaSyncHandshakeTranscript(
        session->seed.sessionId, session->keyDid, session->seed.serverNonce, request.clientNonce,
        session->seed.ephemeral.publicJwk, request.clientEphemeralPubJwk);
    // Both devices hold the same vault keys, so the host checks the client against its own public
    // key. A valid signature shows that the client has this vault's signing key and ties it to
    // these nonces and ephemeral keys.
    const crypto::PublicKey verifying = importSigningPublicKeyJwk(keys->signPublicKeyJwk);
    if (!verifySyncTranscriptSignature(verifying, transcript, request.clientSignature)) {
      throw Error(kLanSyncHandshakeRefused, "Client handshake signature is invalid.");
    }
    crypto::SecretBytes key;
    // A client key that cannot be used for the derivation is reported with the same text as a bad
    // signature. Every refusal up to here leaves `activeCrypto` as it was, so a failed attempt
    // does not end an established session.
    try {
      key = deriveReplicaSyncSessionKey(session->seed.ephemeral.privateKey, request.clientEphemeralPubJwk,
                                        session->seed.sessionId);
    } catch (const std::exception&) {
      throw Error(kLanSyncHandshakeRefused, "Client handshake signature is invalid.");
    }
    // A later handshake replaces the session state, its replay counters included.
    session->activeCrypto = ReplicaSyncCryptoState{session->seed.sessionId, session->keyDid, std::move(key), {}, {}};
    return json{{"serverSignature", signSyncTranscript(*keys->signPrivateKey, transcript)}};
  }
  if (op == "export_batch" || op == "import_batch") {
    if (!session || !session->activeCrypto) throw Error(kLanSyncNotEstablished, "LAN sync session is not established.");
    const keys::VaultKeyDidKeys* keys = unlockedKeys(services);
    if (!keys) throw Error(kLanSyncNotUnlocked, "Vault signing keys are not available.");
    if (op == "export_batch") {
      const auto since = payload.is_object() ? payload.find("sinceWatermark") : payload.end();
      std::int64_t sinceWatermark = 0;
      // Absent, non-numeric, zero and negative values all mean 0, a delta from the start; a
      // fraction is rounded down, so 12.7 asks from 12.
      if (since != payload.end() && since->is_number() && since->get<double>() > 0) {
        sinceWatermark = since->is_number_integer() ? since->get<std::int64_t>()
                                                    : static_cast<std::int64_t>(std::floor(since->get<double>()));
      }
      // Raised before the batch is built, so the first export is 1 and a failed build leaves a gap
      // rather than a number used twice. A new handshake does not reset it.
      session->pullSeq += 1;
      BuildOptions options;
      options.snapshotKind = codec::SnapshotKind::Delta;
      options.sinceWatermark = sinceWatermark;
      const codec::ReplicaBatch batch = buildReplicaBatch(services, session->vaultId, options);
      const codec::AttachmentBlobMap frames = framesOf(services, session->vaultId, batch);
      const Bytes plaintext = signedBatchBytes(services, session->vaultId, batch, &frames);
      return sealReplicaSyncEnvelope(*session->activeCrypto, SyncDirection::Pull, session->pullSeq, plaintext,
                                     *keys->signPrivateKey)
          .toJson();
    }
    const ReplicaSyncEnvelope envelope = readReplicaSyncEnvelope(payload);
    // Two layers are opened before the vault is touched: the envelope with the session key and the
    // push direction, then the signed batch inside it. A failure in either throws before the
    // merge.
    const Bytes plaintext = openReplicaSyncEnvelope(*session->activeCrypto, envelope,
                                                    importSigningPublicKeyJwk(keys->signPublicKeyJwk), SyncDirection::Push);
    const codec::ReplicaBatch batch = openSignedReplicaBatch(services, session->vaultId, plaintext);
    const MergeResult result = mergeReplicaBatch(services, session->vaultId, batch, MergeOptions{"sync"});
    applyReplicaBatchTombstones(services, session->vaultId, batch);
    // All joining devices share this one row on the host. It is written last, after the merge and
    // the tombstones, so an import that throws does not move it.
    setLanSyncPeerWatermark(services, session->vaultId, kLanSyncHostPeerId, static_cast<double>(batch.exportedAt));
    return mergeResultJson(result);
  }
  throw Error(kLanSyncUnknownOp, "Unknown LAN sync bridge operation: " + op);
}

// An unknown peer reads as 0, which asks for everything.
std::int64_t getLanSyncPeerWatermark(const SyncServices& services, const std::string& vaultId,
                                     const std::string& peerId) {
  const auto rows = services.sql.openVaultDb(vaultId).query(
      "SELECT last_merged_watermark FROM lan_sync_peers WHERE peer_device_id = ?", {peerId});
  return rows.empty() ? 0 : data::rowInteger(rows[0], 0);
}

void setLanSyncPeerWatermark(const SyncServices& services, const std::string& vaultId, const std::string& peerId,
                             double value) {
  // Converting NaN or infinity to an integer is undefined, so those become 0; other values lose
  // their fraction, 12.9 giving 12. The upsert keeps one row per peer and overwrites it even with
  // a lower value.
  const std::int64_t whole = std::isfinite(value) ? static_cast<std::int64_t>(std::trunc(value)) : 0;
  services.sql.openVaultDb(vaultId).execute(
      "INSERT INTO lan_sync_peers (peer_device_id, last_merged_watermark, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(peer_device_id) DO UPDATE SET last_merged_watermark = excluded.last_merged_watermark, "
      "updated_at = excluded.updated_at",
      {peerId, whole, services.clock()});
}

// --- the joining device --------------------------------------------------------------------------

LanSyncJoin beginLanSyncJoin(const SyncServices& services, const std::string& vaultId,
                             const codec::LanSyncSessionPayload& offer) {
  services.writer.assertWritable(vaultId);
  const std::string keyDid = metaKeyDid(services, vaultId);
  if (keyDid.empty() || !unlockedKeys(services)) throw Error(kLanSyncNotUnlocked, "Vault must be unlocked to sync over LAN.");
  if (offer.keyDid != keyDid) throw Error(kLanSyncWrongVault, "This LAN sync session belongs to a different vault.");
  codec::assertLanSyncBaseUrl(offer.httpBaseUrl);
  LanSyncJoin join{vaultId, offer, util::base64Encode(offer.serverNonce), randomNonceB64(),
                   generateEphemeralEcdhKeyPair(), {}, std::nullopt, 0};
  // Built last because it needs the nonces and key already stored in `join`. It is kept there
  // since it is used twice: signed for the handshake body and checked against the host's
  // signature.
  join.transcript = buildReplicaSyncHandshakeTranscript(offer.sessionId, keyDid, join.serverNonceB64, join.clientNonce,
                                                        hostJwkOf(offer), join.ephemeral.publicJwk);
  return join;
}

json lanSyncHandshakeBody(const SyncServices& services, const LanSyncJoin& join,
                          const std::optional<std::string>& typedPairingCode) {
  // The keys are read again: the vault may have locked since the join began.
  const keys::VaultKeyDidKeys* keys = unlockedKeys(services);
  if (!keys) throw Error(kLanSyncNotUnlocked, "Vault must be unlocked to sync over LAN.");
  json body{{"sessionId", join.offer.sessionId},
            {"keyDid", join.offer.keyDid},
            {"clientNonce", join.clientNonce},
            {"clientEphemeralPubJwk", join.ephemeral.publicJwk},
            {"clientSignature", signSyncTranscript(*keys->signPrivateKey, join.transcript)}};
  // An empty typed code counts as none and falls back to the offer's; with neither, the member is
  // left out of the body.
  const std::optional<std::string>& code = typedPairingCode && !typedPairingCode->empty() ? typedPairingCode
                                                                                         : join.offer.pairingCode;
  if (code) body["pairingCode"] = *code;
  return body;
}

// Built from the DID and the first eight characters of the session id, so the pull watermark
// belongs to one hosting session. A session with another prefix has no row yet and starts again
// from 0.
std::string lanSyncHostPeerId(const LanSyncJoin& join) {
  return "lan:" + join.offer.keyDid + ":" + join.offer.sessionId.substr(0, 8);
}

// The host must have signed the very transcript this device built, which shows that it holds the
// vault's key and saw the same nonces and ephemeral keys. `crypto` is set only after that check,
// and its presence is what later steps test.
void acceptLanSyncHandshakeAnswer(const SyncServices& services, LanSyncJoin& join, const json& answer) {
  const keys::VaultKeyDidKeys* keys = unlockedKeys(services);
  if (!keys) throw Error(kLanSyncNotUnlocked, "Vault must be unlocked to sync over LAN.");
  const crypto::PublicKey verifying = importSigningPublicKeyJwk(keys->signPublicKeyJwk);
  if (!verifySyncTranscriptSignature(verifying, join.transcript, stringMember(answer, "serverSignature"))) {
    throw Error(kLanSyncHandshakeRefused, "Server handshake signature is invalid.");
  }
  join.crypto = ReplicaSyncCryptoState{
      join.offer.sessionId, join.offer.keyDid,
      deriveReplicaSyncSessionKey(join.ephemeral.privateKey, hostJwkOf(join.offer), join.offer.sessionId), {}, {}};
}

LanSyncPullResult mergeLanSyncPull(const SyncServices& services, LanSyncJoin& join, json envelopeJson,
                                   const MergeNoticeUi& ui) {
  if (!join.crypto) throw Error(kLanSyncNotEstablished, "LAN sync session is not established.");
  const keys::VaultKeyDidKeys* keys = unlockedKeys(services);
  if (!keys) throw Error(kLanSyncNotUnlocked, "Vault must be unlocked to sync over LAN.");
  // The envelope and its plaintext (each the size of the whole batch) go before the merge starts.
  const codec::ReplicaBatch batch = [&] {
    const ReplicaSyncEnvelope envelope = readReplicaSyncEnvelope(std::move(envelopeJson));
    const Bytes plaintext = openReplicaSyncEnvelope(*join.crypto, envelope,
                                                    importSigningPublicKeyJwk(keys->signPublicKeyJwk), SyncDirection::Pull);
    return openSignedReplicaBatch(services, join.vaultId, plaintext);
  }();
  LanSyncPullResult result;
  result.merge = mergeReplicaBatch(services, join.vaultId, batch, MergeOptions{"sync"});
  handleMergeCompleted(services, join.vaultId, result.merge.mergeNoticeCounts, "sync", ui);
  // Stored after the merge under this host's peer id, so a merge that throws leaves the old
  // watermark and the same rows can be pulled again.
  setLanSyncPeerWatermark(services, join.vaultId, lanSyncHostPeerId(join), static_cast<double>(batch.exportedAt));
  // These count what the batch carried, not what changed here; the merge result has the effect on
  // the vault.
  result.pulledItems = static_cast<std::int64_t>(batch.items.size());
  result.pulledDeletes = static_cast<std::int64_t>(batch.itemTombstones.size());
  result.watermark = batch.exportedAt;
  return result;
}

namespace {

// The frames of one attachment: its chunks ("<id>.<n>") or its joined bytes ("<id>").
codec::AttachmentBlobMap framesFor(const codec::AttachmentBlobMap& frames, const std::string& attachmentId) {
  codec::AttachmentBlobMap out;
  for (auto it = frames.lower_bound(attachmentId); it != frames.end(); ++it) {
    if (it->first != attachmentId && it->first.rfind(attachmentId + ".", 0) != 0) break;
    out.insert(*it);
  }
  return out;
}

std::size_t framesBytes(const codec::AttachmentBlobMap& frames) {
  std::size_t total = 0;
  for (const auto& [id, bytes] : frames) total += bytes.size() + id.size();
  return total;
}

// Each part of a split push repeats these values, so whichever part is imported last, the host
// stores the same `exportedAt`.
codec::ReplicaBatch headerOf(const codec::ReplicaBatch& batch) {
  codec::ReplicaBatch part;
  part.snapshotKind = batch.snapshotKind;
  part.sinceWatermark = batch.sinceWatermark;
  part.watermark = batch.watermark;
  part.exportedAt = batch.exportedAt;
  return part;
}

}  // namespace

// Builds one delta, cuts it into signed parts that fit, and only then seals them, so all envelopes
// are in memory on return. Nothing is sent and no watermark is moved here.
LanSyncPush buildLanSyncPush(const SyncServices& services, const LanSyncJoin& join, std::size_t envelopeTarget) {
  if (!join.crypto) throw Error(kLanSyncNotEstablished, "LAN sync session is not established.");
  const keys::VaultKeyDidKeys* keys = unlockedKeys(services);
  if (!keys) throw Error(kLanSyncNotUnlocked, "Vault must be unlocked to sync over LAN.");
  const std::string ownDevice = getOrCreateSyncDeviceId(services, join.vaultId);
  BuildOptions options;
  options.snapshotKind = codec::SnapshotKind::Delta;
  options.sinceWatermark = getLanSyncPeerWatermark(services, join.vaultId, ownDevice);
  const codec::ReplicaBatch batch = buildReplicaBatch(services, join.vaultId, options);
  const codec::AttachmentBlobMap frames = framesOf(services, join.vaultId, batch);
  // The signed batch that fits: an envelope carries it as Base64 (4/3) with a small header.
  const std::size_t limit = envelopeTarget > 8192 ? (envelopeTarget - 4096) / 4 * 3 : envelopeTarget;

  std::vector<Bytes> parts;
  Bytes whole = signedBatchBytes(services, join.vaultId, batch, &frames);
  if (whole.size() <= limit) {
    parts.push_back(std::move(whole));
  } else {
    // Rows first, in the merge order; the items split in halves until each part fits.
    codec::ReplicaBatch rows = batch;
    rows.attachments.clear();
    rows.attachmentInlineBlobs.clear();
    std::vector<codec::ReplicaBatch> pending{rows};
    while (!pending.empty()) {
      codec::ReplicaBatch part = std::move(pending.front());
      pending.erase(pending.begin());
      Bytes bytes = signedBatchBytes(services, join.vaultId, part, nullptr);
      // A part with one item or none cannot be halved, so it goes out even above the limit;
      // without that test the loop would never end.
      if (bytes.size() <= limit || part.items.size() <= 1) {
        parts.push_back(std::move(bytes));
        continue;
      }
      // Only items move to the later half. Everything else in the rows, such as tombstones, stays
      // with the first half and so travels once, in the first part sent.
      codec::ReplicaBatch later = headerOf(part);
      const auto middle = part.items.begin() + static_cast<std::ptrdiff_t>(part.items.size() / 2);
      later.items.assign(std::make_move_iterator(middle), std::make_move_iterator(part.items.end()));
      part.items.erase(middle, part.items.end());
      // Both halves return to the front, earlier one first, so the parts leave in the original
      // item order. Five items split into two and three, and the two are finished before the three
      // are looked at.
      pending.insert(pending.begin(), {std::move(part), std::move(later)});
    }
    // Then the attachments, each with all of its frames, grouped while they fit.
    codec::ReplicaBatch group = headerOf(batch);
    codec::AttachmentBlobMap groupFrames;
    const auto flush = [&] {
      if (group.attachments.empty()) return;
      parts.push_back(signedBatchBytes(services, join.vaultId, group, &groupFrames));
      group = headerOf(batch);
      groupFrames.clear();
    };
    for (const codec::ReplicaAttachment& attachment : batch.attachments) {
      codec::AttachmentBlobMap own = framesFor(frames, attachment.id);
      // The 64 KiB leave room for what the frame sizes do not count, such as the attachment rows.
      // At a limit of 1569792 a group closes once its frames would pass 1504256 bytes. An empty
      // group takes its first attachment unchecked, so a large one travels alone.
      if (!group.attachments.empty() && framesBytes(groupFrames) + framesBytes(own) + 64 * 1024 > limit) flush();
      group.attachments.push_back(attachment);
      groupFrames.merge(own);
    }
    flush();
  }

  LanSyncPush push;
  // Sealing works on a separate state with a cloned key, because `join` is const here. The
  // numbering starts at 1 in each call.
  ReplicaSyncCryptoState sender{join.crypto->sessionId, join.crypto->keyDid, join.crypto->sessionKey.clone(), {}, {}};
  std::int64_t seq = 0;
  for (const Bytes& part : parts) {
    push.envelopes.push_back(
        sealReplicaSyncEnvelope(sender, SyncDirection::Push, ++seq, part, *keys->signPrivateKey).toJson());
  }
  push.itemCount = static_cast<std::int64_t>(batch.items.size());
  return push;
}

}  // namespace obx::core::sync
