// Two vaults, each in its own folder, that are verified contacts of each other: the publisher's and
// the subscriber's sides of a feed, with every message carried from one vault to the other as its
// inbox envelope.
#include "core/feeds/feeds_service.h"

#include <gtest/gtest.h>

#include "core/contacts/service/contacts_test_support.h"
#include "core/contacts/service/v2v_lookup.h"
#include "core/contacts/signed_payload.h"
#include "core/crypto/node_peer_for_tests.h"
#include "core/inbox/inbox_codes.h"
#include "core/keys/did_document.h"
#include "core/util/encoding.h"

namespace obx::core::feeds {
namespace {

using contacts::testing::ContactsEnv;

// Handed to the invite, request and message calls; the first test checks that a delivered
// deepLinkUrl starts with it.
constexpr const char* kOrigin = "https://vault.example";

// One vault together with the feeds service under test. Members are initialised in declaration
// order and the later ones use the earlier ones, so env must stay above keys, and both above
// service. The lambdas capture this, so a Side must stay where it was built: a copy or a move
// would leave them reading the old object.
struct Side {
  ContactsEnv env;
  FeedContentKeys keys{env.meta};
  // The contact ids that the service passes to its callback, in call order; the vault id given
  // with them is dropped.
  std::vector<std::string> verified;
  // The clock lambda reads env.now at the time of the call, so a test moves time by assigning
  // env.now, as the decline test does with 5000 and 9000.
  FeedsService service{{env.data.client, env.meta, env.bus, env.writer, env.syncRecorder, keys,
                        [this] { return env.now; }, {},
                        [this](const std::string&, const std::string& contactId) { verified.push_back(contactId); },
                        [] { return false; }}};
  const std::string& vaultId() const { return env.vaultId; }
};

// Turns the outcome of a call into text to compare. A call that unexpectedly succeeds gives "(no
// error)", so the comparison fails with a readable message instead of passing unseen. Exceptions
// other than Error go on to the test framework. The code is written only when an Error is caught;
// otherwise the caller's string keeps its old value.
std::string errorOf(const std::function<void()>& fn, std::string* code = nullptr) {
  try {
    fn();
  } catch (const Error& e) {
    if (code) *code = e.code();
    return e.what();
  }
  return "(no error)";
}

// Takes out the part that a receiving handler is given. The recipient and the deep link stay
// behind in the wire message.
Json envelopeOf(const FeedWireMessage& m) { return m.message.toJson()["envelope"]; }

// The framework builds a new fixture for each test, so both vaults start afresh and no feed or
// subscription carries over. The helpers below act as the publisher or the subscriber by calling
// that side's service; nothing passes between the two except what a helper hands over.
struct FeedPair : ::testing::Test {
  Side pub;
  Side sub;
  std::string subAtPub;  // the subscriber's contact id in the publisher's vault
  // The same link seen from the other vault: the publisher's contact id in the subscriber's vault.
  // Each id belongs to the vault it came from and is used with that side's service.
  std::string pubAtSub;

  // Contacts are made in a round trip: the publisher creates a pending contact with an invite, the
  // subscriber accepts it, and the subscriber's return invite completes the pending contact. Each
  // step uses the result of the one before, so the order can't change.
  void SetUp() override {
    auto pending = pub.env.service.createPendingContactWithInvite(pub.vaultId(), pub.env.vaultKey, &pub.env.own, "Sub",
                                                                  kOrigin);
    const auto accepted = sub.env.service.acceptContactInvite(sub.vaultId(), sub.env.vaultKey, pending.invite, "Pub");
    const auto back = sub.env.service.buildContactInviteForContact(sub.vaultId(), &sub.env.own, accepted.id, kOrigin);
    pub.env.service.completeContactWithReciprocalInvite(pub.vaultId(), pub.env.vaultKey, pending.contact.id, back.invite);
    subAtPub = pending.contact.id;
    pubAtSub = accepted.id;
    // The default audience takes verified contacts, so with an unverified one subscribe() would
    // end in "Subscriber is not in feed audience."
    pub.env.service.setSecureContactTrustState(pub.vaultId(), subAtPub, "verified");
  }

  Feed createFeed(Json audience = Json{{"mode", "all_verified"}}) {
    return pub.service.createFeed(pub.vaultId(), pub.env.vaultKey, pub.env.own.keyDid, "Club news", audience,
                                  std::nullopt);
  }
  // Request, accept and acknowledgement: the subscriber's active subscription.
  FeedSubscription subscribe(const Feed& feed) {
    const auto request = sub.service.prepareSubscribeRequest(sub.vaultId(), sub.env.vaultKey, pubAtSub, feed.feedId,
                                                             feed.title, &sub.env.own, kOrigin);
    // Preparing a request and recording it are separate calls. Tests that look only at the
    // publisher's answer prepare a request and leave this step out, so their subscriber vault has
    // no recorded request.
    sub.service.recordSubscribeRequest(sub.vaultId(), request);
    const auto ack = pub.service.handleFeedSubscribeRequest(pub.vaultId(), pub.env.vaultKey, sub.env.own.keyDid,
                                                            envelopeOf(request.message), &pub.env.own, kOrigin);
    return sub.service.handleFeedSubscribeAck(sub.vaultId(), sub.env.vaultKey, pub.env.own.keyDid, envelopeOf(ack));
  }
  // Plays the publisher's three steps in order: encrypt and sign the entry, build the messages for
  // the subscribers, then store the entry. Storing comes last so that a failure while the messages
  // are built leaves no entry behind, which the oversized entry test relies on. The optional out
  // parameter gives the caller the sealed box and the entry's fields.
  std::vector<FeedWireMessage> publish(const Feed& feed, const std::string& text, PreparedEntry* prepared = nullptr) {
    auto entry = pub.service.preparePublish(pub.vaultId(), pub.env.vaultKey, feed.feedId, asBytes(text), &pub.env.own,
                                            std::string("text/plain"));
    auto messages = pub.service.subscriberMessages(pub.env.vaultKey, &pub.env.own, entry.delivery, kOrigin);
    pub.service.finishPublish(pub.vaultId(), entry, kViaRelayV2v);
    if (prepared) *prepared = entry;
    return messages;
  }
  // A message from the publisher with any artifact, as a publisher of another build would send it.
  Json craft(const std::string& type, std::uint8_t kind, const Bytes& artifact, Json payload) {
    // The session and the contact lookup supply the publisher's agreement key and the subscriber's
    // peer document, so the subscriber can decrypt the result as it would a normal message.
    auto s = pub.env.session();
    const auto crypto = contacts::resolveOutboundV2vCrypto(s, pub.env.vaultKey, subAtPub, &pub.env.own);
    // The box is signed here with the publisher's real key, whatever the artifact holds. A test
    // can therefore put a wrong inner signature or a wrong kind into a box that is itself valid,
    // and so reach the checks behind the box's own.
    const Bytes box = sealFeedBox(kind, artifact, *pub.env.own.signPrivateKey, pub.env.own.keyDid);
    const auto c = contacts::encryptV2vPayload(crypto.senderPeerAgreePrivateKey, crypto.recipientPeerDoc,
                                               feedWrapperText(box));
    // The encrypted parts join the readable fields passed in, such as feedId and entryId. Those
    // must repeat the artifact's values, since the entry handler compares the two and refuses a
    // difference.
    payload["v2vCiphertext"] = c.ciphertext;
    payload["v2vIv"] = c.iv;
    payload["v2vSalt"] = c.salt;
    return Json{{"schemaVersion", 1}, {"messageType", type}, {"payload", payload}};
  }
  // Makes an artifact's inner signature, which is separate from the one on the box around it.
  // Signing some other text than the artifact's signing string gives a well-formed signature that
  // must fail.
  std::string sign(const std::string& text) { return contacts::signText(*pub.env.own.signPrivateKey, text); }
  // Wraps a content key with the same pair of agreement keys that craft() encrypts with, so a
  // rotation built by hand can be unwrapped by the subscriber.
  std::string wrappedFor(ByteView key) {
    auto s = pub.env.session();
    const auto crypto = contacts::resolveOutboundV2vCrypto(s, pub.env.vaultKey, subAtPub, &pub.env.own);
    return wrapFeedContentKey(crypto.senderPeerAgreePrivateKey, crypto.recipientPeerDoc, key);
  }
};

// Follows one feed from subscription through one entry to its archive, checking the stored rows of
// both vaults on the way.
TEST_F(FeedPair, SubscribeAcceptAcknowledgePublishAndArchive) {
  const Feed feed = createFeed();
  const auto subscription = subscribe(feed);
  EXPECT_EQ(subscription.status, "active");
  EXPECT_EQ(subscription.publisherKeyDid, pub.env.own.keyDid);
  // The subscriber's row is titled by the feed id, although the request was prepared with the
  // title "Club news".
  EXPECT_EQ(sub.env.sqlite("SELECT role, title, status FROM feeds"), "subscriber|" + feed.feedId + "|active\n");
  // The key DID is compared inside the query, so the expected output is a plain 1 instead of a
  // long identifier.
  EXPECT_EQ(pub.env.sqlite("SELECT status, subscriber_key_did = '" + sub.env.own.keyDid + "' FROM feed_subscriptions"),
            "active|1\n");
  // The publisher was already verified on this side: nothing to raise.
  EXPECT_TRUE(sub.verified.empty() || sub.verified == std::vector<std::string>{pubAtSub});

  const auto messages = publish(feed, "Pool closed on Friday.");
  // An assertion that stops the test, because the next lines read element 0 and an empty list
  // would make that undefined.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].recipientDid, sub.env.own.keyDid);
  EXPECT_EQ(messages[0].deepLinkUrl.rfind(kOrigin, 0), 0u);
  EXPECT_EQ(sub.service.applyFeedEntry(sub.vaultId(), sub.env.vaultKey, pub.env.own.keyDid, envelopeOf(messages[0])),
            kApplied);
  // The same message again is skipped.
  EXPECT_EQ(sub.service.applyFeedEntry(sub.vaultId(), sub.env.vaultKey, pub.env.own.keyDid, envelopeOf(messages[0])),
            kSkipped);
  // Two deliveries must leave one row. This side records "in_band" for an entry that came as an
  // inbox message, while the publisher's own row, checked below, holds the route given to
  // finishPublish().
  const auto entries = sub.service.listEntries(sub.vaultId(), feed.feedId, 50, 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].syncedVia, "in_band");
  sub.keys.clearCache();  // as after a lock: the stored subscriber key is found again
  const Bytes plain = sub.service.decryptEntry(sub.vaultId(), sub.env.vaultKey, feed.feedId, entries[0].entryId);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "Pool closed on Friday.");
  EXPECT_EQ(pub.env.sqlite("SELECT synced_via FROM feed_entries"), "relay_v2v\n");

  // Archiving has the same shape as publishing: prepare, build the notices, then finish. Finishing
  // is what closes the feed, and the last check shows that a second prepare is then refused.
  const auto archive = pub.service.prepareArchive(pub.vaultId(), feed.feedId, &pub.env.own);
  const auto notices = pub.service.subscriberMessages(pub.env.vaultKey, &pub.env.own, archive, kOrigin);
  pub.service.finishArchive(pub.vaultId(), archive);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(sub.service.applyFeedArchive(sub.vaultId(), sub.env.vaultKey, pub.env.own.keyDid, envelopeOf(notices[0])),
            kApplied);
  // The archive time is the one set by the publisher and carried in the notice, not the time at
  // which the subscriber applied it.
  EXPECT_EQ(sub.env.sqlite("SELECT status, archived_at FROM feeds"),
            "archived|" + std::to_string(archive.publishedAt) + "\n");
  EXPECT_EQ(errorOf([&] { pub.service.prepareArchive(pub.vaultId(), feed.feedId, &pub.env.own); }), "Feed is archived.");
}

TEST_F(FeedPair, KeysHeldForReceivedMessagesGoWhenTheVaultLocks) {
  const Feed feed = createFeed();
  subscribe(feed);
  // Both entries are published before any is applied, so that one is left to arrive after the keys
  // have been dropped.
  const auto one = publish(feed, "one");
  const auto two = publish(feed, "two");
  EXPECT_EQ(sub.service.applyFeedEntry(sub.vaultId(), sub.env.vaultKey, pub.env.own.keyDid, envelopeOf(one[0])),
            kApplied);
  // Opening one message leaves two secrets in memory: the agreement key held by the service and
  // the content key in the cache that the test passed in. forgetKeys() has to clear both, so both
  // counts are checked before and after.
  EXPECT_EQ(sub.service.heldAgreementKeys(), 1u);
  EXPECT_EQ(sub.keys.cachedCount(), 1u);
  sub.service.forgetKeys();  // the session's teardown step
  EXPECT_EQ(sub.service.heldAgreementKeys(), 0u);
  EXPECT_EQ(sub.keys.cachedCount(), 0u);
  // The next message unwraps this vault's agreement key again.
  EXPECT_EQ(sub.service.applyFeedEntry(sub.vaultId(), sub.env.vaultKey, pub.env.own.keyDid, envelopeOf(two[0])),
            kApplied);
  EXPECT_EQ(sub.service.heldAgreementKeys(), 1u);
}

TEST_F(FeedPair, OnlyVerifiedContactsOfTheAudienceAreAccepted) {
  // Each case changes the contact in arrange and names the audience of its feed. The expected text
  // tells a blocked contact from one that is merely outside the audience.
  const struct {
    const char* name;
    std::function<void()> arrange;
    Json audience;
    const char* expected;
  } cases[] = {
      {"unverified contact", [&] { pub.env.service.setSecureContactTrustState(pub.vaultId(), subAtPub, "unverified"); },
       Json{{"mode", "all_verified"}}, "Subscriber is not in feed audience."},
      {"verified but outside the tags", [] {}, Json{{"mode", "tagged"}, {"audienceTags", {"tag-staff"}}},
       "Subscriber is not in feed audience."},
      {"blocked", [&] { pub.env.service.setSecureContactTrustState(pub.vaultId(), subAtPub, "blocked"); },
       Json{{"mode", "all_verified"}}, "Subscriber contact is blocked."},
  };
  for (const auto& c : cases) {
    // Trust is reset in each round because the change made by the case before stays in the vault.
    // Without it the tagged case would run with an unverified contact and be refused for that
    // reason, with the same text, so the tags would go untested.
    pub.env.service.setSecureContactTrustState(pub.vaultId(), subAtPub, "verified");
    c.arrange();
    const Feed feed = createFeed(c.audience);
    const auto request = sub.service.prepareSubscribeRequest(sub.vaultId(), sub.env.vaultKey, pubAtSub, feed.feedId,
                                                             feed.title, &sub.env.own, kOrigin);
    EXPECT_EQ(errorOf([&] {
                pub.service.handleFeedSubscribeRequest(pub.vaultId(), pub.env.vaultKey, sub.env.own.keyDid,
                                                       envelopeOf(request.message), &pub.env.own, kOrigin);
              }),
              c.expected)
        << c.name;
  }
  // Checked once after the loop: none of the three refusals may leave a subscription row.
  EXPECT_EQ(pub.env.sqlite("SELECT COUNT(*) FROM feed_subscriptions"), "0\n");
}

TEST_F(FeedPair, DecliningTwiceKeepsTheFirstTime) {
  const Feed feed = createFeed();
  const auto request = sub.service.prepareSubscribeRequest(sub.vaultId(), sub.env.vaultKey, pubAtSub, feed.feedId,
                                                           feed.title, &sub.env.own, kOrigin);
  // The same envelope is declined at 5000 and again at 9000. The row must keep 5000, and because
  // the query has no condition, its single line of output also shows that the repeat added no
  // second row.
  pub.env.now = 5000;
  pub.service.declineFeedSubscribeRequestMessage(pub.vaultId(), pub.env.vaultKey, sub.env.own.keyDid,
                                                 envelopeOf(request.message));
  pub.env.now = 9000;
  pub.service.declineFeedSubscribeRequestMessage(pub.vaultId(), pub.env.vaultKey, sub.env.own.keyDid,
                                                 envelopeOf(request.message));
  EXPECT_EQ(pub.env.sqlite("SELECT status, declined_at FROM feed_subscriptions"), "declined|5000\n");
}

TEST_F(FeedPair, EntryHandlerRefusesBeforeAnyWrite) {
  const Feed feed = createFeed();
  subscribe(feed);
  const auto messages = publish(feed, "hello");
  // The valid envelope that the cases copy and then spoil in one place, so each refusal has a
  // single cause.
  const Json good = envelopeOf(messages[0]);
  const std::string publisher = pub.env.own.keyDid;
  const struct {
    const char* name;
    std::function<Json()> envelope;
    // Optional because the sender is passed beside the envelope and may be absent; the second case
    // sends an untouched envelope with no sender.
    std::optional<std::string> sender;
    const char* text;
    const char* code;
  } cases[] = {
      {"wrong type", [&] { Json e = good; e["messageType"] = "feed_archive_v1"; return e; }, publisher,
       "Invalid feed entry envelope.", kFeedWireInvalidCode},
      {"no sender", [&] { return good; }, std::nullopt, "Feed entry has no sender Key DID.", kFeedWireInvalidCode},
      {"no ciphertext", [&] { Json e = good; e["payload"].erase("v2vSalt"); return e; }, publisher,
       "Feed payload is missing encrypted data.", kFeedWireInvalidCode},
      {"feed id differs from the envelope",
       [&] { Json e = good; e["payload"]["feedId"] = "99999999-9999-4999-8999-999999999999"; return e; }, publisher,
       "Feed entry payload does not match envelope metadata.", kFeedWireInvalidCode},
      {"entry id differs from the envelope", [&] { Json e = good; e["payload"]["entryId"] = "x"; return e; }, publisher,
       "Feed entry payload does not match envelope metadata.", kFeedWireInvalidCode},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a case which doesn't throw leaves it empty instead of
    // holding the code of the case before.
    std::string code;
    EXPECT_EQ(errorOf([&] { sub.service.applyFeedEntry(sub.vaultId(), sub.env.vaultKey, c.sender, c.envelope()); },
                      &code),
              c.text)
        << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
  EXPECT_EQ(sub.env.sqlite("SELECT COUNT(*) FROM feed_entries"), "0\n");

  // Without an active subscription: the inbox code, nothing stored.
  sub.env.session().execute("UPDATE feed_subscriptions SET status = 'revoked'");
  // The envelope is the unspoiled one here, so the revoked status set above is the only reason
  // left to refuse it.
  std::string code;
  EXPECT_EQ(errorOf([&] { sub.service.applyFeedEntry(sub.vaultId(), sub.env.vaultKey, publisher, good); }, &code),
            "Feed subscription is inactive.");
  EXPECT_EQ(code, kSubscriptionInactiveCode);
  EXPECT_EQ(sub.env.sqlite("SELECT COUNT(*) FROM feed_entries"), "0\n");
}

TEST_F(FeedPair, ReceivedOnlyMessagesFollowTheirTimeRules) {
  const Feed feed = createFeed();
  subscribe(feed);
  // Removes the feed row while the subscription and the stored key stay, so the entry below is
  // still accepted but has to create the row itself.
  sub.env.session().execute("DELETE FROM feeds");
  const std::string fid = feed.feedId;
  const std::string entryId = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  const std::string did = pub.env.own.keyDid;
  // The publisher's stored content key, used to encrypt the payload by hand with a chosen entry id
  // and time.
  const auto key = pub.keys.load(pub.vaultId(), fid, "publisher", pub.env.vaultKey);
  const std::string payloadText = encryptFeedEntryPayload(*key, asBytes("hi"));

  // The first entry makes the subscriber's feed row, titled by the feed id.
  codec::FeedEntryArtifact entry{fid, entryId, did, payloadText, 100,
                                 sign(codec::feedEntrySigningString(fid, entryId, payloadText, 100)),
                                 std::nullopt, std::nullopt};
  const Json entryEnvelope = craft(kFeedEntry, codec::kBoxPayloadFeedEntry, codec::encodeFeedEntryArtifact(entry),
                                   Json{{"feedId", fid}, {"entryId", entryId}, {"publisherKeyDid", did}});
  EXPECT_EQ(sub.service.applyFeedEntry(sub.vaultId(), sub.env.vaultKey, did, entryEnvelope), kApplied);
  EXPECT_EQ(sub.env.sqlite("SELECT role, title FROM feeds"), "subscriber|" + fid + "\n");

  // Builds, signs and applies a revocation for one entry. The id and time go into both the
  // artifact and the signing string; if they differed, the inner signature would not match.
  auto revoke = [&](const std::string& id, std::uint64_t at) {
    codec::FeedEntryRevokeArtifact a{fid, id, did, at, sign(codec::feedEntryRevokeSigningString(fid, id, at))};
    return sub.service.applyFeedEntryRevoke(
        sub.vaultId(), sub.env.vaultKey, did,
        craft(kFeedEntryRevoke, codec::kBoxPayloadFeedEntryRevoke, codec::encodeFeedEntryRevokeArtifact(a),
              Json{{"feedId", fid}, {"entryId", id}}));
  };
  EXPECT_EQ(revoke("bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee", 300), kSkipped);  // never received
  EXPECT_EQ(revoke(entryId, 300), kApplied);
  EXPECT_EQ(revoke(entryId, 300), kSkipped);  // the same time again
  // The stored time is the 300 from the artifact, and the revocation of the unknown entry has
  // added no row.
  EXPECT_EQ(sub.env.sqlite("SELECT revoked_at FROM feed_entries"), "300\n");

  // A rotation with a lower sequence still replaces the key.
  const auto newKey = crypto::randomBytes(32);
  codec::FeedKeyRotationArtifact rotation{fid, did, 1, wrappedFor(newKey), 400};
  EXPECT_EQ(sub.service.applyFeedKeyRotation(
                sub.vaultId(), sub.env.vaultKey, did,
                craft(kFeedKeyRotation, codec::kBoxPayloadFeedKeyRotation, codec::encodeFeedKeyRotationArtifact(rotation),
                      Json{{"feedId", fid}})),
            kApplied);
  // Empties the cache so that resolve() must read the stored key; a cached one could hide a
  // rotation that was never saved.
  sub.keys.clearCache();
  const auto resolved = sub.keys.resolve(sub.vaultId(), fid, sub.env.vaultKey);
  EXPECT_EQ(Bytes(resolved.view().begin(), resolved.view().end()), newKey);

  // An archive notice for a feed the vault does not know makes an archived row.
  const std::string otherFeed = "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  // Written straight into the table to get an active subscription that has no feed row beside it,
  // a state the normal subscribe steps don't leave.
  sub.env.session().execute(
      "INSERT INTO feed_subscriptions (id, feed_id, publisher_key_did, subscriber_key_did, status, thread_id, "
      "created_at, updated_at) VALUES ('s2', ?, ?, ?, 'active', 't', 1, 1)",
      {otherFeed, did, sub.env.own.keyDid});
  codec::FeedArchiveArtifact archive{otherFeed, did, 500, sign(codec::feedArchiveSigningString(otherFeed, 500))};
  const Json archiveEnvelope = craft(kFeedArchive, codec::kBoxPayloadFeedArchive,
                                     codec::encodeFeedArchiveArtifact(archive), Json{{"feedId", otherFeed}});
  EXPECT_EQ(sub.service.applyFeedArchive(sub.vaultId(), sub.env.vaultKey, did, archiveEnvelope), kApplied);
  EXPECT_EQ(sub.service.applyFeedArchive(sub.vaultId(), sub.env.vaultKey, did, archiveEnvelope), kSkipped);
  EXPECT_EQ(sub.env.sqlite("SELECT status, archived_at, title FROM feeds WHERE feed_id = '" + otherFeed + "'"),
            "archived|500|" + otherFeed + "\n");

  // A subscription revocation for another subscriber leaves the key; for this one it removes it.
  auto revokeSubscription = [&](const std::string& subscriber, std::uint64_t at) {
    codec::FeedSubscriptionRevokeArtifact a{fid, did, subscriber, at,
                                            sign(codec::feedSubscriptionRevokeSigningString(fid, subscriber, at))};
    return sub.service.applyFeedSubscriptionRevoke(
        sub.vaultId(), sub.env.vaultKey, did,
        craft(kFeedSubscriptionRevoke, codec::kBoxPayloadFeedSubscriptionRevoke,
              codec::encodeFeedSubscriptionRevokeArtifact(a), Json{{"feedId", fid}, {"subscriberKeyDid", subscriber}}));
  };
  // The revocation is validly signed by the publisher but names another subscriber, so it must
  // change nothing here: the key can still be loaded afterwards.
  EXPECT_EQ(revokeSubscription("did:key:zSomeoneElse", 600), kSkipped);
  EXPECT_TRUE(sub.keys.load(sub.vaultId(), fid, "subscriber", sub.env.vaultKey).has_value());
  EXPECT_EQ(revokeSubscription(sub.env.own.keyDid, 600), kApplied);
  EXPECT_FALSE(sub.keys.load(sub.vaultId(), fid, "subscriber", sub.env.vaultKey).has_value());
  // The condition on the feed is needed because the row inserted by hand for the other feed is in
  // the table too.
  EXPECT_EQ(sub.env.sqlite("SELECT status, revoked_at FROM feed_subscriptions WHERE feed_id = '" + fid + "'"),
            "revoked|600\n");

  // A bad inner signature is refused by its handler's text.
  codec::FeedArchiveArtifact forged{fid, did, 700, sign("something else")};
  // Puts back the subscription revoked just above, so the refusal that follows can be put down to
  // the signature alone.
  sub.env.session().execute("UPDATE feed_subscriptions SET status = 'active'");
  EXPECT_EQ(errorOf([&] {
              sub.service.applyFeedArchive(sub.vaultId(), sub.env.vaultKey, did,
                                           craft(kFeedArchive, codec::kBoxPayloadFeedArchive,
                                                 codec::encodeFeedArchiveArtifact(forged), Json{{"feedId", fid}}));
            }),
            "Feed archive signature verification failed.");
  // A box of another kind than the handler's.
  EXPECT_EQ(errorOf([&] {
              // Relabels the outer message type of a valid archive envelope. The type check then
              // passes, and the refusal has to come from the kind inside the decrypted box.
              Json e = archiveEnvelope;
              e["messageType"] = kFeedEntry;
              sub.service.applyFeedEntry(sub.vaultId(), sub.env.vaultKey, did, e);
            }),
            "Feed payload kind mismatch.");
}

TEST_F(FeedPair, NodeAndWeVerifyEachOthersInnerSignatures) {
  const Feed feed = createFeed();
  subscribe(feed);
  PreparedEntry ours;
  publish(feed, "ours", &ours);
  // The entry's signature sits inside the sealed box, so the box is opened to get it. That takes
  // the publisher's public DID document and no private key.
  const auto artifactSig = [&] {
    const auto opened = openVerifiedFeedBox(ours.delivery.box, keys::didResolver::resolveContactKeyDid(pub.env.own.keyDid),
                                            kFeedWireSignatureFailed);
    return codec::decodeFeedEntryArtifact(opened.artifact).signature;
  }();
  const std::string fid = feed.feedId;
  const std::string entryId = "dddddddd-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  const std::string text = codec::feedEntrySigningString(fid, entryId, "cGF5bG9hZA==", 42);
  // Rebuilds the signed text from the prepared entry's own fields. Feed id, entry id, encrypted
  // payload and time must all equal what was signed, or the peer would report a false mismatch.
  const std::string ourText = codec::feedEntrySigningString(fid, ours.entry.entryId, ours.entry.encryptedPayload,
                                                            static_cast<std::uint64_t>(ours.entry.publishedAt));
  // The results come back in the order of the operations: element 0 answers the verification, made
  // with the public key, and element 1 the signing, made with the private one.
  Json ops = Json::array();
  ops.push_back(Json{{"op", "ecdsaVerify"},
                     {"jwk", pub.env.own.signPrivateKey->publicKey().jwk()},
                     {"data", util::base64Encode(asBytes(ourText))},
                     {"signature", artifactSig}});
  ops.push_back(Json{{"op", "ecdsaSign"}, {"jwk", pub.env.own.signPrivateKey->jwk()},
                     {"data", util::base64Encode(asBytes(text))}});
  const Json results = crypto::testing::runWebCryptoPeer(ops);
  EXPECT_TRUE(results[0].value("valid", false));
  codec::FeedEntryArtifact theirs{fid, entryId, pub.env.own.keyDid, "cGF5bG9hZA==", 42,
                                  results[1].value("signature", std::string()), std::nullopt, std::nullopt};
  EXPECT_EQ(sub.service.applyFeedEntry(sub.vaultId(), sub.env.vaultKey, pub.env.own.keyDid,
                                       craft(kFeedEntry, codec::kBoxPayloadFeedEntry,
                                             codec::encodeFeedEntryArtifact(theirs),
                                             Json{{"feedId", fid}, {"entryId", entryId}})),
            kApplied);
}

TEST_F(FeedPair, AnOversizedEntryFailsBeforeAnyMessageLeavesOrAnythingIsStored) {
  const Feed feed = createFeed();
  subscribe(feed);
  // Small enough for the entry artifact, too large for the message wire frame once wrapped.
  const std::string big(40'000, 'x');
  // Called outside errorOf(), so preparing must succeed. At 40,000 bytes the text is below the
  // 65,535 limit by itself; encryption and wrapping make it grow past that.
  auto prepared = pub.service.preparePublish(pub.vaultId(), pub.env.vaultKey, feed.feedId, asBytes(big), &pub.env.own,
                                             std::nullopt);
  // The wire codec refuses it while the link is built (the envelope's text alone passes its limit).
  EXPECT_EQ(errorOf([&] { pub.service.subscriberMessages(pub.env.vaultKey, &pub.env.own, prepared.delivery, kOrigin); })
                .rfind("UTF-8 text exceeds 65535 bytes", 0),
            0u);
  // finishPublish() isn't called, so an empty table shows that preparing an entry stores nothing.
  EXPECT_EQ(pub.env.sqlite("SELECT COUNT(*) FROM feed_entries"), "0\n");
}

TEST_F(FeedPair, RelayPostingsAreCheckedAgainstThePublisherContact) {
  const Feed feed = createFeed();
  subscribe(feed);
  PreparedEntry prepared;
  publish(feed, "via relay", &prepared);
  const std::string did = pub.env.own.keyDid;
  // Describes the entry as a relay listing would, by entry id, type and time. The messages
  // returned by publish() are ignored, so the subscriber has not seen this entry yet.
  const FeedRelayItem item{"r1", prepared.entry.entryId, kFeedEntry, prepared.entry.publishedAt};
  EXPECT_FALSE(sub.service.relayItemHeld(sub.vaultId(), item, feed.feedId));
  EXPECT_EQ(errorOf([&] {
              // A relay posting is the bare box, without an envelope, so the expected type is
              // passed separately and checked against the kind in the box.
              sub.service.applyRelayPosting(sub.vaultId(), sub.env.vaultKey, did, prepared.delivery.box,
                                            kFeedArchive);
            }),
            kFeedRelayKindMismatch);
  EXPECT_EQ(errorOf([&] {
              sub.service.applyRelayPosting(sub.vaultId(), sub.env.vaultKey, "did:key:zStranger",
                                            prepared.delivery.box, kFeedEntry);
            }),
            "Save the publisher as a secure contact before applying feed messages.");
  // The same box that was refused twice is now applied, so neither refusal had marked it as
  // received. Its stored route is "relay_feed", unlike the "in_band" of an inbox message.
  EXPECT_EQ(sub.service.applyRelayPosting(sub.vaultId(), sub.env.vaultKey, did, prepared.delivery.box, kFeedEntry),
            kApplied);
  EXPECT_TRUE(sub.service.relayItemHeld(sub.vaultId(), item, feed.feedId));
  EXPECT_EQ(sub.env.sqlite("SELECT synced_via FROM feed_entries"), "relay_feed\n");
}

}  // namespace
}  // namespace obx::core::feeds
