#include "core/vaults/storage_errors.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "core/i18n/translator.h"

namespace obx::core::vaults {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string translated(std::string_view key, const std::optional<std::string>& locale) {
  auto& t = i18n::translator();
  if (!locale) return t.translate(key);
  try {
    t.loadLocaleCatalog(*locale);
  } catch (const std::exception&) {
    // An unknown language reads as English.
  }
  return t.translateWithLocale(*locale, key);
}

}  // namespace

bool isLocalVaultStorageRecoveryError(std::string_view message) {
  static const std::regex pattern("outdated|recreate the vault|not a database|could not be opened|schema v[0-9]+|timed out",
                                  std::regex::icase);
  return std::regex_search(message.begin(), message.end(), pattern);
}

bool isIncorrectPasswordError(std::string_view message) {
  return lower(message).find("incorrect master password") != std::string::npos;
}

bool isDiskIoError(std::string_view message) {
  return lower(message).find("disk i/o error") != std::string::npos ||
         message.find("Vault database could not be opened (SQLite 14)") != std::string_view::npos;
}

std::string localizedStorageErrorMessage(std::string_view message, const std::optional<std::string>& locale) {
  if (message.empty()) return "Something went wrong.";
  if (message == kRecoveryShareRequired) return translated("entry.error.recoveryShareRequired", locale);
  if (isIncorrectPasswordError(message)) return translated("common.auth.incorrectPassword", locale);
  if (isDiskIoError(message)) return translated("home.provision.diskIoError", locale);
  return std::string(message);
}

}  // namespace obx::core::vaults
