// Removing local data. Deleting a vault removes it from this device only — database files,
// attachments, index entry, device secrets and device preferences — after locking it when it is the
// open one; when it was the last vault a new default vault is provisioned, so the device is never
// left without one. The install wipe removes every vault, both store files, the whole "obx" folder
// and every silent device secret. Copies elsewhere (cloud, other devices, backups) are untouched.
//
// Neither operation fails on a storage error: every step runs in a fixed order and a failing step
// is skipped. The database close is bounded by the SQL client. Device secrets are removed while the
// index that lists them still exists.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/data/device_kv_store.h"
#include "core/data/storage_adapter.h"
#include "core/vaults/default_vault.h"
#include "core/vaults/local_vault_index.h"
#include "core/vaults/storage_errors.h"
#include "core/vaults/unlock_ports.h"
#include "core/vaults/vault_meta_store.h"

namespace obx::core::vaults {

struct DeleteLocalVaultOptions {
  bool skipEmptyDeviceFollowUp = false;
};

struct DeleteLocalVaultResult {
  bool wasActive = false;
  // The default vault made because the deleted vault was the last one.
  std::optional<ProvisionedDefaultVault> reprovisioned;
};

class LocalVaultDeletion {
 public:
  struct Services {
    data::StorageAdapter& storage;
    LocalVaultIndex& index;
    VaultMetaStore& meta;
    DefaultVaultProvisioning& defaultVaults;
    SilentSecretStore& secrets;
    VaultSessionPort& session;
    std::function<std::int64_t()> nowMs;
    // The program's in-memory copy of the device key-value store, when it keeps one.
    data::DeviceKvCache* deviceKv = nullptr;
    // Removes the vault's device-share bindings (their secrets in the credential store).
    std::function<void(const std::string& vaultId)> clearShareDevBindings;
  };
  explicit LocalVaultDeletion(Services services);

  // Throws only for an id that is not a vault id ("Invalid vault id.").
  DeleteLocalVaultResult deleteLocalVault(const std::string& vaultId, const DeleteLocalVaultOptions& options = {});
  // {syncEnabled, cloudRegistered, willReprovisionDefault}; only willReprovisionDefault when the
  // vault's metadata cannot be read; {} when anything else fails.
  Json getLocalDeleteWarningFlags(const std::string& vaultId);
  void clearLocalVaultInstallStorage();

 private:
  void removeDeviceKvKeysForVault(const std::string& vaultId);

  Services s_;
};

}  // namespace obx::core::vaults
