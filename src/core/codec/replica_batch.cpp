/*
 * Converts a replica batch to and from its binary section: a fixed header, two lists that are
 * always present (items and item tombstones), then optional blocks of id, length and payload up to
 * the end of the section. Each record kind has a writer and a reader that must handle the same
 * fields in the same order and width, because nothing in the bytes names a field. Lists pass
 * through writeRows and writeBlock on the way out, readRows and its block wrappers on the way in.
 * Archive states and attachment deletions are derived from other rows while encoding; decoding
 * joins the archive states back onto the items.
 */
#include "core/codec/replica_batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/codec/backup_format_support.h"
#include "core/codec/cbf.h"
#include "core/codec/cbf_box.h"
#include "core/util/encoding.h"

namespace obx::core::codec {
namespace {

using backup_format::FieldWriter;
using backup_format::readOptU64;
using backup_format::readTime;

// Enumerations travel as codes: a value not in its table writes 0, a code not in it reads as the
// value of code 0.
constexpr std::string_view kTrustStates[] = {"unverified", "verified", "blocked"};
// The position in a table is the code on the wire, here "manual" 0 to "pxp" 4. Inserting or
// reordering entries would change the meaning of data already written; a new value can only go at
// the end.
constexpr std::string_view kContactSources[] = {"manual", "qr", "share_inbox", "import", "pxp"};
constexpr std::string_view kTagEntityTypes[] = {"asset_item", "secure_contact", "inbox_message"};
// The first entry doubles as the fallback, so a message type missing from this table comes back as
// "asset_share_pending" after a round trip.
constexpr std::string_view kInboxMessageTypes[] = {"asset_share_pending", "presentation_sign_request"};
constexpr std::string_view kInboxStatuses[] = {"pending", "opened", "accepted", "declined", "expired", "failed"};
// Codes run from 0 for "qr_payload" to 8 for "pxp_bulk", counted across both rows.
constexpr std::string_view kTransportKinds[] = {"qr_payload", "relay_v2v", "share_file",  "in_band",  "pxp",
                                                "local_mock", "hosted_link", "inline_blob", "pxp_bulk"};
constexpr std::string_view kFeedRoles[] = {"publisher", "subscriber"};
constexpr std::string_view kFeedStatuses[] = {"active", "archived"};
constexpr std::string_view kSubscriptionStatuses[] = {"pending", "active", "declined", "revoked"};

// Linear search, returning the first match. An unlisted value is not reported: a trust state of
// "other" is written as 0 and read back as "unverified".
std::uint8_t codeOf(std::span<const std::string_view> table, std::string_view value) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i] == value) return static_cast<std::uint8_t>(i);
  return 0;
}

// The table must not be empty, as entry 0 is the fallback: code 7 against the three trust states
// gives "unverified".
std::string valueOf(std::span<const std::string_view> table, std::uint8_t code) {
  return std::string(code < table.size() ? table[code] : table[0]);
}

// Feed audience mode: 1 "all_verified", 2 "tagged"; none (and any other code) is 0.
std::uint8_t audienceModeCode(const std::optional<std::string>& mode) {
  // The comparison with an empty optional is false, so a missing mode falls through to 0. An
  // unlisted mode does the same and is read back as missing.
  if (mode == "all_verified") return 1;
  if (mode == "tagged") return 2;
  return 0;
}

// Kept apart from the tables because code 0 means no value here, whereas valueOf would turn it
// into the first text.
std::optional<std::string> audienceModeOf(std::uint8_t code) {
  if (code == 1) return "all_verified";
  if (code == 2) return "tagged";
  return std::nullopt;
}

// Ids travel as 16 raw bytes without a length, so a reader must know from its position that an id
// comes next.
std::string readUuidText(CbfReader& in) { return uuidFromBytes(in.readBytes(16)); }

// The wire holds the raw bytes behind a 32-bit length and the record holds base64 text, which is a
// third longer. FieldWriter::base64Bytes32 is the writing side.
std::string readBase64Bytes32(CbfReader& in) { return util::base64Encode(in.readLengthPrefixedBytesU32()); }

// The category encoding can express "none", which the optional result shows; items and drafts may
// not use it, so it is turned into an error with the caller's message.
std::string readRequiredCategory(CbfReader& in, const char* message) {
  std::optional<std::string> category = readCbfCategory(in);
  if (!category) throw CbfBoxError(kBackupInvalid, message);
  return *category;
}

// A count read from the input sizes a reservation only as far as the input could hold it: every
// record of the section takes at least 16 bytes.
std::size_t plausibleCount(std::uint32_t count, const CbfReader& in) {
  // A count of 4,000,000,000 with 160 bytes left reserves 10 rows. Only the reservation is capped:
  // readRows still loops to the full count and relies on the reader to fail when the bytes run
  // out. A new record kind shorter than 16 bytes would merely be reserved too small.
  return std::min<std::size_t>(count, in.remaining() / 16);
}

// ---- records ----

void writeItem(FieldWriter& w, const ReplicaItem& r) {
  // The archive state is not among these fields. It travels in a block of its own, which
  // encodeReplicaBatchSection builds from the same items.
  w.uuid(r.id, "Item id");
  w.category(r.category, "Sync item");
  w.text(r.title, "Item title");
  w.text(r.iv, "Item iv");
  // Stored as raw bytes with a 32-bit length, so this payload is not bound by the 65,535 bytes of
  // the 16-bit texts around it.
  w.base64Bytes32(r.encryptedPayload, "Item encryptedPayload");
  w.u64(r.updatedAt, "Item updatedAt");
  w.optU64(r.deletedAt, "Item deletedAt");
  w.optU64(r.trashedAt, "Item trashedAt");
  w.text(r.payloadCekWrapCiphertext, "Item payloadCekWrapCiphertext");
  w.text(r.payloadCekWrapIv, "Item payloadCekWrapIv");
}

// Each read is a statement of its own because the reader advances with every call. Putting the
// calls into one argument list would leave their order, and so the meaning of the bytes,
// unspecified.
ReplicaItem readItem(CbfReader& in) {
  ReplicaItem r;
  r.id = readUuidText(in);
  r.category = readRequiredCategory(in, "Sync item missing category.");
  r.title = in.readUtf8WithU16Len();
  r.iv = in.readUtf8WithU16Len();
  r.encryptedPayload = readBase64Bytes32(in);
  r.updatedAt = readTime(in);
  // Two optional times in a row have the same shape, so swapping this line with the next would
  // still decode but exchange deletion and trashing.
  r.deletedAt = readOptU64(in);
  r.trashedAt = readOptU64(in);
  r.payloadCekWrapCiphertext = in.readUtf8WithU16Len();
  r.payloadCekWrapIv = in.readUtf8WithU16Len();
  r.archiveKnown = false;  // until an archive entry says otherwise
  return r;
}

// Shared by all the deletion lists that need just an id and a time; tag assignments, which have no
// id, use their own record.
void writeTombstone(FieldWriter& w, const ReplicaTombstone& t) {
  w.uuid(t.id, "Tombstone id");
  w.u64(t.deletedAt, "Tombstone deletedAt");
}

// The caller knows which kind of row was deleted from the block it is reading; the record itself
// does not say.
ReplicaTombstone readTombstone(CbfReader& in) {
  ReplicaTombstone t;
  t.id = readUuidText(in);
  t.deletedAt = readTime(in);
  return t;
}

// Both DIDs are optional, and an absent one must still go through optText so that the display name
// is found at the right place.
void writeContact(FieldWriter& w, const ReplicaContact& r) {
  w.uuid(r.id, "Contact id");
  w.optText(r.primaryDid, "Contact primaryDid");
  w.optText(r.remoteKeyDid, "Contact remoteKeyDid");
  w.text(r.displayName, "Contact displayName");
  w.optText(r.cachedDidDocJson, "Contact cachedDidDocJson");
  w.optU64(r.docResolvedAt, "Contact docResolvedAt");
  // Trust state and source are one byte each and next to each other. Exchanging them on one side
  // only would decode without an error, since valueOf accepts any code.
  w.u8(codeOf(kTrustStates, r.trustState), "Contact trustState");
  w.u8(codeOf(kContactSources, r.source), "Contact source");
  w.optText(r.notesEncrypted, "Contact notesEncrypted");
  w.optText(r.notesIv, "Contact notesIv");
  w.u64(r.createdAt, "Contact createdAt");
  w.u64(r.updatedAt, "Contact updatedAt");
  w.optU64(r.deletedAt, "Contact deletedAt");
}

// Must follow writeContact field by field. Unknown trust or source codes do not fail the batch;
// they become "unverified" and "manual".
ReplicaContact readContact(CbfReader& in) {
  ReplicaContact r;
  r.id = readUuidText(in);
  r.primaryDid = in.readOptionalUtf8(Presence::Lenient);
  r.remoteKeyDid = in.readOptionalUtf8(Presence::Lenient);
  r.displayName = in.readUtf8WithU16Len();
  r.cachedDidDocJson = in.readOptionalUtf8(Presence::Lenient);
  r.docResolvedAt = readOptU64(in);
  r.trustState = valueOf(kTrustStates, in.readU8());
  r.source = valueOf(kContactSources, in.readU8());
  r.notesEncrypted = in.readOptionalUtf8(Presence::Lenient);
  r.notesIv = in.readOptionalUtf8(Presence::Lenient);
  r.createdAt = readTime(in);
  r.updatedAt = readTime(in);
  r.deletedAt = readOptU64(in);
  return r;
}

// Both the name and its normalised form are sent, and the reader takes the second as it stands
// rather than deriving it again.
void writeTag(FieldWriter& w, const ReplicaTag& r) {
  w.uuid(r.id, "Tag id");
  w.text(r.name, "Tag name");
  w.text(r.nameNormalized, "Tag nameNormalized");
  w.optText(r.color, "Tag color");
  w.u64(r.createdAt, "Tag createdAt");
  w.u64(r.updatedAt, "Tag updatedAt");
  w.optU64(r.deletedAt, "Tag deletedAt");
}

ReplicaTag readTag(CbfReader& in) {
  ReplicaTag r;
  r.id = readUuidText(in);
  r.name = in.readUtf8WithU16Len();
  r.nameNormalized = in.readUtf8WithU16Len();
  r.color = in.readOptionalUtf8(Presence::Lenient);
  r.createdAt = readTime(in);
  r.updatedAt = readTime(in);
  r.deletedAt = readOptU64(in);
  return r;
}

// The record has no id of its own: tag, entity type and entity id together say which assignment is
// meant.
void writeTagAssignment(FieldWriter& w, const ReplicaTagAssignment& r) {
  w.uuid(r.tagId, "Tag assignment tagId");
  w.u8(codeOf(kTagEntityTypes, r.entityType), "Tag assignment entityType");
  w.uuid(r.entityId, "Tag assignment entityId");
  w.u64(r.assignedAt, "Tag assignment assignedAt");
  w.optU64(r.deletedAt, "Tag assignment deletedAt");
}

ReplicaTagAssignment readTagAssignment(CbfReader& in) {
  ReplicaTagAssignment r;
  r.tagId = readUuidText(in);
  // An unlisted code turns into "asset_item", so the entity id that follows would then be taken
  // for that of an item.
  r.entityType = valueOf(kTagEntityTypes, in.readU8());
  r.entityId = readUuidText(in);
  r.assignedAt = readTime(in);
  r.deletedAt = readOptU64(in);
  return r;
}

// Repeats the three identifying fields of the assignment, because a plain tombstone has room for
// only one id.
void writeTagAssignmentTombstone(FieldWriter& w, const ReplicaTagAssignmentTombstone& r) {
  w.uuid(r.tagId, "Tag assignment tombstone tagId");
  w.u8(codeOf(kTagEntityTypes, r.entityType), "Tag assignment tombstone entityType");
  w.uuid(r.entityId, "Tag assignment tombstone entityId");
  w.u64(r.deletedAt, "Tag assignment tombstone deletedAt");
}

// The deletion time is required here, unlike in a live assignment, where it is optional.
ReplicaTagAssignmentTombstone readTagAssignmentTombstone(CbfReader& in) {
  ReplicaTagAssignmentTombstone r;
  r.tagId = readUuidText(in);
  r.entityType = valueOf(kTagEntityTypes, in.readU8());
  r.entityId = readUuidText(in);
  r.deletedAt = readTime(in);
  return r;
}

// The type, status and transport kind are table codes, and the transport kind stands apart from
// the other two, after the times. The envelope and its iv are separate optional texts, so nothing
// here enforces that they come as a pair.
void writeInboxMessage(FieldWriter& w, const ReplicaInboxMessage& r) {
  w.uuid(r.id, "Inbox message id");
  w.u8(codeOf(kInboxMessageTypes, r.messageType), "Inbox messageType");
  w.u8(codeOf(kInboxStatuses, r.status), "Inbox status");
  w.optText(r.senderDid, "Inbox senderDid");
  w.text(r.recipientDid, "Inbox recipientDid");
  w.u64(r.receivedAt, "Inbox receivedAt");
  w.optU64(r.expiresAt, "Inbox expiresAt");
  w.optU64(r.openedAt, "Inbox openedAt");
  w.optU64(r.dispositionAt, "Inbox dispositionAt");
  w.u8(codeOf(kTransportKinds, r.transportKind), "Inbox transportKind");
  w.optText(r.transportRefJson, "Inbox transportRefJson");
  w.optText(r.envelopeCiphertext, "Inbox envelopeCiphertext");
  w.optText(r.envelopeIv, "Inbox envelopeIv");
  w.optText(r.previewJson, "Inbox previewJson");
  w.optText(r.errorCode, "Inbox errorCode");
  w.u64(r.createdAt, "Inbox createdAt");
  w.u64(r.updatedAt, "Inbox updatedAt");
  w.optU64(r.deletedAt, "Inbox deletedAt");
}

ReplicaInboxMessage readInboxMessage(CbfReader& in) {
  ReplicaInboxMessage r;
  r.id = readUuidText(in);
  r.messageType = valueOf(kInboxMessageTypes, in.readU8());
  r.status = valueOf(kInboxStatuses, in.readU8());
  r.senderDid = in.readOptionalUtf8(Presence::Lenient);
  r.recipientDid = in.readUtf8WithU16Len();
  r.receivedAt = readTime(in);
  // Three optional times follow one another and can be told apart only by their order: expiry,
  // opening, disposition.
  r.expiresAt = readOptU64(in);
  r.openedAt = readOptU64(in);
  r.dispositionAt = readOptU64(in);
  r.transportKind = valueOf(kTransportKinds, in.readU8());
  r.transportRefJson = in.readOptionalUtf8(Presence::Lenient);
  r.envelopeCiphertext = in.readOptionalUtf8(Presence::Lenient);
  r.envelopeIv = in.readOptionalUtf8(Presence::Lenient);
  r.previewJson = in.readOptionalUtf8(Presence::Lenient);
  r.errorCode = in.readOptionalUtf8(Presence::Lenient);
  r.createdAt = readTime(in);
  r.updatedAt = readTime(in);
  r.deletedAt = readOptU64(in);
  return r;
}

// Source and target are both 16-byte ids, so the direction of a link depends entirely on their
// order.
void writeItemLink(FieldWriter& w, const ReplicaItemLink& r) {
  w.uuid(r.id, "Item link id");
  w.uuid(r.sourceItemId, "Item link sourceItemId");
  w.uuid(r.targetItemId, "Item link targetItemId");
  w.u64(r.createdAt, "Item link createdAt");
  w.optU64(r.deletedAt, "Item link deletedAt");
}

ReplicaItemLink readItemLink(CbfReader& in) {
  ReplicaItemLink r;
  r.id = readUuidText(in);
  r.sourceItemId = readUuidText(in);
  r.targetItemId = readUuidText(in);
  r.createdAt = readTime(in);
  r.deletedAt = readOptU64(in);
  return r;
}

// Close to an item but not the same layout: the scheduled publishing time stands before the
// deletion time, and there is no trash time. The item functions cannot be reused for drafts.
void writeItemDraft(FieldWriter& w, const ReplicaItemDraft& r) {
  w.uuid(r.itemId, "Item draft itemId");
  w.category(r.category, "Sync item draft");
  w.text(r.title, "Item draft title");
  w.text(r.iv, "Item draft iv");
  w.base64Bytes32(r.encryptedPayload, "Item draft encryptedPayload");
  w.u64(r.updatedAt, "Item draft updatedAt");
  w.optU64(r.scheduledPublishAt, "Item draft scheduledPublishAt");
  w.optU64(r.deletedAt, "Item draft deletedAt");
  w.text(r.payloadCekWrapCiphertext, "Item draft payloadCekWrapCiphertext");
  w.text(r.payloadCekWrapIv, "Item draft payloadCekWrapIv");
}

// As with items, a draft without a category fails the whole section instead of being dropped
// alone.
ReplicaItemDraft readItemDraft(CbfReader& in) {
  ReplicaItemDraft r;
  r.itemId = readUuidText(in);
  r.category = readRequiredCategory(in, "Sync item draft missing category.");
  r.title = in.readUtf8WithU16Len();
  r.iv = in.readUtf8WithU16Len();
  r.encryptedPayload = readBase64Bytes32(in);
  r.updatedAt = readTime(in);
  r.scheduledPublishAt = readOptU64(in);
  r.deletedAt = readOptU64(in);
  r.payloadCekWrapCiphertext = in.readUtf8WithU16Len();
  r.payloadCekWrapIv = in.readUtf8WithU16Len();
  return r;
}

// The source is free text rather than a table code, so unfamiliar sources survive the trip. The
// detail JSON is copied without being parsed.
void writeItemOrigin(FieldWriter& w, const ReplicaItemOrigin& r) {
  w.uuid(r.itemId, "Item origin itemId");
  w.text(r.source, "Item origin source");
  w.text(r.sourceDetailJson, "Item origin sourceDetailJson");
  w.u64(r.createdAt, "Item origin createdAt");
  w.optU64(r.deletedAt, "Item origin deletedAt");
}

ReplicaItemOrigin readItemOrigin(CbfReader& in) {
  ReplicaItemOrigin r;
  r.itemId = readUuidText(in);
  r.source = in.readUtf8WithU16Len();
  r.sourceDetailJson = in.readUtf8WithU16Len();
  r.createdAt = readTime(in);
  r.deletedAt = readOptU64(in);
  return r;
}

// Devices have no deletion time and no tombstone block; the optional revocation time is the only
// end mark in the record.
void writeReplicaDevice(FieldWriter& w, const ReplicaDevice& r) {
  w.uuid(r.deviceReplicaId, "Replica device id");
  w.text(r.label, "Replica device label");
  w.text(r.platform, "Replica device platform");
  w.text(r.shareDevMethod, "Replica device shareDevMethod");
  w.u64(r.enrolledAt, "Replica device enrolledAt");
  w.optU64(r.lastSeenAt, "Replica device lastSeenAt");
  w.u64(r.polynomialVersionAtEnroll, "Replica device polynomialVersionAtEnroll");
  w.optU64(r.revokedAt, "Replica device revokedAt");
  w.u64(r.updatedAt, "Replica device updatedAt");
}

ReplicaDevice readReplicaDevice(CbfReader& in) {
  ReplicaDevice r;
  r.deviceReplicaId = readUuidText(in);
  r.label = in.readUtf8WithU16Len();
  r.platform = in.readUtf8WithU16Len();
  r.shareDevMethod = in.readUtf8WithU16Len();
  r.enrolledAt = readTime(in);
  r.lastSeenAt = readOptU64(in);
  // A version number, not a time: readTime is simply the counterpart of the u64 written for it.
  r.polynomialVersionAtEnroll = readTime(in);
  r.revokedAt = readOptU64(in);
  r.updatedAt = readTime(in);
  return r;
}

// The one record with a 16-bit field, the schema version. Role and status use the tables, while
// the audience mode goes through its own pair of functions because it can be missing.
void writeFeed(FieldWriter& w, const ReplicaFeed& r) {
  w.uuid(r.feedId, "Feed id");
  w.u8(codeOf(kFeedRoles, r.role), "Feed role");
  w.text(r.publisherKeyDid, "Feed publisherKeyDid");
  w.text(r.title, "Feed title");
  w.optText(r.description, "Feed description");
  w.u8(audienceModeCode(r.audienceMode), "Feed audienceMode");
  w.optText(r.audienceTagsJson, "Feed audienceTagsJson");
  w.u16(r.schemaVersion, "Feed schemaVersion");
  w.u8(codeOf(kFeedStatuses, r.status), "Feed status");
  w.optU64(r.archivedAt, "Feed archivedAt");
  w.optText(r.feedRelayChannelId, "Feed feedRelayChannelId");
  w.u64(r.createdAt, "Feed createdAt");
  w.u64(r.updatedAt, "Feed updatedAt");
}

ReplicaFeed readFeed(CbfReader& in) {
  ReplicaFeed r;
  r.feedId = readUuidText(in);
  r.role = valueOf(kFeedRoles, in.readU8());
  r.publisherKeyDid = in.readUtf8WithU16Len();
  r.title = in.readUtf8WithU16Len();
  r.description = in.readOptionalUtf8(Presence::Lenient);
  // Code 0, and any code above 2, leaves the mode empty.
  r.audienceMode = audienceModeOf(in.readU8());
  r.audienceTagsJson = in.readOptionalUtf8(Presence::Lenient);
  r.schemaVersion = in.readU16();
  r.status = valueOf(kFeedStatuses, in.readU8());
  r.archivedAt = readOptU64(in);
  r.feedRelayChannelId = in.readOptionalUtf8(Presence::Lenient);
  r.createdAt = readTime(in);
  r.updatedAt = readTime(in);
  return r;
}

// The feed id is a 16-byte id, but the contact id is an optional text, since the fixed id form has
// no way to say "none".
void writeFeedSubscription(FieldWriter& w, const ReplicaFeedSubscription& r) {
  w.uuid(r.id, "Feed subscription id");
  w.uuid(r.feedId, "Feed subscription feedId");
  w.text(r.publisherKeyDid, "Feed subscription publisherKeyDid");
  w.text(r.subscriberKeyDid, "Feed subscription subscriberKeyDid");
  w.u8(codeOf(kSubscriptionStatuses, r.status), "Feed subscription status");
  w.text(r.threadId, "Feed subscription threadId");
  w.optText(r.contactId, "Feed subscription contactId");
  w.optU64(r.subscribedAt, "Feed subscription subscribedAt");
  w.optU64(r.declinedAt, "Feed subscription declinedAt");
  w.optU64(r.revokedAt, "Feed subscription revokedAt");
  // A text, like the contact id; the reader hands it on without checking that it looks like an id.
  w.optText(r.feedRelayChannelId, "Feed subscription feedRelayChannelId");
  w.optU64(r.lastRelayPublishedAt, "Feed subscription lastRelayPublishedAt");
  w.u64(r.createdAt, "Feed subscription createdAt");
  w.u64(r.updatedAt, "Feed subscription updatedAt");
}

// Three optional times come between the contact id and the channel id, and a fourth after it; all
// four must be read even when a status makes them seem irrelevant.
ReplicaFeedSubscription readFeedSubscription(CbfReader& in) {
  ReplicaFeedSubscription r;
  r.id = readUuidText(in);
  r.feedId = readUuidText(in);
  r.publisherKeyDid = in.readUtf8WithU16Len();
  r.subscriberKeyDid = in.readUtf8WithU16Len();
  r.status = valueOf(kSubscriptionStatuses, in.readU8());
  r.threadId = in.readUtf8WithU16Len();
  r.contactId = in.readOptionalUtf8(Presence::Lenient);
  r.subscribedAt = readOptU64(in);
  r.declinedAt = readOptU64(in);
  r.revokedAt = readOptU64(in);
  r.feedRelayChannelId = in.readOptionalUtf8(Presence::Lenient);
  r.lastRelayPublishedAt = readOptU64(in);
  r.createdAt = readTime(in);
  r.updatedAt = readTime(in);
  return r;
}

// Feed id and entry id come first, both as raw ids, so an entry names its feed without relying on
// the feed being in the same batch.
void writeFeedEntry(FieldWriter& w, const ReplicaFeedEntry& r) {
  w.uuid(r.feedId, "Feed entry feedId");
  w.uuid(r.entryId, "Feed entry entryId");
  w.text(r.publisherKeyDid, "Feed entry publisherKeyDid");
  // Unlike an item's payload, this one is written as text with a 16-bit length: whatever encoding
  // the string has is kept, and it cannot exceed 65,535 bytes.
  w.text(r.encryptedPayload, "Feed entry encryptedPayload");
  w.u64(r.publishedAt, "Feed entry publishedAt");
  w.optU64(r.revokedAt, "Feed entry revokedAt");
  w.optU64(r.readAt, "Feed entry readAt");
  w.optU64(r.pinnedAt, "Feed entry pinnedAt");
  w.optText(r.syncedVia, "Feed entry syncedVia");
  w.u64(r.createdAt, "Feed entry createdAt");
  w.u64(r.updatedAt, "Feed entry updatedAt");
}

ReplicaFeedEntry readFeedEntry(CbfReader& in) {
  ReplicaFeedEntry r;
  r.feedId = readUuidText(in);
  r.entryId = readUuidText(in);
  r.publisherKeyDid = in.readUtf8WithU16Len();
  r.encryptedPayload = in.readUtf8WithU16Len();
  r.publishedAt = readTime(in);
  r.revokedAt = readOptU64(in);
  r.readAt = readOptU64(in);
  r.pinnedAt = readOptU64(in);
  r.syncedVia = in.readOptionalUtf8(Presence::Lenient);
  r.createdAt = readTime(in);
  r.updatedAt = readTime(in);
  return r;
}

// The record carries no id or owner, so a row cannot be told from another by a key. The payload is
// a 16-bit length text here too.
void writeProfileData(FieldWriter& w, const ReplicaContactProfileData& r) {
  w.text(r.encryptedPayload, "Contact profile encryptedPayload");
  w.text(r.iv, "Contact profile iv");
  w.u64(r.fieldVersion, "Contact profile fieldVersion");
  w.u64(r.updatedAt, "Contact profile updatedAt");
}

ReplicaContactProfileData readProfileData(CbfReader& in) {
  ReplicaContactProfileData r;
  r.encryptedPayload = in.readUtf8WithU16Len();
  r.iv = in.readUtf8WithU16Len();
  // Read with readTime because the version is written as a u64; it is not a time. The same holds
  // for the field version of a profile view.
  r.fieldVersion = readTime(in);
  r.updatedAt = readTime(in);
  return r;
}

// The field keys and issuance ids are JSON kept as plain text; neither side parses them, so
// malformed JSON passes through unnoticed.
void writeProfileGrant(FieldWriter& w, const ReplicaContactProfileGrant& r) {
  w.uuid(r.id, "Profile grant id");
  w.uuid(r.contactId, "Profile grant contactId");
  w.text(r.contactKeyDid, "Profile grant contactKeyDid");
  w.text(r.fieldKeysJson, "Profile grant fieldKeysJson");
  w.text(r.issuanceIdsJson, "Profile grant issuanceIdsJson");
  w.optU64(r.validUntil, "Profile grant validUntil");
  w.optU64(r.revokedAt, "Profile grant revokedAt");
  w.optU64(r.lastPushedAt, "Profile grant lastPushedAt");
  w.optU64(r.lastPushFieldVersion, "Profile grant lastPushFieldVersion");
  w.u64(r.createdAt, "Profile grant createdAt");
  w.u64(r.updatedAt, "Profile grant updatedAt");
}

ReplicaContactProfileGrant readProfileGrant(CbfReader& in) {
  ReplicaContactProfileGrant r;
  r.id = readUuidText(in);
  r.contactId = readUuidText(in);
  r.contactKeyDid = in.readUtf8WithU16Len();
  r.fieldKeysJson = in.readUtf8WithU16Len();
  r.issuanceIdsJson = in.readUtf8WithU16Len();
  r.validUntil = readOptU64(in);
  r.revokedAt = readOptU64(in);
  r.lastPushedAt = readOptU64(in);
  // An optional version number read like an optional time; empty means the record names no pushed
  // version.
  r.lastPushFieldVersion = readOptU64(in);
  r.createdAt = readTime(in);
  r.updatedAt = readTime(in);
  return r;
}

// The receiving counterpart of a grant has a different order: its field version stands between the
// iv and the list of received keys.
void writeProfileView(FieldWriter& w, const ReplicaContactProfileView& r) {
  w.uuid(r.id, "Profile view id");
  w.uuid(r.contactId, "Profile view contactId");
  w.text(r.subjectKeyDid, "Profile view subjectKeyDid");
  w.text(r.encryptedPayload, "Profile view encryptedPayload");
  w.text(r.iv, "Profile view iv");
  w.u64(r.fieldVersion, "Profile view fieldVersion");
  w.text(r.fieldKeysReceivedJson, "Profile view fieldKeysReceivedJson");
  w.optU64(r.expiresAt, "Profile view expiresAt");
  w.optU64(r.revokedAt, "Profile view revokedAt");
  w.u64(r.receivedAt, "Profile view receivedAt");
  w.u64(r.updatedAt, "Profile view updatedAt");
}

ReplicaContactProfileView readProfileView(CbfReader& in) {
  ReplicaContactProfileView r;
  r.id = readUuidText(in);
  r.contactId = readUuidText(in);
  r.subjectKeyDid = in.readUtf8WithU16Len();
  r.encryptedPayload = in.readUtf8WithU16Len();
  r.iv = in.readUtf8WithU16Len();
  r.fieldVersion = readTime(in);
  r.fieldKeysReceivedJson = in.readUtf8WithU16Len();
  r.expiresAt = readOptU64(in);
  r.revokedAt = readOptU64(in);
  r.receivedAt = readTime(in);
  r.updatedAt = readTime(in);
  return r;
}

// Archive state of one item (block 22).
struct ItemArchiveEntry {
  // An entry has three possible outcomes for an item: no entry leaves the state unknown, an entry
  // without a time means not archived, and one with a time means archived then.
  std::string itemId;
  std::optional<std::int64_t> archivedAt;
};

// The time goes through optU64 so that "not archived" can be stated explicitly rather than by
// leaving the item out.
void writeArchiveEntry(FieldWriter& w, const ItemArchiveEntry& e) {
  w.uuid(e.itemId, "Item archive state id");
  w.optU64(e.archivedAt, "Item archivedAt");
}

ItemArchiveEntry readArchiveEntry(CbfReader& in) {
  ItemArchiveEntry e;
  e.itemId = readUuidText(in);
  e.archivedAt = readOptU64(in);
  return e;
}

// For texts that may outgrow a 16-bit length. The bytes pass through sanitizeUtf8 on the way in,
// so text that is not valid UTF-8 need not come back byte for byte.
std::string readText32(CbfReader& in) {
  const ByteView bytes = in.readLengthPrefixedBytesU32();
  return util::sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The slug takes the place of an id, so this record starts with a text rather than 16 raw bytes.
void writeCategoryTemplate(FieldWriter& w, const ReplicaCategoryTemplate& r) {
  w.text(r.slug, "Category template slug");
  w.text(r.label, "Category template label");
  w.optText(r.description, "Category template description");
  w.text(r.source, "Category template source");
  w.u8(r.enabled ? 1 : 0, "Category template enabled");
  w.text32(r.fieldsJson, "Category template fieldsJson");
  w.optText(r.displayProfile, "Category template displayProfile");
  // There is no presence mark for long texts: an absent value is written as length 0, which makes
  // it the same as an empty one.
  w.text32(r.displayBindingsJson.value_or(""), "Category template displayBindingsJson");
  w.u64(r.payloadSchemaVersion, "Category template payloadSchemaVersion");
  w.optText(r.packId, "Category template packId");
  w.optText(r.packVersion, "Category template packVersion");
  w.optText(r.publisher, "Category template publisher");
  w.u64(r.createdAt, "Category template createdAt");
  w.u64(r.updatedAt, "Category template updatedAt");
}

ReplicaCategoryTemplate readCategoryTemplate(CbfReader& in) {
  ReplicaCategoryTemplate r;
  r.slug = in.readUtf8WithU16Len();
  r.label = in.readUtf8WithU16Len();
  r.description = in.readOptionalUtf8(Presence::Lenient);
  r.source = in.readUtf8WithU16Len();
  // The writer produces only 0 or 1, but any other non-zero byte is read as enabled too.
  r.enabled = in.readU8() != 0;
  r.fieldsJson = readText32(in);
  r.displayProfile = in.readOptionalUtf8(Presence::Lenient);
  // An empty text leaves the optional unset, undoing the value_or on the writing side. The text
  // must be read in either case, or the next field would start at its length.
  if (std::string bindings = readText32(in); !bindings.empty()) r.displayBindingsJson = std::move(bindings);
  r.payloadSchemaVersion = readTime(in);
  r.packId = in.readOptionalUtf8(Presence::Lenient);
  r.packVersion = in.readOptionalUtf8(Presence::Lenient);
  r.publisher = in.readOptionalUtf8(Presence::Lenient);
  r.createdAt = readTime(in);
  r.updatedAt = readTime(in);
  return r;
}

// Identified by a preset id written as text. The bindings and the recommended fields use 32-bit
// lengths, the other texts 16-bit ones, and readDisplayPreset must make the same distinction.
void writeDisplayPreset(FieldWriter& w, const ReplicaDisplayPreset& r) {
  w.text(r.presetId, "Display preset id");
  w.text(r.label, "Display preset label");
  w.optText(r.description, "Display preset description");
  w.text(r.displayProfile, "Display preset displayProfile");
  w.text32(r.bindingsJson, "Display preset bindingsJson");
  w.text32(r.recommendedFieldsJson.value_or(""), "Display preset recommendedFieldsJson");
  w.text(r.source, "Display preset source");
  w.optText(r.packId, "Display preset packId");
  w.optText(r.packVersion, "Display preset packVersion");
  w.optText(r.publisher, "Display preset publisher");
  w.u64(r.createdAt, "Display preset createdAt");
  w.u64(r.updatedAt, "Display preset updatedAt");
}

ReplicaDisplayPreset readDisplayPreset(CbfReader& in) {
  ReplicaDisplayPreset r;
  r.presetId = in.readUtf8WithU16Len();
  r.label = in.readUtf8WithU16Len();
  r.description = in.readOptionalUtf8(Presence::Lenient);
  r.displayProfile = in.readUtf8WithU16Len();
  r.bindingsJson = readText32(in);
  // Same convention as the bindings of a category template: length 0 means no recommendation list,
  // so an empty text cannot be told from a missing one.
  if (std::string recommended = readText32(in); !recommended.empty()) r.recommendedFieldsJson = std::move(recommended);
  r.source = in.readUtf8WithU16Len();
  r.packId = in.readOptionalUtf8(Presence::Lenient);
  r.packVersion = in.readOptionalUtf8(Presence::Lenient);
  r.publisher = in.readOptionalUtf8(Presence::Lenient);
  r.createdAt = readTime(in);
  r.updatedAt = readTime(in);
  return r;
}

// Seven consecutive texts of the same shape hold the peer DID, the two public keys and the wrapped
// private keys with their ivs. Swapping any two on one side would decode cleanly and pair a key
// with the wrong iv or purpose.
void writePeerConnection(FieldWriter& w, const ReplicaPeerConnection& r) {
  w.uuid(r.id, "Peer connection id");
  w.optText(r.contactId, "Peer connection contactId");
  w.text(r.remoteKeyDid, "Peer connection remoteKeyDid");
  w.optText(r.remotePeerDid, "Peer connection remotePeerDid");
  w.text(r.peerDid, "Peer connection peerDid");
  w.text(r.peerSignPublicKeyJwkJson, "Peer connection peerSignPublicKeyJwkJson");
  w.text(r.peerAgreePublicKeyJwkJson, "Peer connection peerAgreePublicKeyJwkJson");
  w.text(r.peerSignWrappedPrivateKey, "Peer connection peerSignWrappedPrivateKey");
  w.text(r.peerSignWrappedPrivateKeyIv, "Peer connection peerSignWrappedPrivateKeyIv");
  w.text(r.peerAgreeWrappedPrivateKey, "Peer connection peerAgreeWrappedPrivateKey");
  w.text(r.peerAgreeWrappedPrivateKeyIv, "Peer connection peerAgreeWrappedPrivateKeyIv");
  w.text(r.connectionKind, "Peer connection connectionKind");
  w.u64(r.createdAt, "Peer connection createdAt");
  w.optU64(r.deletedAt, "Peer connection deletedAt");
}

// The contact id and remote peer DID are optional and lie on either side of the required remote
// key DID. The keys are returned as stored, still wrapped.
ReplicaPeerConnection readPeerConnection(CbfReader& in) {
  ReplicaPeerConnection r;
  r.id = readUuidText(in);
  r.contactId = in.readOptionalUtf8(Presence::Lenient);
  r.remoteKeyDid = in.readUtf8WithU16Len();
  r.remotePeerDid = in.readOptionalUtf8(Presence::Lenient);
  r.peerDid = in.readUtf8WithU16Len();
  r.peerSignPublicKeyJwkJson = in.readUtf8WithU16Len();
  r.peerAgreePublicKeyJwkJson = in.readUtf8WithU16Len();
  r.peerSignWrappedPrivateKey = in.readUtf8WithU16Len();
  r.peerSignWrappedPrivateKeyIv = in.readUtf8WithU16Len();
  r.peerAgreeWrappedPrivateKey = in.readUtf8WithU16Len();
  r.peerAgreeWrappedPrivateKeyIv = in.readUtf8WithU16Len();
  r.connectionKind = in.readUtf8WithU16Len();
  r.createdAt = readTime(in);
  r.deletedAt = readOptU64(in);
  return r;
}

// ---- lists and blocks ----

template <typename T, typename Write>
void writeRows(CbfWriter& out, const std::vector<T>& rows, Write write) {
  FieldWriter w(out);
  // The count comes first and is written even for an empty list, so items and item tombstones
  // always take up at least four bytes each.
  w.u32(rows.size(), "Replica batch list");
  for (const T& row : rows) write(w, row);
}

// An empty list writes nothing at all, and since a decoded batch starts with empty lists, a
// missing block and an empty one give the same result. Otherwise the output is the id byte, a
// 32-bit length and the counted rows.
template <typename T, typename Write>
void writeBlock(CbfWriter& out, ReplicaBlock id, const std::vector<T>& rows, Write write) {
  if (rows.empty()) return;
  // The rows go to a separate writer first because the length has to stand before them, and that
  // length is what lets a reader skip the block.
  CbfWriter block;
  writeRows(block, rows, write);
  const Bytes payload = block.take();
  FieldWriter w(out);
  w.u8(static_cast<std::uint8_t>(id), "Replica batch block id");
  w.bytes32(payload, "Replica batch block");
}

// The row type is whatever the given reader returns. The loop runs to the count from the input,
// not to the reserved size, so a list that promises more rows than it holds fails instead of
// coming back short.
template <typename Read>
auto readRows(CbfReader& in, Read read) {
  using T = decltype(read(in));
  const std::uint32_t count = in.readU32();
  std::vector<T> rows;
  rows.reserve(plausibleCount(count, in));
  for (std::uint32_t i = 0; i < count; ++i) rows.push_back(read(in));
  return rows;
}

// A record list must end with its last record; a plain tombstone list is not examined past it.
template <typename Read>
auto readRecordBlock(ByteView payload, Read read) {
  // The reader sees only this block's bytes, so a wrong count can neither run into the next block
  // nor shift where it starts.
  CbfReader in(payload);
  auto rows = readRows(in, read);
  if (in.remaining() != 0) throw CbfBoxError(kBackupInvalid, "Trailing bytes in replica batch chunk.");
  return rows;
}

// Bytes after the last tombstone are ignored here, so a block with two rows and four extra bytes
// yields the two rows, where readRecordBlock would throw.
std::vector<ReplicaTombstone> readTombstoneBlock(ByteView payload) {
  CbfReader in(payload);
  return readRows(in, readTombstone);
}

// Deleted attachments: the tombstones and the rows that carry deletedAt, one per id (the latest),
// in the order first seen.
std::vector<ReplicaTombstone> attachmentDeletions(const ReplicaBatch& batch) {
  std::vector<ReplicaTombstone> out;
  // Maps an id to its position in the result. Positions stay valid while the vector grows, which
  // pointers to its elements would not.
  std::unordered_map<std::string, std::size_t> at;
  const auto add = [&](const std::string& id, std::int64_t deletedAt) {
    // The size is taken before the push, so it is the index the new element is about to get. For
    // an id already present, emplace changes nothing and gives the earlier index.
    const auto [it, inserted] = at.emplace(id, out.size());
    if (inserted) {
      out.push_back({id, deletedAt});
    } else {
      out[it->second].deletedAt = std::max(out[it->second].deletedAt, deletedAt);
    }
  };
  // Tombstones go in first and so come first in the result. With tombstones A at 100 and B at 50
  // and a row A deleted at 120, the outcome is A at 120, then B at 50.
  for (const auto& t : batch.attachmentTombstones) add(t.id, t.deletedAt);
  for (const auto& a : batch.attachments)
    if (a.deletedAt) add(a.id, *a.deletedAt);
  return out;
}

}  // namespace

// Any kind other than Delta is named "full".
std::string_view snapshotKindName(SnapshotKind kind) { return kind == SnapshotKind::Delta ? "delta" : "full"; }

// Writes the header, the two fixed lists and then one block for each list that has rows.
// Attachment rows are not written; just their deletions are, so a decoded batch has them in its
// tombstones and has no attachment rows.
Bytes encodeReplicaBatchSection(const ReplicaBatch& b) {
  CbfWriter out;
  FieldWriter w(out);
  w.u8(kReplicaBatchSectionVersion, "Replica batch version");
  w.u8(static_cast<std::uint8_t>(b.snapshotKind), "Snapshot kind");
  w.u64(b.sinceWatermark, "sinceWatermark");
  w.u64(b.watermark, "watermark");
  // Tested before the division, which rounds towards zero: -500 would become 0 and pass as a valid
  // time.
  if (b.exportedAt < 0) FieldWriter::outOfRange("exportedAt");
  // Milliseconds shrink to whole seconds to fit 32 bits, so 12,345 is written as 12 and read back
  // as 12,000.
  w.u32(static_cast<std::uint64_t>(b.exportedAt / 1000), "exportedAt");
  // These two lists have no block id or length, so they must stay here, in this order, directly
  // after the header.
  writeRows(out, b.items, writeItem);
  writeRows(out, b.itemTombstones, writeTombstone);

  // Each block names itself by its id, so the decoder does not depend on the order of these calls.
  // A new list needs a line here and a matching case in decodeReplicaBatchSection, which would
  // otherwise skip it silently.
  writeBlock(out, ReplicaBlock::Contacts, b.contacts, writeContact);
  writeBlock(out, ReplicaBlock::ContactTombstones, b.contactTombstones, writeTombstone);
  writeBlock(out, ReplicaBlock::Tags, b.tags, writeTag);
  writeBlock(out, ReplicaBlock::TagAssignments, b.tagAssignments, writeTagAssignment);
  writeBlock(out, ReplicaBlock::TagTombstones, b.tagTombstones, writeTombstone);
  // Uses the wider tombstone with three identifying fields, and the decoder reads it with the
  // strict record rule rather than the plain tombstone one.
  writeBlock(out, ReplicaBlock::TagAssignmentTombstones, b.tagAssignmentTombstones, writeTagAssignmentTombstone);
  writeBlock(out, ReplicaBlock::InboxMessages, b.inboxMessages, writeInboxMessage);
  writeBlock(out, ReplicaBlock::InboxTombstones, b.inboxTombstones, writeTombstone);
  writeBlock(out, ReplicaBlock::ItemLinks, b.itemLinks, writeItemLink);
  writeBlock(out, ReplicaBlock::ItemLinkTombstones, b.itemLinkTombstones, writeTombstone);
  writeBlock(out, ReplicaBlock::ItemDrafts, b.itemDrafts, writeItemDraft);
  writeBlock(out, ReplicaBlock::ItemDraftTombstones, b.itemDraftTombstones, writeTombstone);
  writeBlock(out, ReplicaBlock::ItemOrigins, b.itemOrigins, writeItemOrigin);
  writeBlock(out, ReplicaBlock::ItemOriginTombstones, b.itemOriginTombstones, writeTombstone);
  writeBlock(out, ReplicaBlock::ReplicaDevices, b.replicaDevices, writeReplicaDevice);
  writeBlock(out, ReplicaBlock::Feeds, b.feeds, writeFeed);
  writeBlock(out, ReplicaBlock::FeedSubscriptions, b.feedSubscriptions, writeFeedSubscription);
  writeBlock(out, ReplicaBlock::FeedEntries, b.feedEntries, writeFeedEntry);
  writeBlock(out, ReplicaBlock::ContactProfileData, b.contactProfileData, writeProfileData);
  writeBlock(out, ReplicaBlock::ContactProfileGrants, b.contactProfileGrants, writeProfileGrant);
  writeBlock(out, ReplicaBlock::ContactProfileViews, b.contactProfileViews, writeProfileView);

  // Items whose state is unknown are left out; a known item without a time still gets an entry,
  // which says that it is not archived. Taking the entries from the item list also guarantees that
  // each one refers to an item in this section, as the decoder demands.
  std::vector<ItemArchiveEntry> archive;
  for (const auto& item : b.items)
    if (item.archiveKnown) archive.push_back({item.id, item.archivedAt});
  writeBlock(out, ReplicaBlock::ItemArchiveStates, archive, writeArchiveEntry);
  writeBlock(out, ReplicaBlock::AttachmentTombstones, attachmentDeletions(b), writeTombstone);
  writeBlock(out, ReplicaBlock::CategoryTemplates, b.categoryTemplates, writeCategoryTemplate);
  writeBlock(out, ReplicaBlock::TemplateDisplayPresets, b.templateDisplayPresets, writeDisplayPreset);
  writeBlock(out, ReplicaBlock::PeerConnections, b.peerConnections, writePeerConnection);
  writeBlock(out, ReplicaBlock::PeerConnectionTombstones, b.peerConnectionTombstones, writeTombstone);
  return out.take();
}

// Reads the header and the two fixed lists, then blocks until the bytes run out, and finally
// applies the archive states. The work runs inside withCode with the kBackupInvalid code, and no
// partly filled batch is returned when something throws.
ReplicaBatch decodeReplicaBatchSection(ByteView section) {
  return backup_format::withCode(kBackupInvalid, [&] {
    CbfReader in(section);
    ReplicaBatch b;
    // Checked before anything else is read, since the layout of all later bytes depends on it. It
    // has a code of its own, apart from that for invalid data.
    if (in.readU8() != kReplicaBatchSectionVersion)
      throw CbfBoxError(kReplicaBatchVersionUnsupported, "Unsupported replica batch section version.");
    const std::uint8_t kind = in.readU8();
    // The raw number is checked before the cast, which would accept any byte.
    if (kind > 1) throw CbfBoxError(kBackupInvalid, "Unsupported snapshot kind.");
    b.snapshotKind = static_cast<SnapshotKind>(kind);
    b.sinceWatermark = readTime(in);
    b.watermark = readTime(in);
    // Widened before multiplying: the largest 32-bit number of seconds times 1000 does not fit 32
    // bits.
    b.exportedAt = std::int64_t{in.readU32()} * 1000;
    b.items = readRows(in, readItem);
    b.itemTombstones = readRows(in, readTombstone);

    // Held back from the batch because ReplicaBatch has no list for it; the entries are merged
    // into the items after the loop.
    std::optional<std::vector<ItemArchiveEntry>> archive;
    // There is no block count; the section simply ends after the last block, so stray bytes at the
    // end are taken for another block.
    while (in.remaining() > 0) {
      const std::uint8_t id = in.readU8();
      // Taking the whole payload here moves the reader to the next block whatever the case below
      // does with it, which is what makes unknown ids harmless to the blocks after them.
      const ByteView payload = in.readLengthPrefixedBytesU32();
      switch (static_cast<ReplicaBlock>(id)) {
        // Each case assigns rather than appends, so if an id occurs twice the later block replaces
        // the earlier rows.
        case ReplicaBlock::Contacts: b.contacts = readRecordBlock(payload, readContact); break;
        case ReplicaBlock::ContactTombstones: b.contactTombstones = readTombstoneBlock(payload); break;
        case ReplicaBlock::Tags: b.tags = readRecordBlock(payload, readTag); break;
        case ReplicaBlock::TagAssignments: b.tagAssignments = readRecordBlock(payload, readTagAssignment); break;
        case ReplicaBlock::TagTombstones: b.tagTombstones = readTombstoneBlock(payload); break;
        case ReplicaBlock::TagAssignmentTombstones:
          b.tagAssignmentTombstones = readRecordBlock(payload, readTagAssignmentTombstone);
          break;
        case ReplicaBlock::InboxMessages: b.inboxMessages = readRecordBlock(payload, readInboxMessage); break;
        case ReplicaBlock::InboxTombstones: b.inboxTombstones = readTombstoneBlock(payload); break;
        case ReplicaBlock::ItemLinks: b.itemLinks = readRecordBlock(payload, readItemLink); break;
        case ReplicaBlock::ItemLinkTombstones: b.itemLinkTombstones = readTombstoneBlock(payload); break;
        case ReplicaBlock::ItemDrafts: b.itemDrafts = readRecordBlock(payload, readItemDraft); break;
        case ReplicaBlock::ItemDraftTombstones: b.itemDraftTombstones = readTombstoneBlock(payload); break;
        case ReplicaBlock::ItemOrigins: b.itemOrigins = readRecordBlock(payload, readItemOrigin); break;
        case ReplicaBlock::ItemOriginTombstones: b.itemOriginTombstones = readTombstoneBlock(payload); break;
        case ReplicaBlock::ReplicaDevices: b.replicaDevices = readRecordBlock(payload, readReplicaDevice); break;
        case ReplicaBlock::Feeds: b.feeds = readRecordBlock(payload, readFeed); break;
        case ReplicaBlock::FeedSubscriptions: b.feedSubscriptions = readRecordBlock(payload, readFeedSubscription); break;
        case ReplicaBlock::FeedEntries: b.feedEntries = readRecordBlock(payload, readFeedEntry); break;
        case ReplicaBlock::ContactProfileData: b.contactProfileData = readRecordBlock(payload, readProfileData); break;
        case ReplicaBlock::ContactProfileGrants:
          b.contactProfileGrants = readRecordBlock(payload, readProfileGrant);
          break;
        case ReplicaBlock::ContactProfileViews: b.contactProfileViews = readRecordBlock(payload, readProfileView); break;
        // Goes to the local list instead of the batch; a second such block replaces the first
        // before any state is applied.
        case ReplicaBlock::ItemArchiveStates: archive = readRecordBlock(payload, readArchiveEntry); break;
        case ReplicaBlock::AttachmentTombstones: b.attachmentTombstones = readTombstoneBlock(payload); break;
        case ReplicaBlock::CategoryTemplates:
          b.categoryTemplates = readRecordBlock(payload, readCategoryTemplate);
          break;
        case ReplicaBlock::TemplateDisplayPresets:
          b.templateDisplayPresets = readRecordBlock(payload, readDisplayPreset);
          break;
        case ReplicaBlock::PeerConnections: b.peerConnections = readRecordBlock(payload, readPeerConnection); break;
        case ReplicaBlock::PeerConnectionTombstones: b.peerConnectionTombstones = readTombstoneBlock(payload); break;
        default: break;  // a block of a later build: skipped by its length
      }
    }

    if (archive) {
      std::unordered_map<std::string, std::optional<std::int64_t>> states;
      // If an item has several entries the last one wins. Both sides of the later lookup get their
      // text from readUuidText, so equal bytes give equal keys.
      for (auto& entry : *archive) states[entry.itemId] = entry.archivedAt;
      // Holds views of the id strings inside b.items, so that list must not be resized or have its
      // ids changed before the check below is done.
      std::unordered_set<std::string_view> itemIds;
      for (auto& item : b.items) {
        itemIds.insert(item.id);
        const auto it = states.find(item.id);
        // An item without an entry keeps the archiveKnown = false set by readItem, so unknown is
        // not mistaken for not archived.
        if (it == states.end()) continue;
        item.archiveKnown = true;
        // The time is copied even when it is empty; together with archiveKnown that states the
        // item is not archived.
        item.archivedAt = it->second;
      }
      // The reverse check: an entry whose id matches no item fails the whole section instead of
      // being ignored, so a deletion list or a draft with that id does not satisfy it.
      for (const auto& entry : states)
        if (!itemIds.contains(entry.first))
          throw CbfBoxError(kBackupInvalid, "Archive state for an item the batch does not carry.");
    }
    return b;
  });
}

}  // namespace obx::core::codec
