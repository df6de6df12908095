// Two programs with their own data folders become contacts through the commands, as two people's
// vaults would: a pending contact and its invite link, the link pasted and accepted on the other side,
// the invite sent back and the completion. Then each side's key look-ups resolve and each encrypts
// messages only the other reads. Also the refusals, lists over rows the sqlite3 tool wrote, and a
// removal that the database refuses.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/running_program_for_tests.h"
#include "core/contacts/service/peer_connection_store.h"
#include "core/contacts/service/sqlite_tool_for_tests.h"
#include "core/contacts/service/v2v_lookup.h"
#include "core/contacts/v2v_crypto.h"
#include "core/keys/did_document.h"

namespace obx::app {
namespace {

using platform::Json;
namespace contacts = core::contacts;

// One person's program with an unlocked vault of their own.
struct Person : testing::RunningProgram {
  // Creating the vault also leaves it unlocked, so the contact commands work straight away. The
  // name is part of the password, which gives each person a different one. A missing member
  // becomes an empty string here and has to be caught by the test.
  explicit Person(const std::string& name) {
    const Json created =
        ok("session.createThresholdVaultWithPassword", {{"displayName", name}, {"masterPassword", "correct horse " + name}});
    vaultId = created.value("vaultId", "");
    keyDid = created.value("keyDid", "");
  }

  // The contact and connection events since the program started, in order of arrival. Selection is
  // by part of the type name, so "SecureContactCreated" and "PeerConnectionCreated" stay, and an
  // event without a type drops out.
  std::vector<std::string> contactEventTypes() const {
    std::vector<std::string> out;
    for (const auto& e : uiEvents("obx-vault-event")) {
      const std::string type = e["payload"].value("type", "");
      if (type.find("Contact") != std::string::npos || type.find("PeerConnection") != std::string::npos) {
        out.push_back(type);
      }
    }
    return out;
  }

  // Runs SQL on the vault's database file past the program's own commands, so no event is
  // published for what it writes. A statement without output, such as a successful INSERT, gives
  // an empty text, which the tests compare with.
  std::string sqlite(const std::string& sql) {
    return contacts::testing::runSqliteTool(onCore([&] { return engine().vaultDatabasePath(vaultId); }), sql);
  }

  // Encrypts `text` for the contact with this vault's outbound key material.
  contacts::V2vCiphertext encryptFor(const std::string& contactId, const std::string& text) {
    return onCore([&] {
      auto& session = engine().sessionParts().session();
      const auto s = engine().sqlClient().openVaultDb(vaultId);
      // Goes from the contact id to the stored connection: this side's agreement key and the other
      // side's peer document. A refusal, such as for a blocked contact, leaves encryptFor as an
      // exception.
      const auto out = contacts::resolveOutboundV2vCrypto(s, *session.getVaultKey(), contactId, session.getVaultSigningKeys());
      return contacts::encryptV2vPayload(out.senderPeerAgreePrivateKey, out.recipientPeerDoc, text);
    });
  }
  // Opens a message from the sender with that Key DID, or answers the error text.
  std::string decryptFrom(const std::string& senderKeyDid, const contacts::V2vCiphertext& message) {
    return onCore([&] {
      try {
        const auto s = engine().sqlClient().openVaultDb(vaultId);
        // The inbound look-up starts from the sender's Key DID, not from a contact id, so it only
        // works once that DID belongs to a contact of this vault.
        const auto in = contacts::resolveInboundV2vCrypto(s, *engine().sessionParts().session().getVaultKey(), senderKeyDid);
        return contacts::decryptV2vPayload(in.recipientPeerAgreePrivateKey, in.senderPeerDoc, message);
      } catch (const core::Error& e) {
        // The prefix lets a test tell a refusal from a message that was read. Only core::Error is
        // turned into text; other exceptions still end the test.
        return std::string("error: ") + e.what();
      }
    });
  }

  std::string vaultId;
  std::string keyDid;
};

struct ContactsCommands : ::testing::Test {
  void SetUp() override {
    // GTEST_SKIP in SetUp keeps the test body from running, so without the variable no program is
    // started and the tests count as skipped, not failed.
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
  }
};

// Searches the serialized answer, so members at any depth are covered. find() minds case, hence
// both spellings of "wrapped"; the quoted "d" matches the private member of a JSON Web Key without
// matching each word that has the letter.
void expectNoKeyMaterial(const Json& answer) {
  const std::string text = answer.dump();
  for (const char* secret : {"Wrapped", "wrapped", "_priv", "privateKey", "\"d\""}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

TEST_F(ContactsCommands, TwoVaultsBecomeContactsAndWriteToEachOther) {
  Person ann("Ann");
  Person ben("Ben");
  // A fatal check, because an empty Key DID would turn the DID comparisons below into comparisons
  // of empty strings.
  ASSERT_FALSE(ann.keyDid.empty());

  // Ann makes a pending contact and shows its invite.
  const Json pending =
      ann.ok("contacts.createPendingContactWithInvite", {{"displayName", "Ben"}, {"origin", "https://vault.test/"}});
  expectNoKeyMaterial(pending);
  const std::string annContactId = pending["contact"]["id"];
  // A pending contact has no DID of its own yet: Ann knows only the name until Ben's invite comes
  // back.
  EXPECT_EQ(pending["contact"]["primaryDid"], nullptr);
  EXPECT_EQ(pending["invite"]["keyDid"], ann.keyDid);
  const std::string link = pending["deepLink"];
  // rfind with position 0 tries only the start, so this is a prefix test. The origin's trailing
  // slash is not doubled in the link.
  EXPECT_EQ(link.rfind("https://vault.test/?m=", 0), 0u) << link;

  // Ben pastes the link: it is a contact invite, and he accepts it.
  const Json scanned = ben.ok("links.classifyScannedPayload", {{"text", "  " + link + "\n"}});
  // The link was sent with blanks before it and a newline after it, as a paste may carry, and is
  // still recognized.
  EXPECT_EQ(scanned["kind"], "contact");
  // Equality of the whole object shows that the link carries v, both DIDs and the signature
  // unchanged.
  EXPECT_EQ(scanned["contactInvite"], pending["invite"]);
  EXPECT_EQ(ben.ok("contacts.previewContactInvite", {{"invite", scanned["contactInvite"]}})["signatureStatus"], "verified");
  const Json accepted = ben.ok("contacts.acceptContactInvite", {{"link", link}, {"displayName", "Ann"}});
  expectNoKeyMaterial(accepted);
  const std::string benContactId = accepted["id"];
  // A verified invite makes the contact verified at once, with no separate trust command.
  EXPECT_EQ(accepted["trustState"], "verified");
  // No source was passed, so this is the value that acceptance records by default.
  EXPECT_EQ(accepted["source"], "qr");
  EXPECT_EQ(accepted["primaryDid"], ann.keyDid);
  // The whole list is compared, so both the order and the absence of further events count: the
  // connection is announced before the contact, and the trust change last.
  EXPECT_EQ(ben.contactEventTypes(), (std::vector<std::string>{"PeerConnectionCreated", "SecureContactCreated",
                                                               "SecureContactTrustStateChanged"}));

  // Ben answers with his own invite; Ann completes the contact with it.
  const Json reciprocal = ben.ok("contacts.buildContactInviteForContact", {{"contactId", benContactId}});
  EXPECT_EQ(reciprocal["invite"]["keyDid"], ben.keyDid);
  // Read before the completion so that it can serve as the lower bound of the delta further down.
  const int64_t beforeCompletion = ann.ok("contacts.getSecureContactById", {{"contactId", annContactId}})["updatedAt"];
  // Passes the invite as an object, where Ben's acceptance used the link, so both forms that the
  // invite reader takes are used in this test.
  const Json completed = ann.ok("contacts.completeContactWithReciprocalInvite",
                                {{"contactId", annContactId}, {"invite", reciprocal["invite"]}});
  EXPECT_EQ(completed["primaryDid"], ben.keyDid);
  EXPECT_EQ(completed["trustState"], "verified");
  // Completion updates the contact Ann already had: there is one creation of the contact and one
  // of the connection, followed by the update and the trust change.
  EXPECT_EQ(ann.contactEventTypes(), (std::vector<std::string>{"PeerConnectionCreated", "SecureContactCreated",
                                                               "SecureContactUpdated", "SecureContactTrustStateChanged"}));

  // Both connections are complete; the page sees them as DIDs only.
  const Json annConnection = ann.ok("contacts.getPeerConnection", {{"contactId", annContactId}});
  const Json benConnection = ben.ok("contacts.getPeerConnection", {{"contactId", benContactId}});
  // The two connections mirror each other: each side's own peer DID is the remote one of the
  // other. Comparing whole objects also fails if the answer gains a member, such as a key.
  EXPECT_EQ(annConnection, (Json{{"peerDid", pending["invite"]["peerDid"]},
                                 {"remoteKeyDid", ben.keyDid},
                                 {"remotePeerDid", reciprocal["invite"]["peerDid"]}}));
  EXPECT_EQ(benConnection, (Json{{"peerDid", reciprocal["invite"]["peerDid"]},
                                 {"remoteKeyDid", ann.keyDid},
                                 {"remotePeerDid", pending["invite"]["peerDid"]}}));
  EXPECT_EQ(ann.ok("contacts.listShareableSecureContacts").size(), 1u);
  // The fingerprint worked out from the stored contact equals the one shown for Ben's invite, so a
  // value compared before accepting still holds afterwards.
  EXPECT_EQ(ann.ok("contacts.contactSigningFingerprint", {{"contactId", annContactId}}),
            ann.ok("contacts.previewContactInvite", {{"invite", reciprocal["invite"]}})["fingerprint"]);

  // A delta export after the completion carries Ann's connection with its remote DIDs.
  const auto delta = ann.onCore([&] {
    // The bound is the contact's updatedAt from just before the completion, so the connection must
    // have got a new update time of its own when its remote DIDs were filled in.
    return contacts::listPeerConnectionsUpdatedSince(ann.engine().sqlClient().openVaultDb(ann.vaultId), beforeCompletion);
  });
  ASSERT_EQ(delta.size(), 1u);
  // Being listed is not enough: the exported row must already hold the DID that the completion
  // brought.
  EXPECT_EQ(delta[0].remotePeerDid, reciprocal["invite"]["peerDid"].get<std::string>());

  // Each writes to the other; only the other reads it.
  const auto toBen = ann.encryptFor(annContactId, "hello Ben");
  // The other direction uses the same two connections with the roles swapped, so each key pair
  // serves for both sending and receiving.
  const auto toAnn = ben.encryptFor(benContactId, "hello Ann");
  EXPECT_EQ(ben.decryptFrom(ann.keyDid, toBen), "hello Ben");
  EXPECT_EQ(ann.decryptFrom(ben.keyDid, toAnn), "hello Ann");
  // The pairwise agreement is the two connections' keys: nobody else's key opens either message.
  const auto stranger = core::crypto::PrivateKey::generate(core::crypto::KeyAlgorithm::P256);
  // Each message is paired with the peer DID of its sender: Ann's invite for the one to Ben, Ben's
  // for the one to Ann. With the right sender document, only the foreign private key is left to
  // cause the failure.
  for (const auto& [message, peerDid] : {std::pair{toBen, pending["invite"]["peerDid"]},
                                         std::pair{toAnn, reciprocal["invite"]["peerDid"]}}) {
    const auto senderDoc = core::keys::didResolver::resolvePeerDid(peerDid.get<std::string>());
    EXPECT_THROW(contacts::decryptV2vPayload(stranger, senderDoc, message), core::Error);
  }
  EXPECT_EQ(ben.decryptFrom(ben.keyDid, toBen).rfind("error: ", 0), 0u);  // Ben is no contact of his own

  // Refusals, each before anything is written.
  const std::size_t contactsBefore = ann.ok("contacts.listSecureContacts").size();
  // One refused contact with the exact code and message the page must get.
  struct Case {
    Json args;
    std::string code;
    std::string message;
  };
  // Each row fails for its own reason. The last one has a blank name and a DID that is already
  // known, and the expected code fixes that the name is judged before the duplicate.
  const std::vector<Case> cases = {
      {{{"displayName", "Web"}, {"primaryDid", "did:web:example.com"}}, "invalid_contact_did",
       "Contacts must use a did:key Vault Key DID."},
      {{{"displayName", "Me"}, {"primaryDid", ann.keyDid}}, "own_key_did",
       "Your own vault Key DID cannot be added as a contact."},
      {{{"displayName", "Ben again"}, {"primaryDid", ben.keyDid}}, "contact_exists", "A contact with this DID already exists."},
      {{{"displayName", " "}, {"primaryDid", ben.keyDid}}, "display_name_required", "Display name is required."},
  };
  for (const auto& c : cases) {
    // Compared as a whole object, so an error answer may hold nothing beside code and message.
    const Json error = ann.error("contacts.addSecureContact", c.args);
    EXPECT_EQ(error, (Json{{"code", c.code}, {"message", c.message}})) << c.args;
  }
  // Ann's own link gives the same refusal as typing her own DID, so the rule also holds on the way
  // through an invite.
  EXPECT_EQ(ann.error("contacts.acceptContactInvite", {{"link", link}, {"displayName", "Me"}})["message"],
            "Your own vault Key DID cannot be added as a contact.");
  // Checks the table after all the refusals at once: none of them may have left a contact behind.
  EXPECT_EQ(ann.ok("contacts.listSecureContacts").size(), contactsBefore);

  // A blocked contact gets nothing.
  ann.ok("contacts.setSecureContactTrustState", {{"contactId", annContactId}, {"trustState", "blocked"}});
  // Starts with a value no error has, so if the encryption does not throw, the comparison below
  // fails and shows "sent".
  std::string blocked = "sent";
  try {
    ann.encryptFor(annContactId, "x");
  } catch (const core::Error& e) {
    blocked = e.what();
  }
  EXPECT_EQ(blocked, "This contact is blocked.");
  // The same list held one contact before, so blocking also takes Ben out of the choices for
  // sharing.
  EXPECT_TRUE(ann.ok("contacts.listShareableSecureContacts").empty());
}

TEST_F(ContactsCommands, ListsSearchAndTagFiltersReadRowsTheSqliteToolWrote) {
  Person ann("Ann");
  // Alice carries both tags, bob only Family and Carol none, and Carol has no DID. The times run
  // against each other: by created_at the newest is Carol, by updated_at it is Alice. The
  // lower-case "bob" would sort after "Carol" in plain byte order, so the expected lists notice
  // either mistake.
  ASSERT_EQ(ann.sqlite("INSERT INTO secure_contacts (id, primary_did, display_name, trust_state, created_at, updated_at) VALUES"
                       " ('a', 'did:key:zAlice', 'Alice', 'verified', 1, 3), ('b', 'did:key:zBob', 'bob', 'unverified', 2, 2),"
                       " ('c', NULL, 'Carol', 'unverified', 3, 1);"
                       "INSERT INTO vault_tags (id, name, name_normalized, created_at, updated_at) VALUES"
                       " ('t1', 'Family', 'family', 1, 1), ('t2', 'Work', 'work', 1, 1);"
                       "INSERT INTO vault_tag_assignments VALUES ('t1', 'secure_contact', 'a', 1),"
                       " ('t2', 'secure_contact', 'a', 1), ('t1', 'secure_contact', 'b', 1);"),
            "");
  // Keeps the order of the rows, so the comparisons check sorting as well as selection.
  auto names = [](const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["displayName"]);
    return out;
  };
  struct Case {
    Json filters;
    std::vector<std::string> expected;
  };
  // "any" takes contacts with at least one of the tags, "all" only those with both, which leaves
  // Alice. "FAMILY" is in no name or DID, so it must match the tag's name regardless of case;
  // "zbob" matches bob through his DID did:key:zBob.
  const std::vector<Case> cases = {
      {Json::object(), {"Alice", "bob", "Carol"}},
      {{{"tagIds", {"t1", "t2"}}, {"tagMatch", "any"}}, {"Alice", "bob"}},
      {{{"tagIds", {"t1", "t2"}}, {"tagMatch", "all"}}, {"Alice"}},
      {{{"textQuery", "FAMILY"}}, {"Alice", "bob"}},
      {{{"textQuery", "zbob"}}, {"bob"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(ann.ok("contacts.listContactsPage", {{"filters", c.filters}})), c.expected) << c.filters;
    // The count runs with the same filters as the page, so the total and the rows cannot drift
    // apart unnoticed.
    EXPECT_EQ(ann.ok("contacts.countContacts", {{"filters", c.filters}}), c.expected.size()) << c.filters;
  }
  // Offset 1 skips Alice and limit 1 stops before Carol. No filters are given, which means all
  // contacts.
  EXPECT_EQ(names(ann.ok("contacts.listContactsPage", {{"limit", 1}, {"offset", 1}})), std::vector<std::string>{"bob"});
  // This command takes the tag arguments at the top level, not inside a filters object.
  EXPECT_EQ(names(ann.ok("contacts.listSecureContacts", {{"tagIds", {"t1", "t2"}}, {"tagMatch", "all"}})),
            std::vector<std::string>{"Alice"});
  EXPECT_EQ(ann.ok("contacts.listContactsPage", {{"filters", {{"textQuery", "carol"}}}})[0]["primaryDid"], nullptr);
  // "Alice" has no letter o, nor has her DID; she is found through her Work tag. The other two
  // match by name.
  EXPECT_EQ(names(ann.ok("contacts.searchSecureContacts", {{"text", "o"}})), (std::vector<std::string>{"Alice", "bob", "Carol"}));
  // The limit cuts the same order as above, so the match through a tag can come before those by
  // name.
  EXPECT_EQ(names(ann.ok("contacts.searchSecureContacts", {{"text", "o"}, {"limit", 1}})), std::vector<std::string>{"Alice"});
  // A text of blanks counts as no search and gives an empty list, not all three contacts.
  EXPECT_EQ(ann.ok("contacts.searchSecureContacts", {{"text", "  "}}), Json::array());
  // With an empty text the tag alone makes it a search, and only Alice carries t2.
  EXPECT_EQ(ann.ok("contacts.countSecureContactsSearch", {{"text", ""}, {"tagIds", {"t2"}}}), 1);
  EXPECT_EQ(ann.error("contacts.listContactsPage", {{"filters", {{"tagMatch", "most"}}}})["code"], "invalid_arguments");
}

TEST_F(ContactsCommands, RemovalThatACustodyBindingRefusesLeavesContactConnectionAndTags) {
  Person ann("Ann");
  Person ben("Ben");
  // Added by Key DID alone, without an invite; the query below shows that such a contact also gets
  // a connection with a wrapped key.
  const Json contact = ann.ok("contacts.addSecureContact", {{"displayName", "Ben"}, {"primaryDid", ben.keyDid}});
  const std::string id = contact["id"];
  // The binding refers to the contact and is what makes the database refuse the removal. It names
  // an asset item, so that row is written first. The tag assignment is there to show whether a
  // refused removal drops it.
  ASSERT_EQ(ann.sqlite("INSERT INTO vault_tags (id, name, name_normalized, created_at, updated_at) VALUES ('t1', 'Family', 'family', 1, 1);"
                       "INSERT INTO vault_tag_assignments VALUES ('t1', 'secure_contact', '" + id + "', 1);"
                       "INSERT INTO asset_items (id, cat, tit, enc, iv, uat) VALUES ('i1', 'c', 't', 'e', 'i', 1);"
                       "INSERT INTO asset_custody_bindings (id, contact_id, asset_item_id, issuer_key_did, custody_role,"
                       " created_at, updated_at) VALUES ('b1', '" + id + "', 'i1', 'did', 'holder', 1, 1);"),
            "");
  // The three selects print one after the other: contact, connection, tag assignment. The wrapped
  // key appears only as the test for a length above zero, so a 1 stands for "present".
  const std::string query =
      "SELECT id, primary_did FROM secure_contacts; SELECT contact_id, length(peer_agree_wrapped_priv) > 0 FROM peer_connections;"
      " SELECT tag_id, entity_id FROM vault_tag_assignments";
  const std::string before = ann.sqlite(query);
  // Fixes the starting point exactly. Without it, two equally empty outputs would pass the
  // comparison after the refusal.
  EXPECT_EQ(before, id + "|" + ben.keyDid + "\n" + id + "|1\nt1|" + id + "\n");
  const std::size_t eventsBefore = ann.contactEventTypes().size();

  const Json error = ann.error("contacts.removeSecureContact", {{"contactId", id}});
  EXPECT_EQ(error["code"], "constraint_failed") << error;
  // A removal that had already deleted the connection or the tags when the database refused, and
  // did not roll back, would show here.
  EXPECT_EQ(ann.sqlite(query), before);
  // A refused removal must not be announced, or the page would drop a contact that still exists.
  EXPECT_EQ(ann.contactEventTypes().size(), eventsBefore);

  // With the binding gone the same command succeeds, so the binding was the only obstacle.
  ann.sqlite("DELETE FROM asset_custody_bindings");
  ann.ok("contacts.removeSecureContact", {{"contactId", id}});
  // Empty output means all three kinds of row are gone: the connection and the tag assignment go
  // with the contact. The tag itself is not part of the query.
  EXPECT_EQ(ann.sqlite(query), "");
  EXPECT_EQ(ann.contactEventTypes().back(), "SecureContactDeleted");
}

TEST_F(ContactsCommands, LockedVaultsAndOtherTextsAreRefused) {
  // A program without a Person around it: no vault is created, so none is unlocked for any step of
  // this test.
  testing::RunningProgram program;
  EXPECT_EQ(program.error("contacts.listSecureContacts")["code"], "vault_locked");
  // Text that is no link is an ordinary answer of kind "unknown", not an error, and telling it
  // needs no vault.
  EXPECT_EQ(program.ok("links.classifyScannedPayload", {{"text", "hello"}})["kind"], "unknown");
  const std::string shareOrigin = program.ok("links.getShareOrigin");
  EXPECT_EQ(shareOrigin.rfind("https://", 0), 0u) << shareOrigin;
  // An unsigned invite with made-up DIDs: making and reading the link only carries these texts and
  // does not resolve them.
  const Json invite{{"v", 2}, {"keyDid", "did:key:zA"}, {"peerDid", "did:peer:2.x"}};
  const std::string link = program.ok("links.buildContactInviteLink", {{"invite", invite}, {"origin", "https://v.test"}});
  // This origin has no trailing slash, yet the link has the same form as for the origin that ends
  // in one.
  EXPECT_EQ(link.rfind("https://v.test/?m=", 0), 0u);
  // The invite comes back equal, so no empty or null sig is added on the way.
  EXPECT_EQ(program.ok("links.classifyScannedPayload", {{"text", link}})["contactInvite"], invite);
  // An origin with another scheme is refused, so the program never hands out a link that would run
  // script when opened.
  EXPECT_EQ(program.error("links.buildContactInviteLink", {{"invite", invite}, {"origin", "javascript:alert(1)"}})["code"],
            "invalid_arguments");
  // The answer is invalid_invite and not vault_locked: the preview needs no vault, and a numeric
  // keyDid fails the type check.
  EXPECT_EQ(program.error("contacts.previewContactInvite", {{"invite", {{"keyDid", 1}}}})["code"], "invalid_invite");
}

}  // namespace
}  // namespace obx::app

namespace obx::app {
namespace {

TEST_F(ContactsCommands, TheTagHubListsTheContactsCarryingTheTag) {
  Person ann("Ann");
  // Family is on both contacts, Work on neither. Bob has no DID, so the section must also cope
  // with a contact that is still pending.
  ASSERT_EQ(ann.sqlite("INSERT INTO secure_contacts (id, primary_did, display_name, trust_state, created_at, updated_at) VALUES"
                       " ('a', 'did:key:zAlice', 'Alice', 'verified', 1, 3), ('b', NULL, 'Bob', 'unverified', 2, 2);"
                       "INSERT INTO vault_tags (id, name, name_normalized, created_at, updated_at) VALUES"
                       " ('t1', 'Family', 'family', 1, 1), ('t2', 'Work', 'work', 1, 1);"
                       "INSERT INTO vault_tag_assignments VALUES ('t1', 'secure_contact', 'a', 1), ('t1', 'secure_contact', 'b', 1);"),
            "");
  const Json hub = ann.ok("tags.loadTagHubData", {{"name", "Family"}});
  // Stays null unless a contact section is found, so the check after the loop fails and prints the
  // whole answer. Searching by entity keeps the test free of the order of the sections.
  Json contactSection;
  for (const auto& section : hub["sections"]) {
    if (section["entity"] == "contact") contactSection = section;
  }
  ASSERT_TRUE(contactSection.is_object()) << hub;
  EXPECT_EQ(contactSection["count"], 2);
  // Alice comes first, which fits both her name and her later update time.
  EXPECT_EQ(contactSection["rows"][0]["title"], "Alice");
  EXPECT_EQ(contactSection["rows"][0]["subtitle"], "did:key:zAlice");
  EXPECT_EQ(contactSection["rows"][1]["title"], "Bob");
  // A tag no contact carries has no contact section.
  const Json work = ann.ok("tags.loadTagHubData", {{"name", "work"}});
  // The tag was asked for as "work" although its name is "Work". An empty contact section would
  // fail here too: it has to be left out, not shown with a count of 0.
  for (const auto& section : work["sections"]) EXPECT_NE(section["entity"], "contact");
}

TEST_F(ContactsCommands, TheListStateFollowsContactEventsAndGoesWithTheLock) {
  Person ann("Ann");
  // The first sync of an empty vault. The hydrated flag is what tells a list that was read and
  // found empty from one that was not read yet.
  const Json first = ann.ok("contacts.syncContactListToFilters", {{"filters", {{"textQuery", ""}}}});
  EXPECT_EQ(first["totalCount"], 0);
  EXPECT_EQ(first["hydrated"], true);
  EXPECT_EQ(first["vaultId"], ann.vaultId);

  // Earlier pushes are counted so that the check below needs a new one.
  const std::size_t pushesBefore = ann.uiEvents("obx-contact-list-state").size();
  // No list command follows this, so a new push can only come from the list reacting to the change
  // itself.
  ann.ok("contacts.createPendingContactWithInvite", {{"displayName", "Ben"}, {"origin", "https://vault.test/"}});
  const auto pushes = ann.uiEvents("obx-contact-list-state");
  ASSERT_GT(pushes.size(), pushesBefore);
  // One command can publish several events and so cause several pushes; only the last has to show
  // the finished state.
  const Json pushed = pushes.back();
  EXPECT_EQ(pushed["totalCount"], 1);
  EXPECT_EQ(pushed["rows"][0]["displayName"], "Ben");

  // The same filters read nothing again; the state is answered as held.
  EXPECT_EQ(ann.ok("contacts.syncContactListToFilters", {{"filters", {{"textQuery", "  "}}}})["totalCount"], 1);
  // There is nothing after the first row, so asking for another page must neither repeat that row
  // nor lose it.
  EXPECT_EQ(ann.ok("contacts.loadContactListNextPage")["rows"].size(), 1u);

  ann.ok("session.lock");
  // Read from the pushes, not by a command: the page is told to drop the rows at the lock without
  // asking, and commands on the list are refused by then.
  const Json cleared = ann.uiEvents("obx-contact-list-state").back();
  EXPECT_EQ(cleared["rows"], Json::array());
  // Back to not read, so the empty rows cannot be taken for a vault without contacts.
  EXPECT_EQ(cleared["hydrated"], false);
  // Leaving out the filters is allowed, so the lock is the only reason for this refusal.
  EXPECT_EQ(ann.error("contacts.syncContactListToFilters")["code"], "vault_locked");
}

}  // namespace
}  // namespace obx::app
