// The item service's drafts and origins. A draft is a whole pending version of an item, sealed
// under a content key of its own so that saving it never touches the item's ciphertext; publishing
// hands the draft's sealed payload and key wrap to the item in one transaction.
#include <algorithm>

#include "core/assets/asset_item_service.h"
#include "core/assets/item_side_tables.h"
#include "core/assets/links_and_origins.h"
#include "core/assets/origin_detail.h"
#include "core/assets/search/search_text.h"
#include "core/events/emitters.h"
#include "core/i18n/translator.h"
#include "core/util/error.h"
#include "core/util/text_limits.h"

namespace obx::core::assets {
namespace {

// These two strings are the kinds handed to recordDeletion next to an item id, so they are part of
// what sync records for a deleted draft or origin.
constexpr const char* kItemDraft = "item_draft";
constexpr const char* kItemOrigin = "item_origin";

// The two halves of the wrap count only together: with either one missing, the draft is treated as
// having no key to keep.
std::optional<codec::ContentKeyWrap> draftWrap(const std::optional<AssetItemDraft>& draft) {
  if (!draft || !draft->payloadCekWrapCiphertext || !draft->payloadCekWrapIv) return std::nullopt;
  return codec::ContentKeyWrap{*draft->payloadCekWrapCiphertext, *draft->payloadCekWrapIv};
}

}  // namespace

// Must run inside the caller's transaction. The row is retired and its deletion recorded with the
// same time, so both commit together and the two times cannot differ. Publishing and both kinds of
// discard go through here.
void AssetItemService::retireDraftInTx(const data::VaultDbSession& tx, const std::string& vaultId,
                                       std::string_view itemId, int64_t at) {
  discardItemDraft(tx, itemId, at);
  ctx_.sync.recordDeletion(tx, vaultId, kItemDraft, itemId, at);
}

// Checks and seals the input before the transaction opens, so a bad title or payload leaves the
// stored draft as it was. Returns the saved draft, or nullopt when its schedule had already come
// and it was published on the spot.
std::optional<AssetItemDraft> AssetItemService::saveAssetItemDraft(const DraftInput& input) {
  const Open open = openVault(true);
  requireItem(open, input.itemId);
  const std::string title = trimmed(input.title);
  if (title.empty()) throw i18n::catalogueError("title_required", "assets.error.titleRequired");
  requireTitleWithinLimit(title);
  const Json checked = checkedPayload(input.payload);
  ctx_.templates.ensureLoaded(open.vaultId);
  // The live draft's key is kept across saves; a first (or revived) draft draws its own.
  const auto sealed = sealUnder(input.category, checked, input.extraFieldTypes, draftWrap(getItemDraft(open.session, input.itemId)));

  AssetItemDraft draft;
  draft.itemId = input.itemId;
  draft.category = input.category;
  draft.title = title;
  draft.encryptedPayload = sealed.ciphertext;
  draft.iv = sealed.iv;
  draft.payloadCekWrapCiphertext = sealed.payloadCekWrapCiphertext;
  draft.payloadCekWrapIv = sealed.payloadCekWrapIv;
  draft.updatedAt = ctx_.clock();
  draft.scheduledPublishAt = input.scheduledPublishAt;
  // The transaction has to end before the publish below, which reads the draft back from the table
  // and begins a transaction of its own.
  open.session.withTransaction([&] {
    upsertItemDraft(open.session, draft);
    ctx_.sync.recordChange(open.session, open.vaultId);
  });
  events::emitAssetItemDraftSaved(ctx_.bus, open.vaultId, draft.itemId);

  // Same rule as isItemDraftDue, with the save time as now: saved at 500, a schedule of 500
  // publishes at once, while 501 is left for publishScheduledDraftIfDue. The saved event has
  // already gone out, so listeners see the save before the publish.
  if (draft.scheduledPublishAt && *draft.scheduledPublishAt <= draft.updatedAt) {
    publishAssetItemDraft(draft.itemId, "scheduled");
    return std::nullopt;
  }
  return draft;
}

// Dresses the draft as an item so that the item's own decryption opens it. Only the id, category,
// ciphertext, iv and key wrap are filled in; the title and the other members stay at their
// defaults.
OpenedPayload AssetItemService::decryptAssetItemDraft(const AssetItemDraft& draft) {
  AssetItem sealed;
  sealed.id = draft.itemId;
  sealed.category = draft.category;
  sealed.encryptedPayload = draft.encryptedPayload;
  sealed.iv = draft.iv;
  sealed.payloadCekWrapCiphertext = draft.payloadCekWrapCiphertext;
  sealed.payloadCekWrapIv = draft.payloadCekWrapIv;
  return decryptAssetPayloadWithExtras(sealed);
}

// The sealed payload moves to the item as it is, without being sealed again; it is decrypted only
// to derive the projection and the expiry. Throws when there is no live draft or the item's
// category has changed since the draft was saved. The source goes to the event and the activity
// record.
AssetItem AssetItemService::publishAssetItemDraft(std::string_view itemId, std::string_view source) {
  const Open open = openVault(true);
  const AssetItem stored = requireItem(open, itemId);
  const auto draft = getItemDraft(open.session, stored.id);
  if (!draft) throw i18n::catalogueError("draft_not_found", "assets.draft.error.notFound");
  // The item keeps its own category on publish, so a draft sealed for another category would leave
  // a payload that does not fit it.
  if (draft->category != stored.category)
    throw i18n::catalogueError("draft_category_mismatch", "assets.draft.categoryMismatch");

  // Opened before any write, so a draft that fails to decrypt leaves both the item and the draft
  // unchanged.
  const OpenedPayload opened = decryptAssetItemDraft(*draft);
  const ItemProjection projected = projection(draft->category, opened.payload, opened.extraFieldTypes);
  const int64_t now = ctx_.clock();

  // The full item is what gets returned and announced, while the change set below is what gets
  // written. A field set on one must be set on the other, or the event would disagree with the
  // row.
  AssetItem updated = stored;
  updated.title = draft->title;
  updated.encryptedPayload = draft->encryptedPayload;
  updated.iv = draft->iv;
  updated.payloadCekWrapCiphertext = draft->payloadCekWrapCiphertext;
  updated.payloadCekWrapIv = draft->payloadCekWrapIv;
  updated.updatedAt = now;
  updated.listPreview = projected.listPreview;
  AssetItemChanges changes;
  changes.title = updated.title;
  changes.encryptedPayload = updated.encryptedPayload;
  changes.iv = updated.iv;
  changes.payloadCekWrapCiphertext = updated.payloadCekWrapCiphertext;
  changes.payloadCekWrapIv = updated.payloadCekWrapIv;
  changes.updatedAt = updated.updatedAt;

  // A draft published by hand before its schedule retires at the schedule, so that a peer holding
  // the same draft does not see it come back to life when the schedule passes.
  const int64_t retiredAt = std::max({draft->updatedAt, draft->scheduledPublishAt.value_or(0), now});
  std::optional<Json> expiry;
  {
    // All the steps commit together, so the item never carries the new payload while its draft is
    // still live. The search refresh receives only the id, so it has to follow the row update.
    auto tx = open.session.beginTransaction();
    updateAssetItemInSession(open.session, stored.id, changes, projected);
    refreshAssetSearchText(open.session, stored.id);
    expiry = syncExpirySchedule(open.session, updated, opened.payload);
    retireDraftInTx(open.session, open.vaultId, stored.id, retiredAt);
    ctx_.sync.recordLocalItemEdit(open.session, open.vaultId, stored.id, updated.updatedAt);
    tx.commit();
  }

  // Announced only after the commit, so a listener that reads the vault finds the published state.
  // The last argument is the item's previous update time.
  events::emitAssetItemUpdated(ctx_.bus, open.vaultId, updated.toJson(), stored.updatedAt);
  publishExpiry(open.vaultId, stored.id, expiry);
  reminders(open.vaultId);
  events::emitAssetItemDraftPublished(ctx_.bus, open.vaultId, stored.id, std::string(source));
  ctx_.activity.recordDraftPublished(stored.id, source);
  return updated;
}

// With no live draft this returns quietly: no deletion is recorded and no event sent, so
// discarding twice is harmless.
void AssetItemService::discardAssetItemDraft(std::string_view itemId) {
  const Open open = openVault(true);
  if (!liveItemDraft(open.session, itemId)) return;
  const int64_t now = ctx_.clock();
  open.session.withTransaction([&] { retireDraftInTx(open.session, open.vaultId, itemId, now); });
  events::emitAssetItemDraftDiscarded(ctx_.bus, open.vaultId, std::string(itemId));
  ctx_.activity.recordDraftDiscarded(itemId);
}

// Retires the draft like discardAssetItemDraft but sends no event and records no activity. It
// works on the vault it is given.
void AssetItemService::discardDraftQuietly(const std::string& vaultId, std::string_view itemId) {
  ctx_.writer.assertWritable(vaultId);
  auto session = ctx_.sql.openVaultDb(vaultId);
  if (!liveItemDraft(session, itemId)) return;
  const int64_t now = ctx_.clock();
  session.withTransaction([&] { retireDraftInTx(session, vaultId, itemId, now); });
}

// False means that nothing was published: this process is not the writer, there is no live draft,
// or the schedule is unset or still ahead. Errors from the publish itself reach the caller.
bool AssetItemService::publishScheduledDraftIfDue(std::string_view itemId) {
  if (!ctx_.writer.isWriter()) return false;
  const Open open = openVault(false);
  const auto draft = getItemDraft(open.session, itemId);
  if (!draft || !isItemDraftDue(*draft, ctx_.clock())) return false;
  publishAssetItemDraft(itemId, "scheduled");
  return true;
}

void AssetItemService::recordItemOrigin(const std::string& vaultId, std::string_view itemId, const ItemOrigin& origin) {
  ctx_.writer.assertWritable(vaultId);
  auto session = ctx_.sql.openVaultDb(vaultId);
  // A detail that is not a JSON object, null included, is stored as an empty object.
  const Json detail = origin.detail.is_object() ? origin.detail : Json::object();
  session.withTransaction([&] {
    insertItemOrigin(session, itemId, origin.source, detail, ctx_.clock());
    ctx_.sync.recordChange(session, vaultId);
  });
}

// The first migration wins: an item moved from note to credential and then to bank keeps "note".
// An item without an origin row gets one with the source "manual". The caller supplies the
// transaction and records the sync change when this returns true.
bool AssetItemService::markOriginMigratedFromInTx(const data::VaultDbSession& tx, std::string_view itemId,
                                                  std::string_view oldCategory, int64_t now) {
  const auto stored = itemOriginDetail(tx, itemId);
  if (!stored) {
    insertItemOrigin(tx, itemId, "manual", Json{{"migratedFrom", oldCategory}}, now);
    return true;
  }
  // Only the keys this device reads back are carried on.
  Json detail = parseItemOriginDetail(stored->dump());
  if (detail.contains("migratedFrom")) return false;
  detail["migratedFrom"] = oldCategory;
  updateItemOriginDetail(tx, itemId, detail);
  return true;
}

void AssetItemService::markOriginMigratedFrom(const std::string& vaultId, std::string_view itemId,
                                              std::string_view oldCategory) {
  ctx_.writer.assertWritable(vaultId);
  auto session = ctx_.sql.openVaultDb(vaultId);
  bool changed = false;
  session.withTransaction([&] {
    changed = markOriginMigratedFromInTx(session, itemId, oldCategory, ctx_.clock());
    if (changed) ctx_.sync.recordChange(session, vaultId);
  });
}

// The deletion is recorded only if a row was really removed, and in the same transaction, so an
// item without an origin leaves no tombstone.
void AssetItemService::deleteItemOriginWithTombstones(const std::string& vaultId, std::string_view itemId) {
  ctx_.writer.assertWritable(vaultId);
  auto session = ctx_.sql.openVaultDb(vaultId);
  const int64_t now = ctx_.clock();
  bool deleted = false;
  session.withTransaction([&] {
    deleted = deleteItemOrigin(session, itemId);
    if (deleted) ctx_.sync.recordDeletion(session, vaultId, kItemOrigin, itemId, now);
  });
}

}  // namespace obx::core::assets
