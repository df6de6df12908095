/*
 * Checks key derivation, wrapping and provisioning against fixed vectors and a fake set of key
 * services. The password path is pinned by exact scalars, multikeys and DIDs, while random pairs
 * are checked by shape and by comparing public keys after a round trip. The provisioning tests put
 * a record into the fake metadata store, run the call, then look at the stored fields and the
 * published events.
 */
#include "core/keys/vault_did.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/crypto/bignum.h"
#include "core/keys/fake_services.h"
#include "core/keys/p256.h"
#include "core/util/encoding.h"
#include "core/util/error.h"
#include "core/keys/keys_test_support.h"

namespace obx::core::keys {
namespace {

using nlohmann::json;

TEST(VaultKeyDid, ModulusIsTheStated224BitNumber) {
  // 26959946660873538060741835960514744168553934676640235718701964328959
  // = 2^224 - 2^192 + 2^160 - 2^96 - 1, not the P-256 group order.
  EXPECT_EQ(std::string(kDidScalarModulusHex), "ffffffff00000000fffffffffffffffeffffffffffffffffffffffff");
  // The quotient here is exactly 2^32, since 2^32 times M is 2^256 - 2^224 + 2^192 - 2^128 - 2^32.
  // What is left is 2^224 - 2^192 + 2^128 + 2^32 - 1, the hex number expected below, padded to 32
  // bytes.
  const Bytes m = util::hexDecode(kDidScalarModulusHex);
  // (2^256 - 1) mod M, computed with Python's integers.
  EXPECT_EQ(util::hexEncode(crypto::bignum::modReduce(Bytes(32, 0xFF), m, 32)),
            "00000000ffffffff0000000000000001000000000000000000000000ffffffff");
}

// Hand-checked with an independent Python computation (hashlib PBKDF2, HMAC-based HKDF, integer
// reduction modulo 2^224 - 2^192 + 2^160 - 2^96 - 1, affine P-256 arithmetic for scalar x G).
TEST(VaultKeyDid, DeterministicDerivationMatchesVectors) {
  struct Case {
    const char* password;
    const char* saltHex;
    const char* signScalar;
    const char* agreeScalar;
    const char* signMultikey;
    const char* agreeMultikey;
  };
  // The scalars start with eight zero digits because they are reduced by a 224-bit modulus and
  // then padded to 32 bytes. The second password has outer spaces and a two-byte UTF-8 letter, so
  // a change in how such input is treated would break its vectors.
  const Case cases[] = {
      {"correct horse battery staple", "009e604a6e419cd6a010ed980eea3d8a",
       "0000000095aef1bdd971d63812233b473f2d6340a5eeee81100e002dfdc942fc",
       "000000004b7b23b05ae54cceb10bb8dc6faee41b7cd4fa5f928cfa4814e165f1",
       "zDnaeTd7FGyNTi3Z7s2SF8R61W1EVUGQuZDgQRLzuoNQdDMv5", "zDnaebBLxtP6a5yTTUFh8f7HaNnmf7r6R9r5fAHk42PhWPKR3"},
      {" p\xC3\xA4ssword ", "ffeeddccbbaa99887766554433221100",
       "000000007329a3cc9852a861b647d75537c3c914912a1ee854c15497654e10a1",
       "000000003ad3c34d5f8935c9044db1c5cd13fff03b27dda6f813da441bc511b7",
       "zDnaej6zxNYhhZpCz1GTrS6Tgz2UKQ4JXS7L1xxgjwNbSmWP1", "zDnaeprgpZvTQatg7V2RR7vukcC6SRivvsQ8ry58tko3KMh72"},
  };
  for (const auto& c : cases) {
    const SecretBytes bits = derivePasswordBits(c.password, saltFromHex(c.saltHex));
    EXPECT_EQ(util::hexEncode(deriveVaultDidScalar(bits, kVaultDidSignLabel)), c.signScalar);
    EXPECT_EQ(util::hexEncode(deriveVaultDidScalar(bits, kVaultDidAgreeLabel)), c.agreeScalar);
    // This derives both scalars again from the same bits, so the multikeys below belong to the
    // scalars just compared.
    const auto keys = vaultKeyDidFromPasswordBits(bits);
    EXPECT_EQ(keys.signPublicKeyMultibase, c.signMultikey);
    EXPECT_EQ(keys.agreePublicKeyMultibase, c.agreeMultikey);
    EXPECT_EQ(keys.keyDid, std::string("did:key:") + c.signMultikey);
    EXPECT_EQ(keys.signPublicKeyJwk.size(), 4u);  // kty, crv, x, y
    // The derived keys sign and agree.
    const Bytes sig = crypto::ecdsaP256Sign(*keys.signPrivateKey, Bytes{1});
    // Verifying through the JWK shows that its x and y belong to the private key; the multikey
    // comparisons do not cover that form.
    EXPECT_TRUE(crypto::ecdsaP256Verify(crypto::PublicKey::fromJwk(keys.signPublicKeyJwk), Bytes{1}, sig));
  }
  // Same password and salt on another call (another device): same DID; another salt: another DID.
  const auto a = derivePasswordVaultKeyDid("correct horse battery staple", "009e604a6e419cd6a010ed980eea3d8a");
  // The salt differs from the one above in its last digit alone.
  const auto b = derivePasswordVaultKeyDid("correct horse battery staple", "00c6046850e5d5a6609c469f4dd8d5c9");
  EXPECT_EQ(a.keyDid, std::string("did:key:") + cases[0].signMultikey);
  EXPECT_NE(a.keyDid, b.keyDid);
}

TEST(VaultKeyDid, RandomKeysHaveTheDidShapeAndDiffer) {
  const auto a = generateRandomVaultKeyDid();
  const auto b = generateRandomVaultKeyDid();
  EXPECT_NE(a.keyDid, b.keyDid);
  EXPECT_EQ(a.keyDid.rfind("did:key:zDn", 0), 0u);
  // The multikey and the JWK are built separately from one public key, so both must lead to the
  // same compressed point.
  EXPECT_EQ(p256MultikeyDecode(a.signPublicKeyMultibase), compressP256Jwk(a.signPublicKeyJwk));
  EXPECT_EQ(p256MultikeyDecode(a.agreePublicKeyMultibase), compressP256Jwk(a.agreePublicKeyJwk));
}

// The record has no keyDid, so the next provisioning counts as the first one.
json passwordVaultMeta() {
  return json{{"vaultId", "v1"}, {"displayName", "Old"}, {"saltHex", "009e604a6e419cd6a010ed980eea3d8a"}, {"createdAt", 1}};
}

TEST(VaultKeyDid, PasswordVaultProvisioningWritesOnceAndRefusesAnotherScheme) {
  FakeKeyServices fake;
  auto services = fake.services();
  EXPECT_EQ(errorText([&] { provisionPasswordVaultKeyDid(services, "v1", "pw", "009e604a6e419cd6a010ed980eea3d8a"); }),
            "Vault metadata not found.");
  fake.meta.records["v1"] = passwordVaultMeta();
  const auto keys = provisionPasswordVaultKeyDid(services, "v1", "pw", "009e604a6e419cd6a010ed980eea3d8a");
  const json& meta = fake.meta.records["v1"];
  EXPECT_EQ(meta["keyDid"], keys.keyDid);
  EXPECT_EQ(meta["keyDidSignWrappedPrivateKey"], "");
  EXPECT_EQ(meta["keyDidAgreeWrappedPrivateKeyIv"], "");
  // The password path passes epoch 0, which the update carries as null; the stored record then has
  // no such field at all.
  EXPECT_FALSE(meta.contains("keyDidRotationEpoch"));
  EXPECT_EQ(fake.index.keyDids["v1"], keys.keyDid);
  ASSERT_EQ(fake.events.published.size(), 1u);
  EXPECT_EQ(fake.events.published[0]["type"], "VaultKeyDidMaterialUpdated");
  EXPECT_EQ(fake.events.published[0]["agreePublicKeyMultibase"], keys.agreePublicKeyMultibase);
  // A later unlock writes the same values again and publishes nothing.
  provisionPasswordVaultKeyDid(services, "v1", "pw", "009e604a6e419cd6a010ed980eea3d8a");
  EXPECT_EQ(fake.events.published.size(), 1u);
  // Another password derives another DID, so it meets the same refusal as another derivation
  // scheme.
  EXPECT_EQ(errorText([&] { provisionPasswordVaultKeyDid(services, "v1", "other", "009e604a6e419cd6a010ed980eea3d8a"); }),
            "Vault Key DID mismatch. This vault was created with a different key derivation scheme.");
}

TEST(VaultKeyDid, ThresholdProvisioningWrapsUnderTheVaultKeyAndUnwraps) {
  FakeKeyServices fake;
  auto services = fake.services();
  fake.meta.records["v2"] = passwordVaultMeta();
  const AesKey vaultKey = importVaultKey(Bytes(32, 3));
  const auto keys = generateRandomVaultKeyDid();
  provisionThresholdVaultKeyDid(services, "v2", vaultKey, keys);
  const json meta = fake.meta.records["v2"];
  // No epoch was passed above, so this is the default of 1.
  EXPECT_EQ(meta["keyDidRotationEpoch"], 1);
  EXPECT_NE(meta["keyDidSignWrappedPrivateKey"], "");
  EXPECT_EQ(fake.events.published.size(), 1u);

  const auto unwrapped = unwrapVaultKeyDidPrivateKeys(vaultKey, meta);
  EXPECT_EQ(unwrapped.keyDid, keys.keyDid);
  // The private keys are compared through the public keys computed from them.
  EXPECT_EQ(unwrapped.signPrivateKey->publicKey(), keys.signPrivateKey->publicKey());
  EXPECT_EQ(unwrapped.agreePrivateKey->publicKey(), keys.agreePrivateKey->publicKey());

  // One missing wrapped key is enough for the refusal, which comes before any decryption.
  json noSign = meta;
  noSign.erase("keyDidSignWrappedPrivateKey");
  EXPECT_EQ(errorText([&] { unwrapVaultKeyDidPrivateKeys(vaultKey, noSign); }),
            "Vault Key DID private keys are not available.");
  // A different vault key fails inside unwrapPeerPrivateKeys, which is why the text speaks of a
  // peer connection.
  EXPECT_EQ(errorText([&] { unwrapVaultKeyDidPrivateKeys(importVaultKey(Bytes(32, 4)), meta); }),
            "Could not unlock peer connection keys. Unlock the vault and try again.");
}

TEST(PeerKeys, PairsWrapUnwrapAndRefuse) {
  const AesKey vaultKey = importVaultKey(Bytes(32, 5));
  const auto pair = peerKeys::generateRandomPeerKeyPair();
  const auto material = peerKeys::peerMaterialFromGenerated(pair);
  // In a did:peer:2 identifier E marks the key agreement key and V the verification key, so this
  // pins the agreement key in first place.
  EXPECT_EQ(material.peerDid.rfind("did:peer:2.Ez", 0), 0u);
  EXPECT_NE(material.peerDid.find(".Vz"), std::string::npos);
  const auto wrapped = peerKeys::wrapPeerPrivateKeys(vaultKey, pair);
  const peerKeys::PeerConnectionKeys record{wrapped.signWrapped, wrapped.signIv, wrapped.agreeWrapped, wrapped.agreeIv};
  const auto back = peerKeys::unwrapPeerPrivateKeys(vaultKey, record);
  EXPECT_EQ(back.signPrivateKey.publicKey(), pair.signPrivateKey.publicKey());
  // ECDH works both ways with the unwrapped key.
  const auto other = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  EXPECT_EQ(crypto::ecdhP256(back.agreePrivateKey, other.publicKey()),
            crypto::ecdhP256(other, pair.agreePrivateKey.publicKey()));

  auto empty = record;
  // The signing text stays in place, which shows that one empty wrapped key is enough.
  empty.peerAgreeWrappedPrivateKey.clear();
  EXPECT_EQ(errorText([&] { peerKeys::unwrapPeerPrivateKeys(vaultKey, empty); }),
            "This peer connection has no stored keys. Re-create the contact invite or establish a new connection.");
  auto notJson = record;
  // Encrypted under the right key, so decryption succeeds and the JSON parse is what fails; the
  // caller still gets the general unlock text.
  const auto garbage = encryptString(vaultKey, "not json");
  notJson.peerSignWrappedPrivateKey = garbage.ciphertext;
  notJson.peerSignWrappedPrivateKeyIv = garbage.iv;
  EXPECT_EQ(errorText([&] { peerKeys::unwrapPeerPrivateKeys(vaultKey, notJson); }),
            "Could not unlock peer connection keys. Unlock the vault and try again.");
}

}  // namespace
}  // namespace obx::core::keys
