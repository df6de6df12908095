// The feed wire forms: entry payloads both ways against Node's Web Crypto, wrapped content keys,
// signed boxes and their wrapper, the relay's answers and the relay mark's rule.
#include "core/feeds/feed_wire.h"

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/crypto/node_peer_for_tests.h"
#include "core/keys/did_document.h"
#include "core/keys/vault_did.h"
#include "core/util/encoding.h"

namespace obx::core::feeds {
namespace {

using crypto::testing::b64;
using crypto::testing::runWebCryptoPeer;
using crypto::testing::unb64;

// One party to a feed: its signing identity, its peer key pair and the public documents the other
// party would hold. Members are initialised in the order they are declared, so the two documents
// must stay below the keys they are resolved from.
struct Side {
  keys::VaultKeyDidKeys vault = keys::generateRandomVaultKeyDid();
  keys::peerKeys::PeerKeyPair peer = keys::peerKeys::generateRandomPeerKeyPair();
  Json peerDoc = keys::didResolver::resolvePeerDid(keys::peerKeys::peerMaterialFromGenerated(peer).peerDid);
  Json keyDoc = keys::didResolver::resolveContactKeyDid(vault.keyDid);
};

// Returns the text of the coded error that `fn` throws, and its code through `code`. A call that
// does not throw leaves `code` untouched and gives a text none of the expectations use. Any other
// exception type passes through and fails the test.
std::string errorOf(const std::function<void()>& fn, std::string* code = nullptr) {
  try {
    fn();
  } catch (const Error& e) {
    if (code) *code = e.code();
    return e.what();
  }
  return "(no error)";
}

TEST(FeedPayload, NodeAndWeReadEachOthersPayloads) {
  const Bytes key = crypto::randomBytes(32);
  // The last character takes four UTF-8 bytes, so the byte count differs from the character count
  // and an encoding mistake on either side would show.
  const std::string text = "Opening hours change on Monday. \xF0\x9F\x93\x85";
  const std::string ours = encryptFeedEntryPayload(key, asBytes(text));
  const Bytes ourBytes = util::base64Decode(ours);
  // GCM adds no padding, so the length is exact: IV, then one ciphertext byte for each text byte,
  // then the tag.
  ASSERT_EQ(ourBytes.size(), 12 + text.size() + 16);
  const Bytes iv = crypto::randomBytes(12);
  // Both directions share one peer run, and results are read by position: 0 is Node decrypting our
  // payload, 1 is Node encrypting for us.
  const auto results = runWebCryptoPeer(Json::array({
      {{"op", "aesGcmDecrypt"}, {"key", b64(key)}, {"iv", b64(ByteView(ourBytes).first(12))},
       {"ciphertext", b64(ByteView(ourBytes).subspan(12))}},
      {{"op", "aesGcmEncrypt"}, {"key", b64(key)}, {"iv", b64(iv)}, {"data", b64(asBytes(text))}},
  }));
  EXPECT_EQ(unb64(results[0]["plaintext"]), Bytes(text.begin(), text.end()));
  // Web Crypto returns the ciphertext with its tag already appended, so putting the IV in front
  // completes the payload layout.
  Bytes theirs = iv;
  const Bytes theirCiphertext = unb64(results[1]["ciphertext"]);
  theirs.insert(theirs.end(), theirCiphertext.begin(), theirCiphertext.end());
  EXPECT_EQ(decryptFeedEntryPayload(key, util::base64Encode(theirs)), Bytes(text.begin(), text.end()));
}

TEST(FeedPayload, ShortDamagedOrForeignPayloadsGiveOneText) {
  const Bytes key = crypto::randomBytes(32);
  const std::string good = encryptFeedEntryPayload(key, asBytes("x"));
  Bytes damaged = util::base64Decode(good);
  // The last byte belongs to the tag. With IV and ciphertext intact, only authentication can
  // refuse this payload.
  damaged.back() ^= 1;
  // Twelve bytes hold an IV and nothing after it. Each row has its own key, so the wrong-key row
  // can reuse the undamaged payload.
  const struct {
    const char* name;
    Bytes key;
    std::string payload;
  } cases[] = {
      {"twelve bytes", key, util::base64Encode(Bytes(12, 7))},
      {"empty", key, ""},
      {"not base64", key, "%%%"},
      {"damaged tag", key, util::base64Encode(damaged)},
      {"wrong key", crypto::randomBytes(32), good},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a code left by one case cannot satisfy the next.
    std::string code;
    EXPECT_EQ(errorOf([&] { decryptFeedEntryPayload(c.key, c.payload); }, &code), kFeedEntryDecryptFailed) << c.name;
    EXPECT_EQ(code, kFeedDecryptFailedCode) << c.name;
  }
  // Thirteen bytes is long enough to try (and then fail on the tag).
  EXPECT_EQ(errorOf([&] { decryptFeedEntryPayload(key, util::base64Encode(Bytes(13, 1))); }), kFeedEntryDecryptFailed);
}

TEST(FeedKeyRecords, ReadBackOnlyTheirOwnShape) {
  // The escaped inner quotes pin the double serialisation: the stored value is a JSON string whose
  // text is itself a JSON object.
  EXPECT_EQ(feedKeyRecordValue({"c", "i"}).dump(), R"("{\"ciphertext\":\"c\",\"iv\":\"i\"}")");
  const auto back = parseFeedKeyRecord(feedKeyRecordValue({"c", "i"}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ciphertext, "c");
  // The first value has the right members but is an object, not a string holding one. The others
  // are broken JSON, a missing `ciphertext`, an array and a number.
  for (const Json& bad : {Json::object({{"ciphertext", "c"}, {"iv", "i"}}), Json("{"), Json("{\"iv\":\"i\"}"),
                          Json("[1]"), Json(3)})
    EXPECT_FALSE(parseFeedKeyRecord(bad)) << bad.dump();
  EXPECT_EQ(parseFeedRelayChannelRecord(feedRelayChannelRecordValue("ch-1")), "ch-1");
  // Here the string's content is a bare ch-1, which does not parse as JSON. A genuine record holds
  // the id with its own quotes.
  EXPECT_FALSE(parseFeedRelayChannelRecord(Json("ch-1")));
}

TEST(WrappedFeedKey, TheSubscriberUnwrapsWhatThePublisherWrapped) {
  const Side publisher;
  const Side subscriber;
  const auto key = crypto::randomBytes(32);
  const std::string wrapped = wrapFeedContentKey(publisher.peer.agreePrivateKey, subscriber.peerDoc, key);
  const Json inner = Json::parse(util::base64Decode(wrapped));
  EXPECT_TRUE(inner.contains("ciphertext") && inner.contains("iv") && inner.contains("salt"));
  // Each side uses its own private key and the other's document, so the two roles swap between
  // wrapping and unwrapping.
  const auto unwrapped = unwrapFeedContentKey(subscriber.peer.agreePrivateKey, publisher.peerDoc, wrapped);
  EXPECT_TRUE(crypto::constantTimeEqual(unwrapped, key));

  std::string code;
  const Side stranger;
  errorOf([&] { unwrapFeedContentKey(stranger.peer.agreePrivateKey, publisher.peerDoc, wrapped); }, &code);
  // A wrong private key keeps the contacts code instead of becoming kInvalidWrappedKey, which lets
  // a caller tell it from a malformed payload.
  EXPECT_EQ(code, contacts::kDecryptFailedCode);
  for (const std::string bad : {std::string("!!"), util::base64Encode(asBytes("[]")),
                                util::base64Encode(asBytes(R"({"ciphertext":"a","iv":"b"})"))})
    EXPECT_EQ(errorOf([&] { parseWrappedFeedContentKey(bad); }), kInvalidWrappedKey) << bad;
  // A plaintext that is not the text of 32 bytes is refused too.
  const auto shortKey = contacts::encryptV2vPayload(publisher.peer.agreePrivateKey, subscriber.peerDoc,
                                                    util::base64Encode(Bytes(16, 1)));
  const std::string wrappedShort = util::base64Encode(
      asBytes(Json{{"ciphertext", shortKey.ciphertext}, {"iv", shortKey.iv}, {"salt", shortKey.salt}}.dump()));
  EXPECT_EQ(errorOf([&] { unwrapFeedContentKey(subscriber.peer.agreePrivateKey, publisher.peerDoc, wrappedShort); }),
            kInvalidWrappedKey);
}

TEST(FeedBox, OpensOnlyUnderTheSignersDocument) {
  const Side publisher;
  const Side other;
  // The artifact's own signature is just the text sig, yet the box opens: openVerifiedFeedBox
  // checks the box signature, not the one inside the artifact.
  codec::FeedArchiveArtifact archive{"11111111-2222-4333-8444-555555555555", publisher.vault.keyDid, 1700, "sig"};
  const Bytes box = sealFeedBox(codec::kBoxPayloadFeedArchive, codec::encodeFeedArchiveArtifact(archive),
                                *publisher.vault.signPrivateKey, publisher.vault.keyDid);
  const OpenedFeedBox opened = openVerifiedFeedBox(box, publisher.keyDoc, kFeedWireSignatureFailed);
  EXPECT_EQ(opened.payloadKind, codec::kBoxPayloadFeedArchive);
  EXPECT_EQ(opened.senderKeyDid, publisher.vault.keyDid);
  EXPECT_EQ(codec::decodeFeedArchiveArtifact(opened.artifact), archive);

  std::string code;
  // The caller picks the text, so relay and wire failures read differently while the code stays
  // the same.
  EXPECT_EQ(errorOf([&] { openVerifiedFeedBox(box, other.keyDoc, kFeedRelaySignatureFailed); }, &code),
            kFeedRelaySignatureFailed);
  EXPECT_EQ(code, kFeedWireVerifyFailedCode);
  // A box with neither sender nor signature must fail exactly like one with a wrong signature.
  codec::CbfSealOptions unsigned_;
  unsigned_.payloadKind = codec::kBoxPayloadFeedArchive;
  const Bytes plain = codec::sealCbfBox(codec::createCbfCrypto(), codec::encodeFeedArchiveArtifact(archive), unsigned_);
  EXPECT_EQ(errorOf([&] { openVerifiedFeedBox(plain, publisher.keyDoc, kFeedWireSignatureFailed); }),
            kFeedWireSignatureFailed);

  // The wrapper carries the box as Base64.
  EXPECT_EQ(parseFeedWrapper(feedWrapperText(box)), box);
  EXPECT_EQ(errorOf([&] { parseFeedWrapper("not json"); }), kInvalidDecryptedFeedWire);
  // Text that parses but lacks a usable box gets a different message from text that is not JSON at
  // all.
  EXPECT_EQ(errorOf([&] { parseFeedWrapper(R"({"cbfBoxBase64":5})"); }), kInvalidSignedFeed);
  EXPECT_EQ(errorOf([&] { parseFeedWrapper("[]"); }), kInvalidSignedFeed);
  // The salt is left out, and two of the three texts are not enough.
  EXPECT_EQ(errorOf([&] { feedV2vFromEnvelopePayload(Json{{"v2vCiphertext", "a"}, {"v2vIv", "b"}}); }),
            kFeedPayloadMissingV2v);
}

TEST(FeedRelay, RequestsKeepOutsideTextOutOfThePath) {
  // A `sincePublishedAt` of 0 is sent, not taken as absent. The cursor is percent-encoded, so its
  // & and = cannot begin another parameter.
  EXPECT_EQ(feedRelayListRequest("ch1", {0, std::nullopt, std::string("a b&c=d")}).path,
            "/v1/feeds/channels/ch1/entries?sincePublishedAt=0&cursor=a%20b%26c%3Dd");
  EXPECT_EQ(feedRelayListRequest("ch1", {}).path, "/v1/feeds/channels/ch1/entries");
  EXPECT_FALSE(feedRelayListRequest("ch1", {}).session);
  EXPECT_TRUE(feedRelayCreateChannelRequest("f").session);
  // The last value has no slash, but the percent sign is outside the allowed set, so an encoded
  // slash is refused as well.
  for (const char* bad : {"", "..", "a/b", "a?b", "a%2f"})
    EXPECT_EQ(errorOf([&] { feedRelayFetchRequest(bad); }), "Invalid feed relay id.") << bad;
}

TEST(FeedRelay, AnswersAreReadStrictly) {
  using sharing::RelayAnswer;
  const auto page = parseFeedRelayPage(RelayAnswer{
      200, R"({"items":[{"entryRelayId":"r1","entryId":"e1","artifactKind":"feed_entry_v1","publishedAt":5}],"nextCursor":"c2"})"});
  EXPECT_EQ(page.items, (std::vector<FeedRelayItem>{{"r1", "e1", "feed_entry_v1", 5}}));
  EXPECT_EQ(page.nextCursor, "c2");
  // A missing `nextCursor` is an ordinary last page, while one of the wrong type, as in the table
  // below, spoils the answer.
  EXPECT_FALSE(parseFeedRelayPage(RelayAnswer{200, R"({"items":[]})"}).nextCursor);
  // An error status passes on the relay's own text when the body has one and falls back to the
  // fixed text otherwise. The item rows show that a single bad member refuses the page.
  const struct {
    unsigned status;
    const char* body;
    const char* text;
  } refused[] = {
      {500, R"({"error":"Channel not found."})", "Channel not found."},
      {404, "nope", kFeedRelayRequestFailed},
      {200, R"({"items":{}})", kInvalidFeedRelayAnswer},
      {200, R"({"items":[{"entryRelayId":"../x","entryId":"e","artifactKind":"k","publishedAt":1}]})", kInvalidFeedRelayAnswer},
      {200, R"({"items":[{"entryRelayId":"r","entryId":"e","artifactKind":"k","publishedAt":1.5}]})", kInvalidFeedRelayAnswer},
      {200, R"({"items":[{"entryRelayId":"r","entryId":"e","artifactKind":"k","publishedAt":-1}]})", kInvalidFeedRelayAnswer},
      {200, R"({"items":[],"nextCursor":7})", kInvalidFeedRelayAnswer},
  };
  for (const auto& r : refused)
    EXPECT_EQ(errorOf([&] { parseFeedRelayPage(RelayAnswer{r.status, r.body}); }), r.text) << r.body;
  EXPECT_EQ(parseFeedRelayChannelCreated(RelayAnswer{201, R"({"feedRelayChannelId":"0f8fad5b-d9cb-469f-a165-70867728950e"})"}),
            "0f8fad5b-d9cb-469f-a165-70867728950e");
  // This id would be fit for a path, but a channel id must also be a UUID.
  EXPECT_EQ(errorOf([&] { parseFeedRelayChannelCreated(RelayAnswer{200, R"({"feedRelayChannelId":"ch-9"})"}); }),
            kInvalidFeedRelayAnswer);
  EXPECT_EQ(errorOf([&] { parseFeedRelayChannelCreated(RelayAnswer{200, R"({"feedRelayChannelId":"a/b"})"}); }),
            kInvalidFeedRelayAnswer);
  EXPECT_EQ(errorOf([&] { parseFeedRelayFetched(RelayAnswer{200, ""}); }), kInvalidFeedRelayAnswer);
}

TEST(FeedRelayMark, NeverPassesTheEarliestFailure) {
  // A failure caps the mark one below its own time: with 25 failed, 30 applied gives 24. If 11
  // fails above a stored 10, the cap is 10, which is no rise, so nothing is stored.
  const struct {
    const char* name;
    std::int64_t stored;
    std::vector<std::pair<std::int64_t, bool>> items;  // publishedAt, applied
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"all applied", 10, {{20, true}, {30, true}}, 30},
      {"nothing newer", 30, {{20, true}}, std::nullopt},
      {"a failure between two good ones", 10, {{20, true}, {25, false}, {30, true}}, 24},
      {"the first item fails", 10, {{11, false}, {30, true}}, std::nullopt},
      {"out of order, the later failure counts as earliest", 10, {{40, true}, {15, false}}, 14},
  };
  for (const auto& c : cases) {
    FeedRelayMark mark(c.stored);
    // The items go in as listed, so the last row checks that a failure pulls back a mark that has
    // already risen to 40.
    for (const auto& [at, applied] : c.items) applied ? mark.passed(at) : mark.failed(at);
    EXPECT_EQ(mark.toStore(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace obx::core::feeds
