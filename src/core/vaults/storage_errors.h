// How storage and unlock failures read to the user: the catalogue text for the failures the
// screens know (a wrong password, a missing recovery share, local storage that cannot be opened),
// the failure's own text otherwise. Also which failures mean that a vault's storage is broken
// beyond an unlock retry, for which screens offer removing the vault or wiping the install.
// Failures are told apart by their code (obx::codes), never by their text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/util/error.h"

namespace obx::core::vaults {

inline constexpr const char* kRecoveryShareRequired = "Import a recovery kit (.obxrecovery) to unlock on this device.";

// Outdated, too new or foreign database, a database file that cannot be opened, a time-out.
bool isLocalVaultStorageRecoveryError(std::string_view code);
// Storage that no retry will read: an outdated, too new or foreign database. A time-out or a file
// that could not be opened this time is not among them.
bool isUnreadableVaultStorageError(std::string_view code);
bool isIncorrectPasswordError(std::string_view code);
// Local storage that fails to read or write, or whose database file cannot be opened.
bool isDiskIoError(std::string_view code);
// The text to show for a failure, in `locale` (the current language by default): the catalogue text
// for the codes above, else `message`; no message reads "Something went wrong.".
std::string localizedStorageErrorMessage(std::string_view code, std::string_view message,
                                         const std::optional<std::string>& locale = {});
inline std::string localizedStorageErrorMessage(const Error& error, const std::optional<std::string>& locale = {}) {
  return localizedStorageErrorMessage(error.code(), error.what(), locale);
}

}  // namespace obx::core::vaults
