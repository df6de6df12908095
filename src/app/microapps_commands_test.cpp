// Micro-apps through the command table, on a fresh vault: staging from bytes and from a picked file,
// installing with every permission, refusals, uninstalling, the lock, a vault whose metadata came
// without the apps' files, and the built-in sample.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/running_program_for_tests.h"
#include "core/microapps/micro_app_signature.h"
#include "core/microapps/micro_app_test_support.h"

namespace obx::app {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using namespace core::microapps::testing;

// Drives the micro-app commands as the page would, on a freshly started program whose home vault
// is unlocked and has the feature on. Tests build a bundle in the scratch folder, send it through
// the staging command and then install, refresh or remove it by vault id. A refused bundle is a
// normal answer with ok false and a code, so it is read through ok(), while a thrown core::Error
// is read through error(). vaultId is set in SetUp, and the helpers below depend on it.
struct MicroAppsProgram : ::testing::Test, testing::RunningProgram {
  MicroAppsProgram() : testing::RunningProgram(false) {}
  std::string vaultId;
  ScratchDir scratch;

  // GoogleTest runs TearDown after a skip or a fatal failure here too, so stop() is also called
  // when start() never ran.
  void SetUp() override {
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
    vaultId = createHomeVault();
    ok("session.acknowledgeRecoveryKit");
    ok("features.setFeatureEnabled", {{"featureId", "microApps"}, {"enabled", true}});
  }
  void TearDown() override { stop(); }

  fs::path appsDir() const { return dataDir.path() / "obx" / "vaults" / vaultId / "micro-apps"; }

  // A bundle made with the zip tool; `signed` adds a signature member.
  std::string bundle(bool withSignature = false) {
    // The manifest's integrity value is computed over the same text that is written as index.html
    // below; changing one without the other would make the bundle inconsistent.
    const std::string page = kEntryHtml;
    Json m = validManifest(core::microapps::subresourceIntegrity(Bytes(page.begin(), page.end())));
    m["permissions"] = {"vault:status", "items:list:note", "items:create:note", "items:update:a:b"};
    if (withSignature) m["signature"] = "c2lnbmF0dXJl";
    const std::string src = scratch / "src";
    // The folder is rebuilt for each bundle so that no earlier member slips in, and it stays on
    // disk afterwards because the tests compare installed files with it.
    fs::remove_all(src);
    writeFile(src + "/manifest.json", m.dump());
    writeFile(src + "/index.html", page);
    writeFile(src + "/css/app.css", "body{}\n");
    const std::string out = scratch / (withSignature ? "signed.obxapp" : "demo.obxapp");
    // zip updates an archive that already exists, so an old one has to go first.
    fs::remove(out);
    // Zipping from inside the folder puts manifest.json at the root of the archive.
    run("cd " + src + " && zip -q -r " + out + " manifest.json index.html css");
    return out;
  }
  Json stageBytes(const std::string& file) {
    return ok("microapps.stageMicroAppBundle", {{"vaultId", vaultId}, {"dataBase64", util::base64Encode(readFile(file))}});
  }
};

TEST_F(MicroAppsProgram, InstallRecordsEveryPermissionAndWritesTheBundle) {
  const Json staged = stageBytes(bundle());
  ASSERT_EQ(staged["ok"], true) << staged.dump();
  EXPECT_EQ(staged["warnUnsigned"], true);
  EXPECT_EQ(staged["manifest"]["id"], "demo-app");
  EXPECT_FALSE(staged.contains("files"));
  const Json apps = ok("microapps.installStagedMicroApp", {{"vaultId", vaultId}})["apps"];
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["grantedPermissions"],
            Json({"vault:status", "items:list:note", "items:create:note", "items:update:a:b"}));
  // cmp compares byte for byte with the folder the bundle was zipped from.
  for (const char* path : {"manifest.json", "index.html", "css/app.css"})
    run("cmp " + (scratch / (std::string("src/") + path)) + " " + (appsDir() / "demo-app" / path).string());
  EXPECT_EQ(ok("microapps.readInstalledManifest", {{"vaultId", vaultId}, {"appId", "demo-app"}})["version"], "1.0.0");

  // The id is already recorded, so staging is refused, and the refusal leaves nothing staged for
  // the install command that follows.
  const Json again = stageBytes(bundle());
  EXPECT_EQ(again, (Json{{"ok", false}, {"code", "already_installed"}}));
  EXPECT_EQ(error("microapps.installStagedMicroApp", {{"vaultId", vaultId}})["code"], "nothing_staged");
}

TEST_F(MicroAppsProgram, ASignedBundleFromAFileIsRefused) {
  const std::string file = bundle(true);
  EXPECT_EQ(error("microapps.stageMicroAppBundle", {{"vaultId", vaultId}, {"path", file}})["code"], "file_not_picked");
  // Before this check is set, the path is refused ahead of any reading; afterwards the same file
  // gets as far as its signature.
  engine().setPickedFileCheck([file](std::string_view path) { return path == file; });
  EXPECT_EQ(ok("microapps.stageMicroAppBundle", {{"vaultId", vaultId}, {"path", file}}),
            (Json{{"ok", false}, {"code", "signature_invalid"}}));
  // This text is valid Base64, so it passes the decoding step and fails as a bundle, with an
  // answer instead of an error.
  const Json garbage = ok("microapps.stageMicroAppBundle", {{"vaultId", vaultId}, {"dataBase64", "UEsDBAo="}});
  EXPECT_EQ(garbage["code"], "manifest_parse");
  EXPECT_EQ(garbage["field"], "bundle");
  EXPECT_EQ(ok("microapps.refreshMicroApps", {{"vaultId", vaultId}})["apps"], Json::array());
}

TEST_F(MicroAppsProgram, UninstallRemovesFilesAndRecordAndKeepsTheAppsNotes) {
  ASSERT_EQ(stageBytes(bundle())["ok"], true);
  ok("microapps.installStagedMicroApp", {{"vaultId", vaultId}});
  const std::string note =
      ok("assets.createAssetItem", {{"category", "note"}, {"title", "Made by the app"}, {"payload", Json::object()}})
          .value("id", "");
  EXPECT_EQ(ok("microapps.uninstallMicroApp", {{"vaultId", vaultId}, {"appId", "demo-app"}})["apps"], Json::array());
  EXPECT_FALSE(fs::exists(appsDir() / "demo-app"));
  EXPECT_EQ(ok("microapps.refreshMicroApps", {{"vaultId", vaultId}})["apps"], Json::array());
  EXPECT_EQ(ok("assets.getAssetItem", {{"id", note}})["title"], "Made by the app");
}

TEST_F(MicroAppsProgram, ALockEmptiesTheStateAndAMissingFolderIsCounted) {
  ASSERT_EQ(stageBytes(bundle())["ok"], true);
  ok("microapps.installStagedMicroApp", {{"vaultId", vaultId}});
  ASSERT_EQ(onCore([&] { return engine().microApps().installedApps().size(); }), 1u);
  ASSERT_EQ(stageBytes(bundle())["code"], "already_installed");

  // As on a device that received the vault's metadata without the apps' folder.
  fs::remove_all(appsDir());
  // The record lives in the vault's metadata, so the app is still listed and is counted once as
  // missing its files.
  const Json refreshed = ok("microapps.refreshMicroApps", {{"vaultId", vaultId}});
  EXPECT_EQ(refreshed["missingBundles"], 1);
  EXPECT_EQ(refreshed["apps"].size(), 1u);

  ok("session.lock");
  EXPECT_EQ(onCore([&] { return engine().microApps().installedApps().size(); }), 0u);
  EXPECT_EQ(error("microapps.refreshMicroApps", {{"vaultId", vaultId}})["code"], "vault_locked");
}

TEST_F(MicroAppsProgram, TheSampleInstalls) {
  const Json staged = ok("microapps.stageHelloMicroApp", {{"vaultId", vaultId}});
  ASSERT_EQ(staged["ok"], true) << staged.dump();
  EXPECT_EQ(staged["displayName"], "Hello");
  EXPECT_EQ(staged["manifest"]["id"], "obx-app-hello");
  ok("microapps.installStagedMicroApp", {{"vaultId", vaultId}});
  const fs::path hello = appsDir() / "obx-app-hello";
  const fs::path source = fs::path(OBX_SOURCE_DIR) / "web/static/fixtures/micro-apps/hello";
  // The sample must land in the vault's folder unchanged from the source tree.
  for (const char* name : {"manifest.json", "index.html", "app.js"})
    run("cmp " + (source / name).string() + " " + (hello / name).string());
}

TEST_F(MicroAppsProgram, AnOffFeatureRefusesEverything) {
  // The toggle is read on each call, so switching it off after SetUp takes effect for the next
  // command.
  ok("features.setFeatureEnabled", {{"featureId", "microApps"}, {"enabled", false}});
  EXPECT_EQ(error("microapps.stageHelloMicroApp", {{"vaultId", vaultId}})["code"], "feature_disabled");
}

}  // namespace
}  // namespace obx::app
