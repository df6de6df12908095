/*
 * Turns the artifact structs into versioned byte strings and back. Each encoder passes a lambda to
 * writeArtifact, which gives it a writer that has already put down the version byte; each decoder
 * makes an ArtifactReader, which checks that byte, reads the fields and ends with a check that
 * nothing is left over. The bytes carry no field names or tags, so the order of calls is the
 * format, and an encoder and its decoder must change together. The signing strings and the wire
 * frame for the TTL proof stand apart at the end.
 */
#include "core/codec/artifacts.h"

#include <fmt/format.h>

#include "core/codec/cbf_box.h"
#include "core/codec/message_wire.h"

namespace obx::core::codec {
namespace {

constexpr std::uint8_t kTtlProofActionCode = 13;  // issuance_ttl_proof_v1
// Two magic bytes, one each for version, flags and action, and two for the length: 2 + 1 + 1 + 1 +
// 2 = 7.
constexpr std::size_t kWireFrameHeaderBytes = 7;  // magic, version, flags, action, u16 length

// A thin layer over CbfWriter with short names, so an encoder reads as the list of its fields in
// wire order. The constructor writes the version, so an encoder cannot leave it out.
class ArtifactWriter {
 public:
  ArtifactWriter() { w_.pushU8(kArtifactVersion); }
  // Stored as the 16 raw bytes and not as text, without a length; the reader takes a fixed 16.
  void uuid(const std::string& text) { w_.pushUuid(uuidToBytes(text)); }
  // The length is a u16, which limits a text to 65535 bytes, counted in UTF-8 and not in
  // characters.
  void text(const std::string& text) { w_.pushUtf8WithU16Len(text); }
  void u8(std::uint8_t value) { w_.pushU8(value); }
  void u32(std::uint32_t value) { w_.pushU32(value); }
  void u64(std::uint64_t value) { w_.pushU64(value); }
  // Writes no length, so the reader must know the count from elsewhere; use lengthPrefixed for
  // data of varying size.
  void bytes(ByteView value) { w_.pushBytes(value); }
  void lengthPrefixed(ByteView value) { w_.pushLengthPrefixedBytesU32(value); }
  void optText(const std::optional<std::string>& value) { w_.pushOptionalUtf8(value, Presence::Strict); }
  void optUuid(const std::optional<std::string>& value) { w_.pushOptionalUuid(value, Presence::Strict); }
  void optU8(const std::optional<std::uint8_t>& value) {
    // Widened to the type the writer takes while absence is kept, so a present 0 and a missing
    // value stay different in the bytes.
    w_.pushOptionalU8(value ? std::optional<std::uint64_t>(*value) : std::nullopt);
  }
  void optU32(const std::optional<std::uint32_t>& value) {
    w_.pushOptionalU32(value ? std::optional<std::uint64_t>(*value) : std::nullopt);
  }
  void optI64(const std::optional<std::int64_t>& value) { w_.pushOptionalI64(value); }
  Bytes take() { return w_.take(); }

 private:
  CbfWriter w_;
};

// Every failure of an artifact writer is the box's error class, whatever part of CBF found it.
template <typename Fill>
Bytes writeArtifact(Fill fill) {
  // The writer's constructor, the conversions inside fill and take all run within the try, so a
  // CbfBinaryError from any of them is turned into a CbfBoxError with the same message.
  try {
    ArtifactWriter w;
    fill(w);
    return w.take();
  } catch (const CbfBinaryError& e) {
    throw CbfBoxError(e.what());
  }
}

// The counterpart of ArtifactWriter. Each call moves the position forward, so fields must be read
// in the order they were written. Its own checks throw CbfBoxError; there is no conversion as in
// writeArtifact, so an error thrown by CbfReader reaches the decoder's caller with its own type.
class ArtifactReader {
 public:
  // Keeps only the pointer to the name, so it must outlive the reader; the decoders pass string
  // literals.
  ArtifactReader(ByteView bytes, const char* name) : r_(bytes), name_(name) {
    if (r_.readU8() != kArtifactVersion) throw CbfBoxError(fmt::format("Unsupported {} version.", name_));
  }
  std::string uuid() { return uuidFromBytes(r_.readBytes(16)); }
  std::string text() { return r_.readUtf8WithU16Len(); }
  std::uint8_t u8() { return r_.readU8(); }
  std::uint32_t u32() { return r_.readU32(); }
  std::uint64_t u64() { return r_.readU64(); }
  // Copies the bytes out, so a decoded artifact does not depend on the caller's buffer.
  Bytes bytes(std::size_t count) { return toBytes(r_.readBytes(count)); }
  Bytes lengthPrefixed() { return toBytes(r_.readLengthPrefixedBytesU32()); }
  // The flag is read first and the value only when it is 1, so an absent field takes up a single
  // byte.
  std::optional<std::string> optText() { return present("UTF-8") ? std::optional(text()) : std::nullopt; }
  std::optional<std::string> optUuid() { return present("UUID") ? std::optional(uuid()) : std::nullopt; }
  std::optional<std::uint8_t> optU8() { return present("u8") ? std::optional(u8()) : std::nullopt; }
  std::optional<std::uint32_t> optU32() { return present("u32") ? std::optional(u32()) : std::nullopt; }
  std::optional<std::int64_t> optI64() { return present("i64") ? std::optional(r_.readI64()) : std::nullopt; }
  // Tells a decoder whether optional fields at the tail are there at all.
  bool more() const { return r_.remaining() > 0; }
  // Must be the last call of a decoder: bytes left over mean that the input does not have this
  // layout.
  void end() const {
    if (r_.remaining() != 0) throw CbfBoxError(fmt::format("Trailing bytes in {}.", name_));
  }

 private:
  static Bytes toBytes(ByteView view) { return Bytes(view.begin(), view.end()); }
  bool present(const char* kind) {
    const std::uint8_t flag = r_.readU8();
    // Only 0 and 1 are accepted; treating other values as present would give one artifact several
    // byte forms.
    if (flag > 1) throw CbfBoxError(fmt::format("Invalid optional {} present flag.", kind));
    return flag == 1;
  }
  CbfReader r_;
  const char* name_;
};

}  // namespace

Bytes encodeIssuanceIssueArtifact(const IssuanceIssueArtifact& a) {
  return writeArtifact([&](ArtifactWriter& w) {
    w.uuid(a.issuanceId);
    w.u8(a.programKind);
    w.optText(a.externalRef);
    w.text(a.issuerKeyDid);
    w.u64(a.lastUpdatedAt);
    w.lengthPrefixed(a.holderPayload);
    // The encoder writes the three tail fields each time, at least as flags: with none of them
    // set, the artifact ends in three zero bytes.
    w.optText(a.programId);
    w.optText(a.categoryTemplateSlug);
    w.optText(a.programDisplayName);
  });
}

IssuanceIssueArtifact decodeIssuanceIssueArtifact(ByteView bytes) {
  ArtifactReader r(bytes, "IssuanceIssueArtifact");
  IssuanceIssueArtifact a;
  a.issuanceId = r.uuid();
  a.programKind = r.u8();
  a.externalRef = r.optText();
  a.issuerKeyDid = r.text();
  a.lastUpdatedAt = r.u64();
  a.holderPayload = r.lengthPrefixed();
  // Input may also stop after holderPayload or after any of the tail fields. Bytes that end with
  // programId leave the other two absent, while a flag of 0 gives the same result for a field that
  // is there. This works only at the tail, so a further field of this kind has to go after the
  // last one.
  if (r.more()) a.programId = r.optText();
  if (r.more()) a.categoryTemplateSlug = r.optText();
  if (r.more()) a.programDisplayName = r.optText();
  r.end();
  return a;
}

Bytes encodeProgramSliceSyncArtifact(const ProgramSliceSyncArtifact& a) {
  return writeArtifact([&](ArtifactWriter& w) {
    w.uuid(a.issuanceId);
    w.text(a.issuerKeyDid);
    w.uuid(a.delegationId);
    w.u8(a.syncKind);
    w.u64(a.lastSeq);
    // Carries its length although it is the last field, so the end check can tell a complete
    // payload from one with bytes after it.
    w.lengthPrefixed(a.slicePayload);
  });
}

ProgramSliceSyncArtifact decodeProgramSliceSyncArtifact(ByteView bytes) {
  ArtifactReader r(bytes, "ProgramSliceSyncArtifact");
  ProgramSliceSyncArtifact a;
  a.issuanceId = r.uuid();
  a.issuerKeyDid = r.text();
  a.delegationId = r.uuid();
  a.syncKind = r.u8();
  a.lastSeq = r.u64();
  a.slicePayload = r.lengthPrefixed();
  r.end();
  return a;
}

Bytes encodeProgramRedeemArtifact(const ProgramRedeemArtifact& a) {
  return writeArtifact([&](ArtifactWriter& w) {
    w.uuid(a.threadId);
    w.uuid(a.issuanceId);
    w.text(a.verifierKeyDid);
    w.text(a.holderKeyDid);
    w.u64(a.redeemAt);
    // The two optional fields stand before delegationId, so their flag bytes can never be left
    // out; the decoder reads them without asking more().
    w.optText(a.redeemRef);
    // Signed and optional: an absent debit is not the same as a debit of 0.
    w.optI64(a.pointsDebit);
    w.uuid(a.delegationId);
  });
}

ProgramRedeemArtifact decodeProgramRedeemArtifact(ByteView bytes) {
  ArtifactReader r(bytes, "ProgramRedeemArtifact");
  ProgramRedeemArtifact a;
  a.threadId = r.uuid();
  a.issuanceId = r.uuid();
  a.verifierKeyDid = r.text();
  a.holderKeyDid = r.text();
  a.redeemAt = r.u64();
  a.redeemRef = r.optText();
  a.pointsDebit = r.optI64();
  a.delegationId = r.uuid();
  r.end();
  return a;
}

Bytes encodeProgramRedeemAckArtifact(const ProgramRedeemAckArtifact& a) {
  return writeArtifact([&](ArtifactWriter& w) {
    w.uuid(a.threadId);
    w.uuid(a.issuanceId);
    w.text(a.issuerKeyDid);
    w.u8(a.ackStatus);
    // Written whatever ackStatus says; the codec does not tie the two together, so a rule between
    // them is for the caller to keep.
    w.optU8(a.rejectionReason);
    w.u64(a.updatedLastSeq);
  });
}

ProgramRedeemAckArtifact decodeProgramRedeemAckArtifact(ByteView bytes) {
  ArtifactReader r(bytes, "ProgramRedeemAckArtifact");
  ProgramRedeemAckArtifact a;
  a.threadId = r.uuid();
  a.issuanceId = r.uuid();
  a.issuerKeyDid = r.text();
  a.ackStatus = r.u8();
  a.rejectionReason = r.optU8();
  a.updatedLastSeq = r.u64();
  r.end();
  return a;
}

Bytes encodeIssuanceTtlProofArtifact(const IssuanceTtlProofArtifact& a) {
  // The nonce goes out without a length, so its size is checked first. One of 17 bytes would
  // otherwise be written without complaint and show up only in the decoder, as trailing bytes.
  if (a.nonce.size() != kTtlProofNonceBytes) throw CbfBoxError("IssuanceTtlProof nonce must be 16 bytes.");
  return writeArtifact([&](ArtifactWriter& w) {
    w.uuid(a.issuanceId);
    w.optText(a.externalRef);
    w.text(a.holderKeyDid);
    w.u64(a.iat);
    w.u64(a.exp);
    w.bytes(a.nonce);
  });
}

IssuanceTtlProofArtifact decodeIssuanceTtlProofArtifact(ByteView bytes) {
  ArtifactReader r(bytes, "IssuanceTtlProofArtifact");
  IssuanceTtlProofArtifact a;
  a.issuanceId = r.uuid();
  a.externalRef = r.optText();
  a.holderKeyDid = r.text();
  a.iat = r.u64();
  a.exp = r.u64();
  // Takes the same constant the encoder checks against, so the two sides cannot drift apart.
  a.nonce = r.bytes(kTtlProofNonceBytes);
  r.end();
  return a;
}

Bytes encodeFeedSubscribeRequestArtifact(const FeedSubscribeRequestArtifact& a) {
  return writeArtifact([&](ArtifactWriter& w) {
    // Both ids are fixed at 16 bytes, while the three texts between them carry their own lengths,
    // so the position of threadId depends on them.
    w.uuid(a.feedId);
    w.text(a.feedTitle);
    w.text(a.subscriberKeyDid);
    w.text(a.subscriberPeerDid);
    w.uuid(a.threadId);
    w.u64(a.createdAt);
  });
}

FeedSubscribeRequestArtifact decodeFeedSubscribeRequestArtifact(ByteView bytes) {
  ArtifactReader r(bytes, "FeedSubscribeRequestArtifact");
  FeedSubscribeRequestArtifact a;
  a.feedId = r.uuid();
  a.feedTitle = r.text();
  a.subscriberKeyDid = r.text();
  a.subscriberPeerDid = r.text();
  a.threadId = r.uuid();
  a.createdAt = r.u64();
  r.end();
  return a;
}

Bytes encodeFeedSubscribeAckArtifact(const FeedSubscribeAckArtifact& a) {
  return writeArtifact([&](ArtifactWriter& w) {
    w.uuid(a.feedId);
    w.text(a.publisherKeyDid);
    w.text(a.wrappedContentKey);
    w.uuid(a.threadId);
    w.u64(a.createdAt);
    // Last on purpose: the decoder accepts input that ends before this field.
    w.optUuid(a.feedRelayChannelId);
  });
}

FeedSubscribeAckArtifact decodeFeedSubscribeAckArtifact(ByteView bytes) {
  ArtifactReader r(bytes, "FeedSubscribeAckArtifact");
  FeedSubscribeAckArtifact a;
  a.feedId = r.uuid();
  a.publisherKeyDid = r.text();
  a.wrappedContentKey = r.text();
  a.threadId = r.uuid();
  a.createdAt = r.u64();
  // Absent in two ways, input that stops after createdAt or a flag of 0; both leave the field
  // empty.
  if (r.more()) a.feedRelayChannelId = r.optUuid();
  r.end();
  return a;
}

Bytes encodeFeedEntryArtifact(const FeedEntryArtifact& a) {
  return writeArtifact([&](ArtifactWriter& w) {
    w.uuid(a.feedId);
    w.uuid(a.entryId);
    w.text(a.publisherKeyDid);
    w.text(a.encryptedPayload);
    w.u64(a.publishedAt);
    // The signature is carried as given, neither made nor checked here; feedEntrySigningString
    // builds the text for it.
    w.text(a.signature);
    w.optText(a.contentType);
    w.optU32(a.estimatedBytes);
  });
}

FeedEntryArtifact decodeFeedEntryArtifact(ByteView bytes) {
  ArtifactReader r(bytes, "FeedEntryArtifact");
  FeedEntryArtifact a;
  a.feedId = r.uuid();
  a.entryId = r.uuid();
  a.publisherKeyDid = r.text();
  a.encryptedPayload = r.text();
  a.publishedAt = r.u64();
  a.signature = r.text();
  // Unlike the tail of IssuanceIssueArtifact, these two flags are read without more(), so the
  // encoded entry must include them even when both values are absent.
  a.contentType = r.optText();
  a.estimatedBytes = r.optU32();
  r.end();
  return a;
}

Bytes encodeFeedEntryRevokeArtifact(const FeedEntryRevokeArtifact& a) {
  return writeArtifact([&](ArtifactWriter& w) {
    w.uuid(a.feedId);
    w.uuid(a.entryId);
    w.text(a.publisherKeyDid);
    w.u64(a.revokedAt);
    // Carried as given; the matching text comes from feedEntryRevokeSigningString.
    w.text(a.signature);
  });
}

FeedEntryRevokeArtifact decodeFeedEntryRevokeArtifact(ByteView bytes) {
  ArtifactReader r(bytes, "FeedEntryRevokeArtifact");
  FeedEntryRevokeArtifact a;
  a.feedId = r.uuid();
  a.entryId = r.uuid();
  a.publisherKeyDid = r.text();
  a.revokedAt = r.u64();
  a.signature = r.text();
  r.end();
  return a;
}

Bytes encodeFeedKeyRotationArtifact(const FeedKeyRotationArtifact& a) {
  return writeArtifact([&](ArtifactWriter& w) {
    w.uuid(a.feedId);
    w.text(a.publisherKeyDid);
    // A u32 here, unlike the u64 sequence numbers of the program artifacts; the decoder must read
    // the same width or the fields after it shift.
    w.u32(a.rotationSeq);
    w.text(a.wrappedContentKey);
    w.u64(a.rotatedAt);
  });
}

FeedKeyRotationArtifact decodeFeedKeyRotationArtifact(ByteView bytes) {
  ArtifactReader r(bytes, "FeedKeyRotationArtifact");
  FeedKeyRotationArtifact a;
  a.feedId = r.uuid();
  a.publisherKeyDid = r.text();
  a.rotationSeq = r.u32();
  a.wrappedContentKey = r.text();
  a.rotatedAt = r.u64();
  r.end();
  return a;
}

Bytes encodeFeedArchiveArtifact(const FeedArchiveArtifact& a) {
  return writeArtifact([&](ArtifactWriter& w) {
    w.uuid(a.feedId);
    w.text(a.publisherKeyDid);
    w.u64(a.archivedAt);
    // The text that goes with this signature is built by feedArchiveSigningString from the id and
    // the time alone.
    w.text(a.signature);
  });
}

FeedArchiveArtifact decodeFeedArchiveArtifact(ByteView bytes) {
  ArtifactReader r(bytes, "FeedArchiveArtifact");
  FeedArchiveArtifact a;
  a.feedId = r.uuid();
  a.publisherKeyDid = r.text();
  a.archivedAt = r.u64();
  a.signature = r.text();
  r.end();
  return a;
}

Bytes encodeFeedSubscriptionRevokeArtifact(const FeedSubscriptionRevokeArtifact& a) {
  return writeArtifact([&](ArtifactWriter& w) {
    w.uuid(a.feedId);
    // Publisher and subscriber are both plain texts, so swapping them on one side would still
    // decode, with the two exchanged; keep the order the same in both functions.
    w.text(a.publisherKeyDid);
    w.text(a.subscriberKeyDid);
    w.u64(a.revokedAt);
    w.text(a.signature);
  });
}

FeedSubscriptionRevokeArtifact decodeFeedSubscriptionRevokeArtifact(ByteView bytes) {
  ArtifactReader r(bytes, "FeedSubscriptionRevokeArtifact");
  FeedSubscriptionRevokeArtifact a;
  a.feedId = r.uuid();
  a.publisherKeyDid = r.text();
  a.subscriberKeyDid = r.text();
  a.revokedAt = r.u64();
  a.signature = r.text();
  r.end();
  return a;
}

std::string feedEntrySigningString(const std::string& feedId, const std::string& entryId,
                                   const std::string& encryptedPayload, std::uint64_t publishedAt) {
  // Joined without separators, the time in decimal: "f", "e", "p" and 17 give "fep17". Signer and
  // verifier must build the identical text, so a change of order or number format makes existing
  // signatures fail.
  return feedId + entryId + encryptedPayload + std::to_string(publishedAt);
}

std::string feedEntryRevokeSigningString(const std::string& feedId, const std::string& entryId,
                                         std::uint64_t revokedAt) {
  // The fixed word takes the place of the payload: "f", "e" and 17 give "ferevoke17".
  return feedId + entryId + "revoke" + std::to_string(revokedAt);
}

std::string feedSubscriptionRevokeSigningString(const std::string& feedId, const std::string& subscriberKeyDid,
                                                std::uint64_t revokedAt) {
  // Uses its own word, so for the same feed and time the text differs from that of an entry
  // revocation.
  return feedId + subscriberKeyDid + "subscription_revoke" + std::to_string(revokedAt);
}

std::string feedArchiveSigningString(const std::string& feedId, std::uint64_t archivedAt) {
  // No second id here, as the whole feed is meant: "f" and 17 give "farchive17".
  return feedId + "archive" + std::to_string(archivedAt);
}

Bytes encodeIssuanceTtlProofWireFrame(ByteView cbfBoxBytes) {
  // The limit covers the header too: of the 512 bytes named in the message, 7 are header, which
  // leaves 505 for the box. Checked before anything is written, and a size within it also fits the
  // u16 length below.
  if (kWireFrameHeaderBytes + cbfBoxBytes.size() > kTtlProofWireFrameMaxBytes)
    throw CbfBoxError("Issuance TTL proof wire frame exceeds 512 B limit.");
  WireWriter w;
  w.pushBytes(asBytes(std::string_view("OB")));
  w.pushU8(kMessageWireVersion);
  // The flags byte; no flag is set for this frame.
  w.pushU8(0);
  w.pushU8(kTtlProofActionCode);
  // Counts the box alone, not the header: a box of 120 bytes gives a length of 120 and a frame of
  // 127.
  w.pushU16(cbfBoxBytes.size());
  w.pushBytes(cbfBoxBytes);
  return w.build();
}

}  // namespace obx::core::codec
