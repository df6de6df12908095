/*
 * Builds, signs, opens and merges the batches through which devices of one vault exchange changes.
 * Building reads rows changed after a watermark, together with the pending tombstones, and works
 * out the next watermark from the row times. Merging first checks that the batch belongs to the
 * vault, then runs one step per kind of row over a shared Merge object that holds the session, the
 * report and the chunks still to delete. Most steps compare a row's time with a floor made of the
 * local row and its tombstone. Steps commit as they go, so a failure ends the merge but keeps what
 * earlier transactions wrote.
 */
#include "core/sync/replica_sync.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/assets/asset_repository.h"
#include "core/assets/attachments.h"
#include "core/assets/item_drafts.h"
#include "core/assets/item_side_tables.h"
#include "core/assets/links_and_origins.h"
#include "core/contacts/service/contact_store.h"
#include "core/data/blob_id.h"
#include "core/data/row_readers.h"
#include "core/events/clock_and_ids.h"
#include "core/sync/merge_rules.h"
#include "core/sync/replica_devices.h"
#include "core/sync/sync_recorder.h"
#include "core/tags/tag_repository.h"
#include "core/templates/category_template.h"
#include "core/feeds/feed_repositories.h"
#include "core/profile/profile_repositories.h"
#include "core/templates/display_profiles.h"
#include "core/util/error.h"
#include "core/vaults/local_vault_index.h"

namespace obx::core::sync {

using nlohmann::json;

namespace {

// Reverses the `value_or("")` of the row builders below: batch rows spell a missing key wrap as an
// empty string, and storing that string instead of nothing would make an item without a wrap look
// as if it had one.
std::optional<std::string> nonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The item as a live batch row; `deletedAt` is not set here because deletions travel as
// tombstones. `archiveKnown` is always true, so an absent `archivedAt` tells the receiver that the
// item is not archived, rather than that the sender does not know.
codec::ReplicaItem toReplicaItem(const assets::AssetItem& item) {
  codec::ReplicaItem row;
  row.id = item.id;
  row.category = item.category;
  row.title = item.title;
  row.iv = item.iv;
  row.encryptedPayload = item.encryptedPayload;
  row.updatedAt = item.updatedAt;
  row.trashedAt = item.trashedAt;
  row.payloadCekWrapCiphertext = item.payloadCekWrapCiphertext.value_or("");
  row.payloadCekWrapIv = item.payloadCekWrapIv.value_or("");
  row.archiveKnown = true;
  row.archivedAt = item.archivedAt;
  return row;
}

codec::ReplicaAttachment toReplicaAttachment(const assets::AssetAttachment& a) {
  codec::ReplicaAttachment row;
  row.id = a.id;
  row.assetItemId = a.assetItemId;
  row.fileName = a.fileName;
  row.mimeType = a.mimeType;
  row.sizeBytes = static_cast<std::uint32_t>(a.sizeBytes);
  row.blobIv = a.blobIv;
  row.cekWrapCiphertext = a.cekWrapCiphertext;
  row.cekWrapIv = a.cekWrapIv;
  row.chunkSize = static_cast<std::uint32_t>(a.chunkSize);
  row.chunkCount = static_cast<std::uint32_t>(a.chunkCount);
  row.plaintextSha256 = a.plaintextSha256;
  row.fieldTypeId = a.fieldTypeId;
  row.createdAt = a.createdAt;
  // A row without an update time counts from its creation. The delta filter, the watermark and the
  // merge floor all compare this value, and a zero would make the attachment look older than any
  // batch.
  row.updatedAt = a.updatedAt ? a.updatedAt : a.createdAt;
  return row;
}

// Used for storing a received row and also by collectAttachmentChunksForSync, which needs the
// local form to read chunks. A field added to the batch row has to be copied here and in
// toReplicaAttachment, or it is lost on the way.
assets::AssetAttachment fromReplicaAttachment(const codec::ReplicaAttachment& r) {
  assets::AssetAttachment a;
  a.id = r.id;
  a.assetItemId = r.assetItemId;
  a.fileName = r.fileName;
  a.mimeType = r.mimeType;
  a.sizeBytes = r.sizeBytes;
  a.blobIv = r.blobIv;
  a.cekWrapCiphertext = r.cekWrapCiphertext;
  a.cekWrapIv = r.cekWrapIv;
  a.chunkSize = r.chunkSize;
  a.chunkCount = r.chunkCount;
  a.plaintextSha256 = r.plaintextSha256;
  a.createdAt = r.createdAt;
  a.updatedAt = r.updatedAt;
  a.fieldTypeId = r.fieldTypeId;
  return a;
}

// Notes go along as stored, ciphertext with its IV, and nothing is decrypted here. The reverse is
// fromReplicaContact, so both need the same change when a field is added.
codec::ReplicaContact toReplicaContact(const contacts::SecureContact& c) {
  codec::ReplicaContact row;
  row.id = c.id;
  row.primaryDid = c.primaryDid;
  row.remoteKeyDid = c.remoteKeyDid;
  row.displayName = c.displayName;
  row.cachedDidDocJson = c.cachedDidDocJson;
  row.docResolvedAt = c.docResolvedAt;
  row.trustState = c.trustState;
  row.source = c.source;
  row.notesEncrypted = c.notesEncrypted;
  row.notesIv = c.notesIv;
  row.createdAt = c.createdAt;
  row.updatedAt = c.updatedAt;
  return row;
}

contacts::SecureContact fromReplicaContact(const codec::ReplicaContact& r) {
  contacts::SecureContact c;
  c.id = r.id;
  c.primaryDid = r.primaryDid;
  c.remoteKeyDid = r.remoteKeyDid;
  c.displayName = r.displayName;
  c.cachedDidDocJson = r.cachedDidDocJson;
  c.docResolvedAt = r.docResolvedAt;
  c.trustState = r.trustState;
  c.source = r.source;
  c.notesEncrypted = r.notesEncrypted;
  c.notesIv = r.notesIv;
  c.createdAt = r.createdAt;
  c.updatedAt = r.updatedAt;
  return c;
}

// Does not pass on `discardedAt`: buildReplicaBatch leaves discarded drafts out before calling
// this, and a discard reaches other devices as a tombstone.
codec::ReplicaItemDraft toReplicaDraft(const assets::AssetItemDraft& d) {
  codec::ReplicaItemDraft row;
  row.itemId = d.itemId;
  row.category = d.category;
  row.title = d.title;
  row.iv = d.iv;
  row.encryptedPayload = d.encryptedPayload;
  row.updatedAt = d.updatedAt;
  row.scheduledPublishAt = d.scheduledPublishAt;
  row.payloadCekWrapCiphertext = d.payloadCekWrapCiphertext.value_or("");
  row.payloadCekWrapIv = d.payloadCekWrapIv.value_or("");
  return row;
}

// Pending tombstones of one kind as batch tombstones.
std::vector<codec::ReplicaTombstone> pendingOf(const std::vector<PendingTombstone>& pending, std::string_view kind) {
  std::vector<codec::ReplicaTombstone> out;
  for (const auto& t : pending)
    if (t.kind == kind) out.push_back({t.entityId, t.deletedAt});
  return out;
}

// The time that orders two rows of one item: the deletion time for a tombstone, otherwise the last
// update.
int64_t versionOf(const codec::ReplicaItem& row) { return row.deletedAt.value_or(row.updatedAt); }

// Whether `b` replaces `a` when both carry the same id.
bool replaces(const codec::ReplicaItem& a, const codec::ReplicaItem& b) {
  // Later checks only break ties, and none of them looks at the order of arrival, so devices that
  // see the same two rows in a different order pick the same one. Example: a live row at 100 loses
  // to a tombstone at 100 but beats a tombstone at 99. Two live rows at 100 are decided by the
  // greater payload text, then by the greater IV.
  const int64_t va = versionOf(a), vb = versionOf(b);
  if (vb != va) return vb > va;
  if (a.deletedAt.has_value() != b.deletedAt.has_value()) return b.deletedAt.has_value();
  if (b.encryptedPayload != a.encryptedPayload) return b.encryptedPayload > a.encryptedPayload;
  return b.iv > a.iv;
}

// Copies the column into an owned string and keeps NULL apart from empty text, so an optional
// field comes out of the batch as it was stored.
std::optional<std::string> optionalText(const data::SqlRow& row, int column) {
  const auto text = row.text(column);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Serves full and delta batches alike, because a `since` of 0 lets through every row with a
// positive time. The comparison is strict: a row updated exactly at the watermark counts as
// already sent. Column numbers below follow the order of the SELECT list, so a new column belongs
// at its end or the numbers must move with it.
std::vector<codec::ReplicaCategoryTemplate> categoryTemplatesSince(const data::VaultDbSession& s, int64_t since) {
  std::vector<codec::ReplicaCategoryTemplate> out;
  for (const auto& row : s.query(
           "SELECT slug, label, description, source, enabled, fields_json, display_profile, display_bindings_json, "
           "payload_schema_version, pack_id, pack_version, publisher, created_at, updated_at FROM category_templates "
           "WHERE updated_at > ? ORDER BY updated_at, slug",
           {since})) {
    codec::ReplicaCategoryTemplate t;
    t.slug = data::rowString(row, 0, "slug");
    t.label = data::rowString(row, 1, "label");
    t.description = optionalText(row, 2);
    t.source = data::rowString(row, 3, "source");
    t.enabled = data::rowInteger(row, 4) == 1;
    t.fieldsJson = data::rowString(row, 5, "fields_json");
    t.displayProfile = optionalText(row, 6);
    t.displayBindingsJson = optionalText(row, 7);
    t.payloadSchemaVersion = data::rowInteger(row, 8);
    t.packId = optionalText(row, 9);
    t.packVersion = optionalText(row, 10);
    t.publisher = optionalText(row, 11);
    t.createdAt = data::rowInteger(row, 12);
    t.updatedAt = data::rowInteger(row, 13);
    out.push_back(std::move(t));
  }
  return out;
}

// Works like categoryTemplatesSince, with the same strict comparison and the same tie between
// column numbers and the SELECT list. The second sort key keeps rows of equal time in a stable
// order.
std::vector<codec::ReplicaDisplayPreset> displayPresetsSince(const data::VaultDbSession& s, int64_t since) {
  std::vector<codec::ReplicaDisplayPreset> out;
  for (const auto& row : s.query(
           "SELECT preset_id, label, description, display_profile, bindings_json, recommended_fields_json, source, "
           "pack_id, pack_version, publisher, created_at, updated_at FROM template_display_presets "
           "WHERE updated_at > ? ORDER BY updated_at, preset_id",
           {since})) {
    codec::ReplicaDisplayPreset p;
    p.presetId = data::rowString(row, 0, "preset_id");
    p.label = data::rowString(row, 1, "label");
    p.description = optionalText(row, 2);
    p.displayProfile = data::rowString(row, 3, "display_profile");
    p.bindingsJson = data::rowString(row, 4, "bindings_json");
    p.recommendedFieldsJson = optionalText(row, 5);
    p.source = data::rowString(row, 6, "source");
    p.packId = optionalText(row, 7);
    p.packVersion = optionalText(row, 8);
    p.publisher = optionalText(row, 9);
    p.createdAt = data::rowInteger(row, 10);
    p.updatedAt = data::rowInteger(row, 11);
    out.push_back(std::move(p));
  }
  return out;
}

// Shared by both SELECTs and by the INSERT of the merge. readPeerConnectionRow reads these 13
// columns by position and the INSERT binds 13 values in the same order, so a change here must be
// made in all three places.
constexpr const char* kPeerConnectionColumns =
    "id, contact_id, remote_key_did, remote_peer_did, peer_did, peer_sign_pub_jwk_json, peer_agree_pub_jwk_json, "
    "peer_sign_wrapped_priv, peer_sign_wrapped_priv_iv, peer_agree_wrapped_priv, peer_agree_wrapped_priv_iv, "
    "connection_kind, created_at";

codec::ReplicaPeerConnection readPeerConnectionRow(const data::SqlRow& row) {
  codec::ReplicaPeerConnection c;
  c.id = data::rowString(row, 0, "id");
  c.contactId = optionalText(row, 1);
  c.remoteKeyDid = data::rowString(row, 2, "remote_key_did");
  c.remotePeerDid = optionalText(row, 3);
  c.peerDid = data::rowString(row, 4, "peer_did");
  c.peerSignPublicKeyJwkJson = data::rowString(row, 5, "peer_sign_pub_jwk_json");
  c.peerAgreePublicKeyJwkJson = data::rowString(row, 6, "peer_agree_pub_jwk_json");
  c.peerSignWrappedPrivateKey = data::rowString(row, 7, "peer_sign_wrapped_priv");
  c.peerSignWrappedPrivateKeyIv = data::rowString(row, 8, "peer_sign_wrapped_priv_iv");
  c.peerAgreeWrappedPrivateKey = data::rowString(row, 9, "peer_agree_wrapped_priv");
  c.peerAgreeWrappedPrivateKeyIv = data::rowString(row, 10, "peer_agree_wrapped_priv_iv");
  c.connectionKind = data::rowString(row, 11, "connection_kind");
  c.createdAt = data::rowInteger(row, 12);
  return c;
}

// Connections are picked by creation time, which is also the time the merge compares. A changed
// connection is therefore sent again only if its `created_at` moved past the watermark.
std::vector<codec::ReplicaPeerConnection> peerConnectionsSince(const data::VaultDbSession& s, int64_t since) {
  std::vector<codec::ReplicaPeerConnection> out;
  for (const auto& row : s.query(std::string("SELECT ") + kPeerConnectionColumns +
                                     " FROM peer_connections WHERE created_at > ? ORDER BY created_at, id",
                                 {since}))
    out.push_back(readPeerConnectionRow(row));
  return out;
}

std::optional<codec::ReplicaPeerConnection> getPeerConnection(const data::VaultDbSession& s, const std::string& id) {
  const auto rows = s.query(std::string("SELECT ") + kPeerConnectionColumns + " FROM peer_connections WHERE id = ?", {id});
  if (rows.empty()) return std::nullopt;
  return readPeerConnectionRow(rows[0]);
}

// Binds SQL NULL for a missing value. An empty string is kept as text, unlike in nonEmpty, so the
// optional columns read back through optionalText as they were sent.
data::SqlValue textOrNull(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

// ---- building ----------------------------------------------------------------------------------

codec::ReplicaBatch buildReplicaBatch(const SyncServices& services, const std::string& vaultId,
                                      const BuildOptions& options) {
  auto s = services.sql.openVaultDb(vaultId);
  const int64_t since = options.sinceWatermark;
  // A watermark of 0 means nothing was exchanged yet and selects the full listing. This decides
  // the contents; `options.snapshotKind` merely overrides the kind written on the batch.
  const bool full = since == 0;
  codec::ReplicaBatch batch;
  batch.snapshotKind = options.snapshotKind.value_or(full ? codec::SnapshotKind::Full : codec::SnapshotKind::Delta);
  batch.sinceWatermark = since;

  if (full) {
    // The count is taken once and bounds the loop. It also stops at an empty or short page, so it
    // ends even when fewer rows come back than were counted. With a page size of 100 and 250
    // items, the pages start at 0, 100 and 200, and the third, holding 50, is the last.
    const int64_t total = assets::countAllAssetItemsForSync(s);
    for (int64_t offset = 0; offset < total;) {
      const auto page = assets::listAllAssetItemsForSync(s, offset, kItemPageSize);
      if (page.empty()) break;
      if (options.onItemsPage) options.onItemsPage(page.size());
      for (const auto& item : page) batch.items.push_back(toReplicaItem(item));
      if (static_cast<int64_t>(page.size()) < kItemPageSize) break;
      offset += static_cast<int64_t>(page.size());
    }
  } else {
    for (const auto& item : assets::listAssetItemsUpdatedSince(s, since)) batch.items.push_back(toReplicaItem(item));
    // Tombstones go into deltas alone; a full batch lists what exists. They are only read here and
    // stay pending until applyReplicaBatchTombstones removes them, so a batch that never arrived
    // can be built again with the same deletions.
    const auto pending = SyncRecorder::pendingTombstones(s);
    batch.itemTombstones = pendingOf(pending, kKindItem);
    batch.attachmentTombstones = pendingOf(pending, kKindAttachment);
    batch.contactTombstones = pendingOf(pending, kKindContact);
    batch.tagTombstones = pendingOf(pending, kKindTag);
    batch.inboxTombstones = pendingOf(pending, kKindInbox);
    batch.itemLinkTombstones = pendingOf(pending, kKindItemLink);
    batch.itemDraftTombstones = pendingOf(pending, kKindItemDraft);
    batch.itemOriginTombstones = pendingOf(pending, kKindItemOrigin);
    batch.peerConnectionTombstones = pendingOf(pending, kKindPeerConnection);
    for (const auto& t : pending) {
      if (t.kind != kKindTagAssignment) continue;
      // The id of a tag assignment joins tag, entity type and entity with colons. Cutting at the
      // first two leaves any further colon in the entity id: "t1:x:i:9" gives "t1", "x" and "i:9".
      // An id with fewer than two colons cannot be split and is left out.
      const auto first = t.entityId.find(':');
      const auto second = first == std::string::npos ? first : t.entityId.find(':', first + 1);
      if (second == std::string::npos) continue;
      batch.tagAssignmentTombstones.push_back({t.entityId.substr(0, first), t.entityId.substr(first + 1, second - first - 1),
                                               t.entityId.substr(second + 1), t.deletedAt});
    }
  }

  // Both branches return a list by value, and the range loop keeps that temporary alive until it
  // ends. The same pattern serves the kinds below, where a full batch uses the complete listing
  // and a delta the one after the watermark.
  for (const auto& d : full ? assets::listItemDrafts(s) : assets::listItemDraftsUpdatedSince(s, since))
    if (!d.discardedAt) batch.itemDrafts.push_back(toReplicaDraft(d));
  for (const auto& o : full ? assets::listItemOrigins(s) : assets::listItemOriginsSince(s, since))
    batch.itemOrigins.push_back({o.itemId, o.source, o.detail.dump(), o.createdAt, std::nullopt});
  for (const auto& l : full ? assets::listItemLinks(s) : assets::listItemLinksSince(s, since))
    batch.itemLinks.push_back({l.id, l.sourceItemId, l.targetItemId, l.createdAt, std::nullopt});
  for (const auto& c : full ? contacts::listSecureContacts(s) : contacts::listSecureContactsUpdatedSince(s, since))
    batch.contacts.push_back(toReplicaContact(c));
  batch.categoryTemplates = categoryTemplatesSince(s, since);
  batch.templateDisplayPresets = displayPresetsSince(s, since);
  batch.peerConnections = peerConnectionsSince(s, since);
  for (const auto& t : full ? tags::listVaultTags(s) : tags::listVaultTagsUpdatedSince(s, since))
    batch.tags.push_back({t.id, t.name, t.nameNormalized, t.color, t.createdAt, t.updatedAt, std::nullopt});
  for (const auto& a : full ? tags::listAllTagAssignments(s) : tags::listTagAssignmentsSince(s, since))
    batch.tagAssignments.push_back({a.tagId, a.entityType, a.entityId, a.assignedAt, std::nullopt});
  batch.replicaDevices = replicaDeviceRegistryRepo.listUpdatedSince(s, since);

  if (options.includeAttachments) {
    // Goes through all attachments in either mode and filters here. Rows marked deleted are
    // skipped, since attachment deletions travel as tombstones.
    for (const auto& a : assets::listAllAttachments(s)) {
      if (a.deletedAt) continue;
      const auto row = toReplicaAttachment(a);
      if (!full) {
        if (row.updatedAt <= since) continue;
        // A delta announces an attachment only when its first chunk is in local blob storage;
        // without that storage it announces none. A full batch lists the row regardless. The
        // chunks themselves are not added here but gathered by collectAttachmentChunksForSync.
        if (!services.blobs || !assets::getAttachmentChunkBlob(*services.blobs, vaultId, a.id, 0)) continue;
      }
      batch.attachments.push_back(row);
    }
  }

  // Only keys that are both portable and synced are asked for, so sections meant to stay on this
  // device never enter the batch.
  std::vector<std::string> keys;
  for (const auto& key : vaults::portableVaultMetaKeys())
    if (isSyncedMetaSection(key)) keys.push_back(key);
  for (const auto& row : services.meta.listMetaSectionsUpdatedSince(vaultId, keys, since))
    batch.metaSectionRows.push_back({row.storeKey, row.updatedAt, row.payload.dump()});
  // The listing already wraps each feed row's value as {feedOpaque}; the merge unwraps it once.
  for (const auto& row : services.meta.listFeedMetaSectionsUpdatedSince(vaultId, since))
    batch.metaSectionRows.push_back({row.storeKey, row.updatedAt, row.payload.dump()});
  batch.feeds = feeds::listFeedsUpdatedSince(s, since);
  batch.feedSubscriptions = feeds::listFeedSubscriptionsUpdatedSince(s, since);
  batch.feedEntries = feeds::listFeedEntriesUpdatedSince(s, since);
  batch.contactProfileData = profile::listProfileDataUpdatedSince(s, since);
  batch.contactProfileGrants = profile::listGrantsUpdatedSince(s, since);
  batch.contactProfileViews = profile::listViewsUpdatedSince(s, since);

  batch.exportedAt = services.clock();
  // Must come last, because it looks through the lists filled above. It relies on row times and
  // not on `exportedAt`: a clock running ahead of the rows would otherwise move the cursor past
  // changes that were never sent.
  batch.watermark = replicaBatchWatermark(batch, since);
  return batch;
}

// Looks at the row lists alone; kind, watermark and export time do not count as changes. A list
// added to the batch must be added here as well, or a batch holding nothing else would be taken
// for empty.
bool replicaBatchHasChanges(const codec::ReplicaBatch& b) {
  return !(b.metaSectionRows.empty() && b.items.empty() && b.itemTombstones.empty() && b.attachments.empty() &&
           b.attachmentTombstones.empty() && b.attachmentInlineBlobs.empty() && b.contacts.empty() &&
           b.contactTombstones.empty() && b.tags.empty() && b.tagAssignments.empty() && b.tagTombstones.empty() &&
           b.tagAssignmentTombstones.empty() && b.inboxMessages.empty() && b.inboxTombstones.empty() &&
           b.itemLinks.empty() && b.itemLinkTombstones.empty() && b.itemDrafts.empty() &&
           b.itemDraftTombstones.empty() && b.itemOrigins.empty() && b.itemOriginTombstones.empty() &&
           b.replicaDevices.empty() && b.feeds.empty() && b.feedSubscriptions.empty() && b.feedEntries.empty() &&
           b.contactProfileData.empty() && b.contactProfileGrants.empty() && b.contactProfileViews.empty() &&
           b.categoryTemplates.empty() && b.templateDisplayPresets.empty() && b.peerConnections.empty() &&
           b.peerConnectionTombstones.empty());
}

// Returns the highest time found in the batch, never less than the cursor or the watermark already
// set. With a cursor of 100, an item at 120 and a tombstone at 150 the result is 150; an empty
// batch leaves it at 100. Deleted rows count with their deletion time. A new row kind needs a line
// here, or its rows do not advance the cursor and are sent again by the next delta.
int64_t replicaBatchWatermark(const codec::ReplicaBatch& b, int64_t cursor) {
  int64_t w = std::max(cursor, b.watermark);
  auto see = [&](int64_t v) { w = std::max(w, v); };
  for (const auto& r : b.items) see(r.deletedAt.value_or(r.updatedAt));
  for (const auto& r : b.attachments) see(r.deletedAt.value_or(r.updatedAt));
  for (const auto& r : b.contacts) see(r.deletedAt.value_or(r.updatedAt));
  for (const auto& r : b.inboxMessages) see(r.deletedAt.value_or(r.updatedAt));
  for (const auto& r : b.tags) see(r.deletedAt.value_or(r.updatedAt));
  for (const auto& r : b.itemDrafts) see(r.deletedAt.value_or(r.updatedAt));
  for (const auto& r : b.categoryTemplates) see(r.updatedAt);
  for (const auto& r : b.templateDisplayPresets) see(r.updatedAt);
  for (const auto& r : b.peerConnections) see(r.deletedAt.value_or(r.createdAt));
  for (const auto* list : {&b.itemTombstones, &b.attachmentTombstones, &b.contactTombstones, &b.tagTombstones,
                           &b.inboxTombstones, &b.itemLinkTombstones, &b.itemDraftTombstones, &b.itemOriginTombstones,
                           &b.peerConnectionTombstones})
    for (const auto& t : *list) see(t.deletedAt);
  for (const auto& t : b.tagAssignmentTombstones) see(t.deletedAt);
  for (const auto& r : b.itemLinks) see(r.deletedAt.value_or(r.createdAt));
  for (const auto& r : b.itemOrigins) see(r.deletedAt.value_or(r.createdAt));
  for (const auto& r : b.tagAssignments) see(r.deletedAt.value_or(r.assignedAt));
  for (const auto& r : b.metaSectionRows) see(r.updatedAt);
  for (const auto& r : b.replicaDevices) see(r.updatedAt);
  for (const auto& r : b.feeds) see(r.updatedAt);
  for (const auto& r : b.feedSubscriptions) see(r.updatedAt);
  for (const auto& r : b.feedEntries) see(r.updatedAt);
  for (const auto& r : b.contactProfileData) see(r.updatedAt);
  for (const auto& r : b.contactProfileGrants) see(r.updatedAt);
  for (const auto& r : b.contactProfileViews) see(r.updatedAt);
  return w;
}

// Collects the stored chunks of each live row, keyed by attachment id and chunk number. An
// attachment goes in whole or not at all: with 2 of 3 chunks present it is left out, because the
// merging side fails on a gap after chunk 0. A row with a chunk count of 0 is left out too.
codec::AttachmentBlobMap collectAttachmentChunksForSync(const data::BlobStore& blobs, const std::string& vaultId,
                                                        const std::vector<codec::ReplicaAttachment>& rows) {
  codec::AttachmentBlobMap frames;
  for (const auto& row : rows) {
    if (row.deletedAt) continue;
    const auto chunks = assets::readAttachmentChunks(blobs, vaultId, fromReplicaAttachment(row));
    if (chunks.size() != row.chunkCount || chunks.empty()) continue;  // one missing: left out
    for (std::uint32_t i = 0; i < row.chunkCount; ++i) frames[codec::attachmentChunkBlobId(row.id, i)] = chunks[i];
  }
  return frames;
}

// ---- signing ---------------------------------------------------------------------------------------

namespace {

// Empty both when the vault has no metadata and when the metadata has no Key DID, so callers need
// a single check.
std::string localKeyDid(const SyncServices& services, const std::string& vaultId) {
  const auto meta = services.meta.getVaultMeta(vaultId);
  if (!meta) return {};
  return meta->value("keyDid", "");
}

}  // namespace

// Reuses the stored id, and otherwise makes one and saves it before returning, so that later calls
// and signatures name the same device. An empty stored id counts as none. This can write to the
// metadata, even when called from signing.
std::string getOrCreateSyncDeviceId(const SyncServices& services, const std::string& vaultId) {
  const auto meta = services.meta.getVaultMeta(vaultId);
  if (meta) {
    const std::string id = meta->value("syncDeviceId", "");
    if (!id.empty()) return id;
  }
  const std::string id = services.newId ? services.newId() : events::newUuidV4();
  services.meta.updateVaultMeta(vaultId, {{"syncDeviceId", id}});
  return id;
}

// A null or empty frame map gives a container without embedded attachment data. The options keep
// the pointer as it is, so the map must live until this call returns.
Bytes encodeReplicaBatch(const codec::ReplicaBatch& batch, const codec::AttachmentBlobMap* frames) {
  codec::BackupEncodeOptions options;
  options.embedAttachmentBlobs = frames != nullptr && !frames->empty();
  options.attachmentBlobs = frames;
  return codec::encodeBackupContainer(batch, options);
}

Bytes signReplicaBatch(const SyncServices& services, const std::string& vaultId, ByteView encoded) {
  // The Key DID is checked before the keys, so a vault without metadata or DID is reported as such
  // even while it is locked. Signing then needs the private key, which `signingKeys` supplies; no
  // callback, no keys or no private key all end as "Vault is locked."
  const std::string keyDid = localKeyDid(services, vaultId);
  if (keyDid.empty())
    throw codec::BatchSignatureError(codec::kSigKeyDidMismatch, vaults::kVaultMetaNotFound);
  const keys::VaultKeyDidKeys* keys = services.signingKeys ? services.signingKeys() : nullptr;
  if (!keys || !keys->signPrivateKey)
    throw codec::BatchSignatureError(codec::kSigBatchSignatureMissing, "Vault is locked.");
  codec::BackupSigner signer;
  // The signer borrows the key by pointer. The keys returned above must therefore stay unlocked
  // and in place until signBackupContainer returns.
  signer.signingKey = &*keys->signPrivateKey;
  signer.keyDid = keyDid;
  signer.originDeviceReplicaId = getOrCreateSyncDeviceId(services, vaultId);
  return codec::signBackupContainer(encoded, signer);
}

codec::VerifiedBackup verifyReplicaBatch(const SyncServices& services, const std::string& vaultId,
                                         ByteView signedBytes) {
  const auto meta = services.meta.getVaultMeta(vaultId);
  const std::string keyDid = meta ? meta->value("keyDid", "") : "";
  // Stays JSON null when the metadata has no public key text, which keeps "no key stored" apart
  // from "key unreadable", replaced by an empty object below. Parsing runs without exceptions, so
  // damaged text is refused by the verification rather than escaping as a parse error.
  json jwk;
  if (meta) {
    const std::string text = meta->value("keyDidSignPublicKeyJwkJson", "");
    if (!text.empty()) jwk = json::parse(text, nullptr, false);
    if (jwk.is_discarded()) jwk = json::object();  // present but unreadable: an invalid key
  }
  return codec::verifyBackupContainer(signedBytes, keyDid, jwk);
}

codec::ReplicaBatch openSignedReplicaBatch(const SyncServices& services, const std::string& vaultId,
                                           ByteView signedBytes) {
  verifyReplicaBatch(services, vaultId, signedBytes);  // never decoded when this throws
  auto decoded = codec::decodeBackupContainer(signedBytes);
  codec::ReplicaBatch batch = std::move(decoded.batch);
  // Kind, watermarks and export time are decoded beside the batch, not inside it. Without these
  // copies replicaBatchWatermark and the merge report would work with the batch's own values for
  // them.
  batch.snapshotKind = decoded.snapshotKind;
  batch.sinceWatermark = decoded.sinceWatermark;
  batch.watermark = decoded.watermark;
  batch.exportedAt = decoded.exportedAt;
  return batch;
}

// ---- merging ---------------------------------------------------------------------------------------

namespace {

// Carries one merge from step to step. The first four members are references, so the object must
// not outlive the call to mergeReplicaBatch, which fills it by position: a change in the order of
// the members needs the same change there.
struct Merge {
  const SyncServices& services;
  const std::string& vaultId;
  const codec::ReplicaBatch& batch;
  const MergeOptions& options;
  data::VaultDbSession s;
  std::optional<MergeReport> report;
  MergeResult result;
  // Attachments whose rows are deleted but whose chunks may still be in blob storage. Entries are
  // added inside a transaction and worked off by dropChunks after the commit.
  std::vector<assets::DeletedAttachment> droppedChunks;

  // Does nothing without a report, as in an import. Most entries are added before their
  // transaction commits, but a failed commit throws and ends the merge before the report is
  // published, so listeners do not hear of a change that was not stored.
  void add(std::string_view section, std::string_view name, json entry) {
    if (report) report->add(section, name, std::move(entry));
  }
  int64_t tombstoneOf(std::string_view type, std::string_view id) const {
    return entityTombstoneDeletedAt(s, type, id);
  }
  // Call it after the commit of the row deletions. Blob deletions are not part of the database
  // transaction, so deleting first and then rolling back would leave rows whose data is gone. A
  // failed deletion is swallowed because the merge itself has already succeeded. Without blob
  // storage the list is left as it is.
  void dropChunks() {
    if (!services.blobs) return;
    for (const auto& a : droppedChunks) {
      try {
        assets::deleteAttachmentChunkBlobs(*services.blobs, vaultId, a.id, a.chunkCount);
      } catch (const std::exception&) {
        // The rows are gone: a chunk left behind is unreachable.
      }
    }
    droppedChunks.clear();
  }

  // -- metadata sections
  void metaSections() {
    if (batch.metaSectionRows.empty()) return;
    // Runs before the first section is looked at, so a vault that fails this check gets none of
    // the sections written.
    services.meta.assertEnrolledReplica(vaultId);
    for (const auto& row : batch.metaSectionRows) {
      if (!isSyncedMetaSection(row.storeKey)) continue;
      // Unreadable JSON ends the merge with an error naming the section, while a key that is not
      // synced was merely skipped above. Feed sections arrive wrapped and are unwrapped once, so
      // the comparison and the stored value use the inner form.
      json remote = json::parse(row.payloadJson, nullptr, false);
      if (remote.is_discarded()) throw Error("Invalid meta section in replica batch: " + row.storeKey);
      const bool feed = vaults::isFeedMetaKey(row.storeKey);
      if (feed) remote = vaults::unwrapFeedOpaque(remote);
      const auto localRaw = services.meta.getMetaSectionRaw(vaultId, row.storeKey);
      const auto localAt = services.meta.getMetaSectionRowUpdatedAt(vaultId, row.storeKey);
      // The choice gets both times and both values; a section missing here is passed as JSON null
      // with no time. Losing rows are skipped before their payload is checked, so a malformed but
      // outdated section does not stop the merge.
      if (!remoteMetaSectionWins(localAt, row.updatedAt, localRaw.value_or(json()), remote)) continue;
      json stored;
      // Three ways to store the winner: the identity section and the duress preferences are
      // combined with what is here, feed values are kept without interpretation, and any other
      // section must be an object that parses as its own kind. Replacing the two combined sections
      // outright would bypass their merge helpers and drop what those keep of the local value.
      if (row.storeKey == "identity") {
        stored = combineIdentitySection(localRaw, remote);
      } else if (feed) {
        stored = remote;
      } else {
        const auto parsed = vaults::parseSectionPayload(row.storeKey, remote);
        if (!parsed || !remote.is_object()) throw Error("Invalid meta section in replica batch: " + row.storeKey);
        stored = row.storeKey == "prefs.duress" ? combineDuressSection(localRaw, *parsed) : *parsed;
      }
      // Skips the write and the report entry when the same value is already stored with a time at
      // least as new. An equal value with a newer remote time is still written, so that the
      // section's time moves forward.
      if (localRaw && *localRaw == stored && localAt && *localAt >= row.updatedAt) continue;
      services.meta.upsertMetaSectionWithUpdatedAt(vaultId, row.storeKey, stored, row.updatedAt);
      add("metaSections", "sections", {{"storeKey", row.storeKey}, {"updatedAt", row.updatedAt}});
      if (report) report->addChangedStoreKey(row.storeKey);
    }
  }

  // -- category templates and display presets: kept when the local row is as new; never deleted
  void templatesStep() {
    for (const auto& row : batch.categoryTemplates) {
      // One transaction per row. A plain return inside the function skips to the next row with
      // nothing written, while a throw for an invalid row ends the whole merge and leaves rows
      // committed earlier in place. Merging the batch again then skips those, since their times
      // are no longer older.
      s.withTransaction([&] {
        const auto local = s.query("SELECT updated_at FROM category_templates WHERE slug = ?", {row.slug});
        if (!local.empty() && data::rowInteger(local[0], 0) >= row.updatedAt) return;
        // Fields are parsed and written back from the parsed form, so the table holds what
        // parseTemplateFieldsJson accepted and not the sender's raw text.
        const json parsedFields = json::parse(row.fieldsJson, nullptr, false);
        const auto fields = parsedFields.is_discarded() ? std::nullopt : templates::parseTemplateFieldsJson(parsedFields);
        if (!fields) throw Error("template_row_invalid", "Invalid fieldsJson for template \"" + row.slug + "\"");
        std::optional<std::string> bindings;
        const std::string bindingsText = row.displayBindingsJson.value_or("");
        // Blank text and an empty set of bindings both end as NULL. Text that is present but does
        // not parse is an error instead, because dropping it silently would change how the
        // template is displayed.
        if (bindingsText.find_first_not_of(" \t\r\n") != std::string::npos) {
          const json parsed = json::parse(bindingsText, nullptr, false);
          const auto valid = parsed.is_discarded() ? std::nullopt : templates::parseDisplayBindings(parsed);
          if (!valid) throw Error("template_row_invalid", "Invalid displayBindingsJson in sync row");
          if (!valid->empty()) bindings = templates::displayBindingsToJson(*valid).dump();
        }
        s.execute(
            "INSERT INTO category_templates (slug, label, description, source, enabled, fields_json, display_profile, "
            "display_bindings_json, payload_schema_version, pack_id, pack_version, publisher, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (slug) DO UPDATE SET label = excluded.label, "
            "description = excluded.description, source = excluded.source, enabled = excluded.enabled, "
            "fields_json = excluded.fields_json, display_profile = excluded.display_profile, "
            "display_bindings_json = excluded.display_bindings_json, "
            "payload_schema_version = excluded.payload_schema_version, pack_id = excluded.pack_id, "
            "pack_version = excluded.pack_version, publisher = excluded.publisher, created_at = excluded.created_at, "
            "updated_at = excluded.updated_at",
            {row.slug, row.label, textOrNull(row.description), row.source, int64_t{row.enabled ? 1 : 0}, fields->dump(),
             textOrNull(row.displayProfile), textOrNull(bindings), row.payloadSchemaVersion, textOrNull(row.packId),
             textOrNull(row.packVersion), textOrNull(row.publisher), row.createdAt, row.updatedAt});
        add("categoryTemplates", "upserts",
            {{"slug", row.slug}, {"label", row.label}, {"source", row.source}, {"enabled", row.enabled},
             {"updatedAt", row.updatedAt}});
      });
    }
    // Same rule as for templates: a local preset at least as new wins. A row at 200 replaces one
    // at 199 and leaves one at 200 untouched.
    for (const auto& row : batch.templateDisplayPresets) {
      s.withTransaction([&] {
        const auto local = s.query("SELECT updated_at FROM template_display_presets WHERE preset_id = ?", {row.presetId});
        if (!local.empty() && data::rowInteger(local[0], 0) >= row.updatedAt) return;
        const json bindings = json::parse(row.bindingsJson, nullptr, false);
        if (!bindings.is_array())
          throw Error("template_row_invalid", "Invalid bindingsJson for preset \"" + row.presetId + "\"");
        std::optional<std::string> recommended;
        const std::string recommendedText = row.recommendedFieldsJson.value_or("");
        if (recommendedText.find_first_not_of(" \t\r\n") != std::string::npos) {
          const json parsed = json::parse(recommendedText, nullptr, false);
          if (!parsed.is_array()) throw Error("template_row_invalid", "Invalid recommendedFieldsJson");
          // Entries that are not strings are dropped one by one, so a list of "a", 5 and "b" is
          // stored as "a" and "b". Only text that is not an array at all is refused.
          json names = json::array();
          for (const auto& entry : parsed)
            if (entry.is_string()) names.push_back(entry);
          recommended = names.dump();
        }
        s.execute(
            "INSERT INTO template_display_presets (preset_id, label, description, display_profile, bindings_json, "
            "recommended_fields_json, source, pack_id, pack_version, publisher, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (preset_id) DO UPDATE SET label = excluded.label, "
            "description = excluded.description, display_profile = excluded.display_profile, "
            "bindings_json = excluded.bindings_json, recommended_fields_json = excluded.recommended_fields_json, "
            "source = excluded.source, pack_id = excluded.pack_id, pack_version = excluded.pack_version, "
            "publisher = excluded.publisher, created_at = excluded.created_at, updated_at = excluded.updated_at",
            {row.presetId, row.label, textOrNull(row.description), row.displayProfile, bindings.dump(),
             textOrNull(recommended), row.source, textOrNull(row.packId), textOrNull(row.packVersion),
             textOrNull(row.publisher), row.createdAt, row.updatedAt});
        add("templateDisplayPresets", "upserts",
            {{"presetId", row.presetId}, {"label", row.label}, {"updatedAt", row.updatedAt}});
      });
    }
  }

  // -- peer connections: last writer by creation time, deletions as tombstones
  void peerConnectionsStep() {
    // Tombstones become rows with a `deletedAt`, so one loop handles both. They are added behind
    // the live rows and every pass reads the database anew: a batch with a connection at 100 and
    // its deletion at 200 first stores the row, then removes it and records the tombstone.
    auto rows = batch.peerConnections;
    for (const auto& t : batch.peerConnectionTombstones) {
      codec::ReplicaPeerConnection row;
      row.id = t.id;
      row.createdAt = t.deletedAt;
      row.deletedAt = t.deletedAt;
      rows.push_back(std::move(row));
    }
    for (const auto& row : rows) {
      s.withTransaction([&] {
        const auto local = getPeerConnection(s, row.id);
        // The floor takes in both the local row and a recorded deletion. Without the tombstone
        // part, a late copy of a deleted connection would find no local row and bring it back.
        const int64_t floor = entityFloor(local ? std::optional(local->createdAt) : std::nullopt,
                                          tombstoneOf(kKindPeerConnection, row.id));
        if (row.deletedAt) {
          if (!tombstoneApplies(*row.deletedAt, floor)) return;
          // The tombstone is recorded even when there is no local row, so that an older live copy
          // arriving later can still be held back by the floor. The report takes the remote Key
          // DID from the local row, as a tombstone row has none.
          if (local) s.execute("DELETE FROM peer_connections WHERE id = ?", {row.id});
          upsertEntityTombstone(s, kKindPeerConnection, row.id, *row.deletedAt);
          add("peerConnections", "deletes",
              {{"connectionId", row.id}, {"remoteKeyDid", local ? local->remoteKeyDid : row.remoteKeyDid},
               {"deletedAt", *row.deletedAt}});
          return;
        }
        if (!liveRowApplies(row.createdAt, floor)) return;
        s.execute(std::string("INSERT INTO peer_connections (") + kPeerConnectionColumns +
                      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
                      "contact_id = excluded.contact_id, remote_key_did = excluded.remote_key_did, "
                      "remote_peer_did = excluded.remote_peer_did, peer_did = excluded.peer_did, "
                      "peer_sign_pub_jwk_json = excluded.peer_sign_pub_jwk_json, "
                      "peer_agree_pub_jwk_json = excluded.peer_agree_pub_jwk_json, "
                      "peer_sign_wrapped_priv = excluded.peer_sign_wrapped_priv, "
                      "peer_sign_wrapped_priv_iv = excluded.peer_sign_wrapped_priv_iv, "
                      "peer_agree_wrapped_priv = excluded.peer_agree_wrapped_priv, "
                      "peer_agree_wrapped_priv_iv = excluded.peer_agree_wrapped_priv_iv, "
                      "connection_kind = excluded.connection_kind, created_at = excluded.created_at",
                  {row.id, textOrNull(row.contactId), row.remoteKeyDid, textOrNull(row.remotePeerDid), row.peerDid,
                   row.peerSignPublicKeyJwkJson, row.peerAgreePublicKeyJwkJson, row.peerSignWrappedPrivateKey,
                   row.peerSignWrappedPrivateKeyIv, row.peerAgreeWrappedPrivateKey, row.peerAgreeWrappedPrivateKeyIv,
                   row.connectionKind, row.createdAt});
        // These values go to the listeners of the merge report. The wrapped private keys and their
        // IVs are left out; they are written to the table alone.
        const json keys = {{"remoteKeyDid", row.remoteKeyDid},
                           {"peerDid", row.peerDid},
                           {"peerSignPublicKeyJwkJson", row.peerSignPublicKeyJwkJson},
                           {"peerAgreePublicKeyJwkJson", row.peerAgreePublicKeyJwkJson}};
        if (local) {
          json entry = keys;
          entry["kind"] = "updated";
          entry["updatedAt"] = row.createdAt;
          add("peerConnections", "upserts", entry);
        } else {
          json connection = keys;
          connection["id"] = row.id;
          connection["createdAt"] = row.createdAt;
          add("peerConnections", "upserts", {{"kind", "created"}, {"connection", connection}});
        }
      });
    }
  }

  // -- items
  std::vector<codec::ReplicaItem> foldedItems() const {
    // Leaves one row per item id, so applyItem meets each item once and at most one outcome is
    // recorded for it. Tombstones are turned into rows first and compete with the live ones
    // through `replaces`.
    std::vector<codec::ReplicaItem> rows = batch.items;
    for (const auto& t : batch.itemTombstones) {
      codec::ReplicaItem row;
      row.id = t.id;
      // A tombstone does not know the item's category; this value fills the field and reaches the
      // report only when there is no local item to take it from. `archiveKnown` is false as the
      // tombstone says nothing of archiving either.
      row.category = "note";
      row.updatedAt = t.deletedAt;
      row.deletedAt = t.deletedAt;
      row.archiveKnown = false;
      rows.push_back(std::move(row));
    }
    std::vector<codec::ReplicaItem> out;
    // Maps an id to its place in `out`. A better row takes over the place of the one it replaces,
    // so the order is that of first appearance: A at 10, B at 5, A at 20 gives A at 20, then B at
    // 5.
    std::map<std::string, std::size_t> at;
    for (auto& row : rows) {
      auto it = at.find(row.id);
      if (it == at.end()) {
        at.emplace(row.id, out.size());
        out.push_back(std::move(row));
      } else if (replaces(out[it->second], row)) {
        out[it->second] = std::move(row);
      }
    }
    return out;
  }

  // Applies one folded row within the caller's transaction and returns what a notice needs.
  // `outcome.kind` is set only when a change made on this device was overridden; rows that are
  // skipped or override nothing made here return without it.
  ItemMergeOutcome applyItem(const codec::ReplicaItem& row) {
    ItemMergeOutcome outcome;
    outcome.itemId = row.id;
    const auto local = assets::getAssetItem(s, row.id);
    const int64_t floor = entityFloor(local ? std::optional(local->updatedAt) : std::nullopt, tombstoneOf(kKindItem, row.id));
    // True when the local version is one made on this device. If the item is at 100 and the
    // recorded edit is at 100, it counts. If a later sync brought the item to 150, the edit at 100
    // is already replaced, and losing the row at 150 is no loss of local work.
    const auto editedHere = [&] {
      const auto edit = SyncRecorder::localItemEdit(s, row.id);
      return local && edit && *edit >= local->updatedAt;
    };
    if (row.deletedAt) {
      if (!tombstoneApplies(*row.deletedAt, floor)) return outcome;
      if (local) {
        // Attachment rows and tags go before the item, and the removed attachments are queued for
        // dropChunks, which the caller runs after the commit. `local` was read before the
        // deletion, so its title and category are still there for the report and the notice.
        for (auto& a : assets::deleteItemAttachmentRows(s, row.id)) droppedChunks.push_back(std::move(a));
        tags::clearEntityTags(s, tags::kEntityAssetItem, row.id);
        assets::deleteAssetItemInSession(s, row.id);
      }
      upsertEntityTombstone(s, kKindItem, row.id, *row.deletedAt);
      ++result.deletedItems;
      add("items", "changes",
          {{"kind", "deleted"}, {"itemId", row.id}, {"category", local ? local->category : row.category},
           {"deletedAt", *row.deletedAt}});
      // An item already in the trash gives no notice when the deletion arrives, even if it was
      // last edited here.
      if (local && !local->trashedAt && editedHere()) {
        outcome.kind = std::string(kOutcomeRemoteTombstone);
        outcome.remoteUpdatedAt = *row.deletedAt;
        outcome.title = local->title;
        outcome.category = local->category;
      }
      return outcome;
    }
    if (!liveRowApplies(row.updatedAt, floor)) return outcome;
    assets::AssetItem item;
    item.id = row.id;
    item.category = row.category;
    item.title = row.title;
    item.encryptedPayload = row.encryptedPayload;
    item.iv = row.iv;
    item.payloadCekWrapCiphertext = nonEmpty(row.payloadCekWrapCiphertext);
    item.payloadCekWrapIv = nonEmpty(row.payloadCekWrapIv);
    item.updatedAt = row.updatedAt;
    item.trashedAt = row.trashedAt;
    // A batch that says nothing of archiving leaves the local state as it is.
    item.archivedAt = row.archiveKnown ? row.archivedAt : (local ? local->archivedAt : std::nullopt);
    // Batch rows built here carry no list preview, so the local one is kept; otherwise each sync
    // of an existing item would clear it.
    if (local) item.listPreview = local->listPreview;
    assets::upsertAssetItemFromSyncInSession(s, item);
    ++result.upsertedItems;
    // A new item that arrives archived is reported as archived and not as created, so listeners do
    // not take it for an active item. In neither case is there a local edit to lose, hence no
    // notice.
    if (!local) {
      if (item.archivedAt)
        add("items", "changes",
            {{"kind", "archived"}, {"itemId", item.id}, {"category", item.category}, {"archivedAt", *item.archivedAt}});
      else
        add("items", "changes", {{"kind", "created"}, {"item", item.toJson()}});
      return outcome;
    }
    // A change of the archive state takes precedence over a plain update, so each applied row
    // gives exactly one entry even if its content changed as well.
    if (local->archivedAt && !item.archivedAt)
      add("items", "changes", {{"kind", "unarchived"}, {"item", item.toJson()}});
    else if (!local->archivedAt && item.archivedAt)
      add("items", "changes",
          {{"kind", "archived"}, {"itemId", item.id}, {"category", item.category}, {"archivedAt", *item.archivedAt}});
    else
      add("items", "changes", {{"kind", "updated"}, {"item", item.toJson()}, {"previousUpdatedAt", local->updatedAt}});
    // A notice needs a remote row that is truly newer than the local edit. A row applied at the
    // same time as the local one is stored but not announced.
    if (local->updatedAt >= row.updatedAt || !editedHere()) return outcome;
    outcome.kind = std::string(options.mergeSource == "import" ? kOutcomeImportWon : kOutcomeRemoteWon);
    outcome.remoteUpdatedAt = row.updatedAt;
    outcome.title = row.title;
    outcome.category = row.category;
    // Both flags mark a transition and not a state: they are set when the remote row trashes or
    // archives an item that was neither trashed nor archived here, respectively.
    outcome.remoteTrashed = row.trashedAt.has_value() && !local->trashedAt;
    outcome.remoteArchived = item.archivedAt.has_value() && !local->archivedAt;
    return outcome;
  }

  void items() {
    const auto rows = foldedItems();
    std::vector<ItemMergeOutcome> outcomes;
    // Each slice commits on its own, which limits how long a transaction stays open on a large
    // batch. If kMergeSliceRows were 2, five rows would run as 0 and 1, 2 and 3, then 4. A failure
    // in a later slice keeps the slices before it.
    for (std::size_t start = 0; start < rows.size(); start += kMergeSliceRows) {
      const std::size_t end = std::min(rows.size(), start + kMergeSliceRows);
      {
        // The inner block ends the transaction object before dropChunks runs. A slice that throws
        // never gets there, so its attachment chunks stay in storage.
        auto tx = s.beginTransaction();
        for (std::size_t i = start; i < end; ++i) outcomes.push_back(applyItem(rows[i]));
        tx.commit();
      }
      dropChunks();
    }
    // Outcomes of all slices are recorded together at the end, because the counts returned to the
    // caller cover the entire batch.
    s.withTransaction([&] { result.mergeNoticeCounts = recordMergeNotices(s, outcomes, services.clock()); });
  }

  // -- contacts
  void contactsStep() {
    // Deletions are folded into rows as for peer connections and come after the live ones. Each
    // row is decided in its own transaction against the database as the row before left it.
    auto rows = batch.contacts;
    for (const auto& t : batch.contactTombstones) {
      codec::ReplicaContact row;
      row.id = t.id;
      row.updatedAt = t.deletedAt;
      row.deletedAt = t.deletedAt;
      rows.push_back(std::move(row));
    }
    for (const auto& row : rows) {
      s.withTransaction([&] {
        const auto local = contacts::getSecureContactById(s, row.id);
        const int64_t floor =
            entityFloor(local ? std::optional(local->updatedAt) : std::nullopt, tombstoneOf(kKindContact, row.id));
        if (row.deletedAt) {
          if (!tombstoneApplies(*row.deletedAt, floor)) return;
          if (local) {
            // Tag assignments name a contact by type and id, so they are cleared while the contact
            // is being deleted. Otherwise they would stay behind and point to nothing.
            tags::clearEntityTags(s, tags::kEntitySecureContact, row.id);
            contacts::deleteSecureContact(s, row.id);
          }
          upsertEntityTombstone(s, kKindContact, row.id, *row.deletedAt);
          add("contacts", "deletes",
              {{"contactId", row.id},
               {"primaryDid", local && local->primaryDid ? *local->primaryDid : row.primaryDid.value_or("")},
               {"deletedAt", *row.deletedAt}});
          return;
        }
        if (!liveRowApplies(row.updatedAt, floor)) return;
        const auto contact = fromReplicaContact(row);
        contacts::upsertSecureContact(s, contact);
        json shown = contact.toJson();
        // Null fields are taken out of the report's copy; the stored contact is not touched.
        // `erase` returns the following element, so the iterator must not be advanced again after
        // it.
        for (auto it = shown.begin(); it != shown.end();) it = it->is_null() ? shown.erase(it) : std::next(it);
        if (local)
          add("contacts", "upserts", {{"kind", "updated"}, {"contact", shown}, {"previousUpdatedAt", local->updatedAt}});
        else
          add("contacts", "upserts", {{"kind", "created"}, {"contact", shown}});
      });
    }
  }

  // -- tags, then assignments
  void tagsStep() {
    if (batch.tags.empty() && batch.tagTombstones.empty() && batch.tagAssignments.empty() &&
        batch.tagAssignmentTombstones.empty())
      return;
    // Tags come first, so that an assignment in the same batch finds its tag stored. Tombstones of
    // tags are rows with an empty name, of which only the id and the deletion time are used.
    auto rows = batch.tags;
    for (const auto& t : batch.tagTombstones) rows.push_back({t.id, "", "", std::nullopt, 0, t.deletedAt, t.deletedAt});
    for (const auto& row : rows) {
      s.withTransaction([&] {
        const auto local = tags::getVaultTagById(s, row.id);
        const int64_t floor =
            entityFloor(local ? std::optional(local->updatedAt) : std::nullopt, tombstoneOf(kKindTag, row.id));
        if (row.deletedAt) {
          if (!tombstoneApplies(*row.deletedAt, floor)) return;
          if (local) tags::deleteVaultTag(s, row.id);
          upsertEntityTombstone(s, kKindTag, row.id, *row.deletedAt);
          add("tags", "changes", {{"kind", "tag_deleted"}, {"tagId", row.id}});
          return;
        }
        if (!liveRowApplies(row.updatedAt, floor)) return;
        const tags::VaultTag tag{row.id, row.name, row.nameNormalized, row.color, row.createdAt, row.updatedAt};
        tags::upsertVaultTagFromSync(s, tag);
        // Any applied row for a tag that exists here is reported as "tag_renamed", also when just
        // its colour differs. Listeners can compare `previousName` with the new name.
        if (local)
          add("tags", "changes", {{"kind", "tag_renamed"}, {"tag", tag.toJson()}, {"previousName", local->name}});
        else
          add("tags", "changes", {{"kind", "tag_created"}, {"tag", tag.toJson()}});
      });
    }
    // An assignment has no id or update time of its own. The three parts together identify it,
    // `assignedAt` serves as its version, and a tombstone uses its deletion time in that place.
    auto assignments = batch.tagAssignments;
    for (const auto& t : batch.tagAssignmentTombstones)
      assignments.push_back({t.tagId, t.entityType, t.entityId, t.deletedAt, t.deletedAt});
    for (const auto& row : assignments) {
      s.withTransaction([&] {
        // The joined key is the id under which the tombstone is looked up and stored. It has to be
        // the same form that buildReplicaBatch splits and applyReplicaBatchTombstones joins again.
        const std::string key = tagAssignmentKey(row.tagId, row.entityType, row.entityId);
        const auto stored = s.query(
            "SELECT assigned_at FROM vault_tag_assignments WHERE tag_id = ? AND entity_type = ? AND entity_id = ?",
            {row.tagId, row.entityType, row.entityId});
        const std::optional<int64_t> localAt =
            stored.empty() ? std::nullopt : std::optional(data::rowInteger(stored[0], 0));
        const int64_t floor = entityFloor(localAt, tombstoneOf(kKindTagAssignment, key));
        const json entry = {{"tagId", row.tagId}, {"entityType", row.entityType}, {"entityId", row.entityId}};
        if (row.deletedAt) {
          if (!tombstoneApplies(*row.deletedAt, floor)) return;
          // Listeners are told only if an assignment was really removed. The tombstone is stored
          // in either case, so an older assignment that arrives later still meets it.
          if (localAt) {
            tags::unassignTag(s, row.tagId, row.entityType, row.entityId);
            json e = entry;
            e["kind"] = "tag_unassigned";
            add("tags", "changes", e);
          }
          upsertEntityTombstone(s, kKindTagAssignment, key, *row.deletedAt);
          return;
        }
        if (!liveRowApplies(row.assignedAt, floor)) return;
        tags::upsertTagAssignmentFromSync(s, {row.tagId, row.entityType, row.entityId, row.assignedAt});
        json e = entry;
        e["kind"] = "tag_assigned";
        add("tags", "changes", e);
      });
    }
  }

  // -- links
  void linksStep() {
    // Links are compared by creation time. The empty source and target of a tombstone row are
    // never stored; the report uses those of the local link where there is one.
    auto rows = batch.itemLinks;
    for (const auto& t : batch.itemLinkTombstones) rows.push_back({t.id, "", "", t.deletedAt, t.deletedAt});
    for (const auto& row : rows) {
      s.withTransaction([&] {
        const auto local = assets::getItemLink(s, row.id);
        const int64_t floor =
            entityFloor(local ? std::optional(local->createdAt) : std::nullopt, tombstoneOf(kKindItemLink, row.id));
        if (row.deletedAt) {
          if (!tombstoneApplies(*row.deletedAt, floor)) return;
          if (local) assets::deleteItemLink(s, row.id);
          upsertEntityTombstone(s, kKindItemLink, row.id, *row.deletedAt);
          add("itemLinks", "deletes",
              {{"linkId", row.id}, {"sourceItemId", local ? local->sourceItemId : row.sourceItemId},
               {"targetItemId", local ? local->targetItemId : row.targetItemId}, {"deletedAt", *row.deletedAt}});
          return;
        }
        if (!liveRowApplies(row.createdAt, floor)) return;
        assets::upsertItemLinkFromSync(s, {row.id, row.sourceItemId, row.targetItemId, row.createdAt});
        add("itemLinks", "upserts",
            {{"id", row.id}, {"sourceItemId", row.sourceItemId}, {"targetItemId", row.targetItemId},
             {"createdAt", row.createdAt}});
      });
    }
  }

  // -- drafts, in slices like the items
  void draftsStep() {
    // Drafts are keyed by the id of their item. Unlike items they are not folded first, so a batch
    // with both a draft and its tombstone runs through both, the tombstone last.
    auto rows = batch.itemDrafts;
    for (const auto& t : batch.itemDraftTombstones) {
      codec::ReplicaItemDraft row;
      row.itemId = t.id;
      row.updatedAt = t.deletedAt;
      row.deletedAt = t.deletedAt;
      rows.push_back(std::move(row));
    }
    for (std::size_t start = 0; start < rows.size(); start += kMergeSliceRows) {
      // The rows of a slice share a transaction, which is why skipped rows use `continue` here
      // where the steps above return from a function. Leaving the loop early would skip the commit
      // for the rest of the slice.
      auto tx = s.beginTransaction();
      for (std::size_t i = start; i < std::min(rows.size(), start + kMergeSliceRows); ++i) {
        const auto& row = rows[i];
        const auto local = assets::getItemDraft(s, row.itemId);
        const int64_t floor =
            entityFloor(local ? std::optional(local->updatedAt) : std::nullopt, tombstoneOf(kKindItemDraft, row.itemId));
        if (row.deletedAt) {
          if (!tombstoneApplies(*row.deletedAt, floor)) continue;
          // A discarded draft is marked and its row kept. One that is already discarded keeps its
          // first mark, while the tombstone is still brought up to date.
          if (local && !local->discardedAt) assets::markItemDraftDiscarded(s, row.itemId, *row.deletedAt);
          upsertEntityTombstone(s, kKindItemDraft, row.itemId, *row.deletedAt);
          add("itemDrafts", "changes", {{"kind", "discarded"}, {"itemId", row.itemId}, {"discardedAt", *row.deletedAt}});
          continue;
        }
        if (!liveRowApplies(row.updatedAt, floor)) continue;
        assets::AssetItemDraft draft;
        draft.itemId = row.itemId;
        draft.category = row.category;
        draft.title = row.title;
        draft.encryptedPayload = row.encryptedPayload;
        draft.iv = row.iv;
        draft.payloadCekWrapCiphertext = nonEmpty(row.payloadCekWrapCiphertext);
        draft.payloadCekWrapIv = nonEmpty(row.payloadCekWrapIv);
        draft.updatedAt = row.updatedAt;
        draft.scheduledPublishAt = row.scheduledPublishAt;
        assets::upsertItemDraftFromSync(s, draft);
        // The report names the draft by item and time only; title and payload are not passed to
        // listeners.
        add("itemDrafts", "changes", {{"kind", "saved"}, {"draft", {{"itemId", row.itemId}, {"updatedAt", row.updatedAt}}}});
      }
      tx.commit();
    }
  }

  // -- origins
  void originsStep() {
    // An origin is keyed by its item, so an item has at most one and a row that applies replaces
    // it. The "{}" of a tombstone row merely fills the detail field.
    auto rows = batch.itemOrigins;
    for (const auto& t : batch.itemOriginTombstones) rows.push_back({t.id, "", "{}", t.deletedAt, t.deletedAt});
    for (const auto& row : rows) {
      s.withTransaction([&] {
        const auto local = assets::getItemOrigin(s, row.itemId);
        const int64_t floor = entityFloor(local ? std::optional(local->createdAt) : std::nullopt,
                                          tombstoneOf(kKindItemOrigin, row.itemId));
        if (row.deletedAt) {
          if (!tombstoneApplies(*row.deletedAt, floor)) return;
          assets::deleteItemOrigin(s, row.itemId);
          upsertEntityTombstone(s, kKindItemOrigin, row.itemId, *row.deletedAt);
          add("itemOrigins", "deletes", {{"itemId", row.itemId}, {"removedAt", *row.deletedAt}});
          return;
        }
        if (!liveRowApplies(row.createdAt, floor)) return;
        // An unreadable detail, or one that is not an object, is stored as an empty object and
        // does not fail the merge, in contrast to invalid template fields: the source itself is
        // still worth keeping.
        json detail = json::parse(row.sourceDetailJson, nullptr, false);
        if (detail.is_discarded() || !detail.is_object()) detail = json::object();
        assets::upsertItemOriginFromSync(s, {row.itemId, row.source, detail, row.createdAt});
        add("itemOrigins", "upserts",
            {{"itemId", row.itemId}, {"source", row.source}, {"sourceDetailJson", row.sourceDetailJson},
             {"createdAt", row.createdAt}});
      });
    }
  }

  // -- feeds, their subscriptions and entries: a row replaces the local one unless that is newer
  // (ties replace); feeds first, so entries never wait on their feed.
  // The report has no lists of its own for these rows: screens learn of them through the feed lists.
  void feedsStep() {
    for (const auto& row : batch.feeds) s.withTransaction([&] { feeds::upsertFeedFromSync(s, row); });
    for (const auto& row : batch.feedSubscriptions)
      s.withTransaction([&] { feeds::upsertFeedSubscriptionReplicaRow(s, row); });
    // Entries share a transaction per slice, while the fewer feeds and subscriptions above get one
    // per row. The time comparison is left to the upsert functions, so there is no floor or
    // tombstone lookup here.
    for (std::size_t start = 0; start < batch.feedEntries.size(); start += kMergeSliceRows)
      s.withTransaction([&] {
        const std::size_t end = std::min(batch.feedEntries.size(), start + kMergeSliceRows);
        for (std::size_t i = start; i < end; ++i) feeds::upsertFeedEntryReplicaRow(s, batch.feedEntries[i]);
      });
  }

  // -- the contact profile: the owner's profile, grants and views replace the local row when newer;
  // grants and views of a contact this vault does not hold are left out.
  void contactProfileStep() {
    for (const auto& row : batch.contactProfileData)
      s.withTransaction([&] { profile::upsertProfileDataFromSync(s, row); });
    for (const auto& row : batch.contactProfileGrants) s.withTransaction([&] { profile::upsertGrantFromSync(s, row); });
    for (const auto& row : batch.contactProfileViews) s.withTransaction([&] { profile::upsertViewFromSync(s, row); });
  }

  // -- replica devices: stored as received unless the local row is as new
  void replicaDevicesStep() {
    if (batch.replicaDevices.empty()) return;
    // Only the rows that mergeReplicaDeviceRows returns as stored are reported. A copy that lost
    // to an equally new local row causes no event.
    for (const auto& row : mergeReplicaDeviceRows(s, batch.replicaDevices))
      add("replicaDevices", "upserts", replicaDeviceToJson(row));
  }

  // -- attachments: tombstones, then rows with their frames
  void deleteAttachment(const std::string& id, int64_t deletedAt) {
    // Doubles as the result of the transaction: it is reset when the tombstone does not apply, so
    // what follows runs only if an attachment row was really removed. A deletion of an unknown
    // attachment still leaves its tombstone.
    std::optional<assets::AssetAttachment> local;
    s.withTransaction([&] {
      local = assets::getAttachment(s, id);
      const int64_t floor =
          entityFloor(local ? std::optional(local->updatedAt) : std::nullopt, tombstoneOf(kKindAttachment, id));
      if (!tombstoneApplies(deletedAt, floor)) {
        local.reset();
        return;
      }
      if (local) assets::deleteAttachmentAndDelegationsInTx(s, id);
      upsertEntityTombstone(s, kKindAttachment, id, deletedAt);
    });
    if (!local) return;
    // The chunk count comes from the local row, since a tombstone does not carry one. The chunks
    // go after the commit, and the event follows last.
    droppedChunks.push_back({local->id, local->chunkCount});
    dropChunks();
    add("attachments", "deletes", {{"attachmentId", id}, {"assetItemId", local->assetItemId}, {"deletedAt", deletedAt}});
  }

  void attachmentsStep() {
    for (const auto& t : batch.attachmentTombstones) deleteAttachment(t.id, t.deletedAt);
    // Live rows cannot be stored without their data, so a batch with no embedded frames only has
    // its deletions applied. Its live attachment rows are passed over without an error.
    if (batch.attachmentInlineBlobs.empty()) {
      for (const auto& row : batch.attachments)
        if (row.deletedAt) deleteAttachment(row.id, *row.deletedAt);
      return;
    }
    for (const auto& row : batch.attachments) {
      // Blob names are built from this id below, so an id that does not qualify ends the merge
      // before it is used for storage.
      if (!data::isSafeBlobId(row.id)) throw Error("unsafe_blob_id", "Invalid blob id.");
      if (row.deletedAt) {
        deleteAttachment(row.id, *row.deletedAt);
        continue;
      }
      const auto local = assets::getAttachment(s, row.id);
      const int64_t floor =
          entityFloor(local ? std::optional(local->updatedAt) : std::nullopt, tombstoneOf(kKindAttachment, row.id));
      if (!liveRowApplies(row.updatedAt, floor)) continue;
      const auto attachment = fromReplicaAttachment(row);
      std::vector<Bytes> frames;
      const auto& blobs = batch.attachmentInlineBlobs;
      // Data comes in two forms. If chunk 0 is there under its own name, all chunks up to
      // `chunkCount` must be: with a count of 3 and chunks 0 and 2, the merge fails and names
      // frame 1. Otherwise one ciphertext under the plain attachment id is split by the sizes in
      // the row. With neither form the row is skipped.
      if (blobs.count(codec::attachmentChunkBlobId(row.id, 0))) {
        for (std::uint32_t i = 0; i < row.chunkCount; ++i) {
          const auto it = blobs.find(codec::attachmentChunkBlobId(row.id, i));
          if (it == blobs.end())
            throw Error("inline_frame_missing", "Missing inline attachment frame " + row.id + "." + std::to_string(i) + ".");
          frames.push_back(it->second);
        }
      } else if (const auto it = blobs.find(row.id); it != blobs.end()) {
        frames = assets::splitAttachmentCiphertext(it->second, attachment);
      } else {
        continue;
      }
      if (!services.blobs) throw Error("Attachment storage is not available.");
      // The old version goes first, and only once all new frames are in hand, so a missing frame
      // cannot cost the local copy. Old and new chunks belong to the same attachment id; dropping
      // the old ones after storing would delete the new data. The old count matters too: replacing
      // 5 chunks by 3 must also remove the last two.
      if (local) {
        s.withTransaction([&] { assets::deleteAttachmentAndDelegationsInTx(s, row.id); });
        droppedChunks.push_back({local->id, local->chunkCount});
        dropChunks();
      }
      upsertAttachmentFromSync(attachment, frames);
      add("attachments", "upserts", attachment.toEventJson());
    }
  }

  // Requires `services.blobs`, which attachmentsStep checks before calling. Frames must be in
  // chunk order, because they are passed on without their numbers.
  void upsertAttachmentFromSync(const assets::AssetAttachment& attachment, const std::vector<Bytes>& frames) {
    assets::storeAttachmentWithChunks(s, *services.blobs, vaultId, attachment, frames);
  }
};

}  // namespace

MergeResult mergeReplicaBatch(const SyncServices& services, const std::string& vaultId,
                              const codec::ReplicaBatch& batch, const MergeOptions& options) {
  // Comes before anything is read or written, so a device without the writer role is refused with
  // the vault untouched. Callers that turn `requireWriter` off take on that duty themselves.
  if (options.requireWriter) services.writer.assertWritable(vaultId);
  const auto meta = services.meta.getVaultMeta(vaultId);
  if (!meta) throw Error(vaults::kVaultMetaNotFound);
  const std::string local = meta->value("keyDid", "");
  // Starts as the local Key DID, and a "did" section in the batch replaces it. The DID must derive
  // to this vault's id and equal the local one if there is one. A batch of another vault is thus
  // refused before the first write. A "did" section that is unreadable or has no text value
  // changes nothing here.
  std::string batchKeyDid = local;
  for (const auto& row : batch.metaSectionRows) {
    if (row.storeKey != "did") continue;
    const json did = json::parse(row.payloadJson, nullptr, false);
    if (did.is_object() && did.contains("keyDid") && did["keyDid"].is_string()) batchKeyDid = did["keyDid"];
  }
  if (!batchKeyDid.empty() &&
      (vaults::deriveVaultIdFromKeyDid(batchKeyDid) != vaultId || (!local.empty() && local != batchKeyDid)))
    throw Error("key_did_mismatch", kBatchKeyDidMismatch);

  // Filled by position in the order in which Merge declares its members. The session opened here
  // is shared by all steps.
  Merge merge{services, vaultId, batch, options, services.sql.openVaultDb(vaultId), std::nullopt, {}, {}};
  // An import gets no report, so nothing is published for it and the result's report stays empty.
  // Its effects reach the caller through the counts in the result.
  if (options.mergeSource != "import")
    merge.report.emplace(vaultId, batch.exportedAt, services.newId ? services.newId() : events::newUuidV4());
  // The order matters where rows refer to others: contacts must be stored before the contact
  // profile, whose grants and views are left out when the contact is missing, and items are
  // deleted with their tags before the batch's own assignments are applied.
  merge.metaSections();
  merge.templatesStep();
  merge.items();
  merge.contactsStep();
  merge.peerConnectionsStep();
  merge.tagsStep();
  merge.linksStep();
  merge.draftsStep();
  merge.originsStep();
  merge.replicaDevicesStep();
  merge.feedsStep();
  merge.contactProfileStep();
  merge.attachmentsStep();
  // Published once, after the last step, so listeners that reload find everything stored. With
  // `deferSyncEventPublish` the caller gets the report in the result and publishes it later.
  if (merge.report && !options.deferSyncEventPublish) publishSyncMergeReport(services.bus, *merge.report);
  merge.result.syncMergeReport = std::move(merge.report);
  // The explicit move is needed: a member of a local object is not moved on return by itself, and
  // the result with its report would be copied.
  return std::move(merge.result);
}

void applyReplicaBatchTombstones(const SyncServices& services, const std::string& vaultId,
                                 const codec::ReplicaBatch& batch) {
  // Gathers the deletions the batch carried and takes exactly those off the pending list.
  // Deletions recorded after the batch was built are not in it and wait for the next one. Call
  // this once the batch has been delivered, since a delta can no longer include them afterwards.
  std::vector<PendingTombstone> carried;
  auto take = [&](std::string_view kind, const std::vector<codec::ReplicaTombstone>& list) {
    for (const auto& t : list) carried.push_back({std::string(kind), t.id, t.deletedAt});
  };
  take(kKindItem, batch.itemTombstones);
  take(kKindAttachment, batch.attachmentTombstones);
  take(kKindContact, batch.contactTombstones);
  take(kKindTag, batch.tagTombstones);
  take(kKindInbox, batch.inboxTombstones);
  take(kKindItemLink, batch.itemLinkTombstones);
  take(kKindItemDraft, batch.itemDraftTombstones);
  take(kKindItemOrigin, batch.itemOriginTombstones);
  take(kKindPeerConnection, batch.peerConnectionTombstones);
  // Joins the three parts back into the single id under which the deletion is pending, undoing the
  // split in buildReplicaBatch.
  for (const auto& t : batch.tagAssignmentTombstones)
    carried.push_back({std::string(kKindTagAssignment), tagAssignmentKey(t.tagId, t.entityType, t.entityId), t.deletedAt});
  if (carried.empty()) return;
  auto s = services.sql.openVaultDb(vaultId);
  s.withTransaction([&] { SyncRecorder::removePendingTombstones(s, carried); });
}

void handleMergeCompleted(const SyncServices& services, const std::string& vaultId, const MergeNoticeCounts& counts,
                          std::string_view source, const MergeNoticeUi& ui) {
  // Without notices there is nothing to show or log. Otherwise the open notices are reloaded
  // first, then the activity entry is written, and the message to the user comes last. Every
  // receiver is optional and skipped when absent.
  if (counts.total() == 0) return;
  if (ui.noticesReloaded) ui.noticesReloaded(listActiveMergeNotices(services.sql.openVaultDb(vaultId)));
  if (services.activity) services.activity->recordSyncMergeApplied(vaultId, counts.forActivity(), source);
  if (source == "import") {
    if (ui.showImportSummary) ui.showImportSummary(counts);
  } else if (counts.updated + counts.deleted + counts.archived > 0) {
    if (ui.showSyncToast) ui.showSyncToast(counts.updated + counts.deleted + counts.archived);
  }
}

}  // namespace obx::core::sync
