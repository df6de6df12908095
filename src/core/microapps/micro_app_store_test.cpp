#include "core/microapps/micro_app_store.h"

#include <gtest/gtest.h>

#include "core/data/data_test_support.h"
#include "core/microapps/micro_app_signature.h"
#include "core/microapps/micro_app_test_support.h"

namespace obx::core::microapps {
namespace {

using namespace testing;
using data::testing_support::DataEnv;

const std::string kVault = "v1abc";

struct MicroAppStoreTest : ::testing::Test {
  DataEnv env;
  std::int64_t clock = 1700000000000;
  vaults::VaultMetaStore meta{env.client, [this] { return clock; }};
  MicroAppStore store{{env.layout, meta, [this] { return clock; }}};
  ScratchDir scratch;

  void SetUp() override {
    meta.upsertMetaSectionRaw(kVault, "identity",
                              Json{{"v", 1}, {"vaultId", kVault}, {"displayName", "Home"}, {"saltHex", "00ff"},
                                   {"createdAt", 1700000000000}});
  }

  std::filesystem::path appDir(const std::string& appId) const {
    return env.dir.path() / env.layout.vaultMicroAppBundleDir(kVault, appId);
  }

  // A bundle made with the zip tool from a folder of files.
  MicroAppFiles zipped(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string src = scratch / "src";
    std::filesystem::remove_all(src);
    std::string names;
    for (const auto& [path, bytes] : files) {
      writeFile(src + "/" + path, bytes);
      names += " '" + path + "'";
    }
    std::filesystem::remove(scratch / "b.obxapp");
    run("cd " + src + " && zip -q " + (scratch / "b.obxapp") + names);
    return unzipMicroAppBundle(readFile(scratch / "b.obxapp"));
  }

  std::vector<std::pair<std::string, std::string>> demoFiles() {
    const std::string page = kEntryHtml;
    Json m = validManifest(subresourceIntegrity(Bytes(page.begin(), page.end())));
    m["permissions"] = {"vault:status", "items:list:note", "items:create:note", "feed:read"};
    return {{"manifest.json", m.dump()}, {"index.html", page}, {"js/app.js", "console.log(1)\n"}};
  }
};

TEST_F(MicroAppStoreTest, InstallWritesTheBundleAndRecordsEveryPermission) {
  const auto result = store.stage(kVault, zipped(demoFiles()), std::nullopt, std::string("Demo"));
  ASSERT_TRUE(result.ok) << result.code;
  EXPECT_TRUE(result.warnUnsigned);
  EXPECT_EQ(result.toJson()["displayName"], "Demo");
  store.installStaged(kVault);
  EXPECT_FALSE(store.staged());

  for (const auto& [path, bytes] : demoFiles()) {
    run("cmp " + (scratch / ("src/" + path)) + " " + (appDir("demo-app") / path).string());
  }
  const Json records = store.listRecords(kVault);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["appId"], "demo-app");
  EXPECT_EQ(records[0]["manifestVersion"], "1.0.0");
  EXPECT_EQ(records[0]["installedAt"], clock);
  EXPECT_EQ(records[0]["grantedPermissions"], Json({"vault:status", "items:list:note", "items:create:note", "feed:read"}));
  EXPECT_EQ(records[0]["routes"], Json::array({{{"path", "/"}, {"label", "Demo"}}}));
  EXPECT_EQ(store.installedApps(), records);
  ASSERT_TRUE(store.readInstalledManifest(kVault, "demo-app"));
  EXPECT_EQ(store.readInstalledManifest(kVault, "demo-app")->id, "demo-app");

  const auto again = store.stage(kVault, zipped(demoFiles()), std::nullopt, std::nullopt);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.code, kAlreadyInstalled);
}

TEST_F(MicroAppStoreTest, UninstallRemovesFolderAndRecordOnly) {
  ASSERT_TRUE(store.stage(kVault, zipped(demoFiles()), std::nullopt, std::nullopt).ok);
  store.installStaged(kVault);
  meta.updateVaultMeta(kVault, Json{{"displayName", "Kept"}});
  store.uninstall(kVault, "demo-app");
  EXPECT_FALSE(std::filesystem::exists(appDir("demo-app")));
  EXPECT_TRUE(std::filesystem::exists(env.dir.path() / env.layout.vaultMicroAppsDir(kVault)));
  EXPECT_EQ(store.listRecords(kVault), Json::array());
  EXPECT_EQ(store.installedApps(), Json::array());
  EXPECT_FALSE(store.readInstalledManifest(kVault, "demo-app"));
  // Uninstalling what is not there changes nothing and does not fail.
  EXPECT_NO_THROW(store.uninstall(kVault, "demo-app"));
}

TEST_F(MicroAppStoreTest, APathOutsideTheFolderStagesButInstallsNothing) {
  zipped(demoFiles());
  writeFile(scratch / "make.py",
            "import zipfile, sys\n"
            "zf = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
            "for name in ['manifest.json', 'index.html', 'js/app.js']: zf.write(sys.argv[2] + '/' + name, name)\n"
            "zf.writestr('../x.js', b'evil')\n"
            "zf.close()\n");
  run("python3 " + (scratch / "make.py") + " " + (scratch / "dots.obxapp") + " " + (scratch / "src"));
  auto files = unzipMicroAppBundle(readFile(scratch / "dots.obxapp"));
  ASSERT_TRUE(files.find("../x.js"));
  ASSERT_TRUE(store.stage(kVault, std::move(files), std::nullopt, std::nullopt).ok);
  try {
    store.installStaged(kVault);
    FAIL() << "installed";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Invalid relative path.");
  }
  EXPECT_EQ(store.listRecords(kVault), Json::array());
  EXPECT_FALSE(std::filesystem::exists(appDir("demo-app")));
  EXPECT_FALSE(std::filesystem::exists(env.dir.path() / env.layout.vaultMicroAppsDir(kVault) / "x.js"));
}

TEST_F(MicroAppStoreTest, RecordsReadBackByTheRulesAndMissingBundlesCount) {
  ASSERT_TRUE(store.stage(kVault, zipped(demoFiles()), std::nullopt, std::nullopt).ok);
  store.installStaged(kVault);
  Json section = meta.getMetaSectionRaw(kVault, "prefs.microApps").value();
  section["apps"].push_back({{"appId", "wild"}, {"manifestVersion", "1"}, {"installedAt", 1},
                             {"grantedPermissions", {"vault:status", "items:*:note"}}});
  section["apps"].push_back({{"appId", "restored"}, {"manifestVersion", "1"}, {"installedAt", 1},
                             {"grantedPermissions", {"vault:status"}}});
  meta.upsertMetaSectionRaw(kVault, "prefs.microApps", section);
  const Json records = store.listRecords(kVault);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["appId"], "restored");

  // "restored" came with the vault's metadata but its files are not on this device.
  EXPECT_EQ(store.refresh(kVault), 1u);
  EXPECT_EQ(store.installedApps().size(), 2u);
  EXPECT_FALSE(store.bundleExists(kVault, "restored"));
  EXPECT_TRUE(store.bundleExists(kVault, "demo-app"));

  store.resetOnLock();
  EXPECT_EQ(store.installedApps(), Json::array());
}

TEST_F(MicroAppStoreTest, AStagedBundleIsDroppedByALockAndByARefusal) {
  ASSERT_TRUE(store.stage(kVault, zipped(demoFiles()), std::nullopt, std::nullopt).ok);
  store.resetOnLock();
  EXPECT_FALSE(store.staged());
  EXPECT_THROW(store.installStaged(kVault), Error);
  ASSERT_TRUE(store.stage(kVault, zipped(demoFiles()), std::nullopt, std::nullopt).ok);
  MicroAppFiles broken;
  broken.set("manifest.json", Bytes{'{'});
  EXPECT_FALSE(store.stage(kVault, std::move(broken), std::nullopt, std::nullopt).ok);
  EXPECT_FALSE(store.staged());
}

}  // namespace
}  // namespace obx::core::microapps
