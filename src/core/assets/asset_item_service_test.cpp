/*
 * Runs the item service against a vault database and checks each write from two sides: the rows it
 * left, read back through SQL, and the signals it sent. The fixture collects those signals in the
 * lists published (event names), scheduled (sync pushes) and reminders. They keep growing, so
 * tests clear them just before the calls whose effect they measure. Failures come from setting
 * locked, from writer.reset(), or from SQL triggers that abort a statement in the middle of a
 * transaction. The presentation test works on plain values and needs no vault.
 */
#include "core/assets/asset_item_service.h"

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/data/data_test_support.h"
#include "core/data/row_readers.h"
#include "core/assets/item_service_test_env.h"
#include "core/tags/tag_repository.h"
#include "core/util/error.h"

namespace obx::core::assets {
namespace {

using testing_support::ServiceEnv;

// The sync bookkeeping of every write sits in the vault database, written by the write's own
// transaction: local-edit marks with the saved time, tag unassignments, and for a deletion the
// entity tombstones and pending tombstones of the record, its draft, origin and attachments, with
// cloud sync off. Each commit schedules one push.
TEST_F(ServiceEnv, EachWriteLeavesItsBookkeepingInItsOwnTransaction) {
  // Both tags must exist before the creation, which refuses an id that names no tag.
  session().execute("INSERT INTO vault_tags (id, name, name_normalized, created_at, updated_at) VALUES "
                    "('t1', 'A', 'a', 1, 1), ('t2', 'B', 'b', 1, 1)");
  const auto item = service.createAssetItem("credential", "Mail", {{"username", "bob"}}, {"t1", "t2"});
  EXPECT_EQ(scheduled, std::vector<std::string>{vaultId});
  // A creation marks the push as due but leaves no local-edit mark; the first mark comes from the
  // update below.
  EXPECT_EQ(sqlite("SELECT push_due FROM sync_change_record; SELECT COUNT(*) FROM sync_local_edits"), "1\n0\n");

  // tagIds replaces the whole set, so naming just t2 unassigns t1. The payload is left out of the
  // patch.
  service.updateAssetItem(item.id, {.title = "Mailbox", .tagIds = std::vector<std::string>{"t2"}});
  const std::string edited = std::to_string(getAssetItem(session(), item.id)->updatedAt);
  // The edit mark and the tombstone of the dropped tag both carry the row's new updatedAt, so one
  // save has one time in all three places. The tombstone's id joins tag, kind and item, as in
  // t1:asset_item: followed by the item id.
  EXPECT_EQ(sqlite("SELECT item_id, edited_at FROM sync_local_edits; SELECT kind, entity_id, deleted_at FROM "
                   "sync_pending_tombstones"),
            item.id + "|" + edited + "\ntag_assignment|t1:asset_item:" + item.id + "|" + edited + "\n");

  // The schedule lies far beyond the clock, which makes it show up in the draft's tombstone time
  // below.
  session().execute("INSERT INTO asset_item_drafts (item_id, cat, tit, enc, iv, uat, scheduled_publish_at) VALUES "
                    "(?, 'credential', 'd', 'e', 'i', 5, 9999999999999)",
                    {item.id});
  session().execute("INSERT INTO asset_attachments (id, asset_item_id, file_name, mime_type, size_bytes, blob_iv, "
                    "cek_wrap_ciphertext, cek_wrap_iv, plaintext_sha256, created_at, updated_at) VALUES "
                    "('att-1', ?, 'a.txt', 'text/plain', 1, '', 'c', 'i', 'h', 1, 1)",
                    {item.id});
  service.trashAssetItem(item.id);
  // Drops the pushes of the creation, update and trashing, so the deletion's own push is counted
  // alone.
  scheduled.clear();
  service.permanentDeleteAssetItem(item.id);
  const std::string deletedAt = std::to_string(now);
  // The inner join yields a row just where a pending tombstone has its entity tombstone, so a
  // missing half shows up as a missing line. Tag assignments are left out because the update
  // already queued one. Sorting by rowid exposes the order of writing.
  const std::string kept = "SELECT p.kind, p.entity_id, p.deleted_at, e.max_deleted_at FROM sync_pending_tombstones p"
                           " JOIN replica_entity_tombstones e ON e.entity_type = p.kind AND e.entity_id = p.entity_id"
                           " WHERE p.kind <> 'tag_assignment' ORDER BY p.rowid";
  // The item comes last, after its attachment, draft and origin. Three of the times are the
  // deletion time, but the draft's is 9999999999999, its scheduled publish time, which is later
  // than the deletion.
  EXPECT_EQ(sqlite(kept), "attachment|att-1|" + deletedAt + "|" + deletedAt + "\n" +
                              "item_draft|" + item.id + "|9999999999999|9999999999999\n" +
                              "item_origin|" + item.id + "|" + deletedAt + "|" + deletedAt + "\n" +
                              "item|" + item.id + "|" + deletedAt + "|" + deletedAt + "\n");
  // Four entities went, yet the single commit schedules a single push.
  EXPECT_EQ(scheduled, std::vector<std::string>{vaultId});
  // One reschedule each for the creation, update, trashing and permanent deletion.
  EXPECT_EQ(reminders.size(), 4u);
}

TEST_F(ServiceEnv, ADeletionThatFailsLeavesNoTombstone) {
  const auto item = service.createAssetItem("note", "Gone", {{"body", "b"}});
  service.trashAssetItem(item.id);
  // A statement inside the deleting transaction fails after the tombstones were written.
  session().execute("CREATE TRIGGER keep_items BEFORE DELETE ON asset_items BEGIN SELECT RAISE(ABORT, 'kept'); END");
  scheduled.clear();
  EXPECT_ANY_THROW(service.permanentDeleteAssetItem(item.id));
  // The abort rolls back both kinds of tombstone with the deletion. A tombstone that survived
  // would announce the loss of a record this vault still holds.
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM sync_pending_tombstones; SELECT COUNT(*) FROM replica_entity_tombstones;"
                   " SELECT COUNT(*) FROM asset_items"),
            "0\n0\n1\n");
  EXPECT_TRUE(scheduled.empty());
}

TEST_F(ServiceEnv, AFailedWriteLeavesNothing) {
  // A tag id that names no tag is refused before the write.
  try {
    service.createAssetItem("credential", "Mail", {{"username", "bob"}}, {"no-such-tag"});
    FAIL();
  } catch (const Error& e) {
    // This is the service's own check; the database failure further down gives insert_failed
    // instead.
    EXPECT_EQ(e.code(), "tag_not_found") << e.what();
  }
  // The database refuses the assignment inside the write: no row, origin or search row, and its
  // text stays in the engine.
  const std::string tag = "0b9e7c36-5f0a-4d7e-9a4e-1b2c3d4e5f60";
  tags::insertVaultTag(session(), {tag, "Work", "work", std::nullopt, 1, 1});
  session().execute("CREATE TRIGGER refuse_assignment BEFORE INSERT ON vault_tag_assignments "
                    "BEGIN SELECT RAISE(ABORT, 'refused by the database'); END");
  try {
    service.createAssetItem("credential", "Mail", {{"username", "bob"}}, {tag});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "insert_failed");
    // The trigger's words, "refused by the database", must not reach the caller.
    EXPECT_EQ(std::string(e.what()), "insert failed: Something went wrong.");
  }
  // The streamed table name tells which of the three kept a row.
  for (const char* table : {"asset_items", "asset_item_origin", "asset_items_search_fts"})
    EXPECT_EQ(data::rowInteger(session().query(std::string("SELECT COUNT(*) FROM ") + table)[0], 0), 0) << table;
  // Covers both attempts: events and pushes follow a commit, and neither attempt reached one.
  EXPECT_TRUE(published.empty());
  EXPECT_TRUE(scheduled.empty());
}

TEST_F(ServiceEnv, LockedVaultAndReadOnlyWriterAreRefusedBeforeAnyChange) {
  locked = true;
  try {
    service.createAssetItem("credential", "Mail", {{"username", "bob"}});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Vault is locked.");
  }
  locked = false;
  const auto item = service.createAssetItem("note", "Note", {{"body", "b"}});
  writer.reset();
  // The vault is unlocked here, so the missing writer alone causes the refusal, with its own error
  // type.
  EXPECT_THROW(service.trashAssetItem(item.id), events::VaultReadOnlyError);
  EXPECT_TRUE(getAssetItem(session(), item.id)->live());
  // A record whose wraps are gone does not open.
  session().execute("UPDATE asset_items SET payload_cek_wrap_ciphertext = NULL WHERE id = ?", {item.id});
  try {
    // There is still no writer, and the error concerns the data: opening a record is a read and
    // does not need the writer role.
    service.decryptAssetPayload(*getAssetItem(session(), item.id));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Could not read asset. Data may be corrupted.");
  }
}

TEST_F(ServiceEnv, ExpiryScheduleFollowsThePayloadAndRebuilds) {
  templates.enableOfficialPack(vaultId, "obx-template-document");
  published.clear();
  const auto doc = service.createAssetItem("document", "Passport", {{"expiryDate", "2030-01-31"}});
  // The creation is announced before the schedule that depends on it.
  EXPECT_EQ(published, (std::vector<std::string>{"AssetItemCreated", "ExpiryScheduleUpdated"}));
  published.clear();
  // An emptied date removes the schedule row, which is published as a deletion and not as an
  // update.
  service.updateAssetItem(doc.id, {.payload = Json{{"expiryDate", ""}}});
  EXPECT_EQ(published, (std::vector<std::string>{"AssetItemUpdated", "ExpiryScheduleDeleted"}));
  service.updateAssetItem(doc.id, {.payload = Json{{"expiryDate", "2031-05-01"}}});
  // Empties the index and plants a row for an item that does not exist, so the rebuild has one
  // schedule to restore and one to drop.
  session().execute("DELETE FROM asset_expiry_schedules");
  session().execute(
      "INSERT INTO asset_expiry_schedules (asset_item_id, category, expiry_date, updated_at) VALUES ('gone', 'x', "
      "'2020-01-01', 1)");
  const auto result = service.rebuildExpirySchedules(vaultId);
  EXPECT_EQ(result.indexed, 1);
  EXPECT_EQ(result.removed, 1);
  // With its row deleted above, this date can come only from the item's payload.
  EXPECT_EQ(data::rowString(session().query("SELECT expiry_date FROM asset_expiry_schedules")[0], 0), "2031-05-01");
  locked = true;
  try {
    service.rebuildExpirySchedules(vaultId);
    FAIL();
  } catch (const Error& e) {
    // The rebuild reports a locked vault with its own abort text, unlike the creation's "Vault is
    // locked."
    EXPECT_STREQ(e.what(), "Reindex aborted");
  }
}

TEST(Presentation, SecretsAreMaskedUnlessRevealed) {
  // A card number is a secret field: hidden whole, not shown by its last four digits.
  const Json payload = {{"accountNumber", "DE-1234 5678"}, {"pan", "4111111111111111"}, {"username", "bob"},
                        {"notes", ""}};
  // The account number keeps its last four characters, 5678, behind four bullets. The
  // sixteen-digit pan becomes eight bullets, so the mask does not mirror its length. The empty
  // notes field is dropped from the result.
  const auto shown = presentationFieldValues(payload, {"accountNumber", "pan", "username", "notes"});
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                       {"accountNumber", "\u2022\u2022\u2022\u2022 5678"},
                       {"pan", "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"},
                       {"username", "bob"}}));
  const auto revealed = presentationFieldValues(payload, {"pan"}, {.revealedFieldIds = {"pan"}});
  EXPECT_EQ(revealed.at(0).second, "4111111111111111");
  // A value of three characters gets no visible tail, since showing its last four would show all
  // of it.
  EXPECT_EQ(presentationFieldValues({{"accountNumber", "123"}}, {"accountNumber"}).at(0).second,
            "\u2022\u2022\u2022\u2022");
  // A field without a label falls back to its id, as accountNumber and pan do, while username
  // prints as User. The values are the already masked ones from shown.
  EXPECT_EQ(presentationPlainText("Card", shown, {{"username", "User"}}),
            "Card\n\naccountNumber: \u2022\u2022\u2022\u2022 5678\npan: "
            "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\nUser: bob");
  try {
    // One secret field refuses the whole selection, although username alone could be shown, and
    // the error names the culprit.
    assertFieldsPresentable({"username", "password"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Field \"password\" cannot be included in a signed presentation.");
  }
}

// A removed link leaves its pending tombstone for the next batch; a pair that a sync merge stored
// meanwhile is answered as it is, without a second creation event.
TEST_F(ServiceEnv, ItemLinksRecordTombstonesAndAnnounceOnlyNewRows) {
  const auto a = service.createAssetItem("note", "A", {{"body", "a"}});
  const auto b = service.createAssetItem("note", "B", {{"body", "b"}});
  const auto c = service.createAssetItem("note", "C", {{"body", "c"}});
  // Stored from c to a, the reverse of the request below, which shows that a pair matches in
  // either direction.
  upsertItemLinkFromSync(session(), AssetItemLink{"link-from-peer", c.id, a.id, 5});
  published.clear();
  scheduled.clear();
  EXPECT_EQ(service.createItemLink(a.id, c.id).id, "link-from-peer");
  // Answering with the existing link writes nothing, hence no event and no push.
  EXPECT_TRUE(published.empty());
  EXPECT_TRUE(scheduled.empty());

  const auto link = service.createItemLink(b.id, a.id);
  EXPECT_EQ(published, (std::vector<std::string>{"AssetItemLinkCreated"}));
  EXPECT_EQ(scheduled.size(), 1u);
  service.removeItemLink(link.id);
  EXPECT_EQ(sqlite("SELECT kind, entity_id, deleted_at FROM sync_pending_tombstones"),
            "item_link|" + link.id + "|" + std::to_string(now) + "\n");
  // One push for the new link and one for its removal.
  EXPECT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(published.back(), "AssetItemLinkRemoved");
  EXPECT_FALSE(getItemLink(session(), link.id));

  writer.reset();
  // The pair's link was removed above, so this call would have to insert a row and cannot be
  // answered from an existing one.
  EXPECT_THROW(service.createItemLink(a.id, b.id), events::VaultReadOnlyError);
  EXPECT_THROW(service.removeItemLink("link-from-peer"), events::VaultReadOnlyError);
  // Listing works without the writer. The one link left is link-from-peer, which outlived the
  // refused removal.
  EXPECT_EQ(service.listLinkedItems(a.id).size(), 1u);
}

}  // namespace
}  // namespace obx::core::assets
