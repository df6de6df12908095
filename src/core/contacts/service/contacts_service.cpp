/*
 * Turns contact operations into checked database writes followed by bus events. The helpers at the
 * top refuse bad input by throwing an Error with a code and a text, so the code after them works
 * on valid values only. A writing method takes the vault id, checks the writer, opens a session,
 * resolves DIDs and builds keys, then writes through the store functions with that same session.
 * Adding by DID, accepting an invite and creating a pending contact all end in one shared insert
 * of a contact plus its connection. No contact state is held between calls: the object keeps just
 * its dependencies, and the clock and id source can be replaced through them.
 */
#include "core/contacts/service/contacts_service.h"

#include <utility>

#include "core/codec/universal_link.h"
#include "core/data/row_readers.h"
#include "core/contacts/service/store_rows.h"
#include "core/events/clock_and_ids.h"
#include "core/events/emitters.h"
#include "core/keys/did_document.h"
#include "core/tags/tag_repository.h"

namespace obx::core::contacts {

namespace {

using data::VaultDbSession;
namespace didResolver = keys::didResolver;

// Being noreturn lets functions end in a call to it without a return value, as the catch branches
// below do.
[[noreturn]] void refuse(const char* code, const std::string& message) { throw Error(code, message); }

// Returns the trimmed name, so a name of blanks counts as missing and " Bea " is stored as "Bea".
std::string requireDisplayName(std::string_view displayName) {
  std::string name = trimText(displayName);
  if (name.empty()) refuse("display_name_required", kDisplayNameRequired);
  return name;
}

// Locked shows up as a null pointer, a missing signing key or an empty Key DID, and all three are
// refused alike. The result refers to the caller's own object, so it is valid only as long as that
// object lives.
const keys::VaultKeyDidKeys& requireSigningKeys(const keys::VaultKeyDidKeys* keys, const char* message) {
  if (keys == nullptr || !keys->signPrivateKey || keys->keyDid.empty()) refuse("vault_locked", message);
  return *keys;
}

// Resolution failures keep their own text; anything else becomes `fallback`.
template <typename F>
nlohmann::json resolveOr(const char* fallback, F&& resolve) {
  try {
    return resolve();
  } catch (const Error&) {
    throw;
  } catch (const std::exception&) {
    refuse("did_resolve_failed", fallback);
  }
}

// The id is what gets stored as the contact's DID, so a document where it is missing, not a string
// or empty is refused as a failed resolution.
std::string documentId(const nlohmann::json& document) {
  const auto it = document.find("id");
  if (it == document.end() || !it->is_string() || it->get<std::string>().empty()) {
    refuse("did_resolve_failed", "Could not resolve DID.");
  }
  return it->get<std::string>();
}

void emitCreated(events::VaultEventBus& bus, const std::string& vaultId, const SecureContact& contact) {
  events::emitSecureContactCreated(bus, vaultId, contact.toJson());
}

// The new state comes before the previous one. Both are string views, so swapping them would
// compile and publish the change backwards.
void emitTrustChanged(events::VaultEventBus& bus, const std::string& vaultId, const std::string& contactId,
                      std::string_view trustState, std::string_view previous, int64_t updatedAt) {
  events::emitSecureContactTrustStateChanged(bus, vaultId, Json(contactId), Json(trustState), Json(previous),
                                             Json(updatedAt));
}

// The whole contact goes into the event, so it must already carry the new values. The old update
// time has to be saved by the caller before it is overwritten.
void emitUpdated(events::VaultEventBus& bus, const std::string& vaultId, const SecureContact& contact,
                 int64_t previousUpdatedAt, const Json& changedFields) {
  events::emitSecureContactUpdated(bus, vaultId, contact.toJson(), Json(previousUpdatedAt), changedFields);
}

std::string inviteLink(const ContactInvite& invite, std::string_view origin) {
  return codec::buildContactInviteLink(invite, origin);
}

}  // namespace

ContactsService::ContactsService(ContactsServiceDeps deps) : deps_(std::move(deps)) {}

VaultDbSession ContactsService::session(const std::string& vaultId) const { return deps_.sql.openVaultDb(vaultId); }

int64_t ContactsService::now() const { return deps_.nowMs ? deps_.nowMs() : events::nowMs(); }

std::string ContactsService::newId() const { return deps_.newId ? deps_.newId() : events::newUuidV4(); }

void ContactsService::assertWriter(const std::string& vaultId) const { deps_.writer.assertWritable(vaultId); }

// Gives nothing when the vault has no metadata or no textual keyDid there. A keyDid of blanks
// comes back as an empty string, so callers have to test for that as well.
std::optional<std::string> ContactsService::ownKeyDid(const std::string& vaultId) const {
  const auto meta = deps_.meta.getVaultMeta(vaultId);
  if (!meta) return std::nullopt;
  const auto it = meta->find("keyDid");
  if (it == meta->end() || !it->is_string()) return std::nullopt;
  return trimText(it->get<std::string>());
}

// For operations that need an existing contact. Removal does its own lookup instead, because a
// missing contact is no error there.
SecureContact ContactsService::loadContact(const VaultDbSession& s, std::string_view contactId) const {
  auto contact = getSecureContactById(s, contactId);
  if (!contact) refuse("contact_not_found", kContactNotFound);
  return std::move(*contact);
}

// Two rules for a DID about to become a contact's primary one: no other contact may hold it, and
// it may not be the vault's own Key DID. The first is tested first, so it decides the error when
// both apply.
void ContactsService::refuseTakenDid(const VaultDbSession& s, const std::string& vaultId, std::string_view did,
                                     std::optional<std::string_view> exceptContactId) const {
  const auto holder = getSecureContactByPrimaryDid(s, did);
  // The exception lets a contact keep its own DID: completing contact A again with the DID A
  // already holds passes, while the same DID on contact B is refused.
  if (holder && (!exceptContactId || holder->id != *exceptContactId)) refuse("contact_exists", kContactDidExists);
  const auto own = ownKeyDid(vaultId);
  if (own && !own->empty() && *own == did) refuse("own_key_did", kOwnKeyDid);
}

// Expects both rows fully built, with the connection already pointing at the contact's id. If an
// insert, the sync record or the commit throws, the transaction is dropped and neither event goes
// out.
void ContactsService::insertContactWithConnection(const std::string& vaultId, const VaultDbSession& s,
                                                  const SecureContact& contact, const PeerConnection& connection) {
  auto tx = s.beginTransaction();
  insertSecureContact(s, contact);
  insertPeerConnection(s, connection);
  // Recorded before the commit so that the sync bookkeeping stands or falls with the rows it
  // describes.
  deps_.sync.recordChange(s, vaultId);
  tx.commit();
  // Published only once the rows are committed, so a listener that reads the database finds them.
  // The connection is announced before its contact, an order the tests pin down.
  publishConnectionCreated(vaultId, connection);
  emitCreated(deps_.bus, vaultId, contact);
}

// Sends the connection's summary instead of the full record, which keeps the wrapped private
// signing key out of the event.
void ContactsService::publishConnectionCreated(const std::string& vaultId, const PeerConnection& connection) {
  events::emitPeerConnectionCreated(deps_.bus, vaultId, connection.summaryJson());
}

// Text checks run first, then the lookup for a taken DID, then resolution, encryption and key
// generation, and last the insert. Accepting an invite ends here too, so a rule added here also
// applies to invites.
SecureContact ContactsService::addSecureContact(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                const NewContactInput& input) {
  assertWriter(vaultId);
  const std::string displayName = requireDisplayName(input.displayName);
  const std::string did = trimText(input.primaryDid);
  // Asking rfind to search from position 0 makes this a prefix test: "did:web:example.com" fails
  // it, and so does text with "did:key:" further in.
  if (did.rfind("did:key:", 0) != 0) refuse("invalid_contact_did", kContactsNeedDidKey);
  const std::string trustState = input.trustState.value_or(std::string(kTrustUnverified));
  if (!isContactTrustState(trustState)) refuse("invalid_trust_state", "Unknown contact trust state.");
  const std::string source = input.source.value_or(std::string(kSourceManual));
  if (!isContactSource(source)) refuse("invalid_contact_source", "Unknown contact source.");

  const VaultDbSession s = session(vaultId);
  // Tested on the trimmed text before resolving, so a duplicate or the vault's own DID is refused
  // without resolver work. The test after resolution covers the name the document uses.
  refuseTakenDid(s, vaultId, did);
  const nlohmann::json document =
      resolveOr("Could not resolve DID.", [&] { return didResolver::resolveContactKeyDid(did); });
  const std::string primaryDid = documentId(document);
  // The document may name the key differently from the text given (for instance with spaces cut).
  if (primaryDid != did) refuseTakenDid(s, vaultId, primaryDid);

  // Blank notes are treated as absent, which leaves both the ciphertext and its IV unset. The two
  // are needed together to decrypt.
  std::optional<keys::EncryptedText> notes;
  if (input.notes && !trimText(*input.notes).empty()) notes = keys::encryptString(vaultKey, trimText(*input.notes));

  std::optional<std::string> remotePeerDid;
  if (input.remotePeerDid && !trimText(*input.remotePeerDid).empty()) {
    remotePeerDid = trimText(*input.remotePeerDid);
    // The resolved document is dropped. The call is made for its exception, so a peer DID that
    // cannot be resolved is never stored.
    resolveOr("Could not resolve peer DID.", [&] { return didResolver::resolvePeerDid(*remotePeerDid); });
  }

  // Read once, so the contact's creation, update and resolution times, its connection and the
  // trust event all carry the same value.
  const int64_t createdAt = now();
  SecureContact contact;
  contact.id = newId();
  contact.primaryDid = primaryDid;
  contact.remoteKeyDid = normalizeRemoteKeyDid(primaryDid);
  contact.displayName = displayName;
  contact.cachedDidDocJson = document.dump();
  contact.docResolvedAt = createdAt;
  contact.trustState = trustState;
  contact.source = source;
  if (notes) {
    contact.notesEncrypted = notes->ciphertext;
    contact.notesIv = notes->iv;
  }
  contact.createdAt = createdAt;
  contact.updatedAt = createdAt;

  // Takes the contact's id and normalized Key DID, so the contact's fields must be filled in
  // first. The peer DID of the other side is set separately, because it is optional.
  PeerConnection connection = buildRandomPeerConnection(vaultKey, newId(), contact.id, contact.remoteKeyDid, createdAt);
  connection.remotePeerDid = remotePeerDid;

  insertContactWithConnection(vaultId, s, contact, connection);
  // The row is inserted as verified straight away, yet listeners are told of a step from
  // unverified to verified. Any other starting state, such as "blocked", is visible only in the
  // created event.
  if (contact.trustState == kTrustVerified) {
    emitTrustChanged(deps_.bus, vaultId, contact.id, kTrustVerified, kTrustUnverified, createdAt);
  }
  return contact;
}

// Stores a contact whose DIDs are still unknown, together with the connection whose peer DID the
// invite offers. completeContactWithReciprocalInvite fills in the missing DIDs when the answer
// arrives.
PendingContactWithInvite ContactsService::createPendingContactWithInvite(const std::string& vaultId,
                                                                         const keys::AesKey& vaultKey,
                                                                         const keys::VaultKeyDidKeys* signingKeys,
                                                                         std::string_view displayName,
                                                                         std::string_view origin) {
  assertWriter(vaultId);
  const std::string name = requireDisplayName(displayName);
  const auto& keys = requireSigningKeys(signingKeys, "Unlock the vault to create a contact invite.");

  const int64_t createdAt = now();
  SecureContact contact;
  contact.id = newId();
  contact.displayName = name;
  contact.trustState = std::string(kTrustUnverified);
  contact.source = std::string(kSourceQr);
  contact.createdAt = createdAt;
  contact.updatedAt = createdAt;
  // There is no remote Key DID yet, hence nullopt. The invite below must use this very connection,
  // since its peer DID is the address the other side will store.
  const PeerConnection connection = buildRandomPeerConnection(vaultKey, newId(), contact.id, std::nullopt, createdAt);
  ContactInvite invite = buildSignedContactInvite(*keys.signPrivateKey, keys.keyDid, connection.peerDid);
  // Built before the insert, so a failure in signing or in making the link leaves no pending
  // contact behind.
  std::string deepLink = inviteLink(invite, origin);

  insertContactWithConnection(vaultId, session(vaultId), contact, connection);
  return {std::move(contact), std::move(invite), std::move(deepLink)};
}

// Signs a new invite around the peer DID already stored, so an invite shown earlier and this one
// name the same connection. It writes nothing and therefore does not ask to be the writer, but it
// does need the signing keys.
InviteWithLink ContactsService::buildContactInviteForContact(const std::string& vaultId,
                                                             const keys::VaultKeyDidKeys* signingKeys,
                                                             std::string_view contactId, std::string_view origin) {
  const auto& keys = requireSigningKeys(signingKeys, "Unlock the vault to show a contact invite.");
  const auto connection = findPeerConnectionByContactId(session(vaultId), contactId);
  if (!connection) refuse("no_peer_connection", kNoPeerConnection);
  ContactInvite invite = buildSignedContactInvite(*keys.signPrivateKey, keys.keyDid, connection->peerDid);
  std::string deepLink = inviteLink(invite, origin);
  return {std::move(invite), std::move(deepLink)};
}

// Maps a verified invite onto the input of addSecureContact, which does the resolving and storing.
// A signature that does not verify is no refusal: it only lowers the starting trust.
SecureContact ContactsService::acceptContactInvite(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                   const ContactInvite& invite, std::string_view displayName,
                                                   std::optional<std::string> source) {
  assertWriter(vaultId);
  // The cheap checks come before any resolution, as they do for a contact added by Key DID.
  requireDisplayName(displayName);
  // Only the prefix is tested on trimmed text. The invite's Key DID is passed on as it came, and
  // addSecureContact trims it again.
  if (trimText(invite.keyDid).rfind("did:key:", 0) != 0) refuse("invalid_contact_did", kContactsNeedDidKey);
  const ContactInviteVerification verified = verifyContactInvite(invite);
  NewContactInput input;
  input.displayName = std::string(displayName);
  input.primaryDid = invite.keyDid;
  input.remotePeerDid = invite.peerDid;
  // The default differs from that of addSecureContact: an invite without a stated source counts as
  // "qr", not "manual".
  input.source = source.value_or(std::string(kSourceQr));
  input.trustState = std::string(verified.signatureStatus == SignatureStatus::Verified ? kTrustVerified : kTrustUnverified);
  return addSecureContact(vaultId, vaultKey, input);
}

// Gives an existing contact the DIDs from the other side's invite and updates its connection, or
// creates one if it has none. The contact's own DID does not have to be empty beforehand, so a
// later invite can complete the same contact again.
SecureContact ContactsService::completeContactWithReciprocalInvite(const std::string& vaultId,
                                                                   const keys::AesKey& vaultKey,
                                                                   std::string_view contactId,
                                                                   const ContactInvite& invite) {
  assertWriter(vaultId);
  const VaultDbSession s = session(vaultId);
  // Kept unchanged to the end: the old update time and trust state are needed for the events after
  // the commit.
  const SecureContact previous = loadContact(s, contactId);
  const ContactInviteVerification verified = verifyContactInvite(invite);
  const std::string primaryDid = documentId(verified.keyDocument);
  if (primaryDid.rfind("did:key:", 0) != 0) refuse("invalid_contact_did", kContactsNeedDidKey);
  // The primary DID is unique: another contact holding it would make the update fail half-way.
  refuseTakenDid(s, vaultId, primaryDid, previous.id);
  const std::string remotePeerDid = trimText(invite.peerDid);
  // A verified signature sets the trust to verified. With any other result the contact keeps the
  // state it had, so an unsigned answer neither raises nor lowers it.
  const std::string trustState =
      verified.signatureStatus == SignatureStatus::Verified ? std::string(kTrustVerified) : previous.trustState;

  const int64_t updatedAt = now();
  // Starts from a copy so that name, notes, source and creation time survive in the returned
  // contact and in the event. The patch below must repeat each field changed here, or the stored
  // row and the published contact would differ.
  SecureContact contact = previous;
  contact.primaryDid = primaryDid;
  contact.remoteKeyDid = normalizeRemoteKeyDid(primaryDid);
  contact.cachedDidDocJson = verified.keyDocument.dump();
  contact.docResolvedAt = updatedAt;
  contact.trustState = trustState;
  contact.updatedAt = updatedAt;
  SecureContactPatch patch;
  patch.updatedAt = updatedAt;
  patch.primaryDid = contact.primaryDid;
  patch.remoteKeyDid = contact.remoteKeyDid;
  patch.cachedDidDocJson = contact.cachedDidDocJson;
  patch.docResolvedAt = contact.docResolvedAt;
  patch.trustState = trustState;

  // Looked up, and if needed built, ahead of the transaction, so key generation cannot fail
  // between two writes.
  const auto existing = findPeerConnectionByContactId(s, contact.id);
  std::optional<PeerConnection> created;
  if (!existing) {
    created = buildRandomPeerConnection(vaultKey, newId(), contact.id, contact.remoteKeyDid, updatedAt);
    created->remotePeerDid = remotePeerDid;
  }

  auto tx = s.beginTransaction();
  updateSecureContact(s, contact.id, patch);
  // An existing connection keeps its id, keys and own peer DID, which the other side already knows
  // from the invite. Only the remote DIDs are patched.
  if (existing) {
    PeerConnectionPatch connectionPatch;
    connectionPatch.remoteKeyDid = contact.remoteKeyDid;
    connectionPatch.remotePeerDid = remotePeerDid;
    updatePeerConnection(s, existing->id, connectionPatch);
  } else {
    insertPeerConnection(s, *created);
  }
  deps_.sync.recordChange(s, vaultId);
  tx.commit();

  if (created) publishConnectionCreated(vaultId, *created);
  Json changed = Json::array({"primaryDid", "cachedDidDocJson", "docResolvedAt"});
  // Compares states and not signatures: a signed answer for a contact that is already verified
  // adds no "trustState" entry and sends no trust event.
  const bool trustChanged = trustState != previous.trustState;
  if (trustChanged) changed.push_back("trustState");
  emitUpdated(deps_.bus, vaultId, contact, previous.updatedAt, changed);
  if (trustChanged) emitTrustChanged(deps_.bus, vaultId, contact.id, trustState, previous.trustState, updatedAt);
  return contact;
}

// Shared by the edits of name, trust and notes. Patch and sync record go through one transaction,
// and the callers publish their event after it returns.
void ContactsService::updateContactRecorded(const std::string& vaultId, const VaultDbSession& s,
                                            const std::string& contactId, const SecureContactPatch& patch) {
  s.withTransaction([&] {
    updateSecureContact(s, contactId, patch);
    deps_.sync.recordChange(s, vaultId);
  });
}

void ContactsService::updateSecureContactLabel(const std::string& vaultId, std::string_view contactId,
                                               std::string_view displayName) {
  assertWriter(vaultId);
  const std::string name = requireDisplayName(displayName);
  const VaultDbSession s = session(vaultId);
  SecureContact contact = loadContact(s, contactId);
  // Saved before the contact is brought up to date below, because the event needs the old time
  // next to the new one.
  const int64_t previousUpdatedAt = contact.updatedAt;
  SecureContactPatch patch;
  patch.updatedAt = now();
  patch.displayName = name;
  updateContactRecorded(vaultId, s, contact.id, patch);
  contact.displayName = name;
  contact.updatedAt = patch.updatedAt;
  emitUpdated(deps_.bus, vaultId, contact, previousUpdatedAt, Json::array({"displayName"}));
}

void ContactsService::setSecureContactTrustState(const std::string& vaultId, std::string_view contactId,
                                                 std::string_view trustState) {
  assertWriter(vaultId);
  if (!isContactTrustState(trustState)) refuse("invalid_trust_state", "Unknown contact trust state.");
  const VaultDbSession s = session(vaultId);
  const SecureContact contact = loadContact(s, contactId);
  SecureContactPatch patch;
  patch.updatedAt = now();
  patch.trustState = std::string(trustState);
  updateContactRecorded(vaultId, s, contact.id, patch);
  // The loaded contact was not modified, so it still holds the state from before the write. Unlike
  // the edits of name and notes, this publishes the trust event alone.
  emitTrustChanged(deps_.bus, vaultId, contact.id, trustState, contact.trustState, patch.updatedAt);
}

// The notes are trimmed and encrypted before the write, and blank text erases them. The event
// names the two stored columns and carries the ciphertext, not the text.
void ContactsService::updateSecureContactNotes(const std::string& vaultId, const keys::AesKey& vaultKey,
                                               std::string_view contactId, std::string_view notes) {
  assertWriter(vaultId);
  const std::string text = trimText(notes);
  const VaultDbSession s = session(vaultId);
  SecureContact contact = loadContact(s, contactId);
  const int64_t previousUpdatedAt = contact.updatedAt;
  SecureContactPatch patch;
  patch.updatedAt = now();
  if (text.empty()) {
    // The patch fields are nested optionals: an unset outer one leaves the column alone, while a
    // set outer one holding an empty inner one writes NULL. Assigning nullopt here would keep the
    // old notes.
    patch.notesEncrypted = std::optional<std::string>();
    patch.notesIv = std::optional<std::string>();
  } else {
    auto encrypted = keys::encryptString(vaultKey, text);
    patch.notesEncrypted = std::optional<std::string>(std::move(encrypted.ciphertext));
    patch.notesIv = std::optional<std::string>(std::move(encrypted.iv));
  }
  updateContactRecorded(vaultId, s, contact.id, patch);
  // Removes the outer layer only. Both branches above have set it, so the dereference holds even
  // when the notes were cleared and the inner value is empty.
  contact.notesEncrypted = *patch.notesEncrypted;
  contact.notesIv = *patch.notesIv;
  contact.updatedAt = patch.updatedAt;
  emitUpdated(deps_.bus, vaultId, contact, previousUpdatedAt, Json::array({"notesEncrypted", "notesIv"}));
}

// An unknown id is not refused: the statements run without finding the contact, and neither a
// deletion record nor an event follows.
void ContactsService::removeSecureContact(const std::string& vaultId, std::string_view contactId) {
  assertWriter(vaultId);
  const VaultDbSession s = session(vaultId);
  const auto contact = getSecureContactById(s, contactId);
  // One time for the deletion records of the contact and its connections and for the event, so
  // they agree on when it happened.
  const int64_t deletedAt = now();
  {
    // A failed statement leaves the transaction to roll back when it goes out of scope.
    auto tx = s.beginTransaction();
    // Read before the delete, which takes the connections along. Afterwards their ids could no
    // longer be found for the deletion records.
    const auto connections = s.query("SELECT id FROM peer_connections WHERE contact_id = ?", {contactId});
    // Cleared inside the transaction, so if the delete below is refused the tag assignments come
    // back with the rollback.
    tags::clearEntityTags(s, tags::kEntitySecureContact, contactId);
    deleteSecureContact(s, contactId);
    // Whatever the state of cloud sync: a peer or backup still holding the contact must not bring
    // it back. Its connection goes with it, and so does that connection's row elsewhere.
    if (contact) {
      deps_.sync.recordDeletion(s, vaultId, sync::kKindContact, contact->id, deletedAt);
      for (const auto& row : connections)
        deps_.sync.recordDeletion(s, vaultId, sync::kKindPeerConnection, data::rowString(row, 0), deletedAt);
    }
    tx.commit();
  }
  if (contact) {
    // A pending contact has no primary DID yet, and the event then carries an empty string.
    events::emitSecureContactDeleted(deps_.bus, vaultId, Json(contact->id), Json(contact->primaryDid.value_or("")),
                                     Json(deletedAt));
  }
}

// Returns the stored connection when there is one, and the given remoteKeyDid is then ignored.
// Otherwise it creates one. The contact itself is not loaded here.
EnsuredPeerConnection ContactsService::ensurePeerConnection(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                            std::string_view contactId,
                                                            std::optional<std::string> remoteKeyDid) {
  assertWriter(vaultId);
  const VaultDbSession s = session(vaultId);
  if (auto existing = findPeerConnectionByContactId(s, contactId)) {
    nlohmann::json document = didResolver::parsePeerDid2(existing->peerDid);
    return {std::move(*existing), std::move(document)};
  }
  PeerConnection connection =
      buildRandomPeerConnection(vaultKey, newId(), std::string(contactId), std::move(remoteKeyDid), now());
  // Parsed before the insert, so a peer DID that cannot be read throws while nothing has been
  // written.
  nlohmann::json document = didResolver::parsePeerDid2(connection.peerDid);
  insertPeerConnection(s, connection);
  publishConnectionCreated(vaultId, connection);
  return {std::move(connection), std::move(document)};
}

// Nothing means there are no notes, including an empty ciphertext or a missing IV. Notes that
// exist but do not decrypt, for instance under another vault's key, throw instead, so callers can
// tell the two apart.
std::optional<std::string> decryptSecureContactNotes(const SecureContact& contact, const keys::AesKey& vaultKey) {
  if (!contact.notesEncrypted || !contact.notesIv || contact.notesEncrypted->empty()) return std::nullopt;
  try {
    return keys::decryptString(vaultKey, *contact.notesEncrypted, *contact.notesIv);
  } catch (const std::exception&) {
    refuse("notes_decrypt_failed", "Could not decrypt contact notes.");
  }
}

// Hands the cached document to the overload that takes the document text, so nothing is resolved
// here and the result reflects the document as last cached.
std::optional<std::string> contactSigningFingerprint(const SecureContact& contact) {
  return contactSigningFingerprint(contact.cachedDidDocJson);
}

}  // namespace obx::core::contacts
