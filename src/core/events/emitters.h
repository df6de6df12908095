// The emitters: one function per published event type, named emit<Type>. Each takes the engine's bus
// to publish on (there is no process-wide one), the vault id
// and the payload values in the order of the type's row in event_types.h, builds the envelope with
// the row's aggregate, aggregate id and category (a sync-replica origin carrying the server time for
// the sync summaries, this engine's local-command origin otherwise) and publishes it at once. They
// validate nothing: records reach the listeners whole. Callers publish after their change is written.
// The generic emitEvent<"Type"> checks at compile time that the type exists, has an emitter and
// takes that many values.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "core/events/bus.h"
#include "core/events/envelope.h"
#include "core/events/event_types.h"

namespace obx::core::events {

namespace detail {

// Lets a string literal serve as a template argument, so that emitEvent can look up its event name
// while compiling. The characters are copied into the object because a pointer to a literal is not
// allowed as a template argument.
template <std::size_t N>
struct TypeName {
  // Has to stay public: a class used as a template parameter may have no private members. Two
  // names give the same emitEvent instance when length and characters agree.
  char chars[N]{};
  // Left implicit on purpose of use: `emitEvent<"VaultCreated">` relies on the literal converting
  // by itself, with N deduced from it.
  constexpr TypeName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  // N counts the literal's closing zero, which must be dropped or no table name would match.
  // "VaultCreated" has N = 13 and gives a view of 12 characters.
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// Builds the payload {type, vaultId, fields...} of row `index` from `values` and publishes it.
void emitRow(VaultEventBus& bus, std::size_t index, std::string_view vaultId, std::initializer_list<const Json*> values);

}  // namespace detail

// Publishes `payload` as an event of row `def`: the aggregate id comes from the row, the origin is
// `origin` or this engine's local-command origin.
void publishEventOfType(VaultEventBus& bus, const EventTypeDef& def, std::string_view vaultId, Json payload,
                        std::optional<VaultEventOrigin> origin = std::nullopt);

// Publishes an event of `type` whose payload is {type, vaultId} and then `fields`, with the origin
// and causation and correlation ids of `metadata` (the events a merge report turns into). False,
// and nothing published, for a type outside the table.
bool publishEventWithMetadata(VaultEventBus& bus, std::string_view type, std::string_view vaultId, const Json& fields,
                              const VaultEventMetadata& metadata);

// Resolves the name to a row index and checks the call during compilation, then passes on pointers
// to the values. Renaming a type in the table or changing its number of values therefore breaks
// the build at the affected emitters instead of failing at run time. The checks cover the count
// only: all values have the same type, so two given in the wrong order compile and land under each
// other's field names.
template <detail::TypeName Name, typename... Values>
void emitEvent(VaultEventBus& bus, std::string_view vaultId, const Values&... values) {
  // Being constexpr, the lookup costs nothing when an event is published.
  constexpr std::size_t index = eventTypeIndex(Name.view());
  // Relies on the lookup giving an index past the table for an unknown name.
  static_assert(index < kEventTypes.size(), "unknown vault event type");
  static_assert(kEventTypes[index].publication == Publication::Emitter, "this event type has no emitter");
  // VaultCreated is called with two values, `meta` and `indexEntry`, so its row must ask for
  // exactly two. This count is what lets emitRow walk its list without a bounds check.
  static_assert(kEventTypes[index].emitterArity() == sizeof...(Values), "wrong number of payload values");
  // Only addresses are passed, so no record is copied on the way; emitRow copies each stored value
  // into the payload before this statement ends. The cast also rejects an argument that is not a
  // Json, which emitRow could not read.
  detail::emitRow(bus, index, vaultId, {static_cast<const Json*>(&values)...});
}

// This and the other one-line emitters give a row a checked signature. Parameter names are only
// for the reader: the payload keys come from the row, and a parameter must stand at the position
// of its field.
inline void emitVaultCreated(VaultEventBus& bus, std::string_view vaultId, const Json& meta, const Json& indexEntry) {
  emitEvent<"VaultCreated">(bus, vaultId, meta, indexEntry);
}
inline void emitVaultDeleted(VaultEventBus& bus, std::string_view vaultId, const Json& deletedAt) {
  emitEvent<"VaultDeleted">(bus, vaultId, deletedAt);
}
// Counts and the flag are Json like the rest, so a caller may pass a plain number or bool and let
// it convert. The temporaries last until the call returns, which is enough because delivery
// finishes within it.
inline void emitVaultImported(VaultEventBus& bus, std::string_view vaultId, const Json& meta, const Json& itemCount,
                              const Json& attachmentCount, const Json& replacedExisting) {
  emitEvent<"VaultImported">(bus, vaultId, meta, itemCount, attachmentCount, replacedExisting);
}
// The list of changed fields is the caller's statement; it is not worked out from `meta`.
inline void emitVaultMetaUpdated(VaultEventBus& bus, std::string_view vaultId, const Json& meta, const Json& changedFields) {
  emitEvent<"VaultMetaUpdated">(bus, vaultId, meta, changedFields);
}
// Both texts are placed in the payload as they arrive, with no encoding or decoding here.
inline void emitVaultPasswordVerifierSet(VaultEventBus& bus, std::string_view vaultId, const Json& verifierCiphertext,
                                         const Json& verifierIv) {
  emitEvent<"VaultPasswordVerifierSet">(bus, vaultId, verifierCiphertext, verifierIv);
}
// Spreads the five key texts of `material` into the payload.
void emitVaultKeyDidMaterialUpdated(VaultEventBus& bus, std::string_view vaultId, const Json& material);
inline void emitDefaultVaultMasterPasswordEnabled(VaultEventBus& bus, std::string_view vaultId, const Json& keyDid,
                                                  const Json& enabledAt) {
  emitEvent<"DefaultVaultMasterPasswordEnabled">(bus, vaultId, keyDid, enabledAt);
}
// The cursor is the starting value at the moment sync is enabled; later movements are announced by
// emitSyncCursorAdvanced.
inline void emitVaultSyncEnabled(VaultEventBus& bus, std::string_view vaultId, const Json& cloudRegisteredAt,
                                 const Json& initialSyncCursor) {
  emitEvent<"VaultSyncEnabled">(bus, vaultId, cloudRegisteredAt, initialSyncCursor);
}
inline void emitVaultSyncDisabled(VaultEventBus& bus, std::string_view vaultId, const Json& disabledAt) {
  emitEvent<"VaultSyncDisabled">(bus, vaultId, disabledAt);
}
inline void emitDuplicateHintDismissed(VaultEventBus& bus, std::string_view vaultId, const Json& dismissalKey) {
  emitEvent<"DuplicateHintDismissed">(bus, vaultId, dismissalKey);
}
// Takes credentialCount, findingCount and durationMs from the scan result.
void emitVaultHealthScanCompleted(VaultEventBus& bus, std::string_view vaultId, const Json& scanResult);
// The tag is reduced to id, name, nameNormalized, color, createdAt and updatedAt.
void emitVaultTagCreated(VaultEventBus& bus, std::string_view vaultId, const Json& tag);
// The old name must be kept by the caller before the rename is written, as `tag` already holds the
// new one.
void emitVaultTagRenamed(VaultEventBus& bus, std::string_view vaultId, const Json& tag, const Json& previousName);
// Carries the id alone. A listener that needs the tag's name must have kept it from an earlier
// event.
inline void emitVaultTagDeleted(VaultEventBus& bus, std::string_view vaultId, const Json& tagId) {
  emitEvent<"VaultTagDeleted">(bus, vaultId, tagId);
}
// The entity is named by a type and id pair, so one event type serves every kind of tagged thing.
inline void emitVaultTagAssigned(VaultEventBus& bus, std::string_view vaultId, const Json& tagId, const Json& entityType,
                                 const Json& entityId) {
  emitEvent<"VaultTagAssigned">(bus, vaultId, tagId, entityType, entityId);
}
// Takes its values in the same order as the assignment above, so both can be handled by the same
// key.
inline void emitVaultTagUnassigned(VaultEventBus& bus, std::string_view vaultId, const Json& tagId, const Json& entityType,
                                   const Json& entityId) {
  emitEvent<"VaultTagUnassigned">(bus, vaultId, tagId, entityType, entityId);
}
inline void emitVaultTagPinned(VaultEventBus& bus, std::string_view vaultId, const Json& tagId) {
  emitEvent<"VaultTagPinned">(bus, vaultId, tagId);
}
inline void emitVaultTagUnpinned(VaultEventBus& bus, std::string_view vaultId, const Json& tagId) {
  emitEvent<"VaultTagUnpinned">(bus, vaultId, tagId);
}
// No vault id argument: the envelope's vault id and aggregate id are the entry's `id`.
void emitLocalVaultIndexEntryCreated(VaultEventBus& bus, const Json& entry);
// The entry goes out whole, and its `id` again supplies the vault id, so it must be the complete
// entry and not just the changed members.
void emitLocalVaultIndexEntryUpdated(VaultEventBus& bus, const Json& entry, const Json& changedFields);
// Unlike the two above, this one needs the vault id as an argument, since there is no entry to
// read it from.
inline void emitLocalVaultIndexEntryRemoved(VaultEventBus& bus, std::string_view vaultId, const Json& removedAt) {
  emitEvent<"LocalVaultIndexEntryRemoved">(bus, vaultId, removedAt);
}
inline void emitAssetItemCreated(VaultEventBus& bus, std::string_view vaultId, const Json& item) {
  emitEvent<"AssetItemCreated">(bus, vaultId, item);
}
// The earlier timestamp has to be saved before the write: by the time this is called, `item`
// carries the new one.
inline void emitAssetItemUpdated(VaultEventBus& bus, std::string_view vaultId, const Json& item, const Json& previousUpdatedAt) {
  emitEvent<"AssetItemUpdated">(bus, vaultId, item, previousUpdatedAt);
}
// The category travels beside the id because the payload holds no item from which a listener could
// read it.
inline void emitAssetItemDeleted(VaultEventBus& bus, std::string_view vaultId, const Json& itemId, const Json& category,
                                 const Json& deletedAt) {
  emitEvent<"AssetItemDeleted">(bus, vaultId, itemId, category, deletedAt);
}
inline void emitAssetItemArchived(VaultEventBus& bus, std::string_view vaultId, const Json& itemId, const Json& category,
                                  const Json& archivedAt) {
  emitEvent<"AssetItemArchived">(bus, vaultId, itemId, category, archivedAt);
}
// Sends the full item, whereas archiving sends only id, category and time. A listener that dropped
// the item on archiving can restore it from this event.
inline void emitAssetItemUnarchived(VaultEventBus& bus, std::string_view vaultId, const Json& item) {
  emitEvent<"AssetItemUnarchived">(bus, vaultId, item);
}
// Of the three draft events only this one has a second value, the source; discarding and saving
// name just the item.
inline void emitAssetItemDraftPublished(VaultEventBus& bus, std::string_view vaultId, const Json& itemId, const Json& source) {
  emitEvent<"AssetItemDraftPublished">(bus, vaultId, itemId, source);
}
inline void emitAssetItemDraftDiscarded(VaultEventBus& bus, std::string_view vaultId, const Json& itemId) {
  emitEvent<"AssetItemDraftDiscarded">(bus, vaultId, itemId);
}
inline void emitAssetItemDraftSaved(VaultEventBus& bus, std::string_view vaultId, const Json& itemId) {
  emitEvent<"AssetItemDraftSaved">(bus, vaultId, itemId);
}
// One event stands for the whole set, so listeners replace their list in a single step. The array
// is copied into the payload, so the cost grows with the number of items.
inline void emitAssetItemsReplaced(VaultEventBus& bus, std::string_view vaultId, const Json& items, const Json& reason) {
  emitEvent<"AssetItemsReplaced">(bus, vaultId, items, reason);
}
// The single value fills the row's first field after the vault id.
inline void emitAssetPinned(VaultEventBus& bus, std::string_view vaultId, const Json& assetItemId) {
  emitEvent<"AssetPinned">(bus, vaultId, assetItemId);
}
inline void emitAssetUnpinned(VaultEventBus& bus, std::string_view vaultId, const Json& assetItemId) {
  emitEvent<"AssetUnpinned">(bus, vaultId, assetItemId);
}
inline void emitAssetRecentAccess(VaultEventBus& bus, std::string_view vaultId, const Json& assetItemId, const Json& accessedAt) {
  emitEvent<"AssetRecentAccess">(bus, vaultId, assetItemId, accessedAt);
}
inline void emitExpiryScheduleUpdated(VaultEventBus& bus, std::string_view vaultId, const Json& assetItemId,
                                      const Json& expiryDate) {
  emitEvent<"ExpiryScheduleUpdated">(bus, vaultId, assetItemId, expiryDate);
}
inline void emitExpiryScheduleDeleted(VaultEventBus& bus, std::string_view vaultId, const Json& assetItemId) {
  emitEvent<"ExpiryScheduleDeleted">(bus, vaultId, assetItemId);
}
inline void emitAssetAttachmentCreated(VaultEventBus& bus, std::string_view vaultId, const Json& attachment) {
  emitEvent<"AssetAttachmentCreated">(bus, vaultId, attachment);
}
// The attachment's id comes first and the owning item's second. Both are plain ids, so the
// compiler cannot notice a swap.
inline void emitAssetAttachmentDeleted(VaultEventBus& bus, std::string_view vaultId, const Json& attachmentId,
                                       const Json& assetItemId, const Json& deletedAt) {
  emitEvent<"AssetAttachmentDeleted">(bus, vaultId, attachmentId, assetItemId, deletedAt);
}
// Here the item's id comes first and the list of attachment ids second, the reverse of the single
// deletion above.
inline void emitAssetAttachmentsForItemDeleted(VaultEventBus& bus, std::string_view vaultId, const Json& assetItemId,
                                               const Json& attachmentIds, const Json& deletedAt) {
  emitEvent<"AssetAttachmentsForItemDeleted">(bus, vaultId, assetItemId, attachmentIds, deletedAt);
}
// Back to attachment before item. The event carries the size and time of the stored blob, not its
// content.
inline void emitAssetAttachmentBlobStored(VaultEventBus& bus, std::string_view vaultId, const Json& attachmentId,
                                          const Json& assetItemId, const Json& sizeBytes,
                                          const Json& storedAt) {
  emitEvent<"AssetAttachmentBlobStored">(bus, vaultId, attachmentId, assetItemId, sizeBytes, storedAt);
}
inline void emitAssetItemLinkCreated(VaultEventBus& bus, std::string_view vaultId, const Json& link) {
  emitEvent<"AssetItemLinkCreated">(bus, vaultId, link);
}
// Names both ends of the link as well as its id, so that a listener can update either item without
// having kept the link record.
inline void emitAssetItemLinkRemoved(VaultEventBus& bus, std::string_view vaultId, const Json& linkId, const Json& sourceItemId,
                                     const Json& targetItemId, const Json& removedAt) {
  emitEvent<"AssetItemLinkRemoved">(bus, vaultId, linkId, sourceItemId, targetItemId, removedAt);
}
inline void emitSecureContactCreated(VaultEventBus& bus, std::string_view vaultId, const Json& contact) {
  emitEvent<"SecureContactCreated">(bus, vaultId, contact);
}
// Takes three values: the contact as it is now, its timestamp before the change, and which fields
// changed. The last two cannot be recovered from the contact itself.
inline void emitSecureContactUpdated(VaultEventBus& bus, std::string_view vaultId, const Json& contact,
                                     const Json& previousUpdatedAt, const Json& changedFields) {
  emitEvent<"SecureContactUpdated">(bus, vaultId, contact, previousUpdatedAt, changedFields);
}
inline void emitSecureContactDeleted(VaultEventBus& bus, std::string_view vaultId, const Json& contactId, const Json& primaryDid,
                                     const Json& deletedAt) {
  emitEvent<"SecureContactDeleted">(bus, vaultId, contactId, primaryDid, deletedAt);
}
// The new state goes before the previous one. Swapping them still compiles and would report the
// change backwards.
inline void emitSecureContactTrustStateChanged(VaultEventBus& bus, std::string_view vaultId, const Json& contactId,
                                               const Json& trustState, const Json& previousTrustState,
                                               const Json& updatedAt) {
  emitEvent<"SecureContactTrustStateChanged">(bus, vaultId, contactId, trustState, previousTrustState, updatedAt);
}
inline void emitPeerConnectionCreated(VaultEventBus& bus, std::string_view vaultId, const Json& connection) {
  emitEvent<"PeerConnectionCreated">(bus, vaultId, connection);
}
inline void emitInboxMessageCreated(VaultEventBus& bus, std::string_view vaultId, const Json& message) {
  emitEvent<"InboxMessageCreated">(bus, vaultId, message);
}
// `errorCode` and `dispositionAt` come from `options` and are absent when it lacks them.
void emitInboxMessageStatusChanged(VaultEventBus& bus, std::string_view vaultId, const Json& messageId, const Json& status,
                                   const Json& previousStatus, const Json& updatedAt,
                                   const Json& options = Json::object());
inline void emitInboxMessageOpened(VaultEventBus& bus, std::string_view vaultId, const Json& messageId, const Json& openedAt) {
  emitEvent<"InboxMessageOpened">(bus, vaultId, messageId, openedAt);
}
// Takes a list of ids and one shared time, so a batch that expires together makes one event, not
// one for each message.
inline void emitInboxMessagesExpired(VaultEventBus& bus, std::string_view vaultId, const Json& messageIds,
                                     const Json& expiredAt) {
  emitEvent<"InboxMessagesExpired">(bus, vaultId, messageIds, expiredAt);
}
inline void emitShareOutboxEntryCreated(VaultEventBus& bus, std::string_view vaultId, const Json& entry) {
  emitEvent<"ShareOutboxEntryCreated">(bus, vaultId, entry);
}
// Identifies the entry by id, while creation sends the whole record.
inline void emitShareOutboxEntryRevoked(VaultEventBus& bus, std::string_view vaultId, const Json& entryId,
                                        const Json& revokedAt) {
  emitEvent<"ShareOutboxEntryRevoked">(bus, vaultId, entryId, revokedAt);
}
// The server time must stay last, because emitRow takes the origin's time of a sync summary from
// the final value. With three values that is index 2.
inline void emitSyncPullMerged(VaultEventBus& bus, std::string_view vaultId, const Json& itemsUpserted,
                               const Json& itemIdsDeleted, const Json& serverTime) {
  emitEvent<"SyncPullMerged">(bus, vaultId, itemsUpserted, itemIdsDeleted, serverTime);
}
// The server time goes into the origin only.
void emitSyncCursorAdvanced(VaultEventBus& bus, std::string_view vaultId, const Json& lastSyncAt, const Json& syncCursor,
                            double serverTime);
// Follows the pull summary's order of upserts, deletions, server time, but the deletions are
// attachment ids.
inline void emitSyncAttachmentBatchMerged(VaultEventBus& bus, std::string_view vaultId, const Json& attachmentsUpserted,
                                          const Json& attachmentIdsDeleted, const Json& serverTime) {
  emitEvent<"SyncAttachmentBatchMerged">(bus, vaultId, attachmentsUpserted, attachmentIdsDeleted, serverTime);
}
// The server time is the only value, so it is both first and last. The event says that contacts
// were merged but not which ones, so a listener that needs them has to read them again.
inline void emitSyncContactsMerged(VaultEventBus& bus, std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncContactsMerged">(bus, vaultId, serverTime);
}
inline void emitSyncInboxMerged(VaultEventBus& bus, std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncInboxMerged">(bus, vaultId, serverTime);
}
inline void emitSyncTagsMerged(VaultEventBus& bus, std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncTagsMerged">(bus, vaultId, serverTime);
}
// Has the changed store keys in front of the time, so a listener can reload only those sections.
inline void emitSyncMetaSectionsMerged(VaultEventBus& bus, std::string_view vaultId, const Json& changedStoreKeys,
                                       const Json& serverTime) {
  emitEvent<"SyncMetaSectionsMerged">(bus, vaultId, changedStoreKeys, serverTime);
}
// From here to the share outbox summary the emitters again take nothing but the server time; the
// event type alone tells listeners which data to refresh.
inline void emitSyncCategoryTemplatesMerged(VaultEventBus& bus, std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncCategoryTemplatesMerged">(bus, vaultId, serverTime);
}
inline void emitSyncTemplateDisplayPresetsMerged(VaultEventBus& bus, std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncTemplateDisplayPresetsMerged">(bus, vaultId, serverTime);
}
inline void emitSyncPeerConnectionsMerged(VaultEventBus& bus, std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncPeerConnectionsMerged">(bus, vaultId, serverTime);
}
inline void emitSyncItemLinksMerged(VaultEventBus& bus, std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncItemLinksMerged">(bus, vaultId, serverTime);
}
inline void emitSyncItemDraftsMerged(VaultEventBus& bus, std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncItemDraftsMerged">(bus, vaultId, serverTime);
}
inline void emitSyncItemOriginsMerged(VaultEventBus& bus, std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncItemOriginsMerged">(bus, vaultId, serverTime);
}
inline void emitSyncReplicaDevicesMerged(VaultEventBus& bus, std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncReplicaDevicesMerged">(bus, vaultId, serverTime);
}
inline void emitSyncShareOutboxMerged(VaultEventBus& bus, std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncShareOutboxMerged">(bus, vaultId, serverTime);
}
// The display name precedes the tab id here, while emitVaultLocked starts with the tab id and ends
// with the reason.
inline void emitVaultUnlocked(VaultEventBus& bus, std::string_view vaultId, const Json& displayName, const Json& tabId) {
  emitEvent<"VaultUnlocked">(bus, vaultId, displayName, tabId);
}
inline void emitVaultLocked(VaultEventBus& bus, std::string_view vaultId, const Json& tabId, const Json& reason) {
  emitEvent<"VaultLocked">(bus, vaultId, tabId, reason);
}
inline void emitWriterLockAcquired(VaultEventBus& bus, std::string_view vaultId, const Json& tabId) {
  emitEvent<"WriterLockAcquired">(bus, vaultId, tabId);
}
inline void emitWriterLockReleased(VaultEventBus& bus, std::string_view vaultId, const Json& tabId) {
  emitEvent<"WriterLockReleased">(bus, vaultId, tabId);
}
// One event covers both sides of the handover, the giving tab first and the receiving tab second.
inline void emitWriterLockTransferred(VaultEventBus& bus, std::string_view vaultId, const Json& fromTabId, const Json& toTabId) {
  emitEvent<"WriterLockTransferred">(bus, vaultId, fromTabId, toTabId);
}
inline void emitIssuanceCreated(VaultEventBus& bus, std::string_view vaultId, const Json& issuance) {
  emitEvent<"IssuanceCreated">(bus, vaultId, issuance);
}
// The earlier timestamp must be read before the issuance is overwritten, for the same reason as
// with item updates.
inline void emitIssuanceUpdated(VaultEventBus& bus, std::string_view vaultId, const Json& issuance,
                                const Json& previousLastUpdatedAt) {
  emitEvent<"IssuanceUpdated">(bus, vaultId, issuance, previousLastUpdatedAt);
}
inline void emitIssuanceReceived(VaultEventBus& bus, std::string_view vaultId, const Json& issuance) {
  emitEvent<"IssuanceReceived">(bus, vaultId, issuance);
}
// Pairs the issuance with the last sequence value, which listeners receive beside the record and
// not inside it.
inline void emitIssuanceSliceSynced(VaultEventBus& bus, std::string_view vaultId, const Json& issuance, const Json& lastSeq) {
  emitEvent<"IssuanceSliceSynced">(bus, vaultId, issuance, lastSeq);
}
// Sends ids and a timestamp instead of the issuance, so listeners must look the record up by its
// id.
inline void emitIssuanceRedeemed(VaultEventBus& bus, std::string_view vaultId, const Json& issuanceId, const Json& threadId,
                                 const Json& holderKeyDid, const Json& lastUpdatedAt) {
  emitEvent<"IssuanceRedeemed">(bus, vaultId, issuanceId, threadId, holderKeyDid, lastUpdatedAt);
}
// Differs from the redemption above in its third value: the acknowledgement's status stands where
// the holder's key id stood.
inline void emitIssuanceRedeemedAckApplied(VaultEventBus& bus, std::string_view vaultId, const Json& issuanceId,
                                           const Json& threadId, const Json& ackStatus,
                                           const Json& lastUpdatedAt) {
  emitEvent<"IssuanceRedeemedAckApplied">(bus, vaultId, issuanceId, threadId, ackStatus, lastUpdatedAt);
}
inline void emitFeedCreated(VaultEventBus& bus, std::string_view vaultId, const Json& feed) {
  emitEvent<"FeedCreated">(bus, vaultId, feed);
}
// The published, projected and revoked events each take the complete entry in the same position,
// so a listener can store it the same way and use the type to tell them apart.
inline void emitFeedEntryPublished(VaultEventBus& bus, std::string_view vaultId, const Json& entry) {
  emitEvent<"FeedEntryPublished">(bus, vaultId, entry);
}
inline void emitFeedEntryProjected(VaultEventBus& bus, std::string_view vaultId, const Json& entry) {
  emitEvent<"FeedEntryProjected">(bus, vaultId, entry);
}
inline void emitFeedEntryRevoked(VaultEventBus& bus, std::string_view vaultId, const Json& entry) {
  emitEvent<"FeedEntryRevoked">(bus, vaultId, entry);
}
inline void emitFeedSubscriptionActivated(VaultEventBus& bus, std::string_view vaultId, const Json& subscription) {
  emitEvent<"FeedSubscriptionActivated">(bus, vaultId, subscription);
}
// Grants carry grantId (the record's id), contactId, contactKeyDid and updatedAt.
void emitContactProfileGrantCreated(VaultEventBus& bus, std::string_view vaultId, const Json& grant);
// Uses the same reduction as creation. Any other member of the grant, including one that describes
// the revocation, does not reach listeners.
void emitContactProfileGrantRevoked(VaultEventBus& bus, std::string_view vaultId, const Json& grant);
// Views carry viewId (the record's id), contactId, subjectKeyDid, fieldVersion and updatedAt.
void emitContactProfileViewAccepted(VaultEventBus& bus, std::string_view vaultId, const Json& view);
// `fieldVersion` and `updatedAt` are what the event offers for telling a newer view from an older
// one; the view's remaining content must be read from storage.
void emitContactProfileViewUpdated(VaultEventBus& bus, std::string_view vaultId, const Json& view);
// Expects a view record and not just an id, because the payload's ids are copied out of it.
// Members it lacks are left out of the event.
void emitContactProfileViewRevoked(VaultEventBus& bus, std::string_view vaultId, const Json& view);

}  // namespace obx::core::events
