// The key look-ups over the stores: the outbound checks in their order, and inbound messages that
// open with the key of the connection they were sent to, also when the sender has two.
#include <gtest/gtest.h>

#include "core/contacts/service/contacts_test_support.h"
#include "core/contacts/service/v2v_lookup.h"
#include "core/keys/did_document.h"

namespace obx::core::contacts {
namespace {

using testing::ContactsEnv;
using testing::OtherVault;
using testing::errorOf;

// Walks through the refusals one contact at a time, then shows that a complete contact yields
// material the other side can decrypt with, and last breaks the vault side: no signing keys, then
// a foreign vault key.
TEST(V2vLookup, OutboundChecksComeInOrder) {
  ContactsEnv env;
  const OtherVault bea;
  const auto s = env.session();
  // Each row of the table breaks the first check that the rows after it still pass.
  env.sqlite(
      "INSERT INTO secure_contacts (id, primary_did, display_name, trust_state, created_at, updated_at) VALUES"
      " ('pending', NULL, 'P', 'blocked', 1, 1), ('blocked', 'did:key:zB', 'B', 'blocked', 1, 1),"
      " ('alone', 'did:key:zA', 'A', 'verified', 1, 1), ('half', 'did:key:zH', 'H', 'verified', 1, 1)");
  // 'alone' is left out so that it has no connection. The others get one without a remote peer
  // DID, which is why 'half' passes every check but the last.
  for (const char* id : {"pending", "blocked", "half"}) {
    env.service.ensurePeerConnection(env.vaultId, env.vaultKey, id, std::nullopt);
  }
  struct Case {
    const char* contactId;
    const char* message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"nobody", "Contact not found."},
           {"pending", kNoKeyDidYet},
           {"blocked", kContactBlocked},
           {"alone", kNoPeerConnectionForSend},
           {"half", kMissingCounterpartyPeerDid},
       }) {
    // The signing keys are valid in all cases, so a refusal here stems from the contact or its
    // connection.
    EXPECT_EQ(errorOf([&] { resolveOutboundV2vCrypto(s, env.vaultKey, c.contactId, &env.own); }), c.message)
        << c.contactId;
  }

  // Accepting a signed invite fills in what the rows above lacked: Key DID, connection and remote
  // peer DID.
  const SecureContact contact = env.service.acceptContactInvite(env.vaultId, env.vaultKey, bea.signedInvite(), "Bea");
  const OutboundV2vCrypto out = resolveOutboundV2vCrypto(s, env.vaultKey, contact.id, &env.own);
  EXPECT_EQ(out.recipientDid, bea.identity.keyDid);
  EXPECT_EQ(out.recipientPeerDoc["id"], bea.peerDid());
  // Bea opens what we send with her pairwise key and our connection's peer document.
  const auto connection = findPeerConnectionByContactId(s, contact.id);
  const V2vCiphertext message = encryptV2vPayload(out.senderPeerAgreePrivateKey, out.recipientPeerDoc, "hello Bea");
  EXPECT_EQ(decryptV2vPayload(bea.pair.agreePrivateKey, keys::didResolver::resolvePeerDid(connection->peerDid), message),
            "hello Bea");
  EXPECT_EQ(errorOf([&] { resolveOutboundV2vCrypto(s, env.vaultKey, contact.id, nullptr); }),
            "Unlock the vault to send encrypted messages.");
  // The temporary environment supplies another vault's key and lives until the call returns. The
  // store checks do not involve that key, so the failure comes from the unwrapping step.
  EXPECT_EQ(errorOf([&] { resolveOutboundV2vCrypto(s, ContactsEnv().vaultKey, contact.id, &env.own); }),
            "Could not unlock peer connection keys. Unlock the vault and try again.");
}

// Sets up two connections for one sender, where just one knows her peer DID, and compares the
// direct resolver, which settles on that one, with the trial resolver, which can reach the other.
TEST(V2vLookup, InboundMessagesOpenWithTheKeyOfTheConnectionTheyWereSentTo) {
  ContactsEnv env;
  const OtherVault bea;
  const auto s = env.session();
  // Nothing is stored yet, so there are no candidates and the refusal is about the missing peer
  // DID.
  EXPECT_EQ(errorOf([&] { resolveInboundV2vCrypto(s, env.vaultKey, bea.identity.keyDid); }), kMissingSenderPeerDid);

  // Two invites shown to Bea; she answered the second, but sends to the first.
  const auto old = env.service.createPendingContactWithInvite(env.vaultId, env.vaultKey, &env.own, "Bea (old)", "https://v");
  const auto fresh = env.service.createPendingContactWithInvite(env.vaultId, env.vaultKey, &env.own, "Bea", "https://v");
  // Only the fresh contact receives Bea's Key DID and peer DID. The old one stays pending, so the
  // search reaches its connection solely through the contacts without a Key DID.
  env.service.completeContactWithReciprocalInvite(env.vaultId, env.vaultKey, fresh.contact.id, bea.signedInvite());
  const auto oldDoc = keys::didResolver::resolvePeerDid(old.invite.peerDid);
  const auto freshDoc = keys::didResolver::resolvePeerDid(fresh.invite.peerDid);

  const auto candidates = listInboundV2vCandidateLinks(s, bea.identity.keyDid);
  std::vector<std::string> peerDids;
  for (const auto& c : candidates) peerDids.push_back(c.peerDid);
  // The fresh connection is found first through Bea's contact; the old one is added by the last
  // step, although it was created earlier.
  EXPECT_EQ(peerDids, (std::vector<std::string>{fresh.invite.peerDid, old.invite.peerDid}));

  const V2vCiphertext toFresh = encryptV2vPayload(bea.pair.agreePrivateKey, freshDoc, "to the new one");
  // Picks the fresh connection, as it is the one with a remote peer DID.
  const InboundV2vCrypto in = resolveInboundV2vCrypto(s, env.vaultKey, bea.identity.keyDid);
  EXPECT_EQ(in.senderPeerDoc["id"], bea.peerDid());
  EXPECT_EQ(in.senderKeyDoc["id"], bea.identity.keyDid);
  EXPECT_EQ(decryptV2vPayload(in.recipientPeerAgreePrivateKey, in.senderPeerDoc, toFresh), "to the new one");

  const V2vCiphertext toOld = encryptV2vPayload(bea.pair.agreePrivateKey, oldDoc, "to the old one");
  // The same material fails on the other message, since that was encrypted to the old connection's
  // peer document. This is the case that makes a trial necessary.
  EXPECT_EQ(errorOf([&] { decryptV2vPayload(in.recipientPeerAgreePrivateKey, in.senderPeerDoc, toOld); }),
            kV2vDecryptionFailed);
  // The inner lambda holds `message` by reference, so the ciphertext passed in must outlive the
  // trial; the named locals used below do.
  auto opens = [&](const V2vCiphertext& message) {
    return [&message](const InboundV2vCrypto& material) {
      return v2vPayloadOpensWith(material.recipientPeerAgreePrivateKey, material.senderPeerDoc, message);
    };
  };
  // The fresh key is tried first and fails, then the old connection's key opens the message.
  const InboundV2vCrypto tried = resolveInboundV2vCryptoWithTrial(s, env.vaultKey, bea.identity.keyDid, opens(toOld));
  EXPECT_EQ(decryptV2vPayload(tried.recipientPeerAgreePrivateKey, tried.senderPeerDoc, toOld), "to the old one");

  V2vCiphertext flipped = toOld;
  // Choosing 'B' when the letter is already 'A' guarantees a real change. No candidate key opens
  // the altered text, so the trial runs out of keys.
  flipped.ciphertext[2] = flipped.ciphertext[2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(errorOf([&] { resolveInboundV2vCryptoWithTrial(s, env.vaultKey, bea.identity.keyDid, opens(flipped)); }),
            kTrialDecryptionFailed);
  // A sender unknown to the store is refused before any key is tried, hence the peer DID text and
  // not the trial's.
  EXPECT_EQ(errorOf([&] { resolveInboundV2vCryptoWithTrial(s, env.vaultKey, OtherVault().identity.keyDid, opens(toOld)); }),
            kMissingSenderPeerDid);
}

// Uses a wrong vault key as the probe: the call succeeds while the key is cached and fails once
// the cache is cleared, which tells a cache hit from a fresh unwrap.
TEST(V2vLookup, KeptAgreementKeysStandForTheStoredKeyTheyWereUnwrappedFromUntilCleared) {
  ContactsEnv env;
  const OtherVault bea;
  const auto s = env.session();
  const SecureContact contact = env.service.acceptContactInvite(env.vaultId, env.vaultKey, bea.signedInvite(), "Bea");
  // Bea writes to the peer DID of our connection with her.
  const auto ours = keys::didResolver::resolvePeerDid(findPeerConnectionByContactId(s, contact.id)->peerDid);
  const V2vCiphertext hello = encryptV2vPayload(bea.pair.agreePrivateKey, ours, "hello");
  InboundAgreeKeyCache cache;
  const InboundV2vCrypto first = resolveInboundV2vCrypto(s, env.vaultKey, bea.identity.keyDid, &cache);
  EXPECT_EQ(cache.size(), 1u);
  // Kept: the stored key is not unwrapped again (a wrong vault key goes unnoticed until the lock).
  const InboundV2vCrypto again = resolveInboundV2vCrypto(s, ContactsEnv().vaultKey, bea.identity.keyDid, &cache);
  EXPECT_EQ(cache.size(), 1u);
  // Both results open the same message, so the cached key equals the one unwrapped first.
  EXPECT_EQ(decryptV2vPayload(first.recipientPeerAgreePrivateKey, first.senderPeerDoc, hello), "hello");
  EXPECT_EQ(decryptV2vPayload(again.recipientPeerAgreePrivateKey, again.senderPeerDoc, hello), "hello");
  cache.clear();
  EXPECT_EQ(errorOf([&] { resolveInboundV2vCrypto(s, ContactsEnv().vaultKey, bea.identity.keyDid, &cache); }),
            "Could not unlock peer connection keys. Unlock the vault and try again.");
  // The failed unwrap must not leave an entry behind.
  EXPECT_EQ(cache.size(), 0u);
}

// Three states of the cached document: absent, valid JSON of the wrong shape, and an object.
TEST(V2vLookup, ContactDocumentsAreReadWithTheirOwnTexts) {
  SecureContact contact;
  EXPECT_EQ(errorOf([&] { parseContactDidDocument(contact); }), kNoCachedDidDocument);
  // An array parses as JSON, so this reaches the shape check, not a syntax error.
  contact.cachedDidDocJson = "[1]";
  EXPECT_EQ(errorOf([&] { parseContactDidDocument(contact); }), kInvalidCachedDidDocument);
  contact.cachedDidDocJson = R"({"id":"did:key:zX"})";
  EXPECT_EQ(parseContactDidDocument(contact)["id"], "did:key:zX");
}

}  // namespace
}  // namespace obx::core::contacts
