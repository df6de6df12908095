// Making this device a replica of a threshold vault from a recovery kit or a setup code, and
// resetting a forgotten master password with this device's share and a current kit.
//
// Enrolment writes as it goes: the vault (new: through the marked, staged creation of the local
// vault index, so a stop leaves nothing half-made) and its four portable sections are written
// before the password is tried, so a wrong password leaves the vault listed without a device share
// and a second attempt imports the sections again and goes on. Every share buffer is wiped in every
// case.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/keys/recovery_kit.h"
#include "core/session/device_share.h"
#include "core/session/vault_session.h"
#include "core/vaults/local_vault_index.h"
#include "core/vaults/vault_meta_store.h"

namespace obx::core::events {
class SecurityActivityLog;
}

namespace obx::core::session {

inline constexpr const char* kSetupLinkExpired =
    "This setup link has expired. Ask for a new QR code on your other device, or import a recovery kit file.";
inline constexpr const char* kAlreadyEnrolled = "This vault is already enrolled on this device.";
inline constexpr const char* kThresholdMetaIncomplete = "Threshold vault metadata is incomplete.";
inline constexpr const char* kIncorrectPasswordOrKit = "Incorrect master password or recovery kit.";
inline constexpr const char* kShareRecoveryThresholdOnly = "Share recovery is only available for threshold vaults.";
inline constexpr const char* kNoDeviceFactor =
    "This device does not have a device factor. Import your vault on the original device or use both recovery "
    "factors.";
inline constexpr const char* kKeyDidMissing = "Vault Key DID metadata is missing.";
inline constexpr const char* kKitDoesNotMatch = "Recovery kit does not match this vault.";
inline constexpr const char* kHandoffLinkExpired =
    "This setup link has expired. Ask for a new QR code on your other device, or import a backup file.";
inline constexpr const char* kHandoffInvalidKeyDid = "Enter a valid Vault Key DID (did:key:…).";
inline constexpr const char* kHandoffIdentityMismatch =
    "Master password is wrong, or this vault was created with a different identity. Import a .obxbackup backup or "
    "try again.";
inline constexpr const char* kCloudSyncNotConfigured = "Cloud sync is not configured for this environment.";

struct ReplicaEnrollBundle {
  std::string masterPassword;
  std::string displayName;
  keys::ThresholdShare recoveryShare;
  keys::EnrollmentMeta enrollmentMeta;
  std::optional<std::int64_t> expiresAt;
  ReplicaEnrollBundle() = default;
  ReplicaEnrollBundle(ReplicaEnrollBundle&&) = default;
  ReplicaEnrollBundle& operator=(ReplicaEnrollBundle&&) = default;
  ReplicaEnrollBundle(const ReplicaEnrollBundle&) = delete;
  ReplicaEnrollBundle& operator=(const ReplicaEnrollBundle&) = delete;
  ~ReplicaEnrollBundle();
};

struct ReplicaEnrolled {
  std::string vaultId;
  std::string displayName;
  bool isNewReplica = false;
  std::string role;
};

// A hand-off link of an older password vault as the user completes it: the link's fields and the
// master password typed here.
struct ReplicaHandoff {
  std::string keyDid;
  std::string displayName;
  std::string saltHex;
  bool syncEnabled = false;
  std::string masterPassword;
  std::optional<std::int64_t> expiresAt;
  ReplicaHandoff() = default;
  ReplicaHandoff(ReplicaHandoff&&) = default;
  ReplicaHandoff& operator=(ReplicaHandoff&&) = default;
  ~ReplicaHandoff();
};

struct ReplicaHandoffUnlocked {
  std::string vaultId;
  std::string displayName;
  bool existingVault = false;
  std::string role;
};

struct RecoveredVaultKey {
  keys::AesKey vaultKey;
  crypto::SecretBytes vaultKeyMaterial;
};

class ReplicaEnrollment {
 public:
  struct Services {
    keys::KeyServices& keys;
    vaults::VaultMetaStore& meta;
    vaults::LocalVaultIndex& index;
    DeviceShareBindings& deviceShare;
    VaultSession& session;
    // Registers this device in the vault's replica device registry once its share is bound.
    std::function<void(const std::string& vaultId)> registerDevice;
  };
  explicit ReplicaEnrollment(Services services) : s_(std::move(services)) {}
  void setRegisterDevice(std::function<void(const std::string&)> hook) { s_.registerDevice = std::move(hook); }

  // A setup code's sealed box with the password, name and expiry the user gave.
  static ReplicaEnrollBundle replicaEnrollToBundle(ByteView cbfBoxBytes, std::string masterPassword,
                                                   std::string displayName, std::optional<std::int64_t> expiresAt);
  ReplicaEnrolled enrollThresholdReplicaFromBundle(ReplicaEnrollBundle& bundle);
  ReplicaEnrolled enrollThresholdReplicaFromRecoveryKit(const keys::RecoveryKit& kit, std::string masterPassword,
                                                        std::string displayName);
  // "Invalid recovery kit file." when the bytes are not a kit.
  ReplicaEnrolled enrollThresholdReplicaFromRecoveryKitFile(ByteView fileBytes, std::string masterPassword,
                                                            std::string displayName);

  // Opens an older password vault from its hand-off link: its key and identity follow from the
  // password and the link's salt, so nothing secret travels. The link's Key DID must be the one the
  // password derives, else nothing is created or opened; the vault of that Key DID is opened when
  // it is on this device, else created from the link's material. With cloud sync on (link or
  // vault) the vault is opened and then "Cloud sync is not configured for this environment.".
  ReplicaHandoffUnlocked unlockVaultFromReplicaHandoff(const ReplicaHandoff& handoff);

  // The vault key from this device's share and the kit's (checked in this order: threshold vault,
  // device share here, Key DID, the kit's DID, the kit current). Both shares are wiped.
  RecoveredVaultKey recoverVaultKeyWithDeviceAndKit(const std::string& vaultId, const keys::RecoveryKit& kit);

 private:
  bool prepareLocalVault(const std::string& vaultId, const ReplicaEnrollBundle& bundle, std::string& displayName);

  Services s_;
};

}  // namespace obx::core::session
