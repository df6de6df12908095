// The contacts service over a real vault database: checks before writing, one transaction per write,
// events after the commit, the sync port's calls, and removal that a reference refuses as a whole.
#include <gtest/gtest.h>

#include "core/contacts/service/contacts_service.h"
#include "core/contacts/service/contacts_test_support.h"
#include "core/keys/did_document.h"

namespace obx::core::contacts {
namespace {

using testing::ContactsEnv;
using testing::OtherVault;
using testing::errorOf;

// Each test gets its own environment with a vault, a clock and recorders for events and sync
// calls. The service is a reference into that environment, so env has to stay declared before it.
struct ContactsServiceTest : ::testing::Test {
  ContactsEnv env;
  ContactsService& service = env.service;
  // Contacts, then connections, as the query helper prints them: "1|1\n" is one row of each, with
  // the line end included.
  std::string counts() {
    return env.sqlite("SELECT (SELECT COUNT(*) FROM secure_contacts), (SELECT COUNT(*) FROM peer_connections)");
  }
  // The shortest way to a stored contact: only name and DID are given, so trust and source take
  // their defaults.
  SecureContact addByDid(const std::string& name, const std::string& did) {
    NewContactInput input;
    input.displayName = name;
    input.primaryDid = did;
    return service.addSecureContact(env.vaultId, env.vaultKey, input);
  }
};

// Runs each refusal against a vault that already holds one contact, then checks that rows, events
// and sync calls are as they were before the loop.
TEST_F(ContactsServiceTest, AddingRefusesBeforeAnythingIsWritten) {
  const OtherVault other;
  addByDid("Taken", other.identity.keyDid);
  // Storing "Taken" produced events and a sync call of its own. Without clearing them the empty
  // checks at the end would fail.
  env.recorder.events.clear();
  env.sync.calls.clear();
  struct Case {
    std::string name;
    std::string did;
    std::string code;
    std::string message;
  };
  // The blanks around the own DID show that the text is trimmed before it is compared. The entry
  // with a blank name uses a fresh, valid DID, so the name is the only thing left to refuse.
  const std::vector<Case> cases = {
      {"Web", "did:web:example.com", "invalid_contact_did", "Contacts must use a did:key Vault Key DID."},
      {"Peer", other.peerDid(), "invalid_contact_did", "Contacts must use a did:key Vault Key DID."},
      {"Me", " " + env.own.keyDid + " ", "own_key_did", "Your own vault Key DID cannot be added as a contact."},
      {"Again", other.identity.keyDid, "contact_exists", "A contact with this DID already exists."},
      {"  ", keys::generateRandomVaultKeyDid().keyDid, "display_name_required", "Display name is required."},
      {"Broken", "did:key:z-not-a-key", "", ""},  // the resolver's own text
  };
  for (const auto& c : cases) {
    std::string code;
    const std::string message = errorOf([&] { addByDid(c.name, c.did); }, &code);
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.name;
      EXPECT_EQ(code, c.code) << c.name;
    } else {
      // Only the fact of a refusal is checked, so the resolver may change its wording without
      // breaking this test.
      EXPECT_NE(message, "<no error>") << c.name;
    }
  }
  // The one contact and one connection are those of "Taken"; six refused attempts added nothing.
  EXPECT_EQ(counts(), "1|1\n");
  EXPECT_TRUE(env.recorder.events.empty());
  EXPECT_TRUE(env.sync.calls.empty());
}

// Follows one signed invite through to the stored contact, its connection, the event order and the
// single sync call.
TEST_F(ContactsServiceTest, AcceptingAVerifiedInvitePublishesCreatedThenTrustChangedAndConnectsTheContact) {
  const OtherVault other;
  const SecureContact contact = service.acceptContactInvite(env.vaultId, env.vaultKey, other.signedInvite(), " Bea ");
  EXPECT_EQ(contact.displayName, "Bea");
  EXPECT_EQ(contact.trustState, "verified");
  EXPECT_EQ(contact.source, "qr");
  EXPECT_EQ(contact.primaryDid, other.identity.keyDid);
  EXPECT_EQ(contact.remoteKeyDid, other.identity.keyDid);
  EXPECT_EQ(env.eventTypes(), (std::vector<std::string>{"PeerConnectionCreated", "SecureContactCreated",
                                                        "SecureContactTrustStateChanged"}));
  // Index 2 is the third event in the order just checked, the trust change that follows the two
  // creation events.
  const Json& changed = env.recorder.events[2].payload;
  EXPECT_EQ(changed["trustState"], "verified");
  EXPECT_EQ(changed["previousTrustState"], "unverified");
  EXPECT_EQ(changed["updatedAt"], env.now);
  // Contact and connection are two rows but one change, so sync is scheduled once.
  EXPECT_EQ(env.sync.calls, std::vector<std::string>{"schedule v1home"});

  const auto connection = findPeerConnectionByContactId(env.session(), contact.id);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->remotePeerDid, other.peerDid());
  EXPECT_EQ(connection->remoteKeyDid, other.identity.keyDid);
  EXPECT_EQ(connection->connectionKind, "random");
  // The fingerprint from the cached document must equal one computed from a fresh resolution of
  // the same DID, which shows that the right document was cached.
  EXPECT_EQ(contactSigningFingerprint(contact), keys::didSigningKeyFingerprint(
                                                    keys::didResolver::resolveVaultKeyDidDocument(other.identity.keyDid)));
  EXPECT_EQ(listShareableSecureContacts(env.session()).size(), 1u);
}

// Covers both ways to miss verification: no signature at all, and a signature made with a key
// other than the one the invite names.
TEST_F(ContactsServiceTest, AnInviteWithoutAValidSignatureStillAddsTheContactUnverified) {
  const OtherVault other;
  // The invite is signed by a temporary vault and then given the Key DID of another one, so its
  // signature no longer fits the key it claims.
  ContactInvite forged = OtherVault().signedInvite();
  forged.keyDid = other.identity.keyDid;  // signed by someone else
  for (const ContactInvite& invite : {other.unsignedInvite(), forged}) {
    // Both invites name the same Key DID, so in one shared vault the second would be refused as an
    // existing contact.
    ContactsEnv fresh;
    const SecureContact contact = fresh.service.acceptContactInvite(fresh.vaultId, fresh.vaultKey, invite, "Bea");
    EXPECT_EQ(contact.trustState, "unverified");
    // No trust event here: the contact starts as unverified and nothing changes afterwards.
    EXPECT_EQ(fresh.eventTypes(), (std::vector<std::string>{"PeerConnectionCreated", "SecureContactCreated"}));
  }
}

// Walks through the whole exchange: refused while locked, created, shown again, completed by an
// unsigned answer, then completed once more by a signed one.
TEST_F(ContactsServiceTest, APendingContactIsCompletedByTheInviteSentBack) {
  std::string code;
  EXPECT_EQ(errorOf([&] { service.createPendingContactWithInvite(env.vaultId, env.vaultKey, nullptr, "Bea", "https://v"); }, &code),
            "Unlock the vault to create a contact invite.");
  EXPECT_EQ(counts(), "0|0\n");

  const auto pending = service.createPendingContactWithInvite(env.vaultId, env.vaultKey, &env.own, " Bea ", "https://vault.test");
  // Pending means that there is no primary DID yet. The connection's remote peer DID is checked to
  // be empty as well further down.
  EXPECT_EQ(pending.contact.primaryDid, std::nullopt);
  EXPECT_EQ(pending.contact.source, "qr");
  EXPECT_EQ(pending.invite.keyDid, env.own.keyDid);
  EXPECT_EQ(pending.deepLink.rfind("https://vault.test/?m=", 0), 0u) << pending.deepLink;
  EXPECT_EQ(verifyContactInvite(pending.invite).signatureStatus, SignatureStatus::Verified);
  const auto connection = findPeerConnectionByContactId(env.session(), pending.contact.id);
  ASSERT_TRUE(connection);
  // The other side will answer to the peer DID in the invite, so it has to be the one stored with
  // the connection.
  EXPECT_EQ(pending.invite.peerDid, connection->peerDid);
  EXPECT_EQ(connection->remotePeerDid, std::nullopt);
  // Showing the invite again signs the same statement afresh and writes nothing.
  const auto again = service.buildContactInviteForContact(env.vaultId, &env.own, pending.contact.id, "https://vault.test");
  EXPECT_EQ(again.invite.peerDid, pending.invite.peerDid);
  EXPECT_EQ(counts(), "1|1\n");

  // An unsigned answer completes the contact but keeps its trust.
  const OtherVault other;
  env.recorder.events.clear();
  // Moves the clock so that old and new times can be told apart: the events must show the new time
  // and a previous one exactly 1000 earlier.
  env.now += 1000;
  const SecureContact completed =
      service.completeContactWithReciprocalInvite(env.vaultId, env.vaultKey, pending.contact.id, other.unsignedInvite());
  EXPECT_EQ(completed.primaryDid, other.identity.keyDid);
  EXPECT_EQ(completed.trustState, "unverified");
  EXPECT_EQ(completed.updatedAt, env.now);
  // The connection existed since the pending contact was made, so completing it publishes no
  // PeerConnectionCreated.
  EXPECT_EQ(env.eventTypes(), std::vector<std::string>{"SecureContactUpdated"});
  EXPECT_EQ(env.recorder.events[0].payload["changedFields"], (Json{"primaryDid", "cachedDidDocJson", "docResolvedAt"}));
  EXPECT_EQ(env.recorder.events[0].payload["previousUpdatedAt"], env.now - 1000);
  const auto updated = findPeerConnectionByContactId(env.session(), pending.contact.id);
  EXPECT_EQ(updated->remotePeerDid, other.peerDid());
  EXPECT_EQ(updated->remoteKeyDid, other.identity.keyDid);
  // An unchanged creation time shows that the row was updated in place and not replaced by a new
  // connection.
  EXPECT_EQ(updated->createdAt, connection->createdAt);
  // ... and the delta export after the completion carries the connection with its remote DIDs.
  const auto delta = listPeerConnectionsUpdatedSince(env.session(), env.now - 1);
  ASSERT_EQ(delta.size(), 1u);
  EXPECT_EQ(delta[0].remotePeerDid, other.peerDid());

  // A signed answer raises the trust.
  env.recorder.events.clear();
  // The contact already holds this Key DID, and completing it again is accepted because a
  // contact's own DID is exempt from the duplicate check.
  service.completeContactWithReciprocalInvite(env.vaultId, env.vaultKey, pending.contact.id, other.signedInvite());
  EXPECT_EQ(env.eventTypes(), (std::vector<std::string>{"SecureContactUpdated", "SecureContactTrustStateChanged"}));
  // The trust entry is appended after the three fixed fields, so it is the last one.
  EXPECT_EQ(env.recorder.events[0].payload["changedFields"].back(), "trustState");
}

// The signed invite is valid in itself. What stops it is that "Bea" already holds its Key DID, and
// the refusal must come before the pending contact is touched.
TEST_F(ContactsServiceTest, CompletingWithAKeyDidAnotherContactHoldsFailsBeforeWriting) {
  const OtherVault other;
  addByDid("Bea", other.identity.keyDid);
  const auto pending = service.createPendingContactWithInvite(env.vaultId, env.vaultKey, &env.own, "Bea again", "https://v");
  // A full dump of both tables in a fixed order, so that any changed column would show up, not
  // just a changed row count.
  const std::string before = env.sqlite("SELECT * FROM secure_contacts ORDER BY id; SELECT * FROM peer_connections ORDER BY id");
  env.recorder.events.clear();
  std::string code;
  EXPECT_EQ(errorOf([&] {
              service.completeContactWithReciprocalInvite(env.vaultId, env.vaultKey, pending.contact.id, other.signedInvite());
            }, &code),
            "A contact with this DID already exists.");
  EXPECT_EQ(code, "contact_exists");
  EXPECT_EQ(env.sqlite("SELECT * FROM secure_contacts ORDER BY id; SELECT * FROM peer_connections ORDER BY id"), before);
  EXPECT_TRUE(env.recorder.events.empty());
  // An unknown contact is reported as such even though this invite's DID is taken too, because the
  // contact is loaded before the DID is checked.
  EXPECT_EQ(errorOf([&] {
              service.completeContactWithReciprocalInvite(env.vaultId, env.vaultKey, "nobody", other.signedInvite());
            }),
            "Contact not found.");
}

// Removal runs twice on the same contact, first blocked by a custody binding and then free to
// proceed, to show that it happens as a whole or not at all.
TEST_F(ContactsServiceTest, RemovalThatAReferenceRefusesChangesNothing) {
  const OtherVault other;
  const SecureContact contact = addByDid("Bea", other.identity.keyDid);
  // The tag assignment is there to be cleared early in the removal, so its survival proves the
  // rollback. The custody binding is the reference that makes the database refuse the contact's
  // delete.
  ASSERT_EQ(env.sqlite("INSERT INTO vault_tags (id, name, name_normalized, created_at, updated_at) VALUES ('t1', 'Family', 'family', 1, 1);"
                       "INSERT INTO vault_tag_assignments VALUES ('t1', 'secure_contact', '" + contact.id + "', 1);"
                       "INSERT INTO asset_items (id, cat, tit, enc, iv, uat) VALUES ('i1', 'c', 't', 'e', 'i', 1);"
                       "INSERT INTO asset_custody_bindings (id, contact_id, asset_item_id, issuer_key_did, custody_role,"
                       " created_at, updated_at) VALUES ('b1', '" + contact.id + "', 'i1', 'did', 'holder', 1, 1);"),
            "");
  // Covers what a removal touches: contact, connection, tag assignments and both tombstone tables.
  // The comparison with the empty string prints 1 when the wrapped key is present, without
  // printing the key.
  const std::string query =
      "SELECT id, display_name FROM secure_contacts; SELECT contact_id, peer_sign_wrapped_priv <> '' FROM peer_connections;"
      " SELECT tag_id, entity_id FROM vault_tag_assignments; SELECT * FROM sync_pending_tombstones;"
      " SELECT * FROM replica_entity_tombstones";
  // The printed id ends with a line break, which the expected text below cuts off again with
  // substr.
  const std::string connectionId = env.sqlite("SELECT id FROM peer_connections");
  const std::string before = env.sqlite(query);
  env.recorder.events.clear();
  env.sync.calls.clear();
  std::string code;
  EXPECT_NE(errorOf([&] { service.removeSecureContact(env.vaultId, contact.id); }, &code), "<no error>");
  EXPECT_EQ(code, "constraint_failed");
  EXPECT_EQ(env.sqlite(query), before);
  // Guards the comparison itself: the snapshot must really contain this contact's connection with
  // a key, or two equal results would prove little.
  EXPECT_NE(before.find(contact.id + "|1"), std::string::npos);  // the connection with its keys
  EXPECT_TRUE(env.recorder.events.empty());
  EXPECT_TRUE(env.sync.calls.empty());

  // Once nothing references it, tags, connection and contact go together with their tombstones,
  // with cloud sync off as well: a peer or backup still holding them must not bring them back.
  env.sqlite("DELETE FROM asset_custody_bindings");
  // Gives the removal a time of its own, so the tombstones cannot match by carrying the creation
  // time.
  env.now += 5;
  service.removeSecureContact(env.vaultId, contact.id);
  EXPECT_EQ(env.sqlite("SELECT (SELECT COUNT(*) FROM secure_contacts), (SELECT COUNT(*) FROM peer_connections),"
                       " (SELECT COUNT(*) FROM vault_tag_assignments)"),
            "0|0|0\n");
  EXPECT_EQ(env.eventTypes(), std::vector<std::string>{"SecureContactDeleted"});
  EXPECT_EQ(env.recorder.events[0].payload["primaryDid"], other.identity.keyDid);
  const std::string at = std::to_string(env.now);
  // The first table is read in the order of insertion, contact before connection, and the second
  // by type name. Both must hold the same two ids with the same deletion time.
  EXPECT_EQ(env.sqlite("SELECT kind, entity_id, deleted_at FROM sync_pending_tombstones ORDER BY rowid;"
                       " SELECT entity_type, entity_id, max_deleted_at FROM replica_entity_tombstones ORDER BY entity_type"),
            "contact|" + contact.id + "|" + at + "\npeer_connection|" + connectionId.substr(0, connectionId.size() - 1) +
                "|" + at + "\ncontact|" + contact.id + "|" + at + "\npeer_connection|" +
                connectionId.substr(0, connectionId.size() - 1) + "|" + at + "\n");
  // Two deletions were recorded, one for the contact and one for its connection, yet sync is
  // scheduled once.
  EXPECT_EQ(env.sync.calls, (std::vector<std::string>{"schedule v1home"}));
}

// Removing something that is not there succeeds silently. A tombstone or an event for an id the
// vault never held would tell others of a deletion that did not happen.
TEST_F(ContactsServiceTest, RemovingAnUnknownContactPublishesAndRecordsNothing) {
  service.removeSecureContact(env.vaultId, "nobody");
  EXPECT_TRUE(env.recorder.events.empty());
  EXPECT_TRUE(env.sync.calls.empty());
  EXPECT_EQ(env.sqlite("SELECT COUNT(*) FROM sync_pending_tombstones"), "0\n");
}

// Takes one contact through the three kinds of edit, starting with refusals that must not publish
// anything.
TEST_F(ContactsServiceTest, LabelTrustAndNotes) {
  const OtherVault other;
  const SecureContact contact = addByDid("Bea", other.identity.keyDid);
  env.recorder.events.clear();
  EXPECT_EQ(errorOf([&] { service.updateSecureContactLabel(env.vaultId, contact.id, " "); }), "Display name is required.");
  EXPECT_EQ(errorOf([&] { service.updateSecureContactLabel(env.vaultId, "nobody", "B"); }), "Contact not found.");
  // "trusted" is not one of the known states. The accepted ones seen in these tests are
  // "unverified", "verified" and "blocked".
  EXPECT_EQ(errorOf([&] { service.setSecureContactTrustState(env.vaultId, contact.id, "trusted"); }),
            "Unknown contact trust state.");
  EXPECT_TRUE(env.recorder.events.empty());

  service.updateSecureContactLabel(env.vaultId, contact.id, " Beatrice ");
  service.setSecureContactTrustState(env.vaultId, contact.id, "blocked");
  EXPECT_EQ(env.eventTypes(), (std::vector<std::string>{"SecureContactUpdated", "SecureContactTrustStateChanged"}));
  EXPECT_EQ(env.recorder.events[1].payload["previousTrustState"], "unverified");
  EXPECT_EQ(env.sqlite("SELECT display_name, trust_state FROM secure_contacts"), "Beatrice|blocked\n");
  // Blocking takes the contact off the list of those that can be shared with.
  EXPECT_TRUE(listShareableSecureContacts(env.session()).empty());

  service.updateSecureContactNotes(env.vaultId, env.vaultKey, contact.id, "  met at the fair  ");
  // Read again from the database, because updating the notes returns nothing and the contact held
  // here is the one from before.
  auto stored = *getSecureContactById(env.session(), contact.id);
  // The pattern looks for a word of the note in the stored column; 0 means it is not there in
  // readable form.
  EXPECT_EQ(env.sqlite("SELECT notes_encrypted LIKE '%fair%' FROM secure_contacts"), "0\n");
  EXPECT_EQ(decryptSecureContactNotes(stored, env.vaultKey), "met at the fair");
  // A second environment has a different vault key, so decryption fails and must surface as the
  // service's own message.
  EXPECT_EQ(errorOf([&] { decryptSecureContactNotes(stored, ContactsEnv().vaultKey); }), "Could not decrypt contact notes.");
  service.updateSecureContactNotes(env.vaultId, env.vaultKey, contact.id, "   ");
  stored = *getSecureContactById(env.session(), contact.id);
  EXPECT_EQ(decryptSecureContactNotes(stored, env.vaultKey), std::nullopt);
  // quote() prints NULL for a null column but '' for an empty string, so this tells cleared notes
  // from notes stored as empty text.
  EXPECT_EQ(env.sqlite("SELECT quote(notes_encrypted), quote(notes_iv) FROM secure_contacts"), "NULL|NULL\n");
  EXPECT_EQ(env.recorder.events.back().payload["changedFields"], (Json{"notesEncrypted", "notesIv"}));
}

// Calls it twice for one contact and expects the same connection and a single creation event.
TEST_F(ContactsServiceTest, EnsurePeerConnectionCreatesOneConnectionPerContact) {
  // Inserted by SQL because the service would create a connection along with the contact, leaving
  // nothing to ensure.
  env.sqlite("INSERT INTO secure_contacts (id, display_name, created_at, updated_at) VALUES ('c1', 'C', 1, 1)");
  const auto first = service.ensurePeerConnection(env.vaultId, env.vaultKey, "c1", std::nullopt);
  const auto second = service.ensurePeerConnection(env.vaultId, env.vaultKey, "c1", std::nullopt);
  EXPECT_EQ(first.connection, second.connection);
  EXPECT_EQ(first.document["id"], first.connection.peerDid);
  EXPECT_EQ(env.eventTypes(), std::vector<std::string>{"PeerConnectionCreated"});
  const Json summary = env.recorder.events[0].payload["connection"];
  // The call gave no remote Key DID, and the summary shows that as an empty string instead of
  // leaving the field out.
  EXPECT_EQ(summary["remoteKeyDid"], "");
  EXPECT_FALSE(summary.contains("peerSignWrappedPrivateKey"));
  // There is no contact "c2" at all, but building an invite looks only for the connection, so that
  // is what the error names.
  EXPECT_EQ(errorOf([&] { service.buildContactInviteForContact(env.vaultId, &env.own, "c2", "https://v"); }),
            "No peer connection for this contact.");
}

// Once the environment's writer is reset, this engine no longer counts as the writer and changes
// are refused.
TEST_F(ContactsServiceTest, OnlyTheWriterWrites) {
  env.writer.reset();
  EXPECT_EQ(errorOf([&] { addByDid("Bea", OtherVault().identity.keyDid); }),
            "This vault is open for editing in another tab.");
  // No contact "x" exists, and removing an unknown one would normally pass silently, so the error
  // shows that the writer check comes first.
  EXPECT_EQ(errorOf([&] { service.removeSecureContact(env.vaultId, "x"); }),
            "This vault is open for editing in another tab.");
}

}  // namespace
}  // namespace obx::core::contacts
