// The records through the engine's commands on a fresh data folder: each operation's cases with
// their exact texts, the events and activity rows each write leaves, the key wraps checked with
// Python's cryptography package, the full-text search checked with the sqlite3 tool and the
// search text checked against node's word segmenter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/running_program_for_tests.h"
#include "core/data/row_readers.h"
#include "core/util/encoding.h"
#include "core/vaults/search_words.h"

namespace obx::app {
namespace {

using platform::Json;

// Runs the command through the shell and collects its standard output until end of file. A
// non-zero exit status is recorded as a test failure with the command as its message, but the
// output is still returned and the test goes on. Arguments holding spaces or quotes must go
// through `quoted` first.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  return out;
}

// Wraps text as one single-quoted shell word. Nothing can be escaped inside single quotes, so each
// quote closes the word, adds an escaped quote and opens it again: `it's` becomes `'it'\''s'`. The
// SQL and the node script below both contain single quotes and depend on this.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Gives each test its own running program with a fresh home vault. The helpers come in two kinds:
// `newEvents` and `newActivity` answer only what came since their last call, while `eventPayloads`
// and `activity` answer the whole history. A test usually sets up its records, calls `settle`,
// runs one command and compares what is new.
struct AssetsProgram : ::testing::Test, testing::RunningProgram {
  AssetsProgram() : testing::RunningProgram(false) {}
  std::string vaultId;

  void SetUp() override {
    // The skip returns from here, so the program is not started and the test body does not run.
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
    vaultId = createHomeVault();
    ASSERT_FALSE(vaultId.empty());
  }
  // GoogleTest calls this even when `SetUp` skipped or failed, so `stop` is also reached without a
  // started program.
  void TearDown() override { stop(); }

  // The types of the vault events since the last call.
  std::vector<std::string> newEvents() {
    std::vector<std::string> out;
    const auto all = uiEvents("obx-vault-event");
    // The cursor is a position in the full list, so events are read in the order they were
    // emitted. A payload without a type gives an empty string, which then shows up in the
    // comparison instead of being dropped.
    for (std::size_t i = seenEvents_; i < all.size(); ++i) out.push_back(all[i]["payload"].value("type", ""));
    seenEvents_ = all.size();
    return out;
  }
  // Ignores and does not move the cursor of `newEvents`. Events from setup steps are included, so
  // callers take the last entry or skip the ones they know of.
  std::vector<Json> eventPayloads(const std::string& type) {
    std::vector<Json> out;
    for (const auto& e : uiEvents("obx-vault-event"))
      if (e["payload"].value("type", "") == type) out.push_back(e["payload"]);
    return out;
  }
  // Rows of a query on the vault's database, as JSON cells.
  Json sql(const std::string& query, Json params = Json::array()) {
    // Each row is an array of cells in the order of the selected columns, so `[0][0]` is the first
    // column of the first row. The tests also send INSERT and UPDATE statements through here to
    // build states directly.
    return onCore([&] { return engine().sqlClient().openVaultDb(vaultId).queryRows(query, params); });
  }
  std::vector<std::string> activity() {
    std::vector<std::string> out;
    // The row id breaks ties, so two entries with the same time keep the order in which they were
    // written.
    for (const auto& row : sql("SELECT event_type FROM vault_security_activity_log ORDER BY occurred_at, rowid"))
      out.push_back(row[0]);
    return out;
  }
  std::vector<std::string> newActivity() {
    auto all = activity();
    // Relies on the log only growing and on new rows sorting last. If rows were removed between
    // two calls, the start could lie past the end.
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seenActivity_), all.end());
    seenActivity_ = all.size();
    return out;
  }
  // Moves both cursors to the present, so that the next comparison sees only what the command
  // under test leaves.
  void settle() {
    newEvents();
    newActivity();
  }
  Json create(const std::string& category, const std::string& title, Json payload, Json extra = Json::object()) {
    Json args = {{"category", category}, {"title", title}, {"payload", std::move(payload)}};
    // Merged last, so `extra` can add arguments such as `tagIds` or `origin` and would also
    // replace one of the three above.
    args.update(extra);
    return ok("assets.createAssetItem", args);
  }
  // Lets an outside tool open the key wraps: the vault key is read from the engine's session and
  // passed on as hex digits.
  std::string vaultKeyHex() {
    return onCore([&] { return util::hexEncode(engine().sessionParts().session().getVaultKey()->bytes()); });
  }
  // Writes the tag row directly, without the tag commands. The name also serves as its normalized
  // form, which is enough for tests that refer to tags by id.
  void addTag(const std::string& id, const std::string& name) {
    sql("INSERT INTO vault_tags (id, name, name_normalized, color, created_at, updated_at) VALUES (?, ?, ?, NULL, 1, 1)",
        {id, name, name});
  }
  std::string dbPath() { return onCore([&] { return engine().vaultDatabasePath(vaultId); }); }

 private:
  // How many events and log rows have already been answered. Both start at 0, so a first call
  // without `settle` also returns what creating the vault left.
  std::size_t seenEvents_ = 0;
  std::size_t seenActivity_ = 0;
};

// Covers a plain create, one with tags and an origin, and then the refusals, which must leave the
// table as it was.
TEST_F(AssetsProgram, CreateCases) {
  settle();
  const Json item = create("credential", "  Bank login  ", {{"username", "alice"}, {"password", "s3cret"}});
  // The blanks around the title are trimmed before it is stored.
  EXPECT_EQ(item["title"], "Bank login");
  EXPECT_EQ(item["category"], "credential");
  EXPECT_EQ(item["listPreview"], "alice");
  EXPECT_TRUE(item["trashedAt"].is_null());
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"AssetItemCreated"}));
  // Creating a record emits an event but writes nothing to the security activity log, unlike
  // trashing or archiving.
  EXPECT_TRUE(newActivity().empty());
  // No origin was sent, so this row shows the default one.
  EXPECT_EQ(sql("SELECT source, source_detail_json FROM asset_item_origin WHERE item_id = ?", {item["id"]}),
            Json::parse(R"([["manual","{}"]])"));
  EXPECT_EQ(ok("assets.decryptAssetPayload", {{"id", item["id"]}})["username"], "alice");

  addTag("t1", "Family");
  addTag("t2", "Work");
  settle();
  const Json tagged = create("note", "Tagged", {{"body", "x"}},
                             {{"tagIds", Json::array({"t1", "t2"})}, {"origin", {{"source", "csv_import"}}}});
  // One event per assigned tag comes before the creation event.
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"VaultTagAssigned", "VaultTagAssigned", "AssetItemCreated"}));
  // The search text is the title followed by the tag names. The note's body, `x`, is not part of
  // it.
  EXPECT_EQ(sql("SELECT stx FROM asset_items WHERE id = ?", {tagged["id"]})[0][0], "Tagged Family Work");
  EXPECT_EQ(sql("SELECT source FROM asset_item_origin WHERE item_id = ?", {tagged["id"]})[0][0], "csv_import");

  struct Case {
    const char* name;
    std::string category;
    std::string title;
    Json payload;
    Json extra;
    std::string message;
  };
  // Ids 0 to 20 make 21 tags, one more than the limit. None of them exists, so the expected
  // message also shows that the count is refused before an unknown tag is.
  Json tooManyTags = Json::array();
  for (int i = 0; i < 21; ++i) tooManyTags.push_back("tag-" + std::to_string(i));
  // The dates and phrases are chosen to get past a shallow check: 2026-02-30 has the right form
  // but is no real day, and the phrase is made of ordinary words but has only two of them.
  const Case cases[] = {
      {"blank title", "credential", "   ", Json::object(), Json::object(), "Title is required."},
      {"bad expiry", "note", "Passport", {{"expiryDate", "2026-02-30"}}, Json::object(),
       "Invalid expiry date. Use YYYY-MM-DD."},
      {"bad mnemonic", "note", "Seed", {{"mnemonic", "abandon abandon"}}, Json::object(),
       "Recovery phrase must be 12, 15, 18, 21, or 24 words."},
      {"21 tags", "note", "Tags", {{"body", "x"}}, {{"tagIds", tooManyTags}},
       "This record already has the maximum number of tags (20)."},
      {"no template", "nosuch", "Thing", Json::object(), Json::object(),
       "encrypt failed: No template found for category \"nosuch\""},
  };
  // Taken before the refusals and compared after them, so a create that failed halfway and left a
  // row would be noticed.
  const auto before = sql("SELECT COUNT(*) FROM asset_items")[0][0];
  for (const auto& c : cases) {
    Json args = {{"category", c.category}, {"title", c.title}, {"payload", c.payload}};
    args.update(c.extra);
    EXPECT_EQ(errorOf("assets.createAssetItem", args), c.message) << c.name;
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM asset_items")[0][0], before);
}

// The content key a wrap holds, unwrapped by Python's cryptography package with the vault key.
std::string unwrapWithPython(const std::string& keyHex, const std::string& wrapB64, const std::string& ivB64) {
  // The script takes key, ciphertext and nonce as arguments and passes no associated data. AES-GCM
  // checks its tag while decrypting, so a wrong key or wrap raises an exception, Python exits with
  // an error and `run` records the failure.
  const std::string script =
      "import base64,sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "k=bytes.fromhex(sys.argv[1]);c=base64.b64decode(sys.argv[2]);n=base64.b64decode(sys.argv[3])\n"
      "print(AESGCM(k).decrypt(n,c,None).hex())\n";
  // The key goes unquoted because hex digits mean nothing special to the shell; base64 is quoted.
  return run("/usr/bin/python3 -c " + quoted(script) + " " + keyHex + " " + quoted(wrapB64) + " " + quoted(ivB64));
}

// Follows one credential through a payload change, tag changes and the refusals, and checks that
// its content key stays the same underneath.
TEST_F(AssetsProgram, UpdateCases) {
  addTag("t1", "Family");
  addTag("t2", "Work");
  const Json item = create("credential", "Mail", {{"username", "bob"}, {"password", "pw"}, {"url", "https://x.example"}},
                           {{"extraFieldTypes", Json::array({"iban"})}, {"tagIds", Json::array({"t1"})}});
  const std::string id = item["id"];
  const std::string keyHex = vaultKeyHex();
  // Unwrapped before any update, as the value to compare with after the payload has been
  // rewritten.
  const std::string cekBefore = unwrapWithPython(keyHex, item["payloadCekWrapCiphertext"], item["payloadCekWrapIv"]);
  EXPECT_EQ(cekBefore.size(), 65u);  // 64 hex digits and a line feed
  settle();

  // A payload without extra field types keeps the item's extra fields and their values.
  ok("assets.updateAssetItem",
     {{"id", id}, {"patch", {{"payload", {{"username", "bob2"}, {"password", "pw"}, {"iban", "DE89370400440532013000"}}}}}});
  Json opened = ok("assets.decryptAssetPayloadWithExtras", {{"id", id}});
  // The patch named no `extraFieldTypes`, so the stored list stays, and the `iban` sent in the
  // payload is still accepted as an extra field.
  EXPECT_EQ(opened["extraFieldTypes"], Json::array({"iban"}));
  EXPECT_EQ(opened["payload"]["iban"], "DE89370400440532013000");
  EXPECT_EQ(opened["payload"]["username"], "bob2");
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"AssetItemUpdated"}));
  const Json stored = ok("assets.getAssetItem", {{"id", id}});
  // Read together, these checks say that the update wraps the content key anew, with a fresh nonce
  // and so a different ciphertext, while the key inside stays the same.
  EXPECT_NE(stored["payloadCekWrapIv"], item["payloadCekWrapIv"]);
  EXPECT_NE(stored["payloadCekWrapCiphertext"], item["payloadCekWrapCiphertext"]);
  EXPECT_EQ(unwrapWithPython(keyHex, stored["payloadCekWrapCiphertext"], stored["payloadCekWrapIv"]), cekBefore);
  EXPECT_EQ(stored["listPreview"], "bob2");
  // The local edit is marked for the sync merge.
  EXPECT_EQ(sql("SELECT edited_at FROM sync_local_edits WHERE item_id = ?", {id})[0][0], stored["updatedAt"]);

  // The same tags in another order: no tag event, still an update.
  ok("assets.updateAssetItem", {{"id", id}, {"patch", {{"tagIds", Json::array({"t1", "t1"})}}}});
  // The list names `t1` twice, which counts once. The record already carries exactly that tag, so
  // nothing is assigned or removed.
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"AssetItemUpdated"}));
  ok("assets.updateAssetItem", {{"id", id}, {"patch", {{"tagIds", Json::array({"t2"})}, {"title", " Mailbox "}}}});
  // Replacing `t1` by `t2` reports the new tag before the removed one, and the record's own update
  // last.
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"VaultTagAssigned", "VaultTagUnassigned", "AssetItemUpdated"}));
  // The search text follows both changes: the trimmed new title, the new tag's name, then the
  // username from the earlier payload update.
  EXPECT_EQ(sql("SELECT stx FROM asset_items WHERE id = ?", {id})[0][0], "Mailbox Work bob2");
  // `eventPayloads` returns every update so far, so the latest is at the back. The event carries
  // the record itself, not just its id.
  const Json updated = eventPayloads("AssetItemUpdated").back();
  EXPECT_EQ(updated["item"]["title"], "Mailbox");

  struct Case {
    const char* name;
    Json args;
    std::string message;
  };
  Json tooMany = Json::array();
  for (int i = 0; i < 21; ++i) tooMany.push_back("x" + std::to_string(i));
  // The last case is refused while the patch is being read; the others have a well-formed patch
  // and are refused by the item service.
  const Case cases[] = {
      {"missing", {{"id", "nope"}, {"patch", Json::object()}}, "Asset not found."},
      {"blank title", {{"id", id}, {"patch", {{"title", "  "}}}}, "Title is required."},
      {"bad range", {{"id", id}, {"patch", {{"payload", {{"expiryDate", "2026-13-01"}}}}}},
       "Invalid expiry date. Use YYYY-MM-DD."},
      {"21 tags", {{"id", id}, {"patch", {{"tagIds", tooMany}}}}, "This record already has the maximum number of tags (20)."},
      {"unknown member", {{"id", id}, {"patch", {{"colour", "red"}}}}, "Unknown patch member: colour"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf("assets.updateAssetItem", c.args), c.message) << c.name;
  // None of the refused updates may have announced a change.
  EXPECT_TRUE(newEvents().empty());
  ok("assets.trashAssetItem", {{"id", id}});
  // Even an empty patch is refused here: for updates, a trashed record counts as missing.
  EXPECT_EQ(errorOf("assets.updateAssetItem", {{"id", id}, {"patch", Json::object()}}), "Asset not found.");
}

TEST_F(AssetsProgram, BankBecomesCredentialWithOneLinePerDetail) {
  // The bank category comes from a template pack that has to be enabled first; without it the
  // record could not be created.
  onCore([&] { return engine().templates().enableOfficialPack(vaultId, "obx-template-bank"); });
  const Json bank = create("bank", "Main account",
                           {{"bankName", "First Bank"}, {"accountNumber", "12345678"}, {"iban", "DE89370400440532013000"},
                            {"notes", "Joint account"}});
  settle();
  const Json moved = ok("assets.changeAssetItemCategory", {{"id", bank["id"]}, {"target", "credential"}});
  EXPECT_EQ(moved["category"], "credential");
  const Json payload = ok("assets.decryptAssetPayload", {{"id", bank["id"]}});
  // Details that a credential has no field for become lines of its notes, each with a label and a
  // value, ahead of the notes already there. The label is the key split at its capital, so
  // `bankName` reads `bank Name`.
  EXPECT_EQ(payload["notes"],
            "bank Name: First Bank\naccount Number: 12345678\niban: DE89370400440532013000\nJoint account");
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"AssetItemUpdated"}));
  // The record keeps its id, and its origin remembers the category it came from.
  EXPECT_EQ(sql("SELECT source_detail_json FROM asset_item_origin WHERE item_id = ?", {bank["id"]})[0][0],
            R"({"migratedFrom":"bank"})");
  const Json preview = ok("assets.migratePayloadToCategory",
                          {{"from", "bank"}, {"to", "credential"}, {"payload", {{"bankName", "B"}}}});
  // The payload holds only a bank name, so both required fields of a credential are still empty
  // and are reported for the user to fill in.
  EXPECT_EQ(preview["targetEmptyRequired"], Json::array({"username", "password"}));
  // Values the target has no field for are noted in the payload's order: the template's fields,
  // then the extra fields (not the alphabetical order of the JSON object).
  const Json toNote = ok("assets.migratePayloadToCategory",
                         {{"from", "bank"},
                          {"to", "note"},
                          {"payload",
                           {{"bankName", "First Bank"}, {"accountNumber", "12345678"}, {"iban", "DE89"},
                            {"notes", "Joint"}, {"url", "https://bank.test"}}},
                          {"extraFieldTypes", Json::array({"url"})}});
  EXPECT_EQ(toNote["payload"]["body"],
            "--- Migration notes ---\nbank Name: First Bank\naccount Number: 12345678\niban: DE89\nnotes: "
            "Joint\nurl: https://bank.test");
  // The names listed are the split labels, not the payload's keys. Even `notes` is among them,
  // because a note keeps its text in `body`.
  EXPECT_EQ(toNote["unmappedKeys"], Json::array({"bank Name", "account Number", "iban", "notes", "url"}));

  struct Case {
    const char* name;
    std::string target;
    std::string message;
  };
  // These run after the change above, so the record is already a credential. The `document`
  // template was never enabled for this vault.
  const Case cases[] = {{"same", "credential", "Item is already this type."},
                        {"disabled", "document", "That template is not enabled."}};
  for (const auto& c : cases)
    EXPECT_EQ(errorOf("assets.changeAssetItemCategory", {{"id", bank["id"]}, {"target", c.target}}), c.message) << c.name;
  // A draft row is enough to block the change, even for a target that would otherwise be accepted;
  // its contents are placeholders.
  sql("INSERT INTO asset_item_drafts (item_id, cat, tit, enc, iv, uat) VALUES (?, 'credential', 'd', 'e', 'i', 1)",
      {bank["id"]});
  EXPECT_EQ(errorOf("assets.changeAssetItemCategory", {{"id", bank["id"]}, {"target", "note"}}),
            "Discard the draft before changing type.");
}

// Walks one note through every state in turn, so each step depends on the one before. After each
// move the same command is tried again and must answer "Asset not found.", which shows that a
// record in the wrong state is treated like a missing one.
TEST_F(AssetsProgram, TrashRestoreArchiveAndDelete) {
  addTag("t1", "Family");
  const Json a = create("note", "Alpha", {{"body", "a"}}, {{"tagIds", Json::array({"t1"})}});
  const std::string id = a["id"];
  settle();
  ok("assets.trashAssetItem", {{"id", id}});
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"AssetItemDeleted"}));
  EXPECT_EQ(newActivity(), (std::vector<std::string>{"item_trashed"}));
  EXPECT_EQ(errorOf("assets.trashAssetItem", {{"id", id}}), "Asset not found.");
  // Archiving needs a live record; this one lies in the trash.
  EXPECT_EQ(errorOf("assets.archiveAssetItem", {{"id", id}}), "Asset not found.");

  const Json restored = ok("assets.restoreAssetItem", {{"id", id}});
  EXPECT_TRUE(restored["trashedAt"].is_null());
  // A restore is announced as a creation, so a listener that dropped the record when it was
  // trashed adds it back. The activity log tells the two apart with `item_restored`.
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"AssetItemCreated"}));
  EXPECT_EQ(newActivity(), (std::vector<std::string>{"item_restored"}));
  EXPECT_EQ(errorOf("assets.restoreAssetItem", {{"id", id}}), "Asset not found.");

  sql("INSERT INTO asset_item_drafts (item_id, cat, tit, enc, iv, uat) VALUES (?, 'note', 'd', 'e', 'i', 1)", {id});
  EXPECT_EQ(errorOf("assets.archiveAssetItem", {{"id", id}}), "Publish or discard the draft before archiving.");
  // With `dat` set the row stays in the table but no longer counts as an open draft, and archiving
  // goes through.
  sql("UPDATE asset_item_drafts SET dat = 2 WHERE item_id = ?", {id});
  ok("assets.archiveAssetItem", {{"id", id}});
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"AssetItemArchived"}));
  EXPECT_EQ(newActivity(), (std::vector<std::string>{"item_archived"}));
  EXPECT_EQ(errorOf("assets.archiveAssetItem", {{"id", id}}), "Asset not found.");
  const Json back = ok("assets.unarchiveAssetItem", {{"id", id}});
  EXPECT_TRUE(back["archivedAt"].is_null());
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"AssetItemUnarchived"}));
  EXPECT_EQ(newActivity(), (std::vector<std::string>{"item_unarchived"}));
  EXPECT_EQ(errorOf("assets.unarchiveAssetItem", {{"id", id}}), "Asset not found.");

  // Permanent deletion: refused while live; then attachments, draft, origin and tags go with it.
  EXPECT_EQ(errorOf("assets.permanentDeleteAssetItem", {{"id", id}}), "Asset not found.");
  // Clears `dat` again so that the deletion below meets an open draft.
  sql("UPDATE asset_item_drafts SET dat = NULL, uat = 5 WHERE item_id = ?", {id});
  // Only the database row is made, enough to check that it goes with the record.
  sql("INSERT INTO asset_attachments (id, asset_item_id, file_name, mime_type, size_bytes, blob_iv, "
      "cek_wrap_ciphertext, cek_wrap_iv, chunk_size, chunk_count, plaintext_sha256, created_at, updated_at) "
      "VALUES ('att1', ?, 'a.pdf', 'application/pdf', 3, '', 'w', 'i', 1048576, 1, 'h', 1, 1)",
      {id});
  ok("assets.trashAssetItem", {{"id", id}});
  // Drops the events and activity of the trashing, so the next comparisons see the permanent
  // deletion alone.
  settle();
  ok("assets.permanentDeleteAssetItem", {{"id", id}});
  // The attachments' event comes before the record's own. The latter has the same type as the one
  // emitted on trashing; the activity entries differ.
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"AssetAttachmentsForItemDeleted", "AssetItemDeleted"}));
  EXPECT_EQ(newActivity(), (std::vector<std::string>{"item_permanent_delete"}));
  // Each string names a table together with the column that holds the record's id, so the loop
  // only has to append the comparison.
  for (const char* table : {"asset_items WHERE id", "asset_attachments WHERE asset_item_id",
                            "asset_item_drafts WHERE item_id", "asset_item_origin WHERE item_id",
                            "vault_tag_assignments WHERE entity_id"})
    EXPECT_EQ(sql(std::string("SELECT COUNT(*) FROM ") + table + " = ?", {id})[0][0], 0) << table;
  // The record's own deletion is kept too, with cloud sync off: a copy elsewhere must not bring it back.
  EXPECT_EQ(sql("SELECT entity_type FROM replica_entity_tombstones WHERE entity_id = ? ORDER BY entity_type", {id}),
            Json::parse(R"([["item"],["item_draft"],["item_origin"]])"));
  // The sync queue must hold the same three kinds as the tombstone table above.
  EXPECT_EQ(sql("SELECT kind FROM sync_pending_tombstones WHERE entity_id = ? ORDER BY kind", {id}),
            Json::parse(R"([["item"],["item_draft"],["item_origin"]])"));
}

TEST_F(AssetsProgram, EmptyTrashDeletesNewestTrashedFirst) {
  EXPECT_EQ(ok("assets.emptyTrash"), 0);
  std::vector<std::string> ids;
  for (const char* title : {"One", "Two", "Three"}) ids.push_back(create("note", title, {{"body", title}})["id"]);
  // Trashed in the order Two, One, Three, which differs from the order of creation, so a list
  // sorted by creation would be caught.
  for (const auto& id : {ids[1], ids[0], ids[2]}) {
    ok("assets.trashAssetItem", {{"id", id}});
    // The pause gives each record a later trash time; with equal times the expected order would
    // not be certain.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  settle();
  // The trash section's list: most recently trashed first, and nothing of the sealed payload.
  const Json trashed = ok("assets.listTrashedAssetItems");
  ASSERT_EQ(trashed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Newest first means Three, One, Two.
    EXPECT_EQ(trashed[i]["id"], (std::vector<std::string>{ids[2], ids[0], ids[1]})[i]);
    EXPECT_TRUE(trashed[i]["trashedAt"].is_number());
    std::vector<std::string> keys;
    for (const auto& [key, value] : trashed[i].items()) keys.push_back(key);
    // The JSON object lists its keys alphabetically. Comparing the whole set means that any added
    // member, a sealed one above all, fails the test.
    EXPECT_EQ(keys, (std::vector<std::string>{"category", "id", "title", "trashedAt", "updatedAt"}));
  }
  EXPECT_EQ(ok("assets.emptyTrash"), 3);
  std::vector<std::string> deleted;
  for (const auto& p : eventPayloads("AssetItemDeleted")) deleted.push_back(p["itemId"]);
  // Trashing and permanent deletion emit the same event type, and the history holds both: three
  // from the loop above and three from emptying. The first three are skipped below to check the
  // order of the deletions.
  ASSERT_EQ(deleted.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(deleted.begin() + 3, deleted.end()),
            (std::vector<std::string>{ids[2], ids[0], ids[1]}));
  EXPECT_EQ(newActivity(), (std::vector<std::string>{"item_permanent_delete", "item_permanent_delete",
                                                     "item_permanent_delete"}));
}

// The sqlite3 tool finds the same rows with the match expression the list filter builds.
TEST_F(AssetsProgram, SqliteToolRunsOurMatchExpression) {
  std::vector<std::string> expected;
  // Two titles hold both words, in either order; the other two hold just one of them, or a longer
  // word that starts with it.
  for (const char* title : {"Main bank account", "Banking notes", "Mainframe login", "Bank of main street"}) {
    const std::string id = create("note", title, {{"body", ""}})["id"];
    // Leaving out the first letter sidesteps upper and lower case: `ain` finds both "Main" and
    // "main". This picks "Main bank account" and "Bank of main street".
    if (std::string(title).find("ain") != std::string::npos && std::string(title).find("ank") != std::string::npos)
      expected.push_back(id);
  }
  const Json rows = ok("assets.listAssetItemsPage", {{"filters", {{"textQuery", "main BANK"}}}, {"limit", 50}});
  std::vector<std::string> ours;
  for (const auto& row : rows) ours.push_back(row["id"]);
  // Only which rows are found matters here, so both lists are sorted by id and the page's own
  // order is ignored.
  std::sort(ours.begin(), ours.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ours, expected);
  // Built by calling the search functions directly, so the outside tool gets an expression made
  // from the same words as the page's query.
  const std::string expression =
      core::vaults::buildFtsMatchExpression(core::vaults::tokenizeSearchQuery("main BANK", "en"));
  // Opened read-only because the running program has the same database open.
  const std::string out = run("sqlite3 -readonly " + quoted(dbPath()) + " " +
                              quoted("SELECT id FROM asset_items WHERE rowid IN (SELECT rowid FROM "
                                     "asset_items_search_fts WHERE asset_items_search_fts MATCH '" +
                                     expression + "') ORDER BY id;"));
  std::string joined;
  // The tool prints one id per line and sorts by id as `ours` is sorted, so the two texts can be
  // compared whole.
  for (const auto& id : ours) joined += id + "\n";
  EXPECT_EQ(out, joined);
}

// The search text of titles in scripts written without spaces (and a German compound) is cut as
// node's Intl.Segmenter cuts them.
TEST_F(AssetsProgram, SearchTextMatchesNodeWordSegments) {
  struct Case {
    const char* language;
    const char* title;
  };
  const Case cases[] = {{"ja", "東京タワーに行きました"},
                        {"zh-TW", "我們的銀行帳戶"},
                        // No interface language is Thai: Thai is cut by its dictionary in any language.
                        {"en", "บัญชีธนาคารของฉัน"},
                        {"de", "Straßenbahn-Fahrkarte für München"}};
  for (const auto& c : cases) {
    // The language is set before the record is created because the search text is cut while the
    // record is being written.
    ASSERT_EQ(ok("i18n.setUiLocale", {{"locale", c.language}}), true);
    const std::string id = create("note", c.title, {{"body", ""}})["id"];
    // Node gets the locale that the search code derives from the interface language, so both sides
    // segment by the same rules.
    const std::string segmenterLocale = core::vaults::searchSegmentLocale(c.language);
    // Under `node -e` the script's own arguments start at index 1. Pieces that are not words, such
    // as spaces and the hyphen in the German title, are filtered out, and `stdout.write` adds no
    // line feed that would spoil the comparison.
    const std::string script = "const [l,t]=process.argv.slice(1);process.stdout.write([...new Intl.Segmenter(l,"
                               "{granularity:'word'}).segment(t)].filter(s=>s.isWordLike).map(s=>s.segment).join(' '))";
    const std::string expected = run("node -e " + quoted(script) + " " + quoted(segmenterLocale) + " " + quoted(c.title));
    // The body is empty and there are no tags, so the search text is the cut title alone.
    EXPECT_EQ(sql("SELECT stx FROM asset_items WHERE id = ?", {id})[0][0], expected) << c.language;
  }
  ok("i18n.setUiLocale", {{"locale", "en"}});
}

}  // namespace
}  // namespace obx::app

namespace obx::app {
namespace {

// The detail pane's read goes through travel mode: a hidden record is missing, by category and by tag.
TEST_F(AssetsProgram, VisibleItemFollowsTravelMode) {
  // One record for each way of hiding: the note can be hidden by its category, the credential by
  // the tag assigned below.
  const std::string bank = create("note", "Bank note", {{"body", "x"}})["id"];
  const std::string mail = create("credential", "Mail", {{"username", "bob"}})["id"];
  addTag("11111111-1111-4111-8111-111111111111", "hidden");
  ok("tags.assignEntityTags", {{"entityType", "asset_item"}, {"entityId", mail}, {"tagIds", {"11111111-1111-4111-8111-111111111111"}}});
  EXPECT_EQ(ok("assets.getVisibleAssetItem", {{"id", bank}})["id"], bank);
  // An id that matches no record gives null rather than an error, the same answer as for a hidden
  // one.
  EXPECT_TRUE(ok("assets.getVisibleAssetItem", {{"id", "00000000-0000-4000-8000-000000000000"}}).is_null());
  // A record in the trash is no record to show; archived ones still are.
  const std::string trashed = create("note", "Old note", {{"body", "y"}})["id"];
  const std::string archived = create("note", "Kept note", {{"body", "z"}})["id"];
  ok("assets.trashAssetItem", {{"id", trashed}});
  ok("assets.archiveAssetItem", {{"id", archived}});
  EXPECT_TRUE(ok("assets.getVisibleAssetItem", {{"id", trashed}}).is_null());
  EXPECT_EQ(ok("assets.getVisibleAssetItem", {{"id", archived}})["id"], archived);

  struct Case {
    const char* name;
    Json patch;
    bool bankShown, mailShown;
  } cases[] = {
      {"categories", {{"travelModeEnabled", true}, {"travelModeFilterMode", "hide_categories"}, {"travelHiddenCategories", {"note"}}}, false, true},
      {"tags", {{"travelModeEnabled", true}, {"travelModeFilterMode", "hide_tags"}, {"travelHiddenTagIds", {"11111111-1111-4111-8111-111111111111"}}}, true, false},
      {"off", {{"travelModeEnabled", false}}, true, true},
  };
  for (const auto& c : cases) {
    onCore([&] {
      // The setting is changed while the program runs, and the very next read must follow it.
      engine().vaultMeta().updateVaultMeta(vaultId, c.patch);
      return 0;
    });
    EXPECT_EQ(!ok("assets.getVisibleAssetItem", {{"id", bank}}).is_null(), c.bankShown) << c.name;
    EXPECT_EQ(!ok("assets.getVisibleAssetItem", {{"id", mail}}).is_null(), c.mailShown) << c.name;
  }
}

// The panels of a shown record name no record travel mode hides: a hidden linked record is left out of
// its linked items, and a login's authenticator codes come from a shown authenticator only.
TEST_F(AssetsProgram, LinkPanelsLeaveOutWhatTravelModeHides) {
  // Authenticator records need their template pack, as bank records do.
  onCore([&] { return engine().templates().enableOfficialPack(vaultId, "obx-template-totp"); });
  const std::string login = create("credential", "Mail login", {{"username", "bob"}})["id"];
  const std::string note = create("note", "Safe code", {{"body", "x"}})["id"];
  const std::string card = create("credential", "Shop", {{"username", "ann"}})["id"];
  const std::string totp = create("totp", "Mail 2FA", {{"serviceName", "Mail"}, {"totpSecret", "JBFHX9CSUMMI2IFV"}})["id"];
  // Both links start from the login, so it has one linked note and one linked credential. The
  // authenticator is tied to it by a command of its own.
  for (const auto& other : {note, card}) ok("assets.createItemLink", {{"itemA", login}, {"itemB", other}});
  ok("otp.setTotpLinkedCredential", {{"totpItemId", totp}, {"credentialItemId", login}});
  // Reads the panel's titles in the order answered, so the cases below compare order as well as
  // content.
  const auto linkedTitles = [&] {
    std::vector<std::string> titles;
    for (const auto& linked : ok("assets.listLinkedItems", {{"itemId", login}})) titles.push_back(linked["title"]);
    return titles;
  };
  // An empty list turns travel mode off; any other list turns it on and hides those categories.
  const auto travel = [&](Json hidden) {
    onCore([&] {
      engine().vaultMeta().updateVaultMeta(
          vaultId, {{"travelModeEnabled", !hidden.empty()}, {"travelModeFilterMode", "hide_categories"}, {"travelHiddenCategories", hidden}});
      return 0;
    });
  };

  struct Case {
    const char* name;
    Json hidden;
    std::vector<std::string> linked;
    bool codesShown;
  } cases[] = {
      {"off", Json::array(), {"Safe code", "Shop"}, true},
      {"notes hidden", {"note"}, {"Shop"}, true},
      {"authenticators hidden", {"totp"}, {"Safe code", "Shop"}, false},
  };
  for (const auto& c : cases) {
    travel(c.hidden);
    EXPECT_EQ(linkedTitles(), c.linked) << c.name;
    // Null stands for no authenticator to show, which is why its title is compared only in the
    // cases that expect one.
    const Json codes = ok("otp.getLinkedTotpForCredential", {{"credentialItemId", login}});
    EXPECT_EQ(!codes.is_null(), c.codesShown) << c.name;
    if (c.codesShown) {
      EXPECT_EQ(codes["totpTitle"], "Mail 2FA") << c.name;
    }
  }
}

}  // namespace
}  // namespace obx::app
