/*
 * Turns passwords and device secrets into AES keys and uses them to seal and open vault records. A
 * password goes through PBKDF2, then HKDF with a label gives the master key; the unlock, share and
 * wrap keys skip PBKDF2 and start from a secret the caller supplies. Decryption runs through
 * decryptBytes, which folds its failures into one error that unwrapVaultKeyMaterial rewords and
 * verifierMatches turns into false. The PBKDF2 count is process-wide state, changed by
 * PasswordKdfCostForTests objects and read at each password derivation.
 */
#include "core/keys/key_derivation.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "core/keys/password_kdf_cost_for_tests.h"
#include "core/keys/shamir.h"
#include "core/util/encoding.h"
#include "core/util/error.h"
#include "core/util/error_codes.h"

namespace obx::core::keys {

AesKey::AesKey(SecretBytes bytes) : bytes_(std::move(bytes)) {
  if (bytes_.size() != crypto::kAesKeyBytes) throw Error("Invalid vault key material length.");
}

// The size stays as it was, so empty() still returns false for a key wiped this way.
void AesKey::overwriteWithZeros() { zeroize(bytes_.data(), bytes_.size()); }

SecretBytes hkdfLabel(ByteView ikm, std::string_view label) {
  return crypto::hkdfSha256(ikm, ByteView{}, obx::asBytes(label), 32);
}

namespace {

std::atomic<std::uint32_t> passwordIterations{kPbkdf2Iterations};
// Guards `loweredBy` and keeps the comparison and the store in the constructor one step. Readers
// of the count take no lock, which is why it is atomic.
std::mutex loweredMutex;
int loweredBy = 0;  // PasswordKdfCostForTests alive

}  // namespace

std::uint32_t passwordKdfIterations() { return passwordIterations.load(std::memory_order_relaxed); }

PasswordKdfCostForTests::PasswordKdfCostForTests(std::uint32_t iterations) {
  if (iterations == 0) throw Error("A password derivation needs at least one PBKDF2 iteration.");
  std::lock_guard lock(loweredMutex);
  // Objects asking for the same count may overlap. A refused one throws before `++loweredBy`, and
  // as its constructor did not finish, its destructor never runs, so the tally stays balanced.
  if (loweredBy > 0 && passwordKdfIterations() != iterations) {
    throw Error("Another PBKDF2 iteration count is in force for the tests of this process.");
  }
  passwordIterations.store(iterations, std::memory_order_relaxed);
  ++loweredBy;
}

PasswordKdfCostForTests::~PasswordKdfCostForTests() {
  std::lock_guard lock(loweredMutex);
  // Only the last object to go restores the real count, so the order of destruction does not
  // matter.
  if (--loweredBy == 0) passwordIterations.store(kPbkdf2Iterations, std::memory_order_relaxed);
}

SecretBytes derivePasswordBits(std::string_view password, ByteView salt) {
  return crypto::pbkdf2HmacSha256(obx::asBytes(password), salt, passwordKdfIterations(), 32);
}

AesKey derivePasswordKey(std::string_view password, ByteView salt) { return AesKey(derivePasswordBits(password, salt)); }

// Separate from deriveMasterKek so that a caller already holding the password bits gets the same
// key without paying for PBKDF2 again.
AesKey masterKekFromPasswordBits(ByteView passwordBits) { return AesKey(hkdfLabel(passwordBits, kMasterKekLabel)); }

AesKey deriveMasterKek(std::string_view password, ByteView salt) {
  const SecretBytes bits = derivePasswordBits(password, salt);
  return masterKekFromPasswordBits(bits);
}

SecretBytes generateVaultKeyMaterial() { return crypto::randomSecret(32); }

AesKey importVaultKey(ByteView material) {
  if (material.size() != 32) throw Error("Invalid vault key material length.");
  return AesKey(SecretBytes(material));
}

SecretBytes deriveThresholdIntegrityMacKey(ByteView material) { return hkdfLabel(material, kThresholdIntegrityMacLabel); }
AesKey deriveWebauthnUnlockKey(ByteView prfOutput) { return AesKey(hkdfLabel(prfOutput, kWebauthnUnlockLabel)); }
AesKey deriveNativeBiometricUnlockKey(ByteView secret) { return AesKey(hkdfLabel(secret, kNativeBiometricUnlockLabel)); }
AesKey deriveShareDevWebauthnKey(ByteView prfOutput) { return AesKey(hkdfLabel(prfOutput, kShareDevWebauthnLabel)); }
AesKey deriveShareDevNativeBiometricKey(ByteView secret) {
  return AesKey(hkdfLabel(secret, kShareDevNativeBiometricLabel));
}
AesKey deriveShareDevSoftwareKey(ByteView secret) { return AesKey(hkdfLabel(secret, kShareDevSoftwareLabel)); }
AesKey deriveDefaultVaultWrapKey(ByteView deviceSecret, std::string_view vaultId) {
  // The vault id joins the label, so one device secret gives each vault its own key: "vault-1"
  // uses the info text "obx:default-vault:wrap:v1|vault-1".
  return AesKey(hkdfLabel(deviceSecret, std::string(kDefaultVaultWrapLabel) + "|" + std::string(vaultId)));
}

Bytes generateSalt() { return crypto::randomBytes(kSaltBytes); }

std::string bytesToHex(ByteView bytes) { return util::hexEncode(bytes); }

Bytes saltFromHex(std::string_view text) {
  // Tested before decoding so the two errors stay distinct: 34 valid digits report the length,
  // while a decoding failure on 32 characters reports "Invalid salt".
  if (text.size() != 2 * kSaltBytes) throw Error("Invalid salt length");
  try {
    return util::hexDecode(text);
  } catch (const Error&) {
    throw Error("Invalid salt");
  }
}

std::string bytesToBase64(ByteView bytes) { return util::base64Encode(bytes); }

std::string normalizeBase64(std::string_view text) {
  // In the platform's order: drop CR, LF and TAB; map "-" and spaces to "+" and "_" to "/"; trim
  // what white space is left; pad with "=" to a multiple of four.
  std::string mapped;
  // Padding adds at most three characters, so the string need not grow again.
  mapped.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\t') continue;
    // Spaces become "+" before any trimming, so those at the ends are kept too: " AQ" turns into
    // "+AQ" and, once padded, "+AQ=".
    mapped.push_back(c == '-' || c == ' ' ? '+' : c == '_' ? '/' : c);
  }
  std::size_t begin = 0;
  std::size_t end = mapped.size();
  // CR, LF, TAB and space can no longer occur here, which leaves these two to trim.
  auto space = [](char c) { return c == '\v' || c == '\f'; };
  while (begin < end && space(mapped[begin])) ++begin;
  while (end > begin && space(mapped[end - 1])) --end;
  std::string out = mapped.substr(begin, end - begin);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

Bytes base64ToBytes(std::string_view text) { return util::base64Decode(text); }

namespace {

// Gives malformed Base64 the same code and text as a failed tag check, so the caller cannot tell
// the two apart.
Bytes decodeOrFail(std::string_view b64) {
  try {
    return util::base64Decode(normalizeBase64(b64));
  } catch (const Error&) {
    throw Error(codes::kDecryptionFailed, kDecryptionFailed);
  }
}

}  // namespace

EncryptedBytes encryptBytes(const AesKey& key, ByteView bytes, std::optional<ByteView> additionalData) {
  auto sealed = crypto::aesGcmSeal(key.bytes(), bytes, additionalData.value_or(ByteView{}));
  return EncryptedBytes{std::move(sealed.ciphertext), util::base64Encode(sealed.iv)};
}

EncryptedText encryptBytesToBase64(const AesKey& key, ByteView bytes, std::optional<ByteView> additionalData) {
  auto sealed = crypto::aesGcmSeal(key.bytes(), bytes, additionalData.value_or(ByteView{}));
  return EncryptedText{util::base64Encode(sealed.ciphertext), util::base64Encode(sealed.iv)};
}

EncryptedText encryptString(const AesKey& key, std::string_view text) {
  return encryptBytesToBase64(key, obx::asBytes(text));
}

Bytes decryptBytes(const AesKey& key, std::string_view ciphertextB64, std::string_view ivB64,
                   std::optional<ByteView> additionalData) {
  const Bytes ciphertext = decodeOrFail(ciphertextB64);
  const Bytes iv = decodeOrFail(ivB64);
  // An empty IV or a default-constructed key is refused here with the common error, before it
  // reaches the cipher.
  if (iv.empty() || key.empty()) throw Error(codes::kDecryptionFailed, kDecryptionFailed);
  try {
    return crypto::aesGcmDecrypt(key.bytes(), iv, ciphertext, additionalData.value_or(ByteView{}));
  } catch (const Error&) {
    throw Error(codes::kDecryptionFailed, kDecryptionFailed);
  }
}

// Passes no additional data, so a record sealed with some does not open through this method.
std::string decryptString(const AesKey& key, std::string_view ciphertextB64, std::string_view ivB64) {
  const Bytes plain = decryptBytes(key, ciphertextB64, ivB64);
  return obx::toString(plain);
}

EncryptedText wrapVaultKeyMaterial(const AesKey& key, ByteView material) { return encryptBytesToBase64(key, material); }

SecretBytes unwrapVaultKeyMaterial(const AesKey& key, std::string_view ciphertextB64, std::string_view ivB64) {
  try {
    Bytes plain = decryptBytes(key, ciphertextB64, ivB64);
    SecretBytes out(plain);
    // Wipes the ordinary buffer once `out` has its own copy. A plain memset just before the buffer
    // is freed could be optimised away; explicit_bzero is not.
    explicit_bzero(plain.data(), plain.size());
    return out;
  } catch (const Error&) {
    // Covers malformed Base64 and damaged data as well as a wrong key, since decryptBytes reports
    // them alike.
    throw Error(codes::kIncorrectPassword, kIncorrectMasterPassword);
  }
}

bool verifierMatches(const AesKey& candidate, std::string_view ciphertextB64, std::string_view ivB64) {
  try {
    // Decrypting is not enough for a match: the text must also equal the fixed plaintext.
    return decryptString(candidate, ciphertextB64, ivB64) == kVerifierPlaintext;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace obx::core::keys
