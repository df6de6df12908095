// The device share of a threshold vault (share 2): kept on this device, encrypted with AES-GCM
// under a key bound to the device, and released again for unlock. Bindings: `webauthn-prf` (a
// platform passkey's PRF output derives the key), `software-local` (32 random bytes kept as the
// silent device secret "share-dev-wrap", whose vault-id argument is the key id) and
// `native-biometric` (mobile shells only: never available here, so such a share cannot be released
// on this device). The encrypted share carries additional data binding it to the vault id and the
// split's counters (cipher format 1); an older format 0 share is re-encrypted on its first release.
//
// A new binding's secret is stored before the metadata that needs it, and removed again when that
// write fails, so the metadata never names a secret that is not there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/keys/services.h"
#include "core/keys/threshold.h"
#include "core/vaults/unlock_ports.h"

namespace obx::core::events {
class SecurityActivityLog;
}

namespace obx::core::session {

using Json = nlohmann::json;

// The software-local wrap secret of a vault's device share; its vault-id argument is the key id.
inline constexpr const char* kShareDevWrapKind = vaults::kShareDevSecretKind;

inline constexpr const char* kBiometricCancelled = "Biometric unlock was cancelled.";
inline constexpr const char* kShareDevWebauthnPrf = "webauthn-prf";
inline constexpr const char* kShareDevNativeBiometric = "native-biometric";
inline constexpr const char* kShareDevSoftwareLocal = "software-local";

inline constexpr const char* kSecureBindingUnavailable =
    "Secure device binding is unavailable. Enable WebAuthn PRF or use the Obx app, or allow software-local binding.";
inline constexpr const char* kDeviceShareNotAvailable = "Device share is not available on this device.";
inline constexpr const char* kDeviceShareCredentialMissing = "Device share WebAuthn credential is missing.";
inline constexpr const char* kDeviceShareSoftwareKeyMissing = "Device share software wrap key is missing.";
inline constexpr const char* kCouldNotReleaseDeviceShare = "Could not release device share.";

std::string shareDevSoftwareWrapKeyId(std::string_view vaultId);  // "share-dev:<vault id>"
// Every key id under which the vault's software wrap secrets may be stored: the default one, the
// one its metadata names, and those of each password change up to one past the stored rotation
// epoch (a change stores its new secret before the metadata that names it). `meta` is absent when
// the vault's database is gone.
std::vector<std::string> shareDevSoftwareWrapKeyIds(std::string_view vaultId, const std::optional<Json>& meta);
std::string shareDevNativeKeyRef(std::string_view vaultId);       // "share_dev:<vault id>"
// "secure" for webauthn-prf and native-biometric, "degraded" for software-local.
std::string_view shareDevBindingStrength(std::string_view method);
bool hasDeviceThresholdShare(const Json& meta);
// A cancelled or refused platform prompt, by the failure's code.
bool isDeviceBindingCancelledError(std::string_view code);

struct ShareDevCounters {
  std::int64_t polynomialVersion = 1;
  std::int64_t rotationEpoch = 1;
};

struct ShareDevPersistOptions {
  std::string displayName;
  bool allowSoftwareLocal = false;
  // The key id of a software-local secret; "share-dev:<vault id>" when not given.
  std::optional<std::string> softwareWrapKeyId;
};

struct ShareDevPersistUpdate {
  std::string method;
  Json metaUpdate;  // the flat `device.threshold` fields
  std::string softwareWrapKeyId;
  std::optional<crypto::SecretBytes> pendingSoftwareSecret;
};

class DeviceShareBindings : public keys::DeviceShareBinding {
 public:
  DeviceShareBindings(keys::KeyServices services, vaults::SilentSecretStore& secrets,
                      vaults::PrfAuthenticator& authenticator);

  // webauthn-prf when the platform offers PRF, else software-local.
  std::string resolveShareDevBindingMethod();
  ShareDevPersistUpdate buildShareDevPersistUpdate(const std::string& vaultId, const keys::ThresholdShare& share,
                                                   const ShareDevCounters& counters,
                                                   const ShareDevPersistOptions& options);
  // Stores the pending secret, then zeroes it.
  void commitShareDevPendingBindings(ShareDevPersistUpdate& update);
  // Build, store the secret, write the metadata (removing the new secret when that fails).
  std::string persistShareDev(const std::string& vaultId, const keys::ThresholdShare& share,
                              const ShareDevCounters& counters, const ShareDevPersistOptions& options);
  keys::ThresholdShare releaseShareDevFromDevice(const std::string& vaultId, const Json& meta,
                                                 std::optional<ByteView> webauthnPrfOutput = std::nullopt);
  // Deletes the software secrets of the vault (the default key id, `softwareWrapKeyId` and the one its
  // metadata names); never fails.
  void clearShareDevExternalBindingsForVault(const std::string& vaultId,
                                             const std::optional<std::string>& softwareWrapKeyId = std::nullopt) noexcept;

  // The platform-authenticator layer: PRF outputs are 32 bytes, else "Biometric unlock is not
  // supported on this device.".
  bool isWebauthnPrfSupported() noexcept;
  crypto::SecretBytes getWebauthnPrfOutput(const std::string& credentialIdB64url, const std::string& saltB64);
  // Reuses the vault's credential (the device share's, then fast unlock's, then the default
  // vault's) with a new salt, else creates one.
  vaults::PrfCredential reuseOrCreateWebauthnPrfCredential(const std::string& vaultId, const std::string& displayName,
                                                           const Json& meta);

  keys::ThresholdShare releaseDeviceShare(const std::string& vaultId, const Json& meta) override;
  void staleReplicaDeviceReenrollRequired(const std::string& vaultId, std::int64_t devicePolynomialVersion,
                                          std::int64_t vaultPolynomialVersion) override;

  vaults::SilentSecretStore& secrets() { return secrets_; }
  // Where a device share that must be enrolled again is recorded; may stay null.
  void setSecurityLog(events::SecurityActivityLog* log) { securityLog_ = log; }

 private:
  keys::KeyServices services_;
  vaults::SilentSecretStore& secrets_;
  vaults::PrfAuthenticator& authenticator_;
  events::SecurityActivityLog* securityLog_ = nullptr;
};

}  // namespace obx::core::session
