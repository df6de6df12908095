// What the backup container, replica batch and batch signature tests share: a batch with a row of
// every kind, a container assembled section by section, and the code, reason and text of a failure.
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/backup_container.h"
#include "core/codec/backup_signature.h"
#include "core/codec/cbf.h"
#include "core/codec/replica_batch.h"
#include "core/util/encoding.h"

namespace obx::core::codec::backup_testing {

// A distinct canonical UUID text per number.
inline std::string uuidN(int n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

struct Failure {
  std::string code;
  std::string reason;  // BatchSignatureError only
  std::string message;
  bool operator==(const Failure&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Failure& f) {
  return os << "{code " << f.code << ", reason " << f.reason << ", \"" << f.message << "\"}";
}

// The failure a call throws; code "none" when it throws nothing.
template <typename Fn>
Failure failureOf(Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (const BatchSignatureError& e) {
    return {e.code(), e.reason(), e.what()};
  } catch (const core::Error& e) {
    return {e.code(), "", e.what()};
  }
  return {"none", "", ""};
}

inline constexpr std::int64_t kT0 = 1765972800000;  // 2025-12-17 12:00:00 UTC

// A batch with one row of every kind the container carries (the attachments and their frames are
// left to the tests that need them). Optional fields are set on some rows and left out on others.
inline ReplicaBatch sampleBatch() {
  ReplicaBatch b;
  b.snapshotKind = SnapshotKind::Delta;
  b.sinceWatermark = kT0 - 60000;
  b.watermark = kT0 + 5;
  b.exportedAt = kT0 + 9000;

  ReplicaItem live;
  live.id = uuidN(1);
  live.category = "bank";
  live.title = "Checking \xe2\x82\xac";
  live.iv = "aXYxMjM0NTY3ODkw";
  live.encryptedPayload = util::base64Encode(toBytes("sealed item one"));
  live.updatedAt = kT0 + 1;
  live.trashedAt = kT0 + 2;
  live.payloadCekWrapCiphertext = "d3JhcA==";
  live.payloadCekWrapIv = "d2l2";
  live.archivedAt = kT0 + 3;
  ReplicaItem custom = live;
  custom.id = uuidN(2);
  custom.category = "garden-tools";
  custom.title = "";
  custom.trashedAt.reset();
  custom.archivedAt.reset();
  ReplicaItem deleted = custom;
  deleted.id = uuidN(3);
  deleted.category = "note";
  deleted.deletedAt = kT0 + 4;
  b.items = {live, custom, deleted};
  b.itemTombstones = {{uuidN(4), kT0 + 5}};

  b.metaSectionRows = {{"identity", kT0,
                        R"({"createdAt":1765972800000,"displayName":"Home","saltHex":"00112233445566778899aabbccddeeff",)"
                        R"("v":1,"vaultId":"v18kkwKGZwhf2aHYFcBnJWww"})"},
                       {"prefs.duress", kT0 - 1, R"({"v":1,"enabled":false})"}};

  ReplicaContact contact;
  contact.id = uuidN(10);
  contact.primaryDid = "did:key:zContact";
  contact.displayName = "Ada";
  contact.docResolvedAt = kT0 - 10;
  contact.trustState = "verified";
  contact.source = "pxp";
  contact.notesEncrypted = "bm90ZXM=";
  contact.notesIv = "";  // an empty text stays an empty text
  contact.createdAt = kT0 - 100;
  contact.updatedAt = kT0 - 50;
  b.contacts = {contact};
  b.contactTombstones = {{uuidN(11), kT0 - 7}};

  b.tags = {{uuidN(20), "Work", "work", "#ff0000", kT0 - 30, kT0 - 20, std::nullopt},
            {uuidN(21), "Old", "old", std::nullopt, kT0 - 30, kT0 - 20, kT0 - 1}};
  b.tagAssignments = {{uuidN(20), "secure_contact", uuidN(10), kT0 - 15, std::nullopt}};
  b.tagTombstones = {{uuidN(22), kT0 - 3}};
  b.tagAssignmentTombstones = {{uuidN(20), "asset_item", uuidN(1), kT0 - 2}};

  ReplicaInboxMessage message;
  message.id = uuidN(30);
  message.messageType = "presentation_sign_request";
  message.status = "declined";
  message.recipientDid = "did:key:zMe";
  message.receivedAt = kT0 - 40;
  message.dispositionAt = kT0 - 39;
  message.transportKind = "pxp_bulk";
  message.previewJson = R"({"title":"hi"})";
  message.errorCode = "expired";
  message.createdAt = kT0 - 40;
  message.updatedAt = kT0 - 39;
  b.inboxMessages = {message};
  b.inboxTombstones = {{uuidN(31), kT0 - 8}};

  b.itemLinks = {{uuidN(40), uuidN(1), uuidN(2), kT0 - 9, std::nullopt}};
  b.itemLinkTombstones = {{uuidN(41), kT0 - 9}};

  ReplicaItemDraft draft;
  draft.itemId = uuidN(1);
  draft.category = "credential";
  draft.title = "Draft";
  draft.iv = "ZHJhZnRpdg==";
  draft.encryptedPayload = util::base64Encode(toBytes("draft body"));
  draft.updatedAt = kT0 - 11;
  draft.scheduledPublishAt = kT0 + 3600000;
  draft.payloadCekWrapCiphertext = "Yw==";
  draft.payloadCekWrapIv = "aQ==";
  b.itemDrafts = {draft};
  b.itemDraftTombstones = {{uuidN(42), kT0 - 12}};
  b.itemOrigins = {{uuidN(2), "csv_import", R"({"file":"a.csv"})", kT0 - 13, std::nullopt}};
  b.itemOriginTombstones = {{uuidN(43), kT0 - 14}};

  b.replicaDevices = {{uuidN(50), "Laptop", "linux", "password", kT0 - 1000, kT0 - 1, 3, std::nullopt, kT0 - 1}};

  ReplicaCategoryTemplate templ;
  templ.slug = "garden-tools";
  templ.label = "Garden tools";
  templ.description = "Sheds \xe2\x80\x94 and what is in them";
  templ.source = "user";
  templ.enabled = false;
  templ.fieldsJson = R"([{"type":"title","label":"Title"},{"type":"notes","label":"Notes"}])";
  templ.displayBindingsJson = R"([{"slot":"headline","fieldKey":"title"}])";
  templ.payloadSchemaVersion = 2;
  templ.createdAt = kT0 - 900;
  templ.updatedAt = kT0 - 800;
  ReplicaCategoryTemplate official = templ;
  official.slug = "payment-card";
  official.description.reset();
  official.source = "official";
  official.enabled = true;
  official.displayProfile = "paymentCard";
  official.displayBindingsJson.reset();
  official.packId = "obx-template-payment-card";
  official.packVersion = "2.0.0";
  official.publisher = "Obx";
  b.categoryTemplates = {templ, official};
  b.templateDisplayPresets = {{"preset-1", "Compact card", std::nullopt, "paymentCard", R"([{"slot":"pan"}])",
                               R"(["pan","expiry"])", "imported", std::nullopt, std::nullopt, "Someone", kT0 - 700,
                               kT0 - 600}};

  ReplicaPeerConnection connection;
  connection.id = uuidN(90);
  connection.contactId = uuidN(10);
  connection.remoteKeyDid = "did:key:zContact";
  connection.peerDid = "did:peer:2.Ez6LSabc";
  connection.peerSignPublicKeyJwkJson = R"({"kty":"EC","crv":"P-256","x":"a","y":"b"})";
  connection.peerAgreePublicKeyJwkJson = R"({"kty":"EC","crv":"P-256","x":"c","y":"d"})";
  connection.peerSignWrappedPrivateKey = "c2lnbg==";
  connection.peerSignWrappedPrivateKeyIv = "aXYx";
  connection.peerAgreeWrappedPrivateKey = "YWdyZWU=";
  connection.peerAgreeWrappedPrivateKeyIv = "aXYy";
  connection.connectionKind = "pairwise";
  connection.createdAt = kT0 - 500;
  b.peerConnections = {connection};
  b.peerConnectionTombstones = {{uuidN(91), kT0 - 4}};

  ReplicaFeed feed;
  feed.feedId = uuidN(60);
  feed.role = "subscriber";
  feed.publisherKeyDid = "did:key:zPublisher";
  feed.title = "News";
  feed.description = "Daily";
  feed.audienceMode = "tagged";
  feed.audienceTagsJson = R"(["a"])";
  feed.schemaVersion = 2;
  feed.status = "archived";
  feed.archivedAt = kT0 - 5;
  feed.createdAt = kT0 - 500;
  feed.updatedAt = kT0 - 5;
  b.feeds = {feed};

  ReplicaFeedSubscription subscription;
  subscription.id = uuidN(61);
  subscription.feedId = uuidN(60);
  subscription.publisherKeyDid = "did:key:zPublisher";
  subscription.subscriberKeyDid = "did:key:zMe";
  subscription.status = "revoked";
  subscription.threadId = "thread-1";
  subscription.contactId = uuidN(10);
  subscription.revokedAt = kT0 - 6;
  subscription.lastRelayPublishedAt = kT0 - 7;
  subscription.createdAt = kT0 - 400;
  subscription.updatedAt = kT0 - 6;
  b.feedSubscriptions = {subscription};
  b.feedEntries = {{uuidN(60), uuidN(62), "did:key:zPublisher", "ZW50cnk=", kT0 - 300, std::nullopt, kT0 - 200,
                    std::nullopt, "relay", kT0 - 300, kT0 - 200}};

  b.contactProfileData = {{"singleton", "cHJvZmlsZQ==", "aXY=", 7, kT0 - 70}};
  b.contactProfileGrants = {{uuidN(70), uuidN(10), "did:key:zContact", R"(["email"])", "[]", kT0 + 1000, std::nullopt,
                             kT0 - 60, 6, kT0 - 90, kT0 - 60}};
  b.contactProfileViews = {{uuidN(71), uuidN(10), "did:key:zContact", "dmlldw==", "aXY=", 4, R"(["phone"])",
                            std::nullopt, kT0 - 2, kT0 - 80, kT0 - 2}};
  return b;
}

// The vault of the stored fixture (tests/fixtures/replica-batch/): the vault id its signer's Key DID
// derives, which its identity section names.
inline constexpr const char* kStoredBatchVaultId = "v18kkwKGZwhf2aHYFcBnJWww";

// The batch of the stored fixture: every kind, an attachment of two chunks with its frames, an
// attachment tombstone. Decoded, it is this batch with the frames as its inline blobs.
inline ReplicaBatch storedFixtureBatch() {
  ReplicaBatch b = sampleBatch();
  // Made before templates, presets and peer connections travelled: a reader finds none.
  b.categoryTemplates.clear();
  b.templateDisplayPresets.clear();
  b.peerConnections.clear();
  b.peerConnectionTombstones.clear();
  ReplicaAttachment a;
  a.id = uuidN(80);
  a.assetItemId = uuidN(1);
  a.fileName = "a.txt";
  a.mimeType = "text/plain";
  a.chunkCount = 2;
  a.createdAt = kT0 - 20000;  // whole seconds, as the index carries them
  a.updatedAt = kT0 - 10000;
  b.attachments = {a};
  b.attachmentTombstones = {{uuidN(81), kT0}};
  b.attachmentInlineBlobs = {{attachmentChunkBlobId(a.id, 0), Bytes(12, 1)}, {attachmentChunkBlobId(a.id, 1), Bytes(7, 2)}};
  return b;
}

inline Bytes encodeWithInlineFrames(const ReplicaBatch& batch) {
  BackupEncodeOptions options;
  options.embedAttachmentBlobs = true;
  options.attachmentBlobs = &batch.attachmentInlineBlobs;
  return encodeBackupContainer(batch, options);
}

// A container built from raw sections, laid out one after another in the given order.
struct RawSection {
  std::uint8_t id;
  Bytes payload;
};

inline Bytes assembleContainer(const std::vector<RawSection>& sections, std::uint8_t version = 3,
                               std::uint8_t snapshotKind = 1, std::uint32_t exportedAtSec = 1765972809) {
  CbfWriter w;
  w.pushBytes(asBytes("OBXB"));
  w.pushU8(version);
  w.pushU8(0);
  w.pushU8(snapshotKind);
  w.pushU64(100);
  w.pushU64(200);
  w.pushU32(exportedAtSec);
  w.pushU16(sections.size());
  std::uint32_t offset = 0;
  for (const auto& s : sections) {
    w.pushU8(s.id);
    w.pushU8(0);
    w.pushU32(offset);
    w.pushU32(s.payload.size());
    offset += s.payload.size();
  }
  for (const auto& s : sections) w.pushBytes(s.payload);
  return w.take();
}

// An empty delta batch's section with the header values assembleContainer writes.
inline Bytes emptyDeltaSection() {
  ReplicaBatch b;
  b.snapshotKind = SnapshotKind::Delta;
  b.sinceWatermark = 100;
  b.watermark = 200;
  b.exportedAt = std::int64_t{1765972809} * 1000;
  return encodeReplicaBatchSection(b);
}

}  // namespace obx::core::codec::backup_testing
