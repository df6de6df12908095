/*
 * Exercises the wire codec by building envelopes, encoding and decoding them, and comparing both
 * the values and the bytes. Valid input goes mostly through expectRoundTrip, which demands an
 * equal envelope and an identical second encoding. Malformed input is written byte by byte with
 * WireWriter, usually wrapped by frameOf, so that it can hold values the encoder would refuse to
 * produce. Failures are run through wireErrorOf, which turns an exception into its text, so the
 * exact wording of the errors is part of what is pinned here. The tests share only constants and
 * small builder functions, so they can run in any order.
 */
#include "core/codec/message_wire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "core/util/encoding.h"

namespace obx::core::codec {
namespace {

using nlohmann::json;
using util::hexDecode;
using util::hexEncode;

// Three different ids, so that a codec swapping two UUID fields of one body would fail the
// equality check of a round trip. They must stay well-formed, because the encoder refuses a
// correlation id such as "not-a-uuid".
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUuid2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kUuid3 = "3fa85f64-5717-4562-b3fc-2c963f66afa6";
constexpr const char* kKeyDid = "did:key:zDnaeKeyDidForTests";
constexpr const char* kPeerDid = "did:peer:2.Ez6LSPeerForTests";

// Returns the text of a wire error, or an empty string when the call finishes normally, so a case
// that stops throwing shows up as a mismatch against its expected text. Catching the base class
// covers both MessageWireError and PayloadCodecError; an exception outside that family passes
// through and fails the running test.
std::string wireErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const WireBinaryError& e) {
    return e.what();
  }
  return "";
}

// A frame with no header fields around raw payload bytes.
Bytes frameOf(std::uint8_t code, ByteView payload, std::uint8_t flags = 0) {
  // Seven bytes surround the payload: two of magic, then version, flags and action code at one
  // each, and a two-byte length. The flags byte is written as given, with no header fields or
  // trailer to match it. A caller that sets bit 32 has to append the signature itself, and a
  // caller that sets another bit without its field gets a deliberately broken frame.
  WireWriter w;
  w.pushU16(0x4F42);
  w.pushU8(6);
  w.pushU8(flags);
  w.pushU8(code);
  w.pushU16(payload.size());
  w.pushBytes(payload);
  return w.build();
}

// Pairs an action with a payload without checking that they belong together. The family error
// cases rely on this to hand the encoder, for example, a hosted share under an invite action.
MessageEnvelope withPayload(std::string action, ActionPayload payload) {
  MessageEnvelope e;
  e.action = std::move(action);
  e.payload = std::move(payload);
  return e;
}

// The message type has to equal the action for a round trip to compare equal, because the decoder
// fills it from the frame's action code. Schema version stays 1 and the signature stays unset.
InboxEnvelope inboxBody(const char* action, json body) {
  InboxEnvelope inbox;
  inbox.messageType = action;
  inbox.payload = std::move(body);
  return inbox;
}

Bytes filled(std::size_t size, std::uint8_t value = 0xA5) { return Bytes(size, value); }

std::string shell(const std::string& command) {
  // popen hands back only the command's standard output; its error output goes wherever the test's
  // own does.
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while (pipe && (n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // A missing pipe or a non-zero exit status is recorded as a failure without stopping the test,
  // so the caller still gets whatever was read. For a pipeline the shell reports the status of the
  // last command, so trouble in an earlier stage shows up in the compared text instead.
  if (!pipe || pclose(pipe) != 0) ADD_FAILURE() << "command failed: " << command;
  return out;
}

// Encodes, decodes and encodes again: the decoded envelope must equal the original (with the trailer
// signature mirrored into the inbox envelope) and the second encoding the first, byte for byte.
void expectRoundTrip(const MessageEnvelope& envelope, const std::string& label) {
  SCOPED_TRACE(label);
  const Bytes wire = encodeMessageWire(envelope);
  MessageEnvelope expected = envelope;
  // The encoder treats an empty DID as absent, so the decoded envelope has no value where the
  // original held an empty string. The expectation is adjusted here, while an empty correlation id
  // is left to the caller to clear.
  if (expected.senderDid && expected.senderDid->empty()) expected.senderDid.reset();
  if (expected.recipientDid && expected.recipientDid->empty()) expected.recipientDid.reset();
  // The decoder copies the trailer signature into the inbox envelope. The assignment also clears a
  // signature set only on the inner envelope when the outer one has none, since the trailer is the
  // only place a signature is expected to come back from.
  if (expected.payload)
    if (auto* inbox = std::get_if<InboxEnvelope>(&*expected.payload)) inbox->signature = expected.inboxEnvelopeSignature;
  const MessageEnvelope decoded = decodeMessageWire(wire);
  EXPECT_EQ(decoded, expected);
  // Encoding the decoded value again catches differences that equality cannot see, such as a
  // second valid byte form for the same content.
  EXPECT_EQ(encodeMessageWire(decoded), wire);
}

// Pins one complete frame against literal bytes, which a round trip cannot do: an encoder and a
// decoder that changed together would still agree with each other.
TEST(MessageWire, HostedShareVectorIsByteExact) {
  HostedShareOpenPayload share;
  share.relayShareId = "abc";
  const Bytes wire = encodeMessageWire(withPayload("hosted_share_open_v1", share));
  // Read from the left: 4f42 magic, 06 version, 00 flags, 07 action code, 0008 payload length,
  // then 0003 and 616263 for "abc", 00 for no category and 0000 for no title. The payload is 2 + 3
  // + 1 + 2 = 8 bytes, and with the 7 bytes around it the frame is 15.
  EXPECT_EQ(hexEncode(wire), "4f4206000700080003616263000000");
  EXPECT_EQ(wire.size(), 15u);
  // Fifteen bytes are five groups of three, so the text has exactly 20 characters and needs no
  // padding. The external decoder below can therefore take it unchanged.
  EXPECT_EQ(bytesToBase64Url(wire), "T0IGAAcACAADYWJjAAAA");
  // An independent Base64url decoder gives the same bytes.
  const std::string fromBasenc = shell("printf %s T0IGAAcACAADYWJjAAAA | basenc --base64url -d | od -An -tx1 -v | tr -d ' \\n'");
  EXPECT_EQ(fromBasenc, hexEncode(wire));
  const MessageEnvelope decoded = decodeMessageWire(base64UrlToBytes("T0IGAAcACAADYWJjAAAA"));
  EXPECT_EQ(decoded.action, "hosted_share_open_v1");
  // The accessor returns a pointer into decoded.payload, or null when the action or the held type
  // does not fit. The fatal assertion below must come before the pointer is read.
  const auto* read = hostedShareOpenFromPayload(decoded.action, decoded.payload);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(*read, share);
  EXPECT_FALSE(decoded.correlationId || decoded.senderDid || decoded.recipientDid || decoded.expiresAt ||
               decoded.preview || decoded.inboxEnvelopeSignature);
}

// Sets the optional header fields one at a time and then together, checking the flags byte before
// the round trip. The flag values are single bits, so the last case expects 1 + 2 + 4 + 8 + 16 =
// 31.
TEST(MessageWire, HeaderFieldsAndFlags) {
  // Builds a fresh envelope per case, so a field set by one case cannot leak into the next. An
  // invite is used because it is not an inbox action and so brings no trailer signature into the
  // flags.
  const auto base = [] {
    ContactInvitePayload invite{2, kKeyDid, kPeerDid, std::nullopt};
    return withPayload("contact_invite_v2", invite);
  };
  const struct {
    const char* label;
    std::function<void(MessageEnvelope&)> change;
    std::uint8_t flags;
  } kCases[] = {
      {"none", [](MessageEnvelope&) {}, 0},
      {"correlation id", [](MessageEnvelope& e) { e.correlationId = kUuid; }, 1},
      {"sender", [](MessageEnvelope& e) { e.senderDid = kKeyDid; }, 2},
      {"recipient", [](MessageEnvelope& e) { e.recipientDid = kPeerDid; }, 4},
      {"expiry 0 is still written", [](MessageEnvelope& e) { e.expiresAt = 0; }, 8},
      {"largest expiry", [](MessageEnvelope& e) { e.expiresAt = 9007199254740991ull; }, 8},
      {"preview", [](MessageEnvelope& e) {
         e.preview = MessagePreview{"bank", "Title", "Summary", std::vector<std::string>{"a", "b"}};
       }, 16},
      {"preview, custom category", [](MessageEnvelope& e) {
         // A category outside the coded names has to survive as text. PreviewCategoryCodes shows
         // the form it is read from: code 255 followed by a length-prefixed string.
         e.preview = MessagePreview{"my-own-slug", std::nullopt, std::nullopt, std::nullopt};
       }, 16},
      {"preview, 255 labels", [](MessageEnvelope& e) {
         // 255 labels is the largest count that fits in one byte; ErrorTexts checks that 256 is
         // refused.
         e.preview = MessagePreview{std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>(255, "l")};
       }, 16},
      {"empty texts are absent", [](MessageEnvelope& e) {
         // Empty strings must not set their flag bits. Otherwise the frame would carry zero-length
         // DIDs, and for the correlation id an empty string is no UUID to write.
         e.correlationId = "";
         e.senderDid = "";
         e.recipientDid = "";
       }, 0},
      {"all", [](MessageEnvelope& e) {
         e.correlationId = kUuid;
         e.senderDid = kKeyDid;
         e.recipientDid = kPeerDid;
         e.expiresAt = 1760000000000;
         e.preview = MessagePreview{"note", "t", "s", std::vector<std::string>{"x"}};
       }, 31},
  };
  for (const auto& c : kCases) {
    MessageEnvelope e = base();
    c.change(e);
    const Bytes wire = encodeMessageWire(e);
    // Offset 3 is the flags byte, after two bytes of magic and one of version.
    EXPECT_EQ(wire[3], c.flags) << c.label;
    // Applies only to the case with empty texts, where the id was set but not written.
    // expectRoundTrip adjusts empty DIDs but not this field, so without the reset the comparison
    // would expect an empty string where the decoder gives no value.
    if (c.flags == 0 && e.correlationId) e.correlationId.reset();
    expectRoundTrip(e, c.label);
  }
}

TEST(MessageWire, PreviewCategoryCodes) {
  // code byte -> category read back (code 0 and unknown codes read as no category)
  const struct {
    // The raw bytes of the category field: a single code, or 255 followed by a u16 length and the
    // text. The row {255, 0, 0} is a custom category of length zero and reads as none, while {255,
    // 0, 2, 'x', 'y'} reads as "xy".
    Bytes categoryBytes;
    std::optional<std::string> category;
  } kCases[] = {
      {{0}, std::nullopt},       {{1}, "crypto"},         {{2}, "bank"},    {{3}, "document"},
      {{4}, "credential"},       {{5}, "note"},           {{6}, std::nullopt}, {{200}, std::nullopt},
      {{255, 0, 0}, std::nullopt}, {{255, 0, 2, 'x', 'y'}, "xy"},
  };
  for (const auto& c : kCases) {
    // Written by hand because the encoder cannot be made to emit unassigned codes such as 6 or
    // 200. Such codes must be tolerated rather than refused, so that the rest of the preview stays
    // readable. Flag 16 alone puts the preview directly after the action code.
    WireWriter w;
    w.pushU16(0x4F42);
    w.pushU8(6);
    w.pushU8(16);
    w.pushU8(7);
    w.pushBytes(c.categoryBytes);
    w.pushBytes(Bytes{0, 0, 0, 0, 0, 0, 0});  // title, summary, no labels, payload length 0
    const MessageEnvelope e = decodeMessageWire(w.build());
    ASSERT_TRUE(e.preview);
    EXPECT_EQ(e.preview->category, c.category) << hexEncode(c.categoryBytes);
    // A label count of zero reads as no list at all, not as an empty list.
    EXPECT_FALSE(e.preview->fieldLabels);
  }
}

json v2vTexts() {
  // The three sizes differ (40, 12 and 32 bytes) and so do the fill values, so a mix-up between
  // the fields or their lengths cannot go unnoticed. The error cases replace one of these texts
  // with a value of 256 bytes, one more than a single byte can count.
  return {{"v2vCiphertext", util::base64Encode(filled(40, 1))},
          {"v2vIv", util::base64Encode(filled(12, 2))},
          {"v2vSalt", util::base64Encode(filled(32, 3))}};
}

json merged(json a, const json& b) {
  // Keys in b win over the same keys in a, which lets a case override one field of a shared base,
  // such as turning syncKind from "delta" into "full". The base is taken by value and stays
  // unchanged.
  a.update(b);
  return a;
}

// Covers inbox bodies with their optional parts present and absent. Object keys are kept sorted by
// nlohmann::json, so the order in which a case lists them does not matter, and its number
// comparison treats signed and unsigned values of the same size as equal. That is why plain
// integer literals match what the decoder reads.
TEST(MessageWire, InboxBodiesRoundTrip) {
  // The grant fields travel as a group added to a slice. A later case leaves out
  // delegationValidUntil and sets delegationCreatedAt to 0, so a missing end date and a zero
  // timestamp both have to come back as they were.
  const json grant = {{"verifierKeyDid", kKeyDid},
                      {"delegationScopes", {"sync_slices", "redeem", "verify_ttl"}},
                      {"delegationValidUntil", 1760000000000},
                      {"delegationCreatedAt", 1750000000000}};
  const json slice = {{"issuanceId", kUuid}, {"programId", kUuid2}, {"delegationId", kUuid3},
                      {"syncKind", "delta"}, {"lastSeq", 42},        {"programKind", "points"},
                      {"issuanceStatus", "suspended"}};
  const struct {
    const char* action;
    json body;
  } kCases[] = {
      {"asset_share_pending", {{"category", "bank"}, {"titleHint", "Card"}}},
      {"asset_share_pending", merged({{"shareMode", "v2v"}}, v2vTexts())},
      {"asset_share_pending", merged({{"shareMode", "file"}, {"shareFileJson", "{\"a\":1}"}}, v2vTexts())},
      {"asset_share_pending", {{"shareMode", "file"}, {"shareFileJson", "{}"}, {"category", "other-slug"}}},
      {"asset_share_pending", json::object()},
      {"presentation_sign_request",
       {{"requestId", kUuid}, {"assetId", kUuid2}, {"fieldIds", {"f1", "f2"}}, {"challengeNonce", "n"}, {"note", "hi"}}},
      {"presentation_sign_request",
       {{"requestId", kUuid}, {"assetId", kUuid2}, {"fieldIds", json::array()}, {"challengeNonce", ""}}},
      {"issuance_issue_v1", {{"issuanceId", kUuid}, {"programKind", "custom"}, {"lastUpdatedAt", 7}}},
      {"issuance_issue_v1", merged({{"issuanceId", kUuid},
                                    {"programKind", "membership"},
                                    {"externalRef", "ext-1"},
                                    {"lastUpdatedAt", 9007199254740991ull}},
                                   v2vTexts())},
      {"program_slice_sync_v1", slice},
      {"program_slice_sync_v1", merged(merged(merged(slice, grant), v2vTexts()),
                                       {{"syncKind", "full"}, {"externalRef", "r"}, {"holderKeyDid", kKeyDid}})},
      {"program_slice_sync_v1", merged(slice, {{"verifierKeyDid", kKeyDid},
                                               {"delegationScopes", {"redeem"}},
                                               {"delegationCreatedAt", 0}})},
      {"program_redeem_v1", {{"threadId", kUuid}, {"issuanceId", kUuid2}, {"delegationId", kUuid3}}},
      {"program_redeem_v1", merged({{"threadId", kUuid}, {"issuanceId", kUuid2}, {"delegationId", kUuid3}}, v2vTexts())},
      {"program_redeem_ack_v1", merged({{"threadId", kUuid}, {"issuanceId", kUuid2}}, v2vTexts())},
      {"feed_subscribe_request_v1", {{"feedId", "f"}, {"feedTitle", "T"}, {"subscriberKeyDid", kKeyDid},
                                     {"subscriberPeerDid", kPeerDid}, {"threadId", kUuid}, {"createdAt", 1}}},
      {"feed_subscribe_ack_v1", merged({{"feedId", "f"}, {"publisherKeyDid", kKeyDid}, {"wrappedContentKey", "w"},
                                        {"threadId", kUuid}, {"createdAt", 2.5}}, v2vTexts())},
      {"feed_entry_v1", {{"feedId", "f"}, {"entryId", "e"}, {"publisherKeyDid", kKeyDid},
                         {"encryptedPayload", "p"}, {"publishedAt", 3}, {"signature", "sig"}}},
      {"feed_entry_revoke_v1", {{"feedId", "f"}, {"entryId", "e"}, {"publisherKeyDid", kKeyDid}, {"revokedAt", 4}}},
      {"feed_key_rotation_v1", {{"feedId", "f"}, {"publisherKeyDid", kKeyDid}, {"wrappedContentKey", "w"},
                                {"rotationSeq", 5}, {"rotatedAt", 6}}},
      {"feed_archive_v1", {{"feedId", "f"}, {"publisherKeyDid", kKeyDid}, {"archivedAt", 7}}},
      {"feed_subscription_revoke_v1", {{"feedId", "f"}, {"publisherKeyDid", kKeyDid},
                                       {"subscriberKeyDid", kKeyDid}, {"revokedAt", 8}}},
      {"contact_profile_push_v1", {{"fieldVersion", 3}, {"validUntil", nullptr}, {"grantId", "g"}, {"contactId", "c"}}},
      {"contact_profile_push_v1", {{"validUntil", 99}}},
      {"contact_profile_revoke_v1", {{"revokedAt", 10}, {"grantId", "g"}}},
  };
  for (const auto& c : kCases) {
    const std::string label = std::string(c.action) + " " + c.body.dump();
    // The body is passed as is, so equality after decoding also proves which values are told
    // apart. A null validUntil must come back as null and not vanish, an empty fieldIds array must
    // stay an array, and a createdAt of 2.5 must keep its fraction.
    MessageEnvelope e = withPayload(c.action, inboxBody(c.action, c.body));
    expectRoundTrip(e, label);
    // The same body with a trailer signature: it also becomes the inbox envelope's signature.
    e.inboxEnvelopeSignature = "detached-signature";
    // A recipient is added so that a header flag and the trailer flag are set in the same frame,
    // giving 4 | 32 = 36. The signature lies after the payload, so the decoder has to find it
    // through the payload length.
    e.recipientDid = kKeyDid;
    const Bytes wire = encodeMessageWire(e);
    EXPECT_EQ(wire[3], 4 | 32) << label;
    expectRoundTrip(e, label + " signed");
  }
}

TEST(MessageWire, JsonBodiesKeepOnlyTheirFields) {
  // The "signature" key holds a number and is dropped along with the unknown "extra", while
  // "v2vIv" is text and survives on its own. For a JSON-carried body the v2v fields are thus not
  // required to come as a set.
  const json body = {{"feedId", "f"}, {"publisherKeyDid", kKeyDid}, {"archivedAt", 7}, {"extra", "dropped"},
                     {"signature", 5}, {"v2vIv", "kept"}};
  const MessageEnvelope decoded =
      decodeMessageWire(encodeMessageWire(withPayload("feed_archive_v1", inboxBody("feed_archive_v1", body))));
  const auto* inbox = inboxEnvelopeFromPayload(decoded.action, decoded.payload);
  ASSERT_NE(inbox, nullptr);
  EXPECT_EQ(inbox->payload, (json{{"feedId", "f"}, {"publisherKeyDid", kKeyDid}, {"archivedAt", 7}, {"v2vIv", "kept"}}));
  EXPECT_EQ(inbox->messageType, "feed_archive_v1");
  EXPECT_EQ(inbox->schemaVersion, 1);

  // Only contactId has a usable type here. Fields of the wrong type are dropped silently instead
  // of failing the message, in contrast to the feed bodies, where a required field of the wrong
  // type is an error.
  const json profile = {{"validUntil", "tomorrow"}, {"fieldVersion", "x"}, {"grantId", 1}, {"contactId", "c"}};
  const MessageEnvelope p = decodeMessageWire(
      encodeMessageWire(withPayload("contact_profile_push_v1", inboxBody("contact_profile_push_v1", profile))));
  EXPECT_EQ(inboxEnvelopeFromPayload(p.action, p.payload)->payload, (json{{"contactId", "c"}}));

  // A share file without a v2v block reads back as share mode "file"; a partial v2v set is not written.
  const MessageEnvelope s = decodeMessageWire(encodeMessageWire(withPayload(
      "asset_share_pending", inboxBody("asset_share_pending", {{"shareFileJson", "{}"}, {"v2vIv", "AAAA"}}))));
  // The lone v2vIv disappears, because this body writes its v2v values only as a complete set, and
  // shareMode appears although the input had none: it is derived from the presence of the share
  // file.
  EXPECT_EQ(inboxEnvelopeFromPayload(s.action, s.payload)->payload,
            (json{{"shareFileJson", "{}"}, {"shareMode", "file"}}));
}

ReplicaSyncSessionPayload syncOffer() {
  ReplicaSyncSessionPayload offer;
  offer.role = 1;
  offer.sessionId = kUuid;
  offer.keyDid = kKeyDid;
  // Sixteen bytes is the shortest nonce accepted, and lanOffer uses 32, the longest. The error
  // cases step just outside, to 15 and 33.
  offer.serverNonce = filled(16, 7);
  offer.ephPubX = "x";
  offer.ephPubY = "y";
  return offer;
}

LanSyncSessionPayload lanOffer() {
  LanSyncSessionPayload offer;
  offer.httpBaseUrl = "http://192.168.1.20:8765";
  offer.sessionId = kUuid;
  offer.keyDid = kKeyDid;
  offer.serverNonce = filled(32, 9);
  offer.ephPubX = "X";
  offer.ephPubY = "Y";
  return offer;
}

TEST(MessageWire, OtherFamiliesRoundTrip) {
  LanSyncSessionPayload lanWithCode = lanOffer();
  lanWithCode.pairingCode = "12345678";
  // An upper-case scheme and a bare root path pass the address check. Since the round trip expects
  // this exact text back, the address is validated but not normalized.
  lanWithCode.httpBaseUrl = "HTTP://host.local/";
  ReplicaSyncSessionPayload syncFull = syncOffer();
  syncFull.role = 0;
  syncFull.pairingCode = "123456";
  syncFull.offerSdp = "v=0";
  syncFull.deviceReplicaId = "replica-1";
  ReplicaSyncSessionPayload syncEmptyReplicaId = syncOffer();
  // For this field, present but empty differs from absent, and the difference must survive the
  // wire. The header DIDs behave the other way, where an empty text is simply not written.
  syncEmptyReplicaId.deviceReplicaId = "";

  const struct {
    const char* action;
    ActionPayload payload;
  } kCases[] = {
      {"contact_invite_v2", ContactInvitePayload{2, kKeyDid, kPeerDid, "c2lnbmF0dXJl"}},
      {"contact_invite_v2", ContactInvitePayload{2, kKeyDid, kPeerDid, std::nullopt}},
      {"vault_replica_setup_v1", ReplicaSetupPayload{kKeyDid, "00112233445566778899aabbccddeeff", "Laptop", true}},
      {"vault_replica_setup_v1", ReplicaSetupPayload{kKeyDid, "ffeeddccbbaa99887766554433221100", "", false}},
      {"vault_replica_enroll_v1", ReplicaEnrollPayload{{filled(100)}}},
      {"hosted_share_open_v1", HostedShareOpenPayload{"share-id", "credential", "A title"}},
      {"hosted_share_open_v1", HostedShareOpenPayload{"share-id", "custom-slug", std::nullopt}},
      {"inline_share_blob_v1", InlineShareBlobPayload{{filled(1)}}},
      {"inline_share_blob_v1", InlineShareBlobPayload{{filled(65536 - 31)}}},  // the largest with these headers
      {"issuance_ttl_proof_v1", IssuanceTtlProofPayload{{filled(300)}}},
      {"pxp_session_v2", PxpBootstrapPayload{filled(72)}},
      {"lan_sync_session_v1", lanOffer()},
      {"lan_sync_session_v1", lanWithCode},
      {"replica_sync_session_v1", syncOffer()},
      {"replica_sync_session_v1", syncFull},
      {"replica_sync_session_v1", syncEmptyReplicaId},
  };
  for (const auto& c : kCases) {
    MessageEnvelope e = withPayload(c.action, c.payload);
    // Sixteen bytes of id and eight of expiry join the usual seven, which makes 31 bytes around
    // the payload. The largest inline share in the table, 65536 - 31 = 65505 bytes, therefore
    // fills the frame to exactly 65536; another header field here would push it over the limit.
    e.correlationId = kUuid2;
    e.expiresAt = 1;
    expectRoundTrip(e, c.action);
    // A payload length of 0 reads as no payload for every action.
    MessageEnvelope bare;
    // No payload is set at all, as opposed to an empty one. The encoder accepts this for these
    // actions even though most of their codecs would refuse an empty payload.
    bare.action = c.action;
    expectRoundTrip(bare, std::string(c.action) + " without payload");
  }
}

// Walks the registry itself, so an action added there is tested for decoding and for its trailer
// rule without a new case. The fixed count at the end then has to be raised by hand.
TEST(MessageWire, EveryActionCodeAndTrailerRule) {
  std::set<int> codes;
  for (const auto& info : vaultMessageActions()) {
    // Collecting the codes in a set exposes duplicates: two rows sharing a code would leave fewer
    // than the 24 distinct values expected below.
    codes.insert(info.code);
    const Bytes empty = frameOf(info.code, {});
    EXPECT_EQ(decodeMessageWire(empty).action, info.action);
    EXPECT_EQ(decodeMessageWire(empty).payload, std::nullopt);
    // Bit 32 announces a trailer, and the three bytes appended next are its text: length 1, then
    // 's'. Where the action does not allow a trailer, the flag must be named as the error, not the
    // extra bytes.
    Bytes signedFrame = frameOf(info.code, {}, 32);
    signedFrame.insert(signedFrame.end(), {0, 1, 's'});
    if (info.trailerAllowed) {
      EXPECT_EQ(decodeMessageWire(signedFrame).inboxEnvelopeSignature, "s") << info.action;
    } else {
      EXPECT_EQ(wireErrorOf([&] { decodeMessageWire(signedFrame); }),
                fmt::format("Unsupported trailer flags 0x20 for action {}.", info.action));
    }
    // Bits 64 and 128 have no meaning in version 6 and are refused for actions with and without a
    // trailer. Bit 1 is set as well but no id follows, so an error about the flags proves that
    // they are checked before the header fields are read. The message names only the offending
    // bit: 0x40, not 0x41.
    for (const std::uint8_t bit : {64, 128}) {
      EXPECT_EQ(wireErrorOf([&] { decodeMessageWire(frameOf(info.code, {}, bit | 1)); }),
                fmt::format("Unsupported trailer flags 0x{:x} for action {}.", bit, info.action));
    }
  }
  // A trailer that is announced but has length zero reads as no signature instead of an empty one.
  Bytes emptySignature = frameOf(1, {}, 32);
  emptySignature.insert(emptySignature.end(), {0, 0});
  EXPECT_EQ(decodeMessageWire(emptySignature).inboxEnvelopeSignature, std::nullopt);
  EXPECT_EQ(codes.size(), 24u);
  EXPECT_FALSE(codes.count(5));
  // The legacy action counts as an inbox action but has no registry row. A true result from
  // isInboxAction is therefore no promise that the action can be framed.
  EXPECT_TRUE(isInboxAction("legacy_release_available"));
  EXPECT_EQ(findVaultMessageAction("legacy_release_available"), nullptr);
}

TEST(MessageWire, SizeLimits) {
  // A frame of exactly 65,536 bytes decodes; one more is refused.
  const std::size_t boxFor64k = 65536 - 7;
  // The payload is 65536 - 7 = 65529 bytes, and together with the surrounding bytes it reaches the
  // limit exactly.
  const Bytes largest = frameOf(9, filled(boxFor64k));
  ASSERT_EQ(largest.size(), 65536u);
  EXPECT_EQ(encodeMessageWire(decodeMessageWire(largest)), largest);
  Bytes tooLarge = largest;
  tooLarge.push_back(0);
  EXPECT_EQ(wireErrorOf([&] { decodeMessageWire(tooLarge); }), "Message wire frame exceeds 64 KiB limit.");
  // The payload may have 65,535 bytes (as long as the frame fits), never 65,536.
  EXPECT_EQ(wireErrorOf([] { encodeMessageWire(withPayload("inline_share_blob_v1", InlineShareBlobPayload{{filled(65535)}})); }),
            "Message wire frame exceeds 64 KiB limit.");
  // Two limits are in play, and the payload's comes first. At 65535 bytes the u16 length still
  // fits, but the frame would be 65542 bytes, so the frame error is reported. At 65536 the length
  // itself no longer fits, and the payload error appears.
  EXPECT_EQ(wireErrorOf([] { encodeMessageWire(withPayload("inline_share_blob_v1", InlineShareBlobPayload{{filled(65536)}})); }),
            "Action payload exceeds maximum length.");
  // A JSON body of exactly 65,535 bytes fits the string; the payload is then 65,537 bytes.
  std::string pad(65535 - std::string(R"({"pad":""})").size(), 'p');
  // Without padding the object is 10 characters long, so pad has 65525. The text's own u16 length
  // can express the resulting 65535 bytes, but those two length bytes bring the payload to 65537,
  // which the outer length cannot.
  EXPECT_EQ(wireErrorOf([&] {
              encodeMessageWire(withPayload("contact_profile_push_v1",
                                            inboxBody("contact_profile_push_v1", {{"pad", pad}})));
            }),
            "Action payload exceeds maximum length.");
  // The largest JSON body that fits a 65,536-byte frame.
  pad.resize(65536 - 7 - 2 - std::string(R"({"pad":""})").size());
  const Bytes fullFrame =
      encodeMessageWire(withPayload("contact_profile_push_v1", inboxBody("contact_profile_push_v1", {{"pad", pad}})));
  // The frame adds up as 7 + 2 + 10 + 65517 = 65536. Reaching the full size shows that the unknown
  // "pad" key is written out; it is the reader that filters this body's keys.
  EXPECT_EQ(fullFrame.size(), 65536u);
  EXPECT_NO_THROW(decodeMessageWire(fullFrame));  // the body's unknown key is dropped on reading
}

// The check is only a quick sort by leading bytes. A frame without any payload qualifies, and
// input that is too short or of another version gives false instead of throwing.
TEST(MessageWire, IsPxpSessionWire) {
  EXPECT_TRUE(isPxpSessionWire(frameOf(25, {})));
  EXPECT_FALSE(isPxpSessionWire(frameOf(7, {})));
  EXPECT_FALSE(isPxpSessionWire(Bytes{0x4F, 0x42, 6, 0}));
  EXPECT_FALSE(isPxpSessionWire(Bytes{0x4F, 0x42, 5, 0, 25}));
}

TEST(MessageWire, InboxMessageConversion) {
  InboxMessage message;
  message.id = kUuid;
  message.messageType = "feed_archive_v1";
  message.recipientDid = kKeyDid;
  message.senderDid = kPeerDid;
  message.expiresAt = 5;
  message.preview = MessagePreview{"note", std::nullopt, std::nullopt, std::nullopt};
  message.envelope = inboxBody("feed_archive_v1", {{"feedId", "f"}, {"publisherKeyDid", kKeyDid}, {"archivedAt", 7}});
  // The signature starts on the inner envelope. Conversion moves it to the outer field and clears
  // the inner one, and decoding mirrors it back, which is why the message at the end of the full
  // circle equals this one again.
  message.envelope->signature = "sig";

  const MessageEnvelope e = inboxMessageToWireEnvelope(message);
  EXPECT_EQ(e.inboxEnvelopeSignature, "sig");
  EXPECT_EQ(std::get<InboxEnvelope>(*e.payload).signature, std::nullopt);
  EXPECT_EQ(wireEnvelopeToInboxMessage(decodeMessageWire(encodeMessageWire(e))), message);

  MessageEnvelope noId = e;
  noId.correlationId.reset();
  // Without a correlation id the conversion makes up a new random one, so converting the same
  // envelope twice gives two different message ids. Code that must recognise a repeated message
  // cannot rely on the id in that case.
  const InboxMessage fresh = wireEnvelopeToInboxMessage(noId);
  EXPECT_EQ(fresh.id.size(), 36u);
  EXPECT_NE(fresh.id, wireEnvelopeToInboxMessage(noId).id);
}

// Every error text, and what causes it.
TEST(MessageWire, ErrorTexts) {
  // Returns a closure that owns the finished bytes and decodes them only when called. The decoding
  // must not happen while the table is being filled, or its exception would escape before
  // wireErrorOf could catch it.
  const auto decodePayloadBytes = [](std::uint8_t code, const std::function<void(WireWriter&)>& fill) {
    WireWriter w;
    fill(w);
    return [code, bytes = w.build()] { decodeMessageWire(frameOf(code, bytes)); };
  };
  // Copies the envelope into the closure for the same delayed run, so envelopes built from
  // temporaries stay valid until the table is walked.
  const auto encode = [](MessageEnvelope e) { return [e] { encodeMessageWire(e); }; };
  const auto encodeBody = [&](const char* action, json body) { return encode(withPayload(action, inboxBody(action, std::move(body)))); };
  // A slice without syncKind and lastSeq. The cases built on it break one further field and expect
  // that field's error, so these two may be missing when writing.
  const json slice = {{"issuanceId", kUuid}, {"programId", kUuid2}, {"delegationId", kUuid3},
                      {"programKind", "points"}, {"issuanceStatus", "active"}};
  // Writes a slice payload up to, but not including, the grant flag byte. The three parameters are
  // wire codes, so a case can go past the end of an enumeration: program kinds and statuses run
  // from 0 to 4, and sync kinds are 0 and 1.
  const auto sliceHead = [](WireWriter& w, std::uint8_t kind, std::uint8_t programKind, std::uint8_t status) {
    w.pushU8(0);
    w.pushUuid(kUuid);
    w.pushUuid(kUuid2);
    w.pushUuid(kUuid3);
    w.pushU8(kind);
    w.pushU64(1);
    w.pushU8(programKind);
    w.pushU8(0);
    w.pushU8(status);
    w.pushU8(0);
  };
  // Stops before the pairing-code length, which a case may append. The nonce is filled to its
  // stated length, so 15 gives a well-formed field that breaks only the 16 to 32 byte rule.
  const auto lanHead = [](WireWriter& w, std::string url, std::uint8_t nonceLength) {
    w.pushUtf8(url);
    w.pushUuid(kUuid);
    w.pushUtf8(kKeyDid);
    w.pushU8(nonceLength);
    w.pushBytes(filled(nonceLength));
    w.pushUtf8("x");
    w.pushUtf8("y");
  };
  // The invite inside is valid with its own version 2; only the outer envelope version is wrong.
  // The two version numbers are independent.
  MessageEnvelope v2 = withPayload("contact_invite_v2", ContactInvitePayload{2, kKeyDid, kPeerDid, {}});
  v2.v = 2;
  MessageEnvelope signedInvite = withPayload("contact_invite_v2", ContactInvitePayload{2, kKeyDid, kPeerDid, {}});
  signedInvite.inboxEnvelopeSignature = "s";
  MessageEnvelope unregistered;
  unregistered.action = "legacy_release_available";
  MessageEnvelope manyLabels = withPayload("contact_invite_v2", ContactInvitePayload{2, kKeyDid, kPeerDid, {}});
  manyLabels.preview = MessagePreview{{}, {}, {}, std::vector<std::string>(256, "l")};
  // The payload is a complete hosted share with id "a", no category and no title, and its length
  // says 6. The extra zero added next lies outside that length, so the payload codec succeeds and
  // the frame check has to notice the leftover byte.
  Bytes trailing = frameOf(7, Bytes{0, 1, 'a', 0, 0, 0});
  trailing.push_back(0);
  Bytes afterSignature = frameOf(1, {}, 32);
  afterSignature.insert(afterSignature.end(), {0, 1, 's', 0});
  InboxMessage notInbox;
  notInbox.messageType = "contact_invite_v2";
  InboxMessage noEnvelope;
  noEnvelope.messageType = "asset_share_pending";
  // Encoding this would succeed, since a recipient is optional on the wire. It is the conversion
  // to an inbox message that insists on one.
  MessageEnvelope noRecipient = withPayload("asset_share_pending", inboxBody("asset_share_pending", json::object()));
  ReplicaSyncSessionPayload badRole = syncOffer();
  badRole.role = 2;
  ReplicaSyncSessionPayload syncShortNonce = syncOffer();
  syncShortNonce.serverNonce = filled(15);
  ReplicaSyncSessionPayload syncNoKey = syncOffer();
  syncNoKey.keyDid.clear();
  ReplicaSyncSessionPayload syncNoEph = syncOffer();
  syncNoEph.ephPubY.clear();
  // Starts from a valid offer and lets the case spoil one field, so the expected text can be
  // traced to that field alone.
  const auto lanWith = [](const std::function<void(LanSyncSessionPayload&)>& change) {
    LanSyncSessionPayload offer = lanOffer();
    change(offer);
    return withPayload("lan_sync_session_v1", offer);
  };

  const struct {
    const char* label;
    std::function<void()> run;
    std::string error;
  } kCases[] = {
      // envelope and frame
      {"envelope v2", encode(v2), "Unsupported message envelope version."},
      {"payload 65,536", encode(withPayload("issuance_ttl_proof_v1", IssuanceTtlProofPayload{{filled(65536)}})),
       "Action payload exceeds maximum length."},
      {"frame above 64 KiB", [] { decodeMessageWire(filled(65537)); }, "Message wire frame exceeds 64 KiB limit."},
      {"four bytes", [] { decodeMessageWire(Bytes{0x4F, 0x42, 6, 0}); }, "Message wire payload is too short."},
      {"magic", [] { decodeMessageWire(toBytes("OCxxxxx")); }, "Invalid message wire magic."},
      {"version", [] { decodeMessageWire(Bytes{0x4F, 0x42, 5, 0, 7, 0, 0}); }, "Unsupported message wire version."},
      {"length past end", [] { decodeMessageWire(Bytes{0x4F, 0x42, 6, 0, 7, 0, 9, 1}); },
       "Action payload length exceeds remaining frame bytes."},
      {"truncated payload", decodePayloadBytes(7, [](WireWriter& w) { w.pushU16(9); }), "Invalid action payload."},
      {"trailing byte", [&] { decodeMessageWire(trailing); }, "Message wire frame has trailing bytes."},
      {"byte after signature", [&] { decodeMessageWire(afterSignature); }, "Message wire frame has trailing bytes."},
      {"unregistered action", encode(unregistered), "Unregistered vault message action: legacy_release_available"},
      {"code 5", [] { decodeMessageWire(frameOf(5, {})); }, "Unsupported wire action code: 5"},
      {"code 26", [] { decodeMessageWire(frameOf(26, {})); }, "Unsupported wire action code: 26"},
      {"code 0", [] { decodeMessageWire(frameOf(0, {})); }, "Unsupported wire action code: 0"},
      {"signature on an invite", encode(signedInvite), "Unsupported trailer flags 0x20 for action contact_invite_v2."},
      {"short header field", [] { decodeMessageWire(Bytes{0x4F, 0x42, 6, 1, 7, 0, 0}); }, "Unexpected end of wire payload."},
      {"bad correlation id", [] {
         // No payload is set, which is allowed, so the malformed id is the only thing that can
         // fail.
         MessageEnvelope e;
         e.action = "hosted_share_open_v1";
         e.correlationId = "not-a-uuid";
         encodeMessageWire(e);
       }, "Invalid correlation id."},
      // inbox message conversion
      {"not inbox", [&] { inboxMessageToWireEnvelope(notInbox); }, "Not an inbox message envelope."},
      {"not inbox (wire)", [] { wireEnvelopeToInboxMessage(decodeMessageWire(frameOf(7, {}))); },
       "Not an inbox message envelope."},
      {"no envelope", [&] { inboxMessageToWireEnvelope(noEnvelope); }, "Inbox message is missing payload."},
      {"no payload (wire)", [] { wireEnvelopeToInboxMessage(decodeMessageWire(frameOf(1, {}))); },
       "Inbox message is missing payload."},
      {"no recipient", [&] { wireEnvelopeToInboxMessage(noRecipient); }, "Inbox message is missing recipient DID."},
      // family keys
      {"inbox family", encode(withPayload("asset_share_pending", HostedShareOpenPayload{"x"})),
       "Inbox action payload is missing envelope."},
      {"invite family", encode(withPayload("contact_invite_v2", HostedShareOpenPayload{"x"})),
       "Contact invite payload is missing invite."},
      {"setup family", encode(withPayload("vault_replica_setup_v1", HostedShareOpenPayload{"x"})),
       "Replica setup payload is missing replicaSetup."},
      {"enroll family", encode(withPayload("vault_replica_enroll_v1", InlineShareBlobPayload{{filled(3)}})),
       "Replica enroll payload is missing replicaEnroll."},
      {"hosted family", encode(withPayload("hosted_share_open_v1", ContactInvitePayload{})),
       "Hosted share open payload is missing hostedShareOpen."},
      {"inline family", encode(withPayload("inline_share_blob_v1", ReplicaEnrollPayload{{filled(3)}})),
       "Inline share blob payload is missing inlineShareBlob."},
      {"pxp family", encode(withPayload("pxp_session_v2", InlineShareBlobPayload{{filled(72)}})),
       "PXP session payload is missing pxpBootstrap."},
      {"lan family", encode(withPayload("lan_sync_session_v1", syncOffer())),
       "LAN sync session payload is missing lanSyncSession."},
      {"sync family", encode(withPayload("replica_sync_session_v1", lanOffer())),
       "Replica sync session payload is missing replicaSyncSession."},
      {"ttl family", encode(withPayload("issuance_ttl_proof_v1", InlineShareBlobPayload{{filled(3)}})),
       "Issuance TTL proof payload is missing issuanceTtlProof."},
      {"payload for an unframed action", encode(withPayload("legacy_release_available", InboxEnvelope{})),
       "Unsupported action: legacy_release_available"},
      {"payload for an unknown action", encode(withPayload("nope", InboxEnvelope{})), "Unsupported action: nope"},
      // payload codecs
      {"preview labels", encode(manyLabels), "Too many preview field labels."},
      {"field ids", encodeBody("presentation_sign_request",
                               {{"requestId", kUuid}, {"assetId", kUuid}, {"fieldIds", std::vector<std::string>(256, "f")}}),
       "Too many presentation field ids."},
      {"iv length", encodeBody("program_redeem_ack_v1", merged({{"threadId", kUuid}, {"issuanceId", kUuid}},
                                                               merged(v2vTexts(), {{"v2vIv", util::base64Encode(filled(256))}}))),
       "Invalid v2v IV length."},
      {"salt length", encodeBody("program_redeem_ack_v1", merged({{"threadId", kUuid}, {"issuanceId", kUuid}},
                                                                 merged(v2vTexts(), {{"v2vSalt", util::base64Encode(filled(256))}}))),
       "Invalid v2v salt length."},
      {"issue kind (write)", encodeBody("issuance_issue_v1", {{"issuanceId", kUuid}, {"programKind", "gold"}}),
       "Invalid program kind in issuance issue payload."},
      {"issue kind (read)", decodePayloadBytes(8, [](WireWriter& w) {
         // Code 5 is the first past "custom", which is 4. The bytes after it are still written, so
         // the error comes from the code and not from a payload that ends early.
         w.pushU8(0);
         w.pushUuid(kUuid);
         w.pushU8(5);
         w.pushU8(0);
         w.pushU64(0);
       }), "Invalid program kind in issuance issue payload."},
      {"slice kind (write)", encodeBody("program_slice_sync_v1", merged(slice, {{"programKind", "gold"}})),
       "Invalid program kind in slice sync payload."},
      {"slice kind (read)", decodePayloadBytes(12, [&](WireWriter& w) { sliceHead(w, 0, 9, 0); }),
       "Invalid program kind in slice sync payload."},
      {"sync kind", decodePayloadBytes(12, [&](WireWriter& w) { sliceHead(w, 2, 0, 0); }), "Invalid program slice sync kind."},
      {"status (read)", decodePayloadBytes(12, [&](WireWriter& w) { sliceHead(w, 0, 0, 5); }),
       "Invalid issuance status in slice sync payload."},
      {"status (write)", encodeBody("program_slice_sync_v1", merged(slice, {{"issuanceStatus", "lost"}})),
       "Invalid issuance status."},
      {"scope (write)", encodeBody("program_slice_sync_v1", merged(slice, {{"verifierKeyDid", kKeyDid},
                                                                             {"delegationScopes", {"fly"}}})),
       "Invalid delegation scope."},
      {"too many scopes", encodeBody("program_slice_sync_v1",
                                     merged(slice, {{"verifierKeyDid", kKeyDid},
                                                    {"delegationScopes", std::vector<std::string>(256, "redeem")}})),
       "Too many delegation scopes."},
      {"count above 2^53 - 1", decodePayloadBytes(8, [](WireWriter& w) {
         // 2^53 is the first count refused, one above the 2^53 - 1 that InboxBodiesRoundTrip
         // carries through. Beyond that point a double, which a JSON reader may use for numbers,
         // no longer holds every integer exactly.
         w.pushU8(0);
         w.pushUuid(kUuid);
         w.pushU8(0);
         w.pushU8(0);
         w.pushU64(9007199254740992ull);
       }), "Invalid action payload."},
      {"feed json", decodePayloadBytes(18, [](WireWriter& w) { w.pushUtf8("[1]"); }), "Invalid feed inbox payload."},
      {"feed not json", decodePayloadBytes(18, [](WireWriter& w) { w.pushUtf8("{"); }), "Invalid feed inbox payload."},
      {"feed number as text", decodePayloadBytes(16, [](WireWriter& w) {
         // The field is there, but as the text "1" instead of a number, and is reported as
         // missing. A reader does not convert between the two.
         w.pushUtf8(R"({"feedId":"f","feedTitle":"t","subscriberKeyDid":"k","subscriberPeerDid":"p","threadId":"t","createdAt":"1"})");
       }), "Feed payload is missing createdAt."},
      {"feed blank text", decodePayloadBytes(21, [](WireWriter& w) {
         // Two spaces count as a missing text, so feed fields are tested for being blank and not
         // merely for being empty.
         w.pushUtf8(R"({"feedId":"  ","publisherKeyDid":"k","archivedAt":1})");
       }), "Feed payload is missing feedId."},
      {"invite version", encode(withPayload("contact_invite_v2", ContactInvitePayload{1, kKeyDid, kPeerDid, {}})),
       "Unsupported contact invite version."},
      {"invite DIDs", encode(withPayload("contact_invite_v2", ContactInvitePayload{2, kKeyDid, "", {}})),
       "Contact invite is missing DID fields."},
      {"invite DIDs (read)", decodePayloadBytes(3, [](WireWriter& w) {
         // The same DID rule is checked when reading as when writing, because a frame need not
         // come from this encoder. The final zero length stands for no signature.
         w.pushUtf8("");
         w.pushUtf8(kPeerDid);
         w.pushU16(0);
       }), "Contact invite is missing DID fields."},
      {"setup fields", encode(withPayload("vault_replica_setup_v1", ReplicaSetupPayload{"", "00", "n", false})),
       "Replica setup is missing required fields."},
      {"setup salt", encode(withPayload("vault_replica_setup_v1", ReplicaSetupPayload{kKeyDid, "0011", "n", false})),
       "Replica setup salt must be 16 bytes."},
      {"setup sync byte", decodePayloadBytes(4, [](WireWriter& w) {
         // The salt is 16 raw bytes on the wire without a length, although the struct holds it as
         // 32 hex digits. The last byte is a strict boolean: 2 is refused and not taken as true.
         w.pushUtf8(kKeyDid);
         w.pushBytes(filled(16));
         w.pushUtf8("n");
         w.pushU8(2);
       }), "Replica setup syncEnabled must be 0 or 1."},
      {"enroll box", encode(withPayload("vault_replica_enroll_v1", ReplicaEnrollPayload{})),
       "Replica enroll is missing CbfBox bytes."},
      {"hosted id", encode(withPayload("hosted_share_open_v1", HostedShareOpenPayload{})),
       "Hosted share open is missing relayShareId."},
      {"hosted id (read)", decodePayloadBytes(7, [](WireWriter& w) { w.pushBytes(Bytes{0, 0, 0, 0, 0}); }),
       "Hosted share open is missing relayShareId."},
      {"inline box", encode(withPayload("inline_share_blob_v1", InlineShareBlobPayload{})),
       "Inline share blob is missing CbfBox bytes."},
      {"ttl box", encode(withPayload("issuance_ttl_proof_v1", IssuanceTtlProofPayload{})),
       "Issuance TTL proof is missing CbfBox bytes."},
      {"pxp 71", encode(withPayload("pxp_session_v2", PxpBootstrapPayload{filled(71)})),
       "PXP bootstrap must be exactly 72 bytes."},
      {"pxp 73 (read)", [] { decodeMessageWire(frameOf(25, filled(73))); }, "PXP bootstrap must be exactly 72 bytes."},
      {"pairing 5 digits", encode(lanWith([](auto& o) { o.pairingCode = "12345"; })),
       "LAN sync pairing code must be 6–8 digits."},
      {"pairing 9 digits (read)", decodePayloadBytes(10, [&](WireWriter& w) {
         // The pairing code is sent as plain digits behind a one-byte length, unlike the
         // u16-length texts before it. Nine digits are one more than the longest code allowed.
         lanHead(w, "http://h", 16);
         w.pushU8(9);
         w.pushBytes(asBytes("123456789"));
       }), "LAN sync pairing code must be 6–8 digits."},
      {"pairing letter", encode(lanWith([](auto& o) { o.pairingCode = "12345a"; })),
       "LAN sync pairing code must be decimal digits only."},
      {"lan nonce", encode(lanWith([](auto& o) { o.serverNonce = filled(33); })), "LAN sync serverNonce must be 16–32 bytes."},
      {"lan nonce (read)", decodePayloadBytes(10, [&](WireWriter& w) { lanHead(w, "http://h", 15); }),
       "LAN sync serverNonce must be 16–32 bytes."},
      {"lan key", encode(lanWith([](auto& o) { o.keyDid.clear(); })), "LAN sync session is missing keyDid."},
      {"lan ephemeral", encode(lanWith([](auto& o) { o.ephPubX.clear(); })),
       "LAN sync session is missing ephemeral public coordinates."},
      {"sync role", encode(withPayload("replica_sync_session_v1", badRole)),
       "Replica sync session role must be 0 (host) or 1 (joiner)."},
      {"sync nonce", encode(withPayload("replica_sync_session_v1", syncShortNonce)),
       "Replica sync serverNonce must be 16–32 bytes."},
      {"sync key", encode(withPayload("replica_sync_session_v1", syncNoKey)), "Replica sync session is missing keyDid."},
      {"sync ephemeral", encode(withPayload("replica_sync_session_v1", syncNoEph)),
       "Replica sync session is missing ephemeral public coordinates."},
      // LAN base address
      {"lan url", encode(lanWith([](auto& o) { o.httpBaseUrl = "not a url"; })), "Invalid LAN sync base URL."},
      {"lan https", encode(lanWith([](auto& o) { o.httpBaseUrl = "https://h"; })), "LAN sync requires http:// URLs only."},
      {"lan credentials", encode(lanWith([](auto& o) { o.httpBaseUrl = "http://u:p@h"; })),
       "LAN sync URL must not include credentials."},
      {"lan path", encode(lanWith([](auto& o) { o.httpBaseUrl = "http://h/sync"; })), "LAN sync URL must not include a path."},
      {"lan path (read)", decodePayloadBytes(10, [&](WireWriter& w) { lanHead(w, "http://h/x", 16); }),
       "LAN sync URL must not include a path."},
      // enumerations
      {"kind from code", [] { programKindFromCode(5); }, "Invalid program kind in issuance message."},
      {"scopes json", [] { parseDelegationScopesJson("[\"redeem\""); }, "Invalid delegation scopes JSON."},
      {"scopes array", [] { parseDelegationScopesJson("{}"); }, "Delegation scopes must be a JSON array."},
      {"scopes scope", [] { parseDelegationScopesJson("[\"redeem\",\"fly\"]"); },
       "Delegation scopes contain an invalid scope."},
  };
  for (const auto& c : kCases) EXPECT_EQ(wireErrorOf(c.run), c.error) << c.label;

  // Reading a grant: its flag byte, then the scope codes.
  const auto grantFrame = [&](std::uint8_t flag, std::uint8_t scope) {
    // Appends a grant to a slice head. The flag and the scope are parameters, so the calls below
    // can move each of them one past its last valid value: flag 2, and scope 3 where "verify_ttl"
    // is 2.
    WireWriter w;
    sliceHead(w, 0, 0, 0);
    w.pushU8(flag);
    Bytes body = w.build();
    WireWriter g;
    g.pushUtf8(kKeyDid);
    g.pushU8(1);
    g.pushU8(scope);
    g.pushU8(0);
    g.pushU64(0);
    const Bytes grant = g.build();
    body.insert(body.end(), grant.begin(), grant.end());
    return frameOf(12, body);
  };
  EXPECT_NO_THROW(decodeMessageWire(grantFrame(1, 2)));
  // A grant no writer makes (no scopes, or a blank verifier) is refused rather than read half.
  WireWriter noScopes;
  sliceHead(noScopes, 0, 0, 0);
  noScopes.pushU8(1);
  noScopes.pushUtf8(kKeyDid);
  noScopes.pushU8(0);
  noScopes.pushU8(0);
  noScopes.pushU64(0);
  // The grant has a flag of 1 and a verifier but a scope count of 0, and is otherwise complete, so
  // the refusal is about the empty list and not about bytes running out.
  EXPECT_EQ(wireErrorOf([&] { decodeMessageWire(frameOf(12, noScopes.build())); }), "Invalid action payload.");
  EXPECT_EQ(wireErrorOf([&] { decodeMessageWire(grantFrame(2, 0)); }), "Invalid delegation grant flag.");
  EXPECT_EQ(wireErrorOf([&] { decodeMessageWire(grantFrame(1, 3)); }), "Invalid delegation scope in slice sync payload.");
}

TEST(MessageWire, LanOfferMayEndBeforeThePairingCode) {
  const Bytes full = encodeMessageWire(withPayload("lan_sync_session_v1", lanOffer()));
  // An offer may stop right after the second coordinate, and the missing length byte then means no
  // pairing code.
  Bytes shortened = full;
  shortened.pop_back();  // the pairing-code length byte
  // Offset 6 is the low byte of the payload length, which has to shrink with the payload or the
  // frame would claim a byte it lacks. The length here goes from 111 to 110. Adjusting the low
  // byte alone is enough as long as it is not zero, so a longer offer in lanOffer could require a
  // borrow from offset 5.
  shortened[6] = static_cast<std::uint8_t>(shortened[6] - 1);
  const MessageEnvelope e = decodeMessageWire(shortened);
  EXPECT_EQ(*lanSyncSessionFromPayload(e.action, e.payload), lanOffer());
}

// Codes are positions in the name arrays, so "custom" is 4 and code 2 is "redemption". Reordering
// or inserting a name would change the meaning of frames already written. Names are matched with
// their case, and parsed scopes keep the order of the text, not that of the array.
TEST(MessageWire, EnumerationHelpers) {
  EXPECT_TRUE(isProgramKind("pass"));
  EXPECT_FALSE(isProgramKind("Pass"));
  EXPECT_TRUE(isIssuanceStatus("superseded"));
  EXPECT_EQ(programKindCode("custom"), 4);
  EXPECT_EQ(programKindFromCode(2), "redemption");
  EXPECT_EQ(parseDelegationScopesJson(R"(["verify_ttl","sync_slices"])"),
            (std::vector<std::string>{"verify_ttl", "sync_slices"}));
  EXPECT_EQ(serializeDelegationScopes({"redeem"}), R"(["redeem"])");
}

}  // namespace
}  // namespace obx::core::codec
