// The key hierarchy of a vault: the master password through PBKDF2-HMAC-SHA-256 (the vault's
// 16-byte salt, 100,000 iterations, 256 bits) gives the password bits; every other key comes from
// HKDF-SHA-256 with an empty salt and a fixed ASCII label as info, 256 bits. Also the salt, hex
// and Base64 helpers and the AES-256-GCM record helpers (fresh 12-byte IV, tag appended, stored as
// two standard Base64 texts) whose every decryption failure reads
// "Decryption failed. Wrong password or corrupted data.".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/crypto.h"
#include "core/util/bytes.h"

namespace obx::core::keys {

using crypto::SecretBytes;
using obx::ByteView;
using obx::Bytes;

inline constexpr std::uint32_t kPbkdf2Iterations = 100000;
inline constexpr std::size_t kSaltBytes = 16;

// The iteration count derivePasswordBits uses: kPbkdf2Iterations, unless a test has lowered it for its
// own process (password_kdf_cost_for_tests.h).
std::uint32_t passwordKdfIterations();

inline constexpr const char* kMasterKekLabel = "obx/v1/master-kek";
inline constexpr const char* kVaultDidSignLabel = "obx/v1/vault-did/ecdsa/sign";
inline constexpr const char* kVaultDidAgreeLabel = "obx/v1/vault-did/ecdh/agree";
inline constexpr const char* kWebauthnUnlockLabel = "obx:webauthn-unlock:v1";
inline constexpr const char* kNativeBiometricUnlockLabel = "obx:native-biometric-unlock:v1";
inline constexpr const char* kShareDevWebauthnLabel = "obx:share-dev:webauthn-prf:v1";
inline constexpr const char* kShareDevNativeBiometricLabel = "obx:share-dev:native-biometric:v1";
inline constexpr const char* kShareDevSoftwareLabel = "obx:share-dev:software-local:v1";
inline constexpr const char* kDefaultVaultWrapLabel = "obx:default-vault:wrap:v1";
// Fixed for every device that opens the same vault: never change.
inline constexpr const char* kThresholdIntegrityMacLabel = "obx/v1/threshold-integrity/mac";
inline constexpr const char* kVerifierPlaintext = "OBX vault verifier v1 ok";

inline constexpr const char* kDecryptionFailed = "Decryption failed. Wrong password or corrupted data.";
inline constexpr const char* kIncorrectMasterPassword = "Incorrect master password.";

// An AES-256-GCM key: 32 secret bytes, wiped when dropped.
class AesKey {
 public:
  AesKey() = default;
  explicit AesKey(SecretBytes bytes);
  ByteView bytes() const { return bytes_.view(); }
  bool empty() const { return bytes_.empty(); }
  AesKey clone() const { return AesKey(bytes_.clone()); }
  // Overwrites the key bytes with zeros, keeping the buffer until the key is dropped.
  void overwriteWithZeros();

 private:
  SecretBytes bytes_;
};

SecretBytes hkdfLabel(ByteView ikm, std::string_view label);

SecretBytes derivePasswordBits(std::string_view password, ByteView salt);
AesKey derivePasswordKey(std::string_view password, ByteView salt);
AesKey deriveMasterKek(std::string_view password, ByteView salt);
AesKey masterKekFromPasswordBits(ByteView passwordBits);
SecretBytes generateVaultKeyMaterial();
// "Invalid vault key material length." unless 32 bytes.
AesKey importVaultKey(ByteView material);
SecretBytes deriveThresholdIntegrityMacKey(ByteView material);
AesKey deriveWebauthnUnlockKey(ByteView prfOutput);
AesKey deriveNativeBiometricUnlockKey(ByteView secret);
AesKey deriveShareDevWebauthnKey(ByteView prfOutput);
AesKey deriveShareDevNativeBiometricKey(ByteView secret);
AesKey deriveShareDevSoftwareKey(ByteView secret);
AesKey deriveDefaultVaultWrapKey(ByteView deviceSecret, std::string_view vaultId);

Bytes generateSalt();
std::string bytesToHex(ByteView bytes);
// Exactly 32 hexadecimal characters, else "Invalid salt length".
Bytes saltFromHex(std::string_view text);
std::string bytesToBase64(ByteView bytes);
Bytes base64ToBytes(std::string_view text);
// Makes Base64url and line-wrapped input decodable: drops CR, LF and TAB, maps "-" and " " to
// "+" and "_" to "/", trims, pads with "=" to a multiple of four.
std::string normalizeBase64(std::string_view text);

struct EncryptedText {
  std::string ciphertext;  // Base64, tag appended
  std::string iv;          // Base64, 12 bytes
};
struct EncryptedBytes {
  Bytes ciphertextBytes;
  std::string iv;
};

EncryptedText encryptString(const AesKey& key, std::string_view text);
std::string decryptString(const AesKey& key, std::string_view ciphertextB64, std::string_view ivB64);
EncryptedBytes encryptBytes(const AesKey& key, ByteView bytes, std::optional<ByteView> additionalData = {});
EncryptedText encryptBytesToBase64(const AesKey& key, ByteView bytes, std::optional<ByteView> additionalData = {});
Bytes decryptBytes(const AesKey& key, std::string_view ciphertextB64, std::string_view ivB64,
                   std::optional<ByteView> additionalData = {});

// The plain wrap pair for 32 bytes of key material; an unwrap failure is "Incorrect master password.".
EncryptedText wrapVaultKeyMaterial(const AesKey& key, ByteView material);
SecretBytes unwrapVaultKeyMaterial(const AesKey& key, std::string_view ciphertextB64, std::string_view ivB64);

// Whether a stored verifier decrypts under `candidate` to the verifier plaintext.
bool verifierMatches(const AesKey& candidate, std::string_view ciphertextB64, std::string_view ivB64);

}  // namespace obx::core::keys
