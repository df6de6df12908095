// The replica batch as the codec carries it, and its section inside a backup container.
//
// A replica batch is what two databases of one vault exchange: rows changed since a watermark (or
// every row), tombstones for deletions, vault metadata sections and attachment frames. The sync
// code fills these structs from the database and merges them back; the codec only turns them into
// bytes and back. All times are milliseconds since the Unix epoch; on the wire they must lie within
// 0 to 2^53 - 1. Ids are canonical UUID texts; texts holding ciphertext are the Base64 texts the
// database stores. An empty list means the batch carries nothing of that kind.
//
// The replica batch section ("section 10") is: version 3, snapshot kind, since-watermark,
// watermark, exportedAt (whole seconds), the items, the item tombstones, then tagged blocks
// {id uint8, length uint32, payload}, written only for non-empty lists in ascending id order and
// skipped by their length when a reader does not know their id. Block 22 carries the archive state
// of the items, block 23 the attachment tombstones; a batch without block 22 says nothing about
// archiving (see `ReplicaItem::archiveKnown`). Blocks 24 to 27 carry the category templates, the
// display presets, the peer connections and their tombstones, which the batch model holds and merges
// and every carrier sends as this container: without them a template enabled or a connection made
// on one device never reached the others.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/chunk_frame.h"
#include "core/util/bytes.h"

namespace obx::core::codec {

// Error codes of the backup container and its sections. Format faults are CbfBoxErrors (structure)
// or CbfBinaryErrors (truncation) carrying one of these codes; signature faults are
// BatchSignatureErrors (backup_signature.h).
inline constexpr const char* kBackupInvalid = "backup_invalid";
inline constexpr const char* kBackupVersionUnsupported = "backup_version_unsupported";
inline constexpr const char* kReplicaBatchVersionUnsupported = "replica_batch_version_unsupported";
inline constexpr const char* kBackupSectionRepeated = "backup_section_repeated";
inline constexpr const char* kBackupValueTooLong = "backup_value_too_long";

enum class SnapshotKind : std::uint8_t { Full = 0, Delta = 1 };

std::string_view snapshotKindName(SnapshotKind kind);  // "full" or "delta"

struct ReplicaTombstone {
  std::string id;
  std::int64_t deletedAt = 0;
  bool operator==(const ReplicaTombstone&) const = default;
};

struct ReplicaTagAssignmentTombstone {
  std::string tagId;
  std::string entityType;  // "asset_item", "secure_contact", "inbox_message"
  std::string entityId;
  std::int64_t deletedAt = 0;
  bool operator==(const ReplicaTagAssignmentTombstone&) const = default;
};

struct ReplicaMetaSectionRow {
  std::string storeKey;  // at most 255 UTF-8 bytes
  std::int64_t updatedAt = 0;
  std::string payloadJson;  // the JSON text of the section's payload object
  bool operator==(const ReplicaMetaSectionRow&) const = default;
};

struct ReplicaItem {
  std::string id;
  std::string category;  // required: a built-in or custom slug
  std::string title;
  std::string iv;
  std::string encryptedPayload;  // Base64
  std::int64_t updatedAt = 0;
  std::optional<std::int64_t> deletedAt;
  std::optional<std::int64_t> trashedAt;
  std::string payloadCekWrapCiphertext;
  std::string payloadCekWrapIv;
  // True when the batch says whether the item is archived (then `archivedAt` is the state to take,
  // absent meaning not archived); false when it does not say, and the local state stays. Writers set
  // it for every item they take from the database; a decoded batch has it false for items without an
  // archive entry (batches of builds that did not carry archive state).
  bool archiveKnown = true;
  std::optional<std::int64_t> archivedAt;
  bool operator==(const ReplicaItem&) const = default;
};

struct ReplicaAttachment {
  std::string id;
  std::string assetItemId;
  std::string fileName;
  std::string mimeType;
  std::uint32_t sizeBytes = 0;
  std::string blobIv;  // empty for chunked attachments
  std::string cekWrapCiphertext;
  std::string cekWrapIv;
  std::uint32_t chunkSize = 0;
  std::uint32_t chunkCount = 0;
  std::string plaintextSha256;  // lower-case hex
  std::optional<std::string> fieldTypeId;
  std::int64_t createdAt = 0;  // travels in whole seconds
  std::int64_t updatedAt = 0;  // travels in whole seconds
  // A deleted attachment travels as an attachment tombstone, never in the attachment index.
  std::optional<std::int64_t> deletedAt;
  bool operator==(const ReplicaAttachment&) const = default;
};

struct ReplicaContact {
  std::string id;
  std::optional<std::string> primaryDid;
  std::optional<std::string> remoteKeyDid;
  std::string displayName;
  std::optional<std::string> cachedDidDocJson;
  std::optional<std::int64_t> docResolvedAt;
  std::string trustState = "unverified";  // "unverified", "verified", "blocked"
  std::string source = "manual";          // "manual", "qr", "share_inbox", "import", "pxp"
  std::optional<std::string> notesEncrypted;
  std::optional<std::string> notesIv;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::optional<std::int64_t> deletedAt;
  bool operator==(const ReplicaContact&) const = default;
};

struct ReplicaTag {
  std::string id;
  std::string name;
  std::string nameNormalized;
  std::optional<std::string> color;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::optional<std::int64_t> deletedAt;
  bool operator==(const ReplicaTag&) const = default;
};

struct ReplicaTagAssignment {
  std::string tagId;
  std::string entityType = "asset_item";
  std::string entityId;
  std::int64_t assignedAt = 0;
  std::optional<std::int64_t> deletedAt;
  bool operator==(const ReplicaTagAssignment&) const = default;
};

struct ReplicaInboxMessage {
  std::string id;
  std::string messageType = "asset_share_pending";  // or "presentation_sign_request"
  std::string status = "pending";  // "pending", "opened", "accepted", "declined", "expired", "failed"
  std::optional<std::string> senderDid;
  std::string recipientDid;
  std::int64_t receivedAt = 0;
  std::optional<std::int64_t> expiresAt;
  std::optional<std::int64_t> openedAt;
  std::optional<std::int64_t> dispositionAt;
  // "qr_payload", "relay_v2v", "share_file", "in_band", "pxp", "local_mock", "hosted_link",
  // "inline_blob", "pxp_bulk"; any other kind travels as "qr_payload".
  std::string transportKind = "qr_payload";
  std::optional<std::string> transportRefJson;
  std::optional<std::string> envelopeCiphertext;
  std::optional<std::string> envelopeIv;
  std::optional<std::string> previewJson;
  std::optional<std::string> errorCode;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::optional<std::int64_t> deletedAt;
  bool operator==(const ReplicaInboxMessage&) const = default;
};

struct ReplicaItemLink {
  std::string id;
  std::string sourceItemId;
  std::string targetItemId;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> deletedAt;
  bool operator==(const ReplicaItemLink&) const = default;
};

struct ReplicaItemDraft {
  std::string itemId;
  std::string category;  // required
  std::string title;
  std::string iv;
  std::string encryptedPayload;  // Base64
  std::int64_t updatedAt = 0;
  std::optional<std::int64_t> scheduledPublishAt;
  std::optional<std::int64_t> deletedAt;
  std::string payloadCekWrapCiphertext;
  std::string payloadCekWrapIv;
  bool operator==(const ReplicaItemDraft&) const = default;
};

struct ReplicaItemOrigin {
  std::string itemId;
  std::string source;
  std::string sourceDetailJson;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> deletedAt;
  bool operator==(const ReplicaItemOrigin&) const = default;
};

struct ReplicaDevice {
  std::string deviceReplicaId;
  std::string label;
  std::string platform;
  std::string shareDevMethod;
  std::int64_t enrolledAt = 0;
  std::optional<std::int64_t> lastSeenAt;
  std::int64_t polynomialVersionAtEnroll = 0;
  std::optional<std::int64_t> revokedAt;
  std::int64_t updatedAt = 0;
  bool operator==(const ReplicaDevice&) const = default;
};

struct ReplicaFeed {
  std::string feedId;
  std::string role = "publisher";  // or "subscriber"
  std::string publisherKeyDid;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> audienceMode;  // "all_verified", "tagged" or none
  std::optional<std::string> audienceTagsJson;
  std::uint16_t schemaVersion = 0;
  std::string status = "active";  // or "archived"
  std::optional<std::int64_t> archivedAt;
  std::optional<std::string> feedRelayChannelId;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const ReplicaFeed&) const = default;
};

struct ReplicaFeedSubscription {
  std::string id;
  std::string feedId;
  std::string publisherKeyDid;
  std::string subscriberKeyDid;
  std::string status = "pending";  // "pending", "active", "declined", "revoked"
  std::string threadId;
  std::optional<std::string> contactId;
  std::optional<std::int64_t> subscribedAt;
  std::optional<std::int64_t> declinedAt;
  std::optional<std::int64_t> revokedAt;
  std::optional<std::string> feedRelayChannelId;
  std::optional<std::int64_t> lastRelayPublishedAt;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const ReplicaFeedSubscription&) const = default;
};

struct ReplicaFeedEntry {
  std::string feedId;
  std::string entryId;
  std::string publisherKeyDid;
  std::string encryptedPayload;
  std::int64_t publishedAt = 0;
  std::optional<std::int64_t> revokedAt;
  std::optional<std::int64_t> readAt;
  std::optional<std::int64_t> pinnedAt;
  std::optional<std::string> syncedVia;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const ReplicaFeedEntry&) const = default;
};

struct ReplicaContactProfileData {
  std::string id = "singleton";  // not on the wire: always "singleton"
  std::string encryptedPayload;
  std::string iv;
  std::int64_t fieldVersion = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const ReplicaContactProfileData&) const = default;
};

struct ReplicaContactProfileGrant {
  std::string id;
  std::string contactId;
  std::string contactKeyDid;
  std::string fieldKeysJson;
  std::string issuanceIdsJson;
  std::optional<std::int64_t> validUntil;
  std::optional<std::int64_t> revokedAt;
  std::optional<std::int64_t> lastPushedAt;
  std::optional<std::int64_t> lastPushFieldVersion;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const ReplicaContactProfileGrant&) const = default;
};

struct ReplicaContactProfileView {
  std::string id;
  std::string contactId;
  std::string subjectKeyDid;
  std::string encryptedPayload;
  std::string iv;
  std::int64_t fieldVersion = 0;
  std::string fieldKeysReceivedJson;
  std::optional<std::int64_t> expiresAt;
  std::optional<std::int64_t> revokedAt;
  std::int64_t receivedAt = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const ReplicaContactProfileView&) const = default;
};

// A category template as the vault's `category_templates` row holds it; the JSON texts are those the
// row stores (`displayBindingsJson` absent when the template has no bindings).
struct ReplicaCategoryTemplate {
  std::string slug;
  std::string label;
  std::optional<std::string> description;
  std::string source;  // "builtin", "user", "official"
  bool enabled = true;
  std::string fieldsJson;
  std::optional<std::string> displayProfile;
  std::optional<std::string> displayBindingsJson;
  std::int64_t payloadSchemaVersion = 1;
  std::optional<std::string> packId;
  std::optional<std::string> packVersion;
  std::optional<std::string> publisher;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const ReplicaCategoryTemplate&) const = default;
};

struct ReplicaDisplayPreset {
  std::string presetId;
  std::string label;
  std::optional<std::string> description;
  std::string displayProfile;
  std::string bindingsJson;
  std::optional<std::string> recommendedFieldsJson;
  std::string source;  // "user", "official", "imported"
  std::optional<std::string> packId;
  std::optional<std::string> packVersion;
  std::optional<std::string> publisher;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const ReplicaDisplayPreset&) const = default;
};

// A peer connection with a contact; its private keys travel wrapped under the vault key, as stored.
struct ReplicaPeerConnection {
  std::string id;
  std::optional<std::string> contactId;
  std::string remoteKeyDid;
  std::optional<std::string> remotePeerDid;
  std::string peerDid;
  std::string peerSignPublicKeyJwkJson;
  std::string peerAgreePublicKeyJwkJson;
  std::string peerSignWrappedPrivateKey;
  std::string peerSignWrappedPrivateKeyIv;
  std::string peerAgreeWrappedPrivateKey;
  std::string peerAgreeWrappedPrivateKeyIv;
  std::string connectionKind = "derived";
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> deletedAt;
  bool operator==(const ReplicaPeerConnection&) const = default;
};

// Encrypted attachment frames carried inside a batch, by blob id: "<attachment id>.<chunk index>"
// (`attachmentChunkBlobId`, chunk_frame.h), or the bare attachment id for all chunks of one
// attachment joined.
using AttachmentBlobMap = std::map<std::string, Bytes>;

struct ReplicaBatch {
  SnapshotKind snapshotKind = SnapshotKind::Full;
  std::int64_t sinceWatermark = 0;
  std::int64_t watermark = 0;
  std::int64_t exportedAt = 0;  // travels in whole seconds

  std::vector<ReplicaMetaSectionRow> metaSectionRows;
  std::vector<ReplicaItem> items;
  std::vector<ReplicaTombstone> itemTombstones;
  std::vector<ReplicaAttachment> attachments;
  std::vector<ReplicaTombstone> attachmentTombstones;
  AttachmentBlobMap attachmentInlineBlobs;
  std::vector<ReplicaCategoryTemplate> categoryTemplates;
  std::vector<ReplicaDisplayPreset> templateDisplayPresets;
  std::vector<ReplicaContact> contacts;
  std::vector<ReplicaTombstone> contactTombstones;
  std::vector<ReplicaPeerConnection> peerConnections;
  std::vector<ReplicaTombstone> peerConnectionTombstones;
  std::vector<ReplicaTag> tags;
  std::vector<ReplicaTagAssignment> tagAssignments;
  std::vector<ReplicaTombstone> tagTombstones;
  std::vector<ReplicaTagAssignmentTombstone> tagAssignmentTombstones;
  std::vector<ReplicaInboxMessage> inboxMessages;
  std::vector<ReplicaTombstone> inboxTombstones;
  std::vector<ReplicaItemLink> itemLinks;
  std::vector<ReplicaTombstone> itemLinkTombstones;
  std::vector<ReplicaItemDraft> itemDrafts;
  std::vector<ReplicaTombstone> itemDraftTombstones;
  std::vector<ReplicaItemOrigin> itemOrigins;
  std::vector<ReplicaTombstone> itemOriginTombstones;
  std::vector<ReplicaDevice> replicaDevices;
  std::vector<ReplicaFeed> feeds;
  std::vector<ReplicaFeedSubscription> feedSubscriptions;
  std::vector<ReplicaFeedEntry> feedEntries;
  std::vector<ReplicaContactProfileData> contactProfileData;
  std::vector<ReplicaContactProfileGrant> contactProfileGrants;
  std::vector<ReplicaContactProfileView> contactProfileViews;

  bool operator==(const ReplicaBatch&) const = default;
};

inline constexpr std::uint8_t kReplicaBatchSectionVersion = 3;

// Tagged block ids of the replica batch section.
enum class ReplicaBlock : std::uint8_t {
  Contacts = 1,
  ContactTombstones = 2,
  Tags = 3,
  TagAssignments = 4,
  TagTombstones = 5,
  TagAssignmentTombstones = 6,
  InboxMessages = 7,
  InboxTombstones = 8,
  ItemLinks = 9,
  ItemLinkTombstones = 10,
  ItemDrafts = 11,
  ItemDraftTombstones = 12,
  ItemOrigins = 13,
  ItemOriginTombstones = 14,
  ReplicaDevices = 15,
  Feeds = 16,
  FeedSubscriptions = 17,
  FeedEntries = 18,
  ContactProfileData = 19,
  ContactProfileGrants = 20,
  ContactProfileViews = 21,
  ItemArchiveStates = 22,
  AttachmentTombstones = 23,
  CategoryTemplates = 24,
  TemplateDisplayPresets = 25,
  PeerConnections = 26,
  PeerConnectionTombstones = 27,
};

// Writes the section of `batch` (everything but the meta rows, attachments and inline frames, which
// the container's other sections carry). Deleted attachments in `batch.attachments` travel as
// attachment tombstones together with `batch.attachmentTombstones`, one per id (the latest).
// Values that do not fit their field are refused before anything is returned (CbfBoxError with
// code kBackupValueTooLong or kBackupInvalid naming the field).
Bytes encodeReplicaBatchSection(const ReplicaBatch& batch);

// Reads a section. The version and snapshot kind are checked before anything else
// (kReplicaBatchVersionUnsupported, kBackupInvalid); truncations are CbfBinaryErrors.
ReplicaBatch decodeReplicaBatchSection(ByteView section);

}  // namespace obx::core::codec
