// The storage adapter: the one place that makes the storage services and hands them out, and the
// entry point through which every repository reaches a vault database.
//
// Getters create their instance on first use and keep it until resetStorageAdapterCaches. The
// SQL client's state (which vault database is open, its queue) is one set for the whole program,
// so the reset keeps the client itself and renews the other services. withVaultSession opens (or
// reuses) the vault's database and calls the function with the session; the database stays open.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/data/app_data_layout.h"
#include "core/data/blob_store.h"
#include "core/data/device_kv_store.h"
#include "core/data/sql_host.h"
#include "core/data/vault_sql_client.h"
#include "platform/store/kv_store.h"

namespace obx::core::data {

class StorageAdapter {
 public:
  struct Services {
    VaultSqlHost& sqlHost;
    obx::platform::FsService& fs;
    obx::platform::KvStoreService& kvStores;
    VaultSqlClientOptions clientOptions{};
  };
  explicit StorageAdapter(Services services);

  std::shared_ptr<VaultSqlClient> getVaultSqlClient();
  std::shared_ptr<BlobStore> getBlobStore();
  std::shared_ptr<DeviceKvStore> getDeviceKvStore();
  const AppDataLayout& layout() const { return layout_; }

  void resetStorageAdapterCaches();
  // The vault whose database the SQL client has open; never creates the client.
  std::optional<std::string> getActiveVaultId() const;

  template <typename F>
  auto withVaultSession(const std::string& vaultId, F&& fn) {
    VaultDbSession session = getVaultSqlClient()->openVaultDb(vaultId);
    return fn(session);
  }

  // Closes the open vault database on the calling thread and returns once it is closed, so that
  // nothing of the close can reach a database opened after it. Where the close cannot run (called
  // from inside an operation of the client's queue, or the close failed) the client forgets the
  // database instead. Never fails.
  void releaseActiveVaultSql() noexcept;

 private:
  Services services_;
  AppDataLayout layout_;
  mutable std::mutex mutex_;
  std::shared_ptr<VaultSqlClient> sqlClient_;
  std::shared_ptr<BlobStore> blobStore_;
  std::shared_ptr<DeviceKvStore> deviceKvStore_;
};

}  // namespace obx::core::data
