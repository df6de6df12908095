// The ingest pipeline and its transports on a fixed clock: links stored once and deduplicated,
// expiry and recipient refusals, the feed and profile branches, handlers and their ports, share
// files, inline and hosted links, nearby candidates, dispatch refusals and relay polling (a share that
// cannot be read skipped, the others stored, a listing failure failing the poll).
#include <gtest/gtest.h>

#include "core/codec/message_wire.h"
#include "core/codec/share_file.h"
#include "core/codec/universal_link.h"
#include "core/events/test_support.h"
#include "core/inbox/inbox_envelope.h"
#include "core/inbox/inbox_ingest.h"
#include "core/inbox/inbox_test_support.h"
#include "core/sharing/share_box.h"
#include "core/sharing/share_package.h"
#include "core/util/encoding.h"

namespace obx::core::inbox {
namespace {

using testing::errorOf;

// Used both as the vault's own DID in the transport context and as the recipient in the candidates
// built below. The two must match, or the ingest refuses the message as addressed to a different
// vault.
constexpr const char* kMe = "did:key:zMeMeMeMeMe";
constexpr const char* kOrigin = "https://vault.example";
constexpr const char* kLink1 = "11111111-1111-4111-8111-111111111111";

// One database, clock, event bus and service per test. The service and the sync recorder read
// `now` through lambdas that capture `this`, so a test moves time for both by changing `env.now`.
// Those captures also mean the environment must stay at one address while the service is in use.
struct IngestEnv : testing::InboxDbEnv {
  IngestEnv() {
    // Installed in the constructor body, when all members, including `acks`, already exist. Each
    // call leaves one "vault ref" entry, so comparing the whole list also catches an
    // acknowledgement too many.
    service.ports().ackRelayShareFetched = [this](const std::string& vault, const std::string& ref) {
      acks.push_back(vault + " " + ref);
    };
  }
  // The context borrows the address of `vaultKey`, so it must not outlive the environment.
  InboxTransportContext context() { return {vaultId, kMe, &vaultKey}; }
  std::vector<std::string> eventTypes() const {
    std::vector<std::string> out;
    for (const auto& e : recorder.events) out.emplace_back(e.type());
    return out;
  }
  int64_t rows() { return countInboxMessages(session(), {}); }

  // Declaration order matters here: members are built from top to bottom, and the recorder needs
  // the bus, while the service needs the bus, the sync recorder and the id counter.
  events::VaultEventBus bus;
  events::testing::Recorder recorder{bus};
  sync::SyncRecorder syncRecorder{[this] { return now; }};
  // The key material is a temporary that lives to the end of this full expression, long enough for
  // the import to read its view. As the key is generated and not fixed, the tests decrypt what was
  // stored instead of comparing ciphertext with a constant.
  keys::AesKey vaultKey = keys::importVaultKey(keys::generateVaultKeyMaterial().view());
  int ids = 0;
  // Ids come from a pre-incremented counter, so the first generated id is "msg-1" and the next
  // "msg-2".
  InboxService service{{data.client, bus, syncRecorder, [this] { return now; },
                        [this] { return "msg-" + std::to_string(++ids); }}};
  std::vector<std::string> acks;
};

// Builds a message that passes ingest unchanged: addressed to `kMe` and with no expiry. `type` is
// copied, not moved, into `messageType` because the envelope needs the same value again.
codec::InboxMessage inboxMessage(std::string id, std::string type = std::string(kTypeAssetShare)) {
  codec::InboxMessage m;
  m.id = std::move(id);
  m.messageType = type;
  m.recipientDid = kMe;
  m.senderDid = "did:key:zSender";
  m.preview = codec::MessagePreview{"login", "Bank", "Encrypted asset share", std::nullopt};
  // The `v2vCiphertext` text doubles as a marker: the link test searches the stored column for it
  // and then expects it back from the decrypted envelope.
  m.envelope = codec::InboxEnvelope{1, type, Json{{"category", "login"}, {"titleHint", "Bank"}, {"shareMode", "v2v"}, {"v2vCiphertext", "cGF5bG9hZC1zZWNyZXQ="}, {"v2vIv", "aXY="}, {"v2vSalt", "c2FsdA=="}}, std::nullopt};
  return m;
}

// A deep link is identified by the message id it carries, not by its text or by the transport that
// brought it. The first ingest goes in as a QR payload and the repeats as in-band text, yet they
// resolve to the same row.
TEST(InboxIngest, ALinkTwiceIsOneRowAndTheSecondADuplicate) {
  IngestEnv env;
  const std::string link = codec::buildInboxDeepLinkUrl(inboxMessage(kLink1), kOrigin);
  const auto first = env.service.ingestViaTransport(env.context(), kTransportQrPayload, link);
  EXPECT_FALSE(first.duplicate);
  // The transport reference is built from the message id inside the link, and this is what lets
  // differently written copies of the link meet in one row.
  EXPECT_EQ(first.message.transportRefJson, std::string("{\"deepLinkId\":\"") + kLink1 + "\"}");
  EXPECT_EQ(first.message.preview->titleHint, "Bank");
  EXPECT_EQ(env.eventTypes(), (std::vector<std::string>{"InboxMessageCreated"}));
  // The same message pasted as its bare value, as a query and under the second name.
  const std::string m = *codec::extractUniversalLinkParam(link);
  for (const std::string& text : {m, "?m=" + m, "/?m=" + m}) {
    const auto again = env.service.ingestViaTransport(env.context(), kTransportInBand, text);
    EXPECT_TRUE(again.duplicate) << text;
    EXPECT_EQ(again.message.id, first.message.id);
  }
  EXPECT_EQ(env.rows(), 1);
  // The duplicates came in through another transport, but the row keeps the kind of its first
  // arrival.
  EXPECT_EQ(env.sqlite("SELECT transport_kind FROM vault_inbox_messages;"), "qr_payload\n");
  // The pattern leaves out the trailing "=" of the marker and matches it anywhere in the column,
  // so a payload stored in the clear inside a larger JSON text would be found as well.
  EXPECT_EQ(env.sqlite("SELECT count(*) FROM vault_inbox_messages WHERE envelope_ciphertext LIKE '%cGF5bG9hZC1zZWNyZXQ%';"),
            "0\n");
  // Counterpart of the search above: the payload is absent as plain text but comes back whole when
  // the row is decrypted with the vault key and the stored IV.
  const Json envelope = decryptInboxEnvelope(env.vaultKey, *first.message.envelopeCiphertext, *first.message.envelopeIv);
  EXPECT_EQ(envelope["payload"].value("v2vCiphertext", ""), "cGF5bG9hZC1zZWNyZXQ=");
  EXPECT_EQ(envelope["schemaVersion"], 1);
}

TEST(InboxIngest, ExpiredAndMisaddressedMessagesAreRefused) {
  IngestEnv env;
  auto old = inboxMessage("22222222-2222-4222-8222-222222222222");
  // The clock counts milliseconds. This message expires 10 ms from now and the clock later moves
  // by 11, so the second ingest happens 1 ms after expiry.
  old.expiresAt = static_cast<std::uint64_t>(env.now + 10);
  const std::string oldLink = codec::buildInboxDeepLinkUrl(old, kOrigin);
  env.service.ingestViaTransport(env.context(), kTransportQrPayload, oldLink);
  env.now += 11;
  // Already stored: a duplicate, before any expiry check.
  EXPECT_TRUE(env.service.ingestViaTransport(env.context(), kTransportQrPayload, oldLink).duplicate);

  // A new id, so no stored row can answer for it as a duplicate, and an expiry already 1 ms in the
  // past: here the expiry check is reached and refuses.
  auto late = inboxMessage("33333333-3333-4333-8333-333333333333");
  late.expiresAt = static_cast<std::uint64_t>(env.now - 1);
  std::string code;
  EXPECT_EQ(errorOf([&] {
              env.service.ingestViaTransport(env.context(), kTransportQrPayload,
                                             codec::buildInboxDeepLinkUrl(late, kOrigin));
            }, &code),
            "This message has expired.");
  // `errorOf` hands back the error's code beside its text. The accept-phase classifier works from
  // that code, so the wording can change without moving the error to another class.
  EXPECT_EQ(classifyInboxErrorCode(code, InboxErrorPhase::accept), "expired");

  auto other = inboxMessage("44444444-4444-4444-8444-444444444444");
  other.recipientDid = "did:key:zSomeoneElse";
  EXPECT_EQ(errorOf([&] {
              env.service.ingestViaTransport(env.context(), kTransportQrPayload,
                                             codec::buildInboxDeepLinkUrl(other, kOrigin));
            }),
            "This message was addressed to a different vault.");
  // Goes straight to `persistInboxCandidate`, without any link decoding, to show that the
  // recipient rule also holds for callers that build their own candidate.
  InboxCandidate direct;
  direct.messageType = std::string(kTypeAssetShare);
  direct.recipientDid = "did:key:zSomeoneElse";
  direct.transportKind = std::string(kTransportQrPayload);
  EXPECT_EQ(errorOf([&] { env.service.persistInboxCandidate(env.context(), direct); }),
            "This message was addressed to a different vault.");
  EXPECT_EQ(errorOf([&] { env.service.ingestViaTransport(env.context(), kTransportQrPayload, "https://x.example/?q=1"); }),
            "No message payload found in link.");
  // Just the first message left a row; the late, misaddressed and empty links were refused before
  // anything was written.
  EXPECT_EQ(env.rows(), 1);
}

// Builds a relay candidate without a preview, so any preview seen later was derived from the
// envelope. Callers pass a different `ref` for each share because the reference identifies it. The
// envelope is built from `c.messageType`, since `type` has been moved from by then.
InboxCandidate feedCandidate(std::string type, std::string ref) {
  InboxCandidate c;
  c.messageType = std::move(type);
  c.senderDid = "did:key:zPublisher";
  c.recipientDid = kMe;
  c.transportKind = std::string(kTransportRelayV2v);
  c.transportRefJson = Json{{"shareId", ref}}.dump();
  c.envelope = makeInboxEnvelope(c.messageType, {{"feedId", "feed-1"}, {"publisherKeyDid", "did:key:zPublisher"}});
  return c;
}

// Follows the choice between applying a candidate at once and storing it. The ports say whether
// the sender is already followed; if so the registered handler runs, and if not the candidate
// becomes an ordinary row. The steps share `applied`, `env.acks` and the row count, so their order
// matters.
TEST(InboxIngest, FeedAndProfileBranchesAndHandlers) {
  IngestEnv env;
  std::vector<std::string> applied;
  env.service.registerHandler(std::string(kTypeFeedEntry),
                              [&](const std::string&, const keys::AesKey&, const std::optional<std::string>& sender,
                                  const Json& envelope) {
                                applied.push_back(envelope["messageType"].get<std::string>() + " from " +
                                                  sender.value_or("?"));
                              });
  env.service.registerHandler(std::string(kTypeContactProfilePush),
                              [&](const std::string&, const keys::AesKey&, const std::optional<std::string>&,
                                  const Json&) { applied.push_back("profile"); });
  // Captured by reference in the port below, so flipping it later changes the answer without
  // installing the port again.
  bool subscribed = false;
  // All three identifiers have to match, so if the service passed the subscriber and publisher in
  // the wrong order the "s2" share would not be auto-applied.
  env.service.ports().hasActiveFeedSubscription = [&](const std::string&, const std::string& feed,
                                                      const std::string& subscriber, const std::string& publisher) {
    return subscribed && feed == "feed-1" && subscriber == kMe && publisher == "did:key:zPublisher";
  };
  env.service.ports().hasActiveProfileView = [](const std::string&, const std::string& sender) {
    return sender == "did:key:zFriend";
  };

  // Not subscribed: a normal inbox row whose preview names the feed.
  const auto waiting = env.service.ingestInboxCandidate(env.context(), feedCandidate(std::string(kTypeFeedEntry), "s1"));
  ASSERT_FALSE(waiting.autoApplied);
  // The candidate had no preview of its own; the feed id and publisher were taken from the
  // envelope payload while storing it.
  EXPECT_EQ(waiting.stored->message.preview->feedId, "feed-1");
  EXPECT_EQ(waiting.stored->message.preview->publisherKeyDid, "did:key:zPublisher");
  // Subscribed: applied at once, acknowledged to the relay, no row.
  subscribed = true;
  const auto now = env.service.ingestInboxCandidate(env.context(), feedCandidate(std::string(kTypeFeedEntry), "s2"));
  ASSERT_TRUE(now.autoApplied);
  EXPECT_EQ(now.toJson(), Json::parse(R"({"kind":"auto_apply","result":{"ok":true,"messageType":"feed_entry_v1"}})"));
  EXPECT_EQ(applied, (std::vector<std::string>{"feed_entry_v1 from did:key:zPublisher"}));
  // The acknowledgement carries the vault id and the candidate's transport reference as it was
  // given. "s1" is missing from the list because a share stored as a row is not acknowledged on
  // ingest.
  EXPECT_EQ(env.acks, (std::vector<std::string>{env.vaultId + " {\"shareId\":\"s2\"}"}));
  // An auto-apply type without a handler is unsupported, and nothing is stored or acknowledged.
  const auto noHandler =
      env.service.ingestInboxCandidate(env.context(), feedCandidate(std::string(kTypeFeedArchive), "s3"));
  EXPECT_EQ(noHandler.toJson()["result"], Json::parse(R"({"ok":false,"reason":"unsupported_type"})"));
  // A handler failure is reported, never thrown.
  env.service.registerHandler(std::string(kTypeFeedEntry),
                              [](const std::string&, const keys::AesKey&, const std::optional<std::string>&,
                                 const Json&) { throw Error("feed_entry_invalid", "Feed entry signature is invalid."); });
  // Registering again replaced the first handler for this type. The exception's message is passed
  // on as `error`, while `reason` stays a fixed word that callers can branch on.
  EXPECT_EQ(env.service.ingestInboxCandidate(env.context(), feedCandidate(std::string(kTypeFeedEntry), "s4"))
                .toJson()["result"],
            Json::parse(R"({"ok":false,"reason":"apply_failed","error":"Feed entry signature is invalid."})"));
  // Still the single entry from "s2": neither the missing handler nor the failing one led to an
  // acknowledgement.
  EXPECT_EQ(env.acks.size(), 1u);

  // A profile push from a viewed contact is applied; a first one waits in the inbox.
  auto push = feedCandidate(std::string(kTypeContactProfilePush), "p1");
  // The port compares with the exact DID, so this case succeeds only if the surrounding spaces are
  // trimmed before the port is asked.
  push.senderDid = " did:key:zFriend ";
  EXPECT_TRUE(env.service.ingestInboxCandidate(env.context(), push).autoApplied);
  push.senderDid = "did:key:zStranger";
  push.transportRefJson = R"({"shareId":"p2"})";
  EXPECT_FALSE(env.service.ingestInboxCandidate(env.context(), push).autoApplied);
  EXPECT_EQ(applied.back(), "profile");
  // The two rows are "s1", which came before the subscription, and "p2" from the stranger. The
  // applied and the failed candidates left none.
  EXPECT_EQ(env.rows(), 2);
}

TEST(InboxIngest, ShareFilesInlineAndHostedLinks) {
  IngestEnv env;
  const auto lookup = sharing::templateLookupWithBuiltins({});
  const auto package = sharing::buildQuickSendTextPackage("Plan", "meet at 8", env.now);
  const sharing::ShareEnvelope file = sharing::buildOpenShareFile(package, lookup, env.now);
  // The share file header takes its time in seconds, whereas the clock and the package use
  // milliseconds, hence the division by 1000.
  const Bytes fileBytes = codec::encodeShareFile(static_cast<std::uint32_t>(env.now / 1000), file.cbfBoxBytes);
  const auto stored = env.service.ingestViaTransport(env.context(), kTransportShareFile, util::base64Encode(fileBytes));
  EXPECT_EQ(stored.message.transportKind, "share_file");
  // The escapes are the UTF-8 bytes of an em dash. The space after them ends the last hex escape,
  // which would otherwise take in any hex digit that followed.
  EXPECT_EQ(stored.message.preview->summary, "Shared .obxshare file \xE2\x80\x94 preview on open");
  EXPECT_TRUE(env.service.ingestViaTransport(env.context(), kTransportShareFile, util::base64Encode(fileBytes)).duplicate);

  // Inline: deduplicated by the frame's correlation id when it has one.
  const std::string inlineLink = codec::buildInlineShareBlobLink({{file.cbfBoxBytes}}, {kOrigin, std::nullopt});
  const auto inlineRow = env.service.ingestViaTransport(env.context(), kTransportInlineBlob, inlineLink);
  EXPECT_EQ(inlineRow.message.transportKind, "inline_blob");
  EXPECT_EQ(inlineRow.message.preview->summary, "Inline share \xE2\x80\x94 accept to store in your vault");
  const Json body = decryptInboxEnvelope(env.vaultKey, *inlineRow.message.envelopeCiphertext,
                                         *inlineRow.message.envelopeIv)["payload"];
  EXPECT_EQ(body["shareMode"], "inline");
  // The creation time given to the package survives the trip through box, link and encrypted
  // envelope, which shows that the stored body was decoded from the link and not merely labelled.
  EXPECT_EQ(body["shareFileEnvelopeJson"]["createdAt"], env.now);

  const std::string hosted =
      codec::buildHostedShareOpenLink({"relay-share-9", std::string("login"), std::string("Bank")}, kOrigin);
  // The source may be a JSON object holding the link under "m" as well as plain text. Of the
  // link's three values only the relay share id enters the reference; category and title go to the
  // preview.
  const auto hostedRow = env.service.ingestViaTransport(env.context(), kTransportHostedLink, Json{{"m", hosted}});
  EXPECT_EQ(hostedRow.message.transportRefJson, R"({"relayShareId":"relay-share-9"})");
  EXPECT_EQ(hostedRow.message.preview->toJson(),
            Json({{"category", "login"},
                  {"titleHint", "Bank"},
                  {"summary", "Encrypted share link \xE2\x80\x94 accept to store in your vault"}}));
  // A link of the other kind gives nothing to import.
  EXPECT_EQ(errorOf([&] { env.service.ingestViaTransport(env.context(), kTransportInlineBlob, hosted); }),
            "Nothing to import from this source.");
}

// Builds the nearby candidate in its wire form, with version, profile and recipient open so that a
// test can spoil one at a time. The bulk profile additionally gets a `bulkSessionId`.
Json nearby(int v, std::string profile, std::string recipient = kMe) {
  Json ref = {{"kind", "pxp"}, {"sid", "sess"}, {"messageId", "n-1"}, {"profile", profile}};
  if (profile == "nearby_bulk_webrtc") ref["bulkSessionId"] = "bulk-1";
  return Json{{"v", v},
              {"transportRef", ref},
              {"messageType", "asset_share_pending"},
              {"senderDid", "did:key:zNear"},
              {"recipientDid", recipient},
              {"preview", {{"titleHint", "Near"}}},
              {"envelope", {{"schemaVersion", 1}, {"messageType", "asset_share_pending"}, {"payload", {{"a", 1}}}}}};
}

TEST(InboxIngest, NearbyCandidatesAndDispatchRefusals) {
  IngestEnv env;
  // Version 2 is refused although every other field is valid.
  EXPECT_EQ(errorOf([&] { env.service.ingestViaTransport(env.context(), kTransportPxp, nearby(2, "nearby_inline")); }),
            "Invalid nearby inbox candidate.");
  EXPECT_EQ(errorOf([&] {
              env.service.ingestViaTransport(env.context(), kTransportPxp, nearby(1, "nearby_inline", "did:key:zOther"));
            }),
            "This nearby share was addressed to a different vault.");
  // Passed as serialized text here, while the calls above pass a JSON object; the nearby
  // transports read both forms. The bulk profile also gives the row a state that says its data has
  // yet to arrive.
  const auto bulk = env.service.ingestViaTransport(env.context(), kTransportPxpBulk,
                                                   nearby(1, "nearby_bulk_webrtc").dump());
  EXPECT_EQ(bulk.message.transportKind, "pxp_bulk");
  EXPECT_EQ(bulk.message.bulkState, "awaiting_chunks");
  // Text that does not parse counts as nothing to import, unlike a parsed candidate of the wrong
  // version, which is reported as invalid.
  EXPECT_EQ(errorOf([&] { env.service.ingestViaTransport(env.context(), kTransportPxp, "not json"); }),
            "Nothing to import from this source.");

  EXPECT_EQ(errorOf([&] { env.service.ingestViaTransport(env.context(), kTransportLocalVaultSend, "x"); }),
            "Inbox transport \"local_vault_send\" is not available.");
  // Relay shares enter through polling, so handing one to the dispatcher directly is refused by
  // transport name, whatever the text.
  EXPECT_EQ(errorOf([&] { env.service.ingestViaTransport(env.context(), kTransportRelayV2v, "x"); }),
            "Inbox transport \"relay_v2v\" is not available.");
  EXPECT_EQ(env.rows(), 1);
}

RelayInboxShare relayShare(std::string id, std::optional<std::string> bytes) {
  return {std::move(id), std::string("did:key:zSender"), std::nullopt, std::move(bytes)};
}

// The fields a relay share carries, under their relay names. With no `type` the `messageType` key
// is left out, and the poll test shows that such a body is stored as an asset share.
std::string relayBody(std::string type = "") {
  Json body = {{"ciphertext", "Y2lwaGVy"}, {"iv", "aXY="}, {"salt", "c2FsdA=="}, {"titleHint", "Bank"}};
  if (!type.empty()) body["messageType"] = type;
  return body.dump();
}

TEST(InboxIngest, RelayPollSkipsAShareItCannotReadAndStoresTheOthers) {
  IngestEnv env;
  // The middle share has a number as ciphertext and no IV or salt, so reading it throws. Placing
  // it between two good ones shows that the poll goes on after the failure.
  std::vector<RelayInboxShare> waiting = {relayShare("good-1", relayBody()),
                                          relayShare("bad", std::string("{\"ciphertext\": 1}")),
                                          relayShare("good-2", relayBody())};
  bool listingFails = false;
  // Captures the list and the flag by reference, so the later polls see the added share and the
  // failing listing without a new fetcher.
  env.service.setRelayInboxFetcher([&](const InboxTransportContext&) {
    if (listingFails) throw Error("relay_request_failed", "Share relay request failed.");
    return waiting;
  });
  const auto results = env.service.ingestPolledInboxMessages(env.context());
  // The unreadable share has no entry in the results, so positions there do not line up with
  // positions in `waiting`.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(env.sqlite("SELECT transport_ref_json FROM vault_inbox_messages ORDER BY transport_ref_json;"),
            "{\"shareId\":\"good-1\"}\n{\"shareId\":\"good-2\"}\n");
  const auto row = *findInboxMessageByTransportRef(env.session(), kTransportRelayV2v, R"({"shareId":"good-1"})");
  EXPECT_EQ(row.preview->summary, "Encrypted asset share (cloud relay)");
  EXPECT_EQ(row.senderDid, "did:key:zSender");
  const Json payload = decryptInboxEnvelope(env.vaultKey, *row.envelopeCiphertext, *row.envelopeIv)["payload"];
  // The relay body has no `shareMode`; it is added on the way in, and ciphertext, IV and salt are
  // renamed to their `v2v` keys, so the payload looks like that of a deep link.
  EXPECT_EQ(payload["shareMode"], "v2v");
  EXPECT_EQ(payload["v2vSalt"], "c2FsdA==");

  // The next poll finds the same shares as duplicates; an auto-applied one is acknowledged.
  env.service.registerHandler(std::string(kTypeProgramRedeemAck),
                              [](const std::string&, const keys::AesKey&, const std::optional<std::string>&,
                                 const Json&) {});
  waiting.push_back(relayShare("ack", relayBody(std::string(kTypeProgramRedeemAck))));
  const auto again = env.service.ingestPolledInboxMessages(env.context());
  // Four shares are waiting and the bad one is skipped again, which leaves good-1, good-2 and the
  // new one at index 2.
  ASSERT_EQ(again.size(), 3u);
  EXPECT_TRUE(again[0].stored->duplicate);
  EXPECT_TRUE(again[2].autoApplied);
  // The two stored shares were polled twice without being acknowledged; just the share that was
  // applied is.
  EXPECT_EQ(env.acks, (std::vector<std::string>{env.vaultId + " {\"shareId\":\"ack\"}"}));
  EXPECT_EQ(env.rows(), 2);

  listingFails = true;
  // A failed listing ends the whole poll, unlike a single bad share, and the fetcher's own text is
  // replaced by one meant for the user.
  EXPECT_EQ(errorOf([&] { env.service.ingestPolledInboxMessages(env.context()); }),
            "Could not fetch a pending cloud share. Try again when online.");
}

// Calls the reader directly because the poll skips a share that throws and would hide which error
// it was. Missing bytes, invalid UTF-8 and a non-object give the first message; an object whose
// salt is absent or not a string gives the second.
TEST(InboxIngest, RelayShareReaderRefusesWhatIsNotAnEncryptedMessage) {
  IngestEnv env;
  const struct {
    std::optional<std::string> bytes;
    const char* error;
  } cases[] = {
      {std::nullopt, "Invalid relay share payload."},
      {std::string("\xff\xfe"), "Invalid relay share payload."},
      {std::string("[1]"), "Invalid relay share payload."},
      {std::string(R"({"ciphertext":"a","iv":"b"})"), "Relay share is missing encrypted fields."},
      {std::string(R"({"ciphertext":"a","iv":"b","salt":3})"), "Relay share is missing encrypted fields."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { relayShareCandidate(env.context(), relayShare("x", c.bytes)); }), c.error) << c.error;
  }
}

TEST(InboxIngest, PruningRecordsInboxTombstonesWhenThisEngineKeepsSyncBookkeeping) {
  IngestEnv env;
  env.service.ports().recordsSyncDeletions = [](const std::string&) { return true; };
  // Row f0 was finished at time 1, far earlier than the others, which makes it the one to be
  // pruned out of 201 finished rows.
  std::string sql = "INSERT INTO vault_inbox_messages (id, message_type, status, recipient_did, received_at,"
                    " disposition_at, transport_kind, created_at, updated_at) VALUES ('f0', 't', 'declined', 'r', 0, 1,"
                    " 'qr_payload', 0, 0)";
  for (int i = 1; i <= 200; ++i) {
    // Finish times run from now - 10 to now - 6 and repeat every five rows; i = 7 gives now - 8.
    // Many rows therefore share a time, and none of them may be pruned.
    sql += ", ('f" + std::to_string(i) + "', 't', 'declined', 'r', 0, " + std::to_string(env.now - 10 + i % 5) +
           ", 'qr_payload', 0, 0)";
  }
  ASSERT_EQ(env.sqlite(sql + ";"), "");
  // The ingest is what sets off the pruning; its own message is new and pending, so it is not a
  // candidate for removal.
  env.service.ingestViaTransport(env.context(), kTransportQrPayload,
                                 codec::buildInboxDeepLinkUrl(inboxMessage("55555555-5555-4555-8555-555555555555"), kOrigin));
  const auto pending = sync::SyncRecorder::pendingTombstones(env.session(), sync::kKindInbox);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].entityId, "f0");
}

// The list's first page prunes without an ingest: the same rows go and the same tombstones are left.
TEST(InboxIngest, PruningOnItsOwnRecordsTheSameTombstones) {
  IngestEnv env;
  env.service.ports().recordsSyncDeletions = [](const std::string&) { return true; };
  std::string sql = "INSERT INTO vault_inbox_messages (id, message_type, status, recipient_did, received_at,"
                    " disposition_at, transport_kind, created_at, updated_at) VALUES ('f0', 't', 'declined', 'r', 0, 1,"
                    " 'qr_payload', 0, 0), ('live', 't', 'pending', 'r', 0, NULL, 'qr_payload', 0, 0)";
  for (int i = 1; i <= 200; ++i) {
    sql += ", ('f" + std::to_string(i) + "', 't', 'declined', 'r', 0, " + std::to_string(env.now - 10 + i % 5) +
           ", 'qr_payload', 0, 0)";
  }
  ASSERT_EQ(env.sqlite(sql + ";"), "");
  // Returns the ids it removed. The second call below finds 200 finished rows left and removes
  // nothing, so repeating it is harmless.
  EXPECT_EQ(env.service.pruneHistory(env.vaultId), std::vector<std::string>{"f0"});
  const auto pending = sync::SyncRecorder::pendingTombstones(env.session(), sync::kKindInbox);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].entityId, "f0");
  EXPECT_EQ(env.service.pruneHistory(env.vaultId), std::vector<std::string>{});
  // The 200 remaining finished rows plus "live", which has no disposition time and is not touched
  // by pruning.
  EXPECT_EQ(env.sqlite("SELECT count(*) FROM vault_inbox_messages;"), "201\n");
}

TEST(InboxIngest, AKeptFragmentIsSealedIntoItsRowAndReadBackAfterTheCacheIsGone) {
  IngestEnv env;
  ASSERT_EQ(env.sqlite("INSERT INTO vault_inbox_messages (id, message_type, status, recipient_did, received_at,"
                       " transport_kind, created_at, updated_at) VALUES ('m1', 't', 'pending', 'r', 0, 'k', 1, 1);"),
            "");
  // Surrounding whitespace is trimmed before the fragment is kept, so the reads below expect it
  // without the leading spaces and the newline.
  env.service.keepShareFragment(env.context(), "m1", "  #k=fragment-secret-key\n");
  // Sealing fills both the ciphertext and the IV and also moves `updated_at` from 1 to the current
  // clock.
  EXPECT_EQ(env.sqlite("SELECT count(*) FROM vault_inbox_messages WHERE share_fragment_ciphertext <> ''"
                       " AND share_fragment_iv <> '' AND updated_at = " + std::to_string(env.now) + ";"),
            "1\n");
  EXPECT_EQ(env.sqlite("SELECT * FROM vault_inbox_messages;").find("fragment-secret-key"), std::string::npos);
  EXPECT_EQ(env.service.readShareFragment(env.context(), "m1"), "#k=fragment-secret-key");

  // A locked and unlocked engine has an empty cache: the row is decrypted with the vault key.
  env.service.clearShareFragmentCache();
  EXPECT_EQ(env.service.readShareFragment(env.context(), "m1"), "#k=fragment-secret-key");
  // A second service on the same database with a cache of its own. It gets no id generator because
  // it creates no messages here.
  InboxService fresh{{env.data.client, env.bus, env.syncRecorder, [&] { return env.now; }, {}}};
  const keys::AesKey otherKey = keys::importVaultKey(keys::generateVaultKeyMaterial().view());
  const InboxTransportContext noKey{env.vaultId, kMe, nullptr};
  const InboxTransportContext wrongKey{env.vaultId, kMe, &otherKey};
  // The reads without a key and with the wrong key come first, before this service has read the
  // fragment, so no cached copy can answer them. Both return nothing instead of throwing.
  EXPECT_EQ(fresh.readShareFragment(noKey, "m1"), std::nullopt);
  EXPECT_EQ(fresh.readShareFragment(wrongKey, "m1"), std::nullopt);
  EXPECT_EQ(fresh.readShareFragment(env.context(), "m1"), "#k=fragment-secret-key");
  EXPECT_EQ(fresh.readShareFragment(env.context(), "unknown"), std::nullopt);

  // Blank fragments keep nothing; without the key a fragment stays in memory only.
  env.service.keepShareFragment(env.context(), "m1", " \t ");
  EXPECT_EQ(env.service.readShareFragment(env.context(), "m1"), "#k=fragment-secret-key");
  fresh.keepShareFragment(noKey, "m1", "#k=in-memory-only");
  // In this service the cached fragment wins over the different one sealed in the row.
  EXPECT_EQ(fresh.readShareFragment(noKey, "m1"), "#k=in-memory-only");
  env.service.clearShareFragmentCache();
  // With the cache cleared this reads the row again, and the old fragment is still there: the
  // keyless call above did not overwrite it.
  EXPECT_EQ(env.service.readShareFragment(env.context(), "m1"), "#k=fragment-secret-key");

  // Needs the vault id but no key, since nothing is decrypted: the cached copy is dropped and both
  // columns are set to NULL.
  env.service.forgetShareFragment(env.vaultId, "m1");
  EXPECT_EQ(env.service.readShareFragment(env.context(), "m1"), std::nullopt);
  EXPECT_EQ(env.sqlite("SELECT count(*) FROM vault_inbox_messages WHERE share_fragment_ciphertext IS NULL"
                       " AND share_fragment_iv IS NULL;"),
            "1\n");
}

// Runs the same removal with sync bookkeeping on and off. The row goes either way; the tombstone,
// its deletion time and the push-due mark appear only when the port says that deletions are
// recorded.
TEST(InboxIngest, RemovingAFinishedMessageRecordsItsTombstoneLikePruning) {
  const struct {
    bool recording;
    std::vector<sync::PendingTombstone> pending;
  } cases[] = {
      {true, {{std::string(sync::kKindInbox), "done", 1700000000000}}},
      {false, {}},
  };
  for (const auto& c : cases) {
    // Built inside the loop so that the second case starts from an empty database, without the
    // tombstone of the first.
    IngestEnv env;
    // Also checks the vault id, so a removal that asked about another vault would record nothing
    // and fail the first case.
    env.service.ports().recordsSyncDeletions = [&](const std::string& vaultId) {
      return c.recording && vaultId == env.vaultId;
    };
    ASSERT_EQ(env.sqlite("INSERT INTO vault_inbox_messages (id, message_type, status, recipient_did, received_at,"
                         " transport_kind, created_at, updated_at) VALUES"
                         " ('done', 't', 'accepted', 'r', 0, 'k', 0, 0), ('live', 't', 'pending', 'r', 0, 'k', 0, 0);"),
              "");
    // Refusals delete nothing and record nothing.
    EXPECT_EQ(errorOf([&] { env.service.removeFromHistory(env.vaultId, "live"); }),
              "Only finished inbox messages can be removed.");
    EXPECT_EQ(errorOf([&] { env.service.removeFromHistory(env.vaultId, "gone"); }), "Inbox message not found.");
    EXPECT_TRUE(sync::SyncRecorder::pendingTombstones(env.session()).empty());

    env.service.removeFromHistory(env.vaultId, "done");
    EXPECT_EQ(env.sqlite("SELECT id FROM vault_inbox_messages;"), "live\n");
    EXPECT_EQ(sync::SyncRecorder::pendingTombstones(env.session()), c.pending) << c.recording;
    // A deletion time of 0 stands for no tombstone.
    EXPECT_EQ(sync::entityTombstoneDeletedAt(env.session(), sync::kKindInbox, "done"), c.recording ? env.now : 0);
    EXPECT_EQ(sync::SyncRecorder::pushDueSince(env.session()).has_value(), c.recording);
  }
}

}  // namespace
}  // namespace obx::core::inbox
