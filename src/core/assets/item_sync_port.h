// The item code's one way to its sync neighbours: scheduling a sync after a local change, the
// tombstones the next batch carries and the local-edit marks the merge reads. The item service
// calls nothing of sync but this port, so the sync code can take its place without touching it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/data/vault_sql_client.h"

namespace obx::core::assets {

class ItemSyncPort {
 public:
  virtual ~ItemSyncPort() = default;
  // After a local change (a live push to peers; a cloud run when cloud sync is on).
  virtual void scheduleSyncAfterLocalChange(const std::string& vaultId) = 0;
  // The same, only when cloud sync is on.
  virtual void scheduleSyncIfEnabled(const std::string& vaultId) = 0;
  virtual bool isCloudSyncEnabled(const std::string& vaultId) = 0;
  // A pending tombstone (kinds "item", "item_draft", "item_origin") for the next batch.
  virtual void recordSyncTombstone(const std::string& vaultId, std::string_view kind, std::string_view entityId,
                                   int64_t deletedAt) = 0;
  // Inside the deleting transaction: the entity's row of `replica_entity_tombstones`.
  virtual void recordEntityTombstone(const data::VaultDbSession& tx, std::string_view entityType,
                                     std::string_view entityId, int64_t deletedAt) = 0;
  virtual void recordLocalItemEdit(const std::string& vaultId, const std::string& itemId, int64_t atMs) = 0;
  // A removed link between two items, for the next batch (the pending tombstone kind "item_link").
  void recordItemLinkTombstone(const std::string& vaultId, std::string_view linkId, int64_t deletedAt) {
    recordSyncTombstone(vaultId, kItemLinkTombstoneKind, linkId, deletedAt);
  }
  static constexpr const char* kItemLinkTombstoneKind = "item_link";
};

// Upserts the entity's tombstone row, keeping the larger deletion time.
void upsertEntityTombstone(const data::VaultDbSession& tx, std::string_view entityType, std::string_view entityId,
                           int64_t deletedAt);
// The stored deletion time of an entity, 0 when none.
int64_t entityTombstoneDeletedAt(const data::VaultDbSession& session, std::string_view entityType,
                                 std::string_view entityId);

// The device key-value entry of an item's last local edit.
std::string localEditKey(std::string_view vaultId, std::string_view itemId);

// What this device does until the sync code arrives: tombstone rows and local-edit marks are kept
// (in memory and through `persist`, the device key-value store); scheduling and pending tombstones
// have no sync to hand anything to, so they do nothing.
class LocalItemSync : public ItemSyncPort {
 public:
  struct Services {
    std::function<bool(const std::string& vaultId)> cloudSyncEnabled;
    std::function<void(const std::string& key, const std::string& value)> persist;
  };
  explicit LocalItemSync(Services services) : services_(std::move(services)) {}

  void scheduleSyncAfterLocalChange(const std::string&) override {}
  void scheduleSyncIfEnabled(const std::string&) override {}
  bool isCloudSyncEnabled(const std::string& vaultId) override;
  void recordSyncTombstone(const std::string&, std::string_view, std::string_view, int64_t) override {}
  void recordEntityTombstone(const data::VaultDbSession& tx, std::string_view entityType, std::string_view entityId,
                             int64_t deletedAt) override;
  void recordLocalItemEdit(const std::string& vaultId, const std::string& itemId, int64_t atMs) override;
  std::optional<int64_t> localItemEdit(const std::string& vaultId, const std::string& itemId) const;

 private:
  Services services_;
  mutable std::mutex mutex_;
  std::map<std::string, int64_t> edits_;
};

}  // namespace obx::core::assets
