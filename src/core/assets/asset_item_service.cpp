/*
 * Creates, edits, recategorises, archives, trashes, restores and deletes the records of the active
 * vault, with their payloads sealed under the vault key. A record write opens the vault, makes its
 * checks and any sealing, then changes the rows, side tables and sync bookkeeping in one
 * transaction. Events, activity entries and reminders follow the commit, so a write that rolls
 * back announces nothing. A separate rebuild walks the records page by page and brings the expiry
 * schedules into line with their payloads. The context object supplies the vault, key, clock,
 * databases and event bus that all of this shares.
 */
#include "core/assets/asset_item_service.h"

#include <algorithm>
#include <set>

#include "core/assets/attachments.h"
#include "core/assets/item_side_tables.h"
#include "core/assets/search/search_text.h"
#include "core/codec/attachment_crypto.h"
#include "core/events/emitters.h"
#include "core/i18n/translator.h"
#include "core/tags/quick_access.h"
#include "core/tags/tag_repository.h"
#include "core/templates/field_projection.h"
#include "core/templates/mnemonic.h"
#include "core/util/error.h"
#include "core/util/outside_text_error.h"
#include "core/util/text_limits.h"

namespace obx::core::assets {
namespace {

// The kind under which a record's tags are stored, read, announced and recorded for sync; these
// uses must agree on it or the tags would not be found again.
constexpr const char* kAssetItem = "asset_item";

Error notFound() { return i18n::catalogueError("asset_not_found", "assets.error.notFound"); }
Error locked() { return i18n::catalogueError("vault_locked", "assets.error.vaultLocked"); }
Error corrupted() { return i18n::catalogueError("read_corrupted", "assets.error.readCorrupted"); }
// Used for failed updates and category changes as well as inserts, since they all go through
// writeOrFail.
Error insertFailed(const std::exception& e) {
  return i18n::catalogueError("insert_failed", "assets.error.insertFailed", Json{{"message", pageText(e)}});
}

// Keeps the first of each id in the given order: a, b, a becomes a, b. The set answers whether an
// id was seen, while the vector holds the order.
std::vector<std::string> distinct(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& id : ids)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

// The tags a record is to carry: at most the limit of one record, each the id of a tag the vault
// holds. Anything else is refused before a write (a missing tag would otherwise fail the insert on
// its foreign key).
void checkTags(const data::VaultDbSession& s, const std::vector<std::string>& tagIds) {
  // Duplicates go first, so that a repeated tag neither counts twice against the limit nor upsets
  // the comparison of sizes below.
  const auto wanted = distinct(tagIds);
  if (wanted.size() > tags::kMaxTagsPerEntity) throw i18n::catalogueError("tag_limit_entity", "tags.error.limitEntity");
  for (const auto& id : wanted) requireWellFormedId(id);
  // The lookup returns the tags it found, so fewer than wanted means that at least one does not
  // exist: three ids with two tags found are refused.
  if (!wanted.empty() && tags::listTagsByIds(s, wanted).size() != wanted.size())
    throw i18n::catalogueError("tag_not_found", "tags.error.notFound");
}

// A payload's field order as the decoder lays it out: the template's fields, then the extra fields.
// A category without a template gives only the extras.
std::vector<std::string> payloadFieldOrder(const templates::CategoryTemplateStore& store, std::string_view category,
                                           const std::vector<std::string>& extraFieldTypes) {
  std::vector<std::string> order;
  if (auto templ = store.findBySlug(category))
    for (const auto& field : (*templ)["fields"])
      if (field.is_object()) order.push_back(field.value("type", std::string()));
  order.insert(order.end(), extraFieldTypes.begin(), extraFieldTypes.end());
  return order;
}

// Runs the write; anything it throws (the repository's "Asset not found." included) becomes the
// service's insert failure, with the cause's text.
template <typename Fn>
void writeOrFail(Fn&& fn) {
  // Handlers are tried in order, so a read-only vault must be caught before the general case; it
  // passes through unchanged and callers can tell it from a failed write.
  try {
    fn();
  } catch (const events::VaultReadOnlyError&) {
    throw;
  } catch (const std::exception& e) {
    throw insertFailed(e);
  }
}

}  // namespace

// Strips ASCII white space from both ends and keeps it inside. For two spaces, "a b" and one
// space, the first kept position is 2 and the last is 4, so 4 - 2 + 1 = 3 characters are taken.
// Text of white space alone gives an empty string, which callers treat as a missing title.
std::string AssetItemService::trimmed(std::string_view text) {
  const char* space = " \t\n\r\f\v";
  auto b = text.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(b, text.find_last_not_of(space) - b + 1));
}

// Finds the active vault and opens its database; a write also asserts that the vault is writable,
// before the database is opened. The result keeps the vault id beside the session, so one
// operation stays with one vault even if the active vault changes meanwhile.
AssetItemService::Open AssetItemService::openVault(bool write) {
  // An unset callback counts the same as no active vault: locked.
  const auto vaultId = ctx_.activeVault ? ctx_.activeVault() : std::nullopt;
  if (!vaultId) throw locked();
  if (write) ctx_.writer.assertWritable(*vaultId);
  return Open{*vaultId, ctx_.sql.openVaultDb(*vaultId)};
}

// A missing callback, a null key and an empty key all mean a locked vault. The result refers to
// the key the callback points at and is not a copy.
const keys::AesKey& AssetItemService::requireKey() {
  const keys::AesKey* key = ctx_.vaultKey ? ctx_.vaultKey() : nullptr;
  if (!key || key->empty()) throw locked();
  return *key;
}

// A program pass carries no content key of its own: its fields are sealed for its custody binding's
// role and open only through the programs service, so the record paths neither decrypt nor rewrite it.
void AssetItemService::refuseProgramPass(const data::VaultDbSession& session, std::string_view id) {
  if (!session.query("SELECT 1 FROM asset_custody_bindings WHERE asset_item_id = ? LIMIT 1", {id}).empty()) {
    throw Error("program_pass_item", "This record is a program pass; it opens from its program.");
  }
}

// Gives the record in whatever state it is, trashed and archived included; each caller checks the
// state it needs.
AssetItem AssetItemService::requireItem(const Open& open, std::string_view id) {
  auto item = assets::getAssetItem(open.session, id);
  if (!item) throw notFound();
  return *item;
}

std::string AssetItemService::getActiveAssetItemVault() { return openVault(false).vaultId; }

AssetItem AssetItemService::getActiveAssetItem(std::string_view id) {
  const Open open = openVault(false);
  return requireItem(open, id);
}

// Refuses a payload that may not be stored and returns it with its mnemonic normalised. Callers
// must seal the returned value and not their argument.
Json AssetItemService::checkedPayload(const Json& payload) {
  if (!payload.is_object()) throw i18n::catalogueError("invalid_payload", "assets.error.readCorrupted");
  // Replacing malformed UTF-8 keeps the dump from throwing, so this line measures the size and
  // does nothing else. The limit applies to the compact JSON text, before sealing.
  if (payload.dump(-1, ' ', false, Json::error_handler_t::replace).size() > kMaxPayloadJsonBytes)
    throw Error(kPayloadTooLarge, "The record's fields are too large to store.");
  try {
    templates::validateExpiryFields(payload);
  } catch (const Error&) {
    throw i18n::catalogueError("invalid_expiry_date", "expiry.error.invalidDate");
  }
  // A result here is the catalogue key of the message to show; the error code is the same for all
  // of them.
  if (auto key = templates::checkMnemonicField(payload)) throw i18n::catalogueError("invalid_mnemonic", *key);
  return templates::normalizeMnemonicInPayload(payload);
}

// Passes on the content key wrap of the existing record when both its halves are stored. With one
// half missing, or no existing record, the payload is sealed as a new one.
codec::SealedAssetPayload AssetItemService::seal(std::string_view category, const Json& payload,
                                                 const std::vector<std::string>& extras,
                                                 const std::optional<AssetItem>& existing) {
  std::optional<codec::ContentKeyWrap> wrap;
  if (existing && existing->payloadCekWrapCiphertext && existing->payloadCekWrapIv)
    wrap = codec::ContentKeyWrap{*existing->payloadCekWrapCiphertext, *existing->payloadCekWrapIv};
  return sealUnder(category, payload, extras, wrap);
}

codec::SealedAssetPayload AssetItemService::sealUnder(std::string_view category, const Json& payload,
                                                      const std::vector<std::string>& extras,
                                                      const std::optional<codec::ContentKeyWrap>& wrap) {
  // Fetched outside the try block, so a locked vault is reported as vault_locked and not as a
  // failed encryption.
  const keys::AesKey& key = requireKey();
  try {
    return codec::encryptAssetPayload(ctx_.templates.fieldRegistry(), key.bytes(), std::string(category),
                                      ctx_.templates.codecFieldsForCategory(category), payload, extras, wrap);
  } catch (const std::exception& e) {
    throw i18n::catalogueError("encrypt_failed", "assets.error.encryptFailed", Json{{"message", pageText(e)}});
  }
}

ItemProjection AssetItemService::projection(std::string_view category, const Json& payload,
                                            const std::vector<std::string>& extras) {
  auto templ = ctx_.templates.findBySlug(category);
  // A category without a template has an empty projection, not an error.
  if (!templ) return {};
  return templates::computeItemProjection(*templ, payload, extras, "");
}

// Opens a record's payload with the key of the active vault and returns the extra field types
// beside it, which a caller needs in order to seal the record again without losing those fields.
// Program passes are refused before any decryption.
OpenedPayload AssetItemService::decryptAssetPayloadWithExtras(const AssetItem& item) {
  const auto vaultId = ctx_.activeVault ? ctx_.activeVault() : std::nullopt;
  if (!vaultId) throw locked();
  // The templates have to be loaded before the field registry and the category's fields are read
  // from them below.
  ctx_.templates.ensureLoaded(*vaultId);
  const keys::AesKey& key = requireKey();
  refuseProgramPass(ctx_.sql.openVaultDb(*vaultId), item.id);
  // Without the ciphertext and both halves of the wrapped key there is nothing to open, so the
  // record is reported as corrupted.
  if (item.encryptedPayload.empty() || !item.payloadCekWrapCiphertext || !item.payloadCekWrapIv) throw corrupted();
  try {
    auto opened = codec::decryptAssetPayloadBytes(
        ctx_.templates.fieldRegistry(), key.bytes(), item.category, ctx_.templates.codecFieldsForCategory(item.category),
        item.encryptedPayload, codec::ContentKeyWrap{*item.payloadCekWrapCiphertext, *item.payloadCekWrapIv});
    // A payload that lists no extra field types yields an empty list, so callers need not tell the
    // two apart.
    return OpenedPayload{std::move(opened.payload), opened.extraFieldTypes.value_or(std::vector<std::string>{})};
  } catch (const std::exception&) {
    throw corrupted();
  }
}

// Replaces the record's tags as a whole, so the list must hold all the tags to keep and not just
// the new ones. The caller owns the transaction.
void AssetItemService::writeTags(const data::VaultDbSession& tx, const std::string& itemId,
                                 const std::vector<std::string>& tagIds) {
  tags::replaceEntityTagsInTx(tx, kAssetItem, itemId, tagIds, ctx_.clock());
}

// Brings the schedule into line with the payload and reports what happened in three ways: the date
// when one was written, a JSON null when an old schedule was removed, and nothing when there was
// neither. publishExpiry turns that into an event after the commit.
std::optional<Json> AssetItemService::syncExpirySchedule(const data::VaultDbSession& tx, const AssetItem& item,
                                                         const Json& payload) {
  if (auto expiry = templates::deriveItemExpiry(payload)) {
    upsertExpirySchedule(tx, item.id, item.category, expiry->expiryDate, expiry->documentType, ctx_.clock());
    return Json(expiry->expiryDate);
  }
  if (deleteExpirySchedule(tx, item.id)) return Json(nullptr);
  return std::nullopt;
}

void AssetItemService::publishExpiry(const std::string& vaultId, const std::string& itemId,
                                     const std::optional<Json>& outcome) {
  // An absent outcome means that no schedule was touched, while a JSON null means that one was
  // deleted; the two must not be mixed up.
  if (!outcome) return;
  if (outcome->is_null())
    events::emitExpiryScheduleDeleted(ctx_.bus, vaultId, itemId);
  else
    events::emitExpiryScheduleUpdated(ctx_.bus, vaultId, itemId, *outcome);
}

void AssetItemService::reminders(const std::string& vaultId) {
  if (ctx_.rescheduleExpiryReminders) ctx_.rescheduleExpiryReminders(vaultId);
}

void AssetItemService::afterChange(const std::string& vaultId) { reminders(vaultId); }

// Does the checks and sealing of a create before any transaction begins. A batch can therefore
// refuse one record by itself, and the transaction that follows has only rows to write.
AssetItemService::PreparedCreate AssetItemService::prepareCreate(const Open& open, std::string_view category,
                                                                std::string_view title, const Json& payload,
                                                                const std::vector<std::string>& tagIds,
                                                                const std::vector<std::string>& extraFieldTypes,
                                                                const ItemOrigin& origin) {
  const std::string cleanTitle = trimmed(title);
  if (cleanTitle.empty()) throw i18n::catalogueError("title_required", "assets.error.titleRequired");
  requireTitleWithinLimit(cleanTitle);
  checkTags(open.session, tagIds);
  PreparedCreate prepared;
  // Sealing, projection and later the expiry schedule all use this checked payload, so they agree
  // on the normalised values.
  prepared.checked = checkedPayload(payload);
  ctx_.templates.ensureLoaded(open.vaultId);
  const auto sealed = seal(category, prepared.checked, extraFieldTypes, std::nullopt);
  prepared.projected = projection(category, prepared.checked, extraFieldTypes);

  AssetItem& item = prepared.item;
  // The id is chosen before the insert, so the side tables, the events and the returned record all
  // carry the same one.
  item.id = ctx_.newId();
  item.category = std::string(category);
  item.title = cleanTitle;
  item.encryptedPayload = sealed.ciphertext;
  item.iv = sealed.iv;
  item.payloadCekWrapCiphertext = sealed.payloadCekWrapCiphertext;
  item.payloadCekWrapIv = sealed.payloadCekWrapIv;
  item.updatedAt = ctx_.clock();
  item.listPreview = prepared.projected.listPreview;
  // One event per tag is sent later, so a tag given twice must be reduced to one here.
  prepared.tags = distinct(tagIds);
  prepared.origin = origin;
  return prepared;
}

// Writes one prepared record inside the caller's transaction, neither committing nor announcing
// anything. The record's row goes first because the tag and origin rows refer to its id.
void AssetItemService::writeCreateInTx(const Open& open, PreparedCreate& prepared) {
  const AssetItem& item = prepared.item;
  insertAssetItemInSession(open.session, item, prepared.projected);
  if (!prepared.tags.empty()) {
    writeTags(open.session, item.id, prepared.tags);
    // Runs after the tags are written so that the search text can take them in.
    refreshAssetSearchText(open.session, item.id);
  }
  insertItemOrigin(open.session, item.id, prepared.origin.source, prepared.origin.detail, item.updatedAt);
  // Kept with the prepared record until publishCreated runs after the commit.
  prepared.expiry = syncExpirySchedule(open.session, item, prepared.checked);
  ctx_.sync.recordChange(open.session, open.vaultId);
}

// To be called after the commit, or listeners would hear of a record that may still be rolled
// back.
void AssetItemService::publishCreated(const Open& open, const PreparedCreate& prepared) {
  const AssetItem& item = prepared.item;
  for (const auto& tagId : prepared.tags) events::emitVaultTagAssigned(ctx_.bus, open.vaultId, tagId, kAssetItem, item.id);
  events::emitAssetItemCreated(ctx_.bus, open.vaultId, item.toJson());
  publishExpiry(open.vaultId, item.id, prepared.expiry);
}

AssetItem AssetItemService::createAssetItem(std::string_view category, std::string_view title, const Json& payload,
                                            const std::vector<std::string>& tagIds,
                                            const std::vector<std::string>& extraFieldTypes, const ItemOrigin& origin) {
  // Checked ahead of the key and the vault, so an empty title is reported as such even when the
  // vault is locked.
  if (trimmed(title).empty()) throw i18n::catalogueError("title_required", "assets.error.titleRequired");
  requireKey();
  const Open open = openVault(true);
  // Stays outside writeOrFail so that its specific error codes, such as tag_not_found, reach the
  // caller; inside, they would all become insert_failed.
  PreparedCreate prepared = prepareCreate(open, category, title, payload, tagIds, extraFieldTypes, origin);
  writeOrFail([&] {
    auto tx = open.session.beginTransaction();
    writeCreateInTx(open, prepared);
    tx.commit();
  });

  publishCreated(open, prepared);
  reminders(open.vaultId);
  return prepared.item;
}

// Creates many records and answers with one outcome per input, at the same index. Of three inputs
// where the second has an empty title, the first and third are written in one transaction and
// carry their item, while the second carries title_required. A locked or read-only vault is thrown
// for the whole batch.
std::vector<CreateOutcome> AssetItemService::createAssetItems(const std::vector<NewAssetItem>& items) {
  std::vector<CreateOutcome> outcomes(items.size());
  if (items.empty()) return outcomes;
  requireKey();
  const Open open = openVault(true);
  auto refuse = [](CreateOutcome& outcome, const std::exception& e) {
    const auto* coded = dynamic_cast<const Error*>(&e);
    // An exception without a code of its own is reported as insert_failed, so a refused record has
    // a code to go by.
    outcome.errorCode = coded && !coded->code().empty() ? coded->code() : "insert_failed";
    outcome.errorMessage = pageText(e);
  };
  // An empty slot marks a refused record; the write and publish loops below skip it.
  std::vector<std::optional<PreparedCreate>> prepared(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const NewAssetItem& input = items[i];
    try {
      prepared[i] = prepareCreate(open, input.category, input.title, input.payload, input.tagIds,
                                  input.extraFieldTypes, input.origin);
    } catch (const events::VaultReadOnlyError&) {
      // A read-only vault concerns the batch and not this one record, so it ends the call.
      throw;
    } catch (const std::exception& e) {
      refuse(outcomes[i], e);
    }
  }

  // One transaction for the batch. Each record passed its checks above, so its writes are expected
  // to go through; should one still fail, the batch is written again with each record in its own
  // savepoint, so that the failed record leaves nothing of itself and the others land. Savepoints
  // are kept off the common path: the search index writes out its pending terms at each one.
  bool oneFailed = false;
  writeOrFail([&] {
    auto tx = open.session.beginTransaction();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!prepared[i]) continue;
      try {
        writeCreateInTx(open, *prepared[i]);
      } catch (const std::exception&) {
        oneFailed = true;
        // Leaves the lambda and not the method: with no commit the first attempt is undone, and as
        // nothing is thrown the second attempt below follows.
        return;  // the transaction rolls back as it goes
      }
    }
    tx.commit();
  });
  if (oneFailed) {
    writeOrFail([&] {
      auto tx = open.session.beginTransaction();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!prepared[i]) continue;
        open.session.execute("SAVEPOINT create_record");
        try {
          writeCreateInTx(open, *prepared[i]);
          open.session.execute("RELEASE create_record");
        } catch (const std::exception& e) {
          // Rolling back to the savepoint undoes this record's writes but leaves the savepoint in
          // place, so it must also be released before the next record sets one of the same name.
          open.session.execute("ROLLBACK TO create_record");
          open.session.execute("RELEASE create_record");
          refuse(outcomes[i], insertFailed(e));
          // Emptied so that the loop below neither announces the record nor gives its outcome an
          // item.
          prepared[i].reset();
        }
      }
      tx.commit();
    });
  }

  bool any = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!prepared[i]) continue;
    any = true;
    publishCreated(open, *prepared[i]);
    outcomes[i].item = prepared[i]->item;
  }
  if (!any) return outcomes;
  // Runs once for the whole batch, and not at all when no record was written.
  reminders(open.vaultId);
  return outcomes;
}

// Applies a partial edit: members absent from the patch leave the record as it is. Checks and
// sealing come before the transaction, and the category cannot change here.
void AssetItemService::updateAssetItem(std::string_view id, const AssetItemPatch& patch) {
  const Open open = openVault(true);
  const AssetItem stored = requireItem(open, id);
  if (!stored.live()) throw notFound();
  refuseProgramPass(open.session, id);

  AssetItemChanges changes;
  changes.updatedAt = ctx_.clock();
  // Two views of the edit are kept in step: changes holds just the columns to write, while merged
  // is the whole record as it will be, for the expiry schedule and the event.
  AssetItem merged = stored;
  merged.updatedAt = *changes.updatedAt;
  bool titleChanged = false;
  if (patch.title) {
    const std::string title = trimmed(*patch.title);
    if (title.empty()) throw i18n::catalogueError("title_required", "assets.error.titleRequired");
    requireTitleWithinLimit(title);
    // The trimmed title is compared, so "Home " given for "Home" counts as no change and leaves
    // the title column alone.
    if (title != stored.title) {
      changes.title = merged.title = title;
      titleChanged = true;
    }
  }
  if (patch.tagIds) checkTags(open.session, *patch.tagIds);

  std::optional<Json> checked;
  std::optional<ItemProjection> projected;
  if (patch.payload) {
    checked = checkedPayload(*patch.payload);
    requireKey();
    ctx_.templates.ensureLoaded(open.vaultId);
    // A patch without extra field types leaves the item's own in place, as it leaves any other
    // absent member: sealing without them would drop those fields and their values.
    const std::vector<std::string> extras =
        patch.extraFieldTypes ? *patch.extraFieldTypes : decryptAssetPayloadWithExtras(stored).extraFieldTypes;
    // Passing the stored record hands its existing content key wrap to the sealing.
    const auto sealed = seal(stored.category, *checked, extras, stored);
    changes.encryptedPayload = merged.encryptedPayload = sealed.ciphertext;
    changes.iv = merged.iv = sealed.iv;
    changes.payloadCekWrapCiphertext = merged.payloadCekWrapCiphertext = sealed.payloadCekWrapCiphertext;
    changes.payloadCekWrapIv = merged.payloadCekWrapIv = sealed.payloadCekWrapIv;
    // Set only when the payload is patched; for a title or tag edit the row update receives no
    // projection.
    projected = projection(stored.category, *checked, extras);
    merged.listPreview = projected->listPreview;
  }

  std::vector<std::string> added, removed;
  std::optional<std::vector<std::string>> newTags;
  std::optional<Json> expiry;
  writeOrFail([&] {
    auto tx = open.session.beginTransaction();
    if (patch.tagIds) {
      const auto wanted = distinct(*patch.tagIds);
      const auto current = tags::listTagIdsForEntity(open.session, kAssetItem, stored.id);
      const std::set<std::string> wantedSet(wanted.begin(), wanted.end()), currentSet(current.begin(), current.end());
      // Compared as sets, so a new order alone is no change. With a and b stored, the patch b, a
      // writes no tags, while b, c adds c and removes a.
      if (wantedSet != currentSet) {
        newTags = wanted;
        for (const auto& t : wanted)
          if (!currentSet.count(t)) added.push_back(t);
        for (const auto& t : current)
          if (!wantedSet.count(t)) removed.push_back(t);
      }
    }
    // The record was read before the transaction began, so its presence is checked again here; a
    // loss in between surfaces as insert_failed.
    if (!assets::getAssetItem(open.session, stored.id)) throw Error("Asset not found.");
    updateAssetItemInSession(open.session, stored.id, changes, projected);
    if (newTags) writeTags(open.session, stored.id, *newTags);
    // Follows the row and tag writes because the search text is rebuilt from what they stored; an
    // edit that touches none of these skips it.
    if (titleChanged || newTags || projected) refreshAssetSearchText(open.session, stored.id);
    if (checked) expiry = syncExpirySchedule(open.session, merged, *checked);
    // Removed tags are recorded for sync one by one, with the same time as the edit itself.
    for (const auto& t : removed)
      ctx_.sync.recordTagUnassignment(open.session, open.vaultId, t, kAssetItem, stored.id, merged.updatedAt);
    ctx_.sync.recordLocalItemEdit(open.session, open.vaultId, stored.id, merged.updatedAt);
    tx.commit();
  });

  if (newTags) {
    for (const auto& t : added) events::emitVaultTagAssigned(ctx_.bus, open.vaultId, t, kAssetItem, stored.id);
    for (const auto& t : removed) events::emitVaultTagUnassigned(ctx_.bus, open.vaultId, t, kAssetItem, stored.id);
  }
  // The event also carries the previous update time beside the new record.
  events::emitAssetItemUpdated(ctx_.bus, open.vaultId, merged.toJson(), stored.updatedAt);
  publishExpiry(open.vaultId, stored.id, expiry);
  afterChange(open.vaultId);
}

// Works out the payload for another category without touching the record. It needs the target's
// fields and empty payload, and the order in which the source payload lays out its fields.
CategoryMigrationResult AssetItemService::migratePayloadToCategory(std::string_view from, std::string_view to,
                                                                   const Json& payload,
                                                                   const std::vector<std::string>& extraFieldTypes) {
  if (from == to) throw Error("Cannot migrate to the same category.");
  return assets::migratePayloadToCategory(from, to, payload, ctx_.templates.templateFieldsForCategory(to),
                                          ctx_.templates.emptyPayloadForCategory(to),
                                          payloadFieldOrder(ctx_.templates, from, extraFieldTypes));
}

// Moves a record to another category by opening its payload, mapping it to the target's fields and
// sealing it again. A trashed record, a program pass, a disabled target or a live draft is refused
// before anything is decrypted.
AssetItem AssetItemService::changeAssetItemCategory(std::string_view id, std::string_view target) {
  const Open open = openVault(true);
  ctx_.templates.ensureLoaded(open.vaultId);
  const AssetItem stored = requireItem(open, id);
  if (stored.trashedAt) throw notFound();
  refuseProgramPass(open.session, id);
  if (target == stored.category) throw i18n::catalogueError("same_category", "assets.categoryMigration.sameCategory");
  auto targetTemplate = ctx_.templates.findEnabledBySlug(target);
  if (!targetTemplate)
    throw i18n::catalogueError("template_disabled", "assets.categoryMigration.templateDisabled");
  if (liveItemDraft(open.session, stored.id))
    throw i18n::catalogueError("draft_blocked", "assets.categoryMigration.draftBlocked");

  const OpenedPayload opened = decryptAssetPayloadWithExtras(stored);
  const CategoryMigrationResult migration =
      migratePayloadToCategory(stored.category, target, opened.payload, opened.extraFieldTypes);
  // The mapping has moved values into the target's fields, so the expiry dates are validated again
  // before sealing.
  try {
    templates::validateExpiryFields(migration.payload);
  } catch (const Error&) {
    throw i18n::catalogueError("invalid_expiry_date", "expiry.error.invalidDate");
  }
  std::vector<std::string> extras;
  // An extra field that the target template already has would otherwise appear twice. With extras
  // url and note and a template that holds url, only note stays an extra.
  const auto targetTypes = templates::templateFieldTypes(*targetTemplate, {});
  for (const auto& extra : opened.extraFieldTypes)
    if (std::find(targetTypes.begin(), targetTypes.end(), extra) == targetTypes.end()) extras.push_back(extra);
  // Sealed under the target category because decryption is given the category stored with the
  // record; ciphertext and category must therefore change in the same write.
  const auto sealed = seal(target, migration.payload, extras, stored);
  const ItemProjection projected = projection(target, migration.payload, extras);

  AssetItem updated = stored;
  updated.category = std::string(target);
  updated.encryptedPayload = sealed.ciphertext;
  updated.iv = sealed.iv;
  updated.payloadCekWrapCiphertext = sealed.payloadCekWrapCiphertext;
  updated.payloadCekWrapIv = sealed.payloadCekWrapIv;
  updated.updatedAt = ctx_.clock();
  updated.listPreview = projected.listPreview;
  AssetItemChanges changes;
  changes.category = updated.category;
  changes.encryptedPayload = updated.encryptedPayload;
  changes.iv = updated.iv;
  changes.payloadCekWrapCiphertext = updated.payloadCekWrapCiphertext;
  changes.payloadCekWrapIv = updated.payloadCekWrapIv;
  changes.updatedAt = updated.updatedAt;

  std::optional<Json> expiry;
  writeOrFail([&] {
    auto tx = open.session.beginTransaction();
    if (!assets::getAssetItem(open.session, stored.id)) throw Error("Asset not found.");
    updateAssetItemInSession(open.session, stored.id, changes, projected);
    refreshAssetSearchText(open.session, stored.id);
    expiry = syncExpirySchedule(open.session, updated, migration.payload);
    // Notes the former category on the record's origin, in the same transaction as the change.
    markOriginMigratedFromInTx(open.session, stored.id, stored.category, updated.updatedAt);
    ctx_.sync.recordLocalItemEdit(open.session, open.vaultId, stored.id, updated.updatedAt);
    tx.commit();
  });

  // The callback gets the old category and runs after the commit but before the update event, so
  // it comes ahead of whatever listeners do.
  if (ctx_.categoryChanging) ctx_.categoryChanging(open.vaultId, stored.id, stored.category);
  events::emitAssetItemUpdated(ctx_.bus, open.vaultId, updated.toJson(), stored.updatedAt);
  publishExpiry(open.vaultId, stored.id, expiry);
  afterChange(open.vaultId);
  return updated;
}

// Moves a record to the trash, along with removing its expiry schedule, pin and recent access
// entry. An archived record is accepted, one already trashed is not. The transaction is not
// wrapped in writeOrFail, so notFound reaches the caller unchanged.
void AssetItemService::trashAssetItem(std::string_view id) {
  const Open open = openVault(true);
  const AssetItem stored = requireItem(open, id);
  if (stored.trashedAt) throw notFound();
  const int64_t now = ctx_.clock();
  bool scheduleRemoved = false;
  bool updated = false;
  {
    auto tx = open.session.beginTransaction();
    scheduleRemoved = deleteExpirySchedule(open.session, stored.id);
    tags::deleteAssetPin(open.session, stored.id);
    tags::deleteRecentAccess(open.session, stored.id);
    updated = trashAssetItemInSession(open.session, stored.id, now);
    // Throwing before the commit also takes back the removals above.
    if (!updated) throw notFound();
    ctx_.sync.recordChange(open.session, open.vaultId);
    tx.commit();
  }
  if (scheduleRemoved) events::emitExpiryScheduleDeleted(ctx_.bus, open.vaultId, stored.id);
  events::emitAssetItemDeleted(ctx_.bus, open.vaultId, stored.id, stored.category, now);
  ctx_.activity.recordItemTrashed(stored.id, stored.category);
  afterChange(open.vaultId);
}

// Takes a record out of the trash and derives its expiry schedule anew, since trashing removed it.
// The pin and the recent access entry do not come back.
AssetItem AssetItemService::restoreAssetItem(std::string_view id) {
  const Open open = openVault(true);
  AssetItem item = requireItem(open, id);
  if (!item.trashedAt) throw notFound();
  const int64_t now = ctx_.clock();
  item.trashedAt.reset();
  item.updatedAt = now;
  // The schedule follows the payload when it opens; a record that does not open is restored all
  // the same, without one.
  std::optional<Json> payload;
  try {
    // Opened before the transaction. A program pass is refused by this call as well, so it too is
    // restored without a schedule.
    payload = decryptAssetPayloadWithExtras(item).payload;
  } catch (const std::exception&) {
  }
  std::optional<Json> expiry;
  {
    auto tx = open.session.beginTransaction();
    if (!restoreAssetItemInSession(open.session, item.id, now)) throw notFound();
    if (payload) expiry = syncExpirySchedule(open.session, item, *payload);
    ctx_.sync.recordChange(open.session, open.vaultId);
    tx.commit();
  }
  publishExpiry(open.vaultId, item.id, expiry);
  // Announced as created, the counterpart of the deletion event that trashing sent, so a listener
  // can add the record again.
  events::emitAssetItemCreated(ctx_.bus, open.vaultId, item.toJson());
  ctx_.activity.recordItemRestored(item.id, item.category);
  afterChange(open.vaultId);
  return item;
}

void AssetItemService::archiveAssetItem(std::string_view id) {
  const Open open = openVault(true);
  const AssetItem stored = requireItem(open, id);
  // Only a record that is neither trashed nor archived can be archived.
  if (stored.trashedAt || stored.archivedAt) throw notFound();
  if (liveItemDraft(open.session, stored.id))
    throw i18n::catalogueError("archive_draft_blocked", "assets.archive.draftBlocked");
  const int64_t now = ctx_.clock();
  {
    auto tx = open.session.beginTransaction();
    // The pin and the recent access entry go, but unlike trashing, archiving leaves the expiry
    // schedule in place.
    tags::deleteAssetPin(open.session, stored.id);
    tags::deleteRecentAccess(open.session, stored.id);
    if (!archiveAssetItemInSession(open.session, stored.id, now)) throw notFound();
    ctx_.sync.recordChange(open.session, open.vaultId);
    tx.commit();
  }
  events::emitAssetItemArchived(ctx_.bus, open.vaultId, stored.id, stored.category, now);
  ctx_.activity.recordItemArchived(stored.id, stored.category);
  afterChange(open.vaultId);
}

AssetItem AssetItemService::unarchiveAssetItem(std::string_view id) {
  const Open open = openVault(true);
  AssetItem item = requireItem(open, id);
  // A trashed record must be restored first, even if it was archived before.
  if (item.trashedAt || !item.archivedAt) throw notFound();
  const int64_t now = ctx_.clock();
  open.session.withTransaction([&] {
    if (!unarchiveAssetItemInSession(open.session, item.id, now)) throw notFound();
    ctx_.sync.recordChange(open.session, open.vaultId);
  });
  // The copy in memory is changed once the write has succeeded. No schedule needs deriving, as
  // archiving kept it.
  item.archivedAt.reset();
  item.updatedAt = now;
  events::emitAssetItemUnarchived(ctx_.bus, open.vaultId, item.toJson());
  ctx_.activity.recordItemUnarchived(item.id, item.category);
  afterChange(open.vaultId);
  return item;
}

// Deletes a trashed record for good, with its attachments, draft, origin and tags, and records the
// deletions for sync in the same transaction. Attachment blobs are removed after the commit.
void AssetItemService::permanentDeleteAssetItem(std::string_view id) {
  const Open open = openVault(true);
  const AssetItem stored = requireItem(open, id);
  if (!stored.trashedAt) throw notFound();
  const int64_t now = ctx_.clock();
  bool scheduleRemoved = false;
  std::vector<DeletedAttachment> attachments;
  {
    auto tx = open.session.beginTransaction();
    scheduleRemoved = deleteExpirySchedule(open.session, stored.id);
    // The deleted rows are returned because their ids and chunk counts are needed after the commit
    // to find the blobs.
    attachments = deleteItemAttachmentRows(open.session, stored.id);
    for (const auto& attachment : attachments)
      ctx_.sync.recordDeletion(open.session, open.vaultId, sync::kKindAttachment, attachment.id, now);
    if (auto draft = liveItemDraft(open.session, stored.id)) {
      // The latest of the three times is used, so the discard is not older than the draft it ends.
      // With now at 1000, the draft updated at 900 and publishing set for 5000, it is dated 5000.
      const int64_t at = std::max({draft->updatedAt, draft->scheduledPublishAt.value_or(0), now});
      markItemDraftDiscarded(open.session, stored.id, at);
      ctx_.sync.recordDeletion(open.session, open.vaultId, sync::kKindItemDraft, stored.id, at);
    }
    // A deletion is recorded for sync only when there was an origin to delete.
    if (deleteItemOrigin(open.session, stored.id))
      ctx_.sync.recordDeletion(open.session, open.vaultId, sync::kKindItemOrigin, stored.id, now);
    tags::clearEntityTags(open.session, kAssetItem, stored.id);
    if (!deleteAssetItemInSession(open.session, stored.id)) throw notFound();
    // Recorded whatever the state of cloud sync: a peer or backup holding the record must not bring
    // it back.
    ctx_.sync.recordDeletion(open.session, open.vaultId, sync::kKindItem, stored.id, now);
    tx.commit();
  }
  // Blobs lie outside the transaction and cannot be rolled back, so they go once the row deletion
  // is final; a failure on one attachment does not stop the others.
  for (const auto& attachment : attachments) {
    try {
      if (ctx_.blobs) deleteAttachmentChunkBlobs(*ctx_.blobs, open.vaultId, attachment.id, attachment.chunkCount);
    } catch (const std::exception&) {
      // The rows are gone: a chunk left behind is unreachable and goes with the vault's blobs.
    }
  }
  if (!attachments.empty()) {
    // All attachments are announced in one event, as a list of ids.
    Json ids = Json::array();
    for (const auto& attachment : attachments) ids.push_back(attachment.id);
    events::emitAssetAttachmentsForItemDeleted(ctx_.bus, open.vaultId, stored.id, ids, now);
  }
  if (scheduleRemoved) events::emitExpiryScheduleDeleted(ctx_.bus, open.vaultId, stored.id);
  events::emitAssetItemDeleted(ctx_.bus, open.vaultId, stored.id, stored.category, now);
  ctx_.activity.recordItemPermanentDelete(stored.id, stored.category);
  reminders(open.vaultId);
}

// Deletes the records listed at the start, each in a transaction of its own. If one deletion
// throws, those before it stay deleted and the call ends without a count.
int64_t AssetItemService::emptyTrash() {
  const Open open = openVault(true);
  const auto trashed = listTrashedAssetItems(open.session);
  for (const auto& item : trashed) permanentDeleteAssetItem(item.id);
  return static_cast<int64_t>(trashed.size());
}

// Rebuilds the schedules in two steps: it writes one for every record whose payload yields an
// expiry date, then removes those of all other records. An abort throws between records, so
// schedules written so far stay and the removal step is not reached.
ExpiryRebuildResult AssetItemService::rebuildExpirySchedules(const std::string& vaultId,
                                                             const std::function<bool()>& aborted,
                                                             const std::function<void(int64_t, int64_t)>& onProgress) {
  auto session = ctx_.sql.openVaultDb(vaultId);
  const AssetListFilters live;
  const int64_t total = vaults::countAssetItems(session, live);
  if (onProgress) onProgress(0, total);
  // Asked before each page and each record; a key that has gone missing stops the work just as an
  // abort does.
  auto stop = [&] {
    if ((aborted && aborted()) || !ctx_.vaultKey || !ctx_.vaultKey()) throw Error("reindex_aborted", "Reindex aborted");
  };
  constexpr int64_t kPage = 100;
  std::set<std::string> indexed;
  int64_t done = 0;
  // A page shorter than 100 ends the walk: 250 records give pages of 100, 100 and 50, while
  // exactly 200 take a third, empty page.
  for (int64_t offset = 0;; offset += kPage) {
    stop();
    const auto page = listAssetItemsFullPage(session, live, offset, kPage);
    for (const auto& item : page) {
      stop();
      // Counted before the payload is opened, so records that cannot be read still move the
      // progress on.
      if (onProgress) onProgress(++done, total);
      Json payload;
      try {
        payload = decryptAssetPayloadWithExtras(item).payload;
      } catch (const std::exception&) {
        // A record that does not open is left out of the indexed set, so the last step removes a
        // schedule it may still have.
        continue;
      }
      if (auto expiry = templates::deriveItemExpiry(payload)) {
        // One short transaction per record, so earlier schedules are kept if the work stops later.
        session.withTransaction([&] {
          upsertExpirySchedule(session, item.id, item.category, expiry->expiryDate, expiry->documentType,
                               ctx_.clock());
        });
        indexed.insert(item.id);
      }
    }
    if (static_cast<int64_t>(page.size()) < kPage) break;
  }
  ExpiryRebuildResult result;
  result.indexed = static_cast<int64_t>(indexed.size());
  session.withTransaction([&] {
    // The removed count grows only when a row was really deleted.
    for (const auto& id : listExpiryScheduleItemIds(session))
      if (!indexed.count(id) && deleteExpirySchedule(session, id)) ++result.removed;
  });
  return result;
}

}  // namespace obx::core::assets
