// Asymmetric keys of the provider: ECDSA and ECDH on P-256, X25519 and Ed25519, with import and
// export in raw form (P-256 public keys uncompressed 0x04‖x‖y or compressed 33 bytes; private keys
// the 32-byte scalar or seed), JWK objects as Web Crypto writes them, SPKI and PKCS#8 DER.
// ECDSA signatures are the 64-byte r‖s form of Web Crypto; DER conversion is offered for peers
// that use it. Imports validate the key (point on the curve, scalar in range) and throw
// CryptoError when it is not a valid key. Key objects are cheap to copy (shared, immutable).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/crypto/crypto.h"

struct evp_pkey_st;

namespace obx::core::crypto {

enum class KeyAlgorithm { P256, X25519, Ed25519 };

class PublicKey {
 public:
  // P-256: 65-byte uncompressed or 33-byte compressed point. X25519 / Ed25519: 32 bytes.
  static PublicKey fromRaw(KeyAlgorithm algorithm, ByteView raw);
  // {"kty":"EC","crv":"P-256","x","y"} or {"kty":"OKP","crv":"X25519"|"Ed25519","x"}; other
  // members (key_ops, ext, d) are ignored.
  static PublicKey fromJwk(const nlohmann::json& jwk);
  static PublicKey fromSpki(ByteView der);

  KeyAlgorithm algorithm() const { return algorithm_; }
  Bytes raw() const;         // P-256: uncompressed 65 bytes
  Bytes compressed() const;  // P-256 only: 33 bytes
  nlohmann::json jwk() const;
  Bytes spki() const;
  bool operator==(const PublicKey& other) const;

  evp_pkey_st* native() const { return key_.get(); }
  PublicKey(KeyAlgorithm algorithm, std::shared_ptr<evp_pkey_st> key);

 private:
  KeyAlgorithm algorithm_;
  std::shared_ptr<evp_pkey_st> key_;
};

class PrivateKey {
 public:
  static PrivateKey generate(KeyAlgorithm algorithm);
  // P-256: the 32-byte scalar d (the public point is computed). X25519 / Ed25519: 32 bytes.
  static PrivateKey fromRaw(KeyAlgorithm algorithm, ByteView raw);
  // A private JWK ("d" required). For P-256, given x and y must match d.
  static PrivateKey fromJwk(const nlohmann::json& jwk);
  static PrivateKey fromPkcs8(ByteView der);

  KeyAlgorithm algorithm() const { return algorithm_; }
  SecretBytes raw() const;
  PublicKey publicKey() const;
  // The JWK holds the private value "d" in a plain string: keep it only as long as needed.
  nlohmann::json jwk() const;
  SecretBytes pkcs8() const;

  evp_pkey_st* native() const { return key_.get(); }

 private:
  PrivateKey(KeyAlgorithm algorithm, std::shared_ptr<evp_pkey_st> key) : algorithm_(algorithm), key_(std::move(key)) {}
  KeyAlgorithm algorithm_;
  std::shared_ptr<evp_pkey_st> key_;
};

// ECDSA P-256 with SHA-256 over `data`; signatures are 64 bytes r‖s.
Bytes ecdsaP256Sign(const PrivateKey& key, ByteView data);
// False for a wrong signature, a signature that is not 64 bytes, or a key of another algorithm.
bool ecdsaP256Verify(const PublicKey& key, ByteView data, ByteView signature);
Bytes ecdsaRawToDer(ByteView raw);  // throws on a length other than 64
Bytes ecdsaDerToRaw(ByteView der);  // throws on malformed DER

// ECDH on P-256: the 32-byte x coordinate of the shared point (Web Crypto's deriveBits 256).
SecretBytes ecdhP256(const PrivateKey& own, const PublicKey& peer);
// X25519 (RFC 7748); throws for an all-zero shared secret (small-order peer key).
SecretBytes x25519(const PrivateKey& own, const PublicKey& peer);

Bytes ed25519Sign(const PrivateKey& key, ByteView data);
bool ed25519Verify(const PublicKey& key, ByteView data, ByteView signature);

}  // namespace obx::core::crypto
