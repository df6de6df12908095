#include "core/contacts/signed_payload.h"

#include <gtest/gtest.h>

namespace obx::core::contacts {
namespace {

struct NormalizeCase {
  const char* name;
  std::optional<std::string> input;
  std::optional<std::string> expected;
};

TEST(SignatureText, NormalizesReceivedForms) {
  const std::string clean = "MEUCIQDx+abc/def+ghi/jkl+mno/pqr+stu/vwx+yz0/123+45==";
  const NormalizeCase cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", std::string(), std::nullopt},
      {"only spaces and breaks", std::string(" \r\n\t  "), std::nullopt},
      {"short kept trimmed", std::string("  abc-_ def \n"), std::string("abc-_ def")},
      {"clean unchanged", clean, clean},
      {"line breaks removed", std::string("MEUCIQDx+abc/def+ghi/jkl\r\n+mno/pqr+stu/vwx+yz0/123+45=="), clean},
      {"base64url unpadded", std::string("MEUCIQDx-abc_def-ghi_jkl-mno_pqr-stu_vwx-yz0_123-45"), clean},
      {"plus arrived as space", std::string("MEUCIQDx abc/def ghi/jkl mno/pqr stu/vwx yz0/123 45=="), clean},
      {"surrounding spaces", std::string("  ") + clean + "\t ", clean},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeSignatureText(c.input), c.expected) << c.name;
  }
}

TEST(SignedPayload, VerifiesAgainstItsSignersDocumentOnly) {
  const auto key = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  const auto other = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  const nlohmann::json document{{"id", "did:example:1"},
                                {"verificationMethod", {{{"id", "#key-1"}, {"publicKeyJwk", key.publicKey().jwk()}}}}};
  const auto signedPayload = signPayloadText(key, "hello \xC3\xA9");
  EXPECT_TRUE(verifyDidSignedPayload(document, signedPayload));
  EXPECT_FALSE(verifyDidSignedPayload(document, SignedPayload{"hello e", signedPayload.signature}));
  EXPECT_FALSE(verifyDidSignedPayload(document, signPayloadText(other, "hello \xC3\xA9")));
  EXPECT_FALSE(verifyDidSignedPayload(document, SignedPayload{signedPayload.payload, "not base64!"}));
  EXPECT_FALSE(verifyDidSignedPayload(nlohmann::json::object(), signedPayload));
  EXPECT_FALSE(verifyDidSignedPayload(nlohmann::json("text"), signedPayload));
}

}  // namespace
}  // namespace obx::core::contacts
