#include "core/vaults/storage_errors.h"

#include <gtest/gtest.h>

#include <utility>

namespace obx::core::vaults {
namespace {

TEST(VaultStorageErrors, RecoveryErrorTexts) {
  const std::pair<const char*, bool> cases[] = {
      {"Vault schema v60 is newer than this app supports (v59); update the app", true},
      {"Vault schema v58 is outdated (current v59); recreate the vault database", true},
      {"file is not a database", true},
      {"Vault database could not be opened (SQLite 14)", true},
      {"Operation TIMED OUT", true},
      {"Incorrect master password.", false},
      {"Vault schema vx", false},
      {"disk I/O error", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(isLocalVaultStorageRecoveryError(text), expected) << text;
}

TEST(VaultStorageErrors, LocalizedMessages) {
  const std::string diskIo =
      "Local vault storage could not be opened on this device. Use Clear vault data below to reset this install, "
      "then try again.";
  const std::pair<const char*, std::string> cases[] = {
      {"Incorrect master password.", "Incorrect master password."},
      {"Unlock failed: INCORRECT MASTER PASSWORD", "Incorrect master password."},
      {"disk I/O error", diskIo},
      {"SQLite: Disk I/O Error while writing", diskIo},
      {"Vault database could not be opened (SQLite 14)", diskIo},
      {kRecoveryShareRequired,
       "This vault needs its recovery kit (or the device share of this device) to unlock on this device."},
      {"Default vault key wrap is missing.", "Default vault key wrap is missing."},
      {"", "Something went wrong."},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(localizedStorageErrorMessage(text, "en"), expected) << text;
  EXPECT_TRUE(isIncorrectPasswordError("incorrect master password"));
  EXPECT_FALSE(isIncorrectPasswordError("Incorrect PIN."));
  EXPECT_TRUE(isDiskIoError("DISK I/O ERROR"));
  EXPECT_FALSE(isDiskIoError("Vault database could not be opened (SQLite 26)"));
  // Another language gives its own text for the same failure.
  EXPECT_NE(localizedStorageErrorMessage("Incorrect master password.", "de"), "Incorrect master password.");
}

}  // namespace
}  // namespace obx::core::vaults
