#include "core/session/vault_removal.h"

#include <gtest/gtest.h>

#include "core/util/error_codes.h"
#include "core/vaults/key_services.h"
#include "core/vaults/vaults_test_support.h"

namespace obx::core::session {
namespace {

namespace fs = std::filesystem;

// A provisioned vault whose database open is made to fail with a chosen storage code, as SQLite or
// the schema check would report it.
struct VaultRemovalTest : ::testing::Test {
  vaults::testing_support::VaultsEnv env;
  vaults::VaultKeyServices keyServices{env.meta, env.index, env.clock};
  keys::KeyServices keys = keyServices.services();
  std::string vaultId = provisionRemovalTarget();
  std::string failingCode;
  int opens = 0;
  VaultRemovalServices services{keys, env.index, env.deletion, [this](const std::string&) {
                                  ++opens;
                                  if (!failingCode.empty()) throw Error(failingCode, "sqlite says " + failingCode);
                                }};

  std::string provisionRemovalTarget() {
    auto provisioned = env.defaults.ensureDefaultVaultProvision("/");
    EXPECT_TRUE(provisioned);
    return provisioned ? provisioned->vaultId : "";
  }
  bool listed() {
    for (const auto& entry : env.index.listLocalVaultIndex())
      if (entry.id == vaultId) return true;
    return false;
  }
};

// A failure that may pass on the next try keeps the vault and its files: the password was never
// checked. Only storage that no retry will read is removed without it.
TEST_F(VaultRemovalTest, OnlyUnreadableStorageSkipsThePasswordCheck) {
  struct Case {
    const char* code;
    bool removed;
  };
  for (const Case& c : {Case{codes::kTimedOut, false}, Case{codes::kCannotOpen, false},
                        Case{codes::kDiskIoError, false}, Case{codes::kSchemaOutdated, true},
                        Case{codes::kSchemaTooNew, true}, Case{codes::kNotADatabase, true}}) {
    SCOPED_TRACE(c.code);
    failingCode = c.code;
    const int opensBefore = opens;
    if (c.removed) {
      const auto result = deleteLocalVaultWithMasterPassword(services, vaultId, "any password");
      EXPECT_FALSE(listed());
      EXPECT_FALSE(fs::exists(env.dbFile(vaultId)));
      // It was the only vault: the next case runs on the new default vault.
      ASSERT_TRUE(result.reprovisioned);
      vaultId = result.reprovisioned->vaultId;
      continue;
    }
    try {
      deleteLocalVaultWithMasterPassword(services, vaultId, "any password");
      ADD_FAILURE() << "removed without the password";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.what(), vaults::localizedStorageErrorMessage(c.code, std::string("sqlite says ") + c.code));
    }
    EXPECT_EQ(opens, opensBefore + 1);
    EXPECT_TRUE(listed());
    EXPECT_TRUE(fs::exists(env.dbFile(vaultId)));
  }
}

}  // namespace
}  // namespace obx::core::session
