// The provider against Node's Web Crypto: what one side makes, the other reads.
#include <gtest/gtest.h>

#include "core/crypto/keys.h"
#include "core/crypto/node_peer_for_tests.h"

namespace obx::core::crypto {
namespace {

using nlohmann::json;
using testing::b64;
using testing::runWebCryptoPeer;
using testing::unb64;

// The checks run in two round trips because the second batch needs the private JWKs that Node
// generates in the first. Replies come back in the order of the requests, so first[n] and
// second[n] answer the n-th operation of their batch.
TEST(WebCryptoInterop, SignaturesKeyAgreementAndKeyForms) {
  const auto ourP256 = PrivateKey::generate(KeyAlgorithm::P256);
  const auto ourP256b = PrivateKey::generate(KeyAlgorithm::P256);
  const auto ourX = PrivateKey::generate(KeyAlgorithm::X25519);
  const auto ourEd = PrivateKey::generate(KeyAlgorithm::Ed25519);
  const Bytes message = toBytes("message signed on both sides");
  const Bytes ourSig = ecdsaP256Sign(ourP256, message);
  const Bytes ourEdSig = ed25519Sign(ourEd, message);

  // Replies 0 to 2 are Node's new keys, 3 to 6 its verdicts on our signatures, 7 its signature
  // with our key and 8 the ECDH bits. An operation inserted in the middle shifts the indexes used
  // below.
  const json first = runWebCryptoPeer(json::array({
      {{"op", "generate"}, {"algorithm", "P-256"}},
      {{"op", "generate"}, {"algorithm", "X25519"}},
      {{"op", "generate"}, {"algorithm", "Ed25519"}},
      {{"op", "ecdsaVerify"}, {"jwk", ourP256.publicKey().jwk()}, {"data", b64(message)}, {"signature", b64(ourSig)}},
      {{"op", "ecdsaVerify"}, {"raw", b64(ourP256.publicKey().raw())}, {"data", b64(message)}, {"signature", b64(ourSig)}},
      {{"op", "ecdsaVerify"}, {"jwk", ourP256b.publicKey().jwk()}, {"data", b64(message)}, {"signature", b64(ourSig)}},
      {{"op", "ed25519Verify"}, {"jwk", ourEd.publicKey().jwk()}, {"data", b64(message)}, {"signature", b64(ourEdSig)}},
      {{"op", "ecdsaSign"}, {"jwk", ourP256.jwk()}, {"data", b64(message)}},
      {{"op", "ecdh"}, {"privateJwk", ourP256.jwk()}, {"publicJwk", ourP256b.publicKey().jwk()}},
  }));
  // Node's keys in every form we import.
  const PrivateKey nodeP256 = PrivateKey::fromJwk(first[0]["privateJwk"]);
  // The key imported from the private JWK is the reference; the raw, SPKI and PKCS#8 forms of the
  // same key must all lead to it.
  EXPECT_TRUE(PublicKey::fromRaw(KeyAlgorithm::P256, unb64(first[0]["raw"])) == nodeP256.publicKey());
  EXPECT_TRUE(PublicKey::fromSpki(unb64(first[0]["spki"])) == nodeP256.publicKey());
  EXPECT_TRUE(PrivateKey::fromPkcs8(unb64(first[0]["pkcs8"])).raw() == nodeP256.raw());
  // This compares Base64url text rather than decoded bytes, so a difference in padding or alphabet
  // would fail here too.
  EXPECT_EQ(nodeP256.publicKey().jwk()["x"], first[0]["publicJwk"]["x"]);
  const PrivateKey nodeX = PrivateKey::fromJwk(first[1]["privateJwk"]);
  EXPECT_TRUE(PrivateKey::fromPkcs8(unb64(first[1]["pkcs8"])).raw() == nodeX.raw());
  const PrivateKey nodeEd = PrivateKey::fromJwk(first[2]["privateJwk"]);
  EXPECT_TRUE(PublicKey::fromSpki(unb64(first[2]["spki"])) == nodeEd.publicKey());

  // Node verifies ours.
  EXPECT_TRUE(first[3]["valid"].get<bool>());
  EXPECT_TRUE(first[4]["valid"].get<bool>());
  // Reply 5 checks a signature by ourP256 against ourP256b's key. It has to be false, otherwise a
  // peer that accepts everything would pass the other verdicts.
  EXPECT_FALSE(first[5]["valid"].get<bool>());
  EXPECT_TRUE(first[6]["valid"].get<bool>());
  // We verify Node's signature made with our key, and agree on ECDH bits.
  EXPECT_TRUE(ecdsaP256Verify(ourP256.publicKey(), message, unb64(first[7]["signature"])));
  // Node computed the same secret from the same pair of keys, so this compares two implementations
  // on one input.
  const SecretBytes agreed = ecdhP256(ourP256, ourP256b.publicKey());
  EXPECT_EQ(unb64(first[8]["bits"]), Bytes(agreed.view().begin(), agreed.view().end()));

  // Now Node signs with its own keys, and each agreement pairs a Node private key with one of our
  // public keys.
  const json second = runWebCryptoPeer(json::array({
      {{"op", "ecdsaSign"}, {"jwk", first[0]["privateJwk"]}, {"data", b64(message)}},
      {{"op", "ed25519Sign"}, {"jwk", first[2]["privateJwk"]}, {"data", b64(message)}},
      {{"op", "x25519"}, {"privateJwk", first[1]["privateJwk"]}, {"publicJwk", ourX.publicKey().jwk()}},
      {{"op", "ecdh"}, {"privateJwk", first[0]["privateJwk"]}, {"publicJwk", ourP256.publicKey().jwk()}},
  }));
  EXPECT_TRUE(ecdsaP256Verify(nodeP256.publicKey(), message, unb64(second[0]["signature"])));
  EXPECT_TRUE(ed25519Verify(nodeEd.publicKey(), message, unb64(second[1]["signature"])));
  // Our side uses the mirrored pair, our private key with Node's public key, and must reach the
  // same bits as Node did.
  const SecretBytes ourX25519 = x25519(ourX, nodeX.publicKey());
  EXPECT_EQ(unb64(second[2]["bits"]), Bytes(ourX25519.view().begin(), ourX25519.view().end()));
  const SecretBytes ourEcdh = ecdhP256(ourP256, nodeP256.publicKey());
  EXPECT_EQ(unb64(second[3]["bits"]), Bytes(ourEcdh.view().begin(), ourEcdh.view().end()));
}

TEST(WebCryptoInterop, SymmetricPrimitives) {
  const SecretBytes key = randomSecret(32);
  // 1000 bytes are 62 AES blocks of 16 and 8 bytes more, so the partial last block is covered as
  // well.
  const Bytes iv = randomBytes(12), aad = toBytes("aad"), data = randomBytes(1000);
  const Bytes ours = aesGcmEncrypt(key, iv, data, aad);
  const Bytes salt = randomBytes(16), ikm = randomBytes(32), info = toBytes("obx:share-link:aesgcm");
  // Operations 1 and 2 decrypt the same ciphertext; the second leaves the AAD out and so has to
  // fail.
  const json r = runWebCryptoPeer(json::array({
      {{"op", "aesGcmEncrypt"}, {"key", b64(key)}, {"iv", b64(iv)}, {"data", b64(data)}, {"aad", b64(aad)}},
      {{"op", "aesGcmDecrypt"}, {"key", b64(key)}, {"iv", b64(iv)}, {"ciphertext", b64(ours)}, {"aad", b64(aad)}},
      {{"op", "aesGcmDecrypt"}, {"key", b64(key)}, {"iv", b64(iv)}, {"ciphertext", b64(ours)}},
      {{"op", "hkdf"}, {"ikm", b64(ikm)}, {"salt", ""}, {"info", b64(info)}, {"length", 32}},
      {{"op", "hkdf"}, {"ikm", b64(ikm)}, {"salt", b64(salt)}, {"info", ""}, {"length", 42}},
      {{"op", "pbkdf2"}, {"password", b64(toBytes("p\xc3\xa4ss"))}, {"salt", b64(salt)}, {"iterations", 1000}, {"length", 32}},
      {{"op", "sha256"}, {"data", b64(data)}},
  }));
  EXPECT_EQ(unb64(r[0]["ciphertext"]), ours);
  EXPECT_EQ(unb64(r[1]["plaintext"]), data);
  EXPECT_EQ(r[2]["error"], "decrypt failed");  // the AAD is bound on both sides
  const auto bytesOf = [](const SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); };
  // An empty salt on Node's side must mean the same as an absent one on ours. 32 bytes are exactly
  // one SHA-256 output block.
  EXPECT_EQ(unb64(r[3]["okm"]), bytesOf(hkdfSha256(ikm, {}, info, 32)));
  // 42 bytes need a second HKDF block, of which only the first 10 bytes are used, so this covers
  // both the chaining and the cut.
  EXPECT_EQ(unb64(r[4]["okm"]), bytesOf(hkdfSha256(ikm, salt, {}, 42)));
  // The password is given as the same five UTF-8 bytes on both sides, so only the derivation is
  // compared and not any text conversion.
  EXPECT_EQ(unb64(r[5]["dk"]), bytesOf(pbkdf2HmacSha256(asBytes("p\xc3\xa4ss"), salt, 1000, 32)));
  EXPECT_EQ(unb64(r[6]["digest"]), sha256(data));
}

}  // namespace
}  // namespace obx::core::crypto
