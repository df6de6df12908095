// The threshold vault: the password share encrypted under the master KEK with additional data that
// binds it to the vault id and the split's counters, the `threshold.integrity` record that binds
// the `threshold` and `did` sections (SHA-256 of their canonical JSON, and in version 2 an
// HMAC-SHA-256 that only the holder of the key material can make), its checks, and the password
// unlock of a threshold vault on an enrolled device. Failures throw obx::core::Error with the texts
// the unlock screens show.
#pragma once

#include <optional>
#include <string>

#include "core/keys/key_derivation.h"
#include "core/keys/sections.h"
#include "core/keys/services.h"
#include "core/keys/shamir.h"
#include "core/keys/vault_did.h"

namespace obx::core::keys {

inline constexpr const char* kIntegrityFailed =
    "Vault metadata integrity check failed. Restore from a current .obxbackup backup or recovery kit exported after "
    "your last password change.";
inline constexpr const char* kIdentityOutOfDate =
    "Vault identity metadata is out of date. Restore from backup or rotate on the original device.";
inline constexpr const char* kRecoveryKitOutdated = "Recovery kit is outdated. Export a new kit after password rotation.";
inline constexpr const char* kShareAadPrefix = "obx:share-aead:v1";

struct ShareAadContext {
  std::string vaultId;
  std::int64_t polynomialVersion = 0;
  std::int64_t rotationEpoch = 0;
};

// "obx:share-aead:v1|<domain>|<vaultId>|<role>|<polynomialVersion>|<rotationEpoch>" as UTF-8.
Bytes shareAadBytes(std::string_view domain, std::string_view role, const ShareAadContext& context);
inline Bytes passwordShareAad(const ShareAadContext& context) { return shareAadBytes("share_pw", "pw", context); }

// Unset (null) or 0 -> 0, 1 -> 1; anything else "Unknown share cipher format.".
int normalizeShareCipherFormat(const nlohmann::json& value);

struct EncryptedShare {
  std::string ciphertextB64;
  std::string ivB64;
  int cipherFormat = 1;
};

struct PasswordShareRecord {
  std::string passwordShareCiphertextB64;
  std::string passwordShareIvB64;
  nlohmann::json passwordShareCipherFormat;  // null, 0 or 1
};

EncryptedShare encryptPasswordShare(std::string_view password, ByteView salt, ThresholdShare share,
                                    const ShareAadContext& context);
EncryptedShare encryptPasswordShareWithKek(const AesKey& masterKek, ThresholdShare share, const ShareAadContext& context);
ThresholdShare decryptPasswordShare(std::string_view password, ByteView salt, const PasswordShareRecord& record,
                                    const ShareAadContext& context);
ThresholdShare decryptPasswordShareWithKek(const AesKey& masterKek, const PasswordShareRecord& record,
                                           const ShareAadContext& context);

struct VaultKeyPair {
  AesKey vaultKey;
  SecretBytes vaultKeyMaterial;
};
VaultKeyPair combineSharesToVaultKey(const std::vector<ThresholdShare>& shares);

std::string sectionHashB64(const nlohmann::json& section);
std::string thresholdIntegrityMacInput(const ThresholdIntegrity& record);
ThresholdIntegrity computeThresholdIntegrity(const ThresholdSection& threshold, const DidSection& did,
                                             ByteView material, std::int64_t nowMs);
// The additional-data context of the vault's current split, as its metadata records it.
ShareAadContext storedShareContext(const std::string& vaultId, const nlohmann::json& meta);
// `meta` with a metadata patch applied: null fields removed, the others set.
nlohmann::json mergedMeta(nlohmann::json meta, const nlohmann::json& patch);

nlohmann::json computeThresholdIntegrityMetaUpdate(const nlohmann::json& meta, ByteView material, std::int64_t nowMs);

// Check 1 (structure).
void assertThresholdIntegrityStructure(const std::optional<ThresholdIntegrity>& record);
// Check 2 (DID epoch), then 1, then 3 (counters and hashes).
void assertThresholdMetaConsistent(const nlohmann::json& meta);
// Check 1, then the MAC of a version 2 record (nothing to write), or for a version 1 record a
// fresh version 2 record as flat fields to write.
std::optional<nlohmann::json> verifyOrUpgradeThresholdIntegrity(const nlohmann::json& meta, ByteView material,
                                                                std::int64_t nowMs);
void assertRecoveryKitCurrent(const ThresholdSection& kitThreshold, const ThresholdSection& vaultThreshold);

bool isThresholdVault(const nlohmann::json& meta);

// The device share of an enrolled device, released through its binding (platform authenticator,
// biometric or software secret).
class DeviceShareBinding {
 public:
  virtual ~DeviceShareBinding() = default;
  virtual ThresholdShare releaseDeviceShare(const std::string& vaultId, const nlohmann::json& meta) = 0;
  // Records that this device must be enrolled again (its device share belongs to an older split).
  virtual void staleReplicaDeviceReenrollRequired(const std::string& vaultId, std::int64_t devicePolynomialVersion,
                                                  std::int64_t vaultPolynomialVersion) = 0;
};

struct ThresholdUnlockInput {
  std::string vaultId;
  std::string masterPassword;
  Bytes salt;
  nlohmann::json meta;
};

struct ThresholdUnlocked {
  AesKey vaultKey;
  SecretBytes vaultKeyMaterial;
  VaultKeyDidKeys didKeys;
};

ThresholdUnlocked unlockThresholdVault(KeyServices& services, DeviceShareBinding& deviceShare,
                                       const ThresholdUnlockInput& input);

}  // namespace obx::core::keys
