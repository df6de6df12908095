/*
 * Sorts failures by comparing their code with small fixed sets, then picks the text to show. The
 * sets overlap, so one code can be both a recovery case and a disk failure.
 */
#include "core/vaults/storage_errors.h"

#include <algorithm>

#include "core/i18n/translator.h"
#include "core/util/error_codes.h"

namespace obx::core::vaults {

namespace {

// An empty code, meaning an unclassified failure, belongs to no set.
bool isOneOf(std::string_view code, std::initializer_list<std::string_view> codes) {
  return !code.empty() && std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::string translated(std::string_view key, const std::optional<std::string>& locale) {
  auto& t = i18n::translator();
  if (!locale) return t.translate(key);
  // The catalogue is loaded before the lookup that needs it, and a failed load must not replace
  // the storage error being reported.
  try {
    t.loadLocaleCatalog(*locale);
  } catch (const std::exception&) {
    // An unknown language reads as English.
  }
  return t.translateWithLocale(*locale, key);
}

}  // namespace

bool isLocalVaultStorageRecoveryError(std::string_view code) {
  return isOneOf(code, {codes::kSchemaOutdated, codes::kSchemaTooNew, codes::kNotADatabase, codes::kCannotOpen,
                        codes::kTimedOut});
}

bool isUnreadableVaultStorageError(std::string_view code) {
  return isOneOf(code, {codes::kSchemaOutdated, codes::kSchemaTooNew, codes::kNotADatabase});
}

bool isIncorrectPasswordError(std::string_view code) { return code == codes::kIncorrectPassword; }

bool isDiskIoError(std::string_view code) { return isOneOf(code, {codes::kDiskIoError, codes::kCannotOpen}); }

std::string localizedStorageErrorMessage(std::string_view code, std::string_view message,
                                         const std::optional<std::string>& locale) {
  if (code == codes::kRecoveryShareRequired) return translated("entry.error.recoveryShareRequired", locale);
  if (isIncorrectPasswordError(code)) return translated("common.auth.incorrectPassword", locale);
  // "cannot_open" also counts as a recovery error, yet it reads as the disk text here; "timed_out"
  // falls through to its own message.
  if (isDiskIoError(code)) return translated("home.provision.diskIoError", locale);
  if (message.empty()) return "Something went wrong.";
  return std::string(message);
}

}  // namespace obx::core::vaults
