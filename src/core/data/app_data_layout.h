// Where the program keeps its vaults on disk, below the application-data folder:
//   obx/vaults/<vaultId>.db                      a vault database (plus -wal, -shm, -journal,
//                                                and -writer-lock of the writer election)
//   obx/vaults/<vaultId>.db-creating             a vault still being created (never listed)
//   obx/vaults/<vaultId>/attachments/<blob>.bin  attachment blobs
//   obx/vaults/<vaultId>/micro-apps/<appId>/     installed micro-app bundles
//   obx/device/prefs.json                        the device key-value store
//   obx/local-vault-index.json                   the local vault index
// The application-data folder is $OBX_DATA_DIR when set, else $XDG_DATA_HOME (default
// ~/.local/share) joined with the application identifier. File work goes through the scoped
// file-system service.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fs/fs_service.h"

namespace obx::core::data {

inline constexpr std::string_view kObxAppDataSubdir = "obx";
inline constexpr std::string_view kObxAppDataKnownChildren[] = {"vaults", "device", "local-vault-index.json"};
inline constexpr std::string_view kStagedVaultDbSuffix = ".db-creating";
// The build's application identifier (the same build setting the host configuration carries).
inline constexpr std::string_view kApplicationIdentifier = OBX_APP_IDENTIFIER;

// The application-data folder from the environment (see above).
std::filesystem::path resolveAppDataDir();

// Vault ids are letters and digits only; anything else could reach outside the vaults folder.
// Throws obx::core::Error "Invalid vault id.".
void assertSafeVaultId(std::string_view vaultId);

// Percent-encodes a URI component (letters, digits and -_.!~*'() stay).
std::string encodeUriComponent(std::string_view text);

class AppDataLayout {
 public:
  explicit AppDataLayout(obx::platform::FsService& fs) : fs_(fs) {}

  obx::platform::FsService& fs() const { return fs_; }
  const std::filesystem::path& vaultAttachmentsBaseDir() const { return fs_.baseDir(); }

  std::string vaultSqliteConnectionString(std::string_view vaultId) const;
  std::string vaultSqlitePath(std::string_view vaultId) const;  // "obx/vaults/<id>.db"
  // The temporary name of a vault database that is still being created: "obx/vaults/<id>.db-creating".
  std::string stagedVaultSqlitePath(std::string_view vaultId) const;
  std::string stagedVaultSqliteConnectionString(std::string_view vaultId) const;
  std::string vaultDir(std::string_view vaultId) const;
  std::string vaultAttachmentsDir(std::string_view vaultId) const;
  std::string vaultMicroAppsDir(std::string_view vaultId) const;
  std::string vaultMicroAppBundleDir(std::string_view vaultId, std::string_view appId) const;

  void ensureVaultSqliteDir() const;
  void ensureVaultDirs(std::string_view vaultId) const;
  void removeHostVaultsAppDataTree() const;
  void removeHostAppDataRoot() const noexcept;

 private:
  obx::platform::FsService& fs_;
};

}  // namespace obx::core::data
