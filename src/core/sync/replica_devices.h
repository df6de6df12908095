// The replica device registry of a threshold vault: one row per device that holds a device share,
// shared by every device of the vault through replica batches (a row merges by `updatedAt`;
// nothing deletes one). Each device registers itself, records when it was last seen and after a
// password change renews its polynomial version; the user renames devices and marks them revoked.
//
// Registering, touching and the rotation update never fail their callers: a vault that does not
// qualify (no metadata, not a threshold vault, no device share here) is left alone. Rename and
// revoke fail with the catalogue texts of the enrolled-devices section and write nothing then.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec/replica_batch.h"
#include "core/data/vault_sql_client.h"
#include "core/sync/replica_sync.h"

namespace obx::core::i18n {
class Translator;
}

namespace obx::core::sync {

inline constexpr const char* kReplicaPlatformHostDesktop = "host-desktop";
inline constexpr std::size_t kReplicaDeviceLabelMaxLength = 64;  // UTF-16 code units, as the page counts

inline constexpr const char* kStatusThisDevice = "thisDevice";
inline constexpr const char* kStatusRevoked = "revoked";
inline constexpr const char* kStatusStale = "stale";
inline constexpr const char* kStatusActive = "active";

// The rows of `replica_device_registry` as stored.
struct ReplicaDeviceRegistryRepo {
  // Newest `updatedAt` first.
  std::vector<codec::ReplicaDevice> listAll(const data::VaultDbSession& s) const;
  std::optional<codec::ReplicaDevice> get(const data::VaultDbSession& s, std::string_view id) const;
  void upsert(const data::VaultDbSession& s, const codec::ReplicaDevice& row) const;
  void revoke(const data::VaultDbSession& s, std::string_view id, std::int64_t at) const;
  void touch(const data::VaultDbSession& s, std::string_view id, std::int64_t at) const;
  // Rows with `updated_at` after `since`, oldest first (what a batch carries).
  std::vector<codec::ReplicaDevice> listUpdatedSince(const data::VaultDbSession& s, std::int64_t since) const;
};
inline constexpr ReplicaDeviceRegistryRepo replicaDeviceRegistryRepo{};

// "thisDevice", else "revoked" when revoked, else "stale" below the current polynomial version,
// else "active".
std::string replicaDeviceStatus(const codec::ReplicaDevice& device, std::string_view thisDeviceId,
                                std::int64_t currentPolynomialVersion);
nlohmann::json replicaDeviceToJson(const codec::ReplicaDevice& device);

// Merge rule for registry rows: a row is stored as received unless a local row exists whose
// `updatedAt` is not older. Returns the rows stored.
std::vector<codec::ReplicaDevice> mergeReplicaDeviceRows(const data::VaultDbSession& s,
                                                         const std::vector<codec::ReplicaDevice>& rows);

struct ReplicaDeviceServices {
  const SyncServices& sync;
  const i18n::Translator& translator;
  // This device's platform value.
  std::string platform = kReplicaPlatformHostDesktop;
  // The IANA zone of default labels' dates; empty: the system's.
  std::string timeZone;
  // Called after a change the other devices should learn of (a sync when cloud sync is on).
  std::function<void(const std::string& vaultId)> scheduleSync;
};

// The catalogue text `settings.enrolledDevices.defaultLabel` in the current language with the
// platform's text and the date (short month, numeric day and year).
std::string buildDefaultReplicaDeviceLabel(const ReplicaDeviceServices& services, std::string_view platform,
                                           std::int64_t atMs);

void registerLocalReplicaDevice(const ReplicaDeviceServices& services, const std::string& vaultId);
void ensureLocalReplicaDeviceBackfill(const ReplicaDeviceServices& services, const std::string& vaultId);
void touchLocalReplicaDeviceLastSeen(const ReplicaDeviceServices& services, const std::string& vaultId);
void updateLocalReplicaAfterRotation(const ReplicaDeviceServices& services, const std::string& vaultId,
                                     std::int64_t newPolynomialVersion);
// The backfill and the last-seen touch of an unlock, failures swallowed.
void runReplicaDeviceUnlockStep(const ReplicaDeviceServices& services, const std::string& vaultId) noexcept;

struct ListedReplicaDevice {
  codec::ReplicaDevice device;
  std::string status;
  nlohmann::json toJson() const;
};
// Empty for a vault without a threshold split; this device first, then by last seen (else enrolled)
// time, newest first.
std::vector<ListedReplicaDevice> listReplicaDevicesForUi(const ReplicaDeviceServices& services,
                                                         const std::string& vaultId);
codec::ReplicaDevice renameReplicaDevice(const ReplicaDeviceServices& services, const std::string& vaultId,
                                         const std::string& deviceId, std::string_view label);
codec::ReplicaDevice revokeReplicaDevice(const ReplicaDeviceServices& services, const std::string& vaultId,
                                         const std::string& deviceId);

// The vault id of a Key DID when that vault is on this device (index entry or database), else none.
// `vaultExists` answers for a derived vault id.
std::optional<std::string> findLocalVaultIdByKeyDid(std::string_view keyDid,
                                                    const std::function<bool(const std::string&)>& vaultExists);

}  // namespace obx::core::sync
