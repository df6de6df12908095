/*
 * Turns filters and contact records into SQL on the `secure_contacts` table and turns the
 * resulting rows back into records. A read starts from an empty FilterSql, to which the condition
 * helpers append SQL text and bound values in step; the finished condition then goes into a SELECT
 * or a COUNT, and the row readers map columns by position. A page and its total share one
 * condition builder, so both see the same filter. Nothing is kept between calls: the session is
 * passed in each time, and the writes bind record fields in the same column order that the reads
 * use.
 */
#include "core/contacts/service/contact_store.h"

#include <algorithm>

#include "core/contacts/service/store_rows.h"
#include "core/data/row_readers.h"
#include "core/tags/tag_repository.h"
#include "platform/sql/sql_value.h"

namespace obx::core::contacts {

namespace {

using data::VaultDbSession;

// The order is a contract: readContact takes these twelve columns by index 0 to 11, and the insert
// and the upsert bind twelve values in the same sequence. A column added or moved here has to be
// changed in all three places.
constexpr const char* kColumns =
    "id, primary_did, remote_key_did, display_name, cached_did_doc_json, doc_resolved_at, trust_state, source, "
    "notes_encrypted, notes_iv, created_at, updated_at";
// Read by index 0 to 4 in readListRow. The order differs from kColumns, so the two readers can't
// be swapped.
constexpr const char* kListColumns = "id, display_name, primary_did, trust_state, updated_at";
// NOCASE puts "bob" between "Alice" and "Carol"; a plain binary sort would place lower-case names
// after all upper-case ones. Callers append their tie-breaker straight after it.
constexpr const char* kByName = " ORDER BY display_name COLLATE NOCASE ASC";

SecureContact readContact(const platform::SqlRow& row) {
  SecureContact c;
  c.id = data::rowString(row, 0, "id");
  // An empty text becomes null here, so callers have one form of "no primary DID" to test for,
  // whichever way the row was written.
  c.primaryDid = nonEmptyText(row, 1);
  c.remoteKeyDid = data::rowOptionalString(row, 2, "remote_key_did");
  c.displayName = data::rowString(row, 3, "display_name");
  c.cachedDidDocJson = data::rowOptionalString(row, 4, "cached_did_doc_json");
  c.docResolvedAt = data::rowNullableInteger(row, 5, "doc_resolved_at");
  // A null trust state reads as unverified, the value a new record starts with, so a missing value
  // never counts as verified.
  c.trustState = data::rowOptionalString(row, 6, "trust_state").value_or(std::string(kTrustUnverified));
  c.source = data::rowOptionalString(row, 7, "source").value_or(std::string(kSourceManual));
  c.notesEncrypted = data::rowOptionalString(row, 8, "notes_encrypted");
  c.notesIv = data::rowOptionalString(row, 9, "notes_iv");
  c.createdAt = data::rowInteger(row, 10, "created_at");
  c.updatedAt = data::rowInteger(row, 11, "updated_at");
  return c;
}

SecureContactListRow readListRow(const platform::SqlRow& row) {
  SecureContactListRow r;
  r.id = data::rowString(row, 0, "id");
  r.displayName = data::rowString(row, 1, "display_name");
  r.primaryDid = nonEmptyText(row, 2);
  r.trustState = data::rowOptionalString(row, 3, "trust_state").value_or(std::string(kTrustUnverified));
  r.updatedAt = data::rowInteger(row, 4, "updated_at");
  return r;
}

std::vector<SecureContact> readContacts(const platform::SqlRows& rows) {
  std::vector<SecureContact> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(readContact(row));
  return out;
}

// Joins the fixed SELECT, the filter and a tail such as an ORDER BY. `WHERE 1=1` lets each filter
// fragment begin with " AND", and makes an empty filter valid SQL that selects the whole table.
std::vector<SecureContact> selectContacts(const VaultDbSession& s, const FilterSql& where, std::string_view tail,
                                          const Json& tailParams = Json::array()) {
  Json params = where.params;
  // Placeholders are filled by position, and the tail's text follows the filter's, so its values
  // must follow the filter's values too.
  for (const auto& p : tailParams) params.push_back(p);
  const std::string sql = std::string("SELECT ") + kColumns + " FROM secure_contacts WHERE 1=1" + where.sql +
                          std::string(tail);
  return readContacts(s.query(sql, platform::JsonSqlArgs(params)));
}

// LIKE's wildcards in the user's text match themselves.
std::string containsPattern(std::string_view text) {
  // The text is wrapped in wildcards to match anywhere. For example, "50%_A" becomes "%50\%\_a%",
  // in which just the outer percent signs act as wildcards.
  std::string out = "%";
  for (char ch : lowerAscii(text)) {
    // The backslash itself is escaped as well, since the queries name it as the ESCAPE character
    // and a lone one would change the meaning of what follows.
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "%";
}

// The text condition: the display name, the primary DID or the name of a tag of the contact
// contains the trimmed text, case-insensitively. Nothing for a blank text.
void appendTextCondition(FilterSql& where, std::string_view text) {
  const std::string trimmed = trimText(text);
  // Leaves the filter untouched, so a list with a blank text shows all contacts. The search
  // functions must therefore catch the blank case before they get here.
  if (trimmed.empty()) return;
  const std::string pattern = containsPattern(trimmed);
  where.sql +=
      " AND (lower(display_name) LIKE ? ESCAPE '\\' OR lower(coalesce(primary_did, '')) LIKE ? ESCAPE '\\'"
      " OR EXISTS (SELECT 1 FROM vault_tag_assignments a JOIN vault_tags t ON t.id = a.tag_id"
      " WHERE a.entity_type = 'secure_contact' AND a.entity_id = secure_contacts.id"
      " AND lower(t.name) LIKE ? ESCAPE '\\'))";
  // One copy for each of the three placeholders above: name, primary DID and tag name. Another
  // LIKE in the condition needs another copy, or the later values shift to the wrong placeholders.
  for (int i = 0; i < 3; ++i) where.params.push_back(pattern);
}

void appendTagCondition(FilterSql& where, const std::vector<std::string>& tagIds, std::string_view tagMatch) {
  // The entity type keeps out tag assignments of other kinds of records that happen to carry the
  // same id. An empty match mode counts as "any".
  auto tags = tags::buildTagFilterSql(tags::kEntitySecureContact, "secure_contacts.id", tagIds,
                                      tagMatch.empty() ? "any" : tagMatch);
  // No fragment means no restriction by tags, not an empty result.
  if (!tags) return;
  appendFragment(where, tags->sql, tags->params);
}

// Used by both listContactsPage and countContacts, which keeps the total in line with the pages. A
// new filter belongs here rather than in either of them.
FilterSql listWhere(const ContactListFilters& filters) {
  FilterSql where;
  appendTextCondition(where, filters.textQuery);
  appendTagCondition(where, filters.tagIds, filters.tagMatch);
  return where;
}

// Search has no match mode of its own: a contact with at least one of the tags qualifies.
FilterSql searchWhere(std::string_view text, const std::vector<std::string>& tagIds) {
  FilterSql where;
  appendTextCondition(where, text);
  appendTagCondition(where, tagIds, "any");
  return where;
}

int64_t countWhere(const VaultDbSession& s, const FilterSql& where) {
  const std::string sql = "SELECT COUNT(*) FROM secure_contacts WHERE 1=1" + where.sql;
  const auto rows = s.query(sql, platform::JsonSqlArgs(where.params));
  return rows.empty() ? 0 : data::rowInteger(rows[0], 0);
}

std::optional<SecureContact> firstContact(const platform::SqlRows& rows) {
  if (rows.empty()) return std::nullopt;
  return readContact(rows[0]);
}

}  // namespace

// An exact, case-sensitive comparison. The row writes below don't call it and store the text they
// are given, so a value from outside has to be checked before it reaches them.
bool isContactTrustState(std::string_view value) {
  return value == kTrustUnverified || value == kTrustVerified || value == kTrustBlocked;
}

bool isContactSource(std::string_view value) {
  return value == kSourceManual || value == kSourceQr || value == kSourceShareInbox || value == kSourcePxp ||
         value == kSourceImport;
}

Json SecureContact::toJson() const {
  return Json{{"id", id},
              {"primaryDid", optionalJson(primaryDid)},
              {"remoteKeyDid", optionalJson(remoteKeyDid)},
              {"displayName", displayName},
              {"cachedDidDocJson", optionalJson(cachedDidDocJson)},
              {"docResolvedAt", optionalJson(docResolvedAt)},
              {"trustState", trustState},
              {"source", source},
              {"notesEncrypted", optionalJson(notesEncrypted)},
              {"notesIv", optionalJson(notesIv)},
              {"createdAt", createdAt},
              {"updatedAt", updatedAt}};
}

SecureContact SecureContact::fromJson(const Json& value) {
  // A missing key, a null and a value of the wrong type all come out as nothing, so the fields
  // below fall back to their defaults instead of throwing.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto number = [&](const char* key) -> std::optional<int64_t> {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_number()) return std::nullopt;
    // Fractions pass the number check too and lose their decimals here: 1.9 gives 1.
    return it->get<int64_t>();
  };
  SecureContact c;
  c.id = text("id").value_or("");
  c.primaryDid = text("primaryDid");
  // Same rule as for a row: an empty primary DID is held as null. This keeps records from JSON and
  // from the table comparable with ==.
  if (c.primaryDid && c.primaryDid->empty()) c.primaryDid.reset();
  c.remoteKeyDid = text("remoteKeyDid");
  c.displayName = text("displayName").value_or("");
  c.cachedDidDocJson = text("cachedDidDocJson");
  c.docResolvedAt = number("docResolvedAt");
  c.trustState = text("trustState").value_or(std::string(kTrustUnverified));
  c.source = text("source").value_or(std::string(kSourceManual));
  c.notesEncrypted = text("notesEncrypted");
  c.notesIv = text("notesIv");
  c.createdAt = number("createdAt").value_or(0);
  c.updatedAt = number("updatedAt").value_or(0);
  return c;
}

Json SecureContactListRow::toJson() const {
  return Json{{"id", id},
              {"displayName", displayName},
              {"primaryDid", optionalJson(primaryDid)},
              {"trustState", trustState},
              {"updatedAt", updatedAt}};
}

SecureContactListRow secureContactToListRow(const SecureContact& contact) {
  // Filled by position. Several fields are strings, so a reordered SecureContactListRow could
  // still compile and put values in the wrong place.
  return {contact.id, contact.displayName, contact.primaryDid, contact.trustState, contact.updatedAt};
}

std::optional<std::string> normalizeRemoteKeyDid(std::optional<std::string_view> did) {
  if (!did) return std::nullopt;
  std::string trimmed = trimText(*did);
  // Searching from position 0 makes rfind a prefix test. The prefix takes 8 characters, so the
  // minimum of 12 asks for at least 4 after it. Lengths are measured after trimming.
  if (trimmed.rfind("did:key:", 0) != 0 || trimmed.size() < 12 || trimmed.size() > 512) return std::nullopt;
  return trimmed;
}

std::vector<SecureContact> listSecureContacts(const VaultDbSession& s, const ContactTagFilter& filter) {
  FilterSql where;
  appendTagCondition(where, filter.tagIds, filter.tagMatch);
  return selectContacts(s, where, std::string(kByName) + ", created_at DESC");
}

std::vector<SecureContactListRow> listContactsPage(const VaultDbSession& s, const ContactListFilters& filters,
                                                   int64_t limit, int64_t offset) {
  // Limit and offset go in after the filter's values because their placeholders stand last in the
  // statement. The updated_at order settles the sequence of contacts with equal names.
  FilterSql where = listWhere(filters);
  where.params.push_back(limit);
  where.params.push_back(offset);
  const std::string sql = std::string("SELECT ") + kListColumns + " FROM secure_contacts WHERE 1=1" + where.sql +
                          kByName + ", updated_at DESC LIMIT ? OFFSET ?";
  std::vector<SecureContactListRow> out;
  for (const auto& row : s.query(sql, platform::JsonSqlArgs(where.params))) out.push_back(readListRow(row));
  return out;
}

int64_t countContacts(const VaultDbSession& s, const ContactListFilters& filters) {
  return countWhere(s, listWhere(filters));
}

// An unverified contact can qualify; just blocked ones are ruled out by trust. The connection test
// is a subquery rather than a join, so a contact with several connections still appears once. An
// empty peer DID counts the same as a null one.
std::vector<SecureContact> listShareableSecureContacts(const VaultDbSession& s) {
  FilterSql where;
  where.sql =
      " AND trust_state <> 'blocked' AND primary_did IS NOT NULL AND primary_did <> ''"
      " AND cached_did_doc_json IS NOT NULL"
      " AND id IN (SELECT contact_id FROM peer_connections WHERE contact_id IS NOT NULL"
      " AND coalesce(remote_peer_did, '') <> '')";
  return selectContacts(s, where, kByName);
}

std::optional<SecureContact> getSecureContactById(const VaultDbSession& s, std::string_view id) {
  return firstContact(s.query(std::string("SELECT ") + kColumns + " FROM secure_contacts WHERE id = ? LIMIT 1", {id}));
}

std::optional<SecureContact> getSecureContactByPrimaryDid(const VaultDbSession& s, std::string_view did) {
  return firstContact(
      s.query(std::string("SELECT ") + kColumns + " FROM secure_contacts WHERE primary_did = ? LIMIT 1", {did}));
}

bool contactSearchIsEmpty(std::string_view text, const std::vector<std::string>& tagIds) {
  // A list holding nothing but empty ids counts as no tags, and so does an empty list, for which
  // all_of is true.
  return trimText(text).empty() &&
         std::all_of(tagIds.begin(), tagIds.end(), [](const std::string& id) { return id.empty(); });
}

std::vector<SecureContact> searchSecureContacts(const VaultDbSession& s, std::string_view text,
                                                const std::vector<std::string>& tagIds, int64_t limit) {
  // Without this return the filter would be empty for a blank text without tags, and the query
  // would hand back the first contacts of the whole table.
  if (contactSearchIsEmpty(text, tagIds)) return {};
  return selectContacts(s, searchWhere(text, tagIds), std::string(kByName) + ", updated_at DESC LIMIT ?",
                        Json::array({limit}));
}

int64_t countSecureContactsSearch(const VaultDbSession& s, std::string_view text,
                                  const std::vector<std::string>& tagIds) {
  if (contactSearchIsEmpty(text, tagIds)) return 0;
  // Takes no limit, so the result can exceed the number of contacts that searchSecureContacts
  // returned.
  return countWhere(s, searchWhere(text, tagIds));
}

// Binds in kColumns order. The upsert's ON CONFLICT(id) needs a unique id column, so this plain
// INSERT is refused for an id that already exists.
void insertSecureContact(const VaultDbSession& s, const SecureContact& c) {
  s.execute(std::string("INSERT INTO secure_contacts (") + kColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {c.id, c.primaryDid, c.remoteKeyDid, c.displayName, c.cachedDidDocJson, c.docResolvedAt, c.trustState,
             c.source, c.notesEncrypted, c.notesIv, c.createdAt, c.updatedAt});
}

void updateSecureContact(const VaultDbSession& s, std::string_view id, const SecureContactPatch& patch) {
  // Starting with updated_at, which is written unconditionally, keeps the SET list from being
  // empty and lets each further column begin with a comma.
  std::string sql = "UPDATE secure_contacts SET updated_at = ?";
  std::vector<platform::SqlArg> args{patch.updatedAt};
  // Adds text and value together so that placeholders and arguments stay aligned. Column names go
  // into the SQL as they are and must remain literals from this function; values are bound.
  auto set = [&](const char* column, const platform::SqlArg& value) {
    sql += std::string(", ") + column + " = ?";
    args.push_back(value);
  };
  // The outer optional says whether to write, the inner one what to write. A patch with time 99, a
  // null primary DID and the name "Bobby" gives "SET updated_at = ?, primary_did = ?, display_name
  // = ?" with 99, NULL and "Bobby".
  if (patch.primaryDid) set("primary_did", *patch.primaryDid);
  if (patch.remoteKeyDid) set("remote_key_did", *patch.remoteKeyDid);
  if (patch.displayName) set("display_name", *patch.displayName);
  if (patch.cachedDidDocJson) set("cached_did_doc_json", *patch.cachedDidDocJson);
  if (patch.docResolvedAt) set("doc_resolved_at", *patch.docResolvedAt);
  if (patch.trustState) set("trust_state", *patch.trustState);
  if (patch.notesEncrypted) set("notes_encrypted", *patch.notesEncrypted);
  if (patch.notesIv) set("notes_iv", *patch.notesIv);
  sql += " WHERE id = ?";
  // The id is bound last, matching the WHERE at the end. An id that isn't in the table changes no
  // row, and the caller isn't told.
  args.push_back(id);
  s.execute(sql, args);
}

// DO UPDATE changes the existing row in place, whereas a REPLACE would delete and reinsert it and
// so lose created_at. The bound createdAt takes effect just when the id is new. Unlike the patch,
// this overwrites `source`, and null fields erase stored values.
void upsertSecureContact(const VaultDbSession& s, const SecureContact& c) {
  s.execute(std::string("INSERT INTO secure_contacts (") + kColumns +
                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET"
                " primary_did = excluded.primary_did, remote_key_did = excluded.remote_key_did,"
                " display_name = excluded.display_name, cached_did_doc_json = excluded.cached_did_doc_json,"
                " doc_resolved_at = excluded.doc_resolved_at, trust_state = excluded.trust_state,"
                " source = excluded.source, notes_encrypted = excluded.notes_encrypted,"
                " notes_iv = excluded.notes_iv, updated_at = excluded.updated_at",
            {c.id, c.primaryDid, c.remoteKeyDid, c.displayName, c.cachedDidDocJson, c.docResolvedAt, c.trustState,
             c.source, c.notesEncrypted, c.notesIv, c.createdAt, c.updatedAt});
}

void deleteSecureContact(const VaultDbSession& s, std::string_view id) {
  // Connections go first, while the contact they point to still exists. These are two separate
  // statements, so a failure of the second leaves the first one's effect unless a transaction
  // undoes it.
  s.execute("DELETE FROM peer_connections WHERE contact_id = ?", {id});
  s.execute("DELETE FROM secure_contacts WHERE id = ?", {id});
}

// The comparison is strict: a contact changed exactly at the watermark is left out.
std::vector<SecureContact> listSecureContactsUpdatedSince(const VaultDbSession& s, int64_t watermark) {
  FilterSql where;
  where.sql = " AND updated_at > ?";
  where.params.push_back(watermark);
  return selectContacts(s, where, " ORDER BY updated_at ASC");
}

std::string shortenDid(std::string_view did) {
  if (did.size() <= 24) return std::string(did);
  // A text of 25 characters or more keeps 14 + 8 = 22 of them, so the two pieces can't overlap.
  // Positions count bytes, which equal characters for ASCII DIDs.
  return std::string(did.substr(0, 14)) + "\u2026" + std::string(did.substr(did.size() - 8));
}

}  // namespace obx::core::contacts
