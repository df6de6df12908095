/*
 * Tests vault-to-vault messages with freshly generated identities on each side, from picking the
 * agreement key to opening signed shares. A typical test encrypts with one side's private key and
 * the other's peer document, then decrypts with the roles swapped. The failure tables change one
 * input per row and compare both the error text and its code, since callers tell failures apart by
 * these. The last test exchanges messages with Node's Web Crypto, so that a mistake made alike in
 * encryption and decryption here would still show.
 */
#include "core/contacts/v2v_crypto.h"

#include <gtest/gtest.h>

#include "core/keys/did_document.h"
#include "core/keys/test_oracles.h"
#include "core/keys/vault_did.h"
#include "core/util/encoding.h"

namespace obx::core::contacts {
namespace {

using Json = nlohmann::json;

// One side of a contact: the vault identity and the pairwise peer keys it made for the other side.
struct Side {
  keys::VaultKeyDidKeys vault = keys::generateRandomVaultKeyDid();
  keys::peerKeys::PeerKeyPair peer = keys::peerKeys::generateRandomPeerKeyPair();
  // Members are initialised in the order they are declared, so `peer` and `vault` must stay above
  // the two documents built from them.
  Json peerDoc = keys::didResolver::resolvePeerDid(keys::peerKeys::peerMaterialFromGenerated(peer).peerDid);
  Json keyDoc = keys::didResolver::resolveContactKeyDid(vault.keyDid);
};

// Turns a throw into a text that can be compared. Only Error is caught, so another exception type
// escapes and fails the test. `code` is written only when an Error arrives; with none, the
// returned "(no error)" differs from the expected texts.
std::string errorText(const std::function<void()>& action, std::string* code = nullptr) {
  try {
    action();
  } catch (const Error& e) {
    if (code) *code = e.code();
    return e.what();
  }
  return "(no error)";
}

TEST(V2vCrypto, EachSideReadsWhatTheOtherEncryptedAndFreshSaltAndIvEveryTime) {
  const Side alice;
  const Side bob;
  const std::string text = "Hello, Bob \xF0\x9F\x94\x91";
  // The same text goes out twice under the same keys, so differences between the two results can
  // only come from the fresh salt and IV.
  const V2vCiphertext first = encryptV2vPayload(alice.peer.agreePrivateKey, bob.peerDoc, text);
  const V2vCiphertext second = encryptV2vPayload(alice.peer.agreePrivateKey, bob.peerDoc, text);
  EXPECT_NE(first.salt, second.salt);
  EXPECT_NE(first.iv, second.iv);
  EXPECT_NE(first.ciphertext, second.ciphertext);
  EXPECT_EQ(util::base64Decode(first.salt).size(), 16u);
  EXPECT_EQ(util::base64Decode(first.iv).size(), 12u);
  // Bob uses his private key with Alice's document, the mirror of what Alice used, and must reach
  // the same AES key from the salt in the message.
  EXPECT_EQ(decryptV2vPayload(bob.peer.agreePrivateKey, alice.peerDoc, first), text);
  EXPECT_EQ(decryptV2vPayload(bob.peer.agreePrivateKey, alice.peerDoc, second), text);
  EXPECT_EQ(v2vCiphertextFromJson(v2vCiphertextToJson(first)), first);
  // The IV is a number here, and one wrong field is enough to reject the whole object.
  EXPECT_EQ(v2vCiphertextFromJson(Json{{"v2vCiphertext", "a"}, {"v2vIv", 1}, {"v2vSalt", "c"}}),
            std::nullopt);
}

TEST(V2vCrypto, AgreementMethodFollowsTheMessageRuleNotTheDocumentCheckRule) {
  // These keys have no curve or coordinates. That is enough because choosing a method looks at ids
  // and at the presence of `publicKeyJwk`, not at the key material.
  const Json a{{"id", "did:x#key-1"}, {"publicKeyJwk", {{"kty", "EC"}}}};
  const Json b{{"id", "did:x#key-2"}, {"publicKeyJwk", {{"kty", "EC"}}}};
  const Json embedded{{"id", "did:x#inline"}, {"publicKeyJwk", {{"kty", "EC"}}}};
  struct Case {
    const char* name;
    Json document;
    std::optional<std::string> v2v;        // this rule
    std::optional<std::string> checkRule;  // keys::didKeyAgreementMethod, for contrast
  };
  // Rows where the two rules disagree matter most. Without `keyAgreement` and with "#key-1" under
  // `authentication`, the message rule still takes key-1 while the other moves on to key-2. An
  // empty array counts as no entries and falls back to key-1, but "#key-9", which names nothing,
  // gives no method at all.
  const Case cases[] = {
      {"fragment entry",
       {{"verificationMethod", {a, b}}, {"keyAgreement", {"#key-2"}}},
       "did:x#key-2",
       "did:x#key-2"},
      {"full id entry",
       {{"verificationMethod", {a, b}}, {"keyAgreement", {"did:x#key-2"}}},
       "did:x#key-2",
       "did:x#key-2"},
      {"no keyAgreement, authentication names the first",
       {{"verificationMethod", {a, b}}, {"authentication", {"#key-1"}}},
       "did:x#key-1",
       "did:x#key-2"},
      {"no keyAgreement, nothing else", {{"verificationMethod", {a, b}}}, "did:x#key-1", "did:x#key-1"},
      {"empty keyAgreement",
       {{"verificationMethod", {a, b}}, {"keyAgreement", Json::array()}},
       "did:x#key-1",
       std::nullopt},
      {"entry names no method",
       {{"verificationMethod", {a, b}}, {"keyAgreement", {"#key-9"}}},
       std::nullopt,
       std::nullopt},
      {"embedded method",
       {{"verificationMethod", {a}}, {"keyAgreement", {embedded}}},
       "did:x#inline",
       std::nullopt},
      {"no methods", {{"keyAgreement", {"#key-1"}}}, std::nullopt, std::nullopt},
      {"not an object", Json::array({a}), std::nullopt, std::nullopt},
  };
  // Both rules run on the same document, so a change that brings them together fails here too.
  for (const auto& c : cases) {
    const auto method = v2vAgreementMethod(c.document);
    EXPECT_EQ(method ? std::optional<std::string>((*method)["id"]) : std::nullopt, c.v2v) << c.name;
    const auto checked = keys::didKeyAgreementMethod(c.document);
    EXPECT_EQ(checked ? std::optional<std::string>((*checked)["id"]) : std::nullopt, c.checkRule) << c.name;
  }
}

TEST(V2vCrypto, EncryptsToTheMethodTheRulePicks) {
  // A document without keyAgreement whose first method is also its authentication method: the
  // message is encrypted to that first method's key.
  const Side bob;
  const auto first = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  const auto second = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  const Json document{{"id", "did:x"},
                      {"verificationMethod",
                       {{{"id", "did:x#key-1"}, {"publicKeyJwk", first.publicKey().jwk()}},
                        {{"id", "did:x#key-2"}, {"publicKeyJwk", second.publicKey().jwk()}}}},
                      {"authentication", {"#key-1"}}};
  // Bob is the sender here, so opening below takes a private key from the document's side together
  // with Bob's peer document.
  const V2vCiphertext message = encryptV2vPayload(bob.peer.agreePrivateKey, document, "to the first");
  EXPECT_EQ(decryptV2vPayload(first, bob.peerDoc, message), "to the first");
  // Without this, the test would not show that the second method's key is left out.
  EXPECT_FALSE(v2vPayloadOpensWith(second, bob.peerDoc, message));
}

TEST(V2vCrypto, FailuresCarryTheirTexts) {
  const Side alice;
  const Side bob;
  const Side eve;
  const V2vCiphertext message = encryptV2vPayload(alice.peer.agreePrivateKey, bob.peerDoc, "secret");
  // Flips the lowest bit of one byte in the field chosen by the member pointer. It works on the
  // decoded bytes and encodes them again, so the Base64 stays valid and the failure must come from
  // the cryptography, not from decoding.
  auto flipped = [&](std::string V2vCiphertext::*field, std::size_t byte) {
    V2vCiphertext out = message;
    Bytes raw = util::base64Decode(out.*field);
    raw[byte] ^= 0x01;
    out.*field = util::base64Encode(raw);
    return out;
  };
  // The only method here has no `publicKeyJwk`, so the look-up finds a method but no key in it.
  const Json noKey{{"id", "did:x"}, {"verificationMethod", {{{"id", "#k"}, {"publicKeyMultibase", "z"}}}}};
  // The labels "EC" and "P-256" pass the checks, but there are no coordinates. This reaches the
  // catch around fromJwk, which must end in the same missing-key error.
  const Json badJwk{
      {"id", "did:x"},
      {"verificationMethod", {{{"id", "#k"}, {"publicKeyJwk", {{"kty", "EC"}, {"crv", "P-256"}}}}}}};
  struct Case {
    const char* name;
    const crypto::PrivateKey* key;
    Json document;
    V2vCiphertext message;
    const char* text;
    const char* code;
  };
  // "secret" is 6 bytes and the tag 16, so the sealed text has 22: byte 2 is in the encrypted part
  // and byte 21 in the tag. The salt row changes the last of its 16 bytes and with it the derived
  // key. "wrong sender" keeps Bob's key but takes another document, which changes the ECDH secret.
  // The last three rows have no usable public key and expect an empty code, which sets them apart
  // from messages that do not open.
  const Case cases[] = {
      {"ciphertext bit", &bob.peer.agreePrivateKey, alice.peerDoc, flipped(&V2vCiphertext::ciphertext, 2),
       kV2vDecryptionFailed, kDecryptFailedCode},
      {"tag bit", &bob.peer.agreePrivateKey, alice.peerDoc,
       flipped(&V2vCiphertext::ciphertext, util::base64Decode(message.ciphertext).size() - 1),
       kV2vDecryptionFailed, kDecryptFailedCode},
      {"iv bit", &bob.peer.agreePrivateKey, alice.peerDoc, flipped(&V2vCiphertext::iv, 0),
       kV2vDecryptionFailed, kDecryptFailedCode},
      {"salt bit", &bob.peer.agreePrivateKey, alice.peerDoc, flipped(&V2vCiphertext::salt, 15),
       kV2vDecryptionFailed, kDecryptFailedCode},
      {"wrong key", &eve.peer.agreePrivateKey, alice.peerDoc, message, kV2vDecryptionFailed,
       kDecryptFailedCode},
      {"wrong sender", &bob.peer.agreePrivateKey, eve.peerDoc, message, kV2vDecryptionFailed,
       kDecryptFailedCode},
      {"not base64", &bob.peer.agreePrivateKey, alice.peerDoc, V2vCiphertext{"!!", message.iv, message.salt},
       kV2vDecryptionFailed, kDecryptFailedCode},
      {"no agreement key", &bob.peer.agreePrivateKey, noKey, message, kMissingEncryptionKey, ""},
      {"agreement key off the curve", &bob.peer.agreePrivateKey, badJwk, message, kMissingEncryptionKey, ""},
      {"no document", &bob.peer.agreePrivateKey, Json(), message, kMissingEncryptionKey, ""},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a code left by one row cannot satisfy the next.
    std::string code;
    EXPECT_EQ(errorText([&] { decryptV2vPayload(*c.key, c.document, c.message); }, &code), c.text) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
  // The sender meets the same missing-key error before anything is encrypted.
  EXPECT_EQ(errorText([&] { encryptV2vPayload(alice.peer.agreePrivateKey, noKey, "x"); }),
            kMissingEncryptionKey);
}

TEST(V2vCrypto, TrialFindsTheConnectionWhoseKeyOpensTheMessage) {
  // The recipient holds an old pending connection and the completed one for the same sender.
  const Side sender;
  const Side completed;
  const auto oldPendingKey = keys::peerKeys::generateRandomPeerKeyPair().agreePrivateKey;
  const V2vCiphertext message =
      encryptV2vPayload(sender.peer.agreePrivateKey, completed.peerDoc, "through the trial");
  // The key that does not fit comes first, so the search has to get past a failure to reach index
  // 1.
  const std::vector<crypto::PrivateKey> candidates{oldPendingKey, completed.peer.agreePrivateKey};
  const auto opens = [&](const crypto::PrivateKey& key) {
    return v2vPayloadOpensWith(key, sender.peerDoc, message);
  };
  const std::size_t index = firstKeyPassingTrial(candidates, opens);
  EXPECT_EQ(index, 1u);
  // The trial gives back only a position, so the message is opened once more with the key at that
  // index.
  EXPECT_EQ(decryptV2vPayload(candidates[index], sender.peerDoc, message), "through the trial");

  std::string code;
  EXPECT_EQ(errorText([&] { firstKeyPassingTrial({oldPendingKey}, opens); }, &code), kTrialDecryptionFailed);
  EXPECT_EQ(code, kDecryptFailedCode);
  // With no candidates the trial is not called, and the result is the same error as when none
  // fits.
  EXPECT_EQ(errorText([&] { firstKeyPassingTrial({}, opens); }), kTrialDecryptionFailed);
  // A trial that throws counts as a key that does not fit.
  int calls = 0;
  // Throws on its first call only. Both candidates below are the right key, so the answer 1 rather
  // than 0 can only come from the throw being counted as a failed trial.
  const auto throwsFirst = [&](const crypto::PrivateKey& key) {
    if (calls++ == 0) throw Error("boom");
    return opens(key);
  };
  EXPECT_EQ(
      firstKeyPassingTrial({completed.peer.agreePrivateKey, completed.peer.agreePrivateKey}, throwsFirst),
      1u);
}

TEST(SignedShare, RoundTripsAndEachBrokenStepHasItsText) {
  const Side alice;
  const Side bob;
  const Side eve;
  const Json package{{"kind", "asset"}, {"title", "Passport \xC3\xA9"}, {"items", {1, 2, 3}}};
  const auto sent = signAndEncryptSharePackage(*alice.vault.signPrivateKey, alice.peer.agreePrivateKey,
                                               bob.peerDoc, package);
  // The signed text is returned beside the ciphertext and must parse back to the package,
  // including its non-ASCII title.
  EXPECT_EQ(Json::parse(sent.signedShare.packageJson), package);
  EXPECT_EQ(decryptSignedSharePackage(bob.peer.agreePrivateKey, alice.peerDoc, alice.keyDoc, sent.ciphertext),
            package);

  // Encrypts properly from Alice to Bob, so these messages pass decryption and fail at a later
  // step.
  const auto sealed = [&](const std::string& text) {
    return encryptV2vPayload(alice.peer.agreePrivateKey, bob.peerDoc, text);
  };
  // Builds the outer object by hand, which lets a row pair a package text with a signature that
  // does not belong to it.
  const auto signedObject = [&](const std::string& packageJson, const std::string& signature) {
    return Json{{"packageJson", packageJson}, {"signature", signature}}.dump();
  };
  Json altered = package;
  altered["title"] = "Forged";
  // Alice signs this text herself below, so the signature check passes and only parsing the
  // package can fail.
  const std::string notJson = "{not json";
  struct Case {
    const char* name;
    const crypto::PrivateKey* key;
    V2vCiphertext message;
    const char* text;
    const char* code;
  };
  // The rows follow the order of the steps when opening: decryption, outer JSON, structure,
  // signature, package JSON. Each gets through the steps before the one it breaks, so its text
  // shows where it stopped. Only decryption and signature failures carry a code. The "altered" row
  // joins a changed package to the old signature, and the next keeps the package but has another
  // vault sign it.
  const Case cases[] = {
      {"wrong key", &eve.peer.agreePrivateKey, sent.ciphertext, kShareDecryptionFailed, kDecryptFailedCode},
      {"not JSON", &bob.peer.agreePrivateKey, sealed("not json"), kInvalidDecryptedShare, ""},
      {"no signature", &bob.peer.agreePrivateKey, sealed(Json{{"packageJson", "{}"}}.dump()),
       kInvalidSignedShare, ""},
      {"signature not a text", &bob.peer.agreePrivateKey,
       sealed(Json{{"packageJson", "{}"}, {"signature", 1}}.dump()), kInvalidSignedShare, ""},
      {"an array", &bob.peer.agreePrivateKey, sealed("[]"), kInvalidSignedShare, ""},
      {"package altered after signing", &bob.peer.agreePrivateKey,
       sealed(signedObject(altered.dump(), sent.signedShare.signature)), kShareSignatureFailed,
       kVerifyFailedCode},
      {"signed by another vault", &bob.peer.agreePrivateKey,
       sealed(signedObject(sent.signedShare.packageJson,
                           signText(*eve.vault.signPrivateKey, sent.signedShare.packageJson))),
       kShareSignatureFailed, kVerifyFailedCode},
      {"signed text that is no package", &bob.peer.agreePrivateKey,
       sealed(signedObject(notJson, signText(*alice.vault.signPrivateKey, notJson))),
       kInvalidSharePackageJson, ""},
  };
  for (const auto& c : cases) {
    std::string code;
    EXPECT_EQ(
        errorText([&] { decryptSignedSharePackage(*c.key, alice.peerDoc, alice.keyDoc, c.message); }, &code),
        c.text)
        << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
}

TEST(V2vOracle, NodeWebCryptoAndWeReadEachOthersMessages) {
  const Side alice;
  const Side bob;
  const std::string ours = "from us \xE2\x9C\x93";
  // This direction checks that Node can open our format; the reply further down checks the other
  // one.
  const V2vCiphertext toNode = encryptV2vPayload(alice.peer.agreePrivateKey, bob.peerDoc, ours);
  // Node plays Bob: it reads ours with Bob's key and Alice's public agreement key, and answers.
  const Json input{{"bobPrivateJwk", bob.peer.agreePrivateKey.jwk()},
                   {"alicePublicJwk", (*v2vAgreementMethod(alice.peerDoc))["publicKeyJwk"]},
                   {"message", v2vCiphertextToJson(toNode)},
                   {"reply", "from Node \xE2\x9C\x93"}};
  // The script derives the key on its own: the 256-bit ECDH result goes into HKDF-SHA-256 with the
  // message's salt. It spells out the info text instead of taking it from kV2vHkdfInfo, so
  // changing that constant alone makes this test fail. Web Crypto puts the GCM tag at the end of
  // its output, the layout V2vCiphertext uses, so neither side has to rearrange bytes. The reply
  // gets its own salt and IV.
  const Json out = keys::testing::runNode(R"(
const ecdh = { name: 'ECDH', namedCurve: 'P-256' };
const own = await subtle.importKey('jwk', INPUT.bobPrivateJwk, ecdh, false, ['deriveBits']);
const other = await subtle.importKey('jwk', INPUT.alicePublicJwk, ecdh, false, []);
const shared = await subtle.deriveBits({ name: 'ECDH', public: other }, own, 256);
const hkdf = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
const aesKey = (salt) => subtle.deriveKey(
  { name: 'HKDF', hash: 'SHA-256', salt, info: new TextEncoder().encode('obx:vault-v2v:aesgcm') },
  hkdf, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
const m = INPUT.message;
const plain = await subtle.decrypt({ name: 'AES-GCM', iv: unb64(m.v2vIv) }, await aesKey(unb64(m.v2vSalt)), unb64(m.v2vCiphertext));
const salt = crypto.getRandomValues(new Uint8Array(16));
const iv = crypto.getRandomValues(new Uint8Array(12));
const sealed = await subtle.encrypt({ name: 'AES-GCM', iv }, await aesKey(salt), new TextEncoder().encode(INPUT.reply));
console.log(JSON.stringify({ read: new TextDecoder().decode(plain), reply: { v2vCiphertext: b64(sealed), v2vIv: b64(iv), v2vSalt: b64(salt) } }));
)",
                                          input);
  // Stops here with the script's output in the message, as the reads below need these fields.
  ASSERT_TRUE(out.contains("read")) << out.dump();
  EXPECT_EQ(out["read"], ours);
  const auto reply = v2vCiphertextFromJson(out["reply"]);
  ASSERT_TRUE(reply);
  // Node answered with Bob's private key and Alice's public one, so Alice opens the reply with her
  // own key and Bob's document.
  EXPECT_EQ(decryptV2vPayload(alice.peer.agreePrivateKey, bob.peerDoc, *reply), "from Node \xE2\x9C\x93");
}

}  // namespace
}  // namespace obx::core::contacts
