/*
 * Checks the two entry points that take text from another party: normalizeSignatureText, which
 * brings a received signature back to standard Base64, and verifyDidSignedPayload, which checks a
 * payload against the keys in a DID document. The first test damages one valid 88-character text
 * in several ways and expects the same text back from each. The second signs with real P-256 keys
 * and then changes the text, the signer, the signature or the document one at a time, expecting
 * false each time.
 */
#include "core/contacts/signed_payload.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/util/encoding.h"

namespace obx::core::contacts {
namespace {

struct NormalizeCase {
  const char* name;
  std::optional<std::string> input;
  std::optional<std::string> expected;
};

TEST(SignatureText, NormalizesReceivedForms) {
  // 64 bytes whose standard Base64 holds "+", "/" and "==" padding.
  Bytes raw(64);
  // The bytes FB FF FB encode to "+//7", so both characters that base64url replaces turn up in the
  // first group. 64 bytes leave one byte over after 21 groups of three, which gives the "==".
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i % 2 ? 0xFF : 0xFB);
  const std::string clean = util::base64Encode(raw);
  ASSERT_NE(clean.find('+'), std::string::npos);
  ASSERT_NE(clean.find('/'), std::string::npos);
  auto mapped = [&](char from, char to) {
    std::string out = clean;
    std::replace(out.begin(), out.end(), from, to);
    return out;
  };
  std::string url = mapped('+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  // Cuts from the first "=" to the end, so both padding characters go and 86 remain.
  url.erase(url.find('='));
  const std::string broken = clean.substr(0, 40) + "\r\n" + clean.substr(40, 20) + "\n\t" + clean.substr(60);
  // The short text must keep its "-", "_" and inner space, while in the signature-length texts the
  // same characters become "+" and "/".
  const NormalizeCase cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", std::string(), std::nullopt},
      {"only spaces and breaks", std::string(" \r\n\t  "), std::nullopt},
      {"short kept trimmed", std::string("  abc-_ def \n"), std::string("abc-_ def")},
      {"clean unchanged", clean, clean},
      {"line breaks removed", broken, clean},
      {"base64url unpadded", url, clean},
      {"plus arrived as space", mapped('+', ' '), clean},
      {"surrounding breaks", "\n" + clean + "\r\n\t", clean},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeSignatureText(c.input), c.expected) << c.name;
  }
}

TEST(SignedPayload, VerifiesAgainstItsSignersDocumentOnly) {
  const auto key = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  const auto other = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  const nlohmann::json document{
      {"id", "did:example:1"},
      {"verificationMethod", {{{"id", "#key-1"}, {"publicKeyJwk", key.publicKey().jwk()}}}}};
  // The payload ends in a two-byte UTF-8 character, so signing and verifying must agree on the
  // bytes of non-ASCII text.
  const auto signedPayload = signPayloadText(key, "hello \xC3\xA9");
  EXPECT_TRUE(verifyDidSignedPayload(document, signedPayload));
  EXPECT_FALSE(verifyDidSignedPayload(document, SignedPayload{"hello e", signedPayload.signature}));
  EXPECT_FALSE(verifyDidSignedPayload(document, signPayloadText(other, "hello \xC3\xA9")));
  EXPECT_FALSE(verifyDidSignedPayload(document, SignedPayload{signedPayload.payload, "not base64!"}));
  // Documents without methods, or that are not even objects, must give false rather than throw.
  EXPECT_FALSE(verifyDidSignedPayload(nlohmann::json::object(), signedPayload));
  EXPECT_FALSE(verifyDidSignedPayload(nlohmann::json("text"), signedPayload));
}

}  // namespace
}  // namespace obx::core::contacts
