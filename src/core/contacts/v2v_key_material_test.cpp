/*
 * Checks the key material by using it: a message encrypted towards one connection must open with
 * the material looked up on the other side. Connection plays a stored peer connection, with a
 * fresh key pair, its peer DID and its keys wrapped under a given vault key. The first test runs
 * one exchange in both roles, then the errors for a missing DID and a wrong vault key. The second
 * runs the trial over candidate lists, first one with a fitting key and then lists that must fail.
 */
#include "core/contacts/v2v_key_material.h"

#include <gtest/gtest.h>

#include "core/keys/did_document.h"

namespace obx::core::contacts {
namespace {

using Json = nlohmann::json;
namespace peerKeys = keys::peerKeys;

// A peer connection as stored: wrapped keys and the peer DID the pair makes.
struct Connection {
  // Declared before peerDid, whose initializer reads it; members are initialized in declaration
  // order.
  peerKeys::PeerKeyPair pair = peerKeys::generateRandomPeerKeyPair();
  std::string peerDid = peerKeys::peerMaterialFromGenerated(pair).peerDid;
  peerKeys::PeerConnectionKeys stored(const keys::AesKey& vaultKey) const {
    const auto wrapped = peerKeys::wrapPeerPrivateKeys(vaultKey, pair);
    return {wrapped.signWrapped, wrapped.signIv, wrapped.agreeWrapped, wrapped.agreeIv};
  }
};

keys::AesKey randomVaultKey() { return keys::AesKey(crypto::randomSecret(32)); }

// Returns the text of a thrown Error. The fixed text for no throw makes a missing error show up as
// a mismatch.
std::string errorText(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(V2vKeyMaterial, OutboundAndInboundMaterialOpenEachOthersMessages) {
  const auto aliceVaultKey = randomVaultKey();
  const auto bobVaultKey = randomVaultKey();
  const auto aliceSign = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  const Connection aliceForBob;  // Alice's pair for Bob
  const Connection bobForAlice;  // Bob's pair for Alice
  const Json aliceKeyDoc{{"id", "did:key:alice"}};

  // Each side combines its own stored pair with the other's peer DID: here aliceForBob's keys with
  // bobForAlice's DID.
  const auto outbound = outboundV2vCryptoFor(aliceSign, aliceVaultKey, aliceForBob.stored(aliceVaultKey),
                                             bobForAlice.peerDid, "did:key:bob");
  EXPECT_EQ(outbound.recipientDid, "did:key:bob");
  EXPECT_EQ(outbound.recipientPeerDoc["id"], bobForAlice.peerDid);
  const auto message =
      encryptV2vPayload(outbound.senderPeerAgreePrivateKey, outbound.recipientPeerDoc, "hi Bob");

  const auto inbound =
      inboundV2vCryptoFor(bobVaultKey, bobForAlice.stored(bobVaultKey), aliceForBob.peerDid, aliceKeyDoc);
  EXPECT_EQ(inbound.senderKeyDoc, aliceKeyDoc);
  EXPECT_EQ(decryptV2vPayload(inbound.recipientPeerAgreePrivateKey, inbound.senderPeerDoc, message),
            "hi Bob");

  // The empty string becomes an optional that holds a value, which must still count as missing.
  EXPECT_EQ(errorText([&] {
              inboundV2vCryptoFor(bobVaultKey, bobForAlice.stored(bobVaultKey), std::string(), aliceKeyDoc);
            }),
            kMissingSenderPeerDid);
  // These keys were wrapped with Alice's vault key, so Bob's cannot unwrap them.
  EXPECT_EQ(errorText([&] {
              outboundV2vCryptoFor(aliceSign, bobVaultKey, aliceForBob.stored(aliceVaultKey),
                                   bobForAlice.peerDid, "d");
            }),
            "Could not unlock peer connection keys. Unlock the vault and try again.");
}

TEST(V2vKeyMaterial, TrialPicksTheConnectionWhoseKeyOpensTheMessage) {
  const auto vaultKey = randomVaultKey();
  const Connection sender;      // the sender's pair for us
  const Connection oldPending;  // our first, never completed connection with the sender
  const Connection completed;   // the completed one
  const Connection unrelated;
  const auto message = encryptV2vPayload(
      sender.pair.agreePrivateKey, keys::didResolver::resolvePeerDid(completed.peerDid), "through the trial");
  const Json senderKeyDoc{{"id", "did:key:sender"}};
  peerKeys::PeerConnectionKeys noKeys;  // a connection whose keys were never stored

  // c-old unwraps but has no DID and does not fit, c-empty has an empty DID and keys that do not
  // unwrap, and c-done supplies both the sender document and the fitting key.
  const std::vector<V2vTrialConnection> candidates{
      {"c-old", std::nullopt, oldPending.stored(vaultKey)},
      {"c-empty", std::string(), noKeys},
      {"c-done", sender.peerDid, completed.stored(vaultKey)},
  };
  const auto match =
      resolveInboundV2vCryptoWithTrial(vaultKey, candidates, senderKeyDoc, opensV2vMessage(message));
  // Among the unwrapped keys c-done's is at position 1, so 2 shows that the result is mapped back
  // to the candidate list.
  EXPECT_EQ(match.index, 2u);
  EXPECT_EQ(match.crypto.senderPeerDoc["id"], sender.peerDid);
  EXPECT_EQ(match.crypto.senderKeyDoc, senderKeyDoc);
  EXPECT_EQ(decryptV2vPayload(match.crypto.recipientPeerAgreePrivateKey, match.crypto.senderPeerDoc, message),
            "through the trial");

  struct Case {
    const char* name;
    std::vector<V2vTrialConnection> candidates;
    const char* error;
  };
  // The DID check comes before the trial, so the second list fails on it although completed's key
  // would open the message. The last list passes that check and ends with no keys to try.
  const Case cases[] = {
      {"no candidates", {}, kMissingSenderPeerDid},
      {"no remote peer DID",
       {{"c-old", std::nullopt, oldPending.stored(vaultKey)},
        {"c-x", std::string(), completed.stored(vaultKey)}},
       kMissingSenderPeerDid},
      {"no key fits",
       {{"c-old", sender.peerDid, oldPending.stored(vaultKey)},
        {"c-u", std::nullopt, unrelated.stored(vaultKey)}},
       kTrialDecryptionFailed},
      {"only keys that do not unwrap", {{"c-empty", sender.peerDid, noKeys}}, kTrialDecryptionFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText([&] {
                resolveInboundV2vCryptoWithTrial(vaultKey, c.candidates, senderKeyDoc,
                                                 opensV2vMessage(message));
              }),
              c.error)
        << c.name;
  }
}

}  // namespace
}  // namespace obx::core::contacts
