/*
 * Checks deletion, the install wipe and start-up recovery against a test environment with real
 * files, an observable secret store and a session that records its locks and unlocks. The first
 * group runs whole operations and looks at what is left on disk, in the index, in the secrets and
 * in the key-value store. The second group builds the state a stop would leave, opens a second
 * environment on it as the next start, and runs finishInterruptedVaultOperations there. Order is
 * checked through hooks such as onLock, onRemove and onRemoveAll, which look at files and marks at
 * the moment they are called.
 */
#include "core/vaults/vault_deletion.h"

#include <gtest/gtest.h>

#include "core/events/bus.h"
#include "core/vaults/vaults_test_support.h"

namespace obx::core::vaults {
namespace {

using testing_support::VaultsEnv;
namespace fs = std::filesystem;

// Records every published event beside the environment. The subscription captures this, so the
// destructor ends it before the members it writes to are destroyed.
struct VaultDeletionTest : ::testing::Test {
  VaultsEnv env;
  std::vector<std::string> published;  // "<type> <vaultId>"
  events::Unsubscribe unsubscribe = env.bus.subscribe([this](const events::VaultEventEnvelope& e) {
    published.push_back(std::string(e.type()) + " " + e.vaultId);
  });
  ~VaultDeletionTest() override { unsubscribe(); }

  // Returns an empty id when nothing was provisioned; the failed expectation is recorded but the
  // test goes on, so callers that depend on the id assert it themselves or fail later.
  std::string provisionDefault() {
    auto provisioned = env.defaults.ensureDefaultVaultProvision("/");
    EXPECT_TRUE(provisioned);
    return provisioned ? provisioned->vaultId : "";
  }
};

// Follows one deletion through all its effects: lock, events, files, secrets, preferences and the
// new default vault. The vault is given an attachment, a device-share secret and two preferences
// first, so that each kind of leftover would show.
TEST_F(VaultDeletionTest, DeletingTheOpenOnlyVaultLocksFirstLeavesNothingAndProvisionsANewOne) {
  const std::string id = provisionDefault();
  ASSERT_EQ(env.session.active, id);
  auto blobs = env.storage.getBlobStore();
  blobs->putBlob(id, "3f2b8c1e-1b2c-4d3e-8f4a-5b6c7d8e9f00", std::string("attachment"));
  env.secrets.set(VaultsEnv::kShareDevKind, VaultsEnv::shareDevKeyId(id), Bytes(32, 3));
  // A secret under another id, and below a preference without any vault id, show that removal is
  // limited to the deleted vault.
  env.secrets.set("default-vault", "v1other", Bytes(32, 4));
  auto kv = env.storage.getDeviceKvStore();
  kv->set("backup-path:" + id, "/home/me/backups");
  kv->set("local-edit:" + id + ":item1", "5");
  kv->set("obx-lock-on-hide", "1");
  env.meta.updateVaultMeta(id, {{"syncEnabled", true}});
  ASSERT_TRUE(fs::exists(env.dbFile(id)));

  // Sampled inside the lock, since after the call the file is gone either way and the order could
  // no longer be seen.
  bool filesPresentAtLock = false;
  env.session.onLock = [&] { filesPresentAtLock = fs::exists(env.dbFile(id)); };
  // Drops the events of the set-up, so the first two entries checked below come from the deletion
  // itself.
  published.clear();
  const auto result = env.deletion.deleteLocalVault(id);

  EXPECT_TRUE(result.wasActive);
  ASSERT_EQ(env.session.locks, std::vector<std::string>{"user"});
  EXPECT_TRUE(filesPresentAtLock);
  // At least two rather than exactly two, because provisioning the replacement vault may publish
  // events of its own after these.
  ASSERT_GE(published.size(), 2u);
  EXPECT_EQ(published[0], "VaultDeleted " + id);
  EXPECT_EQ(published[1], "LocalVaultIndexEntryRemoved " + id);

  // The empty suffix is the database itself; the others are the side files SQLite keeps beside it,
  // which would otherwise outlive the vault.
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

// With the follow-up skipped the session has seen one unlock only, the one from provisionDefault,
// which shows that no new vault was opened behind the caller's back.
TEST_F(VaultDeletionTest, SkippingTheFollowUpLeavesTheDeviceEmpty) {
  const std::string id = provisionDefault();
  env.deletion.deleteLocalVault(id, {.skipEmptyDeviceFollowUp = true});
  EXPECT_TRUE(env.index.listLocalVaultIndex().empty());
  EXPECT_TRUE(env.secrets.secrets.empty());
  EXPECT_EQ(env.session.unlocks.size(), 1u);
}

// The deleted vault is not the one the session holds, so there is no lock and no replacement,
// though its database is open in the SQL client and has to be closed before the file can go.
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
  // Deletion takes the attachments but leaves the micro-apps folder of the vault in place.
  EXPECT_TRUE(fs::exists(env.obxDir() / "vaults" / "v1work" / "micro-apps" / "app1" / "index.html"));
  const auto entries = env.index.listLocalVaultIndex();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, id);
  // Unlocking the remaining vault proves that its device secret was not taken along with the other
  // vault's.
  EXPECT_NO_THROW(env.defaults.unlockPasswordlessDefaultVault(id));
}

// A file that is not a database makes reading the vault fail. Deletion must still remove file,
// entry and secrets, which is why no step depends on opening it with success.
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
  // Covers a path that climbs out, an empty id, a climb hidden after a valid start and a blank
  // inside the id.
  for (const char* id : {"../obx", "", "v1/../x", "a b"}) {
    try {
      env.deletion.deleteLocalVault(id);
      ADD_FAILURE() << id;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Invalid vault id.") << id;
    }
  }
  // The refusal comes before any step, so the existing vault and the index file are unchanged.
  EXPECT_EQ(env.index.listLocalVaultIndex().size(), 1u);
  EXPECT_TRUE(fs::exists(env.obxDir() / "local-vault-index.json"));
}

// Walks the flags through three states: the only vault with sync on, a second vault with plain
// metadata, and a vault whose metadata cannot be read.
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
  // The client lets go of the database before its file is overwritten, so the next read has to
  // open the garbage.
  env.client.closeActiveVaultDb();
  VaultsEnv::writeFile(env.dbFile("v1work"), "garbage");
  EXPECT_EQ(env.deletion.getLocalDeleteWarningFlags("v1work"), (Json{{"willReprovisionDefault", true}}));
}

// The wipe has to leave no folder, secret or preference, and the same environment must be able to
// provision a vault afterwards.
TEST_F(VaultDeletionTest, InstallWipeLeavesNothingAndTheNextStartProvisions) {
  const std::string id = provisionDefault();
  env.index.createVaultRecord("Work", "v1work");
  env.secrets.set(VaultsEnv::kShareDevKind, VaultsEnv::shareDevKeyId("v1work"), Bytes(32, 3));
  env.storage.getDeviceKvStore()->set("obx-lock-on-hide", "1");
  // This file has no index entry, so it is never marked; it goes because the wipe removes the
  // whole vaults tree.
  VaultsEnv::writeFile(env.dbFile("v1garbage"), "garbage");
  // The lock writes to the vault it closes, as the session's security log does.
  env.session.onLock = [&] { env.meta.updateVaultMeta(id, {{"syncEnabled", false}}); };
  bool obxFolderAtSecretWipe = false;
  // The secrets are found through an index file in the obx folder, so that folder must still exist
  // when removeAll runs.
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


// What a stop may leave behind, and what the next start makes of it.
struct InterruptedWorkTest : VaultDeletionTest {
  // The name a database has while its vault is being created; committing renames it to the id with
  // ".db".
  std::filesystem::path stagedFile(const std::string& id) const {
    return env.obxDir() / "vaults" / (id + ".db-creating");
  }
  // Looks at the database under its final and its staged name together with side files, so one
  // call answers whether anything of the vault's database is left.
  bool anyVaultFile(const std::string& id) const {
    for (const char* suffix : {".db", ".db-wal", ".db-shm", ".db-writer-lock", ".db-creating", ".db-creating-wal"})
      if (fs::exists(env.obxDir() / "vaults" / (id + suffix))) return true;
    return false;
  }
};

// A creation stopped half-way is invisible in the index and in the events, and the next start
// removes its file, its secret and its mark.
TEST_F(InterruptedWorkTest, CreationIsListedOnlyOnceWholeAndTakenBackWhenAStopCutsItShort) {
  const std::string keep = provisionDefault();
  published.clear();

  // Stopped after its secret was stored, before the database was renamed into place.
  env.index.beginVaultCreation("Work", "v1work");
  env.secrets.set(VaultsEnv::kShareDevKind, VaultsEnv::shareDevKeyId("v1work"), Bytes(32, 7));
  EXPECT_TRUE(fs::exists(stagedFile("v1work")));
  EXPECT_FALSE(fs::exists(env.dbFile("v1work")));
  EXPECT_EQ(env.index.listLocalVaultIndex().size(), 1u);
  EXPECT_FALSE(env.index.getLocalVaultIndexEntry("v1work"));
  EXPECT_TRUE(published.empty());  // nothing is announced before the vault is whole

  // The second environment is built from the first and plays the part of the program after a
  // restart.
  VaultsEnv next(env);
  // One, not two: the pending entry is settled first and its staged file goes with it, so the
  // later search for staged databases finds nothing.
  EXPECT_EQ(next.deletion.finishInterruptedVaultOperations(), 1);
  EXPECT_FALSE(anyVaultFile("v1work"));
  EXPECT_EQ(next.secrets.find(VaultsEnv::kShareDevKind, VaultsEnv::shareDevKeyId("v1work")), nullptr);
  EXPECT_TRUE(next.index.listPendingVaultOperations().empty());
  ASSERT_EQ(next.index.listLocalVaultIndex().size(), 1u);
  EXPECT_EQ(next.index.listLocalVaultIndex()[0].id, keep);
  EXPECT_NO_THROW(next.defaults.unlockPasswordlessDefaultVault(keep));
  // The name is free again, and a second start finds nothing to do.
  EXPECT_NO_THROW(next.index.createVaultRecord("Work", "v1work"));
  EXPECT_EQ(VaultsEnv(next).deletion.finishInterruptedVaultOperations(), 0);
}

// Two leftovers that need opposite answers. v1lost has a staged file but no mark and is removed;
// v1home has its final file and a mark and becomes a listed vault.
TEST_F(InterruptedWorkTest, ATemporaryDatabaseWithoutItsMarkIsRemovedAndAWholeOneIsListed) {
  provisionDefault();
  // The mark never reached the index file.
  VaultsEnv::writeFile(stagedFile("v1lost"), "half");
  env.secrets.set("default-vault", "v1lost", Bytes(32, 1));
  // Renamed into place, stopped before the entry was listed.
  env.index.beginVaultCreation("Home", "v1home");
  env.meta.updateVaultMeta("v1home", {{"keyDid", "did:key:zHome"}, {"vaultKind", "password"}});
  env.client.commitStagedVaultDb("v1home");

  VaultsEnv next(env);
  // Two in all: v1home comes from the pending entries, v1lost from the search for staged
  // databases.
  EXPECT_EQ(next.deletion.finishInterruptedVaultOperations(), 2);
  EXPECT_FALSE(anyVaultFile("v1lost"));
  EXPECT_EQ(next.secrets.find("default-vault", "v1lost"), nullptr);
  const auto home = next.index.getLocalVaultIndexEntry("v1home");
  ASSERT_TRUE(home);
  // The name was given to beginVaultCreation, while key and kind were written to the vault's
  // metadata; the settled entry has to show all three.
  EXPECT_EQ(home->displayName, "Home");
  EXPECT_EQ(home->keyDid, "did:key:zHome");
  EXPECT_EQ(home->vaultKind, "password");
  EXPECT_TRUE(fs::exists(next.dbFile("v1home")));
}

// Everything a vault can own is put in place and only the mark is set, so whatever is missing at
// the end was removed by the recovery.
TEST_F(InterruptedWorkTest, AMarkedDeletionIsFinishedAtStart) {
  const std::string keep = provisionDefault();
  env.index.createVaultRecord("Work", "v1work");
  env.secrets.set(VaultsEnv::kShareDevKind, VaultsEnv::shareDevKeyId("v1work"), Bytes(32, 3));
  // A second share secret shows that every key id in the mark is followed, not just the usual one.
  env.secrets.set(VaultsEnv::kShareDevKind, "share-dev:v1work:2", Bytes(32, 4));
  env.secrets.set("default-vault", "v1work", Bytes(32, 5));
  env.storage.getDeviceKvStore()->set("backup-path:v1work", "/b");
  env.storage.getBlobStore()->putBlob("v1work", "3f2b8c1e-1b2c-4d3e-8f4a-5b6c7d8e9f00", std::string("a"));
  env.client.closeActiveVaultDb();
  VaultsEnv::writeFile(env.obxDir() / "vaults" / "v1work.db-writer-lock", "");

  // Stopped right after the mark: the vault is no longer listed, everything else is still there.
  env.index.markVaultDeletion("v1work", {VaultsEnv::shareDevKeyId("v1work"), "share-dev:v1work:2"});
  EXPECT_FALSE(env.index.getLocalVaultIndexEntry("v1work"));
  EXPECT_EQ(env.index.listLocalVaultIndex().size(), 1u);

  VaultsEnv next(env);
  // Healing never lists a vault that is being deleted, even from an index with nothing listed.
  next.index.removeLocalVaultIndex(keep);
  next.index.healLocalVaultIndexFromHostVaultFiles();
  EXPECT_FALSE(next.index.getLocalVaultIndexEntry("v1work"));
  // Puts the kept vault back after the healing check, so the recovery below starts with one listed
  // and one marked vault.
  next.index.upsertLocalVaultIndex({keep, "Default", 1, std::nullopt, "default", false});

  EXPECT_EQ(next.deletion.finishInterruptedVaultOperations(), 1);
  EXPECT_FALSE(anyVaultFile("v1work"));
  EXPECT_FALSE(fs::exists(next.obxDir() / "vaults" / "v1work" / "attachments"));
  for (const char* keyId : {"share-dev:v1work", "share-dev:v1work:2"})
    EXPECT_EQ(next.secrets.find(VaultsEnv::kShareDevKind, keyId), nullptr) << keyId;
  EXPECT_EQ(next.secrets.find("default-vault", "v1work"), nullptr);
  EXPECT_NE(next.secrets.find("default-vault", keep), nullptr);
  EXPECT_EQ(next.storage.getDeviceKvStore()->get("backup-path:v1work"), std::nullopt);
  EXPECT_TRUE(next.index.listPendingVaultOperations().empty());
  ASSERT_EQ(next.index.listLocalVaultIndex().size(), 1u);
  EXPECT_EQ(next.index.listLocalVaultIndex()[0].id, keep);
}

// Watches the order from inside the secret store: at each removal it notes whether the vault is
// marked and whether any database file is left.
TEST_F(InterruptedWorkTest, DeletionMarksFirstThenRemovesFilesThenSecretsThenTheEntry) {
  provisionDefault();
  env.index.createVaultRecord("Work", "v1work");
  env.secrets.set(VaultsEnv::kShareDevKind, VaultsEnv::shareDevKeyId("v1work"), Bytes(32, 3));
  env.secrets.set("default-vault", "v1work", Bytes(32, 4));
  std::vector<std::string> seen;
  env.secrets.onRemove = [&](const std::string& kind, const std::string& keyId) {
    // The hook fires for every removal; those for other vaults would disturb the expected list.
    if (keyId.find("v1work") == std::string::npos) return;
    bool marked = false;
    for (const auto& e : env.index.listPendingVaultOperations())
      marked = marked || (e.id == "v1work" && e.pendingOperation == kPendingDelete);
    seen.push_back(kind + " marked=" + std::to_string(marked) + " file=" + std::to_string(anyVaultFile("v1work")));
  };
  env.deletion.deleteLocalVault("v1work");
  // Both secrets are removed with the mark set and the files gone, the share secret before the
  // default-vault one. A mark of 0 here would mean that a stop could not be resumed.
  EXPECT_EQ(seen, (std::vector<std::string>{"share-dev-wrap marked=1 file=0", "default-vault marked=1 file=0"}));
  EXPECT_TRUE(env.index.listPendingVaultOperations().empty());
  EXPECT_FALSE(env.index.getLocalVaultIndexEntry("v1work"));
}

TEST_F(InterruptedWorkTest, InstallWipeMarksEveryVaultAndRemovesFilesBeforeSecrets) {
  const std::string id = provisionDefault();
  env.index.createVaultRecord("Work", "v1work");
  env.secrets.set(VaultsEnv::kShareDevKind, VaultsEnv::shareDevKeyId("v1work"), Bytes(32, 3));
  // When the wipe reaches the credential store, every vault is marked and its files are gone: a
  // stop there leaves nothing listed, and the next start finishes each marked deletion.
  bool listedAtSecretWipe = true;
  // Both flags start at the failing value, so the test also fails when the hook is never called.
  bool filesAtSecretWipe = true;
  std::size_t markedAtSecretWipe = 0;
  env.secrets.onRemoveAll = [&] {
    listedAtSecretWipe = !env.index.listLocalVaultIndex().empty();
    filesAtSecretWipe = anyVaultFile(id) || anyVaultFile("v1work");
    markedAtSecretWipe = env.index.listPendingVaultOperations().size();
  };
  env.deletion.clearLocalVaultInstallStorage();
  EXPECT_FALSE(listedAtSecretWipe);
  EXPECT_FALSE(filesAtSecretWipe);
  // The provisioned vault and Work, both still marked because the entries are purged only after
  // the secrets.
  EXPECT_EQ(markedAtSecretWipe, 2u);
}

// Storing the secret fails, so each attempt has to undo its own staged database and mark. Three
// rounds show that nothing piles up between attempts.
TEST_F(InterruptedWorkTest, ProvisioningWithoutACredentialStoreLeavesNothing) {
  env.secrets.unavailable = "Couldn't access platform secure storage: no Secret Service";
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_THROW(env.defaults.ensureDefaultVaultProvision("/"), Error);
    EXPECT_TRUE(env.index.listLocalVaultIndex().empty());
    EXPECT_TRUE(env.index.listPendingVaultOperations().empty());
    EXPECT_TRUE(env.index.listHostVaultDbIds().empty());
    EXPECT_TRUE(env.client.listStagedVaultDbIds().empty());
  }
  env.secrets.unavailable.clear();
  auto provisioned = env.defaults.ensureDefaultVaultProvision("/");
  ASSERT_TRUE(provisioned);
  // Exactly one database on disk, so the failed attempts left none behind and the retry after
  // recovery made a single vault.
  EXPECT_EQ(env.index.listHostVaultDbIds(), std::vector<std::string>{provisioned->vaultId});
}

}  // namespace
}  // namespace obx::core::vaults
