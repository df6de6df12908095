// Threshold vaults with a master password: creating one (random 32-byte key material split 2-of-3
// into the password share, this device's share and the recovery share) and changing its master
// password (the same material split anew, the counters raised, the fast-unlock record revoked).
// Both return the new recovery share, which is never stored in the vault.
//
// Both write all-or-nothing: a new device secret is stored first under its own key id, then every
// key section, the verifier and a fresh integrity record in one metadata transaction. When that
// transaction fails the new secret is removed again and the vault opens with the old state; once it
// has committed the operation succeeds, and later bookkeeping failures are only reported to the
// side. A creation that fails removes the half-created vault.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/events/activity_log.h"
#include "core/keys/services.h"
#include "core/keys/vault_did.h"
#include "core/session/device_share.h"
#include "core/session/vault_session.h"
#include "core/vaults/local_vault_index.h"

namespace obx::core::session {

inline constexpr const char* kFailedToSplit = "Failed to split vault key material.";
inline constexpr const char* kFailedToReshare = "Failed to reshare vault key material.";
inline constexpr const char* kMustBeUnlockedToChange = "Vault must be unlocked to change the master password.";
inline constexpr const char* kSessionMissingMaterial = "Vault session is missing key material. Lock and unlock again.";
inline constexpr const char* kRotationThresholdOnly = "Master password rotation is only available for threshold vaults.";
inline constexpr const char* kCurrentPasswordRequired = "Current master password is required.";
inline constexpr const char* kOnlyPasswordlessDefaultVault =
    "Master password can only be enabled on a passwordless default vault.";
inline constexpr const char* kKeyDidNotAvailable = "Vault Key DID is not available.";
inline constexpr const char* kUnlockBeforeSettingPassword = "Unlock the vault before setting a master password.";

struct ThresholdVaultCreated {
  std::string vaultId;
  std::string saltHex;
  std::string displayName;
  keys::AesKey vaultKey;
  crypto::SecretBytes vaultKeyMaterial;
  keys::VaultKeyDidKeys didKeys;
  keys::ThresholdShare recoveryShare;
  std::string deviceBindingMethod;
  std::int64_t polynomialVersion = 1;
  std::int64_t rotationEpoch = 1;
  int k = 2;
  int n = 3;
};

struct ChangeMasterPasswordInput {
  std::string vaultId;
  std::string newPassword;
  std::optional<std::string> currentPassword;
  bool skipCurrentPasswordVerification = false;
};

struct MasterPasswordChanged {
  keys::ThresholdShare recoveryShare;
  std::int64_t polynomialVersion = 0;
  std::int64_t rotationEpoch = 0;
  int k = 2;
  int n = 3;
  bool hadBiometricFastUnlock = false;
  bool legacyPlanNeedsReview = false;
};

struct DefaultVaultMasterPasswordEnabled {
  keys::ThresholdShare recoveryShare;
  std::int64_t polynomialVersion = 1;
  std::int64_t rotationEpoch = 1;
  int k = 2;
  int n = 3;
  std::string keyDid;
};

class ThresholdVaults {
 public:
  struct Services {
    keys::KeyServices& keys;
    vaults::LocalVaultIndex& index;
    data::VaultSqlClient& sql;
    DeviceShareBindings& deviceShare;
    // Where "password_changed" goes; may be null.
    events::SecurityActivityLog* securityLog = nullptr;
    // Whether the vault's digital-legacy plan (draft, active or paused) must be rebuilt.
    std::function<bool(const std::string& vaultId)> legacyPlanNeedsReview;
    // Told the new polynomial version once a change renewed this device's share (the replica
    // device registry follows it); its failures are ignored.
    std::function<void(const std::string& vaultId, std::int64_t polynomialVersion)> shareRotated;
  };
  explicit ThresholdVaults(Services services) : s_(std::move(services)) {}
  void setShareRotated(std::function<void(const std::string&, std::int64_t)> hook) { s_.shareRotated = std::move(hook); }
  void setLegacyPlanNeedsReview(std::function<bool(const std::string&)> check) {
    s_.legacyPlanNeedsReview = std::move(check);
  }

  ThresholdVaultCreated createThresholdVaultWithPassword(std::string_view displayName, std::string_view masterPassword);
  // The vault must be the session's unlocked vault and this engine its writer.
  MasterPasswordChanged changeMasterPassword(const VaultSession& session, const ChangeMasterPasswordInput& input);
  // Turns the session's passwordless default vault into a threshold vault with a master password
  // (the vault key stays); its default-vault wrap and device secret go.
  DefaultVaultMasterPasswordEnabled enableDefaultVaultMasterPassword(const VaultSession& session,
                                                                     const std::string& vaultId,
                                                                     std::string_view masterPassword);

 private:
  void removeHalfCreatedVault(const std::string& vaultId, const std::optional<std::string>& softwareWrapKeyId) noexcept;

  Services s_;
};

}  // namespace obx::core::session
