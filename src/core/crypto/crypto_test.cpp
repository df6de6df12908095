/*
 * Compares the functions with published known answers written as hex, then checks what such
 * vectors do not show: refused parameters, altered input to decryption, fresh IVs and the
 * ownership rules of SecretBytes. Cases of one kind sit in a table that a single loop runs.
 */
#include "core/crypto/crypto.h"

#include <gtest/gtest.h>

#include "core/util/encoding.h"

namespace obx::core::crypto {
namespace {

using util::hexDecode;
using util::hexEncode;

// Both ends are included, so range(0x00, 0x0c) gives 13 bytes. The counter is an int, so a range
// up to 0xff still ends; a byte counter would wrap to 0.
Bytes range(int from, int to) {
  Bytes out;
  for (int i = from; i <= to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

TEST(Digest, KnownAnswers) {
  const struct {
    Bytes (*fn)(ByteView);
    std::string input, hex;
  } kCases[] = {
      {sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {sha384, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {sha512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
       "2a9ac94fa54ca49f"},
  };
  for (const auto& c : kCases) EXPECT_EQ(hexEncode(c.fn(asBytes(c.input))), c.hex) << c.input;

  // The same text in pieces, with an empty one between them, must give the one-shot digest.
  Sha256 incremental;
  incremental.update(asBytes("a"));
  incremental.update({});
  incremental.update(asBytes("bc"));
  EXPECT_EQ(incremental.finish(), sha256(asBytes("abc")));

  // RFC 4231 test case 2.
  EXPECT_EQ(hexEncode(hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 2202 test case 2.
  EXPECT_EQ(hexEncode(hmacSha1(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(Kdf, Pbkdf2Rfc7914Vectors) {
  const struct {
    std::string password, salt;
    std::uint32_t iterations;
    std::string hex;
  } kCases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd5"
       "09112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d078"
       "478f62b397f33c8d"},
  };
  for (const auto& c : kCases) {
    // 64 bytes take two SHA-256 outputs, so the joining of blocks is covered as well.
    EXPECT_EQ(hexEncode(pbkdf2HmacSha256(asBytes(c.password), asBytes(c.salt), c.iterations, 64)), c.hex);
  }
  EXPECT_THROW(pbkdf2HmacSha256(asBytes("p"), asBytes("s"), 0, 32), CryptoError);
}

TEST(Kdf, HkdfRfc5869Vectors) {
  const struct {
    Bytes ikm, salt, info;
    std::size_t length;
    std::string okm;
  } kCases[] = {
      {Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // The outputs span blocks: 42 bytes take two of 32, and 82 take three. The last case has an
  // empty salt and info, which reaches the path that leaves those parameters out.
  for (const auto& c : kCases) EXPECT_EQ(hexEncode(hkdfSha256(c.ikm, c.salt, c.info, c.length)), c.okm);
  // One byte above the limit of 8160.
  EXPECT_THROW(hkdfSha256(Bytes(22, 1), {}, {}, 255 * 32 + 1), CryptoError);
}

TEST(AesGcm, KnownAnswerAndTamperDetection) {
  // McGrew & Viega GCM test case 16 (AES-256, 96-bit IV, with associated data).
  const Bytes key = hexDecode("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes iv = hexDecode("cafebabefacedbaddecaf888");
  const Bytes aad = hexDecode("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes plain = hexDecode(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  // The first 60 bytes are ciphertext, as long as the plaintext, and the last piece is the 16-byte
  // tag.
  const std::string expected =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
      "bcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b";
  const Bytes sealed = aesGcmEncrypt(key, iv, plain, aad);
  EXPECT_EQ(hexEncode(sealed), expected);
  EXPECT_EQ(aesGcmDecrypt(key, iv, sealed, aad), plain);

  struct Tamper {
    const char* what;
    Bytes key, iv, data, aad;
  };
  Bytes flipped = sealed;
  flipped[3] ^= 1;
  Bytes badKey = key;
  badKey[0] ^= 1;
  // Each row spoils one input and leaves the rest as sealed. The 15 bytes of the last row are one
  // short of a tag, so they fail on length, yet must give the same text as the others.
  const Tamper kTampered[] = {
      {"ciphertext", key, iv, flipped, aad},
      {"key", badKey, iv, sealed, aad},
      {"iv", key, hexDecode("cafebabefacedbaddecaf889"), sealed, aad},
      {"aad", key, iv, sealed, {}},
      {"short", key, iv, Bytes(15, 0), aad},
  };
  for (const auto& t : kTampered) {
    try {
      aesGcmDecrypt(t.key, t.iv, t.data, t.aad);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << t.what << " accepted";
    } catch (const CryptoError& e) {
      EXPECT_STREQ(e.what(), "AES-GCM decryption failed.") << t.what;
    }
  }
  // A 16-byte key would suit AES-128, but it is refused rather than changing the cipher.
  EXPECT_THROW(aesGcmEncrypt(Bytes(16, 0), iv, plain), CryptoError);

  // Empty plaintext seals to the tag alone, and two seals under one key must still differ in their
  // IV.
  const AesGcmSealed a = aesGcmSeal(key, {}), b = aesGcmSeal(key, {});
  EXPECT_EQ(a.iv.size(), 12u);
  EXPECT_EQ(a.ciphertext.size(), 16u);
  EXPECT_NE(a.iv, b.iv);
  EXPECT_TRUE(aesGcmDecrypt(key, a.iv, a.ciphertext).empty());
}

TEST(SecretBytes, OwnsAndWipes) {
  SecretBytes a = randomSecret(32);
  EXPECT_EQ(a.size(), 32u);
  // Cloned before the move, so b keeps the original bytes to compare with once a has been emptied.
  SecretBytes b = a.clone();
  EXPECT_TRUE(a == b);
  SecretBytes moved = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is defined empty
  EXPECT_TRUE(moved == b);
  moved.wipe();
  EXPECT_TRUE(moved.empty());
  EXPECT_NE(randomBytes(16), randomBytes(16));
}

}  // namespace
}  // namespace obx::core::crypto
