#include "core/vaults/vault_deletion.h"

#include <gtest/gtest.h>

#include "core/events/bus.h"
#include "core/vaults/vaults_test_support.h"

namespace obx::core::vaults {
namespace {

using testing_support::VaultsEnv;
namespace fs = std::filesystem;

struct VaultDeletionTest : ::testing::Test {
  VaultsEnv env;
  std::vector<std::string> published;  // "<type> <vaultId>"
  events::Unsubscribe unsubscribe = env.bus.subscribe([this](const events::VaultEventEnvelope& e) {
    published.push_back(std::string(e.type()) + " " + e.vaultId);
  });
  ~VaultDeletionTest() override { unsubscribe(); }

  std::string provisionDefault() {
    auto provisioned = env.defaults.ensureDefaultVaultProvision("/");
    EXPECT_TRUE(provisioned);
    return provisioned ? provisioned->vaultId : "";
  }
};

TEST_F(VaultDeletionTest, DeletingTheOpenOnlyVaultLocksFirstLeavesNothingAndProvisionsANewOne) {
  const std::string id = provisionDefault();
  ASSERT_EQ(env.session.active, id);
  auto blobs = env.storage.getBlobStore();
  blobs->putBlob(id, "3f2b8c1e-1b2c-4d3e-8f4a-5b6c7d8e9f00", std::string("attachment"));
  env.secrets.set(VaultsEnv::kShareDevKind, VaultsEnv::shareDevKeyId(id), Bytes(32, 3));
  env.secrets.set("default-vault", "v1other", Bytes(32, 4));
  auto kv = env.storage.getDeviceKvStore();
  kv->set("backup-path:" + id, "/home/me/backups");
  kv->set("local-edit:" + id + ":item1", "5");
  kv->set("obx-lock-on-hide", "1");
  env.meta.updateVaultMeta(id, {{"syncEnabled", true}});
  ASSERT_TRUE(fs::exists(env.dbFile(id)));

  bool filesPresentAtLock = false;
  env.session.onLock = [&] { filesPresentAtLock = fs::exists(env.dbFile(id)); };
  published.clear();
  const auto result = env.deletion.deleteLocalVault(id);

  EXPECT_TRUE(result.wasActive);
  ASSERT_EQ(env.session.locks, std::vector<std::string>{"user"});
  EXPECT_TRUE(filesPresentAtLock);
  ASSERT_GE(published.size(), 2u);
  EXPECT_EQ(published[0], "VaultDeleted " + id);
  EXPECT_EQ(published[1], "LocalVaultIndexEntryRemoved " + id);

  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    EXPECT_FALSE(fs::exists(env.obxDir() / "vaults" / (id + ".db" + suffix))) << suffix;
  EXPECT_FALSE(fs::exists(env.obxDir() / "vaults" / id));
  EXPECT_EQ(env.secrets.find(kDefaultVaultSecretKind, id), nullptr);
  EXPECT_EQ(env.secrets.find(VaultsEnv::kShareDevKind, VaultsEnv::shareDevKeyId(id)), nullptr);
  EXPECT_NE(env.secrets.find("default-vault", "v1other"), nullptr);
  EXPECT_EQ(kv->get("backup-path:" + id), std::nullopt);
  EXPECT_EQ(kv->get("local-edit:" + id + ":item1"), std::nullopt);
  EXPECT_EQ(kv->get("obx-lock-on-hide"), "1");

  // The device is never left without a vault.
  ASSERT_TRUE(result.reprovisioned);
  EXPECT_NE(result.reprovisioned->vaultId, id);
  const auto entries = env.index.listLocalVaultIndex();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, result.reprovisioned->vaultId);
  EXPECT_EQ(entries[0].vaultKind, "default");
  EXPECT_EQ(env.session.active, result.reprovisioned->vaultId);
}

TEST_F(VaultDeletionTest, SkippingTheFollowUpLeavesTheDeviceEmpty) {
  const std::string id = provisionDefault();
  env.deletion.deleteLocalVault(id, {.skipEmptyDeviceFollowUp = true});
  EXPECT_TRUE(env.index.listLocalVaultIndex().empty());
  EXPECT_TRUE(env.secrets.secrets.empty());
  EXPECT_EQ(env.session.unlocks.size(), 1u);
}

TEST_F(VaultDeletionTest, DeletingAnotherVaultKeepsTheSessionAndMicroApps) {
  const std::string id = provisionDefault();
  env.index.createVaultRecord("Work", "v1work");
  env.storage.getBlobStore()->putBlob("v1work", "3f2b8c1e-1b2c-4d3e-8f4a-5b6c7d8e9f00", std::string("a"));
  VaultsEnv::writeFile(env.obxDir() / "vaults" / "v1work" / "micro-apps" / "app1" / "index.html", "<p>");
  env.client.openVaultDb("v1work");
  ASSERT_TRUE(env.client.getActiveVaultId());

  const auto result = env.deletion.deleteLocalVault("v1work");
  EXPECT_FALSE(result.wasActive);
  EXPECT_FALSE(result.reprovisioned);
  EXPECT_TRUE(env.session.locks.empty());
  EXPECT_EQ(env.session.active, id);
  EXPECT_FALSE(env.client.getActiveVaultId());  // whatever was open is closed
  EXPECT_FALSE(fs::exists(env.dbFile("v1work")));
  EXPECT_FALSE(fs::exists(env.obxDir() / "vaults" / "v1work" / "attachments"));
  EXPECT_TRUE(fs::exists(env.obxDir() / "vaults" / "v1work" / "micro-apps" / "app1" / "index.html"));
  const auto entries = env.index.listLocalVaultIndex();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, id);
  EXPECT_NO_THROW(env.defaults.unlockPasswordlessDefaultVault(id));
}

TEST_F(VaultDeletionTest, UnopenableVaultIsDeletedToo) {
  const std::string id = provisionDefault();
  env.client.closeActiveVaultDb();
  VaultsEnv::writeFile(env.dbFile(id), "garbage");
  env.deletion.deleteLocalVault(id, {.skipEmptyDeviceFollowUp = true});
  EXPECT_FALSE(fs::exists(env.dbFile(id)));
  EXPECT_TRUE(env.index.listLocalVaultIndex().empty());
  EXPECT_TRUE(env.secrets.secrets.empty());
}

TEST_F(VaultDeletionTest, RefusesWhatIsNotAVaultId) {
  provisionDefault();
  for (const char* id : {"../obx", "", "v1/../x", "a b"}) {
    try {
      env.deletion.deleteLocalVault(id);
      ADD_FAILURE() << id;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Invalid vault id.") << id;
    }
  }
  EXPECT_EQ(env.index.listLocalVaultIndex().size(), 1u);
  EXPECT_TRUE(fs::exists(env.obxDir() / "local-vault-index.json"));
}

TEST_F(VaultDeletionTest, WarningFlags) {
  const std::string id = provisionDefault();
  env.meta.updateVaultMeta(id, {{"syncEnabled", true}, {"cloudRegisteredAt", 1700000000001}});
  EXPECT_EQ(env.deletion.getLocalDeleteWarningFlags(id),
            (Json{{"syncEnabled", true}, {"cloudRegistered", true}, {"willReprovisionDefault", true}}));

  env.index.createVaultRecord("Work", "v1work");
  EXPECT_EQ(env.deletion.getLocalDeleteWarningFlags("v1work"),
            (Json{{"syncEnabled", false}, {"cloudRegistered", false}, {"willReprovisionDefault", false}}));

  // Metadata that cannot be read: only whether a new default vault would follow.
  env.deletion.deleteLocalVault(id, {.skipEmptyDeviceFollowUp = true});
  env.client.closeActiveVaultDb();
  VaultsEnv::writeFile(env.dbFile("v1work"), "garbage");
  EXPECT_EQ(env.deletion.getLocalDeleteWarningFlags("v1work"), (Json{{"willReprovisionDefault", true}}));
}

TEST_F(VaultDeletionTest, InstallWipeLeavesNothingAndTheNextStartProvisions) {
  const std::string id = provisionDefault();
  env.index.createVaultRecord("Work", "v1work");
  env.secrets.set(VaultsEnv::kShareDevKind, VaultsEnv::shareDevKeyId("v1work"), Bytes(32, 3));
  env.storage.getDeviceKvStore()->set("obx-lock-on-hide", "1");
  VaultsEnv::writeFile(env.dbFile("v1garbage"), "garbage");
  // The lock writes to the vault it closes, as the session's security log does.
  env.session.onLock = [&] { env.meta.updateVaultMeta(id, {{"syncEnabled", false}}); };
  bool obxFolderAtSecretWipe = false;
  env.secrets.onRemoveAll = [&] { obxFolderAtSecretWipe = fs::exists(env.obxDir() / "local-vault-index.json"); };

  env.deletion.clearLocalVaultInstallStorage();
  EXPECT_EQ(env.session.locks, std::vector<std::string>{"user"});
  EXPECT_TRUE(obxFolderAtSecretWipe);
  EXPECT_TRUE(env.secrets.secrets.empty());
  EXPECT_FALSE(fs::exists(env.obxDir()));
  EXPECT_TRUE(env.index.listLocalVaultIndex().empty());
  EXPECT_TRUE(env.index.getVaultProfiles().empty());
  EXPECT_FALSE(env.client.getActiveVaultId());

  auto next = env.defaults.ensureDefaultVaultProvision("/");
  ASSERT_TRUE(next);
  EXPECT_NE(next->vaultId, id);
  EXPECT_EQ(env.index.listLocalVaultIndex().size(), 1u);
  EXPECT_EQ(env.storage.getDeviceKvStore()->get("obx-lock-on-hide"), std::nullopt);
}

}  // namespace
}  // namespace obx::core::vaults
