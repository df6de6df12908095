// Program and feed artifacts: the small typed records that membership programs and encrypted feeds
// exchange between vaults, each sealed in a signed, plain, standalone box whose payload kind names
// it (kBoxPayloadIssuanceIssue .. kBoxPayloadFeedSubscriptionRevoke).
//
// Every record is big-endian and begins with its version byte, 1. UUID: 16 bytes; text: uint16
// length and UTF-8; times: uint64 milliseconds. opt-X: a strict presence byte (0 absent, 1 present)
// and the value; writers treat an absent value, an empty text or id as absent. Fields in order:
//
//   IssuanceIssueArtifact (7)        issuanceId UUID, programKind u8, externalRef opt-text,
//                                    issuerKeyDid text, lastUpdatedAt u64, holderPayload (u32 length
//                                    and bytes), programId opt-text*, categoryTemplateSlug opt-text*,
//                                    programDisplayName opt-text*
//   ProgramSliceSyncArtifact (8)     issuanceId UUID, issuerKeyDid text, delegationId UUID,
//                                    syncKind u8, lastSeq u64, slicePayload (u32 length and bytes)
//   ProgramRedeemArtifact (9)        threadId UUID, issuanceId UUID, verifierKeyDid text,
//                                    holderKeyDid text, redeemAt u64, redeemRef opt-text,
//                                    pointsDebit opt-i64, delegationId UUID
//   ProgramRedeemAckArtifact (10)    threadId UUID, issuanceId UUID, issuerKeyDid text, ackStatus u8,
//                                    rejectionReason opt-u8, updatedLastSeq u64
//   IssuanceTtlProofArtifact (11)    issuanceId UUID, externalRef opt-text, holderKeyDid text,
//                                    iat u64, exp u64, nonce (16 bytes, no length)
//   FeedSubscribeRequestArtifact (12) feedId UUID, feedTitle text, subscriberKeyDid text,
//                                    subscriberPeerDid text, threadId UUID, createdAt u64
//   FeedSubscribeAckArtifact (13)    feedId UUID, publisherKeyDid text, wrappedContentKey text,
//                                    threadId UUID, createdAt u64, feedRelayChannelId opt-uuid*
//   FeedEntryArtifact (14)           feedId UUID, entryId UUID, publisherKeyDid text,
//                                    encryptedPayload text, publishedAt u64, signature text,
//                                    contentType opt-text, estimatedBytes opt-u32
//   FeedEntryRevokeArtifact (15)     feedId UUID, entryId UUID, publisherKeyDid text, revokedAt u64,
//                                    signature text
//   FeedKeyRotationArtifact (16)     feedId UUID, publisherKeyDid text, rotationSeq u32,
//                                    wrappedContentKey text, rotatedAt u64
//   FeedArchiveArtifact (17)         feedId UUID, publisherKeyDid text, archivedAt u64, signature text
//   FeedSubscriptionRevokeArtifact (18) feedId UUID, publisherKeyDid text, subscriberKeyDid text,
//                                    revokedAt u64, signature text
//
// (*) trailing optional fields of later revisions: read only while bytes remain, always written.
//
// Readers fail with "Unsupported <Name> version.", "Invalid optional <kind> present flag." and
// "Trailing bytes in <Name>." (CbfBoxError); truncation is the CbfBinaryError "Unexpected end of
// payload blob.". Codes (programKind, syncKind, ackStatus, rejectionReason) are returned as read:
// their receivers decide what an unknown code means. The vault reads entry revocations, key
// rotations and subscription revocations but never writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/cbf.h"

namespace obx::core::codec {

inline constexpr std::uint8_t kArtifactVersion = 1;
inline constexpr std::size_t kTtlProofNonceBytes = 16;
inline constexpr std::size_t kTtlProofWireFrameMaxBytes = 512;

struct IssuanceIssueArtifact {
  std::string issuanceId;
  std::uint8_t programKind = 0;
  std::optional<std::string> externalRef;
  std::string issuerKeyDid;
  std::uint64_t lastUpdatedAt = 0;
  Bytes holderPayload;
  std::optional<std::string> programId;
  std::optional<std::string> categoryTemplateSlug;
  std::optional<std::string> programDisplayName;
  bool operator==(const IssuanceIssueArtifact&) const = default;
};

struct ProgramSliceSyncArtifact {
  std::string issuanceId;
  std::string issuerKeyDid;
  std::string delegationId;
  std::uint8_t syncKind = 0;
  std::uint64_t lastSeq = 0;
  Bytes slicePayload;
  bool operator==(const ProgramSliceSyncArtifact&) const = default;
};

struct ProgramRedeemArtifact {
  std::string threadId;
  std::string issuanceId;
  std::string verifierKeyDid;
  std::string holderKeyDid;
  std::uint64_t redeemAt = 0;
  std::optional<std::string> redeemRef;
  std::optional<std::int64_t> pointsDebit;
  std::string delegationId;
  bool operator==(const ProgramRedeemArtifact&) const = default;
};

struct ProgramRedeemAckArtifact {
  std::string threadId;
  std::string issuanceId;
  std::string issuerKeyDid;
  std::uint8_t ackStatus = 0;
  std::optional<std::uint8_t> rejectionReason;
  std::uint64_t updatedLastSeq = 0;
  bool operator==(const ProgramRedeemAckArtifact&) const = default;
};

struct IssuanceTtlProofArtifact {
  std::string issuanceId;
  std::optional<std::string> externalRef;
  std::string holderKeyDid;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
  Bytes nonce;  // exactly 16 bytes
  bool operator==(const IssuanceTtlProofArtifact&) const = default;
};

struct FeedSubscribeRequestArtifact {
  std::string feedId;
  std::string feedTitle;
  std::string subscriberKeyDid;
  std::string subscriberPeerDid;
  std::string threadId;
  std::uint64_t createdAt = 0;
  bool operator==(const FeedSubscribeRequestArtifact&) const = default;
};

struct FeedSubscribeAckArtifact {
  std::string feedId;
  std::string publisherKeyDid;
  std::string wrappedContentKey;
  std::string threadId;
  std::uint64_t createdAt = 0;
  std::optional<std::string> feedRelayChannelId;
  bool operator==(const FeedSubscribeAckArtifact&) const = default;
};

struct FeedEntryArtifact {
  std::string feedId;
  std::string entryId;
  std::string publisherKeyDid;
  std::string encryptedPayload;
  std::uint64_t publishedAt = 0;
  std::string signature;
  std::optional<std::string> contentType;
  std::optional<std::uint32_t> estimatedBytes;
  bool operator==(const FeedEntryArtifact&) const = default;
};

struct FeedEntryRevokeArtifact {
  std::string feedId;
  std::string entryId;
  std::string publisherKeyDid;
  std::uint64_t revokedAt = 0;
  std::string signature;
  bool operator==(const FeedEntryRevokeArtifact&) const = default;
};

struct FeedKeyRotationArtifact {
  std::string feedId;
  std::string publisherKeyDid;
  std::uint32_t rotationSeq = 0;
  std::string wrappedContentKey;
  std::uint64_t rotatedAt = 0;
  bool operator==(const FeedKeyRotationArtifact&) const = default;
};

struct FeedArchiveArtifact {
  std::string feedId;
  std::string publisherKeyDid;
  std::uint64_t archivedAt = 0;
  std::string signature;
  bool operator==(const FeedArchiveArtifact&) const = default;
};

struct FeedSubscriptionRevokeArtifact {
  std::string feedId;
  std::string publisherKeyDid;
  std::string subscriberKeyDid;
  std::uint64_t revokedAt = 0;
  std::string signature;
  bool operator==(const FeedSubscriptionRevokeArtifact&) const = default;
};

Bytes encodeIssuanceIssueArtifact(const IssuanceIssueArtifact& artifact);
IssuanceIssueArtifact decodeIssuanceIssueArtifact(ByteView bytes);
Bytes encodeProgramSliceSyncArtifact(const ProgramSliceSyncArtifact& artifact);
ProgramSliceSyncArtifact decodeProgramSliceSyncArtifact(ByteView bytes);
Bytes encodeProgramRedeemArtifact(const ProgramRedeemArtifact& artifact);
ProgramRedeemArtifact decodeProgramRedeemArtifact(ByteView bytes);
Bytes encodeProgramRedeemAckArtifact(const ProgramRedeemAckArtifact& artifact);
ProgramRedeemAckArtifact decodeProgramRedeemAckArtifact(ByteView bytes);
// "IssuanceTtlProof nonce must be 16 bytes." before anything is written.
Bytes encodeIssuanceTtlProofArtifact(const IssuanceTtlProofArtifact& artifact);
IssuanceTtlProofArtifact decodeIssuanceTtlProofArtifact(ByteView bytes);
Bytes encodeFeedSubscribeRequestArtifact(const FeedSubscribeRequestArtifact& artifact);
FeedSubscribeRequestArtifact decodeFeedSubscribeRequestArtifact(ByteView bytes);
Bytes encodeFeedSubscribeAckArtifact(const FeedSubscribeAckArtifact& artifact);
FeedSubscribeAckArtifact decodeFeedSubscribeAckArtifact(ByteView bytes);
Bytes encodeFeedEntryArtifact(const FeedEntryArtifact& artifact);
FeedEntryArtifact decodeFeedEntryArtifact(ByteView bytes);
// Revocations, key rotations and subscription revocations are only received by this program; their
// writers serve the tests and tools that play the publisher.
Bytes encodeFeedEntryRevokeArtifact(const FeedEntryRevokeArtifact& artifact);
FeedEntryRevokeArtifact decodeFeedEntryRevokeArtifact(ByteView bytes);
Bytes encodeFeedKeyRotationArtifact(const FeedKeyRotationArtifact& artifact);
FeedKeyRotationArtifact decodeFeedKeyRotationArtifact(ByteView bytes);
Bytes encodeFeedArchiveArtifact(const FeedArchiveArtifact& artifact);
FeedArchiveArtifact decodeFeedArchiveArtifact(ByteView bytes);
Bytes encodeFeedSubscriptionRevokeArtifact(const FeedSubscriptionRevokeArtifact& artifact);
FeedSubscriptionRevokeArtifact decodeFeedSubscriptionRevokeArtifact(ByteView bytes);

// The texts the publisher signs (UTF-8, ECDSA P-256 / SHA-256): the parts joined with nothing
// between them, numbers in decimal, ids as canonical UUID texts.
std::string feedEntrySigningString(const std::string& feedId, const std::string& entryId,
                                   const std::string& encryptedPayload, std::uint64_t publishedAt);
std::string feedEntryRevokeSigningString(const std::string& feedId, const std::string& entryId,
                                         std::uint64_t revokedAt);
std::string feedSubscriptionRevokeSigningString(const std::string& feedId, const std::string& subscriberKeyDid,
                                                std::uint64_t revokedAt);
std::string feedArchiveSigningString(const std::string& feedId, std::uint64_t archivedAt);

// The message wire frame of a TTL proof, written directly: "OB", version 6, flags 0, action code 13
// (issuance_ttl_proof_v1), uint16 payload length, the box. "Issuance TTL proof wire frame exceeds
// 512 B limit." when the frame would be longer than 512 bytes.
Bytes encodeIssuanceTtlProofWireFrame(ByteView cbfBoxBytes);

}  // namespace obx::core::codec
