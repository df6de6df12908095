/*
 * Reads and writes the tag and assignment tables with parameterized SQL and turns result rows into
 * plain structs. An assignment is identified by tag id, entity type and entity id together, and
 * its time serves both the order of a record's tags and the incremental reads for sync. Most
 * functions are a single statement; renaming a tag and replacing a record's tags take several
 * steps and so run in a transaction, with the search text refreshed after the rows have changed.
 * Times come from the caller, as nothing here reads a clock. The filter builder runs no query and
 * only returns a condition with its parameters.
 */
#include "core/tags/tag_repository.h"

#include <set>

#include "core/data/row_readers.h"
#include "core/util/error.h"

namespace obx::core::tags {

using platform::SqlArg;
using platform::SqlRow;
using platform::SqlRows;

namespace {

using data::VaultDbSession;

// The order is fixed by readTag, which reads by position. A new column has to be added in both,
// and in the two joined queries that spell the columns out.
constexpr const char* kTagColumns = "id, name, name_normalized, color, created_at, updated_at";

VaultTag readTag(const SqlRow& row) {
  return VaultTag{data::rowString(row, 0, "id"),
                  data::rowString(row, 1, "name"),
                  data::rowString(row, 2, "name_normalized"),
                  data::rowOptionalString(row, 3, "color"),
                  data::rowInteger(row, 4, "created_at"),
                  data::rowInteger(row, 5, "updated_at")};
}

std::vector<VaultTag> readTags(const SqlRows& rows) {
  std::vector<VaultTag> out;
  out.reserve(rows.size());
  for (const auto row : rows) out.push_back(readTag(row));
  return out;
}

// Gives "?, ?, ?" for 3 and an empty string for 0. Callers return before building an IN list from
// no ids.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

std::vector<SqlArg> textArgs(const std::vector<std::string>& values) {
  return std::vector<SqlArg>(values.begin(), values.end());
}

// A missing row and a null value both count as zero.
int64_t countOf(const SqlRows& rows) {
  return rows.empty() ? 0 : rows[0].integer(0).value_or(0);
}

// Expects tag_id, entity_type, entity_id, assigned_at in that order, as both assignment queries
// select them.
std::vector<TagAssignment> readAssignments(const SqlRows& rows) {
  std::vector<TagAssignment> out;
  for (const auto row : rows) {
    out.push_back({data::rowString(row, 0, "tag_id"), data::rowString(row, 1, "entity_type"),
                   data::rowString(row, 2, "entity_id"), data::rowInteger(row, 3, "assigned_at")});
  }
  return out;
}

void withOwnTransaction(const VaultDbSession& s, const std::function<void()>& fn) { s.withTransaction(fn); }

}  // namespace

// The comparison is exact, including case; these strings are also the values stored in
// entity_type.
bool isTagEntityType(std::string_view entityType) {
  return entityType == kEntityAssetItem || entityType == kEntitySecureContact || entityType == kEntityInboxMessage;
}

Json VaultTag::toJson() const {
  return Json{{"id", id},
              {"name", name},
              {"nameNormalized", nameNormalized},
              {"color", color ? Json(*color) : Json(nullptr)},
              {"createdAt", createdAt},
              {"updatedAt", updatedAt}};
}

Json TagUsage::toJson() const {
  return Json{{"assetItems", assetItems}, {"secureContacts", secureContacts}, {"inboxMessages", inboxMessages},
              {"total", total()}};
}

std::vector<VaultTag> listVaultTags(const VaultDbSession& s) {
  return readTags(s.query(std::string("SELECT ") + kTagColumns + " FROM vault_tags ORDER BY name COLLATE NOCASE ASC"));
}

std::optional<VaultTag> getVaultTagById(const VaultDbSession& s, std::string_view id) {
  const SqlRows rows = s.query(std::string("SELECT ") + kTagColumns + " FROM vault_tags WHERE id = ?", {id});
  if (rows.empty()) return std::nullopt;
  return readTag(rows[0]);
}

std::optional<VaultTag> getVaultTagByNormalizedName(const VaultDbSession& s, std::string_view nameNormalized) {
  const SqlRows rows =
      s.query(std::string("SELECT ") + kTagColumns + " FROM vault_tags WHERE name_normalized = ?", {nameNormalized});
  if (rows.empty()) return std::nullopt;
  return readTag(rows[0]);
}

// SQL promises no order for an IN list, so the rows go into a map first and the result is then
// built by walking `ids`. An id given twice yields its tag twice: {b, unknown, b} gives {b, b}.
std::vector<VaultTag> listTagsByIds(const VaultDbSession& s, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  const auto args = textArgs(ids);
  std::map<std::string, VaultTag> byId;
  for (auto& tag : readTags(s.query(std::string("SELECT ") + kTagColumns + " FROM vault_tags WHERE id IN (" +
                                    placeholders(ids.size()) + ")",
                                args))) {
    // The map entry builds its key before its value, so the id is copied before the tag is moved
    // from.
    byId.emplace(tag.id, std::move(tag));
  }
  std::vector<VaultTag> out;
  for (const auto& id : ids) {
    // The tag is copied out of the map, not moved, because a repeated id needs it again.
    if (auto it = byId.find(id); it != byId.end()) out.push_back(it->second);
  }
  return out;
}

int64_t countVaultTags(const VaultDbSession& s) { return countOf(s.query("SELECT COUNT(*) FROM vault_tags")); }

// A plain INSERT: an id that already exists makes it fail instead of overwriting the tag, unlike
// upsertVaultTagFromSync.
void insertVaultTag(const VaultDbSession& s, const VaultTag& tag) {
  s.execute(
      "INSERT INTO vault_tags (id, name, name_normalized, color, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
      {tag.id, tag.name, tag.nameNormalized, SqlArg(tag.color), tag.createdAt, tag.updatedAt});
}

// Replaces name, normalized name, colour and update time together, so the caller passes the
// current value of whatever should stay. The creation time is untouched. An unknown id changes no
// row, yet `alsoInTx` still runs.
void updateVaultTag(const VaultDbSession& s, std::string_view id, const VaultTagUpdate& update,
                    const AssetSearchTextRefresher* refreshSearchText, const std::function<void()>& alsoInTx) {
  withOwnTransaction(s, [&] {
    s.execute("UPDATE vault_tags SET name = ?, name_normalized = ?, color = ?, updated_at = ? WHERE id = ?",
              {update.name, update.nameNormalized, SqlArg(update.color), update.updatedAt, id});
    // Both a null pointer and an empty function mean "no refresh"; calling an empty std::function
    // would throw. The refresh follows the UPDATE so that a refresher reading through this session
    // finds the new name.
    if (refreshSearchText && *refreshSearchText) {
      // The item ids are read completely into a vector before the first refresh, so the
      // refresher's writes cannot disturb a running query.
      for (const auto& itemId : listAssetItemIdsWithTag(s, id)) (*refreshSearchText)(s, itemId);
    }
    if (alsoInTx) alsoInTx();
  });
}

// No search text is refreshed here. A caller that needs the affected items has to call
// listAssetItemIdsWithTag before the deletion, since the assignments go with the tag.
void deleteVaultTag(const VaultDbSession& s, std::string_view id) {
  s.execute("DELETE FROM vault_tags WHERE id = ?", {id});
}

// Ordered by tag name, whereas listTagIdsForEntity follows assignment time. The join leaves out an
// assignment whose tag row does not exist.
std::vector<VaultTag> listTagsForEntity(const VaultDbSession& s, std::string_view entityType,
                                        std::string_view entityId) {
  return readTags(s.query(
      "SELECT t.id, t.name, t.name_normalized, t.color, t.created_at, t.updated_at FROM vault_tags t"
      " JOIN vault_tag_assignments a ON a.tag_id = t.id WHERE a.entity_type = ? AND a.entity_id = ?"
      " ORDER BY t.name COLLATE NOCASE ASC",
      {entityType, entityId}));
}

// Tags set together share one assignment time, so the time alone would not order them. The rowid
// breaks the tie, which normally keeps the order in which replaceEntityTagsInTx inserted them.
std::vector<std::string> listTagIdsForEntity(const VaultDbSession& s, std::string_view entityType,
                                             std::string_view entityId) {
  const SqlRows rows = s.query(
      "SELECT tag_id FROM vault_tag_assignments WHERE entity_type = ? AND entity_id = ?"
      " ORDER BY assigned_at ASC, rowid ASC",
      {entityType, entityId});
  std::vector<std::string> out;
  for (const auto row : rows) out.push_back(data::rowString(row, 0, "tag_id"));
  return out;
}

std::map<std::string, std::vector<VaultTag>> listTagsForEntities(const VaultDbSession& s, std::string_view entityType,
                                                                 const std::vector<std::string>& entityIds) {
  std::map<std::string, std::vector<VaultTag>> out;
  if (entityIds.empty()) return out;
  // Creates the empty list for each id up front, since the query returns no row for an untagged
  // record. Repeated ids collapse into one entry.
  for (const auto& id : entityIds) out[id];
  // The entity type goes first because its placeholder precedes the IN list.
  std::vector<SqlArg> args{SqlArg(entityType)};
  for (const auto& id : entityIds) args.emplace_back(id);
  const SqlRows rows = s.query(
      "SELECT a.entity_id, t.id, t.name, t.name_normalized, t.color, t.created_at, t.updated_at FROM vault_tags t"
      " JOIN vault_tag_assignments a ON a.tag_id = t.id WHERE a.entity_type = ? AND a.entity_id IN (" +
          placeholders(entityIds.size()) + ") ORDER BY t.name COLLATE NOCASE ASC",
      args);
  // Rows of different records arrive mixed, in name order overall, so appending keeps each
  // record's own list in name order. The record id takes column 0 and shifts the tag columns by
  // one, which is why readTag is not used.
  for (const auto row : rows) {
    out[data::rowString(row, 0, "entity_id")].push_back(
        VaultTag{data::rowString(row, 1, "id"), data::rowString(row, 2, "name"),
                 data::rowString(row, 3, "name_normalized"), data::rowOptionalString(row, 4, "color"),
                 data::rowInteger(row, 5, "created_at"), data::rowInteger(row, 6, "updated_at")});
  }
  return out;
}

std::vector<std::string> listAssetItemIdsWithTag(const VaultDbSession& s, std::string_view tagId) {
  const SqlRows rows = s.query(
      "SELECT entity_id FROM vault_tag_assignments WHERE tag_id = ? AND entity_type = 'asset_item'"
      " ORDER BY entity_id",
      {tagId});
  std::vector<std::string> out;
  for (const auto row : rows) out.push_back(data::rowString(row, 0, "entity_id"));
  return out;
}

// Clearing first lets a tag that stays be inserted again without clashing with its old row. It
// also gets the new time, so listTagAssignmentsSince reports it as changed. An empty `tagIds`
// leaves the record untagged. Without a surrounding transaction, a failed insert would leave the
// record with only part of its tags.
void replaceEntityTagsInTx(const VaultDbSession& tx, std::string_view entityType, std::string_view entityId,
                           const std::vector<std::string>& tagIds, int64_t now) {
  clearEntityTags(tx, entityType, entityId);
  std::set<std::string> seen;
  for (const auto& tagId : tagIds) {
    // A repeated id would break the uniqueness of tag and record; the first occurrence keeps its
    // place, so {a, b, a} inserts a, then b.
    if (!seen.insert(tagId).second) continue;
    tx.execute("INSERT INTO vault_tag_assignments (tag_id, entity_type, entity_id, assigned_at) VALUES (?, ?, ?, ?)",
               {tagId, entityType, entityId, now});
  }
}

void setEntityTags(const VaultDbSession& s, std::string_view entityType, std::string_view entityId,
                   const std::vector<std::string>& tagIds, int64_t now,
                   const AssetSearchTextRefresher* refreshSearchText, const std::function<void()>& alsoInTx) {
  withOwnTransaction(s, [&] {
    replaceEntityTagsInTx(s, entityType, entityId, tagIds, now);
    // Only items have search text to rewrite, and the refresh has to come after the replacement to
    // see the new assignments.
    if (entityType == kEntityAssetItem && refreshSearchText && *refreshSearchText) {
      (*refreshSearchText)(s, std::string(entityId));
    }
    if (alsoInTx) alsoInTx();
  });
}

// Removes at most one row and does nothing when the tag is not assigned. It runs no refresher, so
// an item's search text is left to the caller.
void unassignTag(const VaultDbSession& s, std::string_view tagId, std::string_view entityType,
                 std::string_view entityId) {
  s.execute("DELETE FROM vault_tag_assignments WHERE tag_id = ? AND entity_type = ? AND entity_id = ?",
            {tagId, entityType, entityId});
}

void clearEntityTags(const VaultDbSession& s, std::string_view entityType, std::string_view entityId) {
  s.execute("DELETE FROM vault_tag_assignments WHERE entity_type = ? AND entity_id = ?", {entityType, entityId});
}

// A type without assignments produces no group and keeps its zero. Rows of a type outside the
// three known ones are ignored and so are missing from total().
TagUsage countTagUsage(const VaultDbSession& s, std::string_view tagId) {
  TagUsage usage;
  const SqlRows rows = s.query(
      "SELECT entity_type, COUNT(*) FROM vault_tag_assignments WHERE tag_id = ? GROUP BY entity_type", {tagId});
  for (const auto row : rows) {
    const std::string type = data::rowString(row, 0, "entity_type");
    const int64_t n = data::rowInteger(row, 1, "count");
    if (type == kEntityAssetItem) usage.assetItems = n;
    if (type == kEntitySecureContact) usage.secureContacts = n;
    if (type == kEntityInboxMessage) usage.inboxMessages = n;
  }
  return usage;
}

std::map<std::string, int64_t> countAssignmentsByTag(const VaultDbSession& s, std::string_view entityType) {
  std::map<std::string, int64_t> out;
  const SqlRows rows = s.query(
      "SELECT tag_id, COUNT(*) FROM vault_tag_assignments WHERE entity_type = ? GROUP BY tag_id", {entityType});
  for (const auto row : rows) out[data::rowString(row, 0, "tag_id")] = data::rowInteger(row, 1, "count");
  return out;
}

std::map<std::string, TagUsage> countUsageByTag(const VaultDbSession& s) {
  std::map<std::string, TagUsage> out;
  const SqlRows rows =
      s.query("SELECT tag_id, entity_type, COUNT(*) FROM vault_tag_assignments GROUP BY tag_id, entity_type");
  for (const auto row : rows) {
    // The first row of a tag creates its zeroed entry and later rows fill the same one. A tag on
    // two items and one message arrives as two rows and ends as 2, 0, 1 with a total of 3.
    TagUsage& usage = out[data::rowString(row, 0, "tag_id")];
    const std::string type = data::rowString(row, 1, "entity_type");
    const int64_t n = data::rowInteger(row, 2, "count");
    if (type == kEntityAssetItem) usage.assetItems = n;
    if (type == kEntitySecureContact) usage.secureContacts = n;
    if (type == kEntityInboxMessage) usage.inboxMessages = n;
  }
  return out;
}

bool isTagAssigned(const VaultDbSession& s, std::string_view tagId, std::string_view entityType,
                   std::string_view entityId) {
  // Tests for the presence of a time, not its value, so an assignment made at time 0 still counts.
  return getTagAssignedAt(s, tagId, entityType, entityId).has_value();
}

std::optional<int64_t> getTagAssignedAt(const VaultDbSession& s, std::string_view tagId, std::string_view entityType,
                                        std::string_view entityId) {
  const SqlRows rows = s.query(
      "SELECT assigned_at FROM vault_tag_assignments WHERE tag_id = ? AND entity_type = ? AND entity_id = ?",
      {tagId, entityType, entityId});
  if (rows.empty()) return std::nullopt;
  return data::rowInteger(rows[0], 0, "assigned_at");
}

std::vector<TagAssignment> listAllTagAssignments(const VaultDbSession& s) {
  return readAssignments(s.query(
      "SELECT tag_id, entity_type, entity_id, assigned_at FROM vault_tag_assignments ORDER BY assigned_at ASC"));
}

// The bound is exclusive: with a watermark of 1000, a row at 1000 is skipped and one at 1001
// returned. A removed assignment leaves no row, so removals do not show up here.
std::vector<TagAssignment> listTagAssignmentsSince(const VaultDbSession& s, int64_t watermark) {
  return readAssignments(s.query(
      "SELECT tag_id, entity_type, entity_id, assigned_at FROM vault_tag_assignments WHERE assigned_at > ?"
      " ORDER BY assigned_at ASC",
      {watermark}));
}

std::vector<VaultTag> listVaultTagsUpdatedSince(const VaultDbSession& s, int64_t watermark) {
  return readTags(s.query(
      std::string("SELECT ") + kTagColumns + " FROM vault_tags WHERE updated_at > ? ORDER BY updated_at ASC",
      {watermark}));
}

// Inserts an unknown id with all its values; for a known id it overwrites all but the creation
// time. The update times are not compared, so an older incoming tag also wins, and choosing the
// newer one is up to the caller.
void upsertVaultTagFromSync(const VaultDbSession& s, const VaultTag& tag) {
  s.execute(
      "INSERT INTO vault_tags (id, name, name_normalized, color, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)"
      " ON CONFLICT(id) DO UPDATE SET name = excluded.name, name_normalized = excluded.name_normalized,"
      " color = excluded.color, updated_at = excluded.updated_at",
      {tag.id, tag.name, tag.nameNormalized, SqlArg(tag.color), tag.createdAt, tag.updatedAt});
}

// An existing assignment only has its time replaced, even by an earlier one. The conflict clause
// relies on a unique key over exactly these three columns.
void upsertTagAssignmentFromSync(const VaultDbSession& s, const TagAssignment& a) {
  s.execute(
      "INSERT INTO vault_tag_assignments (tag_id, entity_type, entity_id, assigned_at) VALUES (?, ?, ?, ?)"
      " ON CONFLICT(tag_id, entity_type, entity_id) DO UPDATE SET assigned_at = excluded.assigned_at",
      {a.tagId, a.entityType, a.entityId, a.assignedAt});
}

// For column "i.id", ids {a, "", b, a} and "all", the condition compares i.id with a subquery
// holding two id placeholders and a count placeholder, and the parameters are the entity type, a,
// b, 2.
std::optional<TagFilterSql> buildTagFilterSql(std::string_view entityType, std::string_view idColumn,
                                              const std::vector<std::string>& tagIds, std::string_view tagMatch) {
  if (idColumn.empty()) throw Error("A tag filter needs an id column.");
  // A column name cannot be bound as a parameter and is spliced into the SQL, so its characters
  // are checked first. This happens before the ids are looked at, so a bad name throws even when
  // there is nothing to filter.
  for (const char c : idColumn) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) throw Error("A tag filter's id column must be a plain column name.");
  }
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& id : tagIds) {
    // Duplicates must go because "all" compares against the number of ids: {a, a} counted as 2
    // could never equal the one distinct tag found.
    if (!id.empty() && seen.insert(id).second) ids.push_back(id);
  }
  if (ids.empty()) return std::nullopt;
  // Any value other than exactly "all" behaves as "any".
  const bool all = tagMatch == "all";
  TagFilterSql out;
  out.sql = std::string(idColumn) +
            " IN (SELECT entity_id FROM vault_tag_assignments WHERE entity_type = ? AND tag_id IN (" +
            placeholders(ids.size()) + ")";
  // The WHERE clause has already narrowed the rows to the wanted tags, so a record passes only
  // when its distinct tags among them number as many as were asked for.
  if (all) out.sql += " GROUP BY entity_id HAVING COUNT(DISTINCT tag_id) = ?";
  out.sql += ")";
  out.params.push_back(std::string(entityType));
  for (const auto& id : ids) out.params.push_back(id);
  if (all) out.params.push_back(static_cast<int64_t>(ids.size()));
  return out;
}

}  // namespace obx::core::tags
