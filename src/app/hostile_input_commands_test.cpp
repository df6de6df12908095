// What a local client holding the token may send that the engine must refuse with a code, writing
// nothing: vault ids that name no vault, oversized texts, references to what does not exist.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/running_program_for_tests.h"

namespace obx::app {
namespace {

using platform::Json;

// The names of the files under the program's vaults folder.
std::set<std::string> vaultFiles(const std::filesystem::path& dataDir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dataDir / "obx" / "vaults", ec))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(HostileInput, ReadsOfAVaultThatDoesNotExistCreateNothing) {
  testing::RunningProgram program;
  program.engine().vaultIndex().createVaultRecord("Home", "v1home");
  const auto before = vaultFiles(program.dataDir.path());
  ASSERT_TRUE(before.count("v1home.db"));

  const std::vector<std::string> commands = {
      "features.refreshFeatureToggles", "session.getDuressPinSettings", "session.getSecurityOverview",
      "session.getVaultFlags",          "vaults.getLocalDeleteWarningFlags", "vaults.openDefaultVault",
  };
  for (const std::string madeUp : {"v1madeUp", "v1zzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"}) {
    for (const auto& command : commands) {
      const Json error = program.error(command, {{"vaultId", madeUp}});
      EXPECT_EQ(error.value("code", ""), "vault_not_found") << command << ": " << error.dump();
    }
  }
  EXPECT_EQ(vaultFiles(program.dataDir.path()), before);
  // The listed vault still answers.
  EXPECT_EQ(program.ok("session.getVaultFlags", {{"vaultId", "v1home"}}), Json({{"isThresholdVault", false}}));
}

// The engine's own reads of a vault whose database is gone (a listed vault whose file was removed)
// refuse instead of creating an empty database under its name.
TEST(HostileInput, OpeningAMissingDatabaseIsRefused) {
  testing::RunningProgram program;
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

}  // namespace
}  // namespace obx::app
