/*
 * Reads and writes the vault_inbox_messages table through the session the caller passes in; no
 * state is kept here between calls. Queries are put together from a Where, which gathers
 * conditions and their parameters in step, and cells are turned into structs by column position.
 * Writers take the time from the caller as now and move updated_at, which
 * listInboxMessagesUpdatedSince relies on to find changed rows. Rows that reach a finished status
 * stay as history until pruneInboxHistory or a removal deletes them.
 */
#include "core/inbox/inbox_store.h"

#include <algorithm>
#include <set>

#include "core/data/row_readers.h"
#include "core/tags/tag_repository.h"
#include "platform/sql/sql_value.h"

namespace obx::core::inbox {

namespace {

using data::VaultDbSession;

// readMessage takes these columns by number, from 0 for id to 20 for updated_at. A column that is
// added, dropped or moved here needs the same change there.
constexpr const char* kColumns =
    "id, message_type, status, sender_did, recipient_did, received_at, expires_at, opened_at, disposition_at, "
    "transport_kind, transport_ref_json, envelope_ciphertext, envelope_iv, preview_json, error_code, bulk_state, "
    "bulk_progress_json, share_fragment_ciphertext, share_fragment_iv, created_at, updated_at";
// Only what a list row shows; the envelope and the share fragment are not fetched. readListRow
// depends on this order.
constexpr const char* kListColumns = "id, message_type, status, sender_did, received_at, preview_json";
// The id settles ties between equal received_at values. Without it such rows could change places
// between two queries, and LIMIT with OFFSET could repeat or skip one at a page border.
constexpr const char* kNewestFirst = " ORDER BY received_at DESC, id DESC";
// The finished statuses spelled out for SQL. updateInboxMessageStatus and
// removeInboxMessageFromHistory ask isInboxTerminalStatus instead, so a new finished status has to
// be made known in both places.
constexpr const char* kFinishedSql = "status IN ('accepted', 'declined', 'expired', 'failed')";
// The age of a finished row for pruning.
constexpr const char* kAgeSql = "coalesce(disposition_at, updated_at)";

// SQL after "WHERE 1=1": each part begins with " AND"; params in placeholder order.
struct Where {
  std::string sql;
  Json params = Json::array();
};

// Text of nothing but white space comes back empty, which the callers take as "no text condition".
std::string trimText(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

// SQLite's lower() folds ASCII only; the pattern is folded the same way.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// LIKE's wildcards in the user's text match themselves.
std::string containsPattern(std::string_view text) {
  // "50%_A" becomes "%50\%\_a%": the outer wildcards allow any surroundings, while the escaped
  // ones stand for themselves. The pattern works only together with ESCAPE '\' in the query.
  std::string out = "%";
  for (char ch : lowerAscii(text)) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "%";
}

// A missing value stays apart from an empty one: the first gives nullopt, the second an empty
// string.
std::optional<std::string> optionalText(const platform::SqlRow& row, std::size_t column) {
  const auto text = row.text(column);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<InboxMessagePreview> previewCell(const platform::SqlRow& row, std::size_t column) {
  const auto text = row.text(column);
  if (!text) return std::nullopt;
  return parseInboxPreviewText(*text);
}

// The numbers are positions in kColumns. The names passed along do not choose the column, so a
// wrong number would read another cell.
VaultInboxMessage readMessage(const platform::SqlRow& row) {
  VaultInboxMessage m;
  m.id = data::rowString(row, 0, "id");
  m.messageType = data::rowString(row, 1, "message_type");
  m.status = data::rowString(row, 2, "status");
  m.senderDid = optionalText(row, 3);
  m.recipientDid = data::rowString(row, 4, "recipient_did");
  m.receivedAt = data::rowInteger(row, 5, "received_at");
  m.expiresAt = data::rowNullableInteger(row, 6, "expires_at");
  m.openedAt = data::rowNullableInteger(row, 7, "opened_at");
  m.dispositionAt = data::rowNullableInteger(row, 8, "disposition_at");
  m.transportKind = data::rowString(row, 9, "transport_kind");
  m.transportRefJson = optionalText(row, 10);
  m.envelopeCiphertext = optionalText(row, 11);
  m.envelopeIv = optionalText(row, 12);
  m.preview = previewCell(row, 13);
  const auto code = row.text(14);
  // The stored code is normalised on each read, so callers get the result of
  // normalizeInboxErrorCode and not the raw cell.
  m.errorCode = normalizeInboxErrorCode(code ? std::optional<std::string_view>(*code) : std::nullopt);
  m.bulkState = optionalText(row, 15);
  if (const auto progress = row.text(16)) m.bulkProgress = parseInboxBulkProgressText(*progress);
  m.shareFragmentCiphertext = optionalText(row, 17);
  m.shareFragmentIv = optionalText(row, 18);
  m.createdAt = data::rowInteger(row, 19, "created_at");
  m.updatedAt = data::rowInteger(row, 20, "updated_at");
  return m;
}

// Positions in kListColumns, which differ from those in readMessage: received_at is 4 here and 5
// there, the preview 5 here and 13 there.
VaultInboxMessageListRow readListRow(const platform::SqlRow& row) {
  VaultInboxMessageListRow r;
  r.id = data::rowString(row, 0, "id");
  r.messageType = data::rowString(row, 1, "message_type");
  r.status = data::rowString(row, 2, "status");
  r.senderDid = optionalText(row, 3);
  r.receivedAt = data::rowInteger(row, 4, "received_at");
  r.preview = previewCell(row, 5);
  return r;
}

std::vector<VaultInboxMessage> readMessages(const platform::SqlRows& rows) {
  std::vector<VaultInboxMessage> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(readMessage(row));
  return out;
}

std::optional<VaultInboxMessage> firstMessage(const platform::SqlRows& rows) {
  if (rows.empty()) return std::nullopt;
  return readMessage(rows[0]);
}

// A preview with nothing in it is stored as NULL, like no preview at all. The dumped JSON is also
// the text that the text filter searches.
std::optional<std::string> previewText(const std::optional<InboxMessagePreview>& preview) {
  if (!preview || preview->empty()) return std::nullopt;
  return preview->toJson().dump();
}

std::optional<std::string> progressText(const std::optional<InboxBulkProgress>& progress) {
  if (!progress) return std::nullopt;
  return progress->toJson().dump();
}

// An empty filter and "all" add nothing. An unknown name throws, so a misspelt filter does not
// quietly return the whole inbox.
void appendFilterCondition(Where& where, std::string_view filter) {
  if (filter.empty() || filter == "all") return;
  if (filter == "pending") where.sql += " AND status = 'pending'";
  else if (filter == "asset_share") where.sql += " AND message_type = 'asset_share_pending'";
  else if (filter == "sign_request") where.sql += " AND message_type = 'presentation_sign_request'";
  else if (filter == "legacy_release") where.sql += " AND message_type = 'legacy_release_available'";
  else if (filter == "history") where.sql += std::string(" AND ") + kFinishedSql;
  else throw Error("inbox_filter_invalid", "Unknown inbox filter.");
}

// A row matches when its sender or its preview JSON contains the text. coalesce turns a NULL cell
// into '', which a pattern with text in it cannot match. The one pattern is pushed twice, once for
// each placeholder.
void appendTextCondition(Where& where, std::string_view text) {
  const std::string trimmed = trimText(text);
  if (trimmed.empty()) return;
  const std::string pattern = containsPattern(trimmed);
  where.sql +=
      " AND (lower(coalesce(sender_did, '')) LIKE ? ESCAPE '\\' OR lower(coalesce(preview_json, '')) LIKE ? ESCAPE "
      "'\\')";
  where.params.push_back(pattern);
  where.params.push_back(pattern);
}

void appendTagCondition(Where& where, const std::vector<std::string>& tagIds, std::string_view tagMatch) {
  // An empty match mode counts as "any".
  auto tags = tags::buildTagFilterSql(tags::kEntityInboxMessage, "vault_inbox_messages.id", tagIds,
                                      tagMatch.empty() ? "any" : tagMatch);
  if (!tags) return;
  // Drops the fragment's leading spaces and then joins it with exactly one AND: both "  AND x" and
  // "x" end up as " AND x". A fragment that is empty or only spaces adds nothing, since a dangling
  // AND would break the statement.
  std::string_view fragment = tags->sql;
  const auto start = fragment.find_first_not_of(' ');
  if (start == std::string_view::npos) return;
  fragment.remove_prefix(start);
  where.sql += fragment.rfind("AND ", 0) == 0 ? " " : " AND ";
  where.sql += fragment;
  // The placeholders are positional, so these values must follow those of the conditions already
  // in where.sql.
  for (const auto& p : tags->params) where.params.push_back(p);
}

// Shared by the page and the count, so a total is taken under the same conditions as the rows. The
// parameters come out as text patterns first, then tag values; limit and offset must be added
// after them.
Where listWhere(const InboxListFilters& filters) {
  Where where;
  appendFilterCondition(where, filters.filter);
  appendTextCondition(where, filters.textQuery);
  appendTagCondition(where, filters.tagIds, filters.tagMatch);
  return where;
}

// True for an empty list and also for one that holds only empty ids, so {""} counts as no tag
// chosen.
bool noTags(const std::vector<std::string>& tagIds) {
  return std::all_of(tagIds.begin(), tagIds.end(), [](const std::string& id) { return id.empty(); });
}

int64_t countWhere(const VaultDbSession& s, const Where& where) {
  const auto rows =
      s.query("SELECT COUNT(*) FROM vault_inbox_messages WHERE 1=1" + where.sql, platform::JsonSqlArgs(where.params));
  return rows.empty() ? 0 : data::rowInteger(rows[0], 0);
}

// The tail is the ORDER BY part and must begin with a space. The limit is pushed onto a copy of
// the parameters as the last one, because its placeholder ends the statement. SQLite takes a
// negative limit as no limit.
std::vector<VaultInboxMessage> selectMessages(const VaultDbSession& s, const Where& where, std::string_view tail,
                                              int64_t limit) {
  Json params = where.params;
  params.push_back(limit);
  const std::string sql =
      std::string("SELECT ") + kColumns + " FROM vault_inbox_messages WHERE 1=1" + where.sql + std::string(tail) +
      " LIMIT ?";
  return readMessages(s.query(sql, platform::JsonSqlArgs(params)));
}

std::vector<std::string> idsOf(const platform::SqlRows& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(data::rowString(row, 0, "id"));
  return ids;
}

}  // namespace

// Keeps the key in the JSON with a null value, so readers find the same set of keys on every
// message.
template <typename T>
static Json orNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The two share fragment fields are not written, so this JSON does not tell whether a fragment is
// stored. loadInboxShareFragmentAtRest is the way to get at it.
Json VaultInboxMessage::toJson() const {
  return Json{{"id", id},
              {"messageType", messageType},
              {"status", status},
              {"senderDid", orNull(senderDid)},
              {"recipientDid", recipientDid},
              {"receivedAt", receivedAt},
              {"expiresAt", orNull(expiresAt)},
              {"openedAt", orNull(openedAt)},
              {"dispositionAt", orNull(dispositionAt)},
              {"transportKind", transportKind},
              {"transportRefJson", orNull(transportRefJson)},
              {"envelopeCiphertext", orNull(envelopeCiphertext)},
              {"envelopeIv", orNull(envelopeIv)},
              {"preview", preview ? preview->toJson() : Json(nullptr)},
              {"errorCode", orNull(errorCode)},
              {"bulkState", orNull(bulkState)},
              {"bulkProgress", bulkProgress ? bulkProgress->toJson() : Json(nullptr)},
              {"createdAt", createdAt},
              {"updatedAt", updatedAt}};
}

Json VaultInboxMessageListRow::toJson() const {
  return Json{{"id", id},
              {"messageType", messageType},
              {"status", status},
              {"senderDid", orNull(senderDid)},
              {"receivedAt", receivedAt},
              {"preview", preview ? preview->toJson() : Json(nullptr)}};
}

// Filled by position, so the order here must follow the order of the fields in
// VaultInboxMessageListRow.
VaultInboxMessageListRow vaultInboxMessageToListRow(const VaultInboxMessage& m) {
  return {m.id, m.messageType, m.status, m.senderDid, m.receivedAt, m.preview};
}

// Accepts the names that appendFilterCondition knows, but not the empty string, which that
// function takes as "all". A new filter has to be added in both, and in inboxRowMatches.
bool isInboxListFilter(std::string_view filter) {
  return filter == "all" || filter == "pending" || filter == "asset_share" || filter == "sign_request" ||
         filter == "legacy_release" || filter == "history";
}

// A plain INSERT: it does not overwrite a row that has the same id, as upsertInboxMessage does. A
// message without a status starts as pending, and both timestamps are set to now whatever
// receivedAt says.
VaultInboxMessage insertInboxMessage(const VaultDbSession& s, const NewInboxMessage& m, int64_t now) {
  const std::string status = m.status.value_or(std::string(kStatusPending));
  const auto preview = previewText(m.preview);
  const auto progress = progressText(m.bulkProgress);
  s.execute(
      "INSERT INTO vault_inbox_messages (id, message_type, status, sender_did, recipient_did, received_at, "
      "expires_at, transport_kind, transport_ref_json, envelope_ciphertext, envelope_iv, preview_json, bulk_state, "
      "bulk_progress_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {m.id, m.messageType, status, m.senderDid, m.recipientDid, m.receivedAt, m.expiresAt, m.transportKind,
       m.transportRefJson, m.envelopeCiphertext, m.envelopeIv, preview, m.bulkState, progress, now, now});
  // Reads the row back, so the caller gets it as later reads will see it, for instance with an
  // empty preview turned into none.
  auto stored = getInboxMessageById(s, m.id);
  if (!stored) throw Error("inbox_save_failed", "Failed to save inbox message.");
  return *stored;
}

// Writes a message with the state it brings along, including status and timestamps. On an id
// already held every listed column is replaced, even by NULL, except created_at, which keeps its
// first value. The bulk and share fragment columns are not in the statement, so an existing row
// keeps its own. A createdAt or updatedAt of 0 counts as unset and becomes now; any other value is
// stored as given, so updated_at may lie before now.
void upsertInboxMessage(const VaultDbSession& s, const VaultInboxMessage& m, int64_t now) {
  const auto preview = previewText(m.preview);
  s.execute(
      "INSERT INTO vault_inbox_messages (id, message_type, status, sender_did, recipient_did, received_at, "
      "expires_at, opened_at, disposition_at, transport_kind, transport_ref_json, envelope_ciphertext, envelope_iv, "
      "preview_json, error_code, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET message_type = excluded.message_type, status = excluded.status, "
      "sender_did = excluded.sender_did, recipient_did = excluded.recipient_did, received_at = excluded.received_at, "
      "expires_at = excluded.expires_at, opened_at = excluded.opened_at, disposition_at = excluded.disposition_at, "
      "transport_kind = excluded.transport_kind, transport_ref_json = excluded.transport_ref_json, "
      "envelope_ciphertext = excluded.envelope_ciphertext, envelope_iv = excluded.envelope_iv, "
      "preview_json = excluded.preview_json, error_code = excluded.error_code, updated_at = excluded.updated_at",
      {m.id, m.messageType, m.status, m.senderDid, m.recipientDid, m.receivedAt, m.expiresAt, m.openedAt,
       m.dispositionAt, m.transportKind, m.transportRefJson, m.envelopeCiphertext, m.envelopeIv, preview, m.errorCode,
       m.createdAt ? m.createdAt : now, m.updatedAt ? m.updatedAt : now});
}

std::optional<VaultInboxMessage> getInboxMessageById(const VaultDbSession& s, std::string_view id) {
  return firstMessage(
      s.query(std::string("SELECT ") + kColumns + " FROM vault_inbox_messages WHERE id = ? LIMIT 1", {id}));
}

// The reference is compared as text and not as parsed JSON: the same keys in another order or with
// other spacing are not found. Callers have to serialise it the same way each time.
std::optional<VaultInboxMessage> findInboxMessageByTransportRef(const VaultDbSession& s, std::string_view kind,
                                                                std::string_view transportRefJson) {
  return firstMessage(s.query(std::string("SELECT ") + kColumns +
                                  " FROM vault_inbox_messages WHERE transport_kind = ? AND transport_ref_json = ? "
                                  "LIMIT 1",
                              {kind, transportRefJson}));
}

std::vector<VaultInboxMessageListRow> listInboxMessagesPage(const VaultDbSession& s, const InboxListFilters& filters,
                                                            int64_t limit, int64_t offset) {
  // limit and offset go in behind the filter's own parameters, in the order of the placeholders at
  // the end of the statement.
  Where where = listWhere(filters);
  where.params.push_back(limit);
  where.params.push_back(offset);
  const std::string sql = std::string("SELECT ") + kListColumns + " FROM vault_inbox_messages WHERE 1=1" +
                          where.sql + kNewestFirst + " LIMIT ? OFFSET ?";
  std::vector<VaultInboxMessageListRow> out;
  for (const auto& row : s.query(sql, platform::JsonSqlArgs(where.params))) out.push_back(readListRow(row));
  return out;
}

int64_t countInboxMessages(const VaultDbSession& s, const InboxListFilters& filters) {
  return countWhere(s, listWhere(filters));
}

// Returns whole messages, not list rows, and takes no text. Several tags match when any one of
// them does.
std::vector<VaultInboxMessage> listInboxMessages(const VaultDbSession& s, std::string_view filter,
                                                 const std::vector<std::string>& tagIds, int64_t limit) {
  Where where;
  appendFilterCondition(where, filter);
  appendTagCondition(where, tagIds, "any");
  return selectMessages(s, where, kNewestFirst, limit);
}

// Takes no filters: it is the count over the whole vault.
int64_t countPendingInboxMessages(const VaultDbSession& s) {
  const auto rows = s.query("SELECT COUNT(*) FROM vault_inbox_messages WHERE status = 'pending'");
  return rows.empty() ? 0 : data::rowInteger(rows[0], 0);
}

std::vector<VaultInboxMessage> searchInboxMessages(const VaultDbSession& s, std::string_view text,
                                                   const std::vector<std::string>& tagIds, int64_t limit) {
  // With neither text nor tags the statement would have no condition left but 1=1 and return the
  // newest messages of the whole inbox, so an empty search ends here. When both are given, a
  // message has to meet both.
  if (trimText(text).empty() && noTags(tagIds)) return {};
  Where where;
  appendTextCondition(where, text);
  appendTagCondition(where, tagIds, "any");
  return selectMessages(s, where, kNewestFirst, limit);
}

int64_t countInboxMessagesSearch(const VaultDbSession& s, std::string_view text,
                                 const std::vector<std::string>& tagIds) {
  // The same guard and conditions as searchInboxMessages. The two must change together, or the
  // count no longer fits the results.
  if (trimText(text).empty() && noTags(tagIds)) return 0;
  Where where;
  appendTextCondition(where, text);
  appendTagCondition(where, tagIds, "any");
  return countWhere(s, where);
}

std::vector<VaultInboxMessage> listInboxMessagesByTag(const VaultDbSession& s, const std::vector<std::string>& tagIds,
                                                      int64_t limit) {
  if (noTags(tagIds)) return {};
  Where where;
  appendTagCondition(where, tagIds, "any");
  // SQLite gives 1 or 0 for the comparison, so descending order puts pending messages first
  // whatever their age: one pending since 100 comes before an accepted one from 900.
  return selectMessages(s, where, " ORDER BY (status = 'pending') DESC, received_at DESC, id DESC", limit);
}

int64_t countInboxMessagesByTag(const VaultDbSession& s, const std::vector<std::string>& tagIds) {
  if (noTags(tagIds)) return 0;
  Where where;
  appendTagCondition(where, tagIds, "any");
  return countWhere(s, where);
}

// Changes the status along with what depends on it. A finished status stamps disposition_at, which
// pruning measures age by, and wipes the stored share fragment. With "accepted" at now 9 and no
// openedAt, disposition_at becomes 9, the fragment NULL, and opened_at stays. An id that does not
// exist changes nothing and raises no error here.
void updateInboxMessageStatus(const VaultDbSession& s, std::string_view id, std::string_view status, int64_t now,
                              std::optional<int64_t> openedAt, std::optional<std::string> errorCode) {
  const bool finished = isInboxTerminalStatus(status);
  // The flags tell "leave the column alone" apart from a value to write. Without them a call that
  // passes no openedAt or errorCode would overwrite the stored ones with NULL.
  const int64_t setOpened = openedAt ? 1 : 0;
  const int64_t setError = errorCode ? 1 : 0;
  const int64_t finishedFlag = finished ? 1 : 0;
  s.execute(
      "UPDATE vault_inbox_messages SET status = ?1, updated_at = ?2, "
      "disposition_at = CASE WHEN ?3 = 1 THEN ?2 ELSE disposition_at END, "
      "share_fragment_ciphertext = CASE WHEN ?3 = 1 THEN NULL ELSE share_fragment_ciphertext END, "
      "share_fragment_iv = CASE WHEN ?3 = 1 THEN NULL ELSE share_fragment_iv END, "
      "opened_at = CASE WHEN ?4 = 1 THEN ?5 ELSE opened_at END, "
      "error_code = CASE WHEN ?6 = 1 THEN ?7 ELSE error_code END WHERE id = ?8",
      {status, now, finishedFlag, setOpened, openedAt, setError, errorCode, id});
}

// The condition on 'pending' makes a repeated call harmless: the first opened_at stays, and a
// message already accepted or expired does not fall back to opened.
void markInboxMessageOpened(const VaultDbSession& s, std::string_view id, int64_t now) {
  s.execute(
      "UPDATE vault_inbox_messages SET status = 'opened', opened_at = ?1, updated_at = ?1 "
      "WHERE id = ?2 AND status = 'pending'",
      {now, id});
}

// No preview, or an empty one, clears the column.
void updateInboxMessagePreview(const VaultDbSession& s, std::string_view id,
                               const std::optional<InboxMessagePreview>& preview, int64_t now) {
  const auto text = previewText(preview);
  s.execute("UPDATE vault_inbox_messages SET preview_json = ?, updated_at = ? WHERE id = ?", {text, now, id});
}

// The two optional values behave differently: missing progress clears the stored progress, while a
// missing error code leaves the stored code as it is.
void updateInboxBulkState(const VaultDbSession& s, std::string_view id, std::string_view bulkState,
                          const std::optional<InboxBulkProgress>& progress, int64_t now,
                          std::optional<std::string> errorCode) {
  const auto progressJson = progressText(progress);
  const int64_t setError = errorCode ? 1 : 0;
  s.execute(
      "UPDATE vault_inbox_messages SET bulk_state = ?1, bulk_progress_json = ?2, updated_at = ?3, "
      "error_code = CASE WHEN ?4 = 1 THEN ?5 ELSE error_code END WHERE id = ?6",
      {bulkState, progressJson, now, setError, errorCode, id});
}

// Ciphertext and iv are written together, because the loader gives nothing back when either is
// missing. Moving updated_at makes the row show up as changed.
void storeInboxShareFragmentAtRest(const VaultDbSession& s, std::string_view id, const StoredShareFragment& fragment,
                                   int64_t now) {
  s.execute(
      "UPDATE vault_inbox_messages SET share_fragment_ciphertext = ?, share_fragment_iv = ?, updated_at = ? "
      "WHERE id = ?",
      {fragment.ciphertext, fragment.iv, now, id});
}

std::optional<StoredShareFragment> loadInboxShareFragmentAtRest(const VaultDbSession& s, std::string_view id) {
  const auto rows = s.query(
      "SELECT share_fragment_ciphertext, share_fragment_iv FROM vault_inbox_messages WHERE id = ? LIMIT 1", {id});
  if (rows.empty()) return std::nullopt;
  const auto ciphertext = rows[0].text(0);
  const auto iv = rows[0].text(1);
  // An unknown id, a wiped fragment and half a fragment all look the same to the caller: nothing
  // stored.
  if (!ciphertext || !iv) return std::nullopt;
  return StoredShareFragment{std::string(*ciphertext), std::string(*iv)};
}

// Does by request what updateInboxMessageStatus and expireStaleInboxMessages do by themselves when
// a message finishes. The status stays as it is.
void clearInboxShareFragmentAtRest(const VaultDbSession& s, std::string_view id, int64_t now) {
  s.execute(
      "UPDATE vault_inbox_messages SET share_fragment_ciphertext = NULL, share_fragment_iv = NULL, updated_at = ? "
      "WHERE id = ?",
      {now, id});
}

std::vector<std::string> expireStaleInboxMessages(const VaultDbSession& s, int64_t now) {
  // The comparison is strict: a message with expires_at 1000 is still valid at now 1000 and stale
  // at 1001. Messages without an expiry never match.
  constexpr const char* kStale =
      " WHERE status IN ('pending', 'opened') AND expires_at IS NOT NULL AND expires_at < ?";
  auto ids = idsOf(s.query(std::string("SELECT id FROM vault_inbox_messages") + kStale + " ORDER BY id", {now}));
  // Nothing is stale, so no write is made.
  if (ids.empty()) return ids;
  // The condition is spelled out again with ?1 because a bare ? after ?1 would become a second
  // parameter, and only one value is bound. It must stay equal to kStale, or the returned ids no
  // longer name the rows that were changed.
  s.execute(std::string("UPDATE vault_inbox_messages SET status = 'expired', disposition_at = ?1, updated_at = ?1, "
                        "share_fragment_ciphertext = NULL, share_fragment_iv = NULL") +
                " WHERE status IN ('pending', 'opened') AND expires_at IS NOT NULL AND expires_at < ?1",
            {now});
  return ids;
}

// Prunes finished messages in two steps, first those that are too old, then the oldest above the
// allowed number. Returns the removed ids, the aged ones first. Messages that are not finished are
// never touched.
std::vector<std::string> pruneInboxHistory(const VaultDbSession& s, int64_t now) {
  const int64_t cutoff = now - kPruneTerminalOlderThanMs;
  std::vector<std::string> removed;
  std::set<std::string> seen;
  // Keeps the order in which ids come in and takes each id once.
  auto remember = [&](std::vector<std::string> ids) {
    for (auto& id : ids) {
      if (seen.insert(id).second) removed.push_back(std::move(id));
    }
  };

  // One text serves both the SELECT and the DELETE, so the ids reported are those deleted. A row
  // whose age lies exactly on the cutoff stays.
  const std::string old = std::string(" WHERE ") + kFinishedSql + " AND " + kAgeSql + " < ?";
  auto aged = idsOf(s.query("SELECT id FROM vault_inbox_messages" + old + " ORDER BY " + kAgeSql + ", id", {cutoff}));
  if (!aged.empty()) s.execute("DELETE FROM vault_inbox_messages" + old, {cutoff});
  remember(std::move(aged));

  // Counted after the first delete, so rows that went for their age do not use up the limit.
  const auto counted = s.query(std::string("SELECT COUNT(*) FROM vault_inbox_messages WHERE ") + kFinishedSql);
  const int64_t finished = counted.empty() ? 0 : data::rowInteger(counted[0], 0);
  if (finished > kMaxInboxHistoryRows) {
    // With three finished rows more than kMaxInboxHistoryRows the excess is 3, and the three
    // oldest go; equal ages are settled by id.
    const int64_t excess = finished - kMaxInboxHistoryRows;
    auto oldest = idsOf(s.query(std::string("SELECT id FROM vault_inbox_messages WHERE ") + kFinishedSql +
                                    " ORDER BY " + kAgeSql + " ASC, id ASC LIMIT ?",
                                {excess}));
    // Deletes by the ids just read, so what is removed is exactly what is returned.
    for (const auto& id : oldest) s.execute("DELETE FROM vault_inbox_messages WHERE id = ?", {id});
    remember(std::move(oldest));
  }
  return removed;
}

void removeInboxMessageFromHistory(const VaultDbSession& s, std::string_view id) {
  const auto message = getInboxMessageById(s, id);
  if (!message) throw Error("inbox_message_not_found", "Inbox message not found.");
  // A pending message still waits for an answer and must not vanish through the history; the error
  // code differs from that of an unknown id so that callers can tell the cases apart.
  if (!isInboxTerminalStatus(message->status)) {
    throw Error("inbox_message_not_finished", "Only finished inbox messages can be removed.");
  }
  deleteInboxMessage(s, id);
}

// Does not look at the status; removeInboxMessageFromHistory adds that check. An unknown id is no
// error.
void deleteInboxMessage(const VaultDbSession& s, std::string_view id) {
  s.execute("DELETE FROM vault_inbox_messages WHERE id = ?", {id});
}

// Oldest change first, so the updated_at of the last row can serve as the next watermark. The
// comparison is strict, so a row changed exactly at the watermark is not returned. Deleted
// messages leave no trace here.
std::vector<VaultInboxMessage> listInboxMessagesUpdatedSince(const VaultDbSession& s, int64_t watermark) {
  return readMessages(s.query(std::string("SELECT ") + kColumns +
                                  " FROM vault_inbox_messages WHERE updated_at > ? ORDER BY updated_at ASC, id ASC",
                              {watermark}));
}

}  // namespace obx::core::inbox
