// The passwordless default vault. When the device holds no vault, one named "Default" is created
// and opened at once. Its 32 bytes of vault-key material are wrapped (AES-GCM) under
// HKDF(device secret, "obx:default-vault:wrap:v1") — the device secret being 32 random bytes kept
// only in the credential store as the silent secret ("default-vault", vault id) — and stored in the
// device-local section `device.defaultVault`; its Vault Key DID pairs are random, their private
// keys wrapped under the vault key. Biometric protection moves the device secret out of the
// credential store, encrypted under a key derived from a platform authenticator's PRF output.
//
// Provisioning never removes vault files it could not open: a new default vault is made beside
// them. A creation that fails part-way takes back what it wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/vaults/key_services.h"
#include "core/vaults/local_vault_index.h"
#include "core/vaults/unlock_ports.h"
#include "core/vaults/vault_meta_store.h"

namespace obx::core::vaults {

inline constexpr const char* kDefaultVaultDisplayName = "Default";
inline constexpr const char* kDefaultVaultSecretKind = "default-vault";
inline constexpr std::size_t kDefaultVaultDeviceSecretBytes = 32;

inline constexpr const char* kDefaultVaultSecretUnavailable =
    "Default vault device secret is not available on this device.";
inline constexpr const char* kDefaultVaultWrapMissing = "Default vault key wrap is missing.";
inline constexpr const char* kNotPasswordlessDefaultVault = "Vault is not a passwordless default vault.";
inline constexpr const char* kBiometricUnlockRequired = "Biometric unlock is required for this vault.";
inline constexpr const char* kBiometricOnlyForDefaultVaults =
    "Biometric unlock is only available for passwordless default vaults.";
inline constexpr const char* kBiometricNotEnabled = "Biometric unlock is not enabled for this vault.";
inline constexpr const char* kDefaultVaultProvisionAborted =
    "Default vault provision aborted: local vault index is no longer empty.";

// Predicates over the flat vault metadata.
bool isDefaultVaultKind(const VaultMeta& meta);
bool canUnlockWithoutPassword(const VaultMeta& meta);
bool shouldOfferDefaultVaultBiometric(const VaultMeta& meta);
bool isDefaultVaultBiometricEnabled(const VaultMeta& meta);

// Pages on which provisioning never runs: "/create", "/link", "/recover" and "/restore/...".
// Takes a path or a whole page address.
bool isDefaultVaultProvisionExcludedPath(std::string_view pathOrUrl);
// Whether the page address carries the query parameter `name`.
bool urlHasQueryParameter(std::string_view url, std::string_view name);

// The wrap pair of `material` under the key derived from the device secret and the vault id.
keys::EncryptedText wrapDefaultVaultKey(ByteView deviceSecret, std::string_view vaultId, ByteView material);
// "Default vault key wrap is missing." without both fields; "Incorrect master password." when the
// secret does not open them.
crypto::SecretBytes unwrapDefaultVaultKeyMaterial(std::string_view vaultId, const VaultMeta& meta,
                                                  ByteView deviceSecret);

struct ProvisionedDefaultVault {
  std::string vaultId;
  std::string displayName;
  std::string keyDid;
};

struct CreateDefaultVaultOptions {
  std::optional<std::string> displayName;
  std::string onboardingGuideStatus = "pending";
};

struct DefaultVaultKey {
  keys::AesKey vaultKey;
  crypto::SecretBytes vaultKeyMaterial;
};

class DefaultVaultProvisioning {
 public:
  struct Services {
    LocalVaultIndex& index;
    VaultMetaStore& meta;
    data::VaultSqlClient& client;
    SilentSecretStore& secrets;
    PrfAuthenticator& authenticator;
    VaultSessionPort& session;
    std::function<std::int64_t()> nowMs;
  };
  explicit DefaultVaultProvisioning(Services services);

  // Nothing on an excluded page; else the provisioning that is running, or a new one. A page
  // address with the query parameter "m", or `deferOnboarding` (a stashed deep link or a pending
  // notification route), records the onboarding guide as "skipped".
  std::optional<ProvisionedDefaultVault> ensureDefaultVaultProvision(std::string_view pageUrl,
                                                                     bool deferOnboarding = false);
  // Creates and opens the default vault when the device holds none; nothing when a vault exists
  // (or appears meanwhile) or the session refuses the unlock.
  std::optional<ProvisionedDefaultVault> provisionDefaultVault(std::string_view pageUrl, bool deferOnboarding = false);
  // Creates the vault without opening it. Throws kDefaultVaultProvisionAborted when the index is
  // not empty.
  UnlockedVault createDefaultVault(const CreateDefaultVaultOptions& options = {});

  UnlockedVault unlockPasswordlessDefaultVault(const std::string& vaultId);
  // "ok" or "blocked".
  std::string completeDefaultVaultUnlock(UnlockedVault vault);

  crypto::SecretBytes getOrCreateDefaultVaultDeviceSecret(const std::string& vaultId);
  crypto::SecretBytes getDefaultVaultDeviceSecret(const std::string& vaultId);
  void deleteDefaultVaultDeviceSecret(const std::string& vaultId);
  void forgetDefaultVaultDeviceSecret(const std::string& vaultId) noexcept;

  DefaultVaultKey unlockDefaultVaultKey(const std::string& vaultId, const VaultMeta& meta);
  // Removes the wrap fields and every biometric field.
  void clearDefaultVaultWrap(const std::string& vaultId);

  void enableDefaultVaultBiometric(const std::string& vaultId, const std::string& displayName);
  void disableDefaultVaultBiometric(const std::string& vaultId);
  UnlockedVault unlockDefaultVaultWithBiometric(const std::string& vaultId);
  void dismissDefaultVaultBiometricOffer(const std::string& vaultId);
  bool isBiometricUnlockAvailable();

 private:
  std::optional<UnlockedVault> createWithRetry(const CreateDefaultVaultOptions& options);
  // The device secret held behind the authenticator.
  crypto::SecretBytes releaseBiometricDeviceSecret(const VaultMeta& meta);
  // Takes back a vault whose creation failed part-way; never fails.
  void discardPartialVault(const std::string& vaultId) noexcept;

  Services s_;
  VaultKeyServices keyServices_;
  std::mutex flightMutex_;
  std::optional<std::shared_future<std::optional<ProvisionedDefaultVault>>> inFlight_;
};

}  // namespace obx::core::vaults
