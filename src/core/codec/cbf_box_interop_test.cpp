// Sealed boxes and chunk frames against an independent Web Crypto implementation under Node:
// boxes sealed there open and verify here with the same keys and labels, and the other way round.
#include <gtest/gtest.h>

#include "core/codec/attachment_crypto.h"
#include "core/codec/cbf_box.h"
#include "core/crypto/node_peer_for_tests.h"

namespace obx::core::codec {
namespace {

using crypto::testing::b64;
using crypto::testing::runWebCryptoPeer;
using crypto::testing::unb64;
using nlohmann::json;

// One box to exchange with the peer. `size` also decides the content, through payloadFor.
struct BoxCase {
  const char* what;
  std::uint8_t payloadKind;
  std::uint8_t keyKind;
  bool embedded;
  bool sign;
  std::size_t size;
};

// Covers standalone and embedded boxes, signed and unsigned, and an empty payload in the last row.
// A row with a transport kind would also need its option set in openOptions.
const BoxCase kBoxCases[] = {
    {"signed plain artifact", kBoxPayloadFeedEntry, kKeyKindNone, false, true, 300},
    {"share passphrase, signed", kBoxPayloadShareLink, kKeyKindSharePassphrase, false, true, 2000},
    {"share fragment", kBoxPayloadInlineShare, kKeyKindShareFragment, false, false, 50},
    {"record at rest", kBoxPayloadAtRest, kKeyKindItemCek, true, false, 700},
    {"issuance under the vault key, signed", kBoxPayloadAtRest, kKeyKindVaultKey, true, true, 0},
};

// One random key serves the fragment, item and vault kinds alike, because each of them uses its 32
// bytes directly as the AES key.
class BoxInterop : public ::testing::Test {
 protected:
  crypto::PrivateKey signer = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  std::string did = "did:key:zDnaeInteropSigner";
  crypto::SecretBytes key = crypto::randomSecret(32);
  // The escape is the UTF-8 form of a non-ASCII letter, so the two sides agree only if both derive
  // from the UTF-8 bytes.
  std::string passphrase = "correct horse battery st\xc3\xa4ple";
  Bytes salt = crypto::randomBytes(16);

  // Large payloads are one repeated byte, which the level-1 writer compresses (RLE blocks).
  Bytes payloadFor(const BoxCase& c) {
    if (c.size >= 1000) return Bytes(c.size, 'a');
    Bytes p(c.size);
    // Depends on the index alone, so repeated calls give equal payloads to compare. Index 7 holds
    // 7, index 8 holds 'a', and index 259 wraps to 3.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i % 7 == 0 ? i : 'a');
    return p;
  }

  // The views point into the fixture's key and must not outlive it. Setting them together is fine,
  // as opening looks only at the one for the box's kind.
  CbfOpenOptions openOptions() {
    CbfOpenOptions o;
    o.passphrase = passphrase;
    o.shareFragment = key.view();
    o.vaultKey = key.view();
    o.itemCek = key.view();
    return o;
  }
};

// All requests go to the peer in one run, and results[i] answers kBoxCases[i], so the order of
// `ops` must follow the table.
TEST_F(BoxInterop, SealedByWebCryptoOpenHere) {
  json ops = json::array();
  for (const auto& c : kBoxCases) {
    json op = {{"op", "boxSeal"}, {"payload", b64(payloadFor(c))}, {"payloadKind", c.payloadKind},
               {"keyKind", c.keyKind}, {"embedded", c.embedded}};
    if (c.keyKind == kKeyKindSharePassphrase) {
      op["passphrase"] = passphrase;
      op["salt"] = b64(salt);
    } else if (c.keyKind != kKeyKindNone) {
      op["key"] = b64(key);
    }
    if (c.sign) {
      op["signJwk"] = signer.jwk();
      op["senderKeyDid"] = did;
    }
    ops.push_back(op);
  }
  const json results = runWebCryptoPeer(ops);
  for (std::size_t i = 0; i < std::size(kBoxCases); ++i) {
    const BoxCase& c = kBoxCases[i];
    SCOPED_TRACE(c.what);
    const Bytes box = unb64(results[i]["box"]);
    const CbfOpened opened = openCbfBox(createCbfCrypto(), box, openOptions());
    EXPECT_EQ(opened.payloadBytes, payloadFor(c));
    EXPECT_EQ(opened.payloadKind, c.payloadKind);
    EXPECT_EQ(parseCbfBoxHeader(box).standalone, !c.embedded);
    if (c.keyKind == kKeyKindSharePassphrase) {
      EXPECT_EQ(opened.salt, salt);
    }
    // The opened payload is passed for each row: encrypted boxes need it to rebuild the signed
    // bytes, plain ones ignore it. Unsigned rows expect `valid` to be false.
    const CbfVerifyResult verified = verifyCbfBoxSignature(createCbfCrypto(), box, signer.publicKey(), opened.payloadBytes);
    EXPECT_EQ(verified.valid, c.sign);
    if (c.sign) {
      EXPECT_EQ(verified.senderKeyDid, did);
    }
  }
}

// Each case adds two requests, an open and a verify, so case i is answered at 2 * i and 2 * i + 1;
// case 3 is at 6 and 7.
TEST_F(BoxInterop, SealedHereOpenWithWebCrypto) {
  json ops = json::array();
  std::vector<Bytes> boxes;
  for (const auto& c : kBoxCases) {
    CbfSealOptions o;
    o.payloadKind = c.payloadKind;
    o.keyKind = c.keyKind;
    o.embedded = c.embedded;
    o.compress = CbfCompress::Auto;  // compressed where it pays: Node decompresses with the zstd tool
    if (c.keyKind == kKeyKindSharePassphrase) {
      o.passphrase = passphrase;
      o.salt = salt;
    } else if (c.keyKind != kKeyKindNone) {
      o.encryptionKey = key.view();
    }
    if (c.sign) o.sign = CbfSigner{signer, did};
    boxes.push_back(sealCbfBox(createCbfCrypto(), payloadFor(c), o));
    // Passphrase and key are both sent whatever the kind, which leaves the peer to choose by the
    // header it reads.
    json open = {{"op", "boxOpen"}, {"box", b64(boxes.back())}, {"passphrase", passphrase}, {"key", b64(key)}};
    ops.push_back(open);
    ops.push_back({{"op", "boxVerify"}, {"box", b64(boxes.back())}, {"publicJwk", signer.publicKey().jwk()},
                   {"artifact", b64(payloadFor(c))}});
  }
  const json results = runWebCryptoPeer(ops);
  bool anyCompressed = false;
  for (std::size_t i = 0; i < std::size(kBoxCases); ++i) {
    const BoxCase& c = kBoxCases[i];
    SCOPED_TRACE(c.what);
    const json& opened = results[2 * i];
    // Stops here on a peer error, before the fields that an error answer lacks are read.
    ASSERT_FALSE(opened.contains("error")) << opened.dump();
    EXPECT_EQ(unb64(opened["payload"]), payloadFor(c));
    EXPECT_EQ(opened["payloadKind"], c.payloadKind);
    anyCompressed = anyCompressed || opened["compressed"].get<bool>();
    EXPECT_EQ(results[2 * i + 1]["valid"].get<bool>(), c.sign);
  }
  // Without this the test could pass with no compressed box exchanged at all. The row of 2000
  // equal bytes is the one meant to shrink.
  EXPECT_TRUE(anyCompressed);
}

// Both directions run in one batch: answers 0 and 2 are our frame and key wrap opened by the peer,
// 1 and 3 are the peer's, opened here. The two frames use different indexes, 2 and 1 of 3, so a
// fixed index on either side would show.
TEST(ChunkInterop, FramesAndKeyWrapsBothWays) {
  const crypto::SecretBytes cek = crypto::randomSecret(32);
  const crypto::SecretBytes vaultKey = crypto::randomSecret(32);
  const std::string refId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const Bytes plain = crypto::randomBytes(5000);
  const Bytes ourFrame = encodeChunkFrame(encryptChunk(cek, refId, 2, 3, plain));
  const ContentKeyWrap wrap = wrapContentKey(vaultKey, cek);
  const Bytes wrapIv = crypto::randomBytes(12);
  const json r = runWebCryptoPeer(json::array({
      {{"op", "chunkDecrypt"}, {"key", b64(cek)}, {"frame", b64(ourFrame)}},
      {{"op", "chunkEncrypt"}, {"key", b64(cek)}, {"refId", refId}, {"index", 1}, {"count", 3}, {"data", b64(plain)}},
      {{"op", "aesGcmDecrypt"}, {"key", b64(vaultKey)}, {"iv", wrap.ivB64}, {"ciphertext", wrap.ciphertextB64}},
      {{"op", "aesGcmEncrypt"}, {"key", b64(vaultKey)}, {"iv", b64(wrapIv)}, {"data", b64(cek)}},
  }));
  EXPECT_EQ(unb64(r[0]["plaintext"]), plain);
  EXPECT_EQ(r[0]["index"], 2);
  EXPECT_EQ(r[0]["count"], 3);
  const ChunkFrame theirs = decodeChunkFrame(unb64(r[1]["frame"]));
  EXPECT_EQ(theirs.refId, refId);
  EXPECT_EQ(decryptChunk(cek, theirs), plain);
  EXPECT_EQ(unb64(r[2]["plaintext"]), Bytes(cek.view().begin(), cek.view().end()));
  // The braces fill the wrap with the ciphertext first and the IV second, both in base64.
  EXPECT_TRUE(unwrapContentKey(vaultKey, {r[3]["ciphertext"].get<std::string>(), b64(wrapIv)}) == cek);
}

}  // namespace
}  // namespace obx::core::codec
