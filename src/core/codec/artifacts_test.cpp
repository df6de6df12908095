// Program and feed artifacts: every artifact through its writer and reader (or, for those the vault
// only reads, from bytes laid out by hand), trailing optional fields present and absent, the
// refusals with their texts and classes, the signing strings and the TTL proof's wire frame.
#include <gtest/gtest.h>

#include <functional>

#include "core/codec/artifacts.h"
#include "core/codec/cbf_box.h"
#include "core/codec/codec_test_support.h"
#include "core/codec/message_wire.h"

namespace obx::core::codec {
namespace {

// Ids are spelled as lowercase canonical UUID text because records travel as 16 raw bytes per id
// and are compared as strings after reading; another spelling of the same id would come back
// different and fail the equality checks.
constexpr const char* kId1 = "11111111-2222-4333-8444-555555555555";
constexpr const char* kId2 = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kId3 = "01234567-89ab-4cde-8f01-23456789abcd";
constexpr const char* kDid = "did:key:zDnaeArtifactIssuer";

// Positional initialisers follow the member order of the struct, so reordering fields there
// silently moves values here where types match. Every optional is filled with non-empty text,
// since an empty one would be written as absent and read back unequal. Tests reset the ones they
// want missing.
IssuanceIssueArtifact issueArtifact() {
  return {kId1, 3, "EXT-1", kDid, 1700000000123, {1, 2, 3}, "prog-1", "membership-card", "Gym"};
}
// The negative pointsDebit makes the round trip cover the sign of the i64. The lengths of kDid,
// the holder text and "r-9" also feed the byte offsets worked out in OptionalFieldEdges, so change
// them together.
ProgramRedeemArtifact redeemArtifact() { return {kId1, kId2, kDid, "did:key:zHolder", 1700000000000, "r-9", -5, kId3}; }
FeedEntryArtifact entryArtifact() {
  return {kId1, kId2, kDid, "Y2lwaGVy", 1700000000999, "c2ln", "text/markdown", 4096};
}

// One artifact the vault writes: its bytes and a check that they read back to the same record.
struct RoundTrip {
  const char* name;
  // Yields fresh bytes on each call from the record held inside the closure.
  std::function<Bytes()> encode;
  // Returns false when the record read differs, but lets the reader's exception through, which is
  // how the same check also serves the refusal cases.
  std::function<bool(ByteView)> readsBack;
};

// Erases the artifact type so that different records fit in one table. T is deduced from the
// writer, the reader and the value alike, so a mismatched trio does not compile. Both closures
// capture by copy and therefore outlive the locals of the caller; the name is kept as a bare
// pointer and must be a string literal or live as long.
template <typename T>
RoundTrip roundTrip(const char* name, Bytes (*enc)(const T&), T (*dec)(ByteView), T value) {
  return {name, [=] { return enc(value); }, [=](ByteView b) { return dec(b) == value; }};
}

std::vector<RoundTrip> writtenArtifacts() {
  IssuanceIssueArtifact bare = issueArtifact();
  // Reset rather than set to empty text: the writer stores both as absent, but only nullopt equals
  // what the reader returns.
  bare.programId.reset();
  bare.categoryTemplateSlug.reset();
  bare.programDisplayName.reset();
  FeedSubscribeAckArtifact ack{kId1, kDid, "wrapped", kId2, 1700000000000, std::nullopt};
  FeedSubscribeAckArtifact ackWithChannel = ack;
  ackWithChannel.feedRelayChannelId = kId3;
  ProgramRedeemArtifact noRef = redeemArtifact();
  noRef.redeemRef.reset();
  noRef.pointsDebit.reset();
  FeedEntryArtifact plainEntry = entryArtifact();
  plainEntry.contentType.reset();
  plainEntry.estimatedBytes.reset();
  return {
      roundTrip("IssuanceIssueArtifact", encodeIssuanceIssueArtifact, decodeIssuanceIssueArtifact, issueArtifact()),
      roundTrip("IssuanceIssueArtifact without optionals", encodeIssuanceIssueArtifact, decodeIssuanceIssueArtifact, bare),
      roundTrip("ProgramSliceSyncArtifact", encodeProgramSliceSyncArtifact, decodeProgramSliceSyncArtifact,
                ProgramSliceSyncArtifact{kId1, kDid, kId2, 1, 42, {9, 8, 7}}),
      roundTrip("ProgramRedeemArtifact", encodeProgramRedeemArtifact, decodeProgramRedeemArtifact, redeemArtifact()),
      roundTrip("ProgramRedeemArtifact without optionals", encodeProgramRedeemArtifact, decodeProgramRedeemArtifact, noRef),
      roundTrip("ProgramRedeemAckArtifact", encodeProgramRedeemAckArtifact, decodeProgramRedeemAckArtifact,
                ProgramRedeemAckArtifact{kId1, kId2, kDid, 2, 3, 77}),
      roundTrip("ProgramRedeemAckArtifact accepted", encodeProgramRedeemAckArtifact, decodeProgramRedeemAckArtifact,
                ProgramRedeemAckArtifact{kId1, kId2, kDid, 0, std::nullopt, 78}),
      roundTrip("IssuanceTtlProofArtifact", encodeIssuanceTtlProofArtifact, decodeIssuanceTtlProofArtifact,
                IssuanceTtlProofArtifact{kId1, std::nullopt, "did:key:zHolder", 1000, 61000, Bytes(16, 0xab)}),
      roundTrip("FeedSubscribeRequestArtifact", encodeFeedSubscribeRequestArtifact, decodeFeedSubscribeRequestArtifact,
                FeedSubscribeRequestArtifact{kId1, "News \xe2\x9c\x93", "did:key:zSub", "did:peer:2.Ez", kId2, 5}),
      roundTrip("FeedSubscribeAckArtifact", encodeFeedSubscribeAckArtifact, decodeFeedSubscribeAckArtifact, ack),
      roundTrip("FeedSubscribeAckArtifact with channel", encodeFeedSubscribeAckArtifact,
                decodeFeedSubscribeAckArtifact, ackWithChannel),
      roundTrip("FeedEntryArtifact", encodeFeedEntryArtifact, decodeFeedEntryArtifact, entryArtifact()),
      roundTrip("FeedEntryArtifact without optionals", encodeFeedEntryArtifact, decodeFeedEntryArtifact, plainEntry),
      roundTrip("FeedArchiveArtifact", encodeFeedArchiveArtifact, decodeFeedArchiveArtifact,
                FeedArchiveArtifact{kId1, kDid, 1700000000000, "c2ln"}),
  };
}

// "FeedEntryArtifact without optionals" names FeedEntryArtifact.
std::string artifactName(const char* caseName) {
  // The first word of a case name must be the exact name used in the reader's messages. With no
  // space, find returns npos and substr keeps the whole text.
  const std::string name = caseName;
  return name.substr(0, name.find(' '));
}

TEST(Artifacts, WrittenArtifactsReadBack) {
  for (const auto& c : writtenArtifacts()) {
    const Bytes bytes = c.encode();
    // Stops the test here if nothing was written, because the next check and the version change
    // below index byte 0.
    ASSERT_FALSE(bytes.empty()) << c.name;
    EXPECT_EQ(bytes[0], kArtifactVersion) << c.name;
    EXPECT_TRUE(c.readsBack(bytes)) << c.name;
    // One byte more is named by the artifact; every cut short is a truncation.
    Bytes extra = bytes;
    // This is refused even after absent trailing optionals because their markers are always
    // written. If the writer left them out, the added 0 would be read as an absent marker and no
    // error would follow.
    extra.push_back(0);
    EXPECT_EQ(classifiedError([&] { (void)c.readsBack(extra); }),
              "CbfBoxError: Trailing bytes in " + artifactName(c.name) + ".")
        << c.name;
    Bytes version2 = bytes;
    version2[0] = 2;
    EXPECT_EQ(classifiedError([&] { (void)c.readsBack(version2); }),
              "CbfBoxError: Unsupported " + artifactName(c.name) + " version.")
        << c.name;
    // Half the length falls inside the mandatory fields of each record. A cut just before the
    // trailing optionals would not do, as it reads as an earlier revision: the full issue record
    // is 103 bytes with its optionals starting at 70, and the cut is at 51.
    EXPECT_EQ(classifiedError([&] { (void)c.readsBack(ByteView(bytes).first(bytes.size() / 2)); }),
              "CbfBinaryError: Unexpected end of payload blob.")
        << c.name;
  }
}

// Artifacts other vaults write: laid out here field by field as their publisher would.
TEST(Artifacts, ReadOnlyArtifacts) {
  // Ids go in as 16 bytes with no length before them, unlike the texts. Building the bytes by hand
  // pins the field order independently of the writers, whose mistakes a round trip could hide if
  // the reader shared them.
  const auto uuid = [](CbfWriter& w, const char* id) { w.pushUuid(uuidToBytes(id)); };
  CbfWriter revoke;
  revoke.pushU8(1);
  uuid(revoke, kId1);
  uuid(revoke, kId2);
  revoke.pushUtf8WithU16Len(kDid);
  revoke.pushU64(123);
  revoke.pushUtf8WithU16Len("sig");
  EXPECT_EQ(decodeFeedEntryRevokeArtifact(revoke.build()), (FeedEntryRevokeArtifact{kId1, kId2, kDid, 123, "sig"}));

  CbfWriter rotation;
  rotation.pushU8(1);
  uuid(rotation, kId1);
  rotation.pushUtf8WithU16Len(kDid);
  rotation.pushU32(7);
  rotation.pushUtf8WithU16Len("wrapped");
  rotation.pushU64(456);
  EXPECT_EQ(decodeFeedKeyRotationArtifact(rotation.build()), (FeedKeyRotationArtifact{kId1, kDid, 7, "wrapped", 456}));

  CbfWriter subRevoke;
  subRevoke.pushU8(1);
  uuid(subRevoke, kId1);
  subRevoke.pushUtf8WithU16Len(kDid);
  subRevoke.pushUtf8WithU16Len("did:key:zSub");
  subRevoke.pushU64(789);
  subRevoke.pushUtf8WithU16Len("sig");
  Bytes subBytes = subRevoke.build();
  EXPECT_EQ(decodeFeedSubscriptionRevokeArtifact(subBytes),
            (FeedSubscriptionRevokeArtifact{kId1, kDid, "did:key:zSub", 789, "sig"}));
  // These records are not in the round-trip table, so the trailing byte check is made here.
  subBytes.push_back(0);
  EXPECT_EQ(classifiedError([&] { decodeFeedSubscriptionRevokeArtifact(subBytes); }),
            "CbfBoxError: Trailing bytes in FeedSubscriptionRevokeArtifact.");
}

TEST(Artifacts, OptionalFieldEdges) {
  // An issue written without its three trailing optionals ends in three absent markers, and a
  // record of an earlier revision that stops after holderPayload still reads.
  IssuanceIssueArtifact bare = issueArtifact();
  bare.programId.reset();
  // Empty text takes the same path as nullopt, so this field must also end up as a single 0
  // marker.
  bare.categoryTemplateSlug = "";
  bare.programDisplayName.reset();
  const Bytes written = encodeIssuanceIssueArtifact(bare);
  ASSERT_GE(written.size(), 3u);
  EXPECT_EQ(Bytes(written.end() - 3, written.end()), (Bytes{0, 0, 0}));
  // Dropping the three markers leaves the record ending right after holderPayload; the reader
  // finds no bytes left and leaves the fields unset instead of reporting truncation.
  const IssuanceIssueArtifact older = decodeIssuanceIssueArtifact(ByteView(written).first(written.size() - 3));
  EXPECT_FALSE(older.programId || older.categoryTemplateSlug || older.programDisplayName);

  FeedSubscribeAckArtifact ack{kId1, kDid, "wrapped", kId2, 5, std::nullopt};
  Bytes ackBytes = encodeFeedSubscribeAckArtifact(ack);
  ASSERT_EQ(ackBytes.back(), 0);
  // The last byte is the presence marker of feedRelayChannelId. Without it the record is still
  // complete, while a marker that is there must be 0 or 1, as the next case shows.
  EXPECT_FALSE(decodeFeedSubscribeAckArtifact(ByteView(ackBytes).first(ackBytes.size() - 1)).feedRelayChannelId);
  ackBytes.back() = 2;
  EXPECT_EQ(classifiedError([&] { decodeFeedSubscribeAckArtifact(ackBytes); }),
            "CbfBoxError: Invalid optional UUID present flag.");

  ProgramRedeemArtifact emptyRef = redeemArtifact();
  emptyRef.redeemRef = "";
  const ProgramRedeemArtifact readRef = decodeProgramRedeemArtifact(encodeProgramRedeemArtifact(emptyRef));
  // The empty text comes back as nullopt, not as "". Reading -5 afterwards shows the reader is
  // still aligned on the field that follows.
  EXPECT_FALSE(readRef.redeemRef);
  EXPECT_EQ(readRef.pointsDebit, -5);

  // Each strict presence byte of 2 names its kind.
  struct Flag {
    const char* kind;
    // Assigns a fresh copy of valid bytes before changing one of them, so no case sees the damage
    // of another.
    std::function<void(Bytes&)> corrupt;
    std::function<void(ByteView)> decode;
  };
  const Bytes redeemBytes = encodeProgramRedeemArtifact(redeemArtifact());
  const Bytes ackBytes2 = encodeProgramRedeemAckArtifact({kId1, kId2, kDid, 2, 1, 3});
  const Bytes entryBytes = encodeFeedEntryArtifact(entryArtifact());
  // Version, two ids, two length-prefixed texts and redeemAt come first: 1 + 16 + 16 + 2 + 27 + 2
  // + 15 + 8 = 87.
  const std::size_t redeemRefAt = 1 + 16 + 16 + 2 + std::string(kDid).size() + 2 + 15 + 8;
  // Skips the presence byte, the uint16 length and the three bytes of "r-9": 87 + 6 = 93.
  const std::size_t pointsAt = redeemRefAt + 1 + 2 + 3;
  // One more byte than the texts need, for ackStatus, gives 63.
  const std::size_t reasonAt = 1 + 16 + 16 + 2 + std::string(kDid).size() + 1;
  // Counted from the end, where a present estimatedBytes takes one presence byte and four value
  // bytes: 107 - 5 = 102.
  const std::size_t estimatedAt = entryBytes.size() - 5;
  // Steps back over the 13 text bytes, the length and the presence byte itself: 102 - 16 = 86.
  const std::size_t contentTypeAt = estimatedAt - 1 - 2 - std::string("text/markdown").size();
  const Flag flags[] = {
      {"UTF-8", [&](Bytes& b) { b = redeemBytes; b[redeemRefAt] = 2; }, [](ByteView b) { decodeProgramRedeemArtifact(b); }},
      {"i64", [&](Bytes& b) { b = redeemBytes; b[pointsAt] = 2; }, [](ByteView b) { decodeProgramRedeemArtifact(b); }},
      {"u8", [&](Bytes& b) { b = ackBytes2; b[reasonAt] = 2; }, [](ByteView b) { decodeProgramRedeemAckArtifact(b); }},
      {"u32", [&](Bytes& b) { b = entryBytes; b[estimatedAt] = 2; }, [](ByteView b) { decodeFeedEntryArtifact(b); }},
      {"UTF-8", [&](Bytes& b) { b = entryBytes; b[contentTypeAt] = 2; }, [](ByteView b) { decodeFeedEntryArtifact(b); }},
  };
  for (const auto& f : flags) {
    Bytes bytes;
    f.corrupt(bytes);
    EXPECT_EQ(classifiedError([&] { f.decode(bytes); }),
              std::string("CbfBoxError: Invalid optional ") + f.kind + " present flag.")
        << f.kind;
  }
}

TEST(Artifacts, WriterRefusals) {
  // One byte short. The nonce has no length on the wire, so the writer has to enforce the size; a
  // reader would simply run out of bytes.
  IssuanceTtlProofArtifact proof{kId1, std::nullopt, "did:key:zHolder", 1, 2, Bytes(15, 1)};
  EXPECT_EQ(classifiedError([&] { encodeIssuanceTtlProofArtifact(proof); }),
            "CbfBoxError: IssuanceTtlProof nonce must be 16 bytes.");
  FeedEntryArtifact badId = entryArtifact();
  // Ids are kept as plain strings in the record, so a malformed one is only noticed when the
  // writer converts it to 16 bytes.
  badId.entryId = "not-a-uuid";
  EXPECT_EQ(classifiedError([&] { encodeFeedEntryArtifact(badId); }), "CbfBoxError: Invalid UUID.");
}

TEST(Artifacts, SigningStrings) {
  const std::string s = feedEntrySigningString(kId1, kId2, "Y2lwaGVy", 1700000000999);
  EXPECT_EQ(s, std::string(kId1) + kId2 + "Y2lwaGVy" + "1700000000999");
  EXPECT_EQ(s.size(), 36u + 36u + 8u + 13u);
  // The word before the time is part of the signed text, as in the two checks below. Changing it,
  // or adding a separator, would make existing signatures fail to verify.
  EXPECT_EQ(feedEntryRevokeSigningString(kId1, kId2, 5), std::string(kId1) + kId2 + "revoke5");
  EXPECT_EQ(feedSubscriptionRevokeSigningString(kId1, "did:key:zSub", 6), std::string(kId1) + "did:key:zSubsubscription_revoke6");
  EXPECT_EQ(feedArchiveSigningString(kId1, 7), std::string(kId1) + "archive7");
}

TEST(Artifacts, TtlProofWireFrame) {
  // A new key each run changes the signature, so the frame is compared with the box just sealed
  // and not with fixed bytes.
  const crypto::PrivateKey signer = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  CbfSealOptions options;
  options.payloadKind = kBoxPayloadIssuanceTtlProof;
  options.sign = CbfSigner{signer, "did:key:zHolder"};
  const Bytes artifact = encodeIssuanceTtlProofArtifact({kId1, "EXT", "did:key:zHolder", 1, 2, Bytes(16, 7)});
  const Bytes box = sealCbfBox(createCbfCrypto(), artifact, options);
  const Bytes frame = encodeIssuanceTtlProofWireFrame(box);
  // The header is 2 + 1 + 1 + 1 + 2 = 7 bytes. The first five are compared next; the length is
  // exercised by the general message reader, which must accept this directly written frame.
  ASSERT_EQ(frame.size(), 7 + box.size());
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{'O', 'B', 6, 0, 13}));

  const MessageEnvelope read = decodeMessageWire(frame);
  EXPECT_EQ(read.action, "issuance_ttl_proof_v1");
  const auto* payload = issuanceTtlProofFromPayload(read.action, read.payload);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->cbfBoxBytes, box);

  // The limit counts the header: 505 + 7 = 512 passes and 506 + 7 = 513 is refused. The filler is
  // no real box, which the frame writer accepts because it does not parse the contents.
  EXPECT_EQ(encodeIssuanceTtlProofWireFrame(Bytes(505, 1)).size(), 512u);
  for (std::size_t size : {std::size_t{506}, std::size_t{600}})
    EXPECT_EQ(classifiedError([&] { encodeIssuanceTtlProofWireFrame(Bytes(size, 1)); }),
              "CbfBoxError: Issuance TTL proof wire frame exceeds 512 B limit.")
        << size;
}

}  // namespace
}  // namespace obx::core::codec
