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

#include <nlohmann/json.hpp>

#include "core/keys/services.h"
#include "core/keys/threshold.h"
#include "core/session/device_secret_store.h"
#include "core/session/platform_authenticator.h"

namespace obx::core::session {

using Json = nlohmann::json;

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
std::string shareDevNativeKeyRef(std::string_view vaultId);       // "share_dev:<vault id>"
// "secure" for webauthn-prf and native-biometric, "degraded" for software-local.
std::string_view shareDevBindingStrength(std::string_view method);
bool hasDeviceThresholdShare(const Json& meta);
// A cancelled or refused platform prompt (NotAllowedError, AbortError, the cancellation text).
bool isDeviceBindingCancelledError(std::string_view message);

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

struct PrfCredential {
  std::string credentialIdB64url;
  std::string prfSaltB64;
  std::optional<std::string> publicKeyJwkJson;
  std::optional<crypto::SecretBytes> prfOutput;
};

class DeviceShareBindings : public keys::DeviceShareBinding {
 public:
  DeviceShareBindings(keys::KeyServices& services, DeviceSecretStore& secrets, PlatformAuthenticator& authenticator);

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
  // Deletes the software secrets of the vault (the default key id and `softwareWrapKeyId`); never fails.
  void clearShareDevExternalBindingsForVault(const std::string& vaultId,
                                             const std::optional<std::string>& softwareWrapKeyId = std::nullopt) noexcept;

  // The platform-authenticator layer.
  bool isWebauthnPrfSupported() noexcept;
  PrfCredential createWebauthnPrfCredential(const std::string& vaultId, const std::string& displayName);
  crypto::SecretBytes getWebauthnPrfOutput(const std::string& credentialIdB64url, std::string_view saltB64);
  std::pair<crypto::SecretBytes, crypto::SecretBytes> getWebauthnPrfOutputs(const std::string& credentialIdB64url,
                                                                            std::string_view firstSaltB64,
                                                                            std::string_view secondSaltB64);
  // Reuses the vault's credential (device share's, fast unlock's, default vault's) with a new salt,
  // else creates one; the answer always carries the PRF output of its salt.
  PrfCredential reuseOrCreateWebauthnPrfCredential(const std::string& vaultId, const std::string& displayName,
                                                   const Json& meta);

  keys::ThresholdShare releaseDeviceShare(const std::string& vaultId, const Json& meta) override;
  void staleReplicaDeviceReenrollRequired(const std::string& vaultId, std::int64_t devicePolynomialVersion,
                                          std::int64_t vaultPolynomialVersion) override;

  DeviceSecretStore& secrets() { return secrets_; }

 private:
  keys::KeyServices& services_;
  DeviceSecretStore& secrets_;
  PlatformAuthenticator& authenticator_;
};

}  // namespace obx::core::session
