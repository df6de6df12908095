// The contact profile's wire forms: field limits by UTF-16 units, normalising, the strict readers,
// the signed texts checked under Node by a second implementation, and sealing for one contact.
#include "core/profile/profile_wire.h"

#include <gtest/gtest.h>

#include "core/crypto/node_peer_for_tests.h"
#include "core/keys/did_document.h"
#include "core/keys/vault_did.h"

namespace obx::core::profile {
namespace {

// Checks the contact profile's wire layer from single texts up to whole messages: cutting and
// normalising fields, then the strict readers, then signatures, and last a full seal, decrypt and
// read between two generated vaults. Most refusal checks start from a value that is accepted and
// change one thing, so the changed part must be what is refused. The helpers here build repeated
// multi-byte text and turn a thrown refusal into its message, which lets the tests compare exact
// wording. Keys are generated afresh in each test, so no state passes between them.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Only `Error` is caught; another exception type escapes and fails the test by itself. The
// fallback text makes a refusal that never came show up as a plain text mismatch.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ContactProfileFields, CutByUtf16UnitsWithoutSplittingAPair) {
  // Four bytes in UTF-8 but two units, so a cut that counted bytes or code points would give other
  // results in the rows below.
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  // For the split pair: "a" and 140 smiles are 281 units against a limit of 280. Cutting at 280
  // would keep half of the last pair, so it goes entirely and 279 units remain. Without the "a",
  // 141 smiles are 282 units and exactly 140 fit.
  const struct {
    const char* name;
    std::string key;
    std::string value;
    std::string expected;
  } cases[] = {
      {"a 300-character bio", "bio", std::string(300, 'b'), std::string(280, 'b')},
      {"at the limit", "displayName", std::string(100, 'n'), std::string(100, 'n')},
      {"a pair that would be split is left out", "bio", "a" + repeat(smile, 140), "a" + repeat(smile, 139)},
      {"pairs that fit stay whole", "bio", repeat(smile, 141), repeat(smile, 140)},
      {"two-byte letters count once", "role", repeat("\xC3\xA9", 101), repeat("\xC3\xA9", 100)},
      {"other keys are not cut", "nickname", std::string(300, 'x'), std::string(300, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(clampContactProfileField(c.key, c.value), c.expected) << c.name;

  // Trimming comes before the empty test, so the blank displayName disappears instead of being
  // kept as an empty text. The number and the unknown key are dropped without spoiling the other
  // fields.
  const Json normalized = normalizeContactProfileFields(
      Json{{"displayName", "   "}, {"bio", "  hello  "}, {"role", 7}, {"organization", "Obx"}, {"extra", "x"}});
  EXPECT_EQ(normalized, (Json{{"bio", "hello"}, {"organization", "Obx"}}));
}

TEST(ContactProfileReaders, PushesAreReadStrictly) {
  // The accepted baseline also fixes two lenient points: a claim's value may be empty, and a null
  // validUntil is allowed.
  const Json good = Json::parse(R"({"type":"contact_profile_push_v1","subjectKeyDid":"did:key:z1","fieldVersion":2,
    "fields":{"bio":"b"},"issuanceClaims":[{"issuanceId":"i","programKind":"gym","claimKey":"tier","claimValue":""}],
    "validUntil":null,"sig":"c2ln"})");
  ASSERT_TRUE(parseContactProfilePush(good));
  // A missing validUntil must read like a null one, as a push without expiry.
  Json absentUntil = good;
  absentUntil.erase("validUntil");
  EXPECT_FALSE(parseContactProfilePush(absentUntil)->validUntil);
  // Each row replaces one member of the good push. The claim row leaves its claimValue empty on
  // purpose: the baseline shows that this is allowed, so the missing programKind is what gets it
  // refused.
  const struct {
    const char* name;
    const char* member;
    Json value;
  } refused[] = {
      {"another type", "type", "contact_profile_revoke_v1"},
      {"empty subject", "subjectKeyDid", ""},
      {"empty signature", "sig", ""},
      {"version as text", "fieldVersion", "2"},
      {"a field that is not text", "fields", Json{{"bio", 1}}},
      {"claims not a list", "issuanceClaims", Json::object()},
      {"a claim without its kind", "issuanceClaims", Json::array({Json{{"issuanceId", "i"}, {"claimKey", "k"}, {"claimValue", ""}}})},
      {"expiry as text", "validUntil", "soon"},
  };
  for (const auto& r : refused) {
    Json bad = good;
    bad[r.member] = r.value;
    EXPECT_FALSE(parseContactProfilePush(bad)) << r.name;
  }
  // The two revocations differ only in revokedAt, which shows that a missing time is refused and
  // not read as 0.
  EXPECT_FALSE(parseContactProfileRevoke(Json{{"type", kRevokeType}, {"subjectKeyDid", "d"}, {"sig", "s"}}));
  EXPECT_TRUE(parseContactProfileRevoke(Json{{"type", kRevokeType}, {"subjectKeyDid", "d"}, {"sig", "s"}, {"revokedAt", 5}}));
  // The owner's record: a field that is not text is dropped, a bad claim list spoils the record.
  EXPECT_EQ(*parseContactProfileData(Json{{"bio", "b"}, {"role", 3}}), (Json{{"bio", "b"}}));
  // The bio alone would be kept, but the claim has no issuanceId and so the whole record is
  // refused.
  EXPECT_FALSE(parseContactProfileData(Json{{"bio", "b"}, {"issuanceClaims", Json::array({Json{{"claimKey", "k"}}})}}));
}

TEST(ContactProfileSignatures, NodeVerifiesOursAndTheTextIgnoresOrderClaimsAndExpiry) {
  const auto keys = keys::generateRandomVaultKeyDid();
  ContactProfilePush push;
  push.subjectKeyDid = keys.keyDid;
  push.fieldVersion = 3;
  // Unsorted keys, a non-ASCII letter, quotes and a line break are the places where two JSON
  // writers are likely to differ, and a single differing byte changes the hash that is signed.
  push.fields = Json{{"role", "Coach"}, {"displayName", "Ann \xC3\xA9"}, {"bio", "line \"one\"\n"}};
  signContactProfilePush(push, *keys.signPrivateKey);
  // The document is resolved from the DID alone, so verification does not depend on the key object
  // that signed.
  const Json document = keys::didResolver::resolveContactKeyDid(keys.keyDid);
  EXPECT_TRUE(verifyContactProfilePush(push, document));

  ContactProfilePush changed = push;
  // Expiry and claims are not part of the signed text, so changing them leaves the signature
  // valid; changing a field below breaks it.
  changed.validUntil = 99;
  changed.issuanceClaims.push_back({"i", "gym", "tier", "gold"});
  EXPECT_EQ(contactProfilePushSignPayload(changed), contactProfilePushSignPayload(push));
  EXPECT_TRUE(verifyContactProfilePush(changed, document));
  changed.fields["bio"] = "other";
  EXPECT_FALSE(verifyContactProfilePush(changed, document));

  // The peer gets the push and the public key, and returns its own signed text beside the verdict.
  // Comparing the texts shows a serialisation difference directly, not just as a failed signature.
  const Json results = crypto::testing::runWebCryptoPeer(
      Json::array({Json{{"op", "verifyPush"}, {"push", push.toJson()}, {"jwk", keys.signPrivateKey->publicKey().jwk()}}}),
      "src/core/profile/testdata/profile_peer.mjs");
  EXPECT_TRUE(results[0].value("valid", false)) << results.dump();
  EXPECT_EQ(results[0].value("text", ""), contactProfilePushSignPayload(push));

  ContactProfileRevoke revoke{keys.keyDid, 1700000000123, ""};
  signContactProfileRevoke(revoke, *keys.signPrivateKey);
  // The signed text is type, DID and time joined without separators. The time is held as a double,
  // yet has to print as plain digits with no fraction or exponent.
  EXPECT_EQ(contactProfileRevokeSignPayload(revoke), std::string(kRevokeType) + keys.keyDid + "1700000000123");
  EXPECT_TRUE(verifyContactProfileRevoke(revoke, document));
}

TEST(ContactProfileSealing, TheContactOpensWhatWasSealedForIt) {
  // Two key pairs per side have separate jobs: the vault key signs, the peer key agrees on the
  // encryption. The recipient needs only a peer pair here because it signs nothing.
  const auto senderVault = keys::generateRandomVaultKeyDid();
  const auto senderPeer = keys::peerKeys::generateRandomPeerKeyPair();
  const auto recipientPeer = keys::peerKeys::generateRandomPeerKeyPair();
  const Json senderPeerDoc =
      keys::didResolver::resolvePeerDid(keys::peerKeys::peerMaterialFromGenerated(senderPeer).peerDid);
  const Json recipientPeerDoc =
      keys::didResolver::resolvePeerDid(keys::peerKeys::peerMaterialFromGenerated(recipientPeer).peerDid);
  const contacts::OutboundV2vCrypto out{*senderVault.signPrivateKey, senderPeer.agreePrivateKey, recipientPeerDoc,
                                        "did:key:zRecipient"};
  // Neither type nor sig is given. The strict reader demands both, so the read below succeeds only
  // if sealing adds them.
  const Json push{{"subjectKeyDid", senderVault.keyDid}, {"fieldVersion", 1}, {"fields", {{"bio", "hi"}}},
                  {"issuanceClaims", Json::array()}, {"validUntil", nullptr}};
  const auto sealed = sealContactProfileMessage(out, kPushType, push);
  const contacts::InboundV2vCrypto in{recipientPeer.agreePrivateKey, senderPeerDoc,
                                      keys::didResolver::resolveContactKeyDid(senderVault.keyDid)};
  const Json wire = decryptContactProfileWire(in, sealed);
  const auto read = readContactProfilePush(wire, in.senderKeyDoc);
  EXPECT_EQ(read.fields, (Json{{"bio", "hi"}}));
  // A push wire has no revocation member, so the reader stops at its first check and never reaches
  // the signature.
  EXPECT_EQ(errorOf([&] { readContactProfileRevoke(wire, in.senderKeyDoc); }), "Contact profile revoke payload missing.");
  const auto other = keys::generateRandomVaultKeyDid();
  // The wire is intact and only the key document is another vault's, so the earlier checks pass
  // and the signature check is the one that refuses.
  EXPECT_EQ(errorOf([&] { readContactProfilePush(wire, keys::didResolver::resolveContactKeyDid(other.keyDid)); }),
            "Contact profile push signature verification failed.");
  EXPECT_EQ(errorOf([&] { readContactProfilePush(Json{{"pushJson", "{"}}, in.senderKeyDoc); }),
            "Invalid contact profile push JSON.");
  const auto strangerPeer = keys::peerKeys::generateRandomPeerKeyPair();
  // Only the private agreement key differs from the working set, so the failure comes from
  // decryption.
  const contacts::InboundV2vCrypto wrong{strangerPeer.agreePrivateKey, senderPeerDoc, in.senderKeyDoc};
  EXPECT_EQ(errorOf([&] { decryptContactProfileWire(wrong, sealed); }), kProfileDecryptFailed);
}

}  // namespace
}  // namespace obx::core::profile
