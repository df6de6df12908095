// The emitters: one function per published event type, named emit<Type>. Each takes the vault id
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

#include "core/events/envelope.h"
#include "core/events/event_types.h"

namespace obx::core::events {

namespace detail {

template <std::size_t N>
struct TypeName {
  char chars[N]{};
  constexpr TypeName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// Builds the payload {type, vaultId, fields...} of row `index` from `values` and publishes it.
void emitRow(std::size_t index, std::string_view vaultId, std::initializer_list<const Json*> values);

}  // namespace detail

// Publishes `payload` as an event of row `def`: the aggregate id comes from the row, the origin is
// `origin` or this engine's local-command origin.
void publishEventOfType(const EventTypeDef& def, std::string_view vaultId, Json payload,
                        std::optional<VaultEventOrigin> origin = std::nullopt);

template <detail::TypeName Name, typename... Values>
void emitEvent(std::string_view vaultId, const Values&... values) {
  constexpr std::size_t index = eventTypeIndex(Name.view());
  static_assert(index < kEventTypes.size(), "unknown vault event type");
  static_assert(kEventTypes[index].publication == Publication::Emitter, "this event type has no emitter");
  static_assert(kEventTypes[index].emitterArity() == sizeof...(Values), "wrong number of payload values");
  detail::emitRow(index, vaultId, {static_cast<const Json*>(&values)...});
}

inline void emitVaultCreated(std::string_view vaultId, const Json& meta, const Json& indexEntry) {
  emitEvent<"VaultCreated">(vaultId, meta, indexEntry);
}
inline void emitVaultDeleted(std::string_view vaultId, const Json& deletedAt) {
  emitEvent<"VaultDeleted">(vaultId, deletedAt);
}
inline void emitVaultImported(std::string_view vaultId, const Json& meta, const Json& itemCount,
                              const Json& attachmentCount, const Json& replacedExisting) {
  emitEvent<"VaultImported">(vaultId, meta, itemCount, attachmentCount, replacedExisting);
}
inline void emitVaultMetaUpdated(std::string_view vaultId, const Json& meta, const Json& changedFields) {
  emitEvent<"VaultMetaUpdated">(vaultId, meta, changedFields);
}
inline void emitVaultPasswordVerifierSet(std::string_view vaultId, const Json& verifierCiphertext,
                                         const Json& verifierIv) {
  emitEvent<"VaultPasswordVerifierSet">(vaultId, verifierCiphertext, verifierIv);
}
// Spreads the five key texts of `material` into the payload.
void emitVaultKeyDidMaterialUpdated(std::string_view vaultId, const Json& material);
inline void emitDefaultVaultMasterPasswordEnabled(std::string_view vaultId, const Json& keyDid,
                                                  const Json& enabledAt) {
  emitEvent<"DefaultVaultMasterPasswordEnabled">(vaultId, keyDid, enabledAt);
}
inline void emitVaultSyncEnabled(std::string_view vaultId, const Json& cloudRegisteredAt,
                                 const Json& initialSyncCursor) {
  emitEvent<"VaultSyncEnabled">(vaultId, cloudRegisteredAt, initialSyncCursor);
}
inline void emitVaultSyncDisabled(std::string_view vaultId, const Json& disabledAt) {
  emitEvent<"VaultSyncDisabled">(vaultId, disabledAt);
}
inline void emitDuplicateHintDismissed(std::string_view vaultId, const Json& dismissalKey) {
  emitEvent<"DuplicateHintDismissed">(vaultId, dismissalKey);
}
// Takes credentialCount, findingCount and durationMs from the scan result.
void emitVaultHealthScanCompleted(std::string_view vaultId, const Json& scanResult);
// The tag is reduced to id, name, nameNormalized, color, createdAt and updatedAt.
void emitVaultTagCreated(std::string_view vaultId, const Json& tag);
void emitVaultTagRenamed(std::string_view vaultId, const Json& tag, const Json& previousName);
inline void emitVaultTagDeleted(std::string_view vaultId, const Json& tagId) {
  emitEvent<"VaultTagDeleted">(vaultId, tagId);
}
inline void emitVaultTagAssigned(std::string_view vaultId, const Json& tagId, const Json& entityType,
                                 const Json& entityId) {
  emitEvent<"VaultTagAssigned">(vaultId, tagId, entityType, entityId);
}
inline void emitVaultTagUnassigned(std::string_view vaultId, const Json& tagId, const Json& entityType,
                                   const Json& entityId) {
  emitEvent<"VaultTagUnassigned">(vaultId, tagId, entityType, entityId);
}
inline void emitVaultTagPinned(std::string_view vaultId, const Json& tagId) {
  emitEvent<"VaultTagPinned">(vaultId, tagId);
}
inline void emitVaultTagUnpinned(std::string_view vaultId, const Json& tagId) {
  emitEvent<"VaultTagUnpinned">(vaultId, tagId);
}
// No vault id argument: the envelope's vault id and aggregate id are the entry's `id`.
void emitLocalVaultIndexEntryCreated(const Json& entry);
void emitLocalVaultIndexEntryUpdated(const Json& entry, const Json& changedFields);
inline void emitLocalVaultIndexEntryRemoved(std::string_view vaultId, const Json& removedAt) {
  emitEvent<"LocalVaultIndexEntryRemoved">(vaultId, removedAt);
}
inline void emitAssetItemCreated(std::string_view vaultId, const Json& item) {
  emitEvent<"AssetItemCreated">(vaultId, item);
}
inline void emitAssetItemUpdated(std::string_view vaultId, const Json& item, const Json& previousUpdatedAt) {
  emitEvent<"AssetItemUpdated">(vaultId, item, previousUpdatedAt);
}
inline void emitAssetItemDeleted(std::string_view vaultId, const Json& itemId, const Json& category,
                                 const Json& deletedAt) {
  emitEvent<"AssetItemDeleted">(vaultId, itemId, category, deletedAt);
}
inline void emitAssetItemArchived(std::string_view vaultId, const Json& itemId, const Json& category,
                                  const Json& archivedAt) {
  emitEvent<"AssetItemArchived">(vaultId, itemId, category, archivedAt);
}
inline void emitAssetItemUnarchived(std::string_view vaultId, const Json& item) {
  emitEvent<"AssetItemUnarchived">(vaultId, item);
}
inline void emitAssetItemDraftPublished(std::string_view vaultId, const Json& itemId, const Json& source) {
  emitEvent<"AssetItemDraftPublished">(vaultId, itemId, source);
}
inline void emitAssetItemDraftDiscarded(std::string_view vaultId, const Json& itemId) {
  emitEvent<"AssetItemDraftDiscarded">(vaultId, itemId);
}
inline void emitAssetItemDraftSaved(std::string_view vaultId, const Json& itemId) {
  emitEvent<"AssetItemDraftSaved">(vaultId, itemId);
}
inline void emitAssetItemsReplaced(std::string_view vaultId, const Json& items, const Json& reason) {
  emitEvent<"AssetItemsReplaced">(vaultId, items, reason);
}
inline void emitAssetPinned(std::string_view vaultId, const Json& assetItemId) {
  emitEvent<"AssetPinned">(vaultId, assetItemId);
}
inline void emitAssetUnpinned(std::string_view vaultId, const Json& assetItemId) {
  emitEvent<"AssetUnpinned">(vaultId, assetItemId);
}
inline void emitAssetRecentAccess(std::string_view vaultId, const Json& assetItemId, const Json& accessedAt) {
  emitEvent<"AssetRecentAccess">(vaultId, assetItemId, accessedAt);
}
inline void emitExpiryScheduleUpdated(std::string_view vaultId, const Json& assetItemId,
                                      const Json& expiryDate) {
  emitEvent<"ExpiryScheduleUpdated">(vaultId, assetItemId, expiryDate);
}
inline void emitExpiryScheduleDeleted(std::string_view vaultId, const Json& assetItemId) {
  emitEvent<"ExpiryScheduleDeleted">(vaultId, assetItemId);
}
inline void emitAssetAttachmentCreated(std::string_view vaultId, const Json& attachment) {
  emitEvent<"AssetAttachmentCreated">(vaultId, attachment);
}
inline void emitAssetAttachmentDeleted(std::string_view vaultId, const Json& attachmentId,
                                       const Json& assetItemId, const Json& deletedAt) {
  emitEvent<"AssetAttachmentDeleted">(vaultId, attachmentId, assetItemId, deletedAt);
}
inline void emitAssetAttachmentsForItemDeleted(std::string_view vaultId, const Json& assetItemId,
                                               const Json& attachmentIds, const Json& deletedAt) {
  emitEvent<"AssetAttachmentsForItemDeleted">(vaultId, assetItemId, attachmentIds, deletedAt);
}
inline void emitAssetAttachmentBlobStored(std::string_view vaultId, const Json& attachmentId,
                                          const Json& assetItemId, const Json& sizeBytes,
                                          const Json& storedAt) {
  emitEvent<"AssetAttachmentBlobStored">(vaultId, attachmentId, assetItemId, sizeBytes, storedAt);
}
inline void emitAssetItemLinkCreated(std::string_view vaultId, const Json& link) {
  emitEvent<"AssetItemLinkCreated">(vaultId, link);
}
inline void emitAssetItemLinkRemoved(std::string_view vaultId, const Json& linkId, const Json& sourceItemId,
                                     const Json& targetItemId, const Json& removedAt) {
  emitEvent<"AssetItemLinkRemoved">(vaultId, linkId, sourceItemId, targetItemId, removedAt);
}
inline void emitSecureContactCreated(std::string_view vaultId, const Json& contact) {
  emitEvent<"SecureContactCreated">(vaultId, contact);
}
inline void emitSecureContactUpdated(std::string_view vaultId, const Json& contact,
                                     const Json& previousUpdatedAt, const Json& changedFields) {
  emitEvent<"SecureContactUpdated">(vaultId, contact, previousUpdatedAt, changedFields);
}
inline void emitSecureContactDeleted(std::string_view vaultId, const Json& contactId, const Json& primaryDid,
                                     const Json& deletedAt) {
  emitEvent<"SecureContactDeleted">(vaultId, contactId, primaryDid, deletedAt);
}
inline void emitSecureContactTrustStateChanged(std::string_view vaultId, const Json& contactId,
                                               const Json& trustState, const Json& previousTrustState,
                                               const Json& updatedAt) {
  emitEvent<"SecureContactTrustStateChanged">(vaultId, contactId, trustState, previousTrustState, updatedAt);
}
inline void emitPeerConnectionCreated(std::string_view vaultId, const Json& connection) {
  emitEvent<"PeerConnectionCreated">(vaultId, connection);
}
inline void emitInboxMessageCreated(std::string_view vaultId, const Json& message) {
  emitEvent<"InboxMessageCreated">(vaultId, message);
}
// `errorCode` and `dispositionAt` come from `options` and are absent when it lacks them.
void emitInboxMessageStatusChanged(std::string_view vaultId, const Json& messageId, const Json& status,
                                   const Json& previousStatus, const Json& updatedAt,
                                   const Json& options = Json::object());
inline void emitInboxMessageOpened(std::string_view vaultId, const Json& messageId, const Json& openedAt) {
  emitEvent<"InboxMessageOpened">(vaultId, messageId, openedAt);
}
inline void emitInboxMessagesExpired(std::string_view vaultId, const Json& messageIds,
                                     const Json& expiredAt) {
  emitEvent<"InboxMessagesExpired">(vaultId, messageIds, expiredAt);
}
inline void emitShareOutboxEntryCreated(std::string_view vaultId, const Json& entry) {
  emitEvent<"ShareOutboxEntryCreated">(vaultId, entry);
}
inline void emitShareOutboxEntryRevoked(std::string_view vaultId, const Json& entryId,
                                        const Json& revokedAt) {
  emitEvent<"ShareOutboxEntryRevoked">(vaultId, entryId, revokedAt);
}
inline void emitSyncPullMerged(std::string_view vaultId, const Json& itemsUpserted,
                               const Json& itemIdsDeleted, const Json& serverTime) {
  emitEvent<"SyncPullMerged">(vaultId, itemsUpserted, itemIdsDeleted, serverTime);
}
// The server time goes into the origin only.
void emitSyncCursorAdvanced(std::string_view vaultId, const Json& lastSyncAt, const Json& syncCursor,
                            double serverTime);
inline void emitSyncAttachmentBatchMerged(std::string_view vaultId, const Json& attachmentsUpserted,
                                          const Json& attachmentIdsDeleted, const Json& serverTime) {
  emitEvent<"SyncAttachmentBatchMerged">(vaultId, attachmentsUpserted, attachmentIdsDeleted, serverTime);
}
inline void emitSyncContactsMerged(std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncContactsMerged">(vaultId, serverTime);
}
inline void emitSyncInboxMerged(std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncInboxMerged">(vaultId, serverTime);
}
inline void emitSyncTagsMerged(std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncTagsMerged">(vaultId, serverTime);
}
inline void emitSyncMetaSectionsMerged(std::string_view vaultId, const Json& changedStoreKeys,
                                       const Json& serverTime) {
  emitEvent<"SyncMetaSectionsMerged">(vaultId, changedStoreKeys, serverTime);
}
inline void emitSyncCategoryTemplatesMerged(std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncCategoryTemplatesMerged">(vaultId, serverTime);
}
inline void emitSyncTemplateDisplayPresetsMerged(std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncTemplateDisplayPresetsMerged">(vaultId, serverTime);
}
inline void emitSyncPeerConnectionsMerged(std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncPeerConnectionsMerged">(vaultId, serverTime);
}
inline void emitSyncItemLinksMerged(std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncItemLinksMerged">(vaultId, serverTime);
}
inline void emitSyncItemDraftsMerged(std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncItemDraftsMerged">(vaultId, serverTime);
}
inline void emitSyncItemOriginsMerged(std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncItemOriginsMerged">(vaultId, serverTime);
}
inline void emitSyncReplicaDevicesMerged(std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncReplicaDevicesMerged">(vaultId, serverTime);
}
inline void emitSyncShareOutboxMerged(std::string_view vaultId, const Json& serverTime) {
  emitEvent<"SyncShareOutboxMerged">(vaultId, serverTime);
}
inline void emitVaultUnlocked(std::string_view vaultId, const Json& displayName, const Json& tabId) {
  emitEvent<"VaultUnlocked">(vaultId, displayName, tabId);
}
inline void emitVaultLocked(std::string_view vaultId, const Json& tabId, const Json& reason) {
  emitEvent<"VaultLocked">(vaultId, tabId, reason);
}
inline void emitWriterLockAcquired(std::string_view vaultId, const Json& tabId) {
  emitEvent<"WriterLockAcquired">(vaultId, tabId);
}
inline void emitWriterLockReleased(std::string_view vaultId, const Json& tabId) {
  emitEvent<"WriterLockReleased">(vaultId, tabId);
}
inline void emitWriterLockTransferred(std::string_view vaultId, const Json& fromTabId, const Json& toTabId) {
  emitEvent<"WriterLockTransferred">(vaultId, fromTabId, toTabId);
}
inline void emitIssuanceCreated(std::string_view vaultId, const Json& issuance) {
  emitEvent<"IssuanceCreated">(vaultId, issuance);
}
inline void emitIssuanceUpdated(std::string_view vaultId, const Json& issuance,
                                const Json& previousLastUpdatedAt) {
  emitEvent<"IssuanceUpdated">(vaultId, issuance, previousLastUpdatedAt);
}
inline void emitIssuanceReceived(std::string_view vaultId, const Json& issuance) {
  emitEvent<"IssuanceReceived">(vaultId, issuance);
}
inline void emitIssuanceSliceSynced(std::string_view vaultId, const Json& issuance, const Json& lastSeq) {
  emitEvent<"IssuanceSliceSynced">(vaultId, issuance, lastSeq);
}
inline void emitIssuanceRedeemed(std::string_view vaultId, const Json& issuanceId, const Json& threadId,
                                 const Json& holderKeyDid, const Json& lastUpdatedAt) {
  emitEvent<"IssuanceRedeemed">(vaultId, issuanceId, threadId, holderKeyDid, lastUpdatedAt);
}
inline void emitIssuanceRedeemedAckApplied(std::string_view vaultId, const Json& issuanceId,
                                           const Json& threadId, const Json& ackStatus,
                                           const Json& lastUpdatedAt) {
  emitEvent<"IssuanceRedeemedAckApplied">(vaultId, issuanceId, threadId, ackStatus, lastUpdatedAt);
}
inline void emitFeedCreated(std::string_view vaultId, const Json& feed) {
  emitEvent<"FeedCreated">(vaultId, feed);
}
inline void emitFeedEntryPublished(std::string_view vaultId, const Json& entry) {
  emitEvent<"FeedEntryPublished">(vaultId, entry);
}
inline void emitFeedEntryProjected(std::string_view vaultId, const Json& entry) {
  emitEvent<"FeedEntryProjected">(vaultId, entry);
}
inline void emitFeedEntryRevoked(std::string_view vaultId, const Json& entry) {
  emitEvent<"FeedEntryRevoked">(vaultId, entry);
}
inline void emitFeedSubscriptionActivated(std::string_view vaultId, const Json& subscription) {
  emitEvent<"FeedSubscriptionActivated">(vaultId, subscription);
}
// Grants carry grantId (the record's id), contactId, contactKeyDid and updatedAt.
void emitContactProfileGrantCreated(std::string_view vaultId, const Json& grant);
void emitContactProfileGrantRevoked(std::string_view vaultId, const Json& grant);
// Views carry viewId (the record's id), contactId, subjectKeyDid, fieldVersion and updatedAt.
void emitContactProfileViewAccepted(std::string_view vaultId, const Json& view);
void emitContactProfileViewUpdated(std::string_view vaultId, const Json& view);
void emitContactProfileViewRevoked(std::string_view vaultId, const Json& view);

}  // namespace obx::core::events
