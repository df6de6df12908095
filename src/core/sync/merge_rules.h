// The comparisons of a merge, on their own: last-writer-wins on version times with floors raised
// by deletions, and how a remote metadata section meets the local one.
//
// The floor of an entity is the greater of the local row's version (0 without a row) and its
// recorded deletion time (0 without one). A live remote row applies when its version is strictly
// greater than the floor; a remote tombstone when its deletion time is at least the floor. So a
// deletion wins a tie with an edit, and once an entity was deleted at T no row of version T or
// older brings it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace obx::core::sync {

inline int64_t entityFloor(std::optional<int64_t> localVersion, int64_t deletedAt) {
  return std::max(localVersion.value_or(0), deletedAt);
}
inline bool liveRowApplies(int64_t remoteVersion, int64_t floor) { return remoteVersion > floor; }
inline bool tombstoneApplies(int64_t remoteDeletedAt, int64_t floor) { return remoteDeletedAt >= floor; }

// Whether a remote metadata section replaces the local one: no local time, or a newer remote; at
// equal times the longer JSON text, then the byte-wise greater one (so every device converges on
// the same payload).
bool remoteMetaSectionWins(std::optional<int64_t> localUpdatedAt, int64_t remoteUpdatedAt,
                           const nlohmann::json& localPayload, const nlohmann::json& remotePayload);

// Metadata sections a merge takes in ("sync", "device.*", "prefs.backup", "prefs.legacy" never).
bool isSyncedMetaSection(std::string_view storeKey);

// The stored identity after a remote one: both must validate ("Invalid identity section in replica
// batch."), vault id and salt must match ("Backup identity does not match this vault."); the result
// takes the remote fields with the local vault id, salt and verifier and the smaller `createdAt`.
nlohmann::json combineIdentitySection(const std::optional<nlohmann::json>& local, const nlohmann::json& remote);

// The stored duress section after a remote one. Batches carry it reduced to {v, enabled}: the
// verifier and the decoy link are this device's and stay as they are; only `enabled` travels.
nlohmann::json combineDuressSection(const std::optional<nlohmann::json>& local, const nlohmann::json& remote);

inline constexpr const char* kInvalidIdentityInBatch = "Invalid identity section in replica batch.";
inline constexpr const char* kIdentityMismatch = "Backup identity does not match this vault.";

}  // namespace obx::core::sync
