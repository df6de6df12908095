/*
 * Pins down the byte layout, key selection, error messages, signatures and compression of the
 * sealed box. Most tests seal with the fixture's options, then parse or open the result and
 * compare it with what went in. Failure cases instead edit single bytes at known offsets or feed
 * in short hex strings, and expect an exact message. The offsets and literal sizes are part of the
 * checks, so a change to the format must show up here.
 */
#include "core/codec/cbf_box.h"

#include <gtest/gtest.h>

#include "core/codec/zstd_writer.h"
#include "core/util/encoding.h"
#include "core/codec/codec_test_support.h"

namespace obx::core::codec {
namespace {

using crypto::KeyAlgorithm;
using crypto::PrivateKey;
using util::hexDecode;
using util::hexEncode;

// Returns the shared default provider; a test that needs a reduced one works on a copy.
const CbfCrypto& provider() { return createCbfCrypto(); }

// Each test gets a fresh key and signer. Options built from the key hold views of it, so they are
// valid only while the fixture lives.
class CbfBoxTest : public ::testing::Test {
 protected:
  crypto::SecretBytes key = crypto::randomSecret(32);
  PrivateKey signer = PrivateKey::generate(KeyAlgorithm::P256);
  std::string did = "did:key:zDnaeTest";

  // Leaves `encrypt` unset, so encryption follows from the key kind alone. Without a salt the
  // embedded result has flags at offset 0, payload kind at 1, key kind at 2, cipher suite at 3,
  // envFlags at 4, the IV at 5 to 16, the length at 17 to 20 and the ciphertext from 21. The tests
  // below rely on these offsets.
  CbfSealOptions encrypted(std::uint8_t keyKind) {
    CbfSealOptions o;
    o.payloadKind = kBoxPayloadAtRest;
    o.keyKind = keyKind;
    o.embedded = true;
    o.encryptionKey = key.view();
    return o;
  }
};

TEST_F(CbfBoxTest, ByteExamples) {
  CbfSealOptions plain;
  plain.payloadKind = kBoxPayloadAtRest;
  plain.embedded = true;
  // Flags 0, payload kind 4 and key kind 0, then a big-endian length of 3 and the payload.
  EXPECT_EQ(hexEncode(sealCbfBox(provider(), Bytes{0xaa, 0xbb, 0xcc}, plain)), "000400" "00000003" "aabbcc");

  plain.embedded = false;
  plain.payloadKind = kBoxPayloadIssuanceIssue;
  // An empty payload still writes its four length bytes, after the magic, the version and the
  // three header bytes.
  EXPECT_EQ(hexEncode(sealCbfBox(provider(), Bytes{}, plain)), "4f42585801" "000700" "00000000");

  // keyKind 5 encrypts even without `encrypt`: flags 1, suite 1, envFlags 0, IV, length, ciphertext+tag.
  const Bytes box = sealCbfBox(provider(), Bytes{1, 2, 3}, encrypted(kKeyKindVaultKey));
  // Three header bytes; 18 for suite, envFlags, the 12-byte IV and the length; three of
  // ciphertext; 16 of tag.
  ASSERT_EQ(box.size(), 3u + 18u + 3u + 16u);
  EXPECT_EQ(hexEncode(ByteView(box).first(5)), "0104050100");
  // 0x13 is 19, the three ciphertext bytes plus the tag.
  EXPECT_EQ(hexEncode(ByteView(box).subspan(17, 4)), "00000013");
  EXPECT_EQ(cbfBoxIv(box), Bytes(box.begin() + 5, box.begin() + 17));
  CbfOpenOptions open;
  open.vaultKey = key.view();
  EXPECT_EQ(openCbfBox(provider(), box, open).payloadBytes, (Bytes{1, 2, 3}));
}

// Every key kind except none goes through seal, open and verify. Each row adjusts the default
// options for sealing and supplies the matching option for opening.
TEST_F(CbfBoxTest, KeyKindsRoundTrip) {
  const Bytes payload = toBytes("record payload");
  const crypto::SecretBytes fragment = crypto::randomSecret(32);
  const struct {
    const char* what;
    std::uint8_t keyKind;
    std::function<void(CbfSealOptions&)> seal;
    std::function<void(CbfOpenOptions&)> open;
  } kCases[] = {
      {"share passphrase", kKeyKindSharePassphrase,
       [](CbfSealOptions& o) { o.encryptionKey.reset(); o.passphrase = "correct horse"; },
       [](CbfOpenOptions& o) { o.passphrase = "correct horse"; }},
      {"share fragment", kKeyKindShareFragment,
       [&](CbfSealOptions& o) { o.encryptionKey = fragment.view(); },
       [&](CbfOpenOptions& o) { o.shareFragment = fragment.view(); }},
      {"transport passphrase", kKeyKindTransportPassphrase,
       [&](CbfSealOptions& o) {
         // Static because the options keep just a view of the key, and sealing happens after this
         // lambda has returned.
         static crypto::SecretBytes k;
         k = deriveBoxKeyFromPassphrase("pass", Bytes(16, 7), kTransportLabel);
         // Must be the salt used in the derivation above: the opener takes it from the header and
         // derives the key again.
         o.salt = Bytes(16, 7);
         o.encryptionKey = k.view();
       },
       [](CbfOpenOptions& o) { o.transportPassphrase = "pass"; }},
      {"transport fragment", kKeyKindTransportFragment,
       [&](CbfSealOptions& o) { o.encryptionKey = fragment.view(); },
       [&](CbfOpenOptions& o) { o.transportFragment = fragment.view(); }},
      {"vault key", kKeyKindVaultKey, [](CbfSealOptions&) {}, [&](CbfOpenOptions& o) { o.vaultKey = key.view(); }},
      {"item key", kKeyKindItemCek, [](CbfSealOptions&) {}, [&](CbfOpenOptions& o) { o.itemCek = key.view(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    CbfSealOptions so = encrypted(c.keyKind);
    so.embedded = false;
    so.sign = CbfSigner{signer, did};
    // Runs after the defaults are set, so a row can replace the fixture's key or remove it.
    c.seal(so);
    const Bytes box = sealCbfBox(provider(), payload, so);
    CbfOpenOptions oo;
    c.open(oo);
    const CbfOpened opened = openCbfBox(provider(), box, oo);
    EXPECT_EQ(opened.payloadBytes, payload);
    EXPECT_EQ(opened.payloadKind, kBoxPayloadAtRest);
    EXPECT_EQ(opened.senderKeyDid, did);
    // The two passphrase kinds are the ones that carry a salt.
    EXPECT_EQ(opened.salt.has_value(), c.keyKind == 1 || c.keyKind == 3);
    EXPECT_TRUE(verifyCbfBoxSignature(provider(), box, signer.publicKey(), payload).valid);
    // Without its own option no other key opens it.
    if (c.keyKind != kKeyKindItemCek) {
      EXPECT_EQ(errorMessageOf([&] { openCbfBox(provider(), box, {}); }), "Missing decryption key for CbfBox.");
    }
  }
}

TEST_F(CbfBoxTest, SaltHandling) {
  CbfSealOptions o = encrypted(kKeyKindSharePassphrase);
  // A given key would take precedence and leave the passphrase unused, so it is removed.
  o.encryptionKey.reset();
  o.passphrase = "pw";
  o.salt = Bytes(15, 9);  // not 16 bytes: a fresh salt is drawn
  const Bytes a = sealCbfBox(provider(), toBytes("x"), o);
  const CbfBoxHeader h = parseCbfBoxHeader(a);
  ASSERT_EQ(h.keyMaterial.size(), 16u);
  EXPECT_NE(h.keyMaterial, Bytes(16, 9));
  // In an embedded box the salt follows the three header bytes directly and fills offsets 3 to 18.
  EXPECT_EQ(Bytes(a.begin() + 3, a.begin() + 19), h.keyMaterial);
  CbfOpenOptions open;
  open.passphrase = "pw";
  EXPECT_EQ(openCbfBox(provider(), a, open).salt, h.keyMaterial);

  o.salt = Bytes(16, 9);
  // Exactly 16 bytes are kept unchanged.
  EXPECT_EQ(parseCbfBoxHeader(sealCbfBox(provider(), toBytes("x"), o)).keyMaterial, Bytes(16, 9));
  o.keyKind = kKeyKindVaultKey;  // other kinds ignore a given salt
  o.encryptionKey = key.view();
  EXPECT_TRUE(parseCbfBoxHeader(sealCbfBox(provider(), toBytes("x"), o)).keyMaterial.empty());
}

// Checks the exact message of each failure, then repeats two operations with a provider that lacks
// some members. The damaged boxes are copies of valid ones with a single byte changed, so that
// each fails for one reason.
TEST_F(CbfBoxTest, SealAndOpenFailures) {
  CbfSealOptions sealed = encrypted(kKeyKindShareFragment);
  const Bytes fragmentBox = sealCbfBox(provider(), toBytes("p"), sealed);
  CbfSealOptions pass = encrypted(kKeyKindSharePassphrase);
  pass.encryptionKey.reset();
  pass.passphrase = "right";
  const Bytes passBox = sealCbfBox(provider(), toBytes("p"), pass);
  const Bytes vaultBox = sealCbfBox(provider(), toBytes("p"), encrypted(kKeyKindVaultKey));
  CbfSealOptions plainOpts;
  plainOpts.payloadKind = 1;
  const Bytes plainBox = sealCbfBox(provider(), toBytes("p"), plainOpts);

  Bytes badSuite = vaultBox;
  // Offset 3 is the cipher suite, which the parser rejects before it reads the IV.
  badSuite[3] = 2;
  Bytes badKind = vaultBox;
  // Kind 7 has no salt, so the box still parses and the refusal comes from the key selection when
  // it is opened.
  badKind[2] = 7;
  Bytes kindZero = vaultBox;
  // The encrypted flag stays set, so opening looks for a key and finds that kind 0 has none.
  kindZero[2] = 0;
  Bytes badTag = vaultBox;
  // The box is unsigned, so its last byte belongs to the authentication tag.
  badTag.back() ^= 1;
  // A compressed flag over bytes that are no Zstandard frame.
  Bytes notZstd = vaultBox;
  // The flag lies outside the ciphertext, so decryption still succeeds and the failure comes from
  // the decompressor.
  notZstd[4] = 1;
  const crypto::SecretBytes otherKey = crypto::randomSecret(32);
  CbfSealOptions noKey = encrypted(kKeyKindVaultKey);
  noKey.encryptionKey.reset();
  CbfSealOptions noPass = encrypted(kKeyKindSharePassphrase);
  noPass.encryptionKey.reset();

  // Truncation has two messages. A cut in the magic, version or three header bytes reports the
  // header; a cut in the salt, length or data is reported by the reader with its own text. For
  // example, 010101 0011 announces a salt but holds two of its 16 bytes.
  const struct {
    const char* what;
    std::function<void()> fn;
    std::string error;
  } kCases[] = {
      {"seal kind 1 without passphrase", [&] { sealCbfBox(provider(), toBytes("p"), noPass); },
       "passphrase required for share_agreement_passphrase seal."},
      {"seal kind 5 without key", [&] { sealCbfBox(provider(), toBytes("p"), noKey); },
       "encryptionKey or passphrase required for encrypted seal."},
      {"kind 2 without fragment", [&] { openCbfBox(provider(), fragmentBox, {}); }, "Missing decryption key for CbfBox."},
      {"short share fragment",
       [&] {
         CbfOpenOptions o;
         // Named rather than temporary, since the option stores a view that has to last through
         // the call.
         const Bytes shortFragment(31, 1);
         o.shareFragment = ByteView(shortFragment);
         openCbfBox(provider(), fragmentBox, o);
       },
       "Share agreement fragment must be 32 bytes."},
      {"short transport fragment", [&] { provider().deriveTransportKeyFromFragment(Bytes(33, 1)); },
       "Transport fragment must be 32 bytes."},
      {"wrong passphrase",
       [&] {
         CbfOpenOptions o;
         // Any passphrase derives a well-formed key, so a wrong one is noticed only when the tag
         // does not match.
         o.passphrase = "wrong";
         openCbfBox(provider(), passBox, o);
       },
       "Could not decrypt CbfBox innerField."},
      {"wrong vault key",
       [&] {
         CbfOpenOptions o;
         o.vaultKey = otherKey.view();
         openCbfBox(provider(), vaultBox, o);
       },
       "Could not decrypt CbfBox innerField."},
      {"damaged tag",
       [&] {
         CbfOpenOptions o;
         o.vaultKey = key.view();
         openCbfBox(provider(), badTag, o);
       },
       "Could not decrypt CbfBox innerField."},
      {"compressed flag over garbage",
       [&] {
         CbfOpenOptions o;
         o.vaultKey = key.view();
         openCbfBox(provider(), notZstd, o);
       },
       "Could not decompress CbfBox innerField."},
      {"cipher suite 2", [&] { parseCbfBoxHeader(badSuite); }, "Unsupported cipherSuite 2."},
      {"key kind 7", [&] { openCbfBox(provider(), badKind, {}); }, "Unsupported keyKind 7."},
      {"encrypted kind 0", [&] { openCbfBox(provider(), kindZero, {}); }, "Missing decryption key for CbfBox."},
      {"version 2", [&] { openCbfBox(provider(), hexDecode("4f4258580200040000000000"), {}); }, "Unsupported CbfBox version 2."},
      {"cut after magic", [&] { parseCbfBoxHeader(hexDecode("4f425858")); }, "CbfBox header truncated."},
      {"cut in header", [&] { parseCbfBoxHeader(hexDecode("4f425858010004")); }, "CbfBox header truncated."},
      {"empty", [&] { parseCbfBoxHeader({}); }, "CbfBox header truncated."},
      {"cut in length", [&] { parseCbfBoxHeader(hexDecode("0004000000")); }, "Unexpected end of payload blob."},
      {"length beyond input", [&] { openCbfBox(provider(), hexDecode("00040000000005aabb"), {}); },
       "Unexpected end of payload blob."},
      {"cut in salt", [&] { parseCbfBoxHeader(hexDecode("010101" "0011")); }, "Unexpected end of payload blob."},
      {"sig suite 2", [&] { parseCbfBoxHeader(hexDecode("020400" "00000000" "02")); }, "Unsupported sigSuite 2."},
      {"iv of plain box", [&] { cbfBoxIv(plainBox); }, "CbfBox slice is not encrypted."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorMessageOf(c.fn), c.error);
  }

  // A reduced provider has no key for the transport kinds and cannot verify.
  CbfCrypto reduced = provider();
  reduced.deriveTransportKeyFromFragment = nullptr;
  reduced.verifyEcdsaP256 = nullptr;
  CbfSealOptions transport = encrypted(kKeyKindTransportFragment);
  transport.sign = CbfSigner{signer, did};
  const Bytes transportBox = sealCbfBox(provider(), toBytes("p"), transport);
  CbfOpenOptions withFragment;
  // The sealing key can serve as the fragment, because a fragment of 32 bytes is used unchanged as
  // the key.
  withFragment.transportFragment = key.view();
  // The full provider opens the same box, so the next failure is due to the removed member and not
  // to the box.
  EXPECT_EQ(openCbfBox(provider(), transportBox, withFragment).payloadBytes, toBytes("p"));
  EXPECT_EQ(errorMessageOf([&] { openCbfBox(reduced, transportBox, withFragment); }), "Missing decryption key for CbfBox.");
  // A signed box that cannot be checked throws; an answer of false would look like a bad
  // signature.
  EXPECT_EQ(errorMessageOf([&] { verifyCbfBoxSignature(reduced, transportBox, signer.publicKey(), toBytes("p")); }),
            "CbfCrypto.verifyEcdsaP256 is required for signature verification.");
}

// Covers a plain signed box and altered copies of it, an unsigned box, and an encrypted one whose
// signature needs the opened payload.
TEST_F(CbfBoxTest, Signatures) {
  CbfSealOptions o;
  o.payloadKind = kBoxPayloadFeedEntry;
  o.sign = CbfSigner{signer, did};
  const Bytes payload = toBytes("artifact bytes");
  const Bytes box = sealCbfBox(provider(), payload, o);
  const CbfBoxHeader h = parseCbfBoxHeader(box);
  ASSERT_TRUE(h.signature.has_value());
  // The raw form of a P-256 signature: r and s with 32 bytes each.
  EXPECT_EQ(h.signature->size(), 64u);
  EXPECT_EQ(h.senderKeyDid, did);
  // For a plain box the signed bytes are the box up to its signature block.
  EXPECT_EQ(h.signedBytes.size(), 5u + 3u + 4u + payload.size());
  // Verifies with the primitive directly, so the extent of `signedBytes` is tested apart from
  // verifyCbfBoxSignature.
  EXPECT_TRUE(crypto::ecdsaP256Verify(signer.publicKey(), h.signedBytes, *h.signature));

  const auto verify = [&](ByteView b) { return verifyCbfBoxSignature(provider(), b, signer.publicKey()).valid; };
  EXPECT_TRUE(verify(box));
  Bytes kindChanged = box;
  // Offset 6 is the payload kind, after five bytes of magic and version and one of flags. The
  // header is signed, so changing it breaks the signature.
  kindChanged[6] ^= 1;
  Bytes payloadChanged = box;
  // Offset 12 is the first payload byte: 5 + 3 + 4.
  payloadChanged[12] ^= 1;
  Bytes appended = box;
  // Bytes after the signature block belong to no field, so the box still verifies and opens to the
  // same payload.
  appended.insert(appended.end(), {1, 2, 3});
  EXPECT_FALSE(verify(kindChanged));
  EXPECT_FALSE(verify(payloadChanged));
  EXPECT_TRUE(verify(appended));
  EXPECT_EQ(openCbfBox(provider(), appended, {}).payloadBytes, payload);
  EXPECT_FALSE(verifyCbfBoxSignature(provider(), box, PrivateKey::generate(KeyAlgorithm::P256).publicKey()).valid);

  // Unsigned: not valid, no throw.
  CbfSealOptions unsignedOpts;
  unsignedOpts.payloadKind = 1;
  const auto unsignedResult = verifyCbfBoxSignature(provider(), sealCbfBox(provider(), payload, unsignedOpts), signer.publicKey());
  EXPECT_FALSE(unsignedResult.valid);
  // No signature block means no DID to report, unlike the signed box below that is checked without
  // its payload.
  EXPECT_FALSE(unsignedResult.senderKeyDid.has_value());

  // Encrypted and signed: the artifact is needed, and the signature covers it uncompressed.
  CbfSealOptions enc = encrypted(kKeyKindVaultKey);
  enc.sign = CbfSigner{signer, did};
  enc.compress = CbfCompress::On;
  // Long and uniform enough that compression shortens it, which makes the uncompressed payload
  // differ from what was encrypted.
  const Bytes big(1000, 'a');
  const Bytes encBox = sealCbfBox(provider(), big, enc);
  EXPECT_EQ(parseCbfBoxHeader(encBox).innerField.envFlags, 1);
  const auto without = verifyCbfBoxSignature(provider(), encBox, signer.publicKey());
  EXPECT_FALSE(without.valid);
  // The DID comes from parsing, so it is present although nothing was verified.
  EXPECT_EQ(without.senderKeyDid, did);
  EXPECT_TRUE(verifyCbfBoxSignature(provider(), encBox, signer.publicKey(), big).valid);
  // One byte fewer changes the length prefix as well as the content of the signed bytes.
  EXPECT_FALSE(verifyCbfBoxSignature(provider(), encBox, signer.publicKey(), Bytes(999, 'a')).valid);
}

// Checks the stored compressed flag for each mode, and that the payload comes back whole either
// way.
TEST_F(CbfBoxTest, CompressionDecision) {
  Bytes random = crypto::randomBytes(1000);
  Bytes text;
  // Gives 10 lines of 28 bytes and 30 of 29, 1150 in total. That passes the 256-byte minimum of
  // Auto, so compression is tried and the result depends on whether it gains anything.
  for (int i = 0; i < 40; ++i) {
    const std::string line = "field " + std::to_string(i) + ": value value value;\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  // The rows with 200 bytes separate the modes: Auto skips them for their length, while On tries
  // and keeps the shorter result.
  const struct {
    const char* what;
    Bytes payload;
    CbfCompress mode;
    std::uint8_t envFlags;
  } kCases[] = {
      {"1000 repeated bytes, on", Bytes(1000, 'x'), CbfCompress::On, 1},
      {"1000 repeated bytes, off", Bytes(1000, 'x'), CbfCompress::Off, 0},
      {"200 repeated bytes, auto", Bytes(200, 'x'), CbfCompress::Auto, 0},
      {"200 repeated bytes, on", Bytes(200, 'x'), CbfCompress::On, 1},
      {"300 repeated bytes, auto", Bytes(300, 'y'), CbfCompress::Auto, 1},
      {"text, auto: level 1 writes raw and RLE blocks only, so no gain", text, CbfCompress::Auto, 0},
      {"random, auto", random, CbfCompress::Auto, 0},
      {"random, on: kept only when shorter", random, CbfCompress::On, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    CbfSealOptions o = encrypted(kKeyKindItemCek);
    o.compress = c.mode;
    const Bytes box = sealCbfBox(provider(), c.payload, o);
    EXPECT_EQ(parseCbfBoxHeader(box).innerField.envFlags, c.envFlags);
    CbfOpenOptions open;
    open.itemCek = key.view();
    EXPECT_EQ(openCbfBox(provider(), box, open).payloadBytes, c.payload);
  }
  EXPECT_TRUE(looksRandom(random));
  EXPECT_FALSE(looksRandom(text));
  // Plain boxes are never compressed.
  CbfSealOptions plain;
  plain.compress = CbfCompress::On;
  // A plain box has no envFlags byte to record compression, so all 1000 payload bytes remain.
  EXPECT_EQ(sealCbfBox(provider(), Bytes(1000, 'x'), plain).size(), 5u + 3u + 4u + 1000u);
}

// Seals `inner` as if it were a compressed payload, so the opener must decompress it.
Bytes sealCompressedInner(ByteView key, ByteView inner) {
  // Written field by field because the sealer sets the compressed flag just for frames it made
  // itself. The order has to match what parseCbfBoxHeader reads.
  const crypto::AesGcmSealed sealed = crypto::aesGcmSeal(key, inner);
  CbfWriter w;
  // The encrypted flag, with no signature.
  w.pushU8(1);
  w.pushU8(kBoxPayloadAtRest);
  w.pushU8(kKeyKindVaultKey);
  // Cipher suite 1, followed by envFlags with the compressed bit.
  w.pushU8(1);
  w.pushU8(1);
  w.pushBytes(sealed.iv);
  w.pushLengthPrefixedBytesU32(sealed.ciphertext);
  return w.take();
}

// Two frames exceed the default limit, one by its declared size and one by what its blocks expand
// to. A third is tried on both sides of a lowered limit. The refusals all surface as the opener's
// decompression error.
TEST_F(CbfBoxTest, DecompressionIsBounded) {
  // A frame that declares 2^40 bytes of content, and one of many RLE blocks without a declared size.
  Bytes declared = hexDecode("28b52ffd" "e0" "0000000000010000" "030010" "00");
  Bytes endless = hexDecode("28b52ffd" "00" "58");  // window 128 MiB, no content size
  for (int i = 0; i < 700; ++i) {
    const bool last = i == 699;
    // A block header keeps the last-block bit in bit 0, the type in bits 1 and 2 (1 is RLE) and
    // the size from bit 3 up. This gives 0x100002, or 0x100003 for the last block, stored low byte
    // first. Four bytes thus expand to 128 KiB, and 700 blocks to 87.5 MiB, above the 64 MiB
    // default.
    const std::uint32_t bh = (last ? 1u : 0u) | (1u << 1) | (131072u << 3);
    endless.insert(endless.end(), {static_cast<std::uint8_t>(bh), static_cast<std::uint8_t>(bh >> 8),
                                   static_cast<std::uint8_t>(bh >> 16), 0x41});
  }
  // Expands to exactly 100000 bytes, so the two limits below show that the bound is inclusive:
  // 100000 is accepted and 99999 refused.
  const Bytes fine = zstdCompress(Bytes(100000, 'z'), {});
  CbfOpenOptions open;
  open.vaultKey = key.view();
  const struct {
    const char* what;
    Bytes frame;
    std::uint64_t limit;
    std::size_t expectedSize;  // 0: refused
  } kCases[] = {
      {"declared 1 TiB", declared, kCbfMaxPayloadBytes, 0},
      {"87 MiB of RLE blocks", endless, kCbfMaxPayloadBytes, 0},
      {"within a lowered limit", fine, 100000, 100000},
      {"over a lowered limit", fine, 99999, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The options are shared by all rows, so the limit has to be set anew for each.
    open.maxPayloadBytes = c.limit;
    const Bytes box = sealCompressedInner(key.view(), c.frame);
    if (c.expectedSize == 0)
      EXPECT_EQ(errorMessageOf([&] { openCbfBox(provider(), box, open); }), "Could not decompress CbfBox innerField.");
    else
      EXPECT_EQ(openCbfBox(provider(), box, open).payloadBytes.size(), c.expectedSize);
  }
}

// Recomputes the key from the two primitives with literal parameters. Changing the iteration
// constant or the share label fails here, which matters because boxes already sealed under a
// passphrase would no longer open.
TEST(CbfBoxKeys, PassphraseDerivationChain) {
  // PBKDF2 (100,000 iterations) then HKDF with an empty salt and the kind's label.
  const Bytes salt(16, 0x11);
  const crypto::SecretBytes bits = crypto::pbkdf2HmacSha256(asBytes("pässword"), salt, 100000, 32);
  const crypto::SecretBytes expected = crypto::hkdfSha256(bits, {}, asBytes("obx:share-link:aesgcm"), 32);
  EXPECT_TRUE(deriveBoxKeyFromPassphrase("pässword", salt, kShareLinkLabel) == expected);
  // The same passphrase and salt under the other label must give another key, so the two kinds
  // stay separate.
  EXPECT_FALSE(deriveBoxKeyFromPassphrase("pässword", salt, kTransportLabel) == expected);
}

}  // namespace
}  // namespace obx::core::codec
