/*
 * Checks tag requests and carries them out on the active vault's database. Each call opens the
 * vault through openActiveVault, which also demands the writer role for writes, and then works
 * through the repository functions or its own SQL. Sync bookkeeping is written inside the
 * transaction of the change it describes. Events go out only after that transaction has returned,
 * so a listener does not hear of a change that was rolled back.
 */
#include "core/tags/tag_service.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "core/events/emitters.h"
#include "core/i18n/translator.h"
#include "core/util/text_limits.h"
#include "core/tags/tag_names.h"
#include "core/util/error.h"

namespace obx::core::tags {

using platform::SqlArg;
using platform::SqlRow;
using platform::SqlRows;

namespace {

bool isSuggestionSlug(std::string_view slug) {
  return std::find(kTagSuggestionSlugs.begin(), kTagSuggestionSlugs.end(), slug) != kTagSuggestionSlugs.end();
}

void requireSuggestionSlug(std::string_view slug) {
  if (!isSuggestionSlug(slug)) throw Error("invalid_tag_suggestion", "Unknown tag suggestion.");
}

// The name rule's catalogue key thrown as its text.
void requireValidName(std::string_view name) {
  if (auto key = validateTagName(name)) throw i18n::catalogueError("invalid_tag_name", *key);
}

}  // namespace

void requireTagEntityType(std::string_view entityType) {
  if (!isTagEntityType(entityType)) throw Error("invalid_entity_type", "Unknown record type for tags.");
}

void requireTagColor(std::string_view color) {
  // The size test comes first, so color[0] is not read from an empty string: "#3b82f6" has 7
  // characters and passes, "#fff" stops at the size. The cast in the digit test is needed because
  // isxdigit is undefined for negative char values.
  const bool ok = color.size() == 7 && color[0] == '#' &&
                  std::all_of(color.begin() + 1, color.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (!ok) throw Error("invalid_tag_color", "Tag colour must be a colour such as #3b82f6.");
}

TagService::TagService(TagServiceContext context) : ctx_(std::move(context)) {}

OpenVault openActiveVault(const TagServiceContext& context, bool write) {
  // A context without an activeVault function is treated like a locked vault.
  auto vaultId = context.activeVault ? context.activeVault() : std::nullopt;
  if (!vaultId) throw i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
  // Runs before the database is opened, so a caller without the writer role gets no session to
  // write with.
  if (write) context.writer.assertWritable(*vaultId);
  return OpenVault{*vaultId, context.sql.openVaultDb(*vaultId)};
}

void TagService::recordChange(const OpenVault& open) const {
  if (ctx_.sync) ctx_.sync->recordChange(open.session, open.vaultId);
}

std::vector<VaultTag> TagService::listVaultTagsForActiveVault() { return listVaultTags(openForRead().session); }

std::vector<VaultTag> TagService::listEntityTags(std::string_view entityType, std::string_view entityId) {
  // The type is checked before the vault is opened, so an unknown type gives its own error even
  // while the vault is locked.
  requireTagEntityType(entityType);
  return listTagsForEntity(openForRead().session, entityType, entityId);
}

std::vector<std::string> TagService::getEntityTagIds(std::string_view entityType, std::string_view entityId) {
  requireTagEntityType(entityType);
  return listTagIdsForEntity(openForRead().session, entityType, entityId);
}

VaultTag TagService::ensureTagByName(std::string_view name, const std::optional<std::string>& color) {
  auto open = openForWrite();
  requireValidName(name);
  if (color) requireTagColor(*color);
  const std::string normalized = normalizeTagName(name);
  // Returns the stored tag as it is: no event, no change of spelling, and the given colour is
  // ignored. This also comes before the limit check, so an existing name still works in a full
  // vault.
  if (auto existing = getVaultTagByNormalizedName(open.session, normalized)) return *existing;
  VaultTag tag;
  {
    // Count and insert share one transaction, so the limit is judged on the same state the new row
    // goes into.
    auto tx = open.session.beginTransaction();
    // The count excludes the new tag: at 199 the 200th is inserted, at 200 the call throws.
    if (countVaultTags(open.session) >= kMaxTagsPerVault) {
      throw i18n::catalogueError("tag_limit_vault", "tags.error.limitVault");
    }
    const int64_t now = ctx_.clock();
    tag = VaultTag{ctx_.newId(), trimTagName(name), normalized, color, now, now};
    insertVaultTag(open.session, tag);
    recordChange(open);
    tx.commit();
  }
  events::emitVaultTagCreated(ctx_.bus, open.vaultId, tag.toJson());
  return tag;
}

VaultTag TagService::renameTag(std::string_view id, std::string_view name, const std::optional<std::string>& color) {
  auto open = openForWrite();
  requireValidName(name);
  if (color) requireTagColor(*color);
  auto current = getVaultTagById(open.session, id);
  if (!current) throw i18n::catalogueError("tag_not_found", "tags.error.notFound");
  const std::string trimmed = trimTagName(name);
  const std::string normalized = normalizeTagName(name);
  // Finding the tag itself is no clash. Respelling "Work" as "WORK" looks up "work", gets the same
  // id back and goes on.
  if (auto other = getVaultTagByNormalizedName(open.session, normalized); other && other->id != current->id) {
    throw i18n::catalogueError("tag_duplicate_name", "tags.error.duplicateName");
  }
  // A missing colour means "keep the stored one", not "remove it".
  VaultTagUpdate update{trimmed, normalized, color ? color : current->color, ctx_.clock()};
  // Compares the spelling, not the normalized form, because search text holds the name as written:
  // "Work" to "WORK" counts as a change, while a new colour alone passes no refresher.
  const bool nameChanged = trimmed != current->name;
  updateVaultTag(open.session, id, update, nameChanged ? refresher() : nullptr, [&] { recordChange(open); });
  VaultTag renamed{current->id, update.name, update.nameNormalized, update.color, current->createdAt, update.updatedAt};
  events::emitVaultTagRenamed(ctx_.bus, open.vaultId, renamed.toJson(), Json(current->name));
  return renamed;
}

void TagService::deleteTag(std::string_view id) {
  auto open = openForWrite();
  // Deleting an unknown or already deleted tag is a quiet no-op, without event or sync record.
  if (!getVaultTagById(open.session, id)) return;
  const int64_t now = ctx_.clock();
  open.session.withTransaction([&] {
    // The items must be listed before the delete, since the tag's assignments are what lead to
    // them.
    const auto items = listAssetItemIdsWithTag(open.session, id);
    deleteVaultTag(open.session, id);
    // Runs after the delete, so the rewritten text no longer picks up the tag. A throw from the
    // refresher leaves the transaction and undoes the delete too.
    if (const auto* refresh = refresher()) {
      for (const auto& itemId : items) (*refresh)(open.session, itemId);
    }
    // Whatever the state of cloud sync: a peer still holding the tag must not bring it back.
    if (ctx_.sync) ctx_.sync->recordDeletion(open.session, open.vaultId, sync::kKindTag, id, now);
  });
  events::emitVaultTagDeleted(ctx_.bus, open.vaultId, Json(std::string(id)));
}

namespace {

// Tags go only onto something the vault holds; taking them off works for anything.
void requireTaggedEntity(const data::VaultDbSession& s, std::string_view entityType, std::string_view entityId) {
  // Every type other than the first two is looked up among the inbox messages, so the caller must
  // have run requireTagEntityType before.
  const char* sql = entityType == kEntityAssetItem        ? "SELECT 1 FROM asset_items WHERE id = ?"
                    : entityType == kEntitySecureContact ? "SELECT 1 FROM secure_contacts WHERE id = ?"
                                                         : "SELECT 1 FROM vault_inbox_messages WHERE id = ?";
  if (!s.query(sql, {entityId}).empty()) return;
  if (entityType == kEntityAssetItem) throw i18n::catalogueError("asset_not_found", "assets.error.notFound");
  throw Error("tag_entity_not_found", "Nothing to tag was found.");
}

}  // namespace

void TagService::assignEntityTags(std::string_view entityType, std::string_view entityId,
                                  const std::vector<std::string>& tagIds) {
  requireTagEntityType(entityType);
  requireWellFormedId(entityId);
  for (const auto& id : tagIds) requireWellFormedId(id);
  auto open = openForWrite();
  std::vector<std::string> wanted;
  std::set<std::string> wantedSet;
  for (const auto& id : tagIds) {
    // insert().second is true only the first time an id is seen, so [a, b, a] becomes [a, b] in
    // the caller's order.
    if (wantedSet.insert(id).second) wanted.push_back(id);
  }
  // Counted after duplicates are dropped: twenty copies of one id count as one, and 20 different
  // ids still pass.
  if (wanted.size() > kMaxTagsPerEntity) throw i18n::catalogueError("tag_limit_entity", "tags.error.limitEntity");
  // One row is expected per id, so a shorter result means that at least one id is unknown. The
  // comparison relies on wanted having no duplicates.
  if (listTagsByIds(open.session, wanted).size() != wanted.size()) {
    throw i18n::catalogueError("tag_not_found", "tags.error.notFound");
  }
  if (!wanted.empty()) requireTaggedEntity(open.session, entityType, entityId);
  const auto current = listTagIdsForEntity(open.session, entityType, entityId);
  const std::set<std::string> currentSet(current.begin(), current.end());
  // Compared as sets, so the same tags in another order cause no write, no sync record and no
  // event.
  if (currentSet == wantedSet) return;
  const int64_t now = ctx_.clock();
  // Only asset items have search text to rewrite, so other types pass no refresher. The callback
  // does the sync bookkeeping along with the write.
  setEntityTags(open.session, entityType, entityId, wanted, now, entityType == kEntityAssetItem ? refresher() : nullptr,
                [&] {
                  recordChange(open);
                  if (!ctx_.sync) return;
                  // Only ids that were dropped get an unassignment record: going from {a, b} to
                  // {b, c} records a.
                  for (const auto& id : current)
                    if (!wantedSet.count(id))
                      ctx_.sync->recordTagUnassignment(open.session, open.vaultId, id, entityType, entityId, now);
                });
  const Json type(std::string{entityType});
  const Json entity(std::string{entityId});
  // Additions are published before removals, each judged against the set read before the write.
  for (const auto& id : wanted) {
    if (!currentSet.count(id)) events::emitVaultTagAssigned(ctx_.bus, open.vaultId, Json(id), type, entity);
  }
  for (const auto& id : current) {
    if (!wantedSet.count(id)) events::emitVaultTagUnassigned(ctx_.bus, open.vaultId, Json(id), type, entity);
  }
}

void TagService::clearEntityTagsInVault(std::string_view entityType, std::string_view entityId) {
  requireTagEntityType(entityType);
  auto open = openForWrite();
  // Read before the rows are cleared, because the unassignment records below need the ids.
  const auto current = listTagIdsForEntity(open.session, entityType, entityId);
  const int64_t now = ctx_.clock();
  open.session.withTransaction([&] {
    clearEntityTags(open.session, entityType, entityId);
    // Leaves only the lambda: without a recorder the clearing itself still goes through.
    if (!ctx_.sync) return;
    for (const auto& id : current)
      ctx_.sync->recordTagUnassignment(open.session, open.vaultId, id, entityType, entityId, now);
  });
}

TagUsage TagService::countTagUsageInVault(std::string_view tagId) { return countTagUsage(openForRead().session, tagId); }

std::map<std::string, int64_t> TagService::countAssignmentsByTagInVault(std::string_view entityType) {
  requireTagEntityType(entityType);
  return countAssignmentsByTag(openForRead().session, entityType);
}

bool TagService::shouldSuggestTag(std::string_view assetItemId, std::string_view slug, bool enabled) {
  // Comes before the enabled test, so an unknown slug throws even when suggestions are off.
  requireSuggestionSlug(slug);
  if (!enabled) return false;
  auto open = openForRead();
  const SqlRows dismissed = open.session.query(
      "SELECT 1 FROM tag_suggestion_dismissals WHERE asset_item_id = ? AND tag_slug = ?", {assetItemId, slug});
  if (!dismissed.empty()) return false;
  // This question can write: a missing tag is created and its event published. ensureTagByName
  // opens the vault for writing even when the tag exists, so reaching this line needs the writer
  // role.
  const VaultTag tag = ensureTagByName(slug, std::nullopt);
  return !isTagAssigned(open.session, tag.id, kEntityAssetItem, assetItemId);
}

void TagService::dismissTagSuggestion(std::string_view assetItemId, std::string_view slug) {
  requireSuggestionSlug(slug);
  // Dismissing the same pair again keeps one row and moves its time forward to now.
  auto open = openForWrite();
  open.session.execute(
      "INSERT INTO tag_suggestion_dismissals (asset_item_id, tag_slug, dismissed_at) VALUES (?, ?, ?)"
      " ON CONFLICT(asset_item_id, tag_slug) DO UPDATE SET dismissed_at = excluded.dismissed_at",
      {assetItemId, slug, ctx_.clock()});
}

void TagService::importTagSuggestionDismissals(std::string_view slug, const std::vector<std::string>& assetItemIds) {
  requireSuggestionSlug(slug);
  auto open = openForWrite();
  const int64_t now = ctx_.clock();
  // One transaction for the whole list, so a failure part way imports nothing. Pairs already
  // dismissed keep their earlier time, because the insert ignores conflicts.
  open.session.withTransaction([&] {
    for (const auto& id : assetItemIds) {
      open.session.execute(
          "INSERT OR IGNORE INTO tag_suggestion_dismissals (asset_item_id, tag_slug, dismissed_at) VALUES (?, ?, ?)",
          {id, slug, now});
    }
  });
}

}  // namespace obx::core::tags
