// How storage and unlock failures read to the user: the catalogue text for the failures the
// screens know (a wrong password, a missing recovery share, local storage that cannot be opened),
// the failure's own text otherwise. Also which failures mean that a vault's storage is broken
// beyond an unlock retry, for which screens offer removing the vault or wiping the install.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace obx::core::vaults {

inline constexpr const char* kRecoveryShareRequired = "Import a recovery kit (.obxrecovery) to unlock on this device.";

// Outdated or foreign database, refused schema version, open failure, time-out.
bool isLocalVaultStorageRecoveryError(std::string_view message);
// Contains "incorrect master password" in any letter case.
bool isIncorrectPasswordError(std::string_view message);
// "disk I/O error" in any letter case, or "Vault database could not be opened (SQLite 14)".
bool isDiskIoError(std::string_view message);
// The text to show for a failure, in `locale` (the current language by default); an empty
// message reads "Something went wrong.".
std::string localizedStorageErrorMessage(std::string_view message, const std::optional<std::string>& locale = {});

}  // namespace obx::core::vaults
