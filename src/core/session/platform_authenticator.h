// The platform authenticator: WebAuthn platform passkeys with the PRF extension (ES256, resident
// key, user verification required), whose 32-byte PRF outputs derive wrapping keys. The engine sees
// only the outputs. Whether the web view offers PRF lies outside the program: this desktop's web
// view does not, so NoPlatformAuthenticator reports it unsupported and every feature falls back.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/crypto/secret_bytes.h"
#include "core/util/bytes.h"

namespace obx::core::session {

inline constexpr const char* kPrfUnsupported = "Biometric unlock requires a browser with WebAuthn PRF support.";
inline constexpr const char* kCreateCredentialFailed = "Could not create biometric credential.";
inline constexpr const char* kBiometricCancelled = "Biometric unlock was cancelled.";
inline constexpr const char* kBiometricUnsupported = "Biometric unlock is not supported on this device.";
inline constexpr const char* kRelyingPartyName = "Obx Vault";

struct CreatedPrfCredential {
  std::string credentialIdB64url;
  std::optional<std::string> publicKeyJwkJson;
  // Some platforms answer the PRF of the new salt at creation.
  std::optional<crypto::SecretBytes> prfOutputFromCreate;
};

class PlatformAuthenticator {
 public:
  virtual ~PlatformAuthenticator() = default;
  virtual bool isWebauthnAvailable() = 0;
  virtual bool isWebauthnPrfSupported() = 0;
  // A new credential for the vault (user id = the vault id, user name = the display name) that is
  // asked the PRF of `prfSalt`. Failures throw obx::core::Error with the platform's text.
  virtual CreatedPrfCredential createCredential(const std::string& vaultId, const std::string& displayName,
                                                ByteView prfSalt) = 0;
  // One prompt; nothing when the platform gave no PRF result.
  virtual std::optional<crypto::SecretBytes> evaluatePrf(const std::string& credentialIdB64url, ByteView salt) = 0;
  // One prompt for two salts; either output may be missing.
  virtual std::pair<std::optional<crypto::SecretBytes>, std::optional<crypto::SecretBytes>> evaluatePrf2(
      const std::string& credentialIdB64url, ByteView first, ByteView second) = 0;
};

// The desktop: no WebAuthn for the engine.
class NoPlatformAuthenticator : public PlatformAuthenticator {
 public:
  bool isWebauthnAvailable() override { return false; }
  bool isWebauthnPrfSupported() override { return false; }
  CreatedPrfCredential createCredential(const std::string&, const std::string&, ByteView) override;
  std::optional<crypto::SecretBytes> evaluatePrf(const std::string&, ByteView) override;
  std::pair<std::optional<crypto::SecretBytes>, std::optional<crypto::SecretBytes>> evaluatePrf2(const std::string&,
                                                                                                ByteView,
                                                                                                ByteView) override;
};

}  // namespace obx::core::session
