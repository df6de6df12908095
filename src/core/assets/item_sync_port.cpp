/*
 * Keeps deletion times in a table and last-edit times in a map guarded by a mutex. LocalItemSync
 * writes tombstones through the free function on the caller's transaction, while an edit mark goes
 * to the map first and then to the persist callback if one is set. Marks are read back from the
 * map alone.
 */
#include "core/assets/item_sync_port.h"

#include "core/data/row_readers.h"

namespace obx::core::assets {

void upsertEntityTombstone(const data::VaultDbSession& tx, std::string_view entityType, std::string_view entityId,
                           int64_t deletedAt) {
  // MAX with two arguments compares values within the row, so tombstones may arrive in any order:
  // 50 followed by 30 leaves 50.
  tx.execute(
      "INSERT INTO replica_entity_tombstones (entity_type, entity_id, max_deleted_at) VALUES (?, ?, ?) "
      "ON CONFLICT (entity_type, entity_id) DO UPDATE SET max_deleted_at = MAX(max_deleted_at, excluded.max_deleted_at)",
      {entityType, entityId, deletedAt});
}

int64_t entityTombstoneDeletedAt(const data::VaultDbSession& session, std::string_view entityType,
                                 std::string_view entityId) {
  const auto rows = session.query(
      "SELECT max_deleted_at FROM replica_entity_tombstones WHERE entity_type = ? AND entity_id = ?",
      {entityType, entityId});
  return rows.empty() ? 0 : data::rowInteger(rows[0], 0);
}

std::string localEditKey(std::string_view vaultId, std::string_view itemId) {
  return "local-edit:" + std::string(vaultId) + ":" + std::string(itemId);
}

bool LocalItemSync::isCloudSyncEnabled(const std::string& vaultId) {
  // An unset callback counts as off; calling an empty std::function would throw.
  return services_.cloudSyncEnabled && services_.cloudSyncEnabled(vaultId);
}

void LocalItemSync::recordEntityTombstone(const data::VaultDbSession& tx, std::string_view entityType,
                                          std::string_view entityId, int64_t deletedAt) {
  upsertEntityTombstone(tx, entityType, entityId, deletedAt);
}

void LocalItemSync::recordLocalItemEdit(const std::string& vaultId, const std::string& itemId, int64_t atMs) {
  const std::string key = localEditKey(vaultId, itemId);
  {
    // The lock covers the map alone and is released before persist runs, so a slow callback, or
    // one that reads the marks, cannot block on this mutex.
    std::lock_guard lock(mutex_);
    edits_[key] = atMs;
  }
  if (services_.persist) services_.persist(key, std::to_string(atMs));
}

std::optional<int64_t> LocalItemSync::localItemEdit(const std::string& vaultId, const std::string& itemId) const {
  std::lock_guard lock(mutex_);
  auto it = edits_.find(localEditKey(vaultId, itemId));
  if (it == edits_.end()) return std::nullopt;
  return it->second;
}

}  // namespace obx::core::assets
