/*
 * Tests the reading of cached DID documents and both fingerprints. Parsing is checked against a
 * table of good and bad texts with their exact messages, the signing fingerprint against a freshly
 * generated vault DID, and the short fingerprint against the sha256sum command.
 */
#include "core/contacts/contact_did_document.h"

#include <gtest/gtest.h>

#include "core/keys/did_document.h"
#include "core/keys/test_oracles.h"
#include "core/keys/vault_did.h"

namespace obx::core::contacts {
namespace {

TEST(ContactDidDocument, ReadsTheCachedDocumentOrSaysWhatIsWrong) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"absent", std::nullopt, kNoCachedDidDocument},
      {"empty", std::string(), kNoCachedDidDocument},
      {"not JSON", std::string("{\"id\":"), kInvalidCachedDidDocument},
      {"an array", std::string("[{\"id\":\"did:key:z\"}]"), kInvalidCachedDidDocument},
      {"a text", std::string("\"did:key:z\""), kInvalidCachedDidDocument},
      {"no id", std::string("{\"verificationMethod\":[]}"), kInvalidCachedDidDocument},
      {"id not a text", std::string("{\"id\":7}"), kInvalidCachedDidDocument},
      {"too deep", std::string(5000, '[') + std::string(5000, ']'), kInvalidCachedDidDocument},
      {"minimal", std::string("{\"id\":\"did:key:z\"}"), nullptr},
  };
  for (const auto& c : cases) {
    try {
      const auto document = parseContactDidDocument(c.text);
      // Reached only when parsing succeeded, so a case that should have failed is reported here
      // instead of passing silently.
      EXPECT_EQ(c.error, nullptr) << c.name;
      EXPECT_EQ(document["id"], "did:key:z") << c.name;
    } catch (const Error& e) {
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

TEST(ContactDidDocument, SigningFingerprintOfTheCachedDocument) {
  const auto vault = keys::generateRandomVaultKeyDid();
  const auto document = keys::didResolver::resolveContactKeyDid(vault.keyDid);
  EXPECT_EQ(contactSigningFingerprint(document.dump()), keys::didSigningKeyFingerprint(document));
  EXPECT_EQ(contactSigningFingerprint(std::nullopt), std::nullopt);
  EXPECT_EQ(contactSigningFingerprint(std::string("{\"id\":\"did:key:z\"}")), std::nullopt);
  // This document passes the parser, having a text id, and fails only when its key is decoded.
  EXPECT_EQ(
      contactSigningFingerprint(std::string(
          "{\"id\":\"did:x\",\"verificationMethod\":[{\"id\":\"#k\",\"publicKeyMultibase\":\"zzz\"}]}")),
      std::nullopt);
}

TEST(ContactDidDocument, ShortFingerprintIsTheStartOfTheDidsSha256) {
  for (const std::string did : {"did:key:zDnaeXYZ", "did:peer:2.Ez.Vz", "did:key:\xC3\xA9"}) {
    // printf '%s' adds no newline, which would change the hash. The DID sits in single quotes, so
    // test values must not contain one. Eight hex digits are the first 4 bytes.
    const std::string expected =
        keys::testing::runCommand("printf '%s' '" + did + "' | sha256sum | cut -c1-8");
    // The command output ends with the newline that cut writes, so one is added here.
    EXPECT_EQ(didShortFingerprint(did) + "\n", expected) << did;
  }
}

}  // namespace
}  // namespace obx::core::contacts
