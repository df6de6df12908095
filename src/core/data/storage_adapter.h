// The storage adapter: the one place that makes the storage services and hands them out, and the
// entry point through which every repository reaches a vault database.
//
// Getters create their instance on first use and keep it until resetStorageAdapterCaches. The
// SQL client's state (which vault database is open, its queue) is one set for the whole program,
// so the reset keeps the client itself and renews the other services. withVaultSession opens (or
// reuses) the vault's database and calls the function with the session; the database stays open.
// withWorkerTimeout bounds an operation: its result, or nothing when it failed or the bound passed
// (the operation is not cancelled and may still finish later).
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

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

  template <typename F>
  static auto withWorkerTimeout(F op, std::chrono::milliseconds bound = std::chrono::milliseconds(4000))
      -> std::optional<std::conditional_t<std::is_void_v<decltype(op())>, bool, decltype(op())>>;

  // Closes the open vault database (bounded at 2 s), then abandons the client's state. Never fails.
  void releaseActiveVaultSql() noexcept;
  // Nothing to stop on the desktop: the SQL work runs in-process.
  void terminateVaultSqlWorker() noexcept {}

 private:
  Services services_;
  AppDataLayout layout_;
  mutable std::mutex mutex_;
  std::shared_ptr<VaultSqlClient> sqlClient_;
  std::shared_ptr<BlobStore> blobStore_;
  std::shared_ptr<DeviceKvStore> deviceKvStore_;
};

template <typename F>
auto StorageAdapter::withWorkerTimeout(F op, std::chrono::milliseconds bound)
    -> std::optional<std::conditional_t<std::is_void_v<decltype(op())>, bool, decltype(op())>> {
  using R = decltype(op());
  using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto promise = std::make_shared<std::promise<Out>>();
  std::future<Out> future = promise->get_future();
  // The operation runs on its own thread so that the bound holds even when it blocks; a late
  // result is dropped with the promise.
  std::thread([promise, op = std::move(op)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        op();
        promise->set_value(true);
      } else {
        promise->set_value(op());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }).detach();
  if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace obx::core::data
