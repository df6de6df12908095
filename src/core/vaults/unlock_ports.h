// What the vault-level operations need of the rest of the program, as narrow interfaces: the
// device's silent secrets (kept by the host in the desktop's credential store), the platform
// authenticator's PRF (a WebAuthn passkey whose PRF output derives wrapping keys) and the vault
// session that holds an unlocked vault. The program adapts the real services; tests use fakes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/secret_bytes.h"
#include "core/keys/key_derivation.h"
#include "core/keys/vault_did.h"
#include "core/util/bytes.h"

namespace obx::core::vaults {

// Secrets addressed by (kind, vault id). Store failures throw obx::core::Error with the store's text.
// The silent-secret kind of a device share's software wrap key (its vault-id argument is the key id).
inline constexpr const char* kShareDevSecretKind = "share-dev-wrap";

class SilentSecretStore {
 public:
  virtual ~SilentSecretStore() = default;
  // Nothing when no secret is stored under the pair.
  virtual std::optional<crypto::SecretBytes> get(const std::string& kind, const std::string& vaultId) = 0;
  // Replaces an earlier secret of the pair.
  virtual void set(const std::string& kind, const std::string& vaultId, ByteView secret) = 0;
  // A pair without a secret is not an error.
  virtual void remove(const std::string& kind, const std::string& vaultId) = 0;
  // Every secret the program stored on this device.
  virtual void removeAll() = 0;
};

inline constexpr const char* kPrfUnsupported = "Biometric unlock requires a browser with WebAuthn PRF support.";
inline constexpr const char* kBiometricUnsupported = "Biometric unlock is not supported on this device.";

struct PrfCredential {
  std::string credentialIdB64url;
  std::string prfSaltB64;
  crypto::SecretBytes prfOutput;  // 32 bytes
};

// The platform authenticator with the PRF extension. Failures throw obx::core::Error with the
// authenticator's message ("Biometric unlock was cancelled." and the like).
class PrfAuthenticator {
 public:
  virtual ~PrfAuthenticator() = default;
  virtual bool isWebauthnPrfSupported() = 0;
  // A credential for the vault (an existing one of the vault when `existingCredentialIdB64url` is
  // given and still usable, with a fresh salt) and its PRF output for the salt.
  virtual PrfCredential createOrReuseCredential(const std::string& vaultId, const std::string& displayName,
                                                const std::optional<std::string>& existingCredentialIdB64url) = 0;
  virtual crypto::SecretBytes getPrfOutput(const std::string& credentialIdB64url, const std::string& prfSaltB64) = 0;
};

// The desktop web view (WebKitGTK) offers no WebAuthn PRF: every request is refused.
class UnsupportedPrfAuthenticator final : public PrfAuthenticator {
 public:
  bool isWebauthnPrfSupported() override { return false; }
  PrfCredential createOrReuseCredential(const std::string&, const std::string&,
                                        const std::optional<std::string>&) override;
  crypto::SecretBytes getPrfOutput(const std::string&, const std::string&) override;
};

// An unlocked vault on its way into the session.
struct UnlockedVault {
  std::string vaultId;
  std::string displayName;
  keys::AesKey vaultKey;
  crypto::SecretBytes vaultKeyMaterial;
  keys::VaultKeyDidKeys didKeys;
};

class VaultSessionPort {
 public:
  virtual ~VaultSessionPort() = default;
  virtual std::optional<std::string> getActiveVaultId() = 0;
  // Hands the vault to the session, marks it as opened without the master password, hands over
  // its signing keys and announces the unlock with `method`. "ok", or "blocked" when another
  // holder keeps the vault's writer role.
  virtual std::string unlockWithoutPassword(UnlockedVault vault, std::string_view method) = 0;
  // The full lock; waits until it has finished.
  virtual void lockVault(std::string_view reason) = 0;
};

}  // namespace obx::core::vaults
