// Installed micro-apps of a vault: the bundle files under the vault's micro-apps folder (through the
// scoped file service), the records in the vault's metadata ("prefs.microApps", read back by the
// metadata store's rules, which drop a record whose permissions do not all parse), the installed-apps
// state of the unlocked vault, and the one bundle staged for the user's consent. A lock empties the
// state and drops the staged bundle.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/data/app_data_layout.h"
#include "core/microapps/micro_app_bundle.h"
#include "core/vaults/vault_meta_store.h"

namespace obx::core::microapps {

class MicroAppStore {
 public:
  struct Services {
    const data::AppDataLayout& layout;
    vaults::VaultMetaStore& meta;
    std::function<std::int64_t()> nowMs;
  };
  explicit MicroAppStore(Services services) : s_(std::move(services)) {}

  // The stored records (InstalledMicroApp objects).
  nlohmann::json listRecords(const std::string& vaultId);
  void saveRecords(const std::string& vaultId, const nlohmann::json& records);

  // Checks the bundle against the vault's records; a bundle that passes is held as the staged one
  // (replacing any other), a refused one drops it.
  StagingResult stage(const std::string& vaultId, MicroAppFiles files, std::optional<nlohmann::json> signPubJwk,
                      std::optional<std::string> displayName);
  // Stages the built-in sample "obx-app-hello" under the display name "Hello" (or the given one,
  // with the key its catalogue entry names).
  StagingResult stageHello(const std::string& vaultId, std::string displayName = "Hello",
                           std::optional<nlohmann::json> signPubJwk = std::nullopt);
  const std::optional<StagedMicroAppInstall>& staged() const { return staged_; }
  void dropStaged() { staged_.reset(); }

  // Writes the files (every path checked before the first write) and records the app with all of its
  // permissions. Throws on a bad path or a storage failure, recording nothing.
  void install(const std::string& vaultId, const StagedMicroAppInstall& staged);
  // Installs the staged bundle and drops it; throws "nothing_staged" without one.
  void installStaged(const std::string& vaultId);
  // Removes the app's folder and its record; what the app created in the vault stays.
  void uninstall(const std::string& vaultId, const std::string& appId);

  std::optional<MicroAppManifest> readInstalledManifest(const std::string& vaultId, const std::string& appId);
  bool bundleExists(const std::string& vaultId, const std::string& appId);

  // Loads the state from the records; answers how many of them lack their files on this device.
  std::size_t refresh(const std::string& vaultId);
  const nlohmann::json& installedApps() const { return installed_; }
  void resetOnLock();

 private:
  void setState(const std::string& vaultId, const nlohmann::json& records);

  Services s_;
  nlohmann::json installed_ = nlohmann::json::array();
  std::optional<StagedMicroAppInstall> staged_;
};

}  // namespace obx::core::microapps
