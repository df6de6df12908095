/*
 * Checks the P-256 encodings against fixed did:key strings, against hand-made bad input with its
 * exact error text, and against keys made by the openssl command and by Web Crypto under Node.
 * Valid keys are sent through a conversion and its inverse, or compared with the bytes the other
 * implementation gives for the same key. The openssl and Node tests generate new keys on each run,
 * so their inputs differ from run to run, and they need both programs to be available.
 */
#include "core/keys/p256.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/crypto/keys.h"
#include "core/keys/test_oracles.h"
#include "core/util/encoding.h"
#include "core/util/error.h"
#include "core/keys/keys_test_support.h"

namespace obx::core::keys {
namespace {

using nlohmann::json;

TEST(P256Encoding, PublishedDidKeyExamplesParseAndRoundTrip) {
  // The P-256 examples of the did:key method.
  const char* examples[] = {
      "did:key:zDnaerDaTF5BXEavCrfRZEk316dpbLsfPDZ3WJ5hRTPFU2169",
      "did:key:zDnaerx9CtbPJ1q36T5Ln5wYt3MQYeGRG5ehnPAmxcf5mDZpv",
  };
  for (const std::string did : examples) {
    // "did:key:" is 8 characters long, so the multikey starts at its "z".
    const std::string multikey = did.substr(8);
    const Bytes compressed = p256MultikeyDecode(multikey);
    ASSERT_EQ(compressed.size(), 33u);
    EXPECT_EQ(p256MultikeyEncode(compressed), multikey);
    EXPECT_EQ(didKeyFromSigningMultikey(multikey), did);
    // Our decompression agrees with the provider's (which checks the point is on the curve).
    const Bytes uncompressed = decompressP256Point(compressed);
    const auto key = crypto::PublicKey::fromRaw(crypto::KeyAlgorithm::P256, compressed);
    EXPECT_EQ(uncompressed, key.raw());
    EXPECT_EQ(compressP256Point(uncompressed), compressed);
    const json jwk = importCompressedP256PublicKey(compressed);
    EXPECT_EQ(compressP256Jwk(jwk), compressed);
    EXPECT_EQ(uncompressedFromJwk(jwk), uncompressed);
  }
}

TEST(P256Encoding, Base58btcEdges) {
  // Each leading zero byte becomes a "1", the digit for zero, and the value 1 is written "2", the
  // next digit. Two zeros and a 0x01 therefore give "112".
  EXPECT_EQ(base58btcEncode(Bytes{0, 0, 1}), "112");
  EXPECT_EQ(base58btcDecode("112"), (Bytes{0, 0, 1}));
  EXPECT_EQ(base58btcEncode(Bytes{}), "");
  EXPECT_EQ(base58btcDecode(""), Bytes{});
  // The base58btc alphabet leaves out 0 and capital O, so "10" fails at its second character and
  // "abcO" at its last.
  EXPECT_EQ(errorText([] { base58btcDecode("10"); }), "Invalid base58btc character");
  EXPECT_EQ(errorText([] { base58btcDecode("abcO"); }), "Invalid base58btc character");
}

TEST(P256Encoding, RefusalsCarryTheirTexts) {
  const Bytes good = p256MultikeyDecode("zDnaerDaTF5BXEavCrfRZEk316dpbLsfPDZ3WJ5hRTPFU2169");
  Bytes prefix04 = good;
  prefix04[0] = 0x04;
  // Two codec bytes and the 33-byte point add up to the expected 35, so this input passes the
  // length check and is refused for its codec.
  Bytes wrongCodec{0xED, 0x01};
  wrongCodec.insert(wrongCodec.end(), good.begin(), good.end());
  const std::string codecText = "z" + base58btcEncode(wrongCodec);
  // 34 bytes are one short of 35, and the length check answers before the codec bytes are
  // compared.
  const std::string shortText = "z" + base58btcEncode(Bytes(34, 1));
  const json goodJwk = importCompressedP256PublicKey(good);
  json wrongCurve = goodJwk;
  wrongCurve["crv"] = "P-384";
  json noY = goodJwk;
  noY.erase("y");
  json shortX = goodJwk;
  // "AAAA" is valid base64url for three zero bytes, so it is the length that fails here and not
  // the decoding.
  shortX["x"] = "AAAA";
  // The lambdas capture the inputs above by reference, which holds because they run before this
  // test returns. The name is printed when a case fails, since the loop shares one line for all of
  // them.
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* text;
  };
  const Case cases[] = {
      {"multikey 32 bytes", [&] { p256MultikeyEncode(ByteView(good).first(32)); },
       "Invalid compressed P-256 public key length"},
      {"not base58btc", [] { p256MultikeyDecode("uAAAA"); }, "Unsupported multibase (expected base58btc)"},
      {"34 bytes", [&] { p256MultikeyDecode(shortText); }, "Invalid multikey length for P-256"},
      {"ed25519 codec", [&] { p256MultikeyDecode(codecText); }, "Unsupported multicodec (expected p256-pub)"},
      {"prefix 04", [&] { decompressP256Point(prefix04); }, "Invalid compressed point prefix"},
      {"32-byte point", [&] { decompressP256Point(ByteView(good).first(32)); },
       "Invalid compressed P-256 point length"},
      {"import 32 bytes", [&] { importCompressedP256PublicKey(ByteView(good).first(32)); },
       "Invalid compressed P-256 public key length."},
      {"import x not on curve", [] {
         Bytes notOnCurve(33, 0x01);  // x = 0x0101...01 has no y on the curve
         // The fill also put 0x01 in the prefix byte. Left so, the prefix check would refuse the
         // input with the same final text, and the case would pass without reaching the curve
         // check.
         notOnCurve[0] = 0x02;
         importCompressedP256PublicKey(notOnCurve);
       },
       "Invalid P-256 public key material."},
      {"jwk curve", [&] { compressP256Jwk(wrongCurve); }, "Invalid P-256 JWK"},
      {"jwk without y", [&] { compressP256Jwk(noY); }, "Invalid P-256 JWK"},
      {"jwk short x", [&] { compressP256Jwk(shortX); }, "Invalid P-256 JWK coordinate length"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(c.run), c.text) << c.name;
}

TEST(P256Encoding, OpensslCompressedFormAgrees) {
  const std::string pem = testing::tempPath("ec.pem");
  const std::string der = testing::tempPath("ec-c.der");
  const std::string derU = testing::tempPath("ec-u.der");
  // A random key has an odd or even y with about equal chance, so four rounds see both prefixes in
  // roughly 7 runs out of 8.
  for (int round = 0; round < 4; ++round) {
    testing::runCommand("openssl ecparam -name prime256v1 -genkey -noout -out " + pem + " 2>/dev/null");
    // Both exports come from the same private key, so the two DER files hold one point in its two
    // forms.
    testing::runCommand("openssl ec -in " + pem + " -pubout -conv_form compressed -outform DER -out " + der +
                        " 2>/dev/null");
    testing::runCommand("openssl ec -in " + pem + " -pubout -outform DER -out " + derU + " 2>/dev/null");
    auto readAll = [](const std::string& path) {
      std::ifstream f(path, std::ios::binary);
      // The empty braces make a default iterator, which marks the end of the stream.
      return Bytes(std::istreambuf_iterator<char>(f), {});
    };
    const Bytes compressedDer = readAll(der);
    const Bytes uncompressedDer = readAll(derU);
    // A file that is missing or empty reads as an empty vector. These asserts stop the test before
    // end() - 33 or end() - 65 would point in front of the data.
    ASSERT_GE(compressedDer.size(), 33u);
    ASSERT_GE(uncompressedDer.size(), 65u);
    // The point is the tail of the SubjectPublicKeyInfo.
    const Bytes compressed(compressedDer.end() - 33, compressedDer.end());
    const Bytes uncompressed(uncompressedDer.end() - 65, uncompressedDer.end());
    EXPECT_EQ(compressP256Point(uncompressed), compressed);
    EXPECT_EQ(decompressP256Point(compressed), uncompressed);
  }
  std::remove(pem.c_str());
  std::remove(der.c_str());
  std::remove(derU.c_str());
}

TEST(P256Encoding, NodeJwkExportsMatchOurImportsAndNodeVerifiesOurSignatures) {
  const auto ours = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  const Bytes message = obx::toBytes("batch manifest");
  // Web Crypto takes an ECDSA signature as r || s, 64 bytes for P-256, and not as DER, so the
  // signature has to be in that form for the script to accept it.
  const Bytes signature = crypto::ecdsaP256Sign(ours, message);
  const json out = testing::runNode(R"JS(
const pair = await subtle.generateKey({name: 'ECDSA', namedCurve: 'P-256'}, true, ['sign', 'verify']);
const jwk = await subtle.exportKey('jwk', pair.publicKey);
const raw = await subtle.exportKey('raw', pair.publicKey);
const theirs = await subtle.importKey('jwk', INPUT.jwk, {name: 'ECDSA', namedCurve: 'P-256'}, false, ['verify']);
const ok = await subtle.verify({name: 'ECDSA', hash: 'SHA-256'}, theirs, unhex(INPUT.signature), new TextEncoder().encode(INPUT.message));
const bad = await subtle.verify({name: 'ECDSA', hash: 'SHA-256'}, theirs, unhex(INPUT.signature), new TextEncoder().encode(INPUT.message + '!'));
const agreeJwk = await subtle.exportKey('jwk', (await subtle.generateKey({name: 'ECDH', namedCurve: 'P-256'}, true, ['deriveBits'])).publicKey);
console.log(JSON.stringify({jwk, raw: hex(raw), ok, bad, agreeJwk}));
)JS",
                                    json{{"jwk", publicJwkFromUncompressed(ours.publicKey().raw())},
                                         {"signature", util::hexEncode(signature)},
                                         {"message", "batch manifest"}});
  // A reported error ends the test with the whole answer printed, before the fields below are
  // read.
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_TRUE(out["ok"].get<bool>());
  // The same signature over the message with "!" added must fail, which shows that the true result
  // above depends on the message.
  EXPECT_FALSE(out["bad"].get<bool>());
  const Bytes raw = util::hexDecode(out["raw"].get<std::string>());
  // Node exported one key both as a JWK and as raw bytes, so raw is the reference for each way of
  // reading the JWK below.
  EXPECT_EQ(uncompressedFromJwk(out["jwk"]), raw);
  EXPECT_EQ(compressP256Jwk(out["jwk"]), compressP256Point(raw));
  EXPECT_EQ(decompressP256Point(compressP256Jwk(out["jwk"])), raw);
  EXPECT_EQ(crypto::PublicKey::fromJwk(out["jwk"]).raw(), raw);
  // An exported ECDH key also imports through the compressed form.
  const Bytes agree = compressP256Jwk(out["agreeJwk"]);
  // Only the coordinates are compared, because a Web Crypto JWK also carries members such as
  // key_ops. The second import of the same point is answered from the table of known points.
  EXPECT_EQ(importCompressedP256PublicKey(agree)["x"], out["agreeJwk"]["x"]);
  EXPECT_EQ(importCompressedP256PublicKey(agree)["y"], out["agreeJwk"]["y"]);
}

TEST(P256Encoding, PeerDidShape) {
  // The function joins its arguments without checking them, so short strings are enough to show
  // the layout.
  EXPECT_EQ(peerDidFromMultikeys("zA", "zB"), "did:peer:2.EzA.VzB");
  // The first 30 characters run from the opening brace through the colon after "x", which pins the
  // key order and the lack of spaces.
  EXPECT_EQ(publicJwkJsonFromUncompressed(decompressP256Point(
                p256MultikeyDecode("zDnaerDaTF5BXEavCrfRZEk316dpbLsfPDZ3WJ5hRTPFU2169")))
                .substr(0, 30),
            R"({"kty":"EC","crv":"P-256","x":)");
}

}  // namespace
}  // namespace obx::core::keys
