/*
 * Wraps OpenSSL primitives in functions that take byte views and either return new buffers or fill
 * the caller's. Sizes are checked before they are narrowed to OpenSSL's int parameters, and local
 * contexts sit in owning pointers, so they are freed when a step throws. The AES-GCM functions are
 * layered: aesGcmSeal draws an IV and calls aesGcmEncrypt, which allocates and calls
 * aesGcmEncryptInto; decryption has the same lower two layers, and gcmContext sets up both
 * directions. Calls share the fetched cipher and a placeholder byte for empty input.
 */
#include "core/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace obx::core::crypto {
namespace {

// OpenSSL wants non-null pointers even for empty input.
const unsigned char* ptr(ByteView v) {
  static const unsigned char kEmpty = 0;
  return v.empty() ? &kEmpty : v.data();
}

int checkedInt(std::size_t n) {
  // The largest accepted size is INT_MAX - 64. Without the check a larger size could turn negative
  // or wrap in the cast.
  if (n > static_cast<std::size_t>(INT_MAX) - 64) throw CryptoError("Input too large.");
  return static_cast<int>(n);
}

Bytes digest(const EVP_MD* md, ByteView data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  if (EVP_Digest(ptr(data), data.size(), out.data(), &len, md, nullptr) != 1) throw CryptoError("Digest failed.");
  out.resize(len);
  return out;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetched once: OpenSSL 3 otherwise looks the implementation up by name on every operation.
const EVP_CIPHER* aes256Gcm() {
  // Initialized once, even when several threads call at the same time, and kept for the life of
  // the process. A failed fetch leaves null here, so later calls throw too.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!cipher) throw CryptoError("AES-256-GCM unavailable.");
  return cipher;
}

CipherCtx gcmContext(bool encrypt, ByteView key, ByteView iv) {
  // OpenSSL reads the key through a bare pointer and would run past the end of a short one.
  if (key.size() != kAesKeyBytes) throw CryptoError("AES-256-GCM key must be 32 bytes.");
  if (iv.empty()) throw CryptoError("AES-GCM IV must not be empty.");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw CryptoError("AES-GCM set-up failed.");
  // Set-up takes two stages. The first names only the cipher, because the IV length must be set
  // before the IV is read; otherwise OpenSSL would read its default of 12 bytes whatever the real
  // length.
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), aes256Gcm(), nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(ctx.get(), aes256Gcm(), nullptr, nullptr, nullptr);
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, checkedInt(iv.size()), nullptr) == 1;
  ok = ok && (encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data())
                      : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data())) == 1;
  if (!ok) throw CryptoError("AES-GCM set-up failed.");
  return ctx;
}

}  // namespace

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void fillRandom(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), checkedInt(out.size())) != 1) throw CryptoError("Random generator failed.");
}

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  fillRandom(out);
  return out;
}

SecretBytes randomSecret(std::size_t count) {
  SecretBytes out(count);
  fillRandom(out.span());
  return out;
}

Bytes sha256(ByteView data) { return digest(EVP_sha256(), data); }
Bytes sha384(ByteView data) { return digest(EVP_sha384(), data); }
Bytes sha512(ByteView data) { return digest(EVP_sha512(), data); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here.
    // EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(ctx_);
    throw CryptoError("Digest failed.");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) throw CryptoError("Digest failed.");
}

Bytes Sha256::finish() {
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1) throw CryptoError("Digest failed.");
  return out;
}

Bytes hmacSha256(ByteView key, ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), ptr(key), checkedInt(key.size()), ptr(data), data.size(), out.data(), &len))
    throw CryptoError("HMAC failed.");
  return out;
}

Bytes hmacSha1(ByteView key, ByteView data) {
  Bytes out(20);
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), ptr(key), checkedInt(key.size()), ptr(data), data.size(), out.data(), &len))
    throw CryptoError("HMAC failed.");
  return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
  // Lengths are compared first, since CRYPTO_memcmp reads a.size() bytes from both sides. Its time
  // does not depend on where the bytes differ.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

SecretBytes pbkdf2HmacSha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length) {
  if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX)) throw CryptoError("PBKDF2 iterations out of range.");
  if (length == 0) throw CryptoError("PBKDF2 length must be positive.");
  SecretBytes out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(ptr(password)), checkedInt(password.size()), ptr(salt),
                        checkedInt(salt.size()), static_cast<int>(iterations), EVP_sha256(), checkedInt(length),
                        out.data()) != 1)
    throw CryptoError("PBKDF2 failed.");
  return out;
}

SecretBytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  // HKDF expands to at most 255 hash outputs, 32 bytes each for SHA-256, so the limit is 8160
  // bytes.
  if (length == 0 || length > 255 * 32) throw CryptoError("HKDF length out of range.");
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr),
                                                        &EVP_KDF_free);
  if (!kdf) throw CryptoError("HKDF unavailable.");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!ctx) throw CryptoError("HKDF failed.");
  // An absent salt is the RFC's string of zeros, which equals an empty HMAC key.
  char digestName[] = "SHA256";
  // Room for four parameters and the end marker; n counts those really added, since an empty salt
  // or info is left out. The entries point at digestName and the caller's bytes, which must stay
  // alive until EVP_KDF_derive returns.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ptr(ikm)), ikm.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), length, params) != 1) throw CryptoError("HKDF failed.");
  return out;
}

void aesGcmEncryptInto(ByteView key, ByteView iv, ByteView plaintext, ByteView aad, std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + kAesGcmTagBytes) throw CryptoError("AES-GCM output buffer has the wrong size.");
  CipherCtx ctx = gcmContext(true, key, iv);
  int len = 0;
  // A null output pointer marks the bytes as associated data: they enter the tag but produce no
  // output. They have to be fed before the plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), checkedInt(aad.size())) != 1)
    throw CryptoError("AES-GCM encryption failed.");
  int written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), checkedInt(plaintext.size())) != 1)
    throw CryptoError("AES-GCM encryption failed.");
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) throw CryptoError("AES-GCM encryption failed.");
  if (static_cast<std::size_t>(written + tail) != plaintext.size()) throw CryptoError("AES-GCM encryption failed.");
  // The tag exists only after the final call above. It goes behind the ciphertext, into the last
  // 16 bytes of out.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagBytes, out.data() + plaintext.size()) != 1)
    throw CryptoError("AES-GCM encryption failed.");
}

Bytes aesGcmEncrypt(ByteView key, ByteView iv, ByteView plaintext, ByteView aad) {
  Bytes out(plaintext.size() + kAesGcmTagBytes);
  aesGcmEncryptInto(key, iv, plaintext, aad, out);
  return out;
}

void aesGcmDecryptInto(ByteView key, ByteView iv, ByteView ciphertextWithTag, ByteView aad, std::span<std::uint8_t> out) {
  // Too short to hold a tag. The text is the same as for failed authentication, so the caller
  // cannot tell the two apart.
  if (ciphertextWithTag.size() < kAesGcmTagBytes) throw CryptoError("AES-GCM decryption failed.");
  const std::size_t bodyLen = ciphertextWithTag.size() - kAesGcmTagBytes;
  if (out.size() != bodyLen) throw CryptoError("AES-GCM output buffer has the wrong size.");
  CipherCtx ctx = gcmContext(false, key, iv);
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), checkedInt(aad.size())) != 1)
    throw CryptoError("AES-GCM decryption failed.");
  int written = 0;
  // This writes plaintext before the tag is checked, so nothing in out may be used until
  // EVP_DecryptFinal_ex succeeds.
  if (bodyLen > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &written, ciphertextWithTag.data(), checkedInt(bodyLen)) != 1)
    throw CryptoError("AES-GCM decryption failed.");
  // The expected tag has to be set before the final call, which compares it with the computed one.
  // The cast only satisfies the parameter type; the bytes are read, not changed.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagBytes,
                          const_cast<std::uint8_t*>(ciphertextWithTag.data() + bodyLen)) != 1)
    throw CryptoError("AES-GCM decryption failed.");
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
    wipe(out);
    throw CryptoError("AES-GCM decryption failed.");
  }
}

Bytes aesGcmDecrypt(ByteView key, ByteView iv, ByteView ciphertextWithTag, ByteView aad) {
  // Checked here as well as in aesGcmDecryptInto, because the subtraction below would wrap to a
  // huge size for shorter input.
  if (ciphertextWithTag.size() < kAesGcmTagBytes) throw CryptoError("AES-GCM decryption failed.");
  Bytes out(ciphertextWithTag.size() - kAesGcmTagBytes);
  aesGcmDecryptInto(key, iv, ciphertextWithTag, aad, out);
  return out;
}

AesGcmSealed aesGcmSeal(ByteView key, ByteView plaintext, ByteView aad) {
  AesGcmSealed sealed;
  // The IV must be fresh for each call, since GCM loses its protection when two messages share a
  // key and an IV.
  sealed.iv = randomBytes(kAesGcmIvBytes);
  sealed.ciphertext = aesGcmEncrypt(key, sealed.iv, plaintext, aad);
  return sealed;
}

}  // namespace obx::core::crypto
