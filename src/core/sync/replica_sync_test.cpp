/*
 * Exercises the whole life of a replica batch: built from one device's database, encoded, signed,
 * verified, decoded and merged into another. Most tests run on the devices a and b, which hold the
 * same vault under the same key DID, so each can open what the other signed. Tests of single merge
 * rules fill a batch by hand and give it straight to the merge, while transport tests take it
 * through signing and opening first. Outcomes are read back as printed SQL, so an expected string
 * pins rows, notices and recorded deletions together. The closing test does the same with a signed
 * batch kept on disk.
 */
#include "core/sync/replica_sync.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/assets/attachments.h"
#include "core/codec/backup_test_support.h"
#include "core/contacts/service/contact_store.h"
#include "core/sync/replica_sync_test_support.h"
#include "core/tags/tag_repository.h"
#include "core/util/error.h"

namespace obx::core::sync {
namespace {

using nlohmann::json;
using testing_support::Device;
using testing_support::TwoDevices;

// Builds an incoming item whose default payload differs from the one Device::putItem stores, so
// the enc column of a result shows which side won: cmVtb3Rl is the remote copy, c2VhbGVk the local
// one. Tests that need two competing remote rows pass their own payloads.
codec::ReplicaItem itemRow(const std::string& id, int64_t updatedAt, std::optional<int64_t> archivedAt = std::nullopt,
                           bool archiveKnown = true, std::optional<int64_t> trashedAt = std::nullopt,
                           const std::string& payload = "cmVtb3Rl") {
  codec::ReplicaItem row;
  row.id = id;
  row.category = "note";
  row.title = "Remote " + id;
  row.iv = "aXY=";
  row.encryptedPayload = payload;
  row.updatedAt = updatedAt;
  row.trashedAt = trashedAt;
  // An empty archivedAt has two meanings, and this flag tells them apart. With true the sender
  // says the item is not archived, so a local archive time of 90 is cleared; with false the sender
  // says nothing about it and the 90 stays.
  row.archiveKnown = archiveKnown;
  row.archivedAt = archivedAt;
  return row;
}

// Three queries run in sequence, and a table without rows prints nothing, so a case that expects
// no notice or floor simply leaves that line out. The literals 'notice' and 'floor' label the
// rows, and IFNULL makes an absent archive or trash time visible as a dash.
constexpr const char* kItemState =
    "SELECT id, uat, IFNULL(arc, '-'), IFNULL(tat, '-'), enc FROM asset_items ORDER BY id;"
    "SELECT 'notice', item_id, kind FROM merge_notices ORDER BY item_id;"
    "SELECT 'floor', entity_type, entity_id, max_deleted_at FROM replica_entity_tombstones ORDER BY entity_type;";

// Each row: what this device holds, the batch that arrives, and the database afterwards as the
// sqlite3 tool prints it (items, notices, recorded deletions).
TEST_F(TwoDevices, MergeTable) {
  struct Case {
    std::string name;
    std::function<void(Device&)> local;
    std::function<void(codec::ReplicaBatch&)> batch;
    std::string expected;
  };
  // Ties are the point of many of these cases. Between two live items of equal updatedAt the local
  // one stays; between an item and a tombstone of equal time the deletion wins; and after a
  // recorded deletion at 200 a live row needs at least 201 to come back. A changed comparison in
  // the merge rules shows up here as one wrong line.
  const std::vector<Case> cases = {
      {"same updatedAt: the local copy stays, no notice",
       [](Device& d) { d.putItem("i1", 100); },
       [](codec::ReplicaBatch& b) { b.items = {itemRow("i1", 100)}; },
       "i1|100|-|-|c2VhbGVk\n"},
      {"a newer remote replaces an item not edited here: no notice",
       [](Device& d) { d.putItem("i1", 100); },
       [](codec::ReplicaBatch& b) { b.items = {itemRow("i1", 101)}; },
       "i1|101|-|-|cmVtb3Rl\n"},
      {"edited here and replaced by a newer remote: remote_updated",
       [](Device& d) {
         // A notice needs a local edit on record. The case before this one replaces an item in the
         // same way but has no such mark, and so expects no notice.
         d.putItem("i1", 100);
         d.markLocalEdit("i1", 100);
       },
       [](codec::ReplicaBatch& b) { b.items = {itemRow("i1", 150)}; },
       "i1|150|-|-|cmVtb3Rl\nnotice|i1|remote_updated\n"},
      {"edited here and moved into the trash elsewhere: remote_deleted",
       [](Device& d) {
         // Moving to the trash is an update, not a tombstone: the row stays in the table with tat
         // 150 and no floor is recorded. The notice kind still is remote_deleted, because to the
         // person who edited the item here it has gone.
         d.putItem("i1", 100);
         d.markLocalEdit("i1", 100);
       },
       [](codec::ReplicaBatch& b) { b.items = {itemRow("i1", 150, std::nullopt, true, 150)}; },
       "i1|150|-|150|cmVtb3Rl\nnotice|i1|remote_deleted\n"},
      {"a tombstone at the local updatedAt deletes (a deletion wins the tie)",
       [](Device& d) { d.putItem("i1", 100); },
       [](codec::ReplicaBatch& b) { b.itemTombstones = {{"i1", 100}}; },
       "floor|item|i1|100\n"},
      {"edited here and deleted elsewhere: remote_deleted notice",
       [](Device& d) {
         // The tombstone at 120 is later than the local row at 100, so the item goes in spite of
         // the edit. The edit only adds the notice; it does not protect the row.
         d.putItem("i1", 100);
         d.markLocalEdit("i1", 100);
       },
       [](codec::ReplicaBatch& b) { b.itemTombstones = {{"i1", 120}}; },
       "notice|i1|remote_deleted\nfloor|item|i1|120\n"},
      {"an older tombstone leaves a newer local item",
       [](Device& d) { d.putItem("i1", 100); },
       [](codec::ReplicaBatch& b) { b.itemTombstones = {{"i1", 99}}; },
       "i1|100|-|-|c2VhbGVk\n"},
      {"deleted at T: a live row of T stays out",
       [](Device& d) { d.recordFloor("item", "i1", 200); },
       [](codec::ReplicaBatch& b) { b.items = {itemRow("i1", 200)}; },
       "floor|item|i1|200\n"},
      {"deleted at T: T+1 restores the item",
       [](Device& d) { d.recordFloor("item", "i1", 200); },
       [](codec::ReplicaBatch& b) { b.items = {itemRow("i1", 201)}; },
       "i1|201|-|-|cmVtb3Rl\nfloor|item|i1|200\n"},
      {"an item and its tombstone of the same time in one batch: deleted",
       [](Device& d) { d.putItem("i1", 100); },
       [](codec::ReplicaBatch& b) {
         // The live row alone would win, since 300 is above the local 100. The tombstone of the
         // same time must still beat it, or the result would depend on which of the two the merge
         // looks at first.
         b.items = {itemRow("i1", 300)};
         b.itemTombstones = {{"i1", 300}};
       },
       "floor|item|i1|300\n"},
      {"two live rows of one time: the greater payload wins",
       [](Device&) {},
       [](codec::ReplicaBatch& b) { b.items = {itemRow("i1", 300, std::nullopt, true, std::nullopt, "YQ=="),
                                               itemRow("i1", 300, std::nullopt, true, std::nullopt, "Yg==")}; },
       "i1|300|-|-|Yg==\n"},
      {"a batch without archive state keeps the local archive",
       [](Device& d) { d.putItem("i1", 100, 90); },
       [](codec::ReplicaBatch& b) { b.items = {itemRow("i1", 150, std::nullopt, false)}; },
       "i1|150|90|-|cmVtb3Rl\n"},
      {"archive state travels: archived elsewhere",
       [](Device& d) { d.putItem("i1", 100); },
       [](codec::ReplicaBatch& b) { b.items = {itemRow("i1", 150, 140)}; },
       "i1|150|140|-|cmVtb3Rl\n"},
      {"archive state travels: unarchived elsewhere",
       [](Device& d) { d.putItem("i1", 100, 90); },
       [](codec::ReplicaBatch& b) { b.items = {itemRow("i1", 150, std::nullopt, true)}; },
       "i1|150|-|-|cmVtb3Rl\n"},
  };
  // Each case gets a Device of its own, since nearly all of them use the id i1 and a floor or
  // notice left by one would change the outcome of the next. The device takes the fixture's
  // identity and vault id.
  for (const auto& c : cases) {
    Device device{identity, vaultId};
    c.local(device);
    codec::ReplicaBatch batch;
    batch.exportedAt = 1700000000000;
    c.batch(batch);
    // Default options apply: the source is "sync" and the writer role is required, so the device's
    // services have to hold that role for any of these cases to get past the first check.
    mergeReplicaBatch(device.services, device.vaultId, batch);
    EXPECT_EQ(device.sqlite(kItemState), c.expected) << c.name;
  }
}

// Deletions of the other kinds travel as tombstones, and a device still holding an older row does
// not bring them back.
TEST_F(TwoDevices, TombstonesOfOtherKindsRemoveAndKeepOut) {
  // One row of each kind is stored with its own time: the assignment at 60, the contact at 70 and
  // the attachment at 80. The tombstones below are each one later, so each deletion wins by the
  // smallest possible step.
  a.putItem("i1", 100);
  a.session().execute("INSERT INTO vault_tags (id, name, name_normalized, created_at, updated_at) VALUES "
                      "('t1', 'A', 'a', 1, 50)");
  a.session().execute("INSERT INTO vault_tag_assignments VALUES ('t1', 'asset_item', 'i1', 60)");
  a.session().execute("INSERT INTO secure_contacts (id, display_name, created_at, updated_at) VALUES ('c1', 'C', 1, 70)");
  a.session().execute("INSERT INTO asset_attachments (id, asset_item_id, file_name, mime_type, size_bytes, blob_iv, "
                      "cek_wrap_ciphertext, cek_wrap_iv, plaintext_sha256, created_at, updated_at) VALUES "
                      "('att1', 'i1', 'a.txt', 'text/plain', 1, '', 'c', 'i', 'h', 1, 80)");
  codec::ReplicaBatch deletions;
  // An assignment has no id of its own; the tag, the kind of the tagged thing and its id name it
  // together. The tag t1 gets no tombstone, so only its link to the item is removed.
  deletions.tagAssignmentTombstones = {{"t1", "asset_item", "i1", 61}};
  deletions.contactTombstones = {{"c1", 71}};
  deletions.attachmentTombstones = {{"att1", 81}};
  mergeReplicaBatch(a.services, a.vaultId, deletions);
  const char* state =
      "SELECT COUNT(*) FROM vault_tag_assignments; SELECT COUNT(*) FROM secure_contacts;"
      " SELECT COUNT(*) FROM asset_attachments; SELECT entity_type, max_deleted_at FROM replica_entity_tombstones"
      " ORDER BY entity_type";
  // Three zero counts, then one floor per deletion at the tombstone's time. The floors matter as
  // much as the removals, because they are what turns away the old rows sent next.
  const std::string after = "0\n0\n0\nattachment|81\ncontact|71\ntag_assignment|61\n";
  EXPECT_EQ(a.sqlite(state), after);

  // A device that still holds the rows sends them again, as they were.
  codec::ReplicaBatch stale;
  // The assignment comes back at 60 and the contact at 70, below their floors of 61 and 71. The
  // local rows are already gone, so without floors nothing would be left to compare with and both
  // would be inserted again.
  stale.tagAssignments = {{"t1", "asset_item", "i1", 60, std::nullopt}};
  codec::ReplicaContact contact;
  contact.id = "c1";
  contact.displayName = "C";
  contact.createdAt = 1;
  contact.updatedAt = 70;
  stale.contacts = {contact};
  mergeReplicaBatch(a.services, a.vaultId, stale);
  // Comparing with the same string also shows that the refused rows left the floors where they
  // were.
  EXPECT_EQ(a.sqlite(state), after);
}

// Sections that belong to one device must not travel, and a shared section must not wipe local
// fields its sender did not include. The three incoming rows are dated after the device's current
// time, so their age cannot be the reason for a refusal.
TEST_F(TwoDevices, MetadataSectionsSkipTheDevicesOwnAndKeepTheDuressVerifier) {
  a.meta.updateVaultMeta(a.vaultId, {{"duressPinEnabled", true},
                                     {"duressVerifierCiphertext", "Y2lwaGVy"},
                                     {"duressVerifierIv", "aXY="},
                                     {"duressDecoyVaultId", "v1decoy"},
                                     {"syncDeviceId", "device-a"}});
  codec::ReplicaBatch batch;
  // The prefs.duress section carries just the switch, with no verifier fields. A merge that
  // replaced the section whole would lose the stored verifier and the decoy vault id; the checks
  // below want the switch turned off and those three values kept.
  batch.metaSectionRows = {{"prefs.duress", a.now + 1000, R"({"v":1,"enabled":false})"},
                           {"sync", a.now + 1000, R"({"v":1,"deviceId":"device-b"})"},
                           {"device.webauthn", a.now + 1000, R"({"v":1,"enabled":true})"}};
  const auto result = mergeReplicaBatch(a.services, a.vaultId, batch);
  const auto meta = *a.meta.getVaultMeta(a.vaultId);
  // The fallback is true on purpose: if the merge dropped the key instead of storing false, this
  // check would fail.
  EXPECT_EQ(meta.value("duressPinEnabled", true), false);
  EXPECT_EQ(meta["duressVerifierCiphertext"], "Y2lwaGVy");
  EXPECT_EQ(meta["duressVerifierIv"], "aXY=");
  EXPECT_EQ(meta["duressDecoyVaultId"], "v1decoy");
  EXPECT_EQ(meta["syncDeviceId"], "device-a");
  // The report names a section only when the merge changed it, so the two device sections must be
  // absent here, not just unchanged in the stored metadata.
  EXPECT_EQ(result.syncMergeReport->value()["metaSections"]["changedStoreKeys"], json::array({"prefs.duress"}));
}

// Takes feed rows through the full transport path and compares the two databases column by column,
// then sends back altered copies to test the rule for competing rows.
TEST_F(TwoDevices, FeedRowsAndKeyRecordsReachTheOtherDeviceAsStored) {
  a.session().execute(
      "INSERT INTO feeds (feed_id, role, publisher_key_did, title, created_at, updated_at) VALUES "
      "('11111111-1111-4111-8111-111111111111', 'publisher', 'did:key:zMe', 'News', 5, 10)");
  a.session().execute(
      "INSERT INTO feed_subscriptions (id, feed_id, publisher_key_did, subscriber_key_did, status, thread_id, "
      "created_at, updated_at) VALUES ('22222222-2222-4222-8222-222222222222', '11111111-1111-4111-8111-111111111111', 'did:key:zMe', 'did:key:zSub', 'active', '33333333-3333-4333-8333-333333333333', 5, 11)");
  a.session().execute(
      "INSERT INTO feed_entries (feed_id, entry_id, publisher_key_did, encrypted_payload, published_at, synced_via, "
      "created_at, updated_at) VALUES ('11111111-1111-4111-8111-111111111111', '44444444-4444-4444-8444-444444444444', 'did:key:zMe', 'cGF5bG9hZA==', 9, 'relay_v2v', 9, 12)");
  // A content key record as the feeds store it: the JSON text of {ciphertext, iv} as a JSON string.
  const json record = json(json{{"ciphertext", "Y3Q="}, {"iv", "aXY="}}.dump());
  a.meta.upsertMetaSectionWithUpdatedAt(a.vaultId, "feed.content_key.11111111-1111-4111-8111-111111111111", record, 13);

  // With default options the watermark is 0, so this is a full batch. The size checks are ASSERTs
  // because the code further down indexes the first feed and the first entry.
  const auto batch = buildReplicaBatch(a.services, a.vaultId);
  ASSERT_EQ(batch.feeds.size(), 1u);
  ASSERT_EQ(batch.feedSubscriptions.size(), 1u);
  ASSERT_EQ(batch.feedEntries.size(), 1u);
  // Device a signs with its own key and b opens the bytes against its own copy of the vault
  // metadata. That works because both devices hold the same vault identity.
  const auto signedBatch = signReplicaBatch(a.services, a.vaultId, encodeReplicaBatch(batch));
  mergeReplicaBatch(b.services, b.vaultId, openSignedReplicaBatch(b.services, b.vaultId, signedBatch));
  for (const char* sql : {"SELECT * FROM feeds", "SELECT * FROM feed_subscriptions", "SELECT * FROM feed_entries",
                          "SELECT payload_json, updated_at FROM vault_meta WHERE store_key = 'feed.content_key.f1'"})
    EXPECT_EQ(b.sqlite(sql), a.sqlite(sql)) << sql;
  EXPECT_EQ(b.sqlite("SELECT title FROM feeds"), "News\n");

  // An older copy from the other side changes nothing; the same time replaces.
  codec::ReplicaBatch older;
  older.feeds = batch.feeds;
  older.feeds[0].title = "Older";
  // One below the stored updated_at of 10, so the altered title is refused.
  older.feeds[0].updatedAt = 9;
  older.feedEntries = batch.feedEntries;
  older.feedEntries[0].encryptedPayload = "b2xk";
  // Equal to the stored 12, and the incoming entry replaces the stored one. Items follow the
  // opposite rule, where an equal updatedAt keeps the local copy, so the comparison for one kind
  // cannot be reused for the other.
  older.feedEntries[0].updatedAt = 12;
  mergeReplicaBatch(b.services, b.vaultId, older);
  EXPECT_EQ(b.sqlite("SELECT title FROM feeds"), "News\n");
  EXPECT_EQ(b.sqlite("SELECT encrypted_payload FROM feed_entries"), "b2xk\n");
}

// The key DID check has to come before the first write, since the merge is not one transaction and
// could not take back rows already stored. The batch therefore carries an otherwise acceptable
// item next to the foreign "did" section.
TEST_F(TwoDevices, ABatchOfAnotherKeyDidIsRefusedBeforeAnythingIsWritten) {
  const auto other = keys::generateRandomVaultKeyDid();
  codec::ReplicaBatch batch;
  batch.metaSectionRows = {{"did", 5, json{{"v", 1}, {"keyDid", other.keyDid}}.dump()}};
  batch.items = {itemRow("i1", 10)};
  // Stays empty if the merge does not throw, so the comparison after the try block also catches a
  // batch that was wrongly accepted.
  std::string code;
  try {
    mergeReplicaBatch(a.services, a.vaultId, batch);
  } catch (const Error& e) {
    code = e.code();
    EXPECT_STREQ(e.what(), kBatchKeyDidMismatch);
  }
  EXPECT_EQ(code, "key_did_mismatch");
  EXPECT_EQ(a.sqlite("SELECT COUNT(*) FROM asset_items"), "0\n");
}

// A full batch reads items page by page, and the callback reports the size of each page. The 1,234
// rows must arrive as 500, 500 and 234, with none lost or repeated at a page edge.
TEST_F(TwoDevices, AFullBatchReadsItemsInPagesOf500) {
  auto s = b.session();
  s.withTransaction([&] {
    // The update times run from 1000 to 2233, so the last row carries the greatest item time,
    // which is one of the two candidates for the watermark checked at the end.
    for (int i = 0; i < 1234; ++i)
      s.execute("INSERT INTO asset_items (id, cat, tit, enc, iv, uat) VALUES (?, 'note', 't', 'e', 'i', ?)",
                {"item-" + std::to_string(i), int64_t{1000 + i}});
  });
  std::vector<std::size_t> pages;
  BuildOptions options;
  options.onItemsPage = [&](std::size_t n) { pages.push_back(n); };
  const auto batch = buildReplicaBatch(b.services, b.vaultId, options);
  EXPECT_EQ(pages, (std::vector<std::size_t>{500, 500, 234}));
  EXPECT_EQ(batch.items.size(), 1234u);
  EXPECT_EQ(batch.watermark, std::max<int64_t>(1000 + 1233, b.now));  // the metadata rows were written at now
}

// A delta takes rows changed strictly after the watermark, while pending tombstones are added
// whatever their time. A deletion therefore waits in the pending list until a batch that carries
// it has been delivered.
TEST_F(TwoDevices, AnEmptyDeltaHasNoChangesAndPendingTombstonesTravel) {
  b.putItem("i1", 100);
  BuildOptions delta;
  // Metadata written exactly at this time is left out as well, because the comparison is strict;
  // with an inclusive one an idle vault would always seem to have changes.
  delta.sinceWatermark = b.now;  // after the metadata and the record
  EXPECT_FALSE(replicaBatchHasChanges(buildReplicaBatch(b.services, b.vaultId, delta)));
  auto s = b.session();
  s.withTransaction([&] {
    // The recorder works on the caller's session, so the tombstone commits or rolls back with the
    // caller's transaction. Here no rows are deleted; the pending entries alone must make it into
    // the batch.
    b.recorder.recordDeletion(s, b.vaultId, kKindItem, "i9", 150);
    b.recorder.recordTagUnassignment(s, b.vaultId, "t1", "asset_item", "i1", 160);
  });
  const auto batch = buildReplicaBatch(b.services, b.vaultId, delta);
  EXPECT_EQ(batch.itemTombstones, (std::vector<codec::ReplicaTombstone>{{"i9", 150}}));
  EXPECT_EQ(batch.tagAssignmentTombstones,
            (std::vector<codec::ReplicaTagAssignmentTombstone>{{"t1", "asset_item", "i1", 160}}));
  // This is the step after delivery: each tombstone the batch carried leaves the pending list.
  // Calling it before delivery would lose the deletions for the other devices if the sending then
  // failed.
  applyReplicaBatchTombstones(b.services, b.vaultId, batch);
  EXPECT_EQ(b.sqlite("SELECT COUNT(*) FROM sync_pending_tombstones"), "0\n");
}

// Building and encoding need no key, signing does. Once unlocked, b's signed bytes must verify on
// a and bring the item over with its archive time.
TEST_F(TwoDevices, SigningNeedsTheUnlockedKeyAndTheOtherDeviceVerifiesAndMerges) {
  const std::string id = "00000000-0000-4000-8000-000000000001";
  b.putItem(id, 100, 90);
  const auto batch = buildReplicaBatch(b.services, b.vaultId);
  const Bytes encoded = encodeReplicaBatch(batch);
  // Locked only after the batch is built and encoded, so signing is the one step left that can
  // refuse. The expected reason tells a locked vault apart from a key DID mismatch.
  b.locked = true;
  try {
    signReplicaBatch(b.services, b.vaultId, encoded);
    FAIL() << "signed while locked";
  } catch (const codec::BatchSignatureError& e) {
    EXPECT_EQ(e.reason(), codec::kSigBatchSignatureMissing);
  }
  b.locked = false;
  const Bytes signedBytes = signReplicaBatch(b.services, b.vaultId, encoded);
  // Verification by itself returns the signer's key DID; the open call below verifies again before
  // it decodes, so callers do not have to call both.
  EXPECT_EQ(verifyReplicaBatch(a.services, a.vaultId, signedBytes).keyDid, identity.keyDid);
  const auto opened = openSignedReplicaBatch(a.services, a.vaultId, signedBytes);
  mergeReplicaBatch(a.services, a.vaultId, opened);
  EXPECT_EQ(a.sqlite("SELECT id, uat, arc FROM asset_items"), id + "|100|90\n");
}

// Templates, presets and peer connections made on one device reach the other through the signed
// container; a local template at least as new stays; a removed connection stays removed.
TEST_F(TwoDevices, TemplatesPresetsAndPeerConnectionsTravelInTheContainer) {
  // The rows are written with plain SQL, which fixes their times exactly and allows stored values
  // that differ from what the merge keeps.
  const auto put = [](Device& d, const std::string& sql) { d.session().execute(sql); };
  put(b, "INSERT INTO category_templates (slug, label, source, enabled, fields_json, created_at, updated_at, "
         "display_bindings_json) VALUES ('pets', 'Pets', 'user', 0, '[{\"type\":\"title\",\"label\":\"Name\"}]', 10, "
         "20, NULL)");
  put(b, "INSERT INTO category_templates (slug, label, source, enabled, fields_json, created_at, updated_at) VALUES "
         "('boats', 'Boats', 'user', 1, '[{\"type\":\"title\",\"label\":\"Name\"}]', 10, 20)");
  // Both devices hold boats at time 20 with different labels. The merge on a must keep Ships,
  // since a template replaces the local one only when it is strictly newer; pets exists only on b
  // and is added.
  put(a, "INSERT INTO category_templates (slug, label, source, enabled, fields_json, created_at, updated_at) VALUES "
         "('boats', 'Ships', 'user', 1, '[{\"type\":\"title\",\"label\":\"Name\"}]', 10, 20)");
  // The recommended fields hold a string and a number. Device a ends up with just ["pan"], so
  // entries that are not strings are dropped on the way instead of making the preset fail.
  put(b, "INSERT INTO template_display_presets (preset_id, label, display_profile, bindings_json, "
         "recommended_fields_json, source, created_at, updated_at) VALUES ('p1', 'Compact', 'paymentCard', '[]', "
         "'[\"pan\", 3]', 'imported', 30, 40)");
  const std::string connectionId = "00000000-0000-4000-8000-000000000090";
  put(b, "INSERT INTO peer_connections (id, remote_key_did, peer_did, peer_sign_pub_jwk_json, peer_agree_pub_jwk_json, "
         "peer_sign_wrapped_priv, peer_sign_wrapped_priv_iv, peer_agree_wrapped_priv, peer_agree_wrapped_priv_iv, "
         "created_at, connection_kind) VALUES ('" + connectionId + "', 'did:key:zRemote', 'did:peer:2.x', '{}', '{}', "
         "'c2lnbg==', 'aXY=', 'YWdyZWU=', 'aXY=', 50, 'pairwise')");

  const auto batch = buildReplicaBatch(b.services, b.vaultId);
  const Bytes signedBytes = signReplicaBatch(b.services, b.vaultId, encodeReplicaBatch(batch));
  mergeReplicaBatch(a.services, a.vaultId, openSignedReplicaBatch(a.services, a.vaultId, signedBytes));
  // The slug filter keeps the result to the two templates under test, whatever else the table
  // holds.
  EXPECT_EQ(a.sqlite("SELECT slug, label, enabled, created_at, updated_at FROM category_templates "
                     "WHERE slug IN ('pets', 'boats') ORDER BY slug;"
                     "SELECT preset_id, recommended_fields_json, updated_at FROM template_display_presets;"
                     "SELECT id, remote_key_did, peer_sign_wrapped_priv, connection_kind, created_at FROM peer_connections;"),
            "boats|Ships|1|10|20\npets|Pets|0|10|20\np1|[\"pan\"]|40\n" + connectionId +
                "|did:key:zRemote|c2lnbg==|pairwise|50\n");

  // Removed on b: the tombstone removes it on a, and b's stale batch does not bring it back.
  auto sb = b.session();
  // The row and its tombstone go in one transaction, so there is no state in which the connection
  // is gone but its deletion unknown to sync. The deletion time 60 lies after the connection's
  // creation at 50.
  sb.withTransaction([&] {
    sb.execute("DELETE FROM peer_connections WHERE id = ?", {connectionId});
    b.recorder.recordDeletion(sb, b.vaultId, kKindPeerConnection, connectionId, 60);
  });
  BuildOptions delta;
  delta.sinceWatermark = b.now;
  const auto deletions = buildReplicaBatch(b.services, b.vaultId, delta);
  EXPECT_EQ(deletions.peerConnectionTombstones, (std::vector<codec::ReplicaTombstone>{{connectionId, 60}}));
  // The order matters: the deletion first sets a floor of 60 on a, and then the earlier full
  // batch, which still contains the connection from 50, tries to bring it back and is turned away.
  mergeReplicaBatch(a.services, a.vaultId, deletions);
  mergeReplicaBatch(a.services, a.vaultId, batch);
  EXPECT_EQ(a.sqlite("SELECT COUNT(*) FROM peer_connections; SELECT max_deleted_at FROM replica_entity_tombstones "
                     "WHERE entity_type = 'peer_connection'"),
            "0\n60\n");
}

// Stored JSON text is checked during the merge, and a bad row raises an error that names the
// field, and in most cases the template or preset. The template and preset below are valid as they
// stand, so the single field each case changes is what causes its error.
TEST_F(TwoDevices, ATemplateRowThatDoesNotParseStopsTheMerge) {
  codec::ReplicaCategoryTemplate templ;
  templ.slug = "pets";
  templ.label = "Pets";
  templ.source = "user";
  templ.fieldsJson = R"([{"type":"title","label":"Name"}])";
  templ.createdAt = 1;
  templ.updatedAt = 2;
  codec::ReplicaDisplayPreset preset{"p1", "Compact", std::nullopt, "paymentCard", "[]", std::nullopt, "user",
                                     std::nullopt, std::nullopt, std::nullopt, 1, 2};
  struct Case {
    std::string name;
    std::function<void(codec::ReplicaBatch&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"fields not JSON", [&](auto& batch) { batch.categoryTemplates[0].fieldsJson = "[{"; },
       "Invalid fieldsJson for template \"pets\""},
      {"no fields", [&](auto& batch) { batch.categoryTemplates[0].fieldsJson = "[]"; },
       "Invalid fieldsJson for template \"pets\""},
      {"bindings not a list", [&](auto& batch) { batch.categoryTemplates[0].displayBindingsJson = R"({"a":1})"; },
       "Invalid displayBindingsJson in sync row"},
      {"preset bindings not a list",
       [&](auto& batch) {
         // The valid template has to go, or it could be written before the preset fails and the
         // count of zero templates checked below would not hold.
         batch.categoryTemplates.clear();
         batch.templateDisplayPresets = {preset};
         batch.templateDisplayPresets[0].bindingsJson = "{}";
       },
       "Invalid bindingsJson for preset \"p1\""},
      {"recommended fields not a list",
       [&](auto& batch) {
         batch.categoryTemplates.clear();
         batch.templateDisplayPresets = {preset};
         batch.templateDisplayPresets[0].recommendedFieldsJson = "pan";
       },
       "Invalid recommendedFieldsJson"},
  };
  // The cases share device a, which works because a refused row leaves nothing behind; the count
  // after each case checks exactly that.
  for (const auto& c : cases) {
    codec::ReplicaBatch batch;
    batch.categoryTemplates = {templ};
    c.change(batch);
    // An empty message means the merge did not throw, and it matches no expected text, so the case
    // fails under its own name.
    std::string message;
    try {
      mergeReplicaBatch(a.services, a.vaultId, batch);
    } catch (const Error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(a.sqlite("SELECT COUNT(*) FROM category_templates WHERE slug = 'pets';"
                       "SELECT COUNT(*) FROM template_display_presets"),
              "0\n0\n")
        << c.name;
  }
}

// When a batch brings attachment frames inline, a gap among them must stop the merge and be named;
// otherwise the attachment would be listed but could not be read in full.
TEST_F(TwoDevices, InlineFramesMustAllBeThereAndMissingOnesAreNamed) {
  a.putItem("i1", 100);
  const std::string attachmentId = "00000000-0000-4000-8000-0000000000aa";
  codec::ReplicaAttachment row;
  row.id = attachmentId;
  row.assetItemId = "i1";
  row.fileName = "a.bin";
  row.mimeType = "application/octet-stream";
  row.sizeBytes = 3;
  row.cekWrapCiphertext = "c";
  row.cekWrapIv = "i";
  // Three bytes in chunks of one give three frames, numbered from 0 to 2.
  row.chunkSize = 1;
  row.chunkCount = 3;
  row.plaintextSha256 = "00";
  row.createdAt = 1000;
  row.updatedAt = 1000;
  codec::ReplicaBatch batch;
  batch.attachments = {row};
  // Frames are keyed by attachment id and chunk index. Indexes 0 and 2 are supplied, so the gap is
  // in the middle: checking just the first frame, the last one or whether there are any at all
  // would miss it.
  batch.attachmentInlineBlobs[codec::attachmentChunkBlobId(attachmentId, 0)] = Bytes{1, 2};
  batch.attachmentInlineBlobs[codec::attachmentChunkBlobId(attachmentId, 2)] = Bytes{3, 4};
  try {
    mergeReplicaBatch(a.services, a.vaultId, batch);
    FAIL() << "merged without frame 1";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Missing inline attachment frame " + attachmentId + ".1.");
  }
  // The attachment row must not be stored either, since it would promise three chunks that the
  // device does not have.
  EXPECT_EQ(a.sqlite("SELECT COUNT(*) FROM asset_attachments"), "0\n");
}

}  // namespace
}  // namespace obx::core::sync

namespace obx::core::sync {
namespace {

// The counts are passed in by hand and no merge runs, so the device has no stored notices and
// every reload reports 0. What is tested is which callbacks run, and in which order, for each
// source and set of counts.
TEST_F(TwoDevices, AfterAMergeNoticesReloadAndTheSummaryOrToastFollowTheSource) {
  std::vector<std::string> shown;
  MergeNoticeUi ui;
  ui.noticesReloaded = [&](const std::vector<MergeNotice>& notices) { shown.push_back("reload " + std::to_string(notices.size())); };
  ui.showImportSummary = [&](const MergeNoticeCounts& c) { shown.push_back("summary " + std::to_string(c.total())); };
  ui.showSyncToast = [&](int64_t count) { shown.push_back("toast " + std::to_string(count)); };
  handleMergeCompleted(a.services, a.vaultId, {}, "sync", ui);
  EXPECT_TRUE(shown.empty());
  // The total is 2, so the notices reload, but the first three counts add up to 0 and the toast is
  // left out. The next call has 1 + 1 + 0 = 2 in those three and shows a toast of 2.
  handleMergeCompleted(a.services, a.vaultId, {0, 0, 0, 2}, "sync", ui);  // import notices only: no toast
  handleMergeCompleted(a.services, a.vaultId, {1, 1, 0, 0}, "sync", ui);
  handleMergeCompleted(a.services, a.vaultId, {0, 0, 0, 3}, "import", ui);
  EXPECT_EQ(shown, (std::vector<std::string>{"reload 0", "reload 0", "toast 2", "reload 0", "summary 3"}));
}

}  // namespace
}  // namespace obx::core::sync

namespace obx::core::sync {
namespace {

// The environment variable, when set, takes the place of the source path compiled in, so the tests
// can run from a moved tree. A file that cannot be opened yields empty bytes and no error, so
// callers have to check for that. Binary mode keeps the signed bytes exactly as stored.
Bytes readStoredBatchFile(const std::string& name) {
  const char* env = std::getenv("OBX_SOURCE_DIR");
  std::ifstream in(std::string(env ? env : OBX_SOURCE_DIR) + "/tests/fixtures/replica-batch/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A batch signed by an earlier build and kept in the tree verifies with its vault's key and merges
// into a database of that vault: every kind the merge takes lands, deletions as floors, the
// attachment with both chunks, the archive and trash states as sent.
TEST(StoredBatch, MergesIntoADatabaseOfItsVault) {
  const Bytes stored = readStoredBatchFile("signed-v3.obxbackup");
  ASSERT_FALSE(stored.empty());
  // Just the key DID and the public signing key are taken from this file. That is enough here, as
  // the device opens and merges the batch but signs nothing.
  const json signer = json::parse(toString(readStoredBatchFile("signer.json")));
  keys::VaultKeyDidKeys keys;
  keys.keyDid = signer.at("keyDid").get<std::string>();
  keys.signPublicKeyJwk = signer.at("signPublicKeyJwk");
  const std::string vaultId = vaults::deriveVaultIdFromKeyDid(keys.keyDid);
  // The vault id is derived from the key DID, and it must equal the constant the test support
  // uses; stopping here separates a mismatched fixture from a failure of the merge itself.
  ASSERT_EQ(vaultId, codec::backup_testing::kStoredBatchVaultId);
  Device device{keys, vaultId};

  const auto batch = openSignedReplicaBatch(device.services, vaultId, stored);
  const auto result = mergeReplicaBatch(device.services, vaultId, batch);
  EXPECT_EQ(result.upsertedItems, 2);
  // Both tombstoned items were never in this database, yet they count as deleted and each records
  // a floor. The number follows the tombstones applied, not the rows removed.
  EXPECT_EQ(result.deletedItems, 2);
  using codec::backup_testing::uuidN;
  const auto u = [](int n) { return uuidN(n); };
  // The first item keeps a trash time and an archive time that differ from its updatedAt, and a
  // title outside ASCII. The second has an empty title and neither state. In the floors, a tag
  // assignment's entity_id joins the tag, the kind and the target id with colons.
  EXPECT_EQ(device.sqlite("SELECT id, cat, tit, uat, IFNULL(tat, '-'), IFNULL(arc, '-') FROM asset_items ORDER BY id;"
                          "SELECT entity_type, entity_id, max_deleted_at FROM replica_entity_tombstones"
                          " ORDER BY entity_type, entity_id;"),
            u(1) + "|bank|Checking \xe2\x82\xac|1765972800001|1765972800002|1765972800003\n" +  //
                u(2) + "|garden-tools||1765972800001|-|-\n"                                        //
                "attachment|" + u(81) + "|1765972800000\n"                                        //
                "contact|" + u(11) + "|1765972799993\n"                                           //
                "item|" + u(3) + "|1765972800004\n"                                               //
                "item|" + u(4) + "|1765972800005\n"                                               //
                "item_draft|" + u(42) + "|1765972799988\n"                                        //
                "item_link|" + u(41) + "|1765972799991\n"                                         //
                "item_origin|" + u(43) + "|1765972799986\n"                                       //
                "tag|" + u(21) + "|1765972799999\n"                                               //
                "tag|" + u(22) + "|1765972799997\n"                                               //
                "tag_assignment|" + u(20) + ":asset_item:" + u(1) + "|1765972799998\n");
  // The tag numbered 20 stays assigned to the contact although its assignment to item 1 has a
  // floor, which shows that a floor covers one exact assignment and not the whole tag.
  EXPECT_EQ(device.sqlite("SELECT id, display_name, trust_state FROM secure_contacts;"
                          "SELECT id, name FROM vault_tags; SELECT * FROM vault_tag_assignments;"
                          "SELECT id, source_item_id, target_item_id FROM asset_item_links;"
                          "SELECT item_id, cat, tit FROM asset_item_drafts;"
                          "SELECT item_id, source FROM asset_item_origin;"
                          "SELECT id, asset_item_id, file_name, chunk_count FROM asset_attachments;"),
            u(10) + "|Ada|verified\n" +                                  //
                u(20) + "|Work\n" +                                          //
                u(20) + "|secure_contact|" + u(10) + "|1765972799985\n" +   //
                u(40) + "|" + u(1) + "|" + u(2) + "\n" +                     //
                u(1) + "|credential|Draft\n" +                               //
                u(2) + "|csv_import\n" +                                     //
                u(80) + "|" + u(1) + "|a.txt|2\n");
  const auto identity = device.meta.getMetaSectionRaw(vaultId, "identity");
  ASSERT_TRUE(identity);
  EXPECT_EQ((*identity)["vaultId"], vaultId);
  EXPECT_EQ((*identity)["createdAt"], 1);  // the earlier of the two
  // The reader is given an attachment with just its id and chunk count filled in. Chunks come back
  // in index order: Bytes(12, 1) is twelve bytes of value 1, and Bytes(7, 2) is seven bytes of
  // value 2.
  const auto chunks = assets::readAttachmentChunks(device.blobs, vaultId, [&] {
    assets::AssetAttachment a;
    a.id = uuidN(80);
    a.chunkCount = 2;
    return a;
  }());
  EXPECT_EQ(chunks, (std::vector<Bytes>{Bytes(12, 1), Bytes(7, 2)}));

  // Merged again, it converges: nothing more is written.
  EXPECT_EQ(mergeReplicaBatch(device.services, vaultId, batch).upsertedItems, 0);
}

}  // namespace
}  // namespace obx::core::sync
