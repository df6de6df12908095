/*
 * Publishes a record as a hosted link in stages, so that the network calls can run between them.
 * The plan fixes expiry, snapshot and the encrypted blobs to upload; the seal step takes the
 * relay's answers, writes their ids into the manifest and encrypts the package; the last step
 * records the created share in the outbox. One HostedSharePlan runs through all stages and is
 * changed by the seal step, which pairs uploads with planned blobs by position.
 * createHostedShareLink runs the whole sequence in order through a caller's transport.
 */
#include "core/sharing/service/hosted_share.h"

#include <algorithm>

#include "core/codec/attachment_crypto.h"
#include "core/codec/cbf_box.h"
#include "core/codec/payload_blob.h"
#include "core/codec/share_file.h"
#include "core/codec/universal_link.h"
#include "core/crypto/crypto.h"
#include "core/events/clock_and_ids.h"
#include "core/sharing/item_snapshot.h"
#include "core/sharing/share_links.h"
#include "core/templates/field_projection.h"
#include "core/templates/field_type_registry.h"
#include "core/templates/template_registry.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::sharing {

namespace {

constexpr int64_t kDayMs = 86'400'000;

std::string hexSha256(ByteView bytes) { return util::hexEncode(crypto::sha256(bytes)); }

// Only null and the empty string count as unset; false, 0, an empty array and an empty object are
// stored values, and so count against the mask in payloadDelegationAllowed.
bool storesValue(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return true;
}

// The payload's own fields (the title travels apart).
std::vector<std::string> storedFields(const Json& payload) {
  std::vector<std::string> out;
  if (!payload.is_object()) return out;
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (it.key() == "title" || !storesValue(it.value())) continue;
    out.push_back(it.key());
  }
  return out;
}

// The plain payload blob (payload kind 1) of the record: template fields in place, the others as extras.
Bytes plainPayloadBlob(const Json& templ, const std::string& category, const Json& payload) {
  codec::PayloadBlobInput input;
  input.payloadKind = codec::kPayloadKindRecord;
  input.categorySlug = category;
  if (templ.is_object()) input.templateFields = templates::codecTemplateFields(templ);
  input.payload = payload;
  for (const auto& key : storedFields(payload)) {
    // A payload key is matched with a template field by the field's type, not by a label. Keys
    // without a match are listed as extras.
    const bool placed = std::any_of(input.templateFields.begin(), input.templateFields.end(),
                                    [&](const codec::TemplateField& f) { return f.type == key; });
    if (!placed) input.extraFieldTypes.push_back(key);
  }
  return codec::encodePayloadBlob(templates::fieldTypeRegistry(), input);
}

}  // namespace

Json HostedShareResult::toJson() const {
  Json out = {{"deepLinkUrl", deepLinkUrl},
              {"shareId", shareId},
              {"expiresAt", expiresAt},
              {"sharePackage", sharePackageToJson(sharePackage)},
              {"outboxId", outboxEntry.id},
              {"fragmentKeyBase64Url", fragmentKeyBase64Url ? Json(*fragmentKeyBase64Url) : Json(nullptr)}};
  return out;
}

// True only when sending the whole payload reveals no more than the mask does. With payload {a:
// "x", b: "y", c: ""}, mask {a} is refused because b is stored, while {a, b} passes because c is
// empty.
bool payloadDelegationAllowed(const Json& templ, const Json& payload, const std::vector<std::string>& fieldMask) {
  const std::vector<std::string> stored = storedFields(payload);
  for (const auto& key : stored) {
    if (std::find(fieldMask.begin(), fieldMask.end(), key) == fieldMask.end()) return false;
  }
  // A blocked field means "do not delegate" here, not a failed share, so the exception becomes
  // false.
  try {
    templates::assertNoHardBlockedFields(templ, stored);
  } catch (const Error&) {
    return false;
  }
  return true;
}

HostedSharePlan planHostedShare(const data::VaultDbSession& s, const data::BlobStore& blobs,
                                const HostedShareInput& input, const RelayLimits& limits,
                                const keys::AesKey* vaultKey, const TemplateLookup& lookup, int64_t now) {
  (void)lookup;
  // These checks come before any database read or key derivation, so a wrong delivery or a blank
  // passphrase fails early.
  if (input.delivery == KeyDelivery::Open)
    throw Error(kInvalidSharePackageCode, "Share links need passphrase or fragment delivery.");
  if (input.delivery == KeyDelivery::Passphrase && (!input.passphrase || !isPassphraseNonEmpty(*input.passphrase)))
    throw Error(kSharePassphraseRequiredCode, kSharePassphraseRequiredText);

  HostedSharePlan plan;
  plan.vaultId = input.vaultId;
  plan.itemId = input.item.id;
  plan.category = input.item.category;
  plan.title = input.item.title;
  plan.fieldMask = input.fieldMask;
  plan.delivery = input.delivery;
  plan.passphrase = input.passphrase;
  plan.origin = input.origin;
  plan.maxViews = input.maxViews;
  plan.maxBytes = limits.maxBytes;
  // An absent, zero or negative lifetime takes the relay's maximum. With a maximum of 30 days, 90
  // becomes 30 and 7 stays 7, which puts the expiry 604,800,000 ms after `now`.
  int64_t days = limits.ttlMaxDays;
  if (input.ttlDays && *input.ttlDays > 0) days = std::min(*input.ttlDays, limits.ttlMaxDays);
  plan.expiresAt = now + days * kDayMs;

  const std::vector<assets::AssetAttachment> stored = assets::listAttachmentsForItem(s, input.item.id);
  const bool delegateFiles = input.includeStoredAttachments && !stored.empty();
  const bool hasInline = !input.inlineAttachments.empty();

  // With files to send, the snapshot may have no fields at all; without them, an empty selection
  // is refused.
  SharePackage& package = plan.package;
  package.mode = "link";
  package.createdAt = now;
  package.itemSnapshot = buildShareItemSnapshot(input.templ, {input.item.category, input.item.title}, input.payload,
                                                input.fieldMask, delegateFiles || hasInline);
  // Inline attachments are packed into the sealed package itself, and only when no stored files
  // are delegated.
  if (hasInline && !delegateFiles) package.attachments = input.inlineAttachments;
  package.expiresAt = plan.expiresAt;

  // Without stored files the plan is complete: it has no blobs, and neither the vault key nor a
  // passphrase delivery is required.
  if (!delegateFiles) return plan;
  // The content keys are wrapped below under a key derived from the passphrase. A fragment key
  // comes only out of the seal step, too late for these wraps.
  if (input.delivery != KeyDelivery::Passphrase)
    throw Error(kHostedShareNeedsPassphraseCode, kHostedShareNeedsPassphraseText);
  if (vaultKey == nullptr) throw Error("vault_locked", "Vault is locked.");

  plan.delegated = true;
  // Kept in the plan because the seal step must use the same salt: the passphrase then gives one
  // key for the package and for the wrapped content keys. A fresh salt there would leave these
  // wraps under a different key.
  plan.salt = crypto::randomBytes(16);
  const crypto::SecretBytes shareKey =
      codec::deriveBoxKeyFromPassphrase(*input.passphrase, plan.salt, codec::kShareLinkLabel);
  for (const auto& file : stored) {
    // The number of stored chunks must equal the recorded count, so a file with a missing chunk
    // stops the share before anything is uploaded.
    std::vector<Bytes> chunks = assets::readAttachmentChunks(blobs, input.vaultId, file);
    if (static_cast<int64_t>(chunks.size()) != file.chunkCount || chunks.empty())
      throw Error(kAttachmentCiphertextMissingCode, "Attachment ciphertext missing for delegated share.");
    // Only the content key changes wrapping, from the vault key to the share key. The chunks go up
    // as they are stored, without being decrypted.
    const crypto::SecretBytes cek =
        codec::unwrapContentKey(vaultKey->bytes(), {file.cekWrapCiphertext, file.cekWrapIv});
    // One wrap and one reference id serve the whole file: a file of three chunks gives three
    // entries with indexes 0, 1 and 2, chunkCount 3 and the same wrapped key.
    const codec::ContentKeyWrap wrap = codec::wrapContentKey(shareKey.view(), cek.view());
    const std::string refId = events::newUuidV4();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      PlannedBlob blob;
      // Hash before the move below, which empties the chunk. This is the digest of the uploaded
      // encrypted bytes, unlike the entry's plaintextSha256.
      blob.sha256Hex = hexSha256(chunks[i]);
      blob.bytes = std::move(chunks[i]);
      blob.attachmentId = file.id;
      // The relay id stays empty until sealHostedShare fills it in from the upload answer.
      blob.chunk = AttachmentDelegation{file.id,        refId,           file.fileName,
                                        file.mimeType,  file.sizeBytes,  file.plaintextSha256,
                                        "",             file.chunkSize,  file.chunkCount,
                                        static_cast<int64_t>(i), "",    wrap.ciphertextB64,
                                        wrap.ivB64};
      plan.blobs.push_back(std::move(blob));
    }
  }

  // The stored payload replaces the snapshot at the recipient, so it goes only when it holds nothing
  // the mask left out.
  const assets::AssetItem& item = input.item;
  if (item.payloadCekWrapCiphertext && item.payloadCekWrapIv && input.payload.is_object() &&
      payloadDelegationAllowed(input.templ, input.payload, input.fieldMask)) {
    // The plain blob is built only for its digest and wiped straight after; what gets uploaded is
    // the record's stored encrypted payload.
    Bytes plain = plainPayloadBlob(input.templ, item.category, input.payload);
    ItemPayloadDelegation delegation;
    delegation.payloadPlaintextSha256 = hexSha256(plain);
    crypto::wipe(plain);
    const crypto::SecretBytes itemCek =
        codec::unwrapContentKey(vaultKey->bytes(), {*item.payloadCekWrapCiphertext, *item.payloadCekWrapIv});
    const codec::ContentKeyWrap wrap = codec::wrapContentKey(shareKey.view(), itemCek.view());
    delegation.itemCekWrapCiphertext = wrap.ciphertextB64;
    delegation.itemCekWrapIv = wrap.ivB64;
    PlannedBlob sidecar;
    sidecar.bytes = util::base64Decode(item.encryptedPayload);
    sidecar.sha256Hex = hexSha256(sidecar.bytes);
    // The sidecar goes last and has no `chunk`, which is how the seal step tells it from file
    // chunks.
    plan.blobs.push_back(std::move(sidecar));
    plan.payloadDelegation = std::move(delegation);
    plan.payloadSidecarPlanned = true;
  }
  return plan;
}

SealedHostedShare sealHostedShare(const data::VaultDbSession& s, HostedSharePlan& plan,
                                  const std::vector<UploadedRelayBlob>& uploaded, const TemplateLookup& lookup,
                                  const std::function<std::string()>& newId, int64_t now) {
  // Uploads are matched to blobs by index, so there must be exactly one answer per planned blob,
  // in the same order.
  if (uploaded.size() != plan.blobs.size()) throw Error(kRelayAnswerInvalidCode, "Invalid share relay response.");
  SealedHostedShare out;
  out.manifest = Json(nullptr);
  // `entry` points into plan.blobs, so that vector must not be resized before the rows are
  // inserted.
  struct Row {
    std::string id;
    const AttachmentDelegation* entry;
    int64_t expiresAt;
  };
  std::vector<Row> rows;
  if (plan.delegated) {
    DelegatedManifest manifest;
    manifest.itemSnapshot = itemSnapshotToJson(plan.package.itemSnapshot);
    for (std::size_t i = 0; i < plan.blobs.size(); ++i) {
      out.blobRelayIds.push_back(uploaded[i].blobRelayId);
      if (plan.blobs[i].chunk) {
        // The id has to be set before the entry is copied into the manifest on the next line.
        plan.blobs[i].chunk->blobRelayId = uploaded[i].blobRelayId;
        manifest.attachmentDelegations.push_back(*plan.blobs[i].chunk);
      } else if (plan.payloadDelegation) {
        plan.payloadDelegation->fullPayloadSidecarRelayId = uploaded[i].blobRelayId;
      }
    }
    // Copied after the loop, once the sidecar's relay id has been filled in.
    manifest.itemPayloadDelegation = plan.payloadDelegation;
    out.manifest = delegatedManifestToJson(manifest);
    // Runs before the manifest enters the package, so a forbidden member name stops the share
    // before it is sealed or any row is written.
    assertNoThresholdSecrets(out.manifest.dump(), kDelegatedManifestLabel);
    plan.package.delegatedManifest = out.manifest;
    for (std::size_t i = 0; i < plan.blobs.size(); ++i) {
      // One row per file chunk, none for the sidecar. The expiry is the one the relay gave for
      // that blob, not the share's own.
      if (plan.blobs[i].chunk) rows.push_back({newId(), &*plan.blobs[i].chunk, uploaded[i].expiresAt});
    }
  }

  ShareSealOptions options;
  options.delivery = plan.delivery;
  options.passphrase = plan.passphrase;
  if (plan.delegated) options.salt = plan.salt;
  options.payloadKind = 1;
  const SealedSharePackage sealed = buildSharePackageBox(plan.package, options, lookup);
  out.fragmentKeyBase64Url = sealed.keyBase64Url;
  // Milliseconds to whole seconds: 1,700,000,000,999 gives 1,700,000,000.
  const auto createdSec = static_cast<std::uint32_t>(plan.package.createdAt / 1000);
  out.ciphertextBase64 = util::base64Encode(codec::encodeShareFile(createdSec, sealed.cbfBoxBytes));
  // The limit is compared with the base64 text, about a third longer than the file: 3,000 bytes
  // count as 4,000. Blobs uploaded apart are not counted.
  if (plan.maxBytes > 0 && static_cast<int64_t>(out.ciphertextBase64.size()) > plan.maxBytes)
    throw Error(kHostedShareTooLargeCode, kHostedShareTooLargeText);

  // Written after the size check, so a package that is too large leaves no delegation rows. One
  // transaction covers all chunks.
  if (!rows.empty()) {
    s.withTransaction([&] {
      for (const auto& row : rows) {
        const Json relayRef = {{"blobRelayId", row.entry->blobRelayId}, {"chunkIndex", row.entry->chunkIndex}};
        s.execute(
            "INSERT INTO attachment_delegations (id, attachment_id, asset_item_id, share_layer, "
            "wrapped_cek_ciphertext, wrapped_cek_iv, relay_ref_json, manifest_ref_json, expires_at, revoked_at, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, ?, NULL, ?)",
            {row.id, row.entry->attachmentId, plan.itemId, kDelegationLayerLinkPassphrase,
             row.entry->cekWrapCiphertext, row.entry->cekWrapIv, relayRef.dump(), row.expiresAt, now});
        out.delegationIds.push_back(row.id);
      }
    });
  }
  return out;
}

RelayRequest hostedShareCreateRequest(const HostedSharePlan& plan, const SealedHostedShare& sealed) {
  CreateRelayShare share;
  share.kind = "link";
  // This is the expiry asked for; recordHostedShare keeps the one the relay answers with.
  share.expiresAt = plan.expiresAt;
  share.ciphertextBase64 = sealed.ciphertextBase64;
  share.maxViews = plan.maxViews;
  return relayCreateShareRequest(share);
}

HostedShareResult recordHostedShare(const data::VaultDbSession& s, const HostedSharePlan& plan,
                                    const SealedHostedShare& sealed, const CreatedRelayShare& created,
                                    const std::function<std::string()>& newId, int64_t now) {
  HostedShareResult out;
  // The link is kept in two forms. The caller's result gets the fragment key appended, while the
  // outbox reference below stores the bare link, so the key is not written into that reference.
  const std::string link = hostedShareOpenLink(created.shareId, plan.category, plan.title, plan.origin);
  out.deepLinkUrl = sealed.fragmentKeyBase64Url ? codec::withFragmentKey(link, *sealed.fragmentKeyBase64Url) : link;
  out.shareId = created.shareId;
  out.expiresAt = created.expiresAt;
  out.sharePackage = plan.package;
  out.fragmentKeyBase64Url = sealed.fragmentKeyBase64Url;

  Json ref = {{"relayShareId", created.shareId},
              {"deepLinkUrl", link},
              {"category", plan.category},
              {"titleHint", plan.title}};
  // The id lists are present only for delegated shares; a reader of the reference must accept
  // their absence.
  if (!sealed.blobRelayIds.empty()) ref["blobRelayIds"] = sealed.blobRelayIds;
  if (!sealed.delegationIds.empty()) ref["delegationIds"] = sealed.delegationIds;
  ShareOutboxEntry entry;
  entry.id = newId();
  entry.mode = std::string(kOutboxModeHostedLink);
  entry.itemId = plan.itemId;
  entry.fieldMaskJson = Json(plan.fieldMask).dump();
  entry.expiresAt = created.expiresAt;
  entry.recipientHint = "link";
  entry.transportRefJson = ref.dump();
  entry.disposition = "active";
  entry.assetTitleSnapshot = plan.title;
  out.outboxEntry = insertShareOutboxEntry(s, entry, now);
  pruneShareOutbox(s, now);
  return out;
}

UploadedRelayBlob readBlobUploadAnswer(const RelayAnswer& answer) {
  // Checked here first so that a refused upload gets this text; the reader's own status check then
  // passes.
  requireRelaySuccess(answer, kBlobUploadFailedText);
  return parseUploadedRelayBlob(answer);
}

HostedShareResult createHostedShareLink(const data::VaultDbSession& s, const data::BlobStore& blobs,
                                        const HostedShareInput& input, const keys::AesKey* vaultKey,
                                        const TemplateLookup& lookup, const RelayTransport& send,
                                        const std::function<std::string()>& newId, int64_t now) {
  const RelayAnswer limitsAnswer = send(relayLimitsRequest());
  requireRelaySuccess(limitsAnswer);
  HostedSharePlan plan = planHostedShare(s, blobs, input, parseRelayLimits(limitsAnswer), vaultKey, lookup, now);
  std::vector<UploadedRelayBlob> uploaded;
  // Uploads run one after another in plan order, which is the order sealHostedShare relies on. A
  // failed upload throws before anything is sealed.
  for (const auto& blob : plan.blobs) uploaded.push_back(readBlobUploadAnswer(send(relayBlobUploadRequest(blob.bytes, blob.sha256Hex))));
  const SealedHostedShare sealed = sealHostedShare(s, plan, uploaded, lookup, newId, now);
  // The share can be created only now, since its ciphertext contains the relay ids of the blobs.
  // The outbox entry follows once the relay has given the share id.
  const RelayAnswer createdAnswer = send(hostedShareCreateRequest(plan, sealed));
  requireRelaySuccess(createdAnswer);
  return recordHostedShare(s, plan, sealed, parseCreatedRelayShare(createdAnswer), newId, now);
}

}  // namespace obx::core::sharing
