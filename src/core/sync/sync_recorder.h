// This device's sync bookkeeping, written through the open transaction of the change it records:
// a deletion leaves the entity's row of `replica_entity_tombstones` (the floor a merge compares
// against) and a pending tombstone the next batch carries; a save of an item leaves its local-edit
// mark; every change marks a push due. These tables are the device's own and never enter a batch.
// Once the change commits, the one scheduler (the carrier's) is told, once per transaction; a
// rollback takes the rows and the call back with it, so a crash never leaves a change without its
// bookkeeping nor bookkeeping without its change.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data/device_kv_store.h"
#include "core/data/vault_sql_client.h"

namespace obx::core::sync {

// Kinds of pending tombstones; the entity types of `replica_entity_tombstones` are the same names.
inline constexpr std::string_view kKindItem = "item";
inline constexpr std::string_view kKindItemDraft = "item_draft";
inline constexpr std::string_view kKindItemOrigin = "item_origin";
inline constexpr std::string_view kKindItemLink = "item_link";
inline constexpr std::string_view kKindContact = "contact";
inline constexpr std::string_view kKindPeerConnection = "peer_connection";
inline constexpr std::string_view kKindInbox = "inbox";
inline constexpr std::string_view kKindTag = "tag";
inline constexpr std::string_view kKindTagAssignment = "tag_assignment";
inline constexpr std::string_view kKindAttachment = "attachment";

// A tag assignment's entity id: tag id, entity type and entity id joined by colons.
std::string tagAssignmentKey(std::string_view tagId, std::string_view entityType, std::string_view entityId);

// Inserts the entity's tombstone row or raises it to the larger deletion time.
void upsertEntityTombstone(const data::VaultDbSession& tx, std::string_view entityType, std::string_view entityId,
                           int64_t deletedAt);
// The stored deletion time of an entity, 0 when none.
int64_t entityTombstoneDeletedAt(const data::VaultDbSession& session, std::string_view entityType,
                                 std::string_view entityId);

struct PendingTombstone {
  std::string kind;
  std::string entityId;
  int64_t deletedAt = 0;
  bool operator==(const PendingTombstone&) const = default;
};

// The device key-value entry that held an item's last local edit before the vault's own table did.
std::string legacyLocalEditKey(std::string_view vaultId, std::string_view itemId);

class SyncRecorder {
 public:
  using Clock = std::function<int64_t()>;
  using Scheduler = std::function<void(const std::string& vaultId)>;
  explicit SyncRecorder(Clock clock, Scheduler scheduler = {});

  // The carrier that runs a push once a change has committed; nothing until one is set.
  void setScheduler(Scheduler scheduler) { scheduler_ = std::move(scheduler); }

  // A change that the next batch carries: marks a push due and schedules one after the commit.
  void recordChange(const data::VaultDbSession& tx, const std::string& vaultId) const;
  // A deletion made on this device: the entity tombstone, the pending tombstone (replacing an
  // earlier one of the same entity) and the change.
  void recordDeletion(const data::VaultDbSession& tx, const std::string& vaultId, std::string_view kind,
                      std::string_view entityId, int64_t deletedAt) const;
  void recordTagUnassignment(const data::VaultDbSession& tx, const std::string& vaultId, std::string_view tagId,
                             std::string_view entityType, std::string_view entityId, int64_t at) const;
  // A save of an item on this device, with the item's new `updatedAt`; also a change.
  void recordLocalItemEdit(const data::VaultDbSession& tx, const std::string& vaultId, std::string_view itemId,
                           int64_t at) const;

  // The last save of the item on this device, if any.
  static std::optional<int64_t> localItemEdit(const data::VaultDbSession& session, std::string_view itemId);
  // Pending tombstones in the order they were recorded; `kind` empty for every kind.
  static std::vector<PendingTombstone> pendingTombstones(const data::VaultDbSession& session,
                                                         std::string_view kind = {});
  // Drops the pending tombstones a batch carried and its carrier delivered (same kind and id, not
  // newer than delivered).
  static void removePendingTombstones(const data::VaultDbSession& tx, const std::vector<PendingTombstone>& delivered);
  // Whether a push is due, and the time of the last change recorded.
  static std::optional<int64_t> pushDueSince(const data::VaultDbSession& session);
  // A push that carried every change up to `changedAt` clears the mark (a later change keeps it).
  static void clearPushDue(const data::VaultDbSession& session, int64_t changedAt);

  // Moves this vault's local-edit marks that the device store still holds into the vault's table
  // (the later time wins) and removes them from the store once that has committed. Returns how
  // many moved.
  static std::size_t moveDeviceLocalEdits(const data::VaultDbSession& session, const std::string& vaultId,
                                          data::DeviceKvCache& deviceKv);

 private:
  Clock clock_;
  Scheduler scheduler_;
};

}  // namespace obx::core::sync
