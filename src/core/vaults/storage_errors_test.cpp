/*
 * Pins down how storage failures are classified and worded. A table runs each code and message
 * through the two recovery checks and both overloads of the message function, and separate checks
 * cover the password and disk predicates. A second test covers other languages and the fallback
 * for an unknown one.
 */
#include "core/vaults/storage_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace obx::core::vaults {
namespace {

// Must equal the English catalogue text word for word, since the tests compare the whole string.
const std::string kDiskIo =
    "Local vault storage could not be opened on this device. Use Clear vault data below to reset this install, then "
    "try again.";

// Every failure is classified by its code: the same code under any wording gives the same answers,
// and a message that merely reads like a known failure (without its code) is shown as it is.
TEST(VaultStorageErrors, ClassifiedByCodeWhateverTheWording) {
  struct Case {
    // Codes are spelled out here instead of taken from the constants, so changing a constant's
    // value makes a row fail.
    std::string code;
    std::string message;
    bool recovery;
    bool unreadable;    // removed without a password check
    // A row whose message is also empty must name its text here, because the fallback would
    // otherwise expect an empty string.
    std::string shown;  // empty: the message itself
  };
  // Several codes appear twice with different wording, and several known wordings appear with an
  // empty code. Together they show that the code decides and the text does not. A new code needs a
  // row here with both flags.
  const Case cases[] = {
      {"schema_outdated", "Vault schema v58 is outdated (current v59); recreate the vault database", true, true, ""},
      {"schema_outdated", "Die Datenbank ist veraltet.", true, true, ""},
      {"schema_too_new", "Vault schema v60 is newer than this app supports (v59); update the app", true, true, ""},
      {"not_a_database", "error returned from database: (code: 26) file is not a database", true, true, ""},
      {"not_a_database", "reworded by a later SQLite", true, true, ""},
      {"cannot_open", "error returned from database: (code: 14) unable to open database file", true, false, kDiskIo},
      {"timed_out", "pool timed out while waiting for an open connection", true, false, ""},
      {"timed_out", "no connection in time", true, false, ""},
      {"disk_io_error", "error returned from database: (code: 10) disk I/O error", false, false, kDiskIo},
      {"disk_io_error", "write failed", false, false, kDiskIo},
      {"incorrect_password", "Incorrect master password.", false, false, "Incorrect master password."},
      {"incorrect_password", "Wrong password, try again", false, false, "Incorrect master password."},
      {"recovery_share_required", kRecoveryShareRequired, false, false,
       "This vault needs its recovery kit (or the device share of this device) to unlock on this device."},
      {"database_corrupt", "error returned from database: (code: 11) database disk image is malformed", false, false, ""},
      // Texts that read like known failures but carry no such code change nothing.
      {"", "Recovery kit is outdated. Export a new kit after password rotation.", false, false, ""},
      {"", "Device share is outdated. Import a current recovery kit or rotate on the original device.", false, false, ""},
      {"", "Incorrect master password.", false, false, ""},
      {"", "disk I/O error", false, false, ""},
      {"", "Vault database could not be opened (SQLite 14)", false, false, ""},
      {"biometric_timed_out", "The operation timed out.", false, false, ""},
      {"", "", false, false, "Something went wrong."},
      {"sql_error", "", false, false, "Something went wrong."},
  };
  for (const auto& c : cases) {
    // Names the row in a failure report, since all rows share the same assertions.
    SCOPED_TRACE(c.code + ": " + c.message);
    EXPECT_EQ(isLocalVaultStorageRecoveryError(c.code), c.recovery);
    EXPECT_EQ(isUnreadableVaultStorageError(c.code), c.unreadable);
    EXPECT_EQ(localizedStorageErrorMessage(c.code, c.message, "en"), c.shown.empty() ? c.message : c.shown);
    // The overload taking an Error must agree with the one above, which shows that it passes on
    // both the code and the text.
    EXPECT_EQ(localizedStorageErrorMessage(Error(c.code, c.message), "en"), c.shown.empty() ? c.message : c.shown);
  }
  EXPECT_TRUE(isIncorrectPasswordError("incorrect_password"));
  // The message text given in place of a code must not match.
  EXPECT_FALSE(isIncorrectPasswordError("Incorrect master password."));
  EXPECT_TRUE(isDiskIoError("cannot_open"));
  EXPECT_FALSE(isDiskIoError("database_corrupt"));
}

TEST(VaultStorageErrors, KnownFailuresInTheChosenLanguage) {
  // Only a difference from the English text is checked, so the translations can be reworded
  // without breaking this test.
  EXPECT_NE(localizedStorageErrorMessage("incorrect_password", "Incorrect master password.", "de"),
            "Incorrect master password.");
  EXPECT_NE(localizedStorageErrorMessage("disk_io_error", "disk I/O error", "fr"), kDiskIo);
  // An unknown language reads as English.
  EXPECT_EQ(localizedStorageErrorMessage("disk_io_error", "disk I/O error", "xx"), kDiskIo);
}

}  // namespace
}  // namespace obx::core::vaults
