// CSV import and template files through the engine's commands on a fresh data folder: a file read,
// drafted, partly deselected and imported in batches; a refused row; a stop between batches; the
// category change that keeps a login's values; user templates saved, exported and imported into a
// second vault.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/running_program_for_tests.h"

namespace obx::app {
namespace {

using platform::Json;

// Base of the CSV tests. SetUp starts the program and creates the vault "Home", and TearDown stops
// it again. The helpers send a CSV text through the same commands the page uses, or look at what
// an import left behind. sql() reads the vault's database directly, so a test can hold the stored
// rows against the totals a command answered.
struct CsvProgram : ::testing::Test, testing::RunningProgram {
  CsvProgram() : testing::RunningProgram(false) {}
  // Set once in SetUp and left alone by createVault, so sql() keeps reading "Home" even after a
  // test has created another vault.
  std::string vaultId;

  void SetUp() override {
    // A skip here leaves SetUp at once and the test body does not run, but googletest still calls
    // TearDown, so stop() must also cope with a program that was never started.
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
    vaultId = createVault("Home");
    ASSERT_FALSE(vaultId.empty());
  }
  void TearDown() override { stop(); }

  std::string createVault(const std::string& name) {
    return ok("session.createThresholdVaultWithPassword", {{"displayName", name}, {"masterPassword", "pw 1234"}})
        .value("vaultId", "");
  }
  Json sql(const std::string& query) {
    // Each row comes back as an array of column values, so callers pick a cell with [row][column];
    // a COUNT(*) is at [0][0].
    return onCore([&] { return engine().sqlClient().openVaultDb(vaultId).queryRows(query, Json::array()); });
  }
  // Hands the preset, rows and mapping of parseFile to buildDrafts unchanged, like a page that
  // accepts what was detected. A file with an incomplete mapping cannot go this way, because
  // buildDrafts refuses it.
  Json draftsOf(const std::string& csv, bool heuristics = false) {
    const Json parsed = ok("csvImport.parseFile", {{"text", csv}});
    return ok("csvImport.buildDrafts", {{"preset", parsed["preset"]},
                                        {"rows", parsed["rows"]},
                                        {"mapping", parsed["mapping"]},
                                        {"heuristics", heuristics}});
  }
  // The title must belong to exactly one stored item. Another count is recorded as a failure, and
  // with no row the answer is null, so that rows[0] is not read from an empty array.
  Json payloadOf(const std::string& title) {
    const Json rows = sql("SELECT id FROM asset_items WHERE tit = '" + title + "'");
    EXPECT_EQ(rows.size(), 1u) << title;
    if (rows.empty()) return nullptr;
    return ok("assets.decryptAssetPayload", {{"id", rows[0][0]}});
  }
};

std::string tenLogins() {
  // The text opens with a UTF-8 byte order mark right before the first header, orders the columns
  // its own way and adds one called Extra. The 1password-csv format is still expected to be
  // recognised from it.
  std::string csv = "\xEF\xBB\xBFNotes,Title,Password,URL,Username,Extra\r\n";
  // Counts from 1, so the draft at index n is "Login n+1": index 2 is "Login 3" with password
  // "pw3".
  for (int i = 1; i <= 10; ++i)
    csv += "note " + std::to_string(i) + ",Login " + std::to_string(i) + ",pw" + std::to_string(i) +
           ",https://site" + std::to_string(i) + ".example,user" + std::to_string(i) + ",x\r\n";
  return csv;
}

TEST_F(CsvProgram, TenDraftsThreeDeselectedInTwoBatches) {
  const Json parsed = ok("csvImport.parseFile", {{"text", tenLogins()}});
  EXPECT_EQ(parsed["detectedPreset"], "1password-csv");
  Json drafts = draftsOf(tenLogins());
  ASSERT_EQ(drafts.size(), 10u);
  // Indexes 1 and 4 fall into the first batch of five and index 8 into the second, so the batches
  // import 3 and 4 records and skip 2 and 1.
  for (int i : {1, 4, 8}) drafts[i]["selected"] = false;

  Json first = Json::array(), second = Json::array();
  for (std::size_t i = 0; i < drafts.size(); ++i) (i < 5 ? first : second).push_back(drafts[i]);
  // Without a batchId the command starts a new batch and needs the preset. The second call passes
  // only the id, since the preset is not read again for a known batch.
  const Json part = ok("csvImport.importDrafts", {{"preset", "1password-csv"}, {"drafts", first}});
  const std::string batchId = part.value("batchId", "");
  ASSERT_FALSE(batchId.empty());
  EXPECT_EQ(part["importedCount"], 3);
  ok("csvImport.importDrafts", {{"batchId", batchId}, {"drafts", second}});
  const Json result = ok("csvImport.finishImport", {{"batchId", batchId}, {"cancelled", false}});
  // The totals cover both calls: 3 + 4 imported, 2 + 1 skipped.
  EXPECT_EQ(result["importedCount"], 7);
  EXPECT_EQ(result["skippedCount"], 3);
  EXPECT_EQ(result["errors"], Json::array());
  EXPECT_EQ(result["cancelled"], false);

  EXPECT_EQ(sql("SELECT COUNT(*) FROM asset_items")[0][0], 7);
  const Json origins = sql("SELECT source, source_detail_json FROM asset_item_origin");
  ASSERT_EQ(origins.size(), 7u);
  for (const auto& origin : origins) {
    EXPECT_EQ(origin[0], "csv_import");
    const Json detail = Json::parse(origin[1].get<std::string>());
    // Records from both calls carry the same batch id, the one the first answer gave.
    EXPECT_EQ(detail["importBatchId"], batchId);
    EXPECT_EQ(detail["importer"], "1password");
  }
  // The activity entry belongs to finishImport, so two importDrafts calls still leave just one.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM vault_security_activity_log WHERE event_type = 'import_csv_completed'")[0][0], 1);
  EXPECT_EQ(payloadOf("Login 3")["password"], "pw3");

  // A second look at the same file warns about every title now in the vault.
  const Json again = draftsOf(tenLogins());
  EXPECT_EQ(again[0]["warnings"][0]["kind"], "duplicate_title");
  EXPECT_EQ(again[0]["warnings"][0]["otherTitle"], "Login 1");
  // "Login 2" was deselected and never stored, so its draft has nothing to collide with.
  EXPECT_TRUE(again[1]["warnings"].empty());
  // finishImport takes the batch out of the map, so its id is unknown from then on.
  EXPECT_EQ(errorOf("csvImport.finishImport", {{"batchId", batchId}, {"cancelled", false}}),
            "Unknown import batch \"" + batchId + "\"");
}

TEST_F(CsvProgram, RefusedRowIsListedAndAStopKeepsEarlierRecords) {
  Json drafts = draftsOf(tenLogins());
  drafts[2]["category"] = "no-such-category";
  Json first = Json::array({drafts[0], drafts[1], drafts[2], drafts[3]});
  const Json part = ok("csvImport.importDrafts", {{"preset", "1password-csv"}, {"drafts", first}});
  // A refused row does not end the batch: of four drafts the third fails, and the fourth, which
  // comes after it, is still imported.
  EXPECT_EQ(part["importedCount"], 3);
  ASSERT_EQ(part["errors"].size(), 1u);
  // Row numbers count from 1 and leave out the header, so the draft at index 2 is row 3.
  EXPECT_EQ(part["errors"][0]["rowNumber"], 3);
  EXPECT_FALSE(part["errors"][0].value("message", "").empty());
  // The page stops here: the batch ends cancelled, the records made stay.
  const Json result = ok("csvImport.finishImport", {{"batchId", part["batchId"]}, {"cancelled", true}});
  EXPECT_EQ(result["cancelled"], true);
  EXPECT_EQ(result["importedCount"], 3);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM asset_items")[0][0], 3);
}

TEST_F(CsvProgram, FileChecks) {
  EXPECT_EQ(errorOf("csvImport.parseFile", {{"text", "title,username,password,url,notes\r\n"}}),
            "No data rows found in this file.");
  // One byte more than 10 * 1024 * 1024. The size is checked before parsing; otherwise this text,
  // which has no data rows, would be answered with csv_no_rows.
  EXPECT_EQ(error("csvImport.parseFile", {{"text", std::string(10485761, 'a')}})["code"], "csv_file_too_large");
  const Json manual = ok("csvImport.parseFile", {{"text", "title,username,password,url\nA,b,c,d\n"}});
  EXPECT_TRUE(manual["detectedPreset"].is_null());
  // With no format recognised, parseFile falls back to generic-credential and marks the title
  // column as skipped with -1. Sent on as it is, that mapping makes buildDrafts stop before it
  // looks at the vault.
  EXPECT_EQ(manual["mapping"]["title"], -1);
  EXPECT_EQ(errorOf("csvImport.buildDrafts", {{"preset", "generic-credential"},
                                              {"rows", manual["rows"]},
                                              {"mapping", manual["mapping"]},
                                              {"heuristics", false}}),
            "Map all required columns before continuing.");
}

// Moving a login draft to bank changes only its category: the stored record keeps the username,
// password and URL (as fields of their own, not copied into the notes). Applying a bank suggestion
// builds the bank fields and drops the login's password instead of writing it into the notes.
TEST_F(CsvProgram, CategoryChangesKeepEveryValueAndSuggestionsDropThePassword) {
  // The bank template has to be enabled first: without it changeDraftCategory throws
  // template_disabled and applySuggestions hands the draft back unchanged.
  ok("templates.enableOfficialPack", {{"packId", "obx-template-bank"}});
  const Json drafts = draftsOf(
      "title,username,password,url,notes\n"
      "Home router,admin,s3cret,https://router.example,\n"
      "My savings,acct-1,pin-9,https://bank.example,main\n",
      true);
  ASSERT_EQ(drafts.size(), 2u);
  const Json moved = ok("csvImport.changeDraftCategory", {{"draft", drafts[0]}, {"category", "bank"}});
  EXPECT_EQ(moved["category"], "bank");
  EXPECT_EQ(moved["payload"], drafts[0]["payload"]);
  EXPECT_EQ(moved["payload"]["password"], "s3cret");

  const Json applied = ok("csvImport.applySuggestions", {{"drafts", Json::array({drafts[1]})}});
  EXPECT_EQ(applied[0]["category"], "bank");
  EXPECT_EQ(applied[0]["payload"]["bankName"], "My savings");
  EXPECT_EQ(applied[0]["payload"]["accountNumber"], "acct-1");
  // The URL is kept by adding it to the existing note on a line of its own.
  EXPECT_EQ(applied[0]["payload"].value("notes", ""), "main\nhttps://bank.example");
  // Searches the whole draft as text, so the password is found in whatever field it might have
  // ended up.
  EXPECT_EQ(applied[0].dump().find("pin-9"), std::string::npos) << applied[0];
  EXPECT_FALSE(applied[0].contains("suggestedCategory"));

  const Json result = ok("csvImport.finishImport",
                         {{"batchId", ok("csvImport.importDrafts", {{"preset", "1password-csv"},
                                                                    {"drafts", Json::array({moved, applied[0]})}})["batchId"]},
                          {"cancelled", false}});
  EXPECT_EQ(result["importedCount"], 2);
  const Json stored = payloadOf("Home router");
  EXPECT_EQ(stored.value("username", ""), "admin");
  EXPECT_EQ(stored.value("password", ""), "s3cret");
  EXPECT_EQ(stored.value("url", ""), "https://router.example");
  EXPECT_EQ(stored.value("notes", "").find("s3cret"), std::string::npos);
  EXPECT_EQ(payloadOf("My savings").dump().find("pin-9"), std::string::npos);
}

TEST_F(CsvProgram, UserTemplateExportedAndImportedIntoASecondVault) {
  const Json input{{"slug", "pet-record"},
                   {"label", "Pet record"},
                   {"description", ""},
                   {"fields", Json::array({{{"type", "title"}, {"label", "Name"}, {"required", true}},
                                           {{"type", "notes"}, {"label", "Vet notes"}}})}};
  // Changes a copy, so the valid input is still there for the save that follows.
  Json reserved = input;
  reserved["slug"] = "note";
  EXPECT_EQ(errorOf("userTemplates.saveUserCategoryTemplate", {{"template", reserved}, {"mode", "create"}}),
            "Slug \"note\" is reserved for a built-in template");
  ok("userTemplates.saveUserCategoryTemplate", {{"template", input}, {"mode", "create"}});
  const Json file = ok("userTemplates.exportCategoryTemplateFile", {{"slug", "pet-record"}});
  EXPECT_EQ(file["fileName"], "pet-record.obxtpl");
  EXPECT_EQ(file["mediaType"], "application/vnd.obx.template+json");

  ok("assets.createAssetItem", {{"category", "pet-record"}, {"title", "Rex"}, {"payload", {{"notes", "shots"}}}});
  const Json refused = ok("userTemplates.deleteUserCategoryTemplate", {{"slug", "pet-record"}});
  // The refusal is an ordinary answer with a reason, not an error, which is why the call goes
  // through ok().
  EXPECT_EQ(refused["deleted"], false);
  EXPECT_NE(refused.value("reason", "").find("1 item(s)"), std::string::npos);

  // The commands below act on this new vault, while the item "Rex" stays behind in "Home".
  const std::string second = createVault("Office");
  ASSERT_NE(second, vaultId);
  const Json imported = ok("userTemplates.importTemplateArtifactFile", {{"text", file["text"]}});
  EXPECT_EQ(imported["kind"], "categoryTemplate");
  EXPECT_EQ(imported["categoryRow"]["slug"], "pet-record");
  EXPECT_EQ(ok("templates.resolveCategoryTemplate", {{"slug", "pet-record"}})["label"], "Pet record");
  // No item here uses the category, so the same delete that was refused in "Home" now succeeds.
  EXPECT_EQ(ok("userTemplates.deleteUserCategoryTemplate", {{"slug", "pet-record"}})["deleted"], true);
}

}  // namespace
}  // namespace obx::app
