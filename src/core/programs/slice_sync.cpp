// Verifier delegations and slice sync: the issuer's delegation operations and slices, the
// verifier's apply of "program_slice_sync_v1", and the sealing and opening that every program
// message between vaults shares.
#include "core/programs/slice_sync.h"

#include <nlohmann/json.hpp>

#include "core/assets/asset_repository.h"
#include "core/codec/artifacts.h"
#include "core/codec/cbf_box.h"
#include "core/contacts/service/contact_store.h"
#include "core/contacts/service/peer_connection_store.h"
#include "core/contacts/service/v2v_lookup.h"
#include "core/contacts/signed_payload.h"
#include "core/events/emitters.h"
#include "core/programs/program_values.h"
#include "core/programs/programs_service.h"
#include "core/programs/programs_support.h"
#include "core/sharing/service/share_outbox.h"

namespace obx::core::programs {

using support::orNull;
using support::refuse;

namespace {

// Turns the optional signing keys into a reference that callers can use without further checks. A
// null pointer, an absent private key and an empty Key DID all end in the same refusal. The return
// relies on refuse not coming back, since the pointer may be null on that path.
const keys::VaultKeyDidKeys& loadedSigningKeys(const keys::VaultKeyDidKeys* keys) {
  if (keys == nullptr || !keys->signPrivateKey || keys->keyDid.empty()) refuse("signing_keys_missing", kSigningKeysNotLoaded);
  return *keys;
}

// Both ends test this scope: eligibleSliceVerifiers before the issuer builds a message, and
// resolveSliceSyncDelegation before the verifier stores one. The two must agree on the text, or
// slices would be sent that the other side turns down.
constexpr std::string_view kScopeSyncSlices = "sync_slices";

}  // namespace

// Gives the routing view of a message: ids, recipient and link. The ciphertext and the relay body
// are left out, so code that needs to transmit the message must use the struct itself.
nlohmann::json ProgramMessage::toJson() const {
  return {{"messageType", inbox.message.messageType},
          {"messageId", inbox.message.id},
          {"threadId", threadId},
          {"recipientDid", recipientDid},
          {"recipientHint", recipientHint},
          {"deepLinkUrl", deepLinkUrl}};
}

nlohmann::json verifierDelegationToJson(const VerifierDelegation& d) {
  return {{"id", d.id},
          {"programId", d.programId},
          {"verifierKeyDid", d.verifierKeyDid},
          {"scopes", d.scopes},
          {"validUntil", orNull(d.validUntil)},
          {"revokedAt", orNull(d.revokedAt)},
          {"createdAt", d.createdAt}};
}

// ---- sealing and opening ----------------------------------------------------------------------

ProgramMessage ProgramsService::sealProgramMessage(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                                   const keys::VaultKeyDidKeys& senderKeys,
                                                   const std::string& contactId, std::uint8_t payloadKind,
                                                   const Bytes& artifact, const std::string& messageId,
                                                   const char* messageType, const std::string& titleHint,
                                                   const char* summary, nlohmann::json envelopeBody,
                                                   const std::string& origin) {
  // The order of the steps matters here. The artifact is signed into a box, the box is encrypted
  // for the peer, the ciphertext texts are merged into the envelope body, and only then can the
  // inbox message and its link be built, because each step takes the result of the one before.
  const auto contact = contacts::getSecureContactById(s, contactId);
  if (!contact) refuse("contact_not_found", "Contact not found.");
  const auto outbound = contacts::resolveOutboundV2vCrypto(s, vaultKey, contactId, &senderKeys);
  codec::CbfSealOptions seal;
  seal.payloadKind = payloadKind;
  // The box carries a signature but no key of its own. Secrecy comes from the peer encryption
  // around it, which is why openSignedProgramMessage can open the box with empty options once that
  // outer layer is gone.
  seal.keyKind = codec::kKeyKindNone;
  seal.sign = codec::CbfSigner{outbound.senderSignPrivateKey, senderKeys.keyDid};
  const Bytes box = codec::sealCbfBox(codec::createCbfCrypto(), artifact, seal);
  ProgramMessage message;
  message.encrypted =
      contacts::encryptV2vPayload(outbound.senderPeerAgreePrivateKey, outbound.recipientPeerDoc, signedBoxWrapperText(box));
  // The envelope fields travel beside the ciphertext and are not part of the signed artifact. A
  // receiver therefore has to compare the ones that matter with the opened artifact, as
  // applyProgramSliceSync does.
  message.relayBody = sharing::withV2vTexts(std::move(envelopeBody), message.encrypted);
  message.inbox = sharing::buildV2vInboxMessage(messageId, messageType, senderKeys.keyDid, outbound.recipientDid,
                                                titleHint, summary, message.relayBody);
  message.deepLinkUrl = sharing::inboxMessageLinkUrl(message.inbox, origin);
  message.recipientDid = outbound.recipientDid;
  message.recipientHint = contact->displayName;
  message.titleHint = titleHint;
  // The message starts its own thread, so the thread id equals the message id given by the caller.
  message.threadId = messageId;
  return message;
}

Bytes ProgramsService::openSignedProgramMessage(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                                const std::string& senderKeyDid,
                                                const contacts::V2vCiphertext& ciphertext, std::uint8_t payloadKind,
                                                const char* decryptFailed, const SignedWrapperTexts& wrapperTexts,
                                                const char* signatureFailed) {
  // Picks the key set by trial: a candidate counts only if it really opens this ciphertext. The
  // lambda runs at once so that the result can be const. A decrypt failure is reworded with the
  // caller's text, while any other error, such as one about the sender, passes through with its
  // own code.
  const contacts::InboundV2vCrypto inbound = [&] {
    try {
      return contacts::resolveInboundV2vCryptoWithTrial(s, vaultKey, senderKeyDid, [&](const contacts::InboundV2vCrypto& c) {
        return contacts::v2vPayloadOpensWith(c.recipientPeerAgreePrivateKey, c.senderPeerDoc, ciphertext);
      });
    } catch (const Error& e) {
      if (e.code() == contacts::kDecryptFailedCode) refuse(contacts::kDecryptFailedCode, decryptFailed);
      throw;
    }
  }();
  // The trial above only chose the keys, so the text itself is decrypted here. Any exception
  // becomes the same refusal as a failed trial, and the caller sees one kind of decrypt error.
  std::string plain;
  try {
    plain = contacts::decryptV2vPayload(inbound.recipientPeerAgreePrivateKey, inbound.senderPeerDoc, ciphertext);
  } catch (const std::exception&) {
    refuse(contacts::kDecryptFailedCode, decryptFailed);
  }
  const Bytes box = readSignedBoxWrapper(plain, wrapperTexts);
  const auto& provider = codec::createCbfCrypto();
  // Starts as false and turns true only when each check holds: the header names a sender, that
  // sender is the expected one, a signing key was found in the sender's document, and the
  // signature is valid for the same DID. An exception while parsing or checking counts as not
  // verified, so a malformed box gives the signature error and not a parse error.
  bool verified = false;
  try {
    const auto header = codec::parseCbfBoxHeader(box);
    const auto key = contacts::didSigningPublicKey(inbound.senderKeyDoc);
    if (header.senderKeyDid && *header.senderKeyDid == senderKeyDid && key) {
      const auto result = codec::verifyCbfBoxSignature(provider, box, *key);
      verified = result.valid && result.senderKeyDid == header.senderKeyDid;
    }
  } catch (const std::exception&) {
    verified = false;
  }
  if (!verified) refuse(contacts::kVerifyFailedCode, signatureFailed);
  // The box is opened only after its signature has passed, so no payload bytes are handled for an
  // unverified sender.
  codec::CbfOpened opened;
  try {
    opened = codec::openCbfBox(provider, box, {});
  } catch (const std::exception&) {
    refuse(kProgramMessageInvalidCode, wrapperTexts.structure);
  }
  // A valid signature does not say which kind of message was signed. Without this check, a
  // correctly signed box of another payload kind would reach the caller's decoder as if it were
  // the expected one.
  if (opened.payloadKind != payloadKind) refuse(kProgramMessageInvalidCode, wrapperTexts.structure);
  return opened.payloadBytes;
}

// ---- the issuer's delegations -----------------------------------------------------------------

std::vector<VerifierDelegation> ProgramsService::eligibleSliceVerifiers(const data::VaultDbSession& s,
                                                                        const std::string& programId,
                                                                        const std::string& ownKeyDid) {
  // One time is taken for the whole list, so that all delegations are judged against the same
  // moment. A delegation is kept if it is active, carries the sync scope, belongs to another vault
  // and has a verifier who is a secure contact. Callers depend on the last condition when they
  // dereference the contact they look up again.
  const std::int64_t at = now();
  std::vector<VerifierDelegation> out;
  for (auto& d : listProgramVerifierDelegations(s, programId)) {
    if (!isDelegationActive(d.validUntil, d.revokedAt, at) || !support::hasScope(d.scopes, kScopeSyncSlices)) continue;
    if (d.verifierKeyDid == ownKeyDid || !contacts::getSecureContactByPrimaryDid(s, d.verifierKeyDid)) continue;
    // Moving is fine here because the loop walks a temporary list that nobody else reads; the loop
    // variable is a non-const reference for this reason.
    out.push_back(std::move(d));
  }
  return out;
}

SliceSyncSend ProgramsService::buildProgramSliceSyncMessage(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                                            const keys::VaultKeyDidKeys& senderKeys,
                                                            const ProgramIssuance& issuance,
                                                            const std::vector<IssuanceField>& sliceFields,
                                                            const VerifierDelegation& delegation, bool full,
                                                            const std::string& contactId, const std::string& origin) {
  // Refuses an unknown contact before the binding lookup and the encoding are done. The method
  // writes nothing to the database, so addVerifierDelegation can call it with a delegation that is
  // not stored yet.
  if (!contacts::getSecureContactById(s, contactId)) refuse("contact_not_found", "Contact not found.");
  const auto binding = getCustodyBindingByAttestation(s, issuance.issuanceId, kRoleIssuerRegistry);
  if (!binding) refuse(kIssuanceNotFoundCode, "Issuer registry binding not found.");
  const auto program = getProgramRow(s, issuance.programId);
  codec::ProgramSliceSyncArtifact artifact;
  artifact.issuanceId = issuance.issuanceId;
  artifact.issuerKeyDid = senderKeys.keyDid;
  artifact.delegationId = delegation.id;
  // The flag changes only the label, here and in the body: slicePayload holds all the given fields
  // in both cases. The label matters to the receiver, because resolveSliceSyncDelegation accepts
  // an unknown delegation from a "full" message and refuses it from a "delta".
  artifact.syncKind = full ? 0 : 1;
  // The issuance's update time serves as the sequence number. The same value goes into the body,
  // and the receiver compares the two, so both must come from the same issuance object. An
  // issuance last updated at 1700 is sent as lastSeq 1700; a verifier already holding 1700 skips
  // it, and one holding 1699 goes on to apply it.
  artifact.lastSeq = static_cast<std::uint64_t>(issuance.lastUpdatedAt);
  artifact.slicePayload = encodeIssuancePayloadBlob(sliceFields);
  const std::string title = support::passTitle(issuance.externalRef, issuance.programKind);
  // The link's wire form carries the status as "issuanceStatus"; the relay form names it "status".
  nlohmann::json body = {{"issuanceId", issuance.issuanceId},
                         {"programId", issuance.programId},
                         {"delegationId", delegation.id},
                         {"syncKind", full ? "full" : "delta"},
                         {"lastSeq", issuance.lastUpdatedAt},
                         {"programKind", issuance.programKind},
                         {"externalRef", orNull(issuance.externalRef)},
                         {"status", issuance.status},
                         {"issuanceStatus", issuance.status},
                         {"holderKeyDid", orNull(issuance.holderKeyDid)},
                         {"verifierKeyDid", delegation.verifierKeyDid},
                         {"delegationScopes", delegation.scopes},
                         {"delegationValidUntil", orNull(delegation.validUntil)},
                         {"delegationCreatedAt", delegation.createdAt}};
  // The program row is optional. Without it the receiver falls back to the slug "custom" and uses
  // the pass title as the display name.
  if (program) {
    body["categoryTemplateSlug"] = program->categoryTemplateSlug;
    body["programDisplayName"] = program->displayName;
  }
  SliceSyncSend send;
  send.message = sealProgramMessage(s, vaultKey, senderKeys, contactId, codec::kBoxPayloadProgramSliceSync,
                                    codec::encodeProgramSliceSyncArtifact(artifact), newId(), kSliceSyncType, title,
                                    kSliceSyncSummary, std::move(body), origin);
  // These two values are not sent with the message; recordSliceSyncSent needs them for the outbox
  // entry.
  send.assetItemId = binding->assetItemId;
  send.assetTitle = title;
  return send;
}

// Records a slice that the caller has built and does no sending itself. The insert, the pruning of
// the outbox and the change mark share one transaction, so they are kept or dropped together. The
// event and the activity record come after it, so listeners hear only of an entry that was stored.
sharing::ShareOutboxEntry ProgramsService::recordSliceSyncSent(const std::string& vaultId, const SliceSyncSend& send) {
  const auto s = session(vaultId);
  const std::int64_t at = now();
  sharing::ShareOutboxEntry entry;
  entry.id = newId();
  entry.mode = std::string(sharing::kOutboxModeV2v);
  entry.itemId = send.assetItemId;
  entry.recipientHint = send.message.recipientHint;
  entry.transportRefJson = nlohmann::json{{"deepLinkId", send.message.inbox.message.id}}.dump();
  entry.disposition = "delivered";
  entry.threadId = send.message.inbox.message.id;
  entry.recipientDid = send.message.recipientDid;
  entry.assetTitleSnapshot = send.assetTitle;
  sharing::ShareOutboxEntry stored;
  s.withTransaction([&] {
    stored = sharing::insertShareOutboxEntry(s, entry, at);
    sharing::pruneShareOutbox(s, at);
    deps_.sync.recordChange(s, vaultId);
  });
  events::emitShareOutboxEntryCreated(deps_.bus, vaultId, stored.toJson());
  // The activity recorder is an optional dependency; without it the entry is still stored and
  // announced.
  if (deps_.activity) {
    deps_.activity->recordShareOutboxCreated(vaultId, stored.id, sharing::kOutboxModeV2v, send.assetItemId,
                                             send.assetTitle);
  }
  return stored;
}

// Grants one verifier access to a program's slices. All checks come first, then the first slice is
// prepared, then everything is stored. For another vault the result carries a sealed message that
// this method neither sends nor records; for the vault's own Key DID the slice is written locally
// and out.slice stays unset.
AddedVerifierDelegation ProgramsService::addVerifierDelegation(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                               const keys::VaultKeyDidKeys* signingKeys,
                                                               const AddVerifierDelegationInput& input,
                                                               const std::string& origin) {
  deps_.writer.assertWritable(vaultId);
  const auto& keys = loadedSigningKeys(signingKeys);
  const auto s = session(vaultId);
  const auto program = getProgramRow(s, input.programId);
  if (!program) refuse(kProgramNotFoundCode, "Program not found.");
  if (program->status != kProgramActive) refuse(kDelegationRefusedCode, "Cannot delegate from an archived program.");
  // A delegation starts with one real pass. If the caller names none, the first issuance listed
  // under this program is taken, and a program without any is refused. A pass named by the caller
  // is checked against the program further down.
  std::optional<std::string> representative = input.representativeIssuanceId;
  if (!representative) {
    for (const auto& issuance : listProgramIssuances(s)) {
      if (issuance.programId == program->programId) {
        representative = issuance.issuanceId;
        break;
      }
    }
  }
  if (!representative) {
    refuse(kDelegationRefusedCode, "Issue at least one card under this program before delegating verification.");
  }
  const auto binding = requireIssuerRegistryBinding(s, *representative);
  // No message goes to this vault itself, so it needs no contact: the slice is made here.
  const bool toSelf = input.verifierKeyDid == keys.keyDid;
  std::optional<contacts::SecureContact> contact;
  if (!toSelf) {
    if (input.contactId) {
      contact = contacts::getSecureContactById(s, *input.contactId);
      // The DID is wrapped in an optional so that a contact with no primary DID compares as
      // different and is refused. The chosen contact must be the verifier, or the slice would be
      // sealed for somebody other than the one named in the delegation.
      if (!contact || contact->primaryDid != std::optional<std::string>(input.verifierKeyDid)) {
        refuse(kDelegationRefusedCode, "Selected contact does not match verifier Key DID.");
      }
    } else {
      contact = contacts::getSecureContactByPrimaryDid(s, input.verifierKeyDid);
      if (!contact) refuse(kDelegationRefusedCode, "Add the verifier as a secure contact first.");
    }
    // Being a contact is not enough: sealing needs the peer's side of the connection. An absent or
    // empty remote peer DID is refused here, before any key work begins.
    const auto connection = contacts::findPeerConnectionByContactId(s, contact->id);
    if (!connection || !connection->remotePeerDid || connection->remotePeerDid->empty()) {
      refuse("peer_connection_incomplete", "A completed peer connection is required before delegating to this verifier.");
    }
  }
  const auto issuance = getProgramIssuanceById(s, *representative);
  // A pass of another plan cannot stand for this one: its slice would teach the verifier the wrong plan.
  if (!issuance || issuance->programId != program->programId) refuse(kIssuanceNotFoundCode, "Program issuance not found.");

  // One delegation per verifier and plan, revoked or not (the table's rule), refused before it is tried.
  if (getLatestVerifierDelegation(s, program->programId, input.verifierKeyDid)) {
    refuse("delegation_exists", "A delegation for this verifier already exists under this program.");
  }
  // The delegation is filled in memory first because the outgoing message needs its id, scopes and
  // dates. Its scopes are then serialised and parsed again with the result thrown away; only the
  // parser's refusal of unusable scopes matters there.
  const std::int64_t at = now();
  VerifierDelegation delegation;
  delegation.id = newId();
  delegation.programId = program->programId;
  delegation.verifierKeyDid = input.verifierKeyDid;
  delegation.scopes = input.scopes;
  delegation.validUntil = input.validUntil;
  delegation.createdAt = at;
  (void)parseDelegationScopesJson(serializeDelegationScopes(delegation.scopes));
  // Only the fields meant for the verifier role go on from here. Both branches below use this
  // filtered list, so the full registry payload is neither sent nor stored as a slice.
  const auto fields = filterFieldsByRole(openIssuanceFieldsForBinding(s, vaultKey, binding), kRoleVerifierSlice);

  AddedVerifierDelegation out;
  if (!toSelf) {
    // Built before anything is stored: a slice that cannot be made leaves no delegation behind.
    out.slice = buildProgramSliceSyncMessage(s, vaultKey, keys, *issuance, fields, delegation, true, contact->id, origin);
    // The delegation and its change mark are stored together. The message in out.slice was built
    // from the same delegation object, so the id the verifier learns is the id passed to the
    // insert here.
    s.withTransaction([&] {
      out.delegation = insertVerifierDelegation(s, delegation, at);
      deps_.sync.recordChange(s, vaultId);
    });
    return out;
  }

  // This vault verifies its own plan: its own slice of the pass, refreshed or made on the pass row.
  const auto own = getCustodyBindingByAttestation(s, issuance->issuanceId, kRoleVerifierSlice);
  const SealedAtRest sealed = sealIssuancePayloadAtRest(vaultKey, fields, kRoleVerifierSlice);
  const std::string title = support::passTitle(issuance->externalRef, issuance->programKind);
  const auto previous = own ? assets::getAssetItem(s, own->assetItemId) : std::nullopt;
  assets::AssetItem item;
  item.id = own ? own->assetItemId : newId();
  item.category = previous ? previous->category : program->categoryTemplateSlug;
  item.title = title;
  item.encryptedPayload = sealed.ciphertext;
  item.iv = sealed.iv;
  item.payloadCekWrapCiphertext = "";
  item.payloadCekWrapIv = "";
  item.updatedAt = at;
  CustodyBinding slice;
  if (own) {
    slice = *own;
  } else {
    slice.id = newId();
    slice.assetItemId = item.id;
    slice.attestationId = issuance->issuanceId;
    slice.issuerKeyDid = keys.keyDid;
    slice.custodyRole = std::string(kRoleVerifierSlice);
  }
  // Grant and slice are stored as one unit, so a failure in the asset or binding write does not
  // leave a self-delegation without its slice. The asset item goes in before the binding that
  // refers to its id.
  s.withTransaction([&] {
    out.delegation = insertVerifierDelegation(s, delegation, at);
    if (own) {
      assets::AssetItemChanges changes;
      changes.title = title;
      changes.encryptedPayload = sealed.ciphertext;
      changes.iv = sealed.iv;
      changes.updatedAt = at;
      assets::updateAssetItemInSession(s, item.id, changes);
    } else {
      assets::insertAssetItemInSession(s, item, std::nullopt);
      slice = insertCustodyBinding(s, slice, at);
    }
    deps_.sync.recordChange(s, vaultId);
  });
  // Events wait until the transaction is over. An update carries the item's earlier update time,
  // which had to be read before the write replaced it.
  if (previous) {
    events::emitAssetItemUpdated(deps_.bus, vaultId, item.toJson(), nlohmann::json(previous->updatedAt));
  } else {
    events::emitAssetItemCreated(deps_.bus, vaultId, item.toJson());
  }
  events::emitIssuanceSliceSynced(deps_.bus, vaultId, issuanceView(*issuance, slice),
                                  nlohmann::json(issuance->lastUpdatedAt));
  return out;
}

VerifierDelegation ProgramsService::revokeVerifierDelegation(const std::string& vaultId,
                                                             const std::string& delegationId) {
  deps_.writer.assertWritable(vaultId);
  const auto s = session(vaultId);
  const auto existing = getVerifierDelegation(s, delegationId);
  if (!existing) refuse(kDelegationNotFoundCode, "Verifier delegation not found.");
  // Revoking twice is harmless: the second call returns the row with its first revocation time and
  // marks no change for sync.
  if (existing->revokedAt) return *existing;
  std::optional<VerifierDelegation> revoked;
  s.withTransaction([&] {
    revoked = revokeVerifierDelegationRow(s, delegationId, now());
    deps_.sync.recordChange(s, vaultId);
  });
  if (!revoked) refuse(kProgramStoreFailedCode, "Failed to revoke verifier delegation.");
  return *revoked;
}

// Returns the program's delegations unfiltered, whereas eligibleSliceVerifiers narrows the same
// list to those that can be sent to.
std::vector<VerifierDelegation> ProgramsService::listVerifierDelegations(const std::string& vaultId,
                                                                         const std::string& programId) {
  return listProgramVerifierDelegations(session(vaultId), programId);
}

// Builds a message per eligible verifier and returns them; sending and recording are left to the
// caller. No eligible verifier gives an empty list, not an error. The registry payload is opened
// and filtered once and shared by all the messages.
std::vector<SliceSyncSend> ProgramsService::pushIssuanceSlices(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                               const keys::VaultKeyDidKeys* signingKeys,
                                                               const std::string& issuanceId,
                                                               const std::string& origin) {
  deps_.writer.assertWritable(vaultId);
  const auto& keys = loadedSigningKeys(signingKeys);
  const auto s = session(vaultId);
  const auto issuance = getProgramIssuanceById(s, issuanceId);
  if (!issuance) refuse(kIssuanceNotFoundCode, "Program issuance not found.");
  const auto binding = requireIssuerRegistryBinding(s, issuanceId);
  const auto fields = filterFieldsByRole(openIssuanceFieldsForBinding(s, vaultKey, binding), kRoleVerifierSlice);
  std::vector<SliceSyncSend> out;
  for (const auto& delegation : eligibleSliceVerifiers(s, issuance->programId, keys.keyDid)) {
    const auto contact = contacts::getSecureContactByPrimaryDid(s, delegation.verifierKeyDid);
    // Marked as full, so a verifier who has not yet stored the delegation can learn it from this
    // message. The contact can be dereferenced because eligibleSliceVerifiers, on the same
    // session, kept only verifiers who have one.
    out.push_back(buildProgramSliceSyncMessage(s, vaultKey, keys, *issuance, fields, delegation, true, contact->id, origin));
  }
  return out;
}

// The automatic counterpart of pushIssuanceSlices. Missing signing keys, a missing registry
// binding or no eligible verifier end it quietly, where the manual push refuses the first two. It
// also records and sends each message itself instead of returning it.
void ProgramsService::syncNewIssuanceToVerifiers(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                 const keys::VaultKeyDidKeys* signingKeys,
                                                 const ProgramIssuance& issuance) {
  if (signingKeys == nullptr || !signingKeys->signPrivateKey || signingKeys->keyDid.empty()) return;
  const auto s = session(vaultId);
  const auto binding = getCustodyBindingByAttestation(s, issuance.issuanceId, kRoleIssuerRegistry);
  if (!binding) return;
  const auto verifiers = eligibleSliceVerifiers(s, issuance.programId, signingKeys->keyDid);
  // Leaves before the payload is decrypted, as nobody would receive it.
  if (verifiers.empty()) return;
  const auto fields = filterFieldsByRole(openIssuanceFieldsForBinding(s, vaultKey, *binding), kRoleVerifierSlice);
  for (const auto& delegation : verifiers) {
    const auto contact = contacts::getSecureContactByPrimaryDid(s, delegation.verifierKeyDid);
    // Marked as delta, so the verifier must already hold the delegation:
    // resolveSliceSyncDelegation does not learn a new one from it.
    const auto send = buildProgramSliceSyncMessage(s, vaultKey, *signingKeys, issuance, fields, delegation, false,
                                                   contact->id, deps_.linkOrigin);
    recordSliceSyncSent(vaultId, send);
    if (deps_.sendMessage) {
      // The built message has no vault id yet, and send is const, so a copy is completed for the
      // sender callback.
      auto message = send.message;
      message.vaultId = vaultId;
      deps_.sendMessage(message);
    }
  }
}

// ---- the verifier's apply ---------------------------------------------------------------------

std::pair<VerifierDelegation, bool> ProgramsService::resolveSliceSyncDelegation(const data::VaultDbSession& s,
                                                                                const std::string& vaultId,
                                                                                const SliceSyncEnvelope& envelope) {
  // A stored delegation decides alone. Grant details in the envelope are ignored on this path, so
  // a later message cannot widen the scopes, extend the validity or undo a revocation already
  // stored here.
  if (auto known = getVerifierDelegation(s, envelope.delegationId)) {
    // A delegation of another plan does not cover this one.
    if (known->programId != envelope.programId || !isDelegationActive(known->validUntil, known->revokedAt, now())) {
      refuse(kDelegationInactiveCode, "Verifier delegation is not active.");
    }
    if (!support::hasScope(known->scopes, kScopeSyncSlices)) {
      refuse(kDelegationInactiveCode, "Delegation does not include sync_slices scope.");
    }
    return {*known, false};
  }
  if (envelope.syncKind != "full") refuse(kDelegationInactiveCode, "Verifier delegation is not active.");
  if (!envelope.verifierKeyDid || envelope.verifierKeyDid->empty() || !envelope.scopesReadable ||
      envelope.delegationScopes.empty()) {
    refuse(kProgramMessageInvalidCode, "Slice sync is missing delegation grant metadata.");
  }
  // A new grant is taken only if it names this vault's own Key DID. If the callback is absent or
  // knows no DID, the grant is refused, since there is nothing to compare it with.
  const auto own = deps_.vaultKeyDid ? deps_.vaultKeyDid(vaultId) : std::nullopt;
  if (!own || *own != *envelope.verifierKeyDid) {
    refuse(kDelegationInactiveCode, "Slice sync delegation grant is not for this vault.");
  }
  VerifierDelegation learnt;
  learnt.id = envelope.delegationId;
  learnt.programId = envelope.programId;
  learnt.verifierKeyDid = *envelope.verifierKeyDid;
  try {
    // The scopes go back through JSON so that they meet the same parser as other delegation
    // scopes. Its error is turned into an invalid-message refusal that keeps the parser's text.
    learnt.scopes = parseDelegationScopesJson(nlohmann::json(envelope.delegationScopes).dump());
  } catch (const Error& e) {
    refuse(kProgramMessageInvalidCode, e.what());
  }
  learnt.validUntil = envelope.delegationValidUntil;
  // Without a creation time in the envelope, the moment of learning is used.
  learnt.createdAt = envelope.delegationCreatedAt.value_or(now());
  if (!support::hasScope(learnt.scopes, kScopeSyncSlices)) {
    refuse(kDelegationInactiveCode, "Delegation does not include sync_slices scope.");
  }
  return {learnt, true};
}

std::string ProgramsService::applyProgramSliceSync(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                   const std::optional<std::string>& senderDid,
                                                   const nlohmann::json& envelope) {
  deps_.writer.assertWritable(vaultId);
  const SliceSyncEnvelope env = readSliceSyncEnvelope(envelope, senderDid);
  const auto s = session(vaultId);
  const auto known = getProgramIssuanceById(s, env.issuanceId);
  // Equal counts as old, so a message delivered twice is applied once. With 1700 stored, 1700 and
  // 1650 are skipped and 1701 goes on. The test comes before decryption, so repeats cost little
  // and write nothing.
  if (known && env.lastSeq <= known->lastUpdatedAt) return "skipped";

  const Bytes bytes = openSignedProgramMessage(s, vaultKey, env.senderKeyDid, env.ciphertext,
                                               codec::kBoxPayloadProgramSliceSync,
                                               "Could not decrypt program slice sync. Wrong keys or corrupted data.",
                                               kSliceSyncWrapperTexts, "Program slice sync signature verification failed.");
  codec::ProgramSliceSyncArtifact artifact;
  try {
    artifact = codec::decodeProgramSliceSyncArtifact(bytes);
  } catch (const Error& e) {
    refuse(kProgramMessageInvalidCode, e.what());
  }
  // These checks tie the envelope to the signed artifact: issuance, sender, delegation and
  // sequence number must agree. The rest of the method reads several of them from the envelope,
  // which is sound only after this comparison.
  if (artifact.issuanceId != env.issuanceId) refuse(kProgramMessageInvalidCode, "Slice sync artifact does not match envelope metadata.");
  if (artifact.issuerKeyDid != env.senderKeyDid) {
    refuse(kProgramSenderMismatchCode, "Slice sync issuer Key DID does not match sender.");
  }
  if (artifact.delegationId != env.delegationId) refuse(kProgramMessageInvalidCode, "Slice sync delegation id does not match envelope.");
  if (artifact.lastSeq != static_cast<std::uint64_t>(env.lastSeq)) {
    refuse(kProgramMessageInvalidCode, "Slice sync lastSeq does not match envelope.");
  }
  // A pass or plan this vault already knows is rewritten only by its own issuer.
  const auto knownProgram = getProgramRow(s, env.programId);
  if ((known && known->issuerKeyDid != env.senderKeyDid) || (knownProgram && knownProgram->issuerKeyDid != env.senderKeyDid)) {
    refuse(kProgramSenderMismatchCode, "Slice sync issuer Key DID does not match sender.");
  }
  // Must run before programKind and status, both optionals, are dereferenced below.
  checkSliceSyncValues(env);
  // The bytes are kept as they came; they must read before anything is stored.
  try {
    (void)decodeIssuancePayloadBlob(artifact.slicePayload);
  } catch (const Error& e) {
    refuse(kIssuancePayloadInvalidCode, e.what());
  }
  const std::string kind = *env.programKind;
  const std::string title = support::passTitle(env.externalRef, kind);
  const std::string slug =
      env.categoryTemplateSlug && !env.categoryTemplateSlug->empty() ? *env.categoryTemplateSlug : std::string("custom");
  // Enough of a program to hang the pass on when this vault has no row for it. A missing or blank
  // display name is replaced by the pass title.
  Program stub;
  stub.programId = env.programId;
  stub.displayName = env.programDisplayName && !support::trimText(*env.programDisplayName).empty() ? *env.programDisplayName
                                                                                                   : title;
  stub.programKind = kind;
  stub.categoryTemplateSlug = slug;
  stub.issuerKeyDid = artifact.issuerKeyDid;

  // Resolved only after the signature and the artifact comparison have passed, so a grant is
  // learnt from a message whose signer and delegation id are already confirmed.
  const auto [delegation, learnt] = resolveSliceSyncDelegation(s, vaultId, env);
  const auto issuerContact = contacts::getSecureContactByPrimaryDid(s, artifact.issuerKeyDid);
  std::optional<CustodyBinding> binding;
  std::optional<assets::AssetItem> previous;
  // A known issuance must already have a verifier slice to refresh. If the row exists only in
  // another custody role, the message is refused and no second binding is made.
  if (known) {
    binding = getCustodyBindingByAttestation(s, env.issuanceId, kRoleVerifierSlice);
    if (!binding) refuse(kIssuanceNotFoundCode, "Verifier slice binding not found.");
    previous = assets::getAssetItem(s, binding->assetItemId);
  }
  const std::int64_t at = now();
  // The received slice bytes are sealed as they came, without re-encoding. This differs from
  // addVerifierDelegation, which starts from a list of fields and has to encode them.
  const SealedAtRest sealed = sealBytesAtRest(vaultKey, artifact.slicePayload);
  // An empty holder DID is stored as absent, so later code has one form of "no holder" to handle.
  const std::optional<std::string> holder =
      env.holderKeyDid && !env.holderKeyDid->empty() ? env.holderKeyDid : std::optional<std::string>();

  assets::AssetItem item;
  item.id = binding ? binding->assetItemId : newId();
  item.category = previous ? previous->category : slug;
  item.title = title;
  item.encryptedPayload = sealed.ciphertext;
  item.iv = sealed.iv;
  item.payloadCekWrapCiphertext = "";
  item.payloadCekWrapIv = "";
  item.updatedAt = at;

  ProgramIssuance stored;
  CustodyBinding storedBinding;
  // Program, learnt delegation, asset, issuance and binding change together or not at all. The
  // program stub goes first because the other rows carry its id.
  s.withTransaction([&] {
    ensureProgramStub(s, stub, at);
    if (learnt) insertVerifierDelegation(s, delegation, at);
    if (known) {
      assets::AssetItemChanges changes;
      changes.title = title;
      changes.encryptedPayload = sealed.ciphertext;
      changes.iv = sealed.iv;
      changes.updatedAt = at;
      assets::updateAssetItemInSession(s, item.id, changes);
      IssuancePatch patch;
      patch.programKind = kind;
      patch.externalRef = env.externalRef;
      patch.status = *env.status;
      // The issuer's sequence number is stored, not this vault's clock, because the next message
      // is compared with it. If the local time 1900 were kept for a slice numbered 1700, a real
      // update numbered 1800 would be skipped.
      patch.lastUpdatedAt = env.lastSeq;
      patch.issuerKeyDid = artifact.issuerKeyDid;
      patch.holderKeyDid = holder;
      stored = *updateProgramIssuance(s, env.issuanceId, patch);
      storedBinding = *binding;
      // Links the binding to the issuer's contact when that contact was added or replaced since
      // the last slice. If the issuer is not a contact now, the existing link stays as it is.
      if (issuerContact && binding->contactId != std::optional<std::string>(issuerContact->id)) {
        CustodyBindingPatch bindingPatch;
        bindingPatch.contactId = std::optional<std::string>(issuerContact->id);
        storedBinding = *updateCustodyBinding(s, binding->id, bindingPatch, at);
      }
    } else {
      assets::insertAssetItemInSession(s, item, std::nullopt);
      ProgramIssuance issuance;
      issuance.issuanceId = env.issuanceId;
      issuance.programId = env.programId;
      issuance.programKind = kind;
      issuance.externalRef = env.externalRef;
      issuance.issuerKeyDid = artifact.issuerKeyDid;
      issuance.holderKeyDid = holder;
      issuance.status = *env.status;
      issuance.lastUpdatedAt = env.lastSeq;
      issuance.createdAt = at;
      stored = insertProgramIssuance(s, issuance, at);
      CustodyBinding fresh;
      fresh.id = newId();
      if (issuerContact) fresh.contactId = issuerContact->id;
      fresh.assetItemId = item.id;
      fresh.attestationId = env.issuanceId;
      fresh.issuerKeyDid = artifact.issuerKeyDid;
      fresh.custodyRole = std::string(kRoleVerifierSlice);
      storedBinding = insertCustodyBinding(s, fresh, at);
    }
    deps_.sync.recordChange(s, vaultId);
  });
  // Announced after the transaction, with the item's earlier update time for a refresh. The slice
  // event reports the issuer's sequence number, while the item carries this vault's own time.
  if (previous) {
    events::emitAssetItemUpdated(deps_.bus, vaultId, item.toJson(), nlohmann::json(previous->updatedAt));
  } else {
    events::emitAssetItemCreated(deps_.bus, vaultId, item.toJson());
  }
  events::emitIssuanceSliceSynced(deps_.bus, vaultId, issuanceView(stored, storedBinding), nlohmann::json(env.lastSeq));
  return "applied";
}

}  // namespace obx::core::programs
