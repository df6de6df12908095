// The vault's identity: two P-256 key pairs (signing, key agreement) whose signing public key, as
// a multikey, makes the Vault Key DID "did:key:z...". Threshold and default vaults get random
// pairs whose private JWKs are kept encrypted under the vault key in the `did` section; an older
// password vault derives both pairs from its master password and salt at every unlock. Peer
// connections get their own random pairs and a did:peer:2 identifier.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/crypto/keys.h"
#include "core/keys/key_derivation.h"
#include "core/keys/services.h"

namespace obx::core::keys {

struct VaultKeyDidKeys {
  std::string keyDid;
  std::optional<crypto::PrivateKey> signPrivateKey;
  nlohmann::json signPublicKeyJwk;
  std::optional<crypto::PrivateKey> agreePrivateKey;
  nlohmann::json agreePublicKeyJwk;
  std::string signPublicKeyMultibase;
  std::string agreePublicKeyMultibase;
};

struct WrappedKeyDidPrivateKeys {
  std::string signWrapped;
  std::string signIv;
  std::string agreeWrapped;
  std::string agreeIv;
};

// The modulus of the deterministic scalars: 2^224 - 2^192 + 2^160 - 2^96 - 1 (kept as it is: every
// device that opens an older password vault must derive the same keys).
inline constexpr const char* kDidScalarModulusHex = "ffffffff00000000fffffffffffffffeffffffffffffffffffffffff";

// The private scalar for `label` ("obx/v1/vault-did/ecdsa/sign" or ".../ecdh/agree"): the first
// counter 0..255 whose HKDF(passwordBits, label|counter) output is non-zero modulo the modulus.
SecretBytes deriveVaultDidScalar(ByteView passwordBits, std::string_view label);

VaultKeyDidKeys generateRandomVaultKeyDid();
VaultKeyDidKeys vaultKeyDidFromPasswordBits(ByteView passwordBits);
VaultKeyDidKeys derivePasswordVaultKeyDid(std::string_view password, std::string_view saltHex);
inline VaultKeyDidKeys deriveVaultDidKeyPairs(std::string_view password, std::string_view saltHex) {
  return derivePasswordVaultKeyDid(password, saltHex);
}
// Keys from two private keys (random or derived).
VaultKeyDidKeys vaultKeyDidFromPrivateKeys(crypto::PrivateKey sign, crypto::PrivateKey agree);

// The flat `did` fields of `keys` with the wrapped private keys (empty texts for a password vault).
nlohmann::json buildVaultKeyDidMetaUpdate(const VaultKeyDidKeys& keys, const WrappedKeyDidPrivateKeys& wrapped,
                                          std::int64_t rotationEpoch = 1);

void provisionThresholdVaultKeyDid(KeyServices& services, const std::string& vaultId, const AesKey& vaultKey,
                                   const VaultKeyDidKeys& keys, std::int64_t rotationEpoch = 1);
void syncVaultKeyDidSideEffects(KeyServices& services, const std::string& vaultId, const VaultKeyDidKeys& keys);
VaultKeyDidKeys provisionPasswordVaultKeyDid(KeyServices& services, const std::string& vaultId,
                                             std::string_view password, std::string_view saltHex);
VaultKeyDidKeys unwrapVaultKeyDidPrivateKeys(const AesKey& vaultKey, const nlohmann::json& meta);

// Peer connection keys.
namespace peerKeys {

struct PeerKeyPair {
  crypto::PrivateKey signPrivateKey;
  crypto::PrivateKey agreePrivateKey;
  nlohmann::json signPublicKeyJwk;
  nlohmann::json agreePublicKeyJwk;
};

struct PeerMaterial {
  std::string peerDid;
  std::string peerSignPublicKeyJwkJson;
  std::string peerAgreePublicKeyJwkJson;
};

// The key fields of a peer connection record.
struct PeerConnectionKeys {
  std::string peerSignWrappedPrivateKey;
  std::string peerSignWrappedPrivateKeyIv;
  std::string peerAgreeWrappedPrivateKey;
  std::string peerAgreeWrappedPrivateKeyIv;
};

struct PeerPrivateKeys {
  crypto::PrivateKey signPrivateKey;
  crypto::PrivateKey agreePrivateKey;
};

PeerKeyPair generateRandomPeerKeyPair();
PeerMaterial peerMaterialFromGenerated(const PeerKeyPair& pair);
WrappedKeyDidPrivateKeys wrapPeerPrivateKeys(const AesKey& vaultKey, const PeerKeyPair& pair);
PeerPrivateKeys unwrapPeerPrivateKeys(const AesKey& vaultKey, const PeerConnectionKeys& connection);
// The agreement key alone, for opening what the peer sent (the same refusals as above).
crypto::PrivateKey unwrapPeerAgreePrivateKey(const AesKey& vaultKey, const PeerConnectionKeys& connection);

}  // namespace peerKeys

// Encrypts the private JWK's JSON text under the vault key (encryptString).
EncryptedText wrapPrivateKey(const AesKey& vaultKey, const crypto::PrivateKey& key);

}  // namespace obx::core::keys
