/*
 * Builds, stores and reopens the P-256 signing and agreement key pairs behind a vault's DID and
 * behind peer connections. Random generation and password derivation of vault keys meet in
 * vaultKeyDidFromPrivateKeys, which works out the public forms and the DID. The provision
 * functions write the metadata first and tell the index and event services afterwards. Private
 * keys are stored as encrypted JWK text made by wrapPrivateKey, and unwrapPeerPrivateKeys reverses
 * that for vault and peer records alike.
 */
#include "core/keys/vault_did.h"

#include <algorithm>

#include "core/crypto/bignum.h"
#include "core/keys/p256.h"
#include "core/keys/sections.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::keys {
namespace {

using Json = nlohmann::json;

// Both peerKeys unwrap functions throw these two texts, and the tests compare them word for word.
const char* const kNoStoredKeys =
    "This peer connection has no stored keys. Re-create the contact invite or establish a new connection.";
const char* const kCannotUnlockPeerKeys = "Could not unlock peer connection keys. Unlock the vault and try again.";

// An empty view also counts as all zero, because all_of is true for an empty range.
bool allZero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string multikeyOf(const crypto::PublicKey& key) { return p256MultikeyEncode(key.compressed()); }

// Text that is not JSON makes parse throw, which the callers' catch turns into their single unlock
// error.
crypto::PrivateKey importPrivateJwkText(const std::string& jsonText) {
  Json jwk = Json::parse(jsonText);
  auto key = crypto::PrivateKey::fromJwk(jwk);
  if (jwk.contains("d") && jwk["d"].is_string()) {
    // get_ref reaches the string held inside jwk, so the fill overwrites that value and not a
    // copy. It comes after fromJwk, which still needs the value.
    std::string& d = jwk["d"].get_ref<std::string&>();
    std::fill(d.begin(), d.end(), '\0');
  }
  return key;
}

}  // namespace

// The result depends on the password bits, the label and the counter alone, so equal inputs give
// an equal scalar on another device. Changing the info text, the counter order or the modulus
// would change the DID of existing password vaults, and provisionPasswordVaultKeyDid would then
// refuse them.
SecretBytes deriveVaultDidScalar(ByteView passwordBits, std::string_view label) {
  static const Bytes modulus = util::hexDecode(kDidScalarModulusHex);
  for (int counter = 0; counter <= 255; ++counter) {
    // For a label L the first try uses the info text L|0, the next one L|1, and so on up to L|255.
    const std::string info = std::string(label) + "|" + std::to_string(counter);
    const SecretBytes candidate = hkdfLabel(passwordBits, info);
    if (allZero(candidate.view())) continue;
    // The remainder is below 2^224, so the 32-byte result begins with four zero bytes. A candidate
    // equal to the modulus, for example, leaves 0, which is no valid private scalar, and the loop
    // goes on to the next counter.
    SecretBytes scalar(crypto::bignum::modReduce(candidate.view(), modulus, 32));
    if (allZero(scalar.view())) continue;
    return scalar;
  }
  throw Error("Could not derive a valid P-256 private key.");
}

VaultKeyDidKeys vaultKeyDidFromPrivateKeys(crypto::PrivateKey sign, crypto::PrivateKey agree) {
  VaultKeyDidKeys keys;
  // The public halves are read first because sign and agree are moved into the result further
  // down.
  const auto signPublic = sign.publicKey();
  const auto agreePublic = agree.publicKey();
  keys.signPublicKeyJwk = publicJwkFromUncompressed(signPublic.raw());
  keys.agreePublicKeyJwk = publicJwkFromUncompressed(agreePublic.raw());
  keys.signPublicKeyMultibase = multikeyOf(signPublic);
  keys.agreePublicKeyMultibase = multikeyOf(agreePublic);
  // The agreement key does not enter the DID, so replacing it alone would leave keyDid unchanged.
  keys.keyDid = didKeyFromSigningMultikey(keys.signPublicKeyMultibase);
  keys.signPrivateKey = std::move(sign);
  keys.agreePrivateKey = std::move(agree);
  return keys;
}

VaultKeyDidKeys generateRandomVaultKeyDid() {
  return vaultKeyDidFromPrivateKeys(crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256),
                                    crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256));
}

// The two labels separate the pairs: the same password bits give one scalar for signing and
// another for agreement. The derivation runs outside the try, so its error for exhausted counters
// keeps its own text.
VaultKeyDidKeys vaultKeyDidFromPasswordBits(ByteView passwordBits) {
  const SecretBytes signScalar = deriveVaultDidScalar(passwordBits, kVaultDidSignLabel);
  const SecretBytes agreeScalar = deriveVaultDidScalar(passwordBits, kVaultDidAgreeLabel);
  try {
    return vaultKeyDidFromPrivateKeys(crypto::PrivateKey::fromRaw(crypto::KeyAlgorithm::P256, signScalar),
                                      crypto::PrivateKey::fromRaw(crypto::KeyAlgorithm::P256, agreeScalar));
  } catch (const crypto::CryptoError&) {
    throw Error("Failed to derive P-256 public key coordinates.");
  }
}

VaultKeyDidKeys derivePasswordVaultKeyDid(std::string_view password, std::string_view saltHex) {
  const Bytes salt = saltFromHex(saltHex);
  const SecretBytes bits = derivePasswordBits(password, salt);
  return vaultKeyDidFromPasswordBits(bits);
}

// A password vault passes empty wrapped texts and epoch 0, and the epoch then becomes null; a
// threshold vault with epoch 1 gets the number 1. The JWKs are stored as JSON text, which
// unwrapVaultKeyDidPrivateKeys parses again.
Json buildVaultKeyDidMetaUpdate(const VaultKeyDidKeys& keys, const WrappedKeyDidPrivateKeys& wrapped,
                                std::int64_t rotationEpoch) {
  return Json{{"keyDid", keys.keyDid},
              {"keyDidSignPublicKeyMultibase", keys.signPublicKeyMultibase},
              {"keyDidAgreePublicKeyMultibase", keys.agreePublicKeyMultibase},
              {"keyDidSignPublicKeyJwkJson", keys.signPublicKeyJwk.dump()},
              {"keyDidAgreePublicKeyJwkJson", keys.agreePublicKeyJwk.dump()},
              {"keyDidSignWrappedPrivateKey", wrapped.signWrapped},
              {"keyDidSignWrappedPrivateKeyIv", wrapped.signIv},
              {"keyDidAgreeWrappedPrivateKey", wrapped.agreeWrapped},
              {"keyDidAgreeWrappedPrivateKeyIv", wrapped.agreeIv},
              {"keyDidRotationEpoch", rotationEpoch > 0 ? Json(rotationEpoch) : Json(nullptr)}};
}

EncryptedText wrapPrivateKey(const AesKey& vaultKey, const crypto::PrivateKey& key) {
  Json jwk = key.jwk();
  // A key without its private member must not be stored as if it could be unwrapped later, and
  // get_ref below needs that member to exist.
  if (!jwk.contains("d")) throw Error("Expected private key material.");
  std::string text = jwk.dump();
  auto wrapped = encryptString(vaultKey, text);
  // The plain text can be overwritten once encryptString has used it; the private value inside jwk
  // follows.
  std::fill(text.begin(), text.end(), '\0');
  std::string& d = jwk["d"].get_ref<std::string&>();
  std::fill(d.begin(), d.end(), '\0');
  return wrapped;
}

// The index is written only when its DID differs, but the event goes out on each call.
void syncVaultKeyDidSideEffects(KeyServices& services, const std::string& vaultId, const VaultKeyDidKeys& keys) {
  if (services.index.keyDid(vaultId) != keys.keyDid) services.index.setLocalVaultIndexKeyDid(vaultId, keys.keyDid);
  services.events.vaultKeyDidMaterialUpdated(Json{{"vaultId", vaultId},
                                                  {"keyDid", keys.keyDid},
                                                  {"signPublicKeyMultibase", keys.signPublicKeyMultibase},
                                                  {"agreePublicKeyMultibase", keys.agreePublicKeyMultibase},
                                                  {"signPublicKeyJwkJson", keys.signPublicKeyJwk.dump()},
                                                  {"agreePublicKeyJwkJson", keys.agreePublicKeyJwk.dump()}});
}

void provisionThresholdVaultKeyDid(KeyServices& services, const std::string& vaultId, const AesKey& vaultKey,
                                   const VaultKeyDidKeys& keys, std::int64_t rotationEpoch) {
  // The private keys are optional in VaultKeyDidKeys, and dereferencing an empty optional is
  // undefined behaviour.
  if (!keys.signPrivateKey || !keys.agreePrivateKey) throw Error("Expected private key material.");
  const auto sign = wrapPrivateKey(vaultKey, *keys.signPrivateKey);
  const auto agree = wrapPrivateKey(vaultKey, *keys.agreePrivateKey);
  // Both keys are wrapped before this single update, so a failure while wrapping leaves the stored
  // metadata as it was.
  services.meta.updateVaultMeta(
      vaultId, buildVaultKeyDidMetaUpdate(keys, {sign.ciphertext, sign.iv, agree.ciphertext, agree.iv}, rotationEpoch));
  syncVaultKeyDidSideEffects(services, vaultId, keys);
}

VaultKeyDidKeys provisionPasswordVaultKeyDid(KeyServices& services, const std::string& vaultId,
                                             std::string_view password, std::string_view saltHex) {
  const auto meta = services.meta.getVaultMeta(vaultId);
  if (!meta) throw Error("Vault metadata not found.");
  VaultKeyDidKeys keys = derivePasswordVaultKeyDid(password, saltHex);
  const auto existing = metaString(*meta, "keyDid");
  const bool had = existing && !existing->empty();
  // The check comes before the writes, so a mismatch leaves the record alone. A wrong password or
  // salt ends here too, since it derives another DID. An absent or empty stored DID counts as
  // first provisioning.
  if (had && *existing != keys.keyDid) {
    throw Error("Vault Key DID mismatch. This vault was created with a different key derivation scheme.");
  }
  services.meta.updateVaultMeta(vaultId, buildVaultKeyDidMetaUpdate(keys, {}, 0));
  // The index is set on each successful call, while the event goes out only if the record had no
  // DID before.
  services.index.setLocalVaultIndexKeyDid(vaultId, keys.keyDid);
  if (!had) syncVaultKeyDidSideEffects(services, vaultId, keys);
  return keys;
}

VaultKeyDidKeys unwrapVaultKeyDidPrivateKeys(const AesKey& vaultKey, const Json& meta) {
  const auto keyDid = metaString(meta, "keyDid");
  const auto signWrapped = metaString(meta, "keyDidSignWrappedPrivateKey");
  const auto agreeWrapped = metaString(meta, "keyDidAgreeWrappedPrivateKey");
  // Password vaults store empty wrapped texts, so they are refused here; their keys are derived
  // from the password instead.
  if (!keyDid || keyDid->empty() || !signWrapped || signWrapped->empty() || !agreeWrapped || agreeWrapped->empty()) {
    throw Error("Vault Key DID private keys are not available.");
  }
  // The vault fields are put into a peer record to reuse its decryption, which is why a wrong
  // vault key reports the peer connection text here.
  const peerKeys::PeerConnectionKeys connection{*signWrapped, metaString(meta, "keyDidSignWrappedPrivateKeyIv").value_or(""),
                                                *agreeWrapped,
                                                metaString(meta, "keyDidAgreeWrappedPrivateKeyIv").value_or("")};
  auto privateKeys = peerKeys::unwrapPeerPrivateKeys(vaultKey, connection);
  VaultKeyDidKeys keys;
  keys.keyDid = *keyDid;
  keys.signPublicKeyMultibase = metaString(meta, "keyDidSignPublicKeyMultibase").value_or("");
  keys.agreePublicKeyMultibase = metaString(meta, "keyDidAgreePublicKeyMultibase").value_or("");
  // Public parts are copied from the metadata, not recomputed from the private keys. An absent or
  // unparsable JWK becomes an empty object instead of an error.
  auto parseJwk = [&](const char* field) {
    obx::util::JsonParse parsed = obx::util::parseBoundedJson(metaString(meta, field).value_or("{}"));
    return parsed ? std::move(parsed.value) : Json::object();
  };
  keys.signPublicKeyJwk = parseJwk("keyDidSignPublicKeyJwkJson");
  keys.agreePublicKeyJwk = parseJwk("keyDidAgreePublicKeyJwkJson");
  keys.signPrivateKey = std::move(privateKeys.signPrivateKey);
  keys.agreePrivateKey = std::move(privateKeys.agreePrivateKey);
  return keys;
}

namespace peerKeys {

PeerKeyPair generateRandomPeerKeyPair() {
  auto sign = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  auto agree = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  // The public JWKs are exported while sign and agree still hold their keys, as the return moves
  // both away.
  Json signJwk = sign.publicKey().jwk();
  Json agreeJwk = agree.publicKey().jwk();
  if (!signJwk.contains("x") || !agreeJwk.contains("x")) throw Error("Failed to export generated peer public keys.");
  return PeerKeyPair{std::move(sign), std::move(agree), std::move(signJwk), std::move(agreeJwk)};
}

PeerMaterial peerMaterialFromGenerated(const PeerKeyPair& pair) {
  const std::string signMultikey = p256MultikeyEncode(compressP256Jwk(pair.signPublicKeyJwk));
  const std::string agreeMultikey = p256MultikeyEncode(compressP256Jwk(pair.agreePublicKeyJwk));
  // The agreement multikey goes first. Both arguments are strings, so swapping them would compile
  // and give a different DID.
  return PeerMaterial{peerDidFromMultikeys(agreeMultikey, signMultikey), pair.signPublicKeyJwk.dump(),
                      pair.agreePublicKeyJwk.dump()};
}

WrappedKeyDidPrivateKeys wrapPeerPrivateKeys(const AesKey& vaultKey, const PeerKeyPair& pair) {
  const auto sign = wrapPrivateKey(vaultKey, pair.signPrivateKey);
  const auto agree = wrapPrivateKey(vaultKey, pair.agreePrivateKey);
  return WrappedKeyDidPrivateKeys{sign.ciphertext, sign.iv, agree.ciphertext, agree.iv};
}

PeerPrivateKeys unwrapPeerPrivateKeys(const AesKey& vaultKey, const PeerConnectionKeys& connection) {
  // This test stands outside the try, so its text reaches the caller instead of being replaced by
  // the unlock text below.
  if (connection.peerSignWrappedPrivateKey.empty() || connection.peerAgreeWrappedPrivateKey.empty()) {
    throw Error(kNoStoredKeys);
  }
  try {
    std::string signText =
        decryptString(vaultKey, connection.peerSignWrappedPrivateKey, connection.peerSignWrappedPrivateKeyIv);
    std::string agreeText =
        decryptString(vaultKey, connection.peerAgreeWrappedPrivateKey, connection.peerAgreeWrappedPrivateKeyIv);
    auto sign = importPrivateJwkText(signText);
    auto agree = importPrivateJwkText(agreeText);
    std::fill(signText.begin(), signText.end(), '\0');
    std::fill(agreeText.begin(), agreeText.end(), '\0');
    return PeerPrivateKeys{std::move(sign), std::move(agree)};
  } catch (const std::exception&) {
    // Failures of decryption, JSON parsing and key import end in this one text, so a caller cannot
    // tell them apart.
    throw Error(kCannotUnlockPeerKeys);
  }
}

// Refuses a record without a signing key although it decrypts just the agreement key. A signing
// text that is present is not decrypted, so damage to it does not show here.
crypto::PrivateKey unwrapPeerAgreePrivateKey(const AesKey& vaultKey, const PeerConnectionKeys& connection) {
  if (connection.peerSignWrappedPrivateKey.empty() || connection.peerAgreeWrappedPrivateKey.empty()) {
    throw Error(kNoStoredKeys);
  }
  try {
    std::string agreeText =
        decryptString(vaultKey, connection.peerAgreeWrappedPrivateKey, connection.peerAgreeWrappedPrivateKeyIv);
    auto agree = importPrivateJwkText(agreeText);
    std::fill(agreeText.begin(), agreeText.end(), '\0');
    return agree;
  } catch (const std::exception&) {
    throw Error(kCannotUnlockPeerKeys);
  }
}

}  // namespace peerKeys
}  // namespace obx::core::keys
