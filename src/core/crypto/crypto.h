// The system's one cryptography provider over OpenSSL 3: random bytes, SHA-2 digests, HMAC (and
// HMAC-SHA-1 for one-time passwords), PBKDF2 and HKDF, and AES-256-GCM. Byte formats match Web
// Crypto (GCM tag appended to the ciphertext). Asymmetric keys live in keys.h. Every failure throws
// CryptoError; a failed decryption says only that it failed.
#pragma once

#include <cstdint>
#include <string>

#include "core/crypto/secret_bytes.h"
#include "core/util/bytes.h"
#include "core/util/error.h"

struct evp_md_ctx_st;

namespace obx::core::crypto {

class CryptoError : public core::Error {
 public:
  explicit CryptoError(const std::string& message) : core::Error(message) {}
};

inline constexpr std::size_t kAesKeyBytes = 32;
inline constexpr std::size_t kAesGcmIvBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;

// Overwrites the bytes with zeros in a way the compiler keeps (plaintext and key copies).
void wipe(std::span<std::uint8_t> bytes);

// CSPRNG.
void fillRandom(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);
SecretBytes randomSecret(std::size_t count);

// Digests.
Bytes sha256(ByteView data);
Bytes sha384(ByteView data);
Bytes sha512(ByteView data);

// Incremental SHA-256 for streams.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  Bytes finish();  // the object may not be updated afterwards

 private:
  evp_md_ctx_st* ctx_;
};

Bytes hmacSha256(ByteView key, ByteView data);
// HMAC-SHA-1 exists only for one-time passwords (RFC 4226/6238), whose codes are defined over it.
Bytes hmacSha1(ByteView key, ByteView data);
// Constant-time comparison of equally long byte strings (false when the lengths differ).
bool constantTimeEqual(ByteView a, ByteView b);

// Key derivation.
SecretBytes pbkdf2HmacSha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length);
SecretBytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// AES-256-GCM: key 32 bytes, IV of any non-zero length (12 is the norm), 128-bit tag appended.
Bytes aesGcmEncrypt(ByteView key, ByteView iv, ByteView plaintext, ByteView aad = {});
// Throws CryptoError("AES-GCM decryption failed.") on a wrong key, IV, AAD or damaged data.
Bytes aesGcmDecrypt(ByteView key, ByteView iv, ByteView ciphertextWithTag, ByteView aad = {});

// The same, writing ciphertext and tag into `out` (exactly plaintext.size() + 16 bytes), for callers
// that frame the ciphertext without another copy.
void aesGcmEncryptInto(ByteView key, ByteView iv, ByteView plaintext, ByteView aad, std::span<std::uint8_t> out);

// The same, writing the plaintext into `out` (exactly ciphertextWithTag.size() - 16 bytes); `out` is
// zeroed when the data does not authenticate.
void aesGcmDecryptInto(ByteView key, ByteView iv, ByteView ciphertextWithTag, ByteView aad, std::span<std::uint8_t> out);

struct AesGcmSealed {
  Bytes iv;          // 12 fresh random bytes
  Bytes ciphertext;  // with tag
};
AesGcmSealed aesGcmSeal(ByteView key, ByteView plaintext, ByteView aad = {});

}  // namespace obx::core::crypto
