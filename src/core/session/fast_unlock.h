// Fast unlock: a copy of the password share kept behind the platform authenticator for a limited
// number of days (`pwShareFastUnlockDays` of the security preferences, 30 by default), so that a
// threshold vault opens with one authenticator confirmation instead of the master password. The copy
// is encrypted under a key derived from the authenticator's PRF output, with additional data binding
// it to the vault and the split's counters; it stops being usable at its deadline, when the vault's
// polynomial version changes, or when fast unlock is revoked (the revocation epoch moves). Where the
// platform offers no PRF (this desktop's web view) fast unlock is not supported.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/events/activity_log.h"
#include "core/keys/threshold.h"
#include "core/session/device_share.h"
#include "core/session/vault_session.h"

namespace obx::core::session {

inline constexpr const char* kFastUnlockThresholdOnly = "Fast unlock is only available for threshold vaults.";
inline constexpr const char* kBiometricNotAvailableForVault = "Biometric unlock is not available for this vault.";
inline constexpr const char* kFastUnlockExpired = "Biometric fast unlock has expired. Enter your master password.";
inline constexpr const char* kFastUnlockResetSuffix = " Biometric unlock was reset — use your master password.";
inline constexpr const char* kFastUnlockVaultNotFound = "Vault not found.";
inline constexpr std::int64_t kDefaultFastUnlockDays = 30;

// A metadata patch that removes every fast-unlock field (any password change or reset revokes it).
Json clearedFastUnlockFields();

// The catalogue key that shows an authenticator failure, when one is defined for its code.
std::optional<std::string> biometricErrorMessageKey(std::string_view code);
bool isBiometricCancelled(std::string_view code);

class FastUnlock {
 public:
  FastUnlock(keys::KeyServices services, DeviceShareBindings& deviceShare, vaults::PrfAuthenticator& authenticator,
             events::SecurityActivityLog* securityLog, const events::WriterElection& writer);

  bool isPwShareFastUnlockSupported() noexcept;
  // "native_biometric" when the record names a native key, else "webauthn".
  static std::string pwShareFastUnlockMethod(const Json& meta);
  // Records "pw_share_fast_unlock_reject_epoch_mismatch" when the counters moved on.
  bool isPwShareFastUnlockUsable(const std::string& vaultId, const Json& meta);
  static bool sharesFastUnlockCredential(const Json& meta);

  // The vault must be writable and a threshold vault; the master password opens the password share.
  void enrollPwShareFastUnlock(const std::string& vaultId, const std::string& displayName,
                               std::string_view masterPassword);
  void disablePwShareFastUnlock(const std::string& vaultId);
  keys::ThresholdUnlocked unlockWithPwShareFastUnlock(const std::string& vaultId);
  // Fast unlock stops on every device: the revocation epoch goes up by one, this device's record is
  // cleared and the integrity record renewed with the session's key material, all in one write;
  // then "pw_share_fast_unlock_global_revoked" is logged. Other devices notice the higher epoch at
  // their next fast unlock. Returns the new epoch.
  std::int64_t revokeFastUnlockEverywhere(const VaultSession& session, const std::string& vaultId);

 private:
  keys::ThresholdShare openPasswordShareCopy(const std::string& vaultId, const Json& meta, ByteView prfOutput);

  keys::KeyServices services_;
  DeviceShareBindings& deviceShare_;
  vaults::PrfAuthenticator& authenticator_;
  events::SecurityActivityLog* securityLog_;
  const events::WriterElection& writer_;
};

}  // namespace obx::core::session
