// The default vault, vault deletion and the install wipe through the command table, over a fresh
// application-data folder and the session's real credential store (a throw-away keyring under
// scripts/with-session), checked with secret-tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/commands.h"
#include "app/running_program_for_tests.h"
#include "app/engine_startup.h"
#include "core/data/app_data_layout.h"
#include "host/config.h"
#include "host/startup.h"
#include "platform/fs/temp_dir_for_tests.h"
#include "platform/testing/fake_backend.h"

namespace obx::app {
namespace {

using platform::Json;
using platform::testing::FakeBackend;
using platform::testing::invokeAndWait;
namespace fs = std::filesystem;

// Has to match the service name the program stores its secrets under. With a different name each
// keyring lookup would come back empty, and the checks that a secret is gone would pass without
// proving anything.
const std::string kService = std::string(core::data::kApplicationIdentifier) + ".silent-device-secret";

// The keyring items of one account, as secret-tool lists them ("" when there are none).
std::string keyringItems(const std::string& account) {
  // Error output is dropped, so a failed search looks the same as an empty one. Tests therefore
  // check that a secret is present before they check that it is gone.
  const std::string command = "secret-tool search --all service '" + kService + "' account '" + account + "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Looks for the account's name in the listing, so output that does not mention the account does
// not count as a hit.
bool keyringHas(const std::string& account) { return keyringItems(account).find(account) != std::string::npos; }

// ASSERT_EQ needs a function returning void, and when it fails it leaves only this helper; the
// calling test goes on.
void keyringClear(const std::string& account) {
  const std::string command = "secret-tool clear service '" + kService + "' account '" + account + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// The tests create it inside their bodies, so a skipped test never builds one. The additions show
// the program's state from within: the ids in the vault index, which can differ from the files in
// the vaults folder, and the active vault.
struct Program : testing::RunningProgram {
  fs::path vaultsDir() const { return dataDir.path() / "obx" / "vaults"; }
  std::vector<std::string> indexIds() {
    std::vector<std::string> ids;
    for (const auto& entry : engine().vaultIndex().listLocalVaultIndex()) ids.push_back(entry.id);
    return ids;
  }
  // An empty text stands for "no vault is active".
  std::string activeVault() { return engine().sessionParts().session().getActiveVaultId().value_or(""); }
};

// Binary mode keeps each byte, zeros included. A file that cannot be opened reads as empty, so a
// search in it fails the check instead of throwing.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct DefaultVaultCommands : ::testing::Test {
  void SetUp() override {
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
  }
};

TEST_F(DefaultVaultCommands, FirstStartProvisionsAndOpensTheDefaultVaultAgain) {
  Program program;
  // The page's address decides: on /create the command answers null and makes no vault, so the
  // next call is still the first to provision.
  EXPECT_EQ(program.ok("vaults.ensureDefaultVaultProvision", {{"url", "obx://localhost/create"}}), nullptr);
  const Json created = program.ok("vaults.ensureDefaultVaultProvision", {{"url", "obx://localhost/"}});
  ASSERT_TRUE(created.is_object()) << created;
  const std::string id = created["vaultId"];
  EXPECT_EQ(created["displayName"], "Default");
  // Compares the whole object, so a field added to the session state fails here as well as a
  // changed one.
  EXPECT_EQ(created["session"], (Json{{"unlocked", true},
                                      {"vaultId", id},
                                      {"displayName", "Default"},
                                      {"autoLockWarningVisible", false},
                                      {"autoLockWarningSeconds", 0},
                                      {"recoveryKitPending", false}}));
  EXPECT_EQ(program.activeVault(), id);
  const Json profiles = program.ok("vaults.getVaultProfiles");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0]["vaultKind"], "default");
  EXPECT_TRUE(keyringHas("default-vault:" + id));
  EXPECT_NE(readFile(program.dataDir.path() / "obx" / "device" / "silent-secret-index.json").find(id),
            std::string::npos);
  // A second call, and a restart, create nothing more.
  EXPECT_EQ(program.ok("vaults.ensureDefaultVaultProvision"), nullptr);

  program.stop();
  program.start();
  // A restart leaves the vault closed. The null answer that follows shows that provisioning
  // depends on a vault existing, not on one being open.
  EXPECT_EQ(program.activeVault(), "");
  EXPECT_EQ(program.ok("vaults.ensureDefaultVaultProvision"), nullptr);
  // One command opens the vault and answers with the new session state.
  const Json opened = program.ok("vaults.openDefaultVault", {{"vaultId", id}});
  // The session inside the answer must equal what getSessionState reports right afterwards, so the
  // page needs no second call.
  EXPECT_EQ(opened, (Json{{"result", "ok"},
                          {"vaultId", id},
                          {"displayName", "Default"},
                          {"session", program.ok("session.getSessionState")}}));
  EXPECT_EQ(program.ok("session.getSessionState")["unlocked"], true);
  EXPECT_EQ(program.activeVault(), id);
  EXPECT_EQ(program.ok("vaults.isBiometricUnlockAvailable"), false);
  EXPECT_EQ(program.error("vaults.enableDefaultVaultBiometric", {{"vaultId", id}, {"displayName", "Default"}}),
            (Json{{"code", "prf_unsupported"}, {"message", "Biometric unlock requires a browser with WebAuthn PRF support."}}));
  // The refused biometric switch must leave the device secret in place, since the vault is still
  // opened with it.
  EXPECT_TRUE(keyringHas("default-vault:" + id));

  // The secret removed outside the program: this vault no longer opens on this device.
  program.engine().sessionParts().session().lockVault("user");
  // The vault was locked just before, so the next open has to fetch the secret from the keyring
  // again and finds none.
  keyringClear("default-vault:" + id);
  EXPECT_EQ(program.error("vaults.openDefaultVault", {{"vaultId", id}}),
            (Json{{"code", "operation_failed"}, {"message", "Default vault device secret is not available on this device."}}));
  // A missing argument is answered with a plain text, while the engine's failure above comes as an
  // object with code and message.
  EXPECT_EQ(program.error("vaults.openDefaultVault", Json::object()),
            "invalid args `vaultId` for command `vaults.openDefaultVault`: command "
            "vaults.openDefaultVault missing required key vaultId");
  EXPECT_EQ(program.activeVault(), "");
}

// Vault files that cannot be opened are kept; the new default vault is made beside them.
TEST_F(DefaultVaultCommands, UnreadableVaultFilesSurviveFirstStart) {
  Program program;
  // Starts with the text and zero byte that open an SQLite file, so only what follows the header
  // text gives the damage away.
  static constexpr char kDamaged[] = "SQLite format 3\0 but damaged beyond the header";
  // The length is passed explicitly because a string made from the pointer alone would end at the
  // embedded zero; the 1 taken off is the literal's own terminator.
  const std::string damaged(kDamaged, sizeof kDamaged - 1);
  fs::create_directories(program.vaultsDir());
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the next command runs.
  std::ofstream(program.vaultsDir() / "v1damaged.db", std::ios::binary) << damaged;
  const Json created = program.ok("vaults.ensureDefaultVaultProvision", {{"url", "/"}});
  ASSERT_TRUE(created.is_object()) << created;
  EXPECT_EQ(readFile(program.vaultsDir() / "v1damaged.db"), damaged);
  // The damaged file stays on disk but gets no entry in the index, which lists just the new vault.
  EXPECT_EQ(program.indexIds(), std::vector<std::string>{created["vaultId"].get<std::string>()});
  EXPECT_EQ(program.activeVault(), created["vaultId"]);
}

TEST_F(DefaultVaultCommands, DeletingAndWipingLeaveNothingBehind) {
  Program program;
  const std::string first = program.ok("vaults.ensureDefaultVaultProvision")["vaultId"];
  // This is the device's only vault, so the page is warned in advance that deleting it brings a
  // new default vault.
  EXPECT_EQ(program.ok("vaults.getLocalDeleteWarningFlags", {{"vaultId", first}}),
            (Json{{"syncEnabled", false}, {"cloudRegistered", false}, {"willReprovisionDefault", true}}));

  // The only vault: it goes, and a new default vault takes its place.
  const Json deleted = program.ok("vaults.deleteLocalVault", {{"vaultId", first}});
  EXPECT_EQ(deleted["wasActive"], true);
  ASSERT_TRUE(deleted["reprovisioned"].is_object()) << deleted;
  const std::string second = deleted["reprovisioned"]["vaultId"];
  EXPECT_NE(second, first);
  EXPECT_FALSE(keyringHas("default-vault:" + first));
  EXPECT_TRUE(keyringHas("default-vault:" + second));
  // Both things named after the id have to go: the database file "<id>.db" and the folder "<id>".
  EXPECT_FALSE(fs::exists(program.vaultsDir() / (first + ".db")));
  EXPECT_FALSE(fs::exists(program.vaultsDir() / first));
  EXPECT_EQ(program.indexIds(), std::vector<std::string>{second});
  EXPECT_EQ(program.activeVault(), second);

  // Skipping the follow-up leaves the device empty.
  program.ok("vaults.deleteLocalVault", {{"vaultId", second}, {"skipEmptyDeviceFollowUp", true}});
  // The same delete as before, but with no replacement: index, keyring and session all end up
  // empty.
  EXPECT_TRUE(program.indexIds().empty());
  EXPECT_FALSE(keyringHas("default-vault:" + second));
  EXPECT_EQ(program.activeVault(), "");
  // Vault ids become file names, and from the vaults folder "../device" would lead to obx/device,
  // where the index of device secrets is kept. Such an id is refused as invalid.
  EXPECT_EQ(program.error("vaults.deleteLocalVault", {{"vaultId", "../device"}}),
            (Json{{"code", "operation_failed"}, {"message", "Invalid vault id."}}));

  // The install wipe: every vault, the "obx" folder and every device secret of the program.
  const std::string third = program.ok("vaults.ensureDefaultVaultProvision")["vaultId"];
  // Adds a secret of another kind directly to the store, so the wipe has to remove more than the
  // default vault's own.
  program.engine().sessionParts().secrets().set("share-dev-wrap", "share-dev:" + third, Bytes(32, 9));
  // The keyring account is the kind and the name joined by a colon. Seeing it here gives the later
  // check for its absence a meaning.
  ASSERT_TRUE(keyringHas("share-dev-wrap:share-dev:" + third));
  EXPECT_EQ(program.ok("vaults.clearLocalVaultInstallStorage"), nullptr);
  EXPECT_FALSE(keyringHas("default-vault:" + third));
  EXPECT_FALSE(keyringHas("share-dev-wrap:share-dev:" + third));
  EXPECT_FALSE(fs::exists(program.dataDir.path() / "obx"));
  EXPECT_TRUE(program.indexIds().empty());
  EXPECT_EQ(program.activeVault(), "");

  // The reloaded page provisions again.
  const Json fourth = program.ok("vaults.ensureDefaultVaultProvision");
  ASSERT_TRUE(fourth.is_object());
  EXPECT_TRUE(keyringHas("default-vault:" + fourth["vaultId"].get<std::string>()));
  // The keyring lies outside the test's data folder, so this last wipe also keeps the fourth
  // vault's secret from outliving the test.
  program.ok("vaults.clearLocalVaultInstallStorage");
  EXPECT_FALSE(keyringHas("default-vault:" + fourth["vaultId"].get<std::string>()));
}

// The page hands back an error value as it received it; its code decides, its message is only shown.
TEST_F(DefaultVaultCommands, StorageErrorTextsByCode) {
  Program program;
  const std::string diskIo =
      "Local vault storage could not be opened on this device. Use Clear vault data below to reset this install, "
      "then try again.";
  // One error value as the page holds it, the text to show for it, and whether the page should
  // offer recovery.
  struct Case {
    Json error;
    std::string shown;
    bool recovery;
  };
  // The cases come in contrasts. A disk_io_error gives the same text whatever its message says,
  // while the same message with a null code is shown as it stands. "file is not a database" asks
  // for recovery only with its code, and incorrect_password needs no message at all.
  const Case cases[] = {
      {{{"code", "disk_io_error"}, {"message", "disk I/O error"}}, diskIo, false},
      {{{"code", "disk_io_error"}, {"message", "reworded"}}, diskIo, false},
      {{{"code", nullptr}, {"message", "disk I/O error"}}, "disk I/O error", false},
      {{{"code", "not_a_database"}, {"message", "file is not a database"}}, "file is not a database", true},
      {{{"message", "file is not a database"}}, "file is not a database", false},
      {{{"code", "incorrect_password"}}, "Incorrect master password.", false},
  };
  for (const auto& c : cases) {
    // The locale goes into a copy, so the recovery check below gets the error exactly as listed.
    Json args = c.error;
    args["locale"] = "en";
    EXPECT_EQ(program.ok("vaults.localizedStorageErrorMessage", args), c.shown) << c.error;
    EXPECT_EQ(program.ok("vaults.isLocalVaultStorageRecoveryError", c.error), c.recovery) << c.error;
  }
}

TEST_F(DefaultVaultCommands, TheThresholdFlagFollowsTheMasterPassword) {
  Program program;
  const Json created = program.ok("vaults.ensureDefaultVaultProvision", {{"url", "obx://localhost/"}});
  ASSERT_TRUE(created.is_object()) << created;
  const std::string id = created["vaultId"];
  // A fresh default vault opens with its device secret alone, so both flags start out false.
  EXPECT_EQ(program.ok("session.getVaultFlags", {{"vaultId", id}}), (Json{{"isThresholdVault", false}, {"hasDeviceShare", false}}));

  // Setting a master password on the existing vault turns both flags on, under the same vault id.
  program.ok("session.enableDefaultVaultMasterPassword", {{"vaultId", id}, {"masterPassword", "correct horse 42!"}});
  // Flags only: nothing of the metadata reaches the page.
  EXPECT_EQ(program.ok("session.getVaultFlags", {{"vaultId", id}}), (Json{{"isThresholdVault", true}, {"hasDeviceShare", true}}));
}

}  // namespace
}  // namespace obx::app
