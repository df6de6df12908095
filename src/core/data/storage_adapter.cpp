/*
 * Creates the storage services on first request and hands the same shared instance to later
 * callers. One mutex covers both the check and the creation, so two threads cannot build two.
 * Callers still holding a store after a reset keep the old one alive through their own pointer.
 */
#include "core/data/storage_adapter.h"

namespace obx::core::data {

StorageAdapter::StorageAdapter(Services services) : services_(services), layout_(services.fs) {}

std::shared_ptr<VaultSqlClient> StorageAdapter::getVaultSqlClient() {
  std::lock_guard lock(mutex_);
  if (!sqlClient_) sqlClient_ = std::make_shared<VaultSqlClient>(services_.sqlHost, layout_, services_.clientOptions);
  return sqlClient_;
}

std::shared_ptr<BlobStore> StorageAdapter::getBlobStore() {
  std::lock_guard lock(mutex_);
  if (!blobStore_) blobStore_ = std::make_shared<BlobStore>(layout_);
  return blobStore_;
}

std::shared_ptr<DeviceKvStore> StorageAdapter::getDeviceKvStore() {
  std::lock_guard lock(mutex_);
  if (!deviceKvStore_) deviceKvStore_ = std::make_shared<DeviceKvStore>(services_.kvStores);
  return deviceKvStore_;
}

void StorageAdapter::resetStorageAdapterCaches() {
  std::lock_guard lock(mutex_);
  blobStore_.reset();
  deviceKvStore_.reset();
}

std::optional<std::string> StorageAdapter::getActiveVaultId() const {
  std::lock_guard lock(mutex_);
  return sqlClient_ ? sqlClient_->getActiveVaultId() : std::nullopt;
}

void StorageAdapter::releaseActiveVaultSql() noexcept {
  std::shared_ptr<VaultSqlClient> client;
  {
    std::lock_guard lock(mutex_);
    // Only the pointer is copied under the lock. The close may wait for the client's queue, and
    // the getters must not be blocked meanwhile.
    client = sqlClient_;
  }
  if (!client) return;
  try {
    client->closeActiveVaultDb();
    return;
  } catch (...) {
  }
  try {
    client->abandonActiveVaultDb();
  } catch (...) {
  }
}

}  // namespace obx::core::data
