#include "core/microapps/micro_app_signature.h"

#include <gtest/gtest.h>

#include "core/crypto/node_peer_for_tests.h"
#include "core/keys/p256.h"
#include "core/microapps/micro_app_manifest.h"
#include "core/microapps/micro_app_test_support.h"

namespace obx::core::microapps {
namespace {

using namespace testing;

std::string withLineBreaks(const std::string& b64) {
  std::string out;
  for (std::size_t i = 0; i < b64.size(); ++i) {
    out.push_back(b64[i]);
    if (i % 20 == 19) out += "\r\n";
  }
  return out;
}

std::string unpaddedUrl(const std::string& b64) {
  std::string out;
  for (char c : b64) {
    if (c == '=') continue;
    out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return out;
}

// An Ed25519 key made and used by openssl: its did:key, JWK and a signature over `message`.
struct OpensslEd25519 {
  std::string did;
  Json jwk;
  std::string signature;
  OpensslEd25519(const ScratchDir& dir, const std::string& name, const Bytes& message) {
    const std::string key = dir / (name + ".pem");
    writeFile(dir / "msg.bin", text(message));
    run("openssl genpkey -algorithm ed25519 -out " + key);
    run("openssl pkey -in " + key + " -pubout -outform DER -out " + (dir / (name + ".der")));
    const Bytes der = readFile(dir / (name + ".der"));
    const Bytes raw(der.end() - 32, der.end());
    did = didKeyFor(0xed, 0x01, raw);
    jwk = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", util::base64UrlEncode(raw)}};
    run("openssl pkeyutl -sign -rawin -inkey " + key + " -in " + (dir / "msg.bin") + " -out " + (dir / "sig.bin"));
    signature = util::base64Encode(readFile(dir / "sig.bin"));
  }
};

// A P-256 key made by Node's Web Crypto, which also signs.
struct NodeP256 {
  std::string did;
  Json jwk;
  std::string signature;
  explicit NodeP256(const Bytes& message) {
    const Json generated = crypto::testing::runWebCryptoPeer(Json::array({{{"op", "generate"}, {"algorithm", "P-256"}}}))[0];
    jwk = generated["publicJwk"];
    did = std::string(keys::kDidKeyPrefix) + keys::p256MultikeyEncode(keys::compressP256Jwk(jwk));
    signature = crypto::testing::runWebCryptoPeer(Json::array(
        {{{"op", "ecdsaSign"}, {"jwk", generated["privateJwk"]}, {"data", util::base64Encode(message)}}}))[0]["signature"];
  }
};

Bytes sampleMessage() {
  Json m = validManifest("sha384-AAAA");
  return manifestSigningBytes(parseMicroAppManifest(m));
}

TEST(MicroAppSignature, Ed25519FromOpensslVerifiesInEveryBase64Form) {
  ScratchDir dir;
  const Bytes message = sampleMessage();
  const OpensslEd25519 a(dir, "a", message);
  for (const auto& form : {a.signature, unpaddedUrl(a.signature), withLineBreaks(a.signature), "\t" + a.signature + "\n"})
    EXPECT_TRUE(verifyMicroAppBundleSignature(message, form, a.jwk, a.did)) << form;
  Bytes changed = message;
  changed.back() ^= 1;
  EXPECT_FALSE(verifyMicroAppBundleSignature(changed, a.signature, a.jwk, a.did));

  const OpensslEd25519 b(dir, "b", message);
  Json okp = a.jwk;
  okp["kty"] = "EC";
  EXPECT_FALSE(verifyMicroAppBundleSignature(message, a.signature, b.jwk, b.did)) << "another key";
  EXPECT_FALSE(verifyMicroAppBundleSignature(message, a.signature, a.jwk, b.did)) << "another did:key";
  EXPECT_FALSE(verifyMicroAppBundleSignature(message, a.signature, okp, a.did)) << "another kty";
  EXPECT_FALSE(verifyMicroAppBundleSignature(message, a.signature, a.jwk, "did:key:")) << "no key";
  EXPECT_FALSE(verifyMicroAppBundleSignature(message, "!!!", a.jwk, a.did)) << "not Base64";
}

TEST(MicroAppSignature, P256FromWebCryptoVerifiesInEveryBase64Form) {
  const Bytes message = sampleMessage();
  const NodeP256 a(message);
  for (const auto& form : {a.signature, unpaddedUrl(a.signature), withLineBreaks(a.signature)})
    EXPECT_TRUE(verifyMicroAppBundleSignature(message, form, a.jwk, a.did)) << form;
  const NodeP256 b(message);
  EXPECT_FALSE(verifyMicroAppBundleSignature(message, a.signature, b.jwk, b.did)) << "another key";
  EXPECT_FALSE(verifyMicroAppBundleSignature(message, a.signature, a.jwk, b.did)) << "another did:key";
  EXPECT_FALSE(verifyMicroAppBundleSignature(message, a.signature, b.jwk, a.did)) << "JWK not the DID's key";
}

// The publisher is bound to the key: a signature by a key of the other algorithm never stands for a
// did:key, whatever that key signed.
TEST(MicroAppSignature, AKeyOfTheOtherAlgorithmNeverStandsForThePublisher) {
  ScratchDir dir;
  const Bytes message = sampleMessage();
  const OpensslEd25519 ed(dir, "ed", message);
  const NodeP256 p256(message);
  EXPECT_FALSE(verifyMicroAppBundleSignature(message, ed.signature, ed.jwk, p256.did));
  EXPECT_FALSE(verifyMicroAppBundleSignature(message, p256.signature, p256.jwk, ed.did));
  // A did:key of a codec that is neither.
  const std::string x25519Did = didKeyFor(0xec, 0x01, Bytes(32, 7));
  EXPECT_FALSE(verifyMicroAppBundleSignature(message, ed.signature, ed.jwk, x25519Did));
}

TEST(MicroAppSignature, DidKeyDecoding) {
  const Bytes ed(32, 9);
  const auto decoded = decodeDidKey(didKeyFor(0xed, 0x01, ed));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->algorithm, DidKeyAlgorithm::Ed25519);
  EXPECT_EQ(decoded->key, ed);
  EXPECT_FALSE(decodeDidKey(didKeyFor(0xed, 0x01, Bytes(31, 9))));
  EXPECT_FALSE(decodeDidKey("did:key:z0OIl"));
  EXPECT_FALSE(decodeDidKey("did:key:m" + util::base64Encode(ed)));
}

TEST(MicroAppIntegrity, MatchesOpensslAndRefusesOneChangedByte) {
  ScratchDir dir;
  const std::string page = "<!doctype html><p>hello</p>\n";
  writeFile(dir / "page.html", page);
  std::string expected = run("openssl dgst -sha384 -binary " + (dir / "page.html") + " | openssl base64 -A");
  const std::string sri = "sha384-" + expected;
  const Bytes bytes(page.begin(), page.end());
  EXPECT_EQ(subresourceIntegrity(bytes), sri);
  EXPECT_TRUE(checkSubresourceIntegrity(bytes, sri));
  Bytes changed = bytes;
  changed[5] ^= 0x20;
  EXPECT_FALSE(checkSubresourceIntegrity(changed, sri));
  EXPECT_FALSE(checkSubresourceIntegrity(bytes, "sha256-" + expected));
}

}  // namespace
}  // namespace obx::core::microapps
