/*
 * Shares the owner's profile with contacts and keeps the profiles that contacts share back.
 * Sending takes two steps: preparePush or prepareRevoke builds a sealed message from a grant, and
 * recordPush or recordRevoke later takes that message to write the outbox entry and announce it.
 * Receiving checks the envelope, opens the ciphertext with the sender's connection, reads the wire
 * against the sender's key document and stores or revokes the contact's view. Methods that write
 * first assert that the vault is writable, then change rows and record a sync change in one
 * transaction. Events and state invalidation follow after that transaction.
 */
#include "core/profile/profile_service.h"

#include <algorithm>

#include "core/contacts/service/contact_store.h"
#include "core/contacts/service/peer_connection_store.h"
#include "core/contacts/service/v2v_lookup.h"
#include "core/events/clock_and_ids.h"
#include "core/events/emitters.h"
#include "core/inbox/inbox_codes.h"
#include "core/programs/program_values.h"
#include "core/sharing/service/share_outbox.h"
#include "core/util/bounded_json.h"

namespace obx::core::profile {
namespace {

constexpr const char* kSigningKeysNotLoaded = "Vault signing keys are not loaded. Unlock again and retry.";

// Cuts whitespace from both ends. Text of nothing but whitespace gives an empty string, which
// buildPushWire uses to leave a field out. For "  ab " first is 2 and last is 3, so substr(2, 2)
// returns "ab".
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// The returned reference is to the caller's own key object, so that object must outlive its use. A
// null pointer, a missing private key and an empty Key DID all end in the same error.
const keys::VaultKeyDidKeys& requireSigningKeys(const keys::VaultKeyDidKeys* keys) {
  if (!keys || !keys->signPrivateKey || keys->keyDid.empty())
    throw Error("signing_keys_not_loaded", kSigningKeysNotLoaded);
  return *keys;
}

// The owner's record as stored: the four fields normalised, and the claims when given.
Json profileDataFromInput(const Json& input) {
  // Input that is not an object is normalised as an empty one instead of being refused.
  Json out = normalizeContactProfileFields(input.is_object() ? input : Json::object());
  // An absent or null list leaves the key out of the record. Since a save replaces the whole
  // payload, saving without claims also drops the earlier choice, and buildPushWire then finds
  // none chosen.
  if (input.is_object() && input.contains("issuanceClaims") && !input["issuanceClaims"].is_null()) {
    Json claims = Json::array();
    if (!input["issuanceClaims"].is_array())
      throw Error("invalid_arguments", "issuanceClaims must be a list of {issuanceId, claimKey}.");
    // One bad element refuses the whole save, so a partly valid list is not stored. Both ids must
    // be non-empty strings because buildPushWire matches on the pair.
    for (const auto& c : input["issuanceClaims"]) {
      if (!c.is_object() || !c.contains("issuanceId") || !c.contains("claimKey") || !c["issuanceId"].is_string() ||
          !c["claimKey"].is_string() || c["issuanceId"].get_ref<const std::string&>().empty() ||
          c["claimKey"].get_ref<const std::string&>().empty())
        throw Error("invalid_arguments", "issuanceClaims must be a list of {issuanceId, claimKey}.");
      // Copies just the two ids, so other members of the input, such as a value, stay out of the
      // record. The value is read from the holder's item when a push is built.
      claims.push_back(Json{{"issuanceId", c["issuanceId"]}, {"claimKey", c["claimKey"]}});
    }
    out["issuanceClaims"] = claims;
  }
  return out;
}

// Text that does not parse, or is not a profile record, reads as an empty object instead of an
// error. A push built from it then carries no fields, though the row's version is still used.
Json decryptProfileDataPayload(const keys::AesKey& vaultKey, const ProfileDataRow& row) {
  const std::string text = keys::decryptString(vaultKey, row.encryptedPayload, row.iv);
  util::JsonParse parsed = util::parseBoundedJson(text);
  if (!parsed) return Json::object();
  auto data = parseContactProfileData(parsed.value);
  return data ? *data : Json::object();
}

// Returns a reference into the envelope, which must therefore outlive it. The fallback is a static
// object so that the reference stays valid after the return; ciphertextOf then rejects it for its
// missing parts.
const Json& payloadOf(const Json& envelope) {
  static const Json empty = Json::object();
  if (!envelope.is_object()) return empty;
  const auto it = envelope.find("payload");
  return it != envelope.end() && it->is_object() ? *it : empty;
}

// Takes ciphertext, IV and salt from the payload. A missing part and one that is not a string are
// treated alike, and one such part is enough to refuse the message.
contacts::V2vCiphertext ciphertextOf(const Json& payload) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto c = text("v2vCiphertext");
  auto iv = text("v2vIv");
  auto salt = text("v2vSalt");
  if (!c || !iv || !salt) throw Error(kProfileWireInvalidCode, "Contact profile payload is missing encrypted data.");
  return {std::move(*c), std::move(*iv), std::move(*salt)};
}

// Decrypts with the first of the sender's connections that opens the text to a JSON object.
std::pair<Json, contacts::InboundV2vCrypto> openWire(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                                     const std::string& senderDid, const Json& payload) {
  const contacts::V2vCiphertext ciphertext = ciphertextOf(payload);
  // The sender may have several connections, and the envelope alone does not settle which one
  // sealed the text. A candidate is accepted when its keys open the text to something that parses
  // as bounded JSON.
  contacts::InboundV2vCrypto material = contacts::resolveInboundV2vCryptoWithTrial(
      s, vaultKey, senderDid, [&ciphertext](const contacts::InboundV2vCrypto& m) {
        const std::string text = contacts::decryptV2vPayload(m.recipientPeerAgreePrivateKey, m.senderPeerDoc, ciphertext);
        return static_cast<bool>(util::parseBoundedJson(text));
      });
  // The trial throws its plain text away, so the text is opened again here with the chosen
  // material. The material goes back with the wire because callers need its senderKeyDoc to read
  // the message.
  Json wire = decryptContactProfileWire(material, ciphertext);
  return {std::move(wire), std::move(material)};
}

// Runs before the database is opened or a key is tried. It returns the sender's DID as a plain
// string, known to be present and non-empty, which callers later compare with the subject named
// inside the decrypted message.
std::string checkEnvelope(const Json& envelope, const char* type, const char* wrongEnvelope,
                          const std::optional<std::string>& senderDid, const char* noSender) {
  if (!envelope.is_object() || envelope.value("messageType", "") != type)
    throw Error(kProfileWireInvalidCode, wrongEnvelope);
  if (!senderDid || senderDid->empty()) throw Error(kProfileWireInvalidCode, noSender);
  return *senderDid;
}

// Events carry the view's row without its encrypted payload, as profileViewToJson leaves that out.
Json viewEventJson(const ProfileView& v) { return profileViewToJson(v); }

}  // namespace

Json ViewSnapshot::toJson() const {
  // The expired flag is constant because loadProfileViewSnapshot returns nothing for an expired
  // view, so a snapshot it built was unexpired at that moment.
  return Json{{"view", profileViewToJson(view)}, {"payload", payload}, {"isStale", isStale}, {"isExpired", false}};
}

ContactProfileService::ContactProfileService(ProfileDeps deps) : deps_(std::move(deps)) {}

// Clock and id source can be injected through the deps; when they are not set, the events helpers
// supply them.
std::int64_t ContactProfileService::now() const { return deps_.now ? deps_.now() : events::nowMs(); }
std::string ContactProfileService::newId() const { return deps_.newId ? deps_.newId() : events::newUuidV4(); }

// Gives an empty string when the vault has no metadata object or the object has no keyDid, so
// callers must test for empty.
std::string ContactProfileService::ownKeyDid(const std::string& vaultId) const {
  const auto meta = deps_.meta.getVaultMeta(vaultId);
  return meta && meta->is_object() ? meta->value("keyDid", "") : "";
}

// ---- the owner's profile ----------------------------------------------------------------------------

std::int64_t ContactProfileService::saveProfileData(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                    const Json& input) {
  deps_.writer.assertWritable(vaultId);
  // Validation and encryption come before the transaction, so refused input leaves the stored
  // profile and its version as they were.
  const Json payload = profileDataFromInput(input);
  const auto encrypted = keys::encryptString(vaultKey, payload.dump());
  auto s = deps_.sql.openVaultDb(vaultId);
  std::int64_t version = 0;
  s.withTransaction([&] {
    const auto existing = getProfileDataRow(s);
    // Reading the old version and writing the next one share a transaction, so two saves do not
    // settle on the same number. The first save gives 1, and a save over version 4 gives 5.
    // Contacts compare this number to tell a newer push from a stale one, so it must keep rising.
    version = existing ? existing->fieldVersion + 1 : 1;
    upsertProfileDataRow(s, encrypted.ciphertext, encrypted.iv, version, now());
    deps_.sync.recordChange(s, vaultId);
  });
  // Comes after the transaction, so whoever reloads on this signal finds the new row.
  invalidateContactProfileState();
  return version;
}

LoadedProfile ContactProfileService::loadProfileData(const std::string& vaultId, const keys::AesKey& vaultKey) {
  auto s = deps_.sql.openVaultDb(vaultId);
  const auto row = getProfileDataRow(s);
  // A vault without a saved profile gives a default LoadedProfile, not an error.
  if (!row) return {};
  return {decryptProfileDataPayload(vaultKey, *row), row->fieldVersion};
}

// Offers the owner the claims that can be added to the profile, one entry for a held pass whose
// issuance is found. The ids and claim keys returned here are the pairs that saveProfileData
// accepts as issuanceClaims.
Json ContactProfileService::listClaimOptions(const std::string& vaultId, const keys::AesKey& vaultKey) {
  auto s = deps_.sql.openVaultDb(vaultId);
  Json out = Json::array();
  for (const auto& binding : programs::listCustodyBindingsByRole(s, programs::kRoleHolderWallet)) {
    // A binding without an attestation has no issuance to name. Without the openHolderFields
    // dependency the values cannot be read, so the list comes back empty.
    if (!binding.attestationId || !deps_.openHolderFields) continue;
    const auto issuance = programs::getProgramIssuanceById(s, *binding.attestationId);
    if (!issuance) continue;
    Json fields = Json::array();
    // The fields are gathered inside the try, and a failure halfway skips the entry as a whole, so
    // no option appears with part of its fields. One bad item does not hide the other passes.
    try {
      for (const auto& f : programs::holderWalletFieldsWithValues(deps_.openHolderFields(s, vaultKey, binding)))
        fields.push_back(Json{{"claimKey", f.fieldTypeId}, {"label", f.label}, {"value", f.value}});
    } catch (const std::exception&) {
      continue;  // a pass whose item does not open offers nothing
    }
    // A pass that opens but has no filled fields is still listed, with an empty field list. The
    // title falls back to the program kind when the holder has set no alias.
    out.push_back(Json{{"issuanceId", issuance->issuanceId},
                       {"programKind", issuance->programKind},
                       {"title", binding.holderDisplayAlias.value_or(issuance->programKind)},
                       {"status", issuance->status},
                       {"fields", fields}});
  }
  return out;
}

// ---- grants ---------------------------------------------------------------------------------------

void ContactProfileService::assertCompletePeerConnection(const data::VaultDbSession& s, const std::string& contactId) {
  // The order of the checks decides which error the caller sees: a blocked contact that also lacks
  // a Key DID is reported as incomplete, not as blocked. The contact record and the peer
  // connection are separate rows, and both must be complete.
  const auto contact = contacts::getSecureContactById(s, contactId);
  if (!contact) throw Error("contact_not_found", "Contact not found.");
  if (!contact->primaryDid || contact->primaryDid->empty() || !contact->cachedDidDocJson ||
      contact->cachedDidDocJson->empty())
    throw Error("contact_key_did_incomplete", "This contact does not have a complete Key DID connection.");
  if (contact->trustState == contacts::kTrustBlocked) throw Error("contact_blocked", "This contact is blocked.");
  const auto connection = contacts::findPeerConnectionByContactId(s, contactId);
  if (!connection || !connection->remotePeerDid || connection->remotePeerDid->empty())
    throw Error("peer_connection_incomplete",
                "No complete peer connection for this contact. Create a contact invite first.");
}

ProfileGrant ContactProfileService::createGrant(const std::string& vaultId, const GrantInput& input) {
  deps_.writer.assertWritable(vaultId);
  auto s = deps_.sql.openVaultDb(vaultId);
  assertCompletePeerConnection(s, input.contactId);
  // One timestamp serves the active check, the retirement of an old grant and the new row's times,
  // so they cannot disagree about whether the old grant had expired.
  const std::int64_t at = now();
  // Refuses a second grant while one is active. An expired grant passes this check and is dealt
  // with in the transaction below.
  if (getActiveGrantByContactId(s, input.contactId, at))
    throw Error("profile_grant_exists", "An active profile grant already exists for this contact.");
  const auto contact = contacts::getSecureContactById(s, input.contactId);
  if (!contact || !contact->primaryDid || contact->primaryDid->empty())
    throw Error("contact_key_did_required", "Contact Key DID is required.");
  // Unknown field keys and repeats are dropped without an error, and the first occurrence keeps
  // its place.
  Json fieldKeys = Json::array();
  for (const auto& key : input.fieldKeys)
    if (isContactProfileFieldKey(key) && std::find(fieldKeys.begin(), fieldKeys.end(), key) == fieldKeys.end())
      fieldKeys.push_back(key);
  // Empty ids and repeats are dropped in the same way, so "a", "", "a", "b" is stored as "a", "b".
  // Whether an issuance exists is not checked here; buildPushWire skips ids it cannot find.
  Json issuanceIds = Json::array();
  for (const auto& id : input.issuanceIds)
    if (!id.empty() && std::find(issuanceIds.begin(), issuanceIds.end(), id) == issuanceIds.end())
      issuanceIds.push_back(id);
  // Tested after the filtering, so a request made up of unknown keys and empty ids is refused as
  // well. Either list alone is enough for a grant.
  if (fieldKeys.empty() && issuanceIds.empty())
    throw Error("profile_grant_empty", "Select at least one profile field or issuance claim.");

  ProfileGrant grant;
  grant.id = newId();
  grant.contactId = input.contactId;
  // Copies the contact's DID as it is now into the grant; a later change to the contact does not
  // alter this row by itself.
  grant.contactKeyDid = *contact->primaryDid;
  grant.fieldKeysJson = fieldKeys.dump();
  grant.issuanceIdsJson = issuanceIds.dump();
  grant.validUntil = input.validUntil;
  grant.createdAt = grant.updatedAt = at;
  ProfileGrant stored;
  std::optional<ProfileGrant> retired;
  // The retirement time is the old expiry, but not later than now and not earlier than the grant's
  // last update. With expiry 500 and now 900, a grant last updated at 100 is revoked at 500, and
  // one last updated at 600 is revoked at 600. Retiring must come before the insert, because the
  // unique index allows one unrevoked grant a contact.
  s.withTransaction([&] {
    // An expired grant that was never revoked still holds the contact's single unrevoked place: it
    // is retired (revoked at its expiry) together with storing the new one.
    if (auto old = getUnrevokedGrantByContactId(s, input.contactId))
      retired = revokeGrant(s, old->id, std::max(old->updatedAt, std::min(at, old->validUntil.value_or(at))));
    stored = insertGrant(s, grant);
    deps_.sync.recordChange(s, vaultId);
  });
  // Listeners hear of the retired grant before the new one, in the order in which the rows were
  // written.
  if (retired) events::emitContactProfileGrantRevoked(deps_.bus, vaultId, profileGrantToJson(*retired));
  events::emitContactProfileGrantCreated(deps_.bus, vaultId, profileGrantToJson(stored));
  invalidateContactProfileState();
  return stored;
}

// Builds the content of a push from the profile as saved now, cut down to what the grant allows.
// It throws when no profile was saved, since there would be no version to send.
Json ContactProfileService::buildPushWire(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                          const ProfileGrant& grant, const std::string& subjectKeyDid) {
  const auto row = getProfileDataRow(s);
  if (!row) throw Error("profile_not_saved", "Save your contact profile before pushing to contacts.");
  const Json data = decryptProfileDataPayload(vaultKey, *row);

  Json fields = Json::object();
  // The grant decides which keys are looked up, so a profile field outside the grant does not
  // reach the wire. A granted field that is absent or blank is left out rather than sent empty,
  // and the rest are clamped by field.
  for (const auto& key : grantFieldKeys(grant)) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_string()) continue;
    const std::string value = trimmed(it->get<std::string>());
    if (!value.empty()) fields[key] = clampContactProfileField(key, value);
  }

  Json claims = Json::array();
  const Json chosen = data.value("issuanceClaims", Json::array());
  // A claim is sent when three things agree: the grant names the issuance, the owner's profile
  // chose that issuance and claim key, and the holder's item has a value for it. With a grant for
  // A and B but a choice of one key of A, just that key goes out. Issuances or bindings that are
  // gone are skipped.
  for (const auto& issuanceId : grantIssuanceIds(grant)) {
    const auto issuance = programs::getProgramIssuanceById(s, issuanceId);
    if (!issuance) continue;
    const auto binding = programs::getCustodyBindingByAttestation(s, issuanceId, programs::kRoleHolderWallet);
    if (!binding || !deps_.openHolderFields) continue;
    // Values are read from the holder's item at this moment, so a push carries the current ones.
    // An item that fails to open ends the push with its exception here, whereas listClaimOptions
    // passes over it.
    for (const auto& f : programs::holderWalletFieldsWithValues(deps_.openHolderFields(s, vaultKey, *binding))) {
      const bool wanted = std::any_of(chosen.begin(), chosen.end(), [&](const Json& c) {
        return c.value("issuanceId", "") == issuanceId && c.value("claimKey", "") == f.fieldTypeId;
      });
      if (wanted)
        claims.push_back(issuanceClaimToJson({issuanceId, issuance->programKind, f.fieldTypeId, f.value}));
    }
  }
  // An open-ended grant sends validUntil as an explicit null, and storeView sets an expiry on the
  // other side just when a value arrived.
  return Json{{"type", kPushType},
              {"subjectKeyDid", subjectKeyDid},
              {"fieldVersion", row->fieldVersion},
              {"fields", fields},
              {"issuanceClaims", claims},
              {"validUntil", grant.validUntil ? Json(*grant.validUntil) : Json(nullptr)}};
}

ProfileWireMessage ContactProfileService::buildMessage(const data::VaultDbSession& s, const std::string& vaultId,
                                                       const keys::AesKey& vaultKey,
                                                       const keys::VaultKeyDidKeys& senderKeys,
                                                       const ProfileGrant& grant, const std::string& messageType,
                                                       const Json& content, std::int64_t fieldVersion,
                                                       const std::string& origin) {
  sharing::ContactProfileMessageInput input;
  input.recipient.contactId = grant.contactId;
  input.messageType = messageType;
  // Push and revoke have separate slots in the input, and a type other than kPushType is treated
  // as a revoke.
  if (messageType == kPushType)
    input.push = content;
  else
    input.revoke = content;
  // The grant's id is the thread id, so a push and a later revoke of one grant fall into the same
  // thread.
  input.threadId = grant.id;
  input.titleHint = "Contact profile";
  input.summary = messageType == kPushType ? "Contact profile shared" : "Contact profile access revoked";
  input.extraEnvelopeFields = Json{{"grantId", grant.id}, {"contactId", grant.contactId}};
  input.origin = origin;
  // Carries what the recording step needs, so recordPush and recordRevoke can work from this
  // object without the vault key or the signing keys.
  ProfileWireMessage out;
  out.vaultId = vaultId;
  out.grantId = grant.id;
  out.contactId = grant.contactId;
  out.messageType = messageType;
  out.fieldVersion = fieldVersion;
  out.built = sharing::buildContactProfileInboxCandidate(s, vaultKey, senderKeys, input, sealContactProfileMessage);
  return out;
}

ProfileWireMessage ContactProfileService::preparePush(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                      const keys::VaultKeyDidKeys* senderKeys,
                                                      const std::string& grantId, const std::string& origin) {
  deps_.writer.assertWritable(vaultId);
  const auto& signer = requireSigningKeys(senderKeys);
  auto s = deps_.sql.openVaultDb(vaultId);
  const auto grant = getGrantById(s, grantId);
  // A missing grant and a revoked one give the same error. The peer connection is checked again
  // next, because the contact may have been blocked or changed since the grant was made.
  if (!grant || grant->revokedAt) throw Error("profile_grant_not_found", "Profile grant not found or revoked.");
  assertCompletePeerConnection(s, grant->contactId);
  const Json push = buildPushWire(s, vaultKey, *grant, signer.keyDid);
  // The version is taken from the built push, not read again later. If version 3 is sent and the
  // owner saves version 4 before recordPush runs, the grant is marked with 3 and
  // grantNeedsPushUpdate still reports it as behind.
  return buildMessage(s, vaultId, vaultKey, signer, *grant, kPushType, push, push["fieldVersion"].get<std::int64_t>(),
                      origin);
}

// Must run inside the caller's transaction, so that the outbox entry and the grant's change stand
// or fall together. The stored entry comes back through the last parameter for announceOutbox.
void ContactProfileService::recordOutbox(const data::VaultDbSession& s, const ProfileWireMessage& sent,
                                         std::int64_t at, sharing::ShareOutboxEntry& stored) {
  sharing::ShareOutboxEntry entry;
  entry.id = newId();
  entry.mode = std::string(sharing::kOutboxModeV2v);
  entry.itemId = sent.grantId;
  entry.recipientHint = sent.built.recipientHint;
  entry.assetTitleSnapshot = sent.built.recipientHint;
  entry.transportRefJson = Json{{"deepLinkId", sent.grantId}}.dump();
  entry.disposition = "delivered";
  entry.threadId = sent.grantId;
  entry.recipientDid = sent.built.recipientDid;
  stored = sharing::insertShareOutboxEntry(s, entry, at);
  // Old entries are pruned with the same timestamp and in the same transaction as the insert.
  sharing::pruneShareOutbox(s, at);
}

// Meant for a message from preparePush once it has gone out, since the entry is written with the
// disposition "delivered". It marks the grant with the time and the profile version sent.
ProfileGrant ContactProfileService::recordPush(const ProfileWireMessage& sent) {
  deps_.writer.assertWritable(sent.vaultId);
  auto s = deps_.sql.openVaultDb(sent.vaultId);
  const std::int64_t at = now();
  sharing::ShareOutboxEntry stored;
  std::optional<ProfileGrant> grant;
  s.withTransaction([&] {
    recordOutbox(s, sent, at, stored);
    grant = updateGrantPushMeta(s, sent.grantId, at, sent.fieldVersion);
    deps_.sync.recordChange(s, sent.vaultId);
  });
  if (!grant) throw Error("profile_grant_not_found", "Profile grant not found or revoked.");
  announceOutbox(sent, stored);
  invalidateContactProfileState();
  return *grant;
}

// Called after the transaction, with the entry as stored. The activity log is an optional
// dependency and is skipped when absent.
void ContactProfileService::announceOutbox(const ProfileWireMessage& sent, const sharing::ShareOutboxEntry& stored) {
  Json shown = stored.toJson();
  // Puts these three keys into the event as explicit nulls, whatever the entry's own JSON holds
  // for them.
  shown["fieldMaskJson"] = nullptr;
  shown["expiresAt"] = nullptr;
  shown["revokedAt"] = nullptr;
  events::emitShareOutboxEntryCreated(deps_.bus, sent.vaultId, shown);
  if (deps_.activity)
    deps_.activity->recordShareOutboxCreated(sent.vaultId, stored.id, sharing::kOutboxModeV2v, sent.grantId,
                                             sent.built.recipientHint);
}

ProfileWireMessage ContactProfileService::prepareRevoke(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                        const keys::VaultKeyDidKeys* senderKeys,
                                                        const std::string& grantId, const std::string& origin) {
  deps_.writer.assertWritable(vaultId);
  // Missing signing keys are reported before the grant is touched, so such a call leaves it
  // unrevoked.
  const auto& signer = requireSigningKeys(senderKeys);
  auto s = deps_.sql.openVaultDb(vaultId);
  const auto grant = getGrantById(s, grantId);
  if (!grant || grant->revokedAt)
    throw Error("profile_grant_not_found", "Profile grant not found or already revoked.");
  const std::int64_t at = now();
  std::optional<ProfileGrant> revoked;
  // The revocation is stored before the message is built, so it holds in this vault even if
  // building or sending the message then fails. The same timestamp goes into the row and onto the
  // wire.
  s.withTransaction([&] {
    revoked = revokeGrant(s, grantId, at);
    deps_.sync.recordChange(s, vaultId);
  });
  invalidateContactProfileState();
  const Json revoke{{"type", kRevokeType}, {"subjectKeyDid", signer.keyDid}, {"revokedAt", at}};
  // A revocation is not tied to a profile version, so 0 fills the slot; recordRevoke does not read
  // it.
  return buildMessage(s, vaultId, vaultKey, signer, *revoked, kRevokeType, revoke, 0, origin);
}

ProfileGrant ContactProfileService::recordRevoke(const ProfileWireMessage& sent) {
  deps_.writer.assertWritable(sent.vaultId);
  auto s = deps_.sql.openVaultDb(sent.vaultId);
  const std::int64_t at = now();
  sharing::ShareOutboxEntry stored;
  std::optional<ProfileGrant> grant;
  s.withTransaction([&] {
    recordOutbox(s, sent, at, stored);
    // The grant was already revoked by prepareRevoke, so it is read here and not changed. The
    // revoked event is sent from this method, which means listeners hear of it after the message
    // was recorded.
    grant = getGrantById(s, sent.grantId);
    deps_.sync.recordChange(s, sent.vaultId);
  });
  if (!grant) throw Error("profile_grant_not_found", "Profile grant not found or already revoked.");
  announceOutbox(sent, stored);
  events::emitContactProfileGrantRevoked(deps_.bus, sent.vaultId, profileGrantToJson(*grant));
  invalidateContactProfileState();
  return *grant;
}

std::vector<ProfileGrant> ContactProfileService::listGrants(const std::string& vaultId) {
  // The namespace is needed because the member function of the same name hides the free one.
  return profile::listGrants(deps_.sql.openVaultDb(vaultId));
}

std::optional<ProfileGrant> ContactProfileService::loadActiveGrantForContact(const std::string& vaultId,
                                                                             const std::string& contactId) {
  return getActiveGrantByContactId(deps_.sql.openVaultDb(vaultId), contactId, now());
}

// ---- receiving ------------------------------------------------------------------------------------

void ContactProfileService::assertSenderNotBlocked(const data::VaultDbSession& s,
                                                   const std::optional<std::string>& senderDid) {
  // A missing sender passes here, as there is no contact to look up; checkEnvelope is what refuses
  // it. A sender who is not a saved contact passes too.
  if (!senderDid || senderDid->empty()) return;
  const auto contact = contacts::getSecureContactByPrimaryDid(s, *senderDid);
  if (contact && contact->trustState == contacts::kTrustBlocked)
    throw inbox::InboxHandlerError(inbox::kErrBlockedSender, "Sender is blocked.");
}

bool ContactProfileService::hasActiveView(const std::string& vaultId, const std::string& senderDid) {
  return getActiveViewBySubjectKeyDid(deps_.sql.openVaultDb(vaultId), senderDid, now()).has_value();
}

// Encrypts the received profile under this vault's key and writes it as the contact's view.
// Callers compare versions first and run this inside their transaction, because it replaces an
// existing row without a check of its own.
ProfileView ContactProfileService::storeView(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                             const std::string& contactId, const ContactProfilePush& push) {
  const Json fields = normalizeContactProfileFields(push.fields);
  Json claims = Json::array();
  // The received keys in the profile's own field order, then the claims' keys.
  Json ordered = Json::array();
  for (const auto& f : kContactProfileFieldKeys)
    if (fields.contains(f.key)) ordered.push_back(f.key);
  for (const auto& c : push.issuanceClaims) {
    claims.push_back(issuanceClaimToJson(c));
    ordered.push_back(c.claimKey);
  }
  const auto encrypted = keys::encryptString(vaultKey, Json{{"fields", fields}, {"issuanceClaims", claims}}.dump());
  const std::int64_t at = now();
  ProfileView view;
  // The new id and receivedAt matter for the contact's first view; when a row exists, upsertView
  // keeps that row's values.
  view.id = newId();
  view.contactId = contactId;
  view.subjectKeyDid = push.subjectKeyDid;
  view.encryptedPayload = encrypted.ciphertext;
  view.iv = encrypted.iv;
  view.fieldVersion = static_cast<std::int64_t>(push.fieldVersion);
  view.fieldKeysReceivedJson = ordered.dump();
  // Without a validUntil the expiry stays unset, and the view then lasts until it is revoked.
  if (push.validUntil) view.expiresAt = static_cast<std::int64_t>(*push.validUntil);
  view.receivedAt = view.updatedAt = at;
  return upsertView(s, view);
}

// Accepts a profile from a saved contact, whether or not a view of it exists yet. Unlike
// applyContactProfilePushUpdate, it reports an unknown sender or an old version as an error
// instead of skipping.
std::string ContactProfileService::applyContactProfilePush(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                           const std::optional<std::string>& senderDid,
                                                           const Json& envelope) {
  deps_.writer.assertWritable(vaultId);
  const std::string sender = checkEnvelope(envelope, kPushType, "Invalid contact profile push envelope.", senderDid,
                                           "Contact profile push has no sender Key DID.");
  auto s = deps_.sql.openVaultDb(vaultId);
  // A blocked sender is turned away before any of the message is decrypted.
  assertSenderNotBlocked(s, sender);
  const auto [wire, material] = openWire(s, vaultKey, sender, payloadOf(envelope));
  const ContactProfilePush push = readContactProfilePush(wire, material.senderKeyDoc);
  // The envelope names a sender and the decrypted message names a subject. They must be equal, or
  // a contact could deliver a profile that speaks for someone else's Key DID.
  if (push.subjectKeyDid != sender)
    throw Error(kProfileWireInvalidCode, "Contact profile subject Key DID does not match sender.");
  const auto contact = contacts::getSecureContactByPrimaryDid(s, sender);
  if (!contact)
    throw Error("profile_sender_not_contact", "Save the sender as a secure contact before accepting their profile.");
  if (contact->primaryDid != push.subjectKeyDid)
    throw Error(kProfileWireInvalidCode, "Contact primary DID does not match profile subject.");
  ProfileView stored;
  s.withTransaction([&] {
    const auto existing = getViewByContactId(s, contact->id);
    // An equal version counts as stale too. With version 4 stored, a push of 3 or 4 throws and 5
    // is stored. The check shares the transaction with the write, so the version compared is the
    // one replaced.
    if (existing && existing->fieldVersion >= static_cast<std::int64_t>(push.fieldVersion))
      throw Error("profile_update_stale", "This profile update is stale.");
    stored = storeView(s, vaultKey, contact->id, push);
    deps_.sync.recordChange(s, vaultId);
  });
  events::emitContactProfileViewAccepted(deps_.bus, vaultId, viewEventJson(stored));
  invalidateContactProfileState();
  return kApplied;
}

// Refreshes a profile that was already accepted. Without an active view from this sender nothing
// is stored, so a first profile has to come in through applyContactProfilePush.
std::string ContactProfileService::applyContactProfilePushUpdate(const std::string& vaultId,
                                                                 const keys::AesKey& vaultKey,
                                                                 const std::optional<std::string>& senderDid,
                                                                 const Json& envelope) {
  deps_.writer.assertWritable(vaultId);
  const std::string sender = checkEnvelope(envelope, kPushType, "Invalid contact profile push envelope.", senderDid,
                                           "Contact profile push has no sender Key DID.");
  auto s = deps_.sql.openVaultDb(vaultId);
  const auto [wire, material] = openWire(s, vaultKey, sender, payloadOf(envelope));
  const ContactProfilePush push = readContactProfilePush(wire, material.senderKeyDoc);
  if (push.subjectKeyDid != sender)
    throw Error(kProfileWireInvalidCode, "Contact profile subject Key DID does not match sender.");
  const auto contact = contacts::getSecureContactByPrimaryDid(s, sender);
  if (!contact) return kSkipped;
  const std::int64_t at = now();
  bool applied = false;
  ProfileView stored;
  s.withTransaction([&] {
    const auto active = getActiveViewBySubjectKeyDid(s, push.subjectKeyDid, at);
    // The return leaves the lambda, not the method: nothing is written, applied stays false and
    // the method reports a skip. With version 4 stored, a push of 4 is skipped and 5 goes on.
    if (!active || static_cast<std::int64_t>(push.fieldVersion) <= active->fieldVersion) return;
    stored = storeView(s, vaultKey, contact->id, push);
    deps_.sync.recordChange(s, vaultId);
    applied = true;
  });
  if (!applied) return kSkipped;
  events::emitContactProfileViewUpdated(deps_.bus, vaultId, viewEventJson(stored));
  invalidateContactProfileState();
  return kApplied;
}

// Marks the sender's view as revoked at the time the sender gave, not the time of arrival. An
// unknown contact or a missing view is a skip, since there is nothing to revoke.
std::string ContactProfileService::applyContactProfileRevoke(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                             const std::optional<std::string>& senderDid,
                                                             const Json& envelope) {
  deps_.writer.assertWritable(vaultId);
  const std::string sender = checkEnvelope(envelope, kRevokeType, "Invalid contact profile revoke envelope.",
                                           senderDid, "Contact profile revoke has no sender Key DID.");
  auto s = deps_.sql.openVaultDb(vaultId);
  const auto [wire, material] = openWire(s, vaultKey, sender, payloadOf(envelope));
  const ContactProfileRevoke revoke = readContactProfileRevoke(wire, material.senderKeyDoc);
  if (revoke.subjectKeyDid != sender)
    throw Error(kProfileWireInvalidCode, "Contact profile revoke subject Key DID does not match sender.");
  const auto contact = contacts::getSecureContactByPrimaryDid(s, sender);
  if (!contact) return kSkipped;
  const auto revokedAt = static_cast<std::int64_t>(revoke.revokedAt);
  std::optional<ProfileView> stored;
  s.withTransaction([&] {
    const auto view = getViewByContactId(s, contact->id);
    // Repeated and late messages change nothing. If the view was revoked at 700, a message with
    // 600 or 700 is skipped, while 800 moves the time forward.
    if (!view || (view->revokedAt && *view->revokedAt >= revokedAt)) return;
    stored = revokeView(s, contact->id, revokedAt, now());
    deps_.sync.recordChange(s, vaultId);
  });
  // An empty result covers both the early return above and a revokeView that gave back no row;
  // neither sends an event.
  if (!stored) return kSkipped;
  events::emitContactProfileViewRevoked(deps_.bus, vaultId, viewEventJson(*stored));
  invalidateContactProfileState();
  return kApplied;
}

// ---- reading views ----------------------------------------------------------------------------------

std::optional<ViewSnapshot> ContactProfileService::loadProfileViewSnapshot(const std::string& vaultId,
                                                                           const keys::AesKey& vaultKey,
                                                                           const std::string& contactId) {
  // Looks up by contact and then applies the revoked and expiry tests itself. An expiry equal to
  // the current time already counts as expired.
  const auto view = getViewByContactId(deps_.sql.openVaultDb(vaultId), contactId);
  const std::int64_t at = now();
  if (!view || view->revokedAt || (view->expiresAt && *view->expiresAt <= at)) return std::nullopt;
  std::optional<Json> payload;
  // A view that cannot be decrypted or parsed is treated as having no snapshot, so the caller gets
  // the same answer as for a missing view and no exception.
  try {
    util::JsonParse parsed = util::parseBoundedJson(keys::decryptString(vaultKey, view->encryptedPayload, view->iv));
    if (parsed) payload = parseContactProfileViewPayload(parsed.value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!payload) return std::nullopt;
  // Stale means still valid but close to its expiry: a view exactly kViewStaleWindowMs away from
  // it is already stale, one millisecond more is not. A view without an expiry is not stale.
  return ViewSnapshot{*view, *payload, view->expiresAt && *view->expiresAt - at <= kViewStaleWindowMs};
}

}  // namespace obx::core::profile
