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
#include "core/keys/services.h"
#include "core/keys/threshold.h"
#include "core/sync/replica_sync.h"
#include "core/util/bytes.h"

namespace obx::core::i18n {
class Translator;
}
namespace obx::core::vaults {
class LocalVaultIndex;
class VaultMetaStore;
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

// What a hand-off link tells another device about a vault: which vault (its Key DID), its salt, its
// name and whether cloud sync is on. No key material. Fails with "Vault not found on this device."
// for a vault not in the index and "This vault does not have a Vault Key DID yet." without a valid
// Key DID (the index entry's, else the metadata's).
struct ReplicaHandoffFields {
  std::string keyDid;
  std::string saltHex;
  std::string displayName;
  bool syncEnabled = false;
};
inline constexpr const char* kHandoffVaultNotFound = "Vault not found on this device.";
inline constexpr const char* kHandoffKeyDidMissing = "This vault does not have a Vault Key DID yet.";
inline constexpr const char* kEnrollThresholdOnly = "Replica enroll QR is only available for threshold vaults.";
ReplicaHandoffFields readReplicaHandoffFields(vaults::LocalVaultIndex& index, vaults::VaultMetaStore& meta,
                                              const std::string& vaultId);
// The hand-off link (valid 15 minutes from `nowMs`); `origin` empty: the default origin.
std::string buildReplicaHandoffDeepLink(vaults::LocalVaultIndex& index, vaults::VaultMetaStore& meta,
                                        const std::string& vaultId, std::string_view origin, std::int64_t nowMs);

// The enrolment link's sealed box: the recovery share and key material rebuilt from the master
// password and this device's share, with the vault's enrolment metadata. A vault that is not a
// threshold vault or has no Key DID is refused first; a wrong password fails as unlocking does.
struct ReplicaEnrollFields {
  Bytes cbfBoxBytes;
};
ReplicaEnrollFields readReplicaEnrollFields(keys::KeyServices& services, keys::DeviceShareBinding& deviceShare,
                                            const std::string& vaultId, std::string_view masterPassword);
std::string buildReplicaEnrollDeepLink(keys::KeyServices& services, keys::DeviceShareBinding& deviceShare,
                                       const std::string& vaultId, std::string_view masterPassword,
                                       std::string_view origin, std::int64_t nowMs);

}  // namespace obx::core::sync
