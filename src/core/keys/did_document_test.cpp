/*
 * Exercises DID documents from both ends: the documents the builders and resolvers produce, and
 * the exact texts of their refusals. Two fixed P-256 keys give repeatable identifiers, while the
 * tests of own documents and of the connection's peer DID generate fresh keys. Several cases edit
 * a valid document in one place, so the expected failure comes from that edit.
 */
#include "core/keys/did_document.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/keys/p256.h"
#include "core/util/encoding.h"
#include "core/keys/keys_test_support.h"

namespace obx::core::keys {
namespace {

using nlohmann::json;

// kDid is a whole identifier and kOther a bare multibase key. "did:key:" has 8 characters, so
// substr(8) on kDid gives its key in the same bare form.
const char* const kDid = "did:key:zDnaerDaTF5BXEavCrfRZEk316dpbLsfPDZ3WJ5hRTPFU2169";
const char* const kOther = "zDnaerx9CtbPJ1q36T5Ln5wYt3MQYeGRG5ehnPAmxcf5mDZpv";

TEST(DidDocument, ResolvedDidKeyDocumentShape) {
  const json doc = didResolver::resolveVaultKeyDidDocument(kDid);
  const std::string key1 = std::string(kDid) + "#key-1";
  // Compares the complete document, so an added member, such as a JWK at this stage, would fail
  // the test as well as a missing one.
  EXPECT_EQ(doc, (json{{"@context", {"https://www.w3.org/ns/did/v1"}},
                       {"id", kDid},
                       {"verificationMethod",
                        {{{"id", key1}, {"type", "Multikey"}, {"controller", kDid},
                          {"publicKeyMultibase", std::string(kDid).substr(8)}}}},
                       {"authentication", {key1}},
                       {"assertionMethod", {key1}}}));
  // Contact check passes; peer check fails: no agreement method, its only method is authentication's.
  EXPECT_EQ(checkContactDidDocument(doc), (json{{"ok", true}}));
  EXPECT_EQ(checkPeerDidDocument(doc)["error"], "Missing a P-256 key agreement key on the Peer DID Document.");
  // The blanks and the newline around the DID are trimmed before it is resolved.
  const json resolved = didResolver::resolveContactKeyDid(std::string("  ") + kDid + "\n");
  EXPECT_TRUE(resolved["verificationMethod"][0].contains("publicKeyJwk"));
  // The added JWK is the same key as the multibase one: compressed again, it gives the decoded
  // bytes.
  EXPECT_EQ(compressP256Jwk(resolved["verificationMethod"][0]["publicKeyJwk"]),
            p256MultikeyDecode(std::string(kDid).substr(8)));
}

TEST(DidDocument, OwnDocumentsAndFingerprint) {
  const auto keys = generateRandomVaultKeyDid();
  const json vaultDoc = buildVaultKeyDidDocument(keys);
  EXPECT_EQ(vaultDoc["keyAgreement"], json::array({keys.keyDid + "#key-2"}));
  // The agreement key is found through keyAgreement and the signing key through authentication; if
  // the selectors were swapped, these two lines would show it.
  EXPECT_EQ(didKeyAgreementMethod(vaultDoc)->at("publicKeyMultibase"), keys.agreePublicKeyMultibase);
  EXPECT_EQ(didSigningVerificationMethod(vaultDoc)->at("publicKeyMultibase"), keys.signPublicKeyMultibase);
  EXPECT_EQ(checkPeerDidDocument(vaultDoc), (json{{"ok", true}}));
  const json signingDoc = buildSigningDidDocument(keys);
  EXPECT_FALSE(signingDoc.contains("keyAgreement"));
  EXPECT_EQ(signingDoc["verificationMethod"].size(), 1u);
  const std::string fingerprint = didSigningKeyFingerprint(vaultDoc);
  // Recomputes the fingerprint independently from the signing key: 8 bytes of the digest, hence 16
  // hex digits.
  EXPECT_EQ(fingerprint, util::hexEncode(ByteView(crypto::sha256(p256MultikeyDecode(keys.signPublicKeyMultibase))).first(8)));
  EXPECT_EQ(fingerprint.size(), 16u);
  // From the JWK when the method has no multibase.
  json jwkOnly = vaultDoc;
  // Entry 0 is the signing method. The fingerprint must stay the same when it is taken from the
  // JWK.
  jwkOnly["verificationMethod"][0].erase("publicKeyMultibase");
  EXPECT_EQ(didSigningKeyFingerprint(jwkOnly), fingerprint);
  // Now neither key form is left, though the method still exists, so the error differs from the
  // one for a document without methods below.
  jwkOnly["verificationMethod"][0].erase("publicKeyJwk");
  EXPECT_EQ(errorText([&] { didSigningKeyFingerprint(jwkOnly); }), "DID Document signing key has no public material.");
  EXPECT_EQ(errorText([] { didSigningKeyFingerprint(json{{"id", "did:x"}}); }), "DID Document has no signing key.");
}

TEST(DidDocument, PeerDid2Parsing) {
  // The agreement element comes before the signing one, so the test notices if roles were given by
  // position instead of by letter.
  const std::string did = std::string("did:peer:2.E") + kOther + ".x.V" + std::string(kDid).substr(8);
  const json doc = didResolver::parsePeerDid2(did);
  ASSERT_EQ(doc["verificationMethod"].size(), 2u);  // the one-character element is skipped
  EXPECT_EQ(doc["verificationMethod"][0]["id"], "#key-1");
  EXPECT_EQ(doc["verificationMethod"][0]["publicKeyMultibase"], kOther);
  EXPECT_EQ(doc["keyAgreement"], json::array({"#key-1"}));
  // The V key is #key-2, not #key-3, because the skipped element uses up no number.
  EXPECT_EQ(doc["authentication"], json::array({"#key-2"}));
  EXPECT_FALSE(doc.contains("assertionMethod"));
  const json resolved = didResolver::resolvePeerDid(did);
  // The parser leaves out JWKs; resolvePeerDid adds them.
  EXPECT_TRUE(resolved["verificationMethod"][1].contains("publicKeyJwk"));
  // "#key-1" entries match methods whose id is the DID followed by "#key-1".
  json full = didResolver::resolveVaultKeyDidDocument(kDid);
  full["authentication"] = json::array({"#key-1"});
  EXPECT_EQ(didSigningVerificationMethod(full)->at("id"), std::string(kDid) + "#key-1");
  // The peer DID built for a connection parses back.
  const auto pair = peerKeys::generateRandomPeerKeyPair();
  // Closes the loop between the code that writes peer DIDs and the parser here: the generated one
  // must offer both a signing and an agreement key.
  EXPECT_EQ(checkPeerDidDocument(didResolver::resolvePeerDid(peerKeys::peerMaterialFromGenerated(pair).peerDid))["ok"], true);
}

TEST(DidDocument, RefusalsCarryTheirTexts) {
  const std::string doc = didResolver::resolveVaultKeyDidDocument(kDid).dump();
  std::string otherId = kDid;
  // Changing the last character from 9 to 8 keeps the did:key prefix, so the call gets as far as
  // comparing ids. The altered key is not decoded, because the pasted document is used.
  otherId.back() = '8';
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string text;
  };
  // Each case stops at a different check or a different input to it. The long one is 4 + 2045 =
  // 2049 characters, one over the limit.
  const Case cases[] = {
      {"no did:", [] { didResolver::normalizeDidInput("key:z"); }, "Enter a DID starting with did: (for example did:key:\xE2\x80\xA6)."},
      {"2049 chars", [] { didResolver::normalizeDidInput("did:" + std::string(2045, 'a')); }, "DID is too long."},
      {"bad json", [] { didResolver::parseDidDocumentJson("{"); }, "DID Document JSON is not valid."},
      {"array", [] { didResolver::parseDidDocumentJson("[]"); }, "DID Document must be a JSON object."},
      {"no id", [] { didResolver::parseDidDocumentJson("{}"); }, "DID Document must include an id field."},
      {"did:web", [] { didResolver::resolveVaultKeyDidDocument("did:web:a"); }, "Contact identity must be a did:key Vault Key DID."},
      {"did:key base64", [] { didResolver::resolveVaultKeyDidDocument("did:key:uAAA"); },
       "Unsupported did:key encoding (expected base58btc multibase)."},
      {"contact peer", [] { didResolver::resolveContactKeyDid("did:peer:2.Ez"); }, "Contact identity must be a did:key Vault Key DID."},
      {"pasted id", [&] { didResolver::resolveContactKeyDid(otherId, doc); }, "DID Document id does not match the entered DID."},
      {"peer key", [] { didResolver::resolvePeerDid("did:key:z"); }, "Expected a did:peer:2 identifier."},
      {"peer 1", [] { didResolver::parsePeerDid2("did:peer:1.Ez"); }, "Unsupported peer DID (expected did:peer:2)"},
      {"V not z", [] { didResolver::parsePeerDid2("did:peer:2.VuAAAA"); }, "Unsupported key encoding in peer DID"},
      {"S not z", [] { didResolver::parsePeerDid2("did:peer:2.SabcAAAA"); }, "Unsupported key encoding in peer DID"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(c.run), c.text) << c.name;
  // The other side of the limit: 4 + 2044 = 2048 characters are still accepted.
  EXPECT_NO_THROW(didResolver::normalizeDidInput("did:" + std::string(2044, 'a')));

  // Failed checks become DidResolveError with the check attached.
  json noMethods{{"id", kDid}, {"verificationMethod", json::array()}};
  try {
    didResolver::resolveContactKeyDid(kDid, noMethods.dump());
    FAIL();
  } catch (const DidResolveError& e) {
    EXPECT_STREQ(e.what(), "DID Document has no verification methods.");
    // The exception must carry the check itself, not just its text.
    EXPECT_EQ(*e.compatibility(), (json{{"ok", false}, {"error", "DID Document has no verification methods."}}));
  }
  json ed25519 = json::parse(doc);
  // An Ed25519 multikey is well formed but not P-256. The document has no JWK at this point, so
  // the multibase key alone decides.
  ed25519["verificationMethod"][0]["publicKeyMultibase"] = "z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
  EXPECT_EQ(checkContactDidDocument(ed25519)["error"], "Missing a P-256 signing key (authentication / assertionMethod).");
  EXPECT_EQ(checkPeerDidDocument(ed25519)["error"], "Missing a P-256 signing key on the Peer DID Document.");
  // Both id and methods are missing here, and the id is the one reported.
  EXPECT_EQ(checkContactDidDocument(json{{"verificationMethod", json::array()}})["error"], "DID Document is missing an id.");
  // The single V key is named by authentication, so the fallback for agreement keys has nothing
  // left to choose.
  EXPECT_EQ(errorText([] { didResolver::resolvePeerDid(std::string("did:peer:2.V") + kOther); }),
            "Missing a P-256 key agreement key on the Peer DID Document.");
}

}  // namespace
}  // namespace obx::core::keys
