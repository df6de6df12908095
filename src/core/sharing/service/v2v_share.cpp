/*
 * Turns an item or a contact profile into an encrypted message for another vault and hands it on
 * as a link, a relay request or a nearby transfer. A send first requires a stored contact and
 * resolves the keys for it, then builds the content, encrypts it and wraps the ciphertext in an
 * inbox message. For a bulk nearby share the encrypted package holds just references to the files,
 * with hash and chunk count, and the files are returned beside it. Relay delivery is a separate
 * step that takes the ciphertext of an earlier one. No state is kept here between calls, and the
 * time comes from the caller.
 */
#include "core/sharing/service/v2v_share.h"

#include "core/codec/attachment_crypto.h"
#include "core/codec/chunk_frame.h"
#include "core/codec/universal_link.h"
#include "core/contacts/service/contact_store.h"
#include "core/contacts/service/v2v_lookup.h"
#include "core/crypto/crypto.h"
#include "core/events/clock_and_ids.h"
#include "core/inbox/inbox_codes.h"
#include "core/sharing/item_snapshot.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::sharing {

namespace {

using Json = nlohmann::json;

// The kind is checked before the lookup, so a recipient of another kind gets the caller's own
// error and not "contact_not_found". Item shares and profile messages pass different texts for it.
contacts::SecureContact requireContactRecipient(const data::VaultDbSession& s, const ShareRecipient& recipient,
                                                const char* otherKindText, const char* otherKindCode) {
  if (recipient.kind != "contact") throw Error(otherKindCode, otherKindText);
  auto contact = contacts::getSecureContactById(s, recipient.contactId);
  if (!contact) throw Error("contact_not_found", "Contact not found.");
  return std::move(*contact);
}

// The message already contains these ciphertext texts. They are also kept apart because a single
// share returns them as `encrypted`, the form a relay request takes.
struct SealedV2vShare {
  contacts::V2vCiphertext ciphertext;
  V2vInboxMessage message;
};

// Signs and encrypts the package for the contact and wraps it in a new inbox message.
SealedV2vShare sealV2vShare(const contacts::OutboundV2vCrypto& keys, const keys::VaultKeyDidKeys& senderKeys,
                            const SharePackage& package, const assets::AssetItem& item) {
  // The package is turned into JSON here, so its fields must be complete before this call; a later
  // change to it would not reach the recipient.
  const contacts::EncryptedSignedShare sealed = contacts::signAndEncryptSharePackage(
      keys.senderSignPrivateKey, keys.senderPeerAgreePrivateKey, keys.recipientPeerDoc, sharePackageToJson(package));
  // Category and title stand beside the ciphertext as plain members, readable before decryption.
  // The item snapshot and the attachments or their references are in the ciphertext.
  const Json body =
      withV2vTexts({{"category", item.category}, {"titleHint", item.title}, {"shareMode", "v2v"}}, sealed.ciphertext);
  // The message id is new for each sealing, so sending the same item twice gives two separate
  // messages.
  return {sealed.ciphertext,
          buildV2vInboxMessage(events::newUuidV4(), "asset_share_pending", senderKeys.keyDid, keys.recipientDid,
                               item.title, "Encrypted asset share", body, item.category)};
}

}  // namespace

// An absent DID is written as an empty string, whereas an absent preview or envelope is left out
// altogether.
Json V2vInboxMessage::toJson() const {
  Json out = {{"v", message.v},
              {"id", message.id},
              {"messageType", message.messageType},
              {"senderDid", message.senderDid.value_or("")},
              {"recipientDid", message.recipientDid.value_or("")},
              {"disposition", disposition}};
  if (message.preview) {
    // Starting from an object keeps a preview with no members set as {} and not null.
    Json preview = Json::object();
    if (message.preview->category) preview["category"] = *message.preview->category;
    if (message.preview->titleHint) preview["titleHint"] = *message.preview->titleHint;
    if (message.preview->summary) preview["summary"] = *message.preview->summary;
    out["preview"] = preview;
  }
  if (message.envelope) {
    out["envelope"] = {{"schemaVersion", message.envelope->schemaVersion},
                       {"messageType", message.envelope->messageType},
                       {"payload", message.envelope->payload}};
  }
  return out;
}

// The type goes into both the message and its envelope, and the disposition is looked up from it,
// so the three cannot disagree. `body` becomes the envelope's payload unchanged.
V2vInboxMessage buildV2vInboxMessage(std::string_view messageId, std::string_view messageType,
                                     std::string_view senderDid, std::string_view recipientDid,
                                     std::string_view titleHint, std::string_view summary, const Json& body,
                                     std::optional<std::string> category) {
  V2vInboxMessage out;
  out.message.id = std::string(messageId);
  out.message.messageType = std::string(messageType);
  out.message.senderDid = std::string(senderDid);
  out.message.recipientDid = std::string(recipientDid);
  out.message.preview = codec::MessagePreview{std::move(category), std::string(titleHint), std::string(summary), std::nullopt};
  out.message.envelope = codec::InboxEnvelope{1, std::string(messageType), body, std::nullopt};
  out.disposition = std::string(inbox::inboxIngestDispositionFor(messageType));
  return out;
}

std::string inboxMessageLinkUrl(const V2vInboxMessage& message, std::string_view origin) {
  // Trailing slashes are all dropped, not just one; an origin made of slashes alone ends up empty.
  std::string base(origin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return codec::buildInboxDeepLinkUrl(message.message, base);
}

// The three texts are written last and replace members of the same name, so extra fields a caller
// put in `body` cannot displace the ciphertext.
Json withV2vTexts(Json body, const contacts::V2vCiphertext& ciphertext) {
  body["v2vCiphertext"] = ciphertext.ciphertext;
  body["v2vIv"] = ciphertext.iv;
  body["v2vSalt"] = ciphertext.salt;
  return body;
}

// This holds the package and the snapshot in clear next to the encrypted form, so it differs from
// what is sent: the link and its payload carry the ciphertext with category and title.
Json V2vAssetShare::toJson() const {
  return {{"deepLinkUrl", deepLinkUrl},
          {"deepLinkPayload", deepLinkPayload.toJson()},
          {"sharePackage", sharePackageToJson(sharePackage)},
          {"recipientDid", recipientDid},
          {"recipientHint", recipientHint},
          {"encrypted", contacts::v2vCiphertextToJson(encrypted)},
          {"itemSnapshot", itemSnapshotToJson(itemSnapshot)}};
}

V2vAssetShare buildV2vAssetShare(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                 const keys::VaultKeyDidKeys& senderKeys, const V2vAssetShareInput& input,
                                 int64_t now) {
  const contacts::SecureContact contact =
      requireContactRecipient(s, input.recipient, kOneTimeDidUnsupportedText, kOneTimeDidUnsupportedCode);
  const contacts::OutboundV2vCrypto keys = contacts::resolveOutboundV2vCrypto(s, vaultKey, contact.id, &senderKeys);

  V2vAssetShare out;
  // The last argument tells the snapshot whether files go with the item; the files themselves are
  // put into the package below.
  out.itemSnapshot = buildShareItemSnapshot(input.templ, {input.item.category, input.item.title}, input.payload,
                                            input.fieldMask, !input.inlineAttachments.empty());
  // A reference into the result, so the package returned to the caller is the very one that gets
  // encrypted.
  SharePackage& package = out.sharePackage;
  package.mode = "v2v";
  package.createdAt = now;
  package.senderKeyDid = senderKeys.keyDid;
  package.itemSnapshot = out.itemSnapshot;
  // Without files the member keeps its default and is not set to an empty list.
  if (!input.inlineAttachments.empty()) package.attachments = input.inlineAttachments;

  const SealedV2vShare sealed = sealV2vShare(keys, senderKeys, package, input.item);
  out.encrypted = sealed.ciphertext;
  // The DID comes from the resolved keys, the same one the message is addressed to, and not from
  // the contact record.
  out.recipientDid = keys.recipientDid;
  out.recipientHint = contact.displayName;
  out.deepLinkPayload = sealed.message;
  out.deepLinkUrl = inboxMessageLinkUrl(out.deepLinkPayload, input.origin);
  return out;
}

SharePackage buildBulkSharePackage(const ItemSnapshot& snapshot, std::string_view senderKeyDid,
                                   std::string_view bulkSessionId, std::vector<AttachmentRef> refs, int64_t now) {
  // `attachments` is not set: a bulk package names its files through `attachmentRefs`, and the
  // session id inside it ties it to the transfer that brings them.
  SharePackage package;
  package.mode = "v2v";
  package.createdAt = now;
  package.senderKeyDid = std::string(senderKeyDid);
  package.itemSnapshot = snapshot;
  package.bulkTransport = std::string(kBulkTransportWebrtc);
  package.bulkSessionId = std::string(bulkSessionId);
  package.attachmentRefs = std::move(refs);
  return package;
}

NearbyBulkShare sendNearbyBulkShare(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                    const keys::VaultKeyDidKeys& senderKeys, const V2vAssetShareInput& input,
                                    int64_t now) {
  if (input.inlineAttachments.empty())
    throw Error("bulk_attachments_required", "Bulk nearby share requires attachments.");
  // The sizes are checked before the contact lookup, the keys and the hashing, so an oversized
  // share stops before that work.
  assertNearbyBulkAttachments(input.inlineAttachments);
  const contacts::SecureContact contact =
      requireContactRecipient(s, input.recipient, kOneTimeDidUnsupportedText, kOneTimeDidUnsupportedCode);
  const contacts::OutboundV2vCrypto keys = contacts::resolveOutboundV2vCrypto(s, vaultKey, contact.id, &senderKeys);

  NearbyBulkShare out;
  // The id is made before the package because it is encrypted as part of it. The caller gets the
  // same id back for the transfer.
  out.bulkSessionId = events::newUuidV4();
  // The flag is simply true, as an empty attachment list was refused at the top.
  const ItemSnapshot snapshot =
      buildShareItemSnapshot(input.templ, {input.item.category, input.item.title}, input.payload, input.fieldMask, true);
  out.sharePackage =
      buildBulkSharePackage(snapshot, senderKeys.keyDid, out.bulkSessionId,
                            buildAttachmentRefs(input.inlineAttachments, codec::kNearbyBulkChunkSize), now);
  // The full files for the transfer, in the same order as the references built from this list.
  out.attachmentSnapshots = input.inlineAttachments;
  const SealedV2vShare sealed = sealV2vShare(keys, senderKeys, out.sharePackage, input.item);
  out.deepLinkPayload = sealed.message;
  out.recipientDid = keys.recipientDid;
  out.recipientHint = contact.displayName;
  return out;
}

// Missing values are written as null, so the three keys are present whether or not the relay was
// used.
Json V2vRelayDelivery::toJson() const {
  return {{"deliveredViaRelay", deliveredViaRelay},
          {"relayShareId", relayShareId ? Json(*relayShareId) : Json(nullptr)},
          {"relayExpiresAt", relayExpiresAt ? Json(*relayExpiresAt) : Json(nullptr)}};
}

RelayRequest v2vRelayShareRequest(std::string_view recipientKeyDid, std::string_view messageType,
                                  const contacts::V2vCiphertext& ciphertext, std::string_view titleHint,
                                  std::string_view threadId, const Json& envelopeBody, int64_t now) {
  const std::string text = v2vRelayMessageText(ciphertext.ciphertext, ciphertext.iv, ciphertext.salt, messageType,
                                               titleHint, envelopeBody);
  CreateRelayShare share;
  share.kind = "v2v";
  share.expiresAt = now + kV2vRelayLifetimeMs;
  // The length comes from the string's size, so the whole text is encoded whatever bytes it
  // contains.
  share.ciphertextBase64 = util::base64Encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  share.recipientKeyDid = std::string(recipientKeyDid);
  share.threadId = std::string(threadId);
  return relayCreateShareRequest(share);
}

V2vRelayDelivery deliverV2vViaRelay(const RelayTransport& send, std::string_view recipientKeyDid,
                                    std::string_view messageType, const contacts::V2vCiphertext& ciphertext,
                                    std::string_view titleHint, std::string_view threadId, const Json& envelopeBody,
                                    int64_t now) {
  V2vRelayDelivery out;
  // Having no transport is not an error: the result goes back untouched and the caller can still
  // use the link.
  if (!send) return out;
  const RelayAnswer answer =
      send(v2vRelayShareRequest(recipientKeyDid, messageType, ciphertext, titleHint, threadId, envelopeBody, now));
  // The answer is parsed before the result is marked as delivered. An exception from sending or
  // parsing passes to the caller, who then gets no result.
  const CreatedRelayShare created = parseCreatedRelayShare(answer);
  out.deliveredViaRelay = true;
  out.relayShareId = created.shareId;
  out.relayExpiresAt = created.expiresAt;
  return out;
}

ContactProfileMessage buildContactProfileInboxCandidate(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                                        const keys::VaultKeyDidKeys& senderKeys,
                                                        const ContactProfileMessageInput& input,
                                                        const ContactProfileSealer& seal) {
  const contacts::SecureContact contact =
      requireContactRecipient(s, input.recipient, kProfileNeedsContactText, "contact_profile_needs_contact");
  const contacts::OutboundV2vCrypto keys = contacts::resolveOutboundV2vCrypto(s, vaultKey, contact.id, &senderKeys);
  // Extra fields form the base of the body, and anything but an object counts as none. The fields
  // set below and the ciphertext are written over them, so they win on equal names.
  Json body = input.extraEnvelopeFields.is_object() ? input.extraEnvelopeFields : Json::object();
  // Points into `input`, which outlives its use here, so the payload is not copied.
  const Json* content = nullptr;
  if (input.messageType == "contact_profile_push_v1") {
    if (!input.push || !input.push->is_object())
      throw Error("contact_profile_push_required", "Contact profile push payload required.");
    content = &*input.push;
    // A member missing from the payload becomes null in the body and is not left out. The same
    // holds for `revokedAt` in a revocation.
    body["fieldVersion"] = input.push->value("fieldVersion", Json(nullptr));
    body["validUntil"] = input.push->value("validUntil", Json(nullptr));
  } else if (input.messageType == "contact_profile_revoke_v1") {
    if (!input.revoke || !input.revoke->is_object())
      throw Error("contact_profile_revoke_required", "Contact profile revoke payload required.");
    content = &*input.revoke;
    body["revokedAt"] = input.revoke->value("revokedAt", Json(nullptr));
  } else {
    throw Error(kUnsupportedCode, "Unsupported contact profile message type.");
  }
  // Checked after the type and the payload, so a wrong request gets its own error first. Calling
  // an empty function would throw std::bad_function_call instead.
  if (!seal) throw Error(kUnsupportedCode, "Contact profile messages are not available in this build.");
  ContactProfileMessage out;
  // The sealer receives the complete push or revoke object; the body repeats in clear just the
  // version and validity, or the revocation time.
  out.encrypted = seal(keys, input.messageType, *content);
  out.body = withV2vTexts(std::move(body), out.encrypted);
  out.recipientDid = keys.recipientDid;
  out.recipientHint = contact.displayName;
  // The message id is the caller's thread id, unlike an item share, which gets a new one. Without
  // a title hint the contact's display name is shown.
  out.message = buildV2vInboxMessage(input.threadId, input.messageType, senderKeys.keyDid, keys.recipientDid,
                                     input.titleHint.value_or(contact.displayName), input.summary, out.body);
  out.deepLinkUrl = inboxMessageLinkUrl(out.message, input.origin);
  return out;
}

// The size is in bytes, not characters, and a text of exactly the limit still fits.
bool fitsNearbyInline(std::string_view packageText) { return packageText.size() <= kNearbyInlineMaxBytes; }

std::string_view chooseNearbyShareProfile(bool hasAttachments, std::size_t packageBytes) {
  // With attachments the package size plays no part, since the files travel outside the package.
  if (hasAttachments) return kNearbyBulkProfile;
  if (packageBytes <= kNearbyInlineMaxBytes) return kNearbyInlineProfile;
  throw Error(kNearbyTooLargeCode, "Share is too large for nearby transfer. Use a file export or share link instead.");
}

// The answer is the profile's name, not a yes or no; a text over the limit without attachments
// throws.
std::string_view fitsInlineShare(const std::vector<InlineAttachment>& attachments, std::string_view packageText) {
  return chooseNearbyShareProfile(!attachments.empty(), packageText.size());
}

void assertNearbyBulkAttachments(const std::vector<InlineAttachment>& attachments) {
  int64_t total = 0;
  for (const auto& file : attachments) {
    // A size of zero or below is refused with the same error as one that is too large, so the
    // total below adds up positive numbers.
    if (file.sizeBytes <= 0 || file.sizeBytes > kNearbyBulkMaxAttachmentBytes)
      throw Error(kNearbyAttachmentTooLargeCode, "Each attachment must be 10 MB or smaller.");
    total += file.sizeBytes;
  }
  // Files can pass one by one and still fail together: three of 9 MB are each under 10 MB but make
  // 27 MB.
  if (total > kNearbyBulkMaxTotalBytes)
    throw Error(kNearbyAttachmentTooLargeCode, "Total attachment size exceeds the 25 MB nearby bulk limit.");
}

int64_t attachmentChunkCount(int64_t sizeBytes, int64_t chunkSize) {
  // This also keeps a chunk size of zero from reaching the division.
  if (sizeBytes <= 0 || chunkSize <= 0) return 0;
  // Rounds up: 100 bytes in chunks of 40 give 2 full chunks and one of 20, so 3, while 80 bytes
  // give exactly 2. Adding the remainder's chunk afterwards avoids the overflow that size + chunk
  // - 1 could cause near the type's maximum.
  return sizeBytes / chunkSize + (sizeBytes % chunkSize != 0 ? 1 : 0);
}

std::vector<AttachmentRef> buildAttachmentRefs(const std::vector<InlineAttachment>& attachments, int64_t chunkSize) {
  std::vector<AttachmentRef> out;
  for (const auto& file : attachments) {
    Bytes bytes = util::base64Decode(file.dataBase64);
    AttachmentRef ref;
    ref.refId = events::newUuidV4();
    ref.fileName = file.fileName;
    ref.mimeType = file.mimeType;
    ref.sizeBytes = file.sizeBytes;
    // The hash covers the decoded file, not its base64 text, so it can be compared with the file
    // put together from the chunks.
    ref.plaintextSha256 = util::hexEncode(crypto::sha256(bytes));
    ref.chunkSize = chunkSize;
    ref.chunkCount = attachmentChunkCount(file.sizeBytes, chunkSize);
    // The decoded content is cleared before its memory is released. It must stay after the hash,
    // which reads these bytes.
    crypto::wipe(bytes);
    out.push_back(std::move(ref));
  }
  return out;
}

// Chunk counts are summed per file because a chunk does not span two files: with chunks of 40,
// files of 50 and 30 bytes take 2 + 1 = 3, though 80 bytes in one file would take 2.
int64_t totalAttachmentChunks(const std::vector<AttachmentRef>& refs) {
  int64_t total = 0;
  for (const auto& ref : refs) total += ref.chunkCount;
  return total;
}

}  // namespace obx::core::sharing
