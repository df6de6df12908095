/*
 * Keeps the bookkeeping that ties local changes to the next push, in four tables of the vault
 * database. Deletions and item saves first write their own rows and then go through recordChange,
 * which marks the push due and hooks the scheduler to the commit. A pusher reads pushDueSince and
 * pendingTombstones, and after delivery hands the same values back to clearPushDue and
 * removePendingTombstones, which leave newer entries in place. Times merge with MAX in the
 * upserts, so repeated or late writes do not move a mark backwards.
 */
#include "core/sync/sync_recorder.h"

#include <algorithm>
#include <charconv>

#include "core/data/row_readers.h"

namespace obx::core::sync {

std::string tagAssignmentKey(std::string_view tagId, std::string_view entityType, std::string_view entityId) {
  std::string key;
  // The 2 is for the colons: "t1", "item" and "i9" give "t1:item:i9", 2 + 4 + 2 + 2 = 10
  // characters.
  key.reserve(tagId.size() + entityType.size() + entityId.size() + 2);
  key.append(tagId).append(":").append(entityType).append(":").append(entityId);
  return key;
}

void upsertEntityTombstone(const data::VaultDbSession& tx, std::string_view entityType, std::string_view entityId,
                           int64_t deletedAt) {
  // With 500 stored, a deletion at 300 leaves 500 and one at 700 raises it to 700.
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

// An empty item id yields the vault's prefix, which moveDeviceLocalEdits relies on; the closing
// colon keeps vault "a" from matching entries of vault "ab".
std::string legacyLocalEditKey(std::string_view vaultId, std::string_view itemId) {
  return "local-edit:" + std::string(vaultId) + ":" + std::string(itemId);
}

SyncRecorder::SyncRecorder(Clock clock, Scheduler scheduler)
    : clock_(std::move(clock)), scheduler_(std::move(scheduler)) {}

void SyncRecorder::recordChange(const data::VaultDbSession& tx, const std::string& vaultId) const {
  // Without a clock the time is 0, which MAX ignores once a row exists; the push is still marked
  // due.
  const int64_t now = clock_ ? clock_() : 0;
  tx.execute(
      "INSERT INTO sync_change_record (id, changed_at, push_due) VALUES (1, ?, 1) "
      "ON CONFLICT (id) DO UPDATE SET changed_at = MAX(changed_at, excluded.changed_at), push_due = 1",
      {now});
  // The vault id is copied because the callback outlives this call. The recorder itself is
  // captured by pointer, so it must live until the transaction ends; the scheduler is looked up
  // only when the callback runs.
  tx.afterCommit("sync.schedule", [this, vaultId] {
    if (scheduler_) scheduler_(vaultId);
  });
}

void SyncRecorder::recordDeletion(const data::VaultDbSession& tx, const std::string& vaultId, std::string_view kind,
                                  std::string_view entityId, int64_t deletedAt) const {
  upsertEntityTombstone(tx, kind, entityId, deletedAt);
  // A later deletion of the same entity replaces the earlier entry and goes to the end of the list.
  tx.execute("DELETE FROM sync_pending_tombstones WHERE kind = ? AND entity_id = ?", {kind, entityId});
  // A fresh row rather than an update, because pendingTombstones orders by rowid and an update
  // would keep the old position.
  tx.execute("INSERT INTO sync_pending_tombstones (kind, entity_id, deleted_at) VALUES (?, ?, ?)",
             {kind, entityId, deletedAt});
  recordChange(tx, vaultId);
}

void SyncRecorder::recordTagUnassignment(const data::VaultDbSession& tx, const std::string& vaultId,
                                         std::string_view tagId, std::string_view entityType,
                                         std::string_view entityId, int64_t at) const {
  recordDeletion(tx, vaultId, kKindTagAssignment, tagAssignmentKey(tagId, entityType, entityId), at);
}

void SyncRecorder::recordLocalItemEdit(const data::VaultDbSession& tx, const std::string& vaultId,
                                       std::string_view itemId, int64_t at) const {
  tx.execute(
      "INSERT INTO sync_local_edits (item_id, edited_at) VALUES (?, ?) "
      "ON CONFLICT (item_id) DO UPDATE SET edited_at = MAX(edited_at, excluded.edited_at)",
      {itemId, at});
  recordChange(tx, vaultId);
}

// Unlike entityTombstoneDeletedAt, an absent row is distinct from a stored time of 0.
std::optional<int64_t> SyncRecorder::localItemEdit(const data::VaultDbSession& session, std::string_view itemId) {
  const auto rows = session.query("SELECT edited_at FROM sync_local_edits WHERE item_id = ?", {itemId});
  if (rows.empty()) return std::nullopt;
  return data::rowInteger(rows[0], 0);
}

std::vector<PendingTombstone> SyncRecorder::pendingTombstones(const data::VaultDbSession& session,
                                                              std::string_view kind) {
  const auto rows =
      kind.empty()
          ? session.query("SELECT kind, entity_id, deleted_at FROM sync_pending_tombstones ORDER BY rowid")
          : session.query("SELECT kind, entity_id, deleted_at FROM sync_pending_tombstones WHERE kind = ? ORDER BY rowid",
                          {kind});
  std::vector<PendingTombstone> out;
  out.reserve(rows.size());
  for (const auto& row : rows)
    out.push_back({data::rowString(row, 0), data::rowString(row, 1), data::rowInteger(row, 2)});
  return out;
}

void SyncRecorder::removePendingTombstones(const data::VaultDbSession& tx,
                                           const std::vector<PendingTombstone>& delivered) {
  // The time bound protects a deletion repeated during delivery: if 100 was delivered and the row
  // now says 200, it stays for the next batch.
  for (const auto& t : delivered)
    tx.execute("DELETE FROM sync_pending_tombstones WHERE kind = ? AND entity_id = ? AND deleted_at <= ?",
               {t.kind, t.entityId, t.deletedAt});
}

std::optional<int64_t> SyncRecorder::pushDueSince(const data::VaultDbSession& session) {
  // A missing row and a row already cleared both give no value.
  const auto rows = session.query("SELECT changed_at FROM sync_change_record WHERE id = 1 AND push_due = 1");
  if (rows.empty()) return std::nullopt;
  return data::rowInteger(rows[0], 0);
}

void SyncRecorder::clearPushDue(const data::VaultDbSession& session, int64_t changedAt) {
  // If the push read 100 and a change at 150 came in meanwhile, no row matches and the push stays
  // due.
  session.execute("UPDATE sync_change_record SET push_due = 0 WHERE id = 1 AND changed_at <= ?", {changedAt});
}

std::size_t SyncRecorder::moveDeviceLocalEdits(const data::VaultDbSession& session, const std::string& vaultId,
                                               data::DeviceKvCache& deviceKv) {
  const std::string prefix = legacyLocalEditKey(vaultId, "");
  const auto entries = deviceKv.entriesWithPrefix(prefix);
  if (entries.empty()) return 0;
  std::size_t moved = 0;
  {
    // The block ends the transaction before the device entries are removed. If a write throws, the
    // removal is never reached and the marks remain in the device store.
    auto tx = session.beginTransaction();
    for (const auto& [key, value] : entries) {
      const std::string itemId = key.substr(prefix.size());
      int64_t at = 0;
      // The whole value must be a number: "12x" parses as 12 but stops before the end, so it is
      // skipped.
      const auto parsed = std::from_chars(value.data(), value.data() + value.size(), at);
      // A mark that does not read as a time says nothing; it only goes.
      if (itemId.empty() || parsed.ec != std::errc() || parsed.ptr != value.data() + value.size()) continue;
      // MAX also makes a repeat harmless when an earlier run committed but stopped before removing
      // the entries.
      session.execute(
          "INSERT INTO sync_local_edits (item_id, edited_at) VALUES (?, ?) "
          "ON CONFLICT (item_id) DO UPDATE SET edited_at = MAX(edited_at, excluded.edited_at)",
          {itemId, at});
      ++moved;
    }
    tx.commit();
  }
  // Skipped entries go too, so the count returned can be smaller than the number removed.
  for (const auto& entry : entries) deviceKv.remove(entry.first);
  return moved;
}

}  // namespace obx::core::sync
