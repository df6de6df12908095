// What a local client holding the token may send that the engine must refuse with a code, writing
// nothing: vault ids that name no vault, oversized texts, references to what does not exist.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/running_program_for_tests.h"
#include "core/assets/attachments.h"
#include "core/imports/csv_import.h"
#include "core/util/text_limits.h"
#include "platform/browser/loopback_server.h"
#include "core/util/encoding.h"

namespace obx::app {
namespace {

using platform::Json;

// The names of the files under the program's vaults folder.
std::set<std::string> vaultFiles(const std::filesystem::path& dataDir) {
  // A sorted set makes two listings comparable whatever order the folder returns its entries in.
  std::set<std::string> names;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an end iterator, so a missing vaults
  // folder reads as an empty set instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(dataDir / "obx" / "vaults", ec))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(HostileInput, ReadsOfAVaultThatDoesNotExistCreateNothing) {
  testing::RunningProgram program;
  // One real vault is listed first, so a refusal below is about the unknown id and not about an
  // empty index. The assertion after it also proves that the listing looks in the right folder.
  program.engine().vaultIndex().createVaultRecord("Home", "v1home");
  const auto before = vaultFiles(program.dataDir.path());
  ASSERT_TRUE(before.count("v1home.db"));

  const std::vector<std::string> commands = {
      "features.refreshFeatureToggles", "session.getDuressPinSettings", "session.getSecurityOverview",
      "session.getVaultFlags",          "vaults.getLocalDeleteWarningFlags", "vaults.openDefaultVault",
  };
  // A short and a long id, both with the "v1" start of the real one, so neither is refused merely
  // for lacking that prefix.
  for (const std::string madeUp : {"v1madeUp", "v1zzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"}) {
    for (const auto& command : commands) {
      const Json error = program.error(command, {{"vaultId", madeUp}});
      EXPECT_EQ(error.value("code", ""), "vault_not_found") << command << ": " << error.dump();
    }
  }
  // The whole set is compared, not just the made-up names, so a side file left next to a database
  // would fail the test too.
  EXPECT_EQ(vaultFiles(program.dataDir.path()), before);
  // The listed vault still answers.
  EXPECT_EQ(program.ok("session.getVaultFlags", {{"vaultId", "v1home"}}), Json({{"isThresholdVault", false}, {"hasDeviceShare", false}}));
}

// The engine's own reads of a vault whose database is gone (a listed vault whose file was removed)
// refuse instead of creating an empty database under its name.
TEST(HostileInput, OpeningAMissingDatabaseIsRefused) {
  testing::RunningProgram program;
  // The error is turned into JSON inside the call, so the comparison can run on the test's side.
  // Null means the open succeeded, which fails the comparison below.
  const Json error = program.onCore([&] {
    try {
      program.engine().sqlClient().openVaultDb("v1gone");
      return Json(nullptr);
    } catch (const core::Error& e) {
      return Json{{"code", e.code()}, {"message", e.what()}};
    }
  });
  EXPECT_EQ(error, Json({{"code", "vault_not_found"}, {"message", "No local vault found."}}));
  EXPECT_FALSE(vaultFiles(program.dataDir.path()).count("v1gone.db"));
}

// The bridge's body limit takes the largest commands the page sends, at their own limits and as JSON
// writes them: an attachment as Base64 with the longest file name, escaped to twice its length, and a
// CSV file whose every character JSON escapes.
TEST(HostileInput, TheBodyLimitFitsTheLargestCommands) {
  const std::uint64_t limit = platform::LoopbackLimits{}.maxBodyBytes;
  // Sizes are worked out at each limit. Base64 writes 4 characters for every started group of 3
  // bytes, hence (n + 2) / 3 * 4: 5 bytes give 7 / 3 = 2 groups, so 8 characters. A quote or a
  // line break becomes two characters in JSON, so the CSV bodies are a little over twice
  // kCsvMaxBytes.
  const std::vector<std::pair<const char*, Json>> largest = {
      {"attachment",
       {{"cmd", "attachments.addAttachmentFromBytes"},
        {"args",
         {{"assetItemId", "0b9e7c36-5f0a-4d7e-9a4e-1b2c3d4e5f60"},
          {"fileName", std::string(core::kMaxFileNameBytes, '"')},
          {"mimeType", "application/pdf"},
          {"dataBase64", std::string((core::assets::kMaxAttachmentBytes + 2) / 3 * 4, 'A')}}}}},
      {"CSV file of quotes", {{"cmd", "csvImport.parseFile"}, {"args", {{"text", std::string(core::imports::kCsvMaxBytes, '"')}}}}},
      {"CSV file of line breaks",
       {{"cmd", "csvImport.parseFile"}, {"args", {{"text", std::string(core::imports::kCsvMaxBytes, '\n')}}}}},
  };
  // dump() gives the text with its escapes, so the size compared is that of the body as sent, not
  // of the strings in memory.
  for (const auto& [name, body] : largest) EXPECT_LE(body.dump().size(), limit) << name;
  // Well under what the server once took (256 MiB), which a hostile body made it parse for seconds.
  EXPECT_LE(limit, 3 * core::imports::kCsvMaxBytes);
}

// A vault with one record, unlocked, for the refusals below.
struct VaultProgram : ::testing::Test, testing::RunningProgram {
  // False leaves the program unstarted; SetUp starts it, after it has decided whether the test can
  // run at all.
  VaultProgram() : testing::RunningProgram(false) {}
  std::string vaultId;
  std::string itemId;
  std::string tagId;

  void SetUp() override {
    // The skip returns from SetUp before anything is started, and GoogleTest then leaves out the
    // test body.
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
    vaultId = createHomeVault();
    ASSERT_FALSE(vaultId.empty());
    // The credential that the refusals refer to. If creation gives no id, value() yields an empty
    // string and the assertion below stops the test, since cases built on an empty id would be
    // refused for the wrong reason.
    itemId = ok("assets.createAssetItem",
                {{"category", "credential"}, {"title", "Mail"}, {"payload", {{"username", "alice@example.com"}}}})
                 .value("id", "");
    tagId = ok("tags.ensureTagByName", {{"name", "Work"}}).value("id", "");
    ASSERT_FALSE(itemId.empty());
    ASSERT_FALSE(tagId.empty());
  }
  // GoogleTest calls this after a skipped SetUp as well, so stop() is also reached for a program
  // that was never started.
  void TearDown() override { stop(); }

  // Everything a refused command might have written: the vault's rows, the device's files and
  // the vault files.
  Json written() {
    // The rows are read through onCore, where the engine's database sessions are used; the files
    // further down are read directly by the test.
    Json out = onCore([&] {
      Json rows = Json::object();
      const auto session = engine().sqlClient().openVaultDb(vaultId);
      // A new refusal case whose command writes to another table needs that table added here, or a
      // stray write would go unnoticed.
      for (const char* table : {"asset_items", "asset_attachments", "vault_tag_assignments", "vault_tags",
                                "health_finding_dismissals", "asset_recent_access", "asset_pins",
                                "category_templates", "template_display_presets", "vault_meta"}) {
        rows[table] = session.queryRows(std::string("SELECT * FROM ") + table);
      }
      return rows;
    });
    // Preferences may still wait in memory. Without the flush, a value wrongly accepted might not
    // be in the file yet, and the comparison would miss it.
    engine().deviceKv().flush();
    for (const char* file : {"obx/device/prefs.json", "obx/local-vault-index.json"}) {
      // A file that does not exist reads as an empty string, so one that appears between two
      // snapshots with any content shows up as a difference.
      std::ifstream in(dataDir.path() / file, std::ios::binary);
      out[file] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    Json files = Json::array();
    for (const auto& name : vaultFiles(dataDir.path())) files.push_back(name);
    out["vault files"] = files;
    return out;
  }
};

TEST_F(VaultProgram, OversizedTextsAndDanglingReferencesAreRefusedBeforeAnyWrite) {
  // One byte over the limit of 255 that the cases name.
  const std::string longTitle(256, 't');
  // Only the PDF signature, matching the declared type, so that the name or the field is the one
  // thing wrong in each attachment case.
  const std::string pdf = util::base64Encode(Bytes{'%', 'P', 'D', 'F', '-'});
  const auto attach = [&](const std::string& name) {
    return Json{{"assetItemId", itemId}, {"fileName", name}, {"mimeType", "application/pdf"}, {"dataBase64", pdf}};
  };
  // Starts from an acceptable file name and varies only the field, so the refusal has to come from
  // the field check.
  const auto fieldAttach = [&](const std::string& field) {
    Json args = attach("front.pdf");
    args["fieldTypeId"] = field;
    return args;
  };
  // Shaped like a real id but belonging to nothing, so it passes the form check and must fail at
  // the lookup with a "not found" code. The 129-character id below must fail earlier, with
  // "id_invalid".
  const std::string missing = "00000000-0000-4000-8000-000000000000";
  const std::string longId(129, 'i');
  // The label has 201 bytes, one over the limit of 200, while the rest of the template is kept
  // plain.
  const Json longLabelTemplate{{"slug", "pet-record"},
                               {"label", std::string(201, 'l')},
                               {"fields", Json::array({{{"type", "title"}, {"label", "Name"}, {"required", true}}})}};
  // The copy gets a short label of its own, so only the label of its first field is too long;
  // otherwise this case would repeat the one before it.
  Json longFieldLabel = longLabelTemplate;
  longFieldLabel["label"] = "Pet";
  longFieldLabel["fields"][0]["label"] = std::string(201, 'l');

  // The name appears only in failure output; the command and its arguments are sent, and the code
  // is the one the engine must answer with.
  struct Case {
    const char* name;
    std::string command;
    Json args;
    std::string code;
  };
  // Each case breaks one rule. The long attachment name is 252 + 4 = 256 bytes, and the large
  // payload passes 512 KiB because its body alone fills it before the JSON around it. Texts with a
  // NUL are given an explicit length (7 and 6), since a plain literal would end at the NUL. Where
  // a list mixes a real tag with a missing one, the whole request must be refused, not half
  // applied.
  const std::vector<Case> cases = {
      {"title over 255 bytes", "assets.createAssetItem",
       {{"category", "note"}, {"title", longTitle}, {"payload", Json::object()}}, "title_too_long"},
      {"title changed to over 255 bytes", "assets.updateAssetItem", {{"id", itemId}, {"patch", {{"title", longTitle}}}},
       "title_too_long"},
      {"draft title over 255 bytes", "drafts.saveAssetItemDraft",
       {{"itemId", itemId}, {"category", "credential"}, {"title", longTitle}, {"payload", Json::object()}},
       "title_too_long"},
      {"payload over 512 KiB", "assets.createAssetItem",
       {{"category", "note"}, {"title", "Big"}, {"payload", {{"body", std::string(512 * 1024, 'b')}}}},
       "payload_too_large"},
      {"attachment named by an absolute path", "attachments.addAttachmentFromBytes", attach("/etc/passwd"),
       "file_name_invalid"},
      {"attachment name with NUL", "attachments.addAttachmentFromBytes", attach(std::string("a\0b.pdf", 7)),
       "file_name_invalid"},
      {"attachment name over 255 bytes", "attachments.addAttachmentFromBytes", attach(std::string(252, 'n') + ".pdf"),
       "file_name_invalid"},
      {"field attachment under an empty field", "attachments.replaceFieldAttachment", fieldAttach(""),
       "attachment_field_invalid"},
      {"field attachment under a path", "attachments.replaceFieldAttachment", fieldAttach("../../etc/passwd"),
       "attachment_field_invalid"},
      {"field attachment under a text field", "attachments.replaceFieldAttachment", fieldAttach("username"),
       "attachment_field_invalid"},
      {"field attachment under a huge id", "attachments.replaceFieldAttachment", fieldAttach(std::string(70000, 'f')),
       "attachment_field_invalid"},
      {"record created with a tag that does not exist", "assets.createAssetItem",
       {{"category", "note"}, {"title", "Tagged"}, {"payload", Json::object()}, {"tagIds", {missing}}}, "tag_not_found"},
      {"record created with a tag id that is no id", "assets.createAssetItem",
       {{"category", "note"}, {"title", "Tagged"}, {"payload", Json::object()}, {"tagIds", {"../t"}}}, "id_invalid"},
      {"record given a tag that does not exist", "assets.updateAssetItem",
       {{"id", itemId}, {"patch", {{"tagIds", {tagId, missing}}}}}, "tag_not_found"},
      {"tag on a record that does not exist", "tags.assignEntityTags",
       {{"entityType", "asset_item"}, {"entityId", missing}, {"tagIds", {tagId}}}, "asset_not_found"},
      {"tag on an id that is no id", "tags.assignEntityTags",
       {{"entityType", "asset_item"}, {"entityId", longId}, {"tagIds", {tagId}}}, "id_invalid"},
      {"tag id that is no id", "tags.assignEntityTags",
       {{"entityType", "asset_item"}, {"entityId", itemId}, {"tagIds", {longId}}}, "id_invalid"},
      {"tag on a contact that does not exist", "tags.assignEntityTags",
       {{"entityType", "secure_contact"}, {"entityId", missing}, {"tagIds", {tagId}}}, "tag_entity_not_found"},
      {"dismissal of a record that does not exist", "health.dismissHealthFinding",
       {{"assetItemId", missing}, {"findingKind", "weak_password"}}, "asset_not_found"},
      {"dismissal of an id that is no id", "health.dismissHealthFinding",
       {{"assetItemId", longId}, {"findingKind", "weak_password"}}, "id_invalid"},
      {"recent access with an empty id", "quickAccess.noteRecentAccess", {{"assetItemId", ""}}, "id_invalid"},
      {"recent access with a blank id", "quickAccess.noteRecentAccess", {{"assetItemId", " "}}, "id_invalid"},
      {"recent access of a record that does not exist", "quickAccess.noteRecentAccess", {{"assetItemId", missing}},
       "asset_not_found"},
      {"pin of a record that does not exist", "quickAccess.setItemPinned", {{"assetItemId", missing}, {"pinnedNow", false}},
       "asset_not_found"},
      {"template label over 200 bytes", "userTemplates.saveUserCategoryTemplate",
       {{"template", longLabelTemplate}, {"mode", "create"}}, "template_invalid"},
      {"template field label over 200 bytes", "userTemplates.saveUserCategoryTemplate",
       {{"template", longFieldLabel}, {"mode", "create"}}, "template_invalid"},
      {"device preference over 16 KiB", "device.writePreference",
       {{"key", "obx-lock-on-app-background"}, {"value", std::string(16 * 1024 + 1, 'p')}}, "preference_too_large"},
      {"vault name with NUL", "session.createThresholdVaultWithPassword",
       {{"displayName", std::string("Home\0x", 6)}, {"masterPassword", "pw-2"}}, "vault_name_invalid"},
      {"vault name with an escape sequence", "vaults.renameLocalVaultDisplayName",
       {{"vaultId", vaultId}, {"name", "\x1b[2J\x1b[31mOwned"}}, "vault_name_invalid"},
  };
  // Taken after SetUp has made the vault, record and tag, so those rows are part of the baseline.
  const Json before = written();
  for (const auto& c : cases) {
    // "this->" is required: the variable being declared already hides the method of the same name
    // in its own initializer.
    const Json error = this->error(c.command, c.args);
    // value() throws on JSON that is not an object, so such an answer is compared as its dumped
    // text and fails with a readable message. The output is cut at 300 characters because some
    // inputs are huge.
    EXPECT_EQ(error.is_object() ? error.value("code", "") : error.dump(), c.code) << c.name << ": " << error.dump().substr(0, 300);
  }
  // One comparison covers every case. A difference shows that some refused command wrote
  // something, but not which; running the cases singly finds it.
  EXPECT_EQ(written(), before);
}

// A lock leaves nothing of what the unlocked vault showed in the engine: no list rows, no search
// text, no health findings (which name records by title).
TEST_F(VaultProgram, LockEmptiesTheCachesThatHoldTitles) {
  // The password "password" is there to give the scan something to report; without a finding, the
  // check after the lock would prove little.
  ok("assets.updateAssetItem", {{"id", itemId}, {"patch", {{"payload", {{"username", "alice@example.com"}, {"password", "password"}}}}}});
  // Fills the list rows and the search text in the engine's store, two of the things the lock has
  // to empty.
  const Json listed = ok("vaults.resetAndLoadAssetList", {{"filters", {{"textQuery", "Mail"}}}});
  ASSERT_EQ(listed["rows"].size(), 1u) << listed.dump();
  ok("health.startHealthScan");
  // The command returns while the scan is still running in turns on the engine strand, so the test
  // polls for the result. A scan that never produces one fails here after 30 seconds instead of
  // hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!onCore([&] { return engine().assets().health().result().has_value(); })) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the health scan did not end";
  }
  // Makes sure there were titles to forget: a result without findings would pass the later check
  // without showing anything.
  ASSERT_FALSE(onCore([&] { return engine().assets().health().result()->findings.empty(); }));

  ok("session.lock");
  // Read from the engine itself and not through commands: the health commands that return the
  // state require an unlocked vault, so after the lock they could not show what is still held.
  const Json left = onCore([&] {
    auto& store = engine().activeVaultStore();
    return Json{{"rows", store.getAssetListRows().size()},
                {"textQuery", store.getAssetListFilters().textQuery},
                {"counts", store.getCategoryCounts().size()},
                {"health", engine().assets().health().result().has_value()}};
  });
  // Zero rows alone would not do. The search text, the category counts and the health result are
  // held separately, and each must be gone.
  EXPECT_EQ(left, Json({{"rows", 0}, {"textQuery", ""}, {"counts", 0}, {"health", false}}));
}

// Failures inside the engine reach the page as codes with the engine's own text: never SQLite's
// message or a library's exception text.
TEST_F(VaultProgram, InternalTextsStayInside) {
  // Both presets are valid JSON of the wrong shape, an array and an object whose "source" is a
  // number, to provoke a failure while the preset is being read.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"userTemplates.exportDisplayPresetFile", {{"preset", Json::array({1, 2})}}},
      {"userTemplates.exportDisplayPresetFile", {{"preset", {{"presetId", "p"}, {"label", "L"}, {"source", 5}}}}},
  };
  for (const auto& [command, args] : cases) {
    const Json error = this->error(command, args);
    // Stops here if the command succeeded or answered without an error object, since the value()
    // calls below would throw on anything else.
    ASSERT_TRUE(error.is_object()) << command << ": " << error.dump();
    EXPECT_FALSE(error.value("code", "").empty()) << error.dump();
    const std::string message = error.value("message", "");
    // The JSON library puts "json.exception" in the text of its exceptions, so finding it would
    // mean that what() was passed on unchanged.
    EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
    EXPECT_EQ(message.find("error returned from database"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace obx::app
