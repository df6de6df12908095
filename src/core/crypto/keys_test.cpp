/*
 * Checks the key classes and the signing and key-agreement functions against published test
 * vectors, against each other and against malformed input. Fixed vectors pin exact bytes where the
 * result is deterministic, while generated keys go through round trips and two-way agreement.
 * Refusal takes two forms: a verify call returns false for a bad signature or a key of the wrong
 * family, whereas imports, conversions, signing and key agreement throw CryptoError. The P-256
 * constants in the middle are shared by the ECDSA and key tests.
 */
#include "core/crypto/keys.h"
#include "core/crypto/ecdsa_parts.h"

#include <gtest/gtest.h>

#include "core/util/encoding.h"

namespace obx::core::crypto {
namespace {

using util::hexDecode;
using util::hexEncode;

TEST(X25519, Rfc7748Vectors) {
  // §5.2, first vector: scalar and u-coordinate as 32-byte strings.
  auto scalar = PrivateKey::fromRaw(KeyAlgorithm::X25519,
                                    hexDecode("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"));
  // Both inputs are in little-endian byte order, as X25519 defines them, so no byte reversal is
  // needed on import.
  auto u = PublicKey::fromRaw(KeyAlgorithm::X25519,
                              hexDecode("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  // The scalar is not clamped: its first byte a5 has low bits set. The expected output is reached
  // only if those bits are cleared (a5 becomes a0) somewhere between fromRaw and the
  // multiplication.
  EXPECT_EQ(hexEncode(x25519(scalar, u)), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // §6.1 Diffie-Hellman.
  auto alice = PrivateKey::fromRaw(KeyAlgorithm::X25519,
                                   hexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = PrivateKey::fromRaw(KeyAlgorithm::X25519,
                                 hexDecode("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  // The public keys are derived from the private ones here, so a failure in these two lines points
  // to derivation and not to the agreement below.
  EXPECT_EQ(hexEncode(alice.publicKey().raw()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexEncode(bob.publicKey().raw()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must land on the
  // same 32 bytes.
  EXPECT_EQ(hexEncode(x25519(alice, bob.publicKey())), shared);
  EXPECT_EQ(hexEncode(x25519(bob, alice.publicKey())), shared);

  // A small-order point gives the all-zero secret, which is refused.
  auto zero = PublicKey::fromRaw(KeyAlgorithm::X25519, Bytes(32, 0));
  EXPECT_THROW(x25519(alice, zero), CryptoError);
}

TEST(Ed25519, Rfc8032Vectors) {
  // Messages of zero, one and two bytes. The empty one checks that an empty view can be signed and
  // verified.
  const struct {
    std::string secret, publicKey, message, signature;
  } kCases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
       "b00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
       "c027beceea1ec40a"},
  };
  for (const auto& c : kCases) {
    auto key = PrivateKey::fromRaw(KeyAlgorithm::Ed25519, hexDecode(c.secret));
    EXPECT_EQ(hexEncode(key.publicKey().raw()), c.publicKey);
    const Bytes message = hexDecode(c.message);
    // Ed25519 signatures are deterministic, so the same key and message must give exactly these 64
    // bytes.
    EXPECT_EQ(hexEncode(ed25519Sign(key, message)), c.signature);
    Bytes sig = hexDecode(c.signature);
    EXPECT_TRUE(ed25519Verify(key.publicKey(), message, sig));
    // Flips one bit in the first half of the signature. Key and message stay the same, so the
    // refusal can come only from this change.
    sig[10] ^= 0x40;
    EXPECT_FALSE(ed25519Verify(key.publicKey(), message, sig));
  }
}

// RFC 6979 A.2.5: the P-256 key and the signature of "sample" with SHA-256.
const char kP256D[] = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// Uncompressed point: the prefix 04, then 32 bytes of x and 32 bytes of y, 65 bytes in all.
const char kP256Pub[] =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// Raw form, r followed by s at 32 bytes each, not DER.
const char kSampleSig[] =
    "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

TEST(EcdsaP256, KnownKeyVerifiesKnownSignatureAndOwnSignatures) {
  auto key = PrivateKey::fromRaw(KeyAlgorithm::P256, hexDecode(kP256D));
  EXPECT_EQ(hexEncode(key.publicKey().raw()), kP256Pub);
  EXPECT_EQ(hexEncode(key.raw()), kP256D);
  const Bytes sig = hexDecode(kSampleSig);
  EXPECT_TRUE(ecdsaP256Verify(key.publicKey(), asBytes("sample"), sig));
  // Only the last letter of the message differs from the signed one.
  EXPECT_FALSE(ecdsaP256Verify(key.publicKey(), asBytes("samplf"), sig));
  // A signature cut to 63 bytes makes verification return false; it must not throw.
  EXPECT_FALSE(ecdsaP256Verify(key.publicKey(), asBytes("sample"), ByteView(sig).first(63)));

  // An ECDSA signature depends on a nonce, so this one is checked by its length and by verifying
  // it, not against fixed bytes.
  const Bytes own = ecdsaP256Sign(key, asBytes("hello"));
  ASSERT_EQ(own.size(), 64u);
  EXPECT_TRUE(ecdsaP256Verify(key.publicKey(), asBytes("hello"), own));
  auto other = PrivateKey::generate(KeyAlgorithm::P256);
  EXPECT_FALSE(ecdsaP256Verify(other.publicKey(), asBytes("hello"), own));
  // Wrong key family never verifies.
  EXPECT_FALSE(ecdsaP256Verify(PrivateKey::generate(KeyAlgorithm::Ed25519).publicKey(), asBytes("hello"), own));
}

// Signing parts one after another is signing their concatenation, wherever the text is cut.
TEST(EcdsaP256, PartsSignAndVerifyAsTheirConcatenation) {
  auto key = PrivateKey::fromRaw(KeyAlgorithm::P256, hexDecode(kP256D));
  const Bytes sig = hexDecode(kSampleSig);
  // The empty part in the middle adds nothing to the hashed text, so the signature of "sample"
  // still fits.
  EXPECT_TRUE(ecdsaP256VerifyParts(key.publicKey(), {asBytes("sam"), asBytes(""), asBytes("ple")}, sig));
  EXPECT_TRUE(ecdsaP256VerifyParts(key.publicKey(), {asBytes("sample")}, sig));
  EXPECT_FALSE(ecdsaP256VerifyParts(key.publicKey(), {asBytes("sam"), asBytes("plf")}, sig));
  // A part appended after the right text changes the message, even if it is a single space.
  EXPECT_FALSE(ecdsaP256VerifyParts(key.publicKey(), {asBytes("sample"), asBytes(" ")}, sig));
  EXPECT_FALSE(ecdsaP256VerifyParts(key.publicKey(), {asBytes("sample")}, ByteView(sig).first(63)));

  // Signed in two pieces and verified in one, which ties the parts functions to the plain ones.
  const Bytes own = ecdsaP256SignParts(key, {asBytes("hel"), asBytes("lo")});
  ASSERT_EQ(own.size(), 64u);
  EXPECT_TRUE(ecdsaP256Verify(key.publicKey(), asBytes("hello"), own));
  // The first part alone must fail; otherwise the second part would not have been covered by the
  // signature.
  EXPECT_FALSE(ecdsaP256Verify(key.publicKey(), asBytes("hel"), own));
  // Signing with a key of another family throws, unlike verification, which only returns false.
  EXPECT_THROW(ecdsaP256SignParts(PrivateKey::generate(KeyAlgorithm::Ed25519), {asBytes("x")}), CryptoError);
}

TEST(EcdsaP256, DerConversionRoundTripsAndRefusesGarbage) {
  const Bytes raw = hexDecode(kSampleSig);
  // Both r (ef...) and s (f7...) have their top bit set, so DER puts a 00 byte before each to keep
  // the integers positive. Each grows to 33 bytes, and the way back must drop that byte again.
  const Bytes der = ecdsaRawToDer(raw);
  EXPECT_EQ(der[0], 0x30);
  EXPECT_EQ(ecdsaDerToRaw(der), raw);
  // Small r and s keep their leading zeros in the raw form.
  Bytes small(64, 0);
  // Byte 31 is the last of r and byte 63 the last of s, which makes r = 1 and s = 2.
  small[31] = 1;
  small[63] = 2;
  // A sequence of 6 bytes holding two one-byte integers: 02 01 01 and 02 01 02. The 31 leading
  // zeros of each half are gone and must be restored by the conversion back.
  EXPECT_EQ(hexEncode(ecdsaRawToDer(small)), "3006020101020102");
  EXPECT_EQ(ecdsaDerToRaw(ecdsaRawToDer(small)), small);
  EXPECT_THROW(ecdsaDerToRaw(hexDecode("300602010102010200")), CryptoError);  // trailing byte
  // The header announces 6 bytes of content, but none follow.
  EXPECT_THROW(ecdsaDerToRaw(hexDecode("3006")), CryptoError);
  EXPECT_THROW(ecdsaRawToDer(Bytes(63, 1)), CryptoError);
}

TEST(P256Keys, ImportExportForms) {
  auto key = PrivateKey::generate(KeyAlgorithm::P256);
  const PublicKey pub = key.publicKey();
  const Bytes raw = pub.raw();
  ASSERT_EQ(raw.size(), 65u);
  const Bytes compressed = pub.compressed();
  ASSERT_EQ(compressed.size(), 33u);
  // The prefix carries the parity of y: 02 for even, 03 for odd. Byte 64 of the raw form is the
  // lowest byte of y, so its low bit decides.
  EXPECT_EQ(compressed[0], 0x02 | (raw[64] & 1));
  EXPECT_TRUE(PublicKey::fromRaw(KeyAlgorithm::P256, compressed) == pub);
  // Importing the 33-byte form recovers y, and raw() gives the full 65-byte form again.
  EXPECT_EQ(PublicKey::fromRaw(KeyAlgorithm::P256, compressed).raw(), raw);
  EXPECT_TRUE(PublicKey::fromJwk(pub.jwk()) == pub);
  EXPECT_TRUE(PublicKey::fromSpki(pub.spki()) == pub);

  const auto jwk = key.jwk();
  EXPECT_EQ(jwk["kty"], "EC");
  EXPECT_EQ(jwk["crv"], "P-256");
  // The private value keeps its full 32-byte width even when the generated key happens to start
  // with zero bytes.
  EXPECT_EQ(util::base64UrlDecode(jwk["d"].get<std::string>()).size(), 32u);
  EXPECT_TRUE(PrivateKey::fromJwk(jwk).raw() == key.raw());
  EXPECT_TRUE(PrivateKey::fromPkcs8(key.pkcs8()).raw() == key.raw());

  // ECDH agrees both ways.
  auto peer = PrivateKey::generate(KeyAlgorithm::P256);
  EXPECT_TRUE(ecdhP256(key, peer.publicKey()) == ecdhP256(peer, pub));
  EXPECT_EQ(ecdhP256(key, peer.publicKey()).size(), 32u);
}

TEST(P256Keys, RefusesInvalidKeys) {
  Bytes offCurve = hexDecode(kP256Pub);
  // Changes the lowest bit of y. The x stays valid, but this y no longer solves the curve equation
  // for it.
  offCurve[64] ^= 1;
  Bytes badPrefix = hexDecode(kP256Pub);
  badPrefix[0] = 0x05;
  // The order of the P-256 group. A private key must lie between 1 and order - 1, so this is the
  // first value that is too large, and the zero key further down is the one just too small.
  const Bytes order = hexDecode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  auto jwkMismatch = PrivateKey::fromRaw(KeyAlgorithm::P256, hexDecode(kP256D)).jwk();
  // The private value d stays, but x now comes from an unrelated key, so the public half no longer
  // belongs to the private one.
  jwkMismatch["x"] = PrivateKey::generate(KeyAlgorithm::P256).publicKey().jwk()["x"];

  EXPECT_THROW(PublicKey::fromRaw(KeyAlgorithm::P256, offCurve), CryptoError);
  EXPECT_THROW(PublicKey::fromRaw(KeyAlgorithm::P256, badPrefix), CryptoError);
  // P-256 points are accepted at 33 or 65 bytes; 64 is what remains when the prefix is left out.
  EXPECT_THROW(PublicKey::fromRaw(KeyAlgorithm::P256, Bytes(64, 1)), CryptoError);
  EXPECT_THROW(PublicKey::fromRaw(KeyAlgorithm::X25519, Bytes(31, 1)), CryptoError);
  EXPECT_THROW(PrivateKey::fromRaw(KeyAlgorithm::P256, Bytes(32, 0)), CryptoError);
  EXPECT_THROW(PrivateKey::fromRaw(KeyAlgorithm::P256, order), CryptoError);
  EXPECT_THROW(PrivateKey::fromJwk(jwkMismatch), CryptoError);
  // Here x is right and only y is foreign, so a comparison of x alone would let the key through.
  auto yMismatch = PrivateKey::fromRaw(KeyAlgorithm::P256, hexDecode(kP256D)).jwk();
  yMismatch["y"] = PrivateKey::generate(KeyAlgorithm::P256).publicKey().jwk()["y"];
  EXPECT_THROW(PrivateKey::fromJwk(yMismatch), CryptoError);
  // Refused every time: a key that failed its check is never kept as imported.
  EXPECT_THROW(PublicKey::fromRaw(KeyAlgorithm::P256, offCurve), CryptoError);
  EXPECT_THROW(PublicKey::fromJwk(nlohmann::json{{"kty", "RSA"}, {"crv", "P-256"}}), CryptoError);
  // The type and curve are right this time, so the refusal has to come from the coordinates: "!!"
  // is not base64url.
  EXPECT_THROW(PublicKey::fromJwk(nlohmann::json{{"kty", "EC"}, {"crv", "P-256"}, {"x", "!!"}, {"y", "AA"}}),
               CryptoError);
  EXPECT_THROW(PublicKey::fromSpki(Bytes{0x30, 0x00}), CryptoError);
  // The public key is a valid P-256 one; the X25519 private key is what makes the call fail.
  EXPECT_THROW(ecdhP256(PrivateKey::generate(KeyAlgorithm::X25519), PrivateKey::generate(KeyAlgorithm::P256).publicKey()),
               CryptoError);
}

TEST(OkpKeys, JwkRoundTrip) {
  // Both algorithms share the key type "OKP", so only "crv" tells fromJwk which one it is reading.
  for (auto algorithm : {KeyAlgorithm::X25519, KeyAlgorithm::Ed25519}) {
    auto key = PrivateKey::generate(algorithm);
    const auto jwk = key.jwk();
    EXPECT_EQ(jwk["kty"], "OKP");
    EXPECT_EQ(jwk["crv"], algorithm == KeyAlgorithm::X25519 ? "X25519" : "Ed25519");
    EXPECT_TRUE(PrivateKey::fromJwk(jwk).raw() == key.raw());
    EXPECT_TRUE(PublicKey::fromJwk(key.publicKey().jwk()) == key.publicKey());
    EXPECT_TRUE(PublicKey::fromSpki(key.publicKey().spki()) == key.publicKey());
    EXPECT_TRUE(PrivateKey::fromPkcs8(key.pkcs8()).raw() == key.raw());
  }
}

}  // namespace
}  // namespace obx::core::crypto
