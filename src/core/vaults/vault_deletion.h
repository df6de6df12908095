// Removing local data. Deleting a vault removes it from this device only — database files,
// attachments, index entry, device secrets and device preferences — after locking it when it is the
// open one; when it was the last vault a new default vault is provisioned, so the device is never
// left without one. The install wipe removes every vault, both store files, the whole "obx" folder
// and every silent device secret. Copies elsewhere (cloud, other devices, backups) are untouched.
//
// Neither operation fails on a storage error: every step runs in a fixed order and a failing step
// is skipped. The database close is bounded by the SQL client.
//
// Both are resumable. The index entry is first marked as being deleted (no longer listed, and
// carrying the key ids of the vault's device secrets), then the files go, then the device secrets,
// then the entry; the install wipe marks every entry before it removes anything. Start-up
// (`finishInterruptedVaultOperations`) finishes every marked deletion and takes back every creation
// that did not end, so a stop at any moment never leaves a listed vault without what opens it, nor
// a secret or file of a vault that is not listed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
    // The key ids of the vault's device-share secrets in the credential store (kind
    // kShareDevSecretKind); asked while its database is still there, and asked again for a vault
    // whose database is gone, when it must not create one.
    std::function<std::vector<std::string>(const std::string& vaultId)> deviceSecretKeyIds;
  };
  explicit LocalVaultDeletion(Services services);

  // Throws only for an id that is not a vault id ("Invalid vault id.").
  DeleteLocalVaultResult deleteLocalVault(const std::string& vaultId, const DeleteLocalVaultOptions& options = {});
  // {syncEnabled, cloudRegistered, willReprovisionDefault}; only willReprovisionDefault when the
  // vault's metadata cannot be read; {} when anything else fails.
  Json getLocalDeleteWarningFlags(const std::string& vaultId);
  void clearLocalVaultInstallStorage();
  // Start-up: finishes every deletion that a stop interrupted and takes back every creation that
  // did not end (its temporary database, its secrets, its mark). Never fails; returns how many
  // vaults it settled.
  int finishInterruptedVaultOperations() noexcept;

 private:
  void removeDeviceKvKeysForVault(const std::string& vaultId);
  std::vector<std::string> secretKeyIdsOf(const std::string& vaultId) noexcept;
  // Marks the vault, then removes its files, device secrets, device preferences and entry.
  void removeVaultStorage(const std::string& vaultId, const std::vector<std::string>& secretKeyIds) noexcept;
  // Lists a creation that had renamed its database into place; removes every other one.
  void takeBackUnfinishedCreation(const std::string& vaultId) noexcept;

  Services s_;
};

}  // namespace obx::core::vaults
