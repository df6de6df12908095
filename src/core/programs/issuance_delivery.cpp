// Delivery of a pass to its holder: the issuer's "issuance_issue_v1" message and link, and the
// holder's accept of it.
#include <nlohmann/json.hpp>

#include "core/assets/asset_repository.h"
#include "core/codec/cbf_box.h"
#include "core/codec/message_wire.h"
#include "core/codec/universal_link.h"
#include "core/contacts/service/contact_store.h"
#include "core/contacts/service/peer_connection_store.h"
#include "core/contacts/service/v2v_lookup.h"
#include "core/contacts/signed_payload.h"
#include "core/events/emitters.h"
#include "core/programs/program_values.h"
#include "core/programs/programs_support.h"
#include "core/programs/programs_service.h"
#include "core/sharing/service/share_outbox.h"
#include "core/util/encoding.h"

namespace obx::core::programs {

using support::orNull;
using support::refuse;

namespace {

// Carries one pass from the issuer's vault to the holder's. The issuing side puts the holder
// fields into a signed box, encrypts that for the contact's peer connection, and returns a link
// while recording the share in its outbox. The accepting side undoes the layers in reverse,
// compares the signed content with the sender and the outer metadata, and then creates the program
// stub, item, issuance and binding the wallet reads. Both sides finish their checks and
// cryptography before one transaction does the writing, and send events only after it, so a
// refusal leaves nothing half stored.
constexpr const char* kIssuanceType = "issuance_issue_v1";
constexpr const char* kDeliveryRefusedCode = "issuance_delivery_refused";

// A value that is not an object, a missing key and a member that is not text all give nothing.
// Callers can probe received JSON without a type exception.
std::optional<std::string> textOf(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An empty reference counts as absent: "" with a kind gives the capitalised kind, "A-12" gives
// "A-12".
std::string titleHint(const std::optional<std::string>& externalRef, std::string_view kind) {
  return externalRef && !externalRef->empty() ? *externalRef : capitalizedProgramKind(kind);
}

}  // namespace

// Returns the link and the outbox entry id; handing the link to the holder is left to the caller.
// Everything before the transaction only reads and builds, so any refusal or exception there
// leaves the vault unchanged.
IssueToHolderResult ProgramsService::issueToHolder(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                   const keys::VaultKeyDidKeys* signingKeys,
                                                   const std::string& issuanceId, const std::string& contactId,
                                                   const std::string& origin) {
  deps_.writer.assertWritable(vaultId);
  const auto s = session(vaultId);
  const auto issuance = getProgramIssuanceById(s, issuanceId);
  if (!issuance) refuse(kIssuanceNotFoundCode, "Program issuance not found.");
  if (issuance->status != "active") refuse(kDeliveryRefusedCode, "Only active issuances can be issued to a holder.");
  const auto program = getProgramRow(s, issuance->programId);
  // A missing program row is refused in the same way as one that is not active.
  if (!program || program->status != kProgramActive) {
    refuse(kDeliveryRefusedCode, "Cannot issue from an archived program plan.");
  }
  const auto binding = requireIssuerRegistryBinding(s, issuanceId);
  const auto contact = contacts::getSecureContactById(s, contactId);
  if (!contact) refuse("contact_not_found", "Contact not found.");
  const auto connection = contacts::findPeerConnectionByContactId(s, contactId);
  // Both DIDs are needed: the peer DID shows that the connection was completed, and the primary
  // DID is stored below as the issuance's holder.
  if (!connection || !connection->remotePeerDid || connection->remotePeerDid->empty() || !contact->primaryDid ||
      contact->primaryDid->empty()) {
    refuse("peer_connection_incomplete", "A completed peer connection is required before issuing to this contact.");
  }
  const auto fields = openIssuanceFieldsForBinding(s, vaultKey, binding);

  // The message: the holder-tier fields in a signed artifact, sealed for the holder's connection.
  const auto outbound = contacts::resolveOutboundV2vCrypto(s, vaultKey, contactId, signingKeys);
  // Must come before the artifact and signer are filled, as both read through this pointer.
  if (signingKeys == nullptr || signingKeys->keyDid.empty()) refuse("signing_keys_missing", kSigningKeysNotLoaded);
  codec::IssuanceIssueArtifact artifact;
  artifact.issuanceId = issuance->issuanceId;
  // The signed artifact carries the kind as a code, the envelope below as text. The holder takes
  // the kind from the artifact and turns the code back.
  artifact.programKind = programKindCode(issuance->programKind);
  artifact.externalRef = issuance->externalRef;
  artifact.issuerKeyDid = signingKeys->keyDid;
  artifact.lastUpdatedAt = static_cast<std::uint64_t>(issuance->lastUpdatedAt);
  artifact.holderPayload = encodeHolderTierPayloadBlob(fields);
  artifact.programId = program->programId;
  artifact.categoryTemplateSlug = program->categoryTemplateSlug;
  artifact.programDisplayName = program->displayName;
  // The box only proves who wrote it: no key kind is set, and the reader opens it with empty
  // options. Secrecy comes from the V2V encryption wrapped around it.
  codec::CbfSealOptions seal;
  seal.payloadKind = codec::kBoxPayloadIssuanceIssue;
  seal.keyKind = codec::kKeyKindNone;
  // Key and DID must belong together. The holder verifies with the key from the sender's document
  // and also requires this DID in the box header to equal the sender.
  seal.sign = codec::CbfSigner{outbound.senderSignPrivateKey, signingKeys->keyDid};
  const Bytes box = codec::sealCbfBox(codec::createCbfCrypto(), codec::encodeIssuanceIssueArtifact(artifact), seal);
  // The box is binary and the encrypted payload is JSON text, hence base64.
  const nlohmann::json wrapped{{"cbfBoxBase64", util::base64Encode(box)}};
  const auto encrypted =
      contacts::encryptV2vPayload(outbound.senderPeerAgreePrivateKey, outbound.recipientPeerDoc, wrapped.dump());

  // One id serves as the message id, the outbox thread id and the deepLinkId, which ties the
  // outbox entry to the link.
  const std::string messageId = newId();
  const std::string hint = titleHint(issuance->externalRef, issuance->programKind);
  codec::InboxMessage message;
  message.id = messageId;
  message.messageType = kIssuanceType;
  message.senderDid = signingKeys->keyDid;
  message.recipientDid = outbound.recipientDid;
  message.preview = codec::MessagePreview{std::nullopt, hint, std::string("Encrypted program issuance"), std::nullopt};
  codec::InboxEnvelope envelope;
  envelope.messageType = kIssuanceType;
  // These members sit beside the ciphertext, so the holder can recognise a known issuance before
  // decrypting. Keep issuanceId equal to the artifact's, because the holder refuses a message
  // where they differ.
  envelope.payload = {{"issuanceId", issuance->issuanceId},
                      {"programKind", issuance->programKind},
                      {"externalRef", issuance->externalRef ? nlohmann::json(*issuance->externalRef) : nlohmann::json()},
                      {"lastUpdatedAt", issuance->lastUpdatedAt},
                      {"v2vCiphertext", encrypted.ciphertext},
                      {"v2vIv", encrypted.iv},
                      {"v2vSalt", encrypted.salt}};
  message.envelope = envelope;
  // Built before anything is written, so a link that cannot be built leaves no outbox entry
  // behind.
  const std::string url = codec::buildInboxDeepLinkUrl(message, origin);

  const std::int64_t at = now();
  sharing::ShareOutboxEntry entry;
  entry.id = newId();
  entry.mode = std::string(sharing::kOutboxModeV2v);
  entry.itemId = binding.assetItemId;
  entry.recipientHint = contact->displayName;
  entry.transportRefJson = nlohmann::json{{"deepLinkId", messageId}}.dump();
  entry.disposition = "active";
  entry.threadId = messageId;
  entry.recipientDid = outbound.recipientDid;
  entry.assetTitleSnapshot = hint;
  sharing::ShareOutboxEntry stored;
  std::optional<ProgramIssuance> moved;
  // The outbox entry, the holder's DID, the binding's contact and the sync record belong together;
  // a failure in one must not leave a pass marked as issued without its share entry.
  s.withTransaction([&] {
    stored = sharing::insertShareOutboxEntry(s, entry, at);
    IssuancePatch patch;
    patch.holderKeyDid = std::optional<std::string>(*contact->primaryDid);
    moved = updateProgramIssuance(s, issuanceId, patch);
    // A binding without a contact also compares as different, so the first issue sets it. Issuing
    // again to the same contact skips the write.
    if (binding.contactId != contactId) {
      CustodyBindingPatch bindingPatch;
      bindingPatch.contactId = std::optional<std::string>(contactId);
      updateCustodyBinding(s, binding.id, bindingPatch, at);
    }
    sharing::pruneShareOutbox(s, at);
    deps_.sync.recordChange(s, vaultId);
  });
  // After the transaction, and from the stored row, so listeners see what was saved.
  events::emitShareOutboxEntryCreated(deps_.bus, vaultId, stored.toJson());
  if (deps_.activity) {
    deps_.activity->recordShareOutboxCreated(vaultId, stored.id, sharing::kOutboxModeV2v, binding.assetItemId, hint);
  }
  return {url, stored.id};
}

// Peels the layers from the outside in: V2V decryption, JSON wrapper, base64, box signature,
// payload kind, artifact. Decryption, signature and format failures carry different codes, so a
// caller can tell wrong keys from a malformed message.
codec::IssuanceIssueArtifact ProgramsService::openIssuanceIssue(const contacts::InboundV2vCrypto& crypto,
                                                                const std::string& senderKeyDid,
                                                                const contacts::V2vCiphertext& message) {
  std::string plain;
  // Every failure inside decryption becomes one refusal, so callers need not know the exceptions
  // of the crypto layer.
  try {
    plain = contacts::decryptV2vPayload(crypto.recipientPeerAgreePrivateKey, crypto.senderPeerDoc, message);
  } catch (const std::exception&) {
    refuse(contacts::kDecryptFailedCode, "Could not decrypt issuance issue. Wrong keys or corrupted data.");
  }
  // With exceptions turned off, bad JSON comes back as a discarded value and is refused together
  // with JSON that is not an object.
  const auto wrapped = nlohmann::json::parse(plain, nullptr, false);
  if (wrapped.is_discarded() || !wrapped.is_object()) {
    refuse(kIssuancePayloadInvalidCode, "Invalid decrypted issuance issue format.");
  }
  const auto boxText = textOf(wrapped, "cbfBoxBase64");
  if (!boxText) refuse(kIssuancePayloadInvalidCode, "Invalid signed issuance issue structure.");
  Bytes box;
  try {
    box = util::base64Decode(*boxText);
  } catch (const std::exception&) {
    refuse(kIssuancePayloadInvalidCode, "Invalid signed issuance issue structure.");
  }
  const auto& provider = codec::createCbfCrypto();
  // Starts as false and turns true in one place only. A header that does not parse, a missing key,
  // another DID and a bad signature therefore all end in the same refusal below.
  bool verified = false;
  try {
    const auto header = codec::parseCbfBoxHeader(box);
    const auto key = contacts::didSigningPublicKey(crypto.senderKeyDoc);
    // A good signature is not enough: the header must name the expected sender, and the key comes
    // from that sender's document. Otherwise a box signed by someone else could be passed on as
    // the sender's own.
    if (header.senderKeyDid && *header.senderKeyDid == senderKeyDid && key) {
      const auto result = codec::verifyCbfBoxSignature(provider, box, *key);
      verified = result.valid && result.senderKeyDid == header.senderKeyDid;
    }
  } catch (const std::exception&) {
    verified = false;
  }
  if (!verified) refuse(contacts::kVerifyFailedCode, "Issuance issue signature verification failed.");
  // Opened only after the signature check, so the payload is not decoded for a box that failed it.
  const auto opened = codec::openCbfBox(provider, box, {});
  // The same sender may sign boxes of other kinds; this keeps one of those from being decoded as a
  // pass.
  if (opened.payloadKind != codec::kBoxPayloadIssuanceIssue) {
    refuse(kIssuancePayloadInvalidCode, "Invalid signed issuance issue structure.");
  }
  auto artifact = codec::decodeIssuanceIssueArtifact(opened.payloadBytes);
  (void)programKindFromCode(artifact.programKind);
  return artifact;
}

// Returns the id of the new asset item, or nothing when the issuance is already stored. Other
// obstacles are refusals, all raised before the transaction.
std::optional<std::string> ProgramsService::applyIssuanceIssue(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                               const keys::VaultKeyDidKeys* signingKeys,
                                                               const std::optional<std::string>& senderDid,
                                                               const nlohmann::json& envelope) {
  deps_.writer.assertWritable(vaultId);
  // A missing or non-text messageType gives nothing and so never equals the expected type. Passing
  // this check also proves that the envelope is an object, which the `value` call below needs.
  if (textOf(envelope, "messageType") != std::optional<std::string>(kIssuanceType)) {
    refuse(kIssuancePayloadInvalidCode, "Invalid issuance issue envelope.");
  }
  const nlohmann::json payload = envelope.value("payload", nlohmann::json::object());
  const auto ciphertext = contacts::v2vCiphertextFromJson(payload);
  if (!ciphertext) refuse(kIssuancePayloadInvalidCode, "Issuance issue payload is missing encrypted data.");
  // An absent sender and an empty one are treated alike.
  const std::string sender = senderDid.value_or("");
  if (sender.empty()) refuse(kIssuancePayloadInvalidCode, "Message has no sender Key DID.");
  const auto s = session(vaultId);
  const auto claimedId = textOf(payload, "issuanceId");
  // Opening the same link twice ends here without decrypting or adding a second item. A message
  // with no issuanceId goes on and is refused once the artifact is open.
  if (claimedId && getProgramIssuanceById(s, *claimedId)) return std::nullopt;

  // Only a saved contact's passes are taken; checked before any key look-up so the refusal says why.
  const auto issuerContact = contacts::getSecureContactByPrimaryDid(s, sender);
  if (!issuerContact) refuse("issuer_not_contact", "Add the issuer as a secure contact before accepting this issuance.");
  // The callback tries the ciphertext against a candidate's keys, so the choice of connection
  // rests on what really decrypts this message.
  const auto inbound = contacts::resolveInboundV2vCryptoWithTrial(
      s, vaultKey, sender, [&](const contacts::InboundV2vCrypto& candidate) {
        return contacts::v2vPayloadOpensWith(candidate.recipientPeerAgreePrivateKey, candidate.senderPeerDoc,
                                             *ciphertext);
      });
  // The holder's own DID is written to the issuance below, so loaded keys are required even though
  // decryption does not use them.
  if (signingKeys == nullptr || signingKeys->keyDid.empty()) refuse("signing_keys_missing", kSigningKeysNotLoaded);
  const auto artifact = openIssuanceIssue(inbound, sender, *ciphertext);
  // The look-up for a known issuance used the outer id. Without this comparison, a message could
  // show a new id outside and carry a stored one inside, passing that look-up.
  if (!claimedId || artifact.issuanceId != *claimedId) {
    refuse(kIssuancePayloadInvalidCode, "Issuance issue payload does not match message metadata.");
  }
  // The signature proves who sent the box, not whom the artifact names as issuer; the two must be
  // the same DID.
  if (artifact.issuerKeyDid != sender) refuse(kIssuancePayloadInvalidCode, "Issuance issuer Key DID does not match the sender.");
  if (!artifact.programId || artifact.programId->empty()) {
    refuse(kIssuancePayloadInvalidCode, "Issuance issue is missing program plan metadata.");
  }
  const std::string kind = programKindFromCode(artifact.programKind);
  // An absent slug and an empty one both become "custom", which then serves as the item's category
  // and the stub's template.
  const std::string slug = artifact.categoryTemplateSlug.value_or("custom").empty()
                               ? std::string("custom")
                               : artifact.categoryTemplateSlug.value_or("custom");
  // The holder bytes are kept as they came; they must read before anything is stored.
  (void)decodeHolderPayloadBlob(artifact.holderPayload);
  const std::string title = titleHint(artifact.externalRef, kind);

  const std::int64_t at = now();
  // Seals the received bytes themselves, not a re-encoded copy, under this vault's key.
  const SealedAtRest sealed = sealBytesAtRest(vaultKey, artifact.holderPayload);
  assets::AssetItem item;
  item.id = newId();
  item.category = slug;
  item.title = title;
  item.encryptedPayload = sealed.ciphertext;
  item.iv = sealed.iv;
  item.payloadCekWrapCiphertext = "";
  item.payloadCekWrapIv = "";
  item.updatedAt = at;

  ProgramIssuance issuance;
  issuance.issuanceId = artifact.issuanceId;
  issuance.programId = *artifact.programId;
  issuance.programKind = kind;
  issuance.externalRef = artifact.externalRef;
  issuance.issuerKeyDid = artifact.issuerKeyDid;
  issuance.holderKeyDid = signingKeys->keyDid;
  issuance.status = "active";
  // issuedAt is the time of acceptance here, while lastUpdatedAt below keeps the issuer's own
  // time.
  issuance.issuedAt = at;
  issuance.lastUpdatedAt = static_cast<std::int64_t>(artifact.lastUpdatedAt);
  // Counts as synced at acceptance. If the issuer last updated at 1000 and the holder accepts at
  // 1500, the wallet shows the pass as not stale.
  issuance.walletLastSyncedAt = at;
  issuance.createdAt = at;

  CustodyBinding binding;
  binding.id = newId();
  // In the holder's vault the contact is the issuer; in the issuer's vault the same member names
  // the holder.
  binding.contactId = issuerContact->id;
  binding.assetItemId = item.id;
  // The wallet follows this id to find the issuance; without it the pass would give no wallet
  // entry.
  binding.attestationId = artifact.issuanceId;
  binding.issuerKeyDid = artifact.issuerKeyDid;
  binding.custodyRole = std::string(kRoleHolderWallet);

  // The holder does not have the issuer's program, so a small row is built from the artifact's
  // metadata for the issuance to point to.
  Program stub;
  stub.programId = *artifact.programId;
  stub.displayName = artifact.programDisplayName && !artifact.programDisplayName->empty() ? *artifact.programDisplayName
                                                                                          : title;
  stub.programKind = kind;
  stub.categoryTemplateSlug = slug;
  stub.issuerKeyDid = artifact.issuerKeyDid;

  ProgramIssuance stored;
  CustodyBinding storedBinding;
  // Rows go in after the ones whose ids they carry: program before issuance, item and issuance
  // before binding. One transaction keeps a failed insert from leaving an item without its pass.
  s.withTransaction([&] {
    ensureProgramStub(s, stub, at);
    assets::insertAssetItemInSession(s, item, std::nullopt);
    stored = insertProgramIssuance(s, issuance, at);
    storedBinding = insertCustodyBinding(s, binding, at);
    deps_.sync.recordChange(s, vaultId);
  });
  events::emitAssetItemCreated(deps_.bus, vaultId, item.toJson());
  events::emitIssuanceReceived(deps_.bus, vaultId, issuanceView(stored, storedBinding));
  // Accepting has just checked a signature against the contact's key, so an unverified contact is
  // marked verified if the callback is set. Contacts in any other trust state are left as they
  // are.
  if (issuerContact->trustState == contacts::kTrustUnverified && deps_.markContactVerified) {
    deps_.markContactVerified(vaultId, issuerContact->id);
  }
  return item.id;
}

}  // namespace obx::core::programs
