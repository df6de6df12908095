/*
 * Turns vault and app ids into paths below the application-data folder, and creates or removes the
 * folders there. Path methods return strings relative to the base folder, which the file-system
 * service takes; the connection strings instead hold the full path, built from baseDir(). Each
 * method that takes a vault id checks it, directly or through vaultDir(), before a path leaves the
 * class.
 */
#include "core/data/app_data_layout.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "core/util/error.h"
#include "platform/fs/app_data_dir.h"

namespace obx::core::data {

namespace fs = std::filesystem;

fs::path resolveAppDataDir() { return obx::platform::resolveAppDataDir(kApplicationIdentifier); }

void assertSafeVaultId(std::string_view vaultId) {
  bool ok = !vaultId.empty() && vaultId.size() <= 128;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // can hold for bytes above 127.
  for (unsigned char c : vaultId) ok = ok && std::isalnum(c);
  if (!ok) throw Error("Invalid vault id.");
}

std::string encodeUriComponent(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits give the first digit and the low four the second: a space (0x20)
      // becomes %20 and a slash (0x2F) becomes %2F.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string AppDataLayout::vaultSqlitePath(std::string_view vaultId) const {
  assertSafeVaultId(vaultId);
  return fmt::format("{}/vaults/{}.db", kObxAppDataSubdir, vaultId);
}

std::string AppDataLayout::vaultSqliteConnectionString(std::string_view vaultId) const {
  assertSafeVaultId(vaultId);
  return "sqlite:" + (obx::platform::vaultDatabasesFolder(fs_.baseDir()) / (std::string(vaultId) + ".db")).string();
}

std::string AppDataLayout::stagedVaultSqlitePath(std::string_view vaultId) const {
  assertSafeVaultId(vaultId);
  return fmt::format("{}/vaults/{}{}", kObxAppDataSubdir, vaultId, kStagedVaultDbSuffix);
}

std::string AppDataLayout::stagedVaultSqliteConnectionString(std::string_view vaultId) const {
  assertSafeVaultId(vaultId);
  return "sqlite:" + (fs_.baseDir() / std::string(kObxAppDataSubdir) / "vaults" /
                      (std::string(vaultId) + std::string(kStagedVaultDbSuffix)))
                         .string();
}

// An id that passes the check holds only letters and digits, so the encoding normally leaves it as
// it is.
std::string AppDataLayout::vaultDir(std::string_view vaultId) const {
  assertSafeVaultId(vaultId);
  return fmt::format("{}/vaults/{}", kObxAppDataSubdir, encodeUriComponent(vaultId));
}
std::string AppDataLayout::vaultAttachmentsDir(std::string_view vaultId) const { return vaultDir(vaultId) + "/attachments"; }
std::string AppDataLayout::vaultMicroAppsDir(std::string_view vaultId) const { return vaultDir(vaultId) + "/micro-apps"; }
std::string AppDataLayout::vaultMicroAppBundleDir(std::string_view vaultId, std::string_view appId) const {
  return vaultMicroAppsDir(vaultId) + "/" + encodeUriComponent(appId);
}

void AppDataLayout::ensureVaultSqliteDir() const {
  const std::string vaults = fmt::format("{}/vaults", kObxAppDataSubdir);
  if (!fs_.exists(vaults)) fs_.mkdir(vaults, true);
}

void AppDataLayout::ensureVaultDirs(std::string_view vaultId) const {
  // The whole list is built before the first mkdir, so an invalid id throws before a folder is
  // created. Parents come before children.
  for (const std::string& dir :
       {fmt::format("{}/vaults", kObxAppDataSubdir), vaultDir(vaultId), vaultAttachmentsDir(vaultId)}) {
    if (!fs_.exists(dir)) fs_.mkdir(dir, true);
  }
}

void AppDataLayout::removeHostVaultsAppDataTree() const {
  const std::string vaults = fmt::format("{}/vaults", kObxAppDataSubdir);
  if (fs_.exists(vaults)) fs_.remove(vaults, true);
}

void AppDataLayout::removeHostAppDataRoot() const noexcept {
  const std::string root(kObxAppDataSubdir);
  // Tries three ways, each more modest than the last, and swallows failures because the method is
  // noexcept. First the whole tree is removed in one call.
  try {
    if (fs_.exists(root)) fs_.remove(root, true);
    return;
  } catch (...) {
  }
  // If that failed, remove the entries one by one. The inner try lets the loop go on past an entry
  // that cannot be removed.
  try {
    for (const auto& entry : fs_.readDir(root)) {
      try {
        fs_.remove(root + "/" + entry.name, true);
      } catch (...) {
      }
    }
    return;
  } catch (...) {
  }
  // Reached only when the folder could not be listed: fall back to the names known in advance.
  for (std::string_view child : kObxAppDataKnownChildren) {
    try {
      std::string path = root + "/" + std::string(child);
      if (fs_.exists(path)) fs_.remove(path, true);
    } catch (...) {
    }
  }
}

}  // namespace obx::core::data
