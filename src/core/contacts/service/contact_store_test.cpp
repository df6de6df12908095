// The stores on rows the sqlite3 tool wrote: reading rules, lists, search and tag filters, the
// shareable set, the delta export of connections and the DID display helpers.
#include <gtest/gtest.h>

#include "core/contacts/service/contact_store.h"
#include "core/contacts/service/contacts_test_support.h"
#include "core/contacts/service/peer_connection_store.h"
#include "core/contacts/service/trust_rules.h"

namespace obx::core::contacts {
namespace {

using testing::ContactsEnv;

// Keeps the order of the result, so comparing the names checks sorting as well as membership.
std::vector<std::string> names(const std::vector<SecureContact>& contacts) {
  std::vector<std::string> out;
  for (const auto& c : contacts) out.push_back(c.displayName);
  return out;
}

std::vector<std::string> names(const std::vector<SecureContactListRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.displayName);
  return out;
}

// Alice (both tags), bob (Family only), Carol (pending, no tags), Dave (blocked, Work); connections for
// Alice (complete), bob (half-open) and Dave (complete).
struct ContactRows : ::testing::Test {
  void SetUp() override {
    env.session();  // creates the database and its tables
    // The rows are built to tell rules apart. Names rise while updated_at falls from 40 to 10, so
    // sorting by name and by change give opposite results. "bob" is lower-case to show
    // case-insensitive sorting, and his DID holds an underscore for the wildcard test. Carol's id
    // also carries the Work tag as an 'asset_item', which must not count for her as a contact. The
    // inserts print nothing, hence the empty expected output.
    ASSERT_EQ(env.sqlite(
                  "INSERT INTO secure_contacts (id, primary_did, remote_key_did, display_name, cached_did_doc_json,"
                  " trust_state, created_at, updated_at) VALUES"
                  " ('a', 'did:key:zAlice', 'did:key:zAlice', 'Alice', '{}', 'verified', 1, 40),"
                  " ('b', 'did:key:zBob_1', 'did:key:zBob_1', 'bob', '{}', 'unverified', 2, 30),"
                  " ('c', '', NULL, 'Carol', NULL, 'unverified', 3, 20),"
                  " ('d', 'did:key:zDave', 'did:key:zDave', 'Dave', '{}', 'blocked', 4, 10);"
                  "INSERT INTO vault_tags (id, name, name_normalized, created_at, updated_at) VALUES"
                  " ('t1', 'Family', 'family', 1, 1), ('t2', 'Work', 'work', 1, 1);"
                  "INSERT INTO vault_tag_assignments (tag_id, entity_type, entity_id, assigned_at) VALUES"
                  " ('t1', 'secure_contact', 'a', 1), ('t2', 'secure_contact', 'a', 1),"
                  " ('t1', 'secure_contact', 'b', 1), ('t2', 'secure_contact', 'd', 1),"
                  " ('t2', 'asset_item', 'c', 1);"
                  "INSERT INTO peer_connections (id, contact_id, remote_key_did, remote_peer_did, peer_did,"
                  " peer_sign_pub_jwk_json, peer_agree_pub_jwk_json, peer_sign_wrapped_priv, peer_sign_wrapped_priv_iv,"
                  " peer_agree_wrapped_priv, peer_agree_wrapped_priv_iv, created_at) VALUES"
                  " ('pa', 'a', 'did:key:zAlice', 'did:peer:2.alice', 'did:peer:2.mine-a', '{}', '{}', 'w', 'i', 'w', 'i', 5),"
                  " ('pb', 'b', 'did:key:zBob_1', '', 'did:peer:2.mine-b', '{}', '{}', 'w', 'i', 'w', 'i', 6),"
                  " ('pd', 'd', 'did:key:zDave', 'did:peer:2.dave', 'did:peer:2.mine-d', '{}', '{}', 'w', 'i', 'w', 'i', 7);"),
              "");
  }
  ContactsEnv env;
};

TEST_F(ContactRows, ListsOrderByNameIgnoringCaseAndFilterByAnyOrAllTags) {
  const auto s = env.session();
  // No filter argument means no tag restriction, so Carol appears although she has no tags.
  EXPECT_EQ(names(listSecureContacts(s)), (std::vector<std::string>{"Alice", "bob", "Carol", "Dave"}));
  EXPECT_EQ(names(listSecureContacts(s, {{"t1", "t2"}, "any"})), (std::vector<std::string>{"Alice", "bob", "Dave"}));
  // "all" needs both tags on one contact: bob lacks Work and Dave lacks Family, which leaves
  // Alice.
  EXPECT_EQ(names(listSecureContacts(s, {{"t1", "t2"}, "all"})), (std::vector<std::string>{"Alice"}));
  EXPECT_EQ(names(listSecureContacts(s, {{"t2"}, "all"})), (std::vector<std::string>{"Alice", "Dave"}));

  struct Case {
    std::string text;
    std::vector<std::string> tagIds;
    std::string tagMatch;
    std::vector<std::string> expected;
  };
  // "work" with t1 shows that text and tags combine with AND: the text finds Alice and Dave
  // through their tag, and Family then drops Dave. The "_" case finds bob through his DID zBob_1;
  // as a wildcard it would match all four. No row contains a percent sign, so "%" finds nobody.
  const std::vector<Case> cases = {
      {"", {}, "any", {"Alice", "bob", "Carol", "Dave"}},
      {"  BO ", {}, "any", {"bob"}},               // trimmed, any case
      {"zdave", {}, "any", {"Dave"}},             // the primary DID
      {"famil", {}, "any", {"Alice", "bob"}},     // a tag's name
      {"work", {"t1"}, "any", {"Alice"}},         // text and tags together
      {"", {"t1", "t2"}, "all", {"Alice"}},
      {"", {"t1", "t2"}, "any", {"Alice", "bob", "Dave"}},
      {"_", {}, "any", {"bob"}},                  // LIKE's wildcards match only themselves
      {"%", {}, "any", {}},
  };
  for (const auto& c : cases) {
    const ContactListFilters filters{c.text, c.tagIds, c.tagMatch};
    // The limit of 50 is well above the four rows, so the page holds the complete result and its
    // size must equal the count below.
    EXPECT_EQ(names(listContactsPage(s, filters, 50, 0)), c.expected) << c.text << " " << c.tagMatch;
    EXPECT_EQ(countContacts(s, filters), static_cast<int64_t>(c.expected.size())) << c.text;
  }
  // Skips Alice and takes two, which shows that limit and offset are applied after sorting and are
  // bound in the right order.
  EXPECT_EQ(names(listContactsPage(s, {}, 2, 1)), (std::vector<std::string>{"bob", "Carol"}));
  // The text is lower-case while the stored name is "Carol". Her primary_did column holds an empty
  // text, not NULL, which the next checks rely on.
  const auto rows = listContactsPage(s, {"carol", {}, "any"}, 10, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].primaryDid, std::nullopt);  // an empty column reads as null
  EXPECT_EQ(rows[0].toJson(), (Json{{"id", "c"}, {"displayName", "Carol"}, {"primaryDid", nullptr},
                                    {"trustState", "unverified"}, {"updatedAt", 20}}));
}

TEST_F(ContactRows, SearchNeedsTextOrTagsAndTakesAnyTag) {
  const auto s = env.session();
  // The host records the calls made to it, so an unchanged number shows that no statement was run.
  const std::size_t callsBefore = env.data.host.calls.size();
  EXPECT_TRUE(searchSecureContacts(s, "   ", {}).empty());
  EXPECT_EQ(countSecureContactsSearch(s, "", {}), 0);
  EXPECT_EQ(env.data.host.calls.size(), callsBefore);  // answered without the database

  // "l": Alice and Carol by name, bob through his tag "Family".
  EXPECT_EQ(names(searchSecureContacts(s, "l", {})), (std::vector<std::string>{"Alice", "bob", "Carol"}));
  // The limit cuts the sorted list after bob, while the count on the next line still reports all
  // three matches.
  EXPECT_EQ(names(searchSecureContacts(s, "l", {}, 2)), (std::vector<std::string>{"Alice", "bob"}));
  EXPECT_EQ(countSecureContactsSearch(s, "l", {}), 3);
  // Tags alone are enough for a search. Having either tag qualifies, so Dave appears as well:
  // search doesn't leave out blocked contacts.
  EXPECT_EQ(names(searchSecureContacts(s, "", {"t2", "t1"})), (std::vector<std::string>{"Alice", "bob", "Dave"}));
  // The text matches Alice, bob and Carol, but of these just Alice carries Work.
  EXPECT_EQ(names(searchSecureContacts(s, "l", {"t2"})), (std::vector<std::string>{"Alice"}));
  EXPECT_EQ(countSecureContactsSearch(s, "l", {"t2"}), 1);
}

// Each of the others fails for a different reason: bob's connection has an empty peer DID, Carol
// has no primary DID, document or connection, and Dave is blocked although his connection is
// complete.
TEST_F(ContactRows, OnlyCompleteConnectedUnblockedContactsAreShareable) {
  EXPECT_EQ(names(listShareableSecureContacts(env.session())), (std::vector<std::string>{"Alice"}));
}

TEST_F(ContactRows, AudiencesHoldOnlyVerifiedConnectedContacts) {
  const auto s = env.session();
  // The one contact in the fixture that is verified and has a connection with a known peer DID, so
  // each non-empty audience below comes down to her.
  const FeedAudienceMember alice{"a", "did:key:zAlice", "did:peer:2.alice"};
  struct Case {
    FeedAudience audience;
    std::vector<FeedAudienceMember> expected;
  };
  // A tagged audience without tags reaches nobody. This is the reverse of the contact list, where
  // an empty tag list lifts the restriction.
  const std::vector<Case> cases = {
      {{"all_verified", {}}, {alice}},
      {{"tagged", {"t2"}}, {alice}},        // Dave carries the tag but is blocked
      {{"tagged", {"t1"}}, {alice}},        // bob carries it but is unverified and half-open
      {{"tagged", {}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveAudienceContacts(s, c.audience), c.expected) << c.audience.mode;
  EXPECT_EQ(findAudienceContact(s, {"tagged", {"t1", "t2"}}, "did:key:zAlice"), alice);
  // Carrying one of the tags isn't enough to be found; bob's trust state and his half-open
  // connection keep him out here as well.
  EXPECT_EQ(findAudienceContact(s, {"tagged", {"t1", "t2"}}, "did:key:zBob_1"), std::nullopt);
  EXPECT_EQ(contactRemotePeerDid(s, "b"), std::nullopt);  // stored as an empty text
  EXPECT_EQ(contactRemotePeerDid(s, "c"), std::nullopt);  // no connection
  // Verified but pending (no primary DID) is no member either.
  SecureContact pending = *getSecureContactById(s, "c");
  // Changes just the copy in memory. With trust and a peer DID both supplied, the missing primary
  // DID is the one reason left for refusing her.
  pending.trustState = "verified";
  EXPECT_EQ(feedAudienceMember(pending, std::string("did:peer:2.x")), std::nullopt);
}

TEST_F(ContactRows, ConnectionsReadUnknownRemoteDidsAsNullAndAMissingKindAsDerived) {
  const auto s = env.session();
  const auto half = findPeerConnectionById(s, "pb");
  ASSERT_TRUE(half);
  EXPECT_EQ(half->remotePeerDid, std::nullopt);
  EXPECT_EQ(half->connectionKind, "derived");  // the rows above were written without a kind

  // Carol has no connection in the fixture, so the lookup by her contact id further down can't
  // find another one.
  PeerConnection fresh = buildRandomPeerConnection(env.vaultKey, "pn", std::string("c"), std::nullopt, 9);
  insertPeerConnection(s, fresh);
  // quote() shows an empty text as '' and a null as NULL, which makes the stored form visible:
  // unknown remote DIDs are written as empty text.
  EXPECT_EQ(env.sqlite("SELECT quote(remote_key_did), quote(remote_peer_did), connection_kind FROM peer_connections"
                       " WHERE id = 'pn'"),
            "''|''|random\n");
  // Closes the circle: the empty texts just seen in the table read back as null, so the record
  // equals the one that was inserted.
  EXPECT_EQ(findPeerConnectionById(s, "pn"), fresh);
  EXPECT_EQ(findPeerConnectionByContactId(s, "c")->id, "pn");
  EXPECT_EQ(findPeerConnectionByRemoteKeyDid(s, "did:key:zDave")->id, "pd");
  ASSERT_EQ(listPeerConnectionsByRemotePeerDid(s, "did:peer:2.alice").size(), 1u);
  std::vector<std::string> ids;
  // Newest first by creation time: pn 9, pd 7, pb 6, pa 5.
  for (const auto& c : listPeerConnections(s)) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"pn", "pd", "pb", "pa"}));
  // The summary carries public material only.
  const std::string summary = fresh.summaryJson().dump();
  // Checks for the key's value, and the next line for any field name containing "Wrapped", so
  // neither a renamed field nor a changed value would slip past both.
  EXPECT_EQ(summary.find(fresh.peerAgreeWrappedPrivateKey), std::string::npos);
  EXPECT_EQ(summary.find("Wrapped"), std::string::npos);

  // An empty patch runs no statement; a patch never touches keys it does not name.
  const std::size_t callsBefore = env.data.host.calls.size();
  updatePeerConnection(s, "pn", {});
  EXPECT_EQ(env.data.host.calls.size(), callsBefore);
  PeerConnectionPatch patch;
  patch.remotePeerDid = std::string("did:peer:2.carol");
  updatePeerConnection(s, "pn", patch);
  auto updated = *findPeerConnectionById(s, "pn");
  EXPECT_EQ(updated.remotePeerDid, "did:peer:2.carol");
  // With the one patched field set back to null, the record must equal the original, which proves
  // that the patch changed nothing else.
  updated.remotePeerDid.reset();
  EXPECT_EQ(updated, fresh);
}

TEST_F(ContactRows, DeltaExportCarriesConnectionsWhoseContactChangedAfterTheWatermark) {
  const auto s = env.session();
  auto ids = [&](int64_t watermark) {
    std::vector<std::string> out;
    for (const auto& c : listPeerConnectionsUpdatedSince(s, watermark)) out.push_back(c.id);
    return out;
  };
  EXPECT_EQ(ids(5), (std::vector<std::string>{"pd", "pb", "pa"}));  // by change: Dave 10, bob 30, Alice 40
  // The latest change in the fixture is Alice's at 40, so a watermark of 50 leaves nothing to
  // export.
  EXPECT_EQ(ids(50), std::vector<std::string>{});
  // The remote peer DID arrives together with the contact's update (completion).
  SecureContactPatch patch;
  // A patch with nothing but a time still writes the row. It moves bob from 30 to 60 and so past
  // the watermark of 50.
  patch.updatedAt = 60;
  updateSecureContact(s, "b", patch);
  PeerConnectionPatch remote;
  remote.remotePeerDid = std::string("did:peer:2.bob");
  updatePeerConnection(s, "pb", remote);
  // The connection counts as changed because its contact was updated; its own creation time of 6
  // lies far below the watermark.
  EXPECT_EQ(ids(50), std::vector<std::string>{"pb"});
  EXPECT_EQ(findPeerConnectionById(s, "pb")->createdAt, 6);  // creation time unchanged

  std::vector<std::string> contacts;
  // Dave's 10 falls below 15. The others come by time of change, Carol 20, Alice 40 and bob 60, so
  // bob is last after the update above.
  for (const auto& c : listSecureContactsUpdatedSince(s, 15)) contacts.push_back(c.id);
  EXPECT_EQ(contacts, (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(ContactRows, RowWritesKeepSourceAndCreationAndUpsertOverwritesTheRest) {
  const auto s = env.session();
  SecureContactPatch patch;
  patch.updatedAt = 99;
  // An engaged outer optional around an empty inner one means "write NULL". Assigning std::nullopt
  // instead would clear the outer one and leave the column alone.
  patch.primaryDid = std::optional<std::string>();
  patch.displayName = "Bobby";
  updateSecureContact(s, "b", patch);
  // Reads the table directly, past the row reader and its defaults, so "manual" is really stored
  // there. The Key DID, absent from the patch, keeps its value.
  EXPECT_EQ(env.sqlite("SELECT quote(primary_did), display_name, remote_key_did, source, created_at, updated_at"
                       " FROM secure_contacts WHERE id = 'b'"),
            "NULL|Bobby|did:key:zBob_1|manual|2|99\n");

  // Starts from the stored record and alters the creation time too, to show that an upsert on an
  // existing id ignores it: the row must still say 1, not 1234.
  SecureContact replica = *getSecureContactById(s, "a");
  replica.displayName = "Alice B";
  replica.createdAt = 1234;
  replica.source = "import";
  replica.updatedAt = 100;
  upsertSecureContact(s, replica);
  const auto read = *getSecureContactById(s, "a");
  EXPECT_EQ(read.displayName, "Alice B");
  EXPECT_EQ(read.createdAt, 1);
  EXPECT_EQ(getSecureContactByPrimaryDid(s, "did:key:zAlice")->id, "a");
  // Differs from the stored DID just in the case of one letter. The lookup is exact, unlike the
  // text search, which ignores case.
  EXPECT_FALSE(getSecureContactByPrimaryDid(s, "did:key:zalice"));
  // Guards against a key that toJson and fromJson spell differently: such a field would fall back
  // to its default and break the equality.
  EXPECT_EQ(SecureContact::fromJson(read.toJson()), read);
}

TEST(ContactDisplay, ShortensLongDidsAndFingerprintsTheirText) {
  EXPECT_EQ(shortenDid("did:key:z123456789012345"), "did:key:z123456789012345");  // 24 characters
  // One character over the limit. The first 14 end in "12345", the last 8 are "90123456", and the
  // ellipsis replaces the "678" between them.
  EXPECT_EQ(shortenDid("did:key:z1234567890123456"), "did:key:z12345\u202690123456");
  EXPECT_EQ(shortenDid(""), "");
  // printf 'did:key:zAlice' | sha256sum
  EXPECT_EQ(didShortFingerprint("did:key:zAlice"), "64e12049");
  EXPECT_EQ(normalizeRemoteKeyDid(std::string_view("  did:key:zAlice ")), "did:key:zAlice");
  EXPECT_EQ(normalizeRemoteKeyDid(std::string_view("did:key:z12")), std::nullopt);  // 11 characters
  EXPECT_EQ(normalizeRemoteKeyDid(std::string_view("did:web:example.com")), std::nullopt);
  // The prefix with its "z" has 9 characters, so 504 more make 513, one above the maximum of 512.
  EXPECT_EQ(normalizeRemoteKeyDid(std::string("did:key:z") + std::string(504, 'a')), std::nullopt);
}

}  // namespace
}  // namespace obx::core::contacts
