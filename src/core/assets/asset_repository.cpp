/*
 * Maps `asset_items` rows to AssetItem records and runs the SQL that lists, inserts, updates,
 * trashes, archives and deletes them. Reads of whole rows share one column list and go through
 * readItem, which picks the values by position. The `...InSession` functions hold the statements
 * and open no transaction; their counterparts without the suffix wrap them in withTransaction. An
 * item is live while both `tat` and `arc` are null, and the lifecycle writes move its search row
 * along with that state. Tags have to be written before the search text is refreshed, because that
 * text includes them.
 */
#include "core/assets/asset_repository.h"

#include <set>

#include "core/assets/search/search_text.h"
#include "core/data/row_readers.h"
#include "core/util/error.h"

namespace obx::core::assets {
namespace {

// The order is a contract with readItem, which reads these columns by index 0 to 10. A column
// added or moved here needs the same change there, or values land in the wrong members.
constexpr const char* kItemColumns =
    "id, cat, tit, enc, iv, payload_cek_wrap_ciphertext, payload_cek_wrap_iv, uat, tat, arc, lpr";

// The wrap fields, both state times and the list preview are read through the optional readers, so
// a NULL column becomes an unset member; the other columns use the plain readers.
AssetItem readItem(const platform::SqlRow& row) {
  AssetItem item;
  item.id = data::rowString(row, 0, "id");
  item.category = data::rowString(row, 1, "cat");
  item.title = data::rowString(row, 2, "tit");
  item.encryptedPayload = data::rowString(row, 3, "enc");
  item.iv = data::rowString(row, 4, "iv");
  item.payloadCekWrapCiphertext = data::rowOptionalString(row, 5, "payload_cek_wrap_ciphertext");
  item.payloadCekWrapIv = data::rowOptionalString(row, 6, "payload_cek_wrap_iv");
  item.updatedAt = data::rowInteger(row, 7, "uat");
  item.trashedAt = data::rowNullableInteger(row, 8, "tat");
  item.archivedAt = data::rowNullableInteger(row, 9, "arc");
  item.listPreview = data::rowOptionalString(row, 10, "lpr");
  return item;
}

Json optionalJson(const auto& value) { return value ? Json(*value) : Json(nullptr); }

std::vector<AssetItem> readItems(const platform::SqlRows& rows) {
  std::vector<AssetItem> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(readItem(row));
  return out;
}

std::string select(std::string_view rest) { return std::string("SELECT ") + kItemColumns + " FROM asset_items " + std::string(rest); }

// Builds the inside of an IN list: 3 gives "?, ?, ?" and 0 gives an empty string, so callers
// handle an empty list before they get here.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

constexpr const char* kAssetNotFound = "Asset not found.";

// Reports on the session's latest write, so it has to be called right after the statement whose
// effect is wanted.
bool changed(const data::VaultDbSession& session) { return session.rowsAffected() > 0; }

}  // namespace

// Drops the sealed payload, its IV and the key wrap fields. The initialiser is positional and has
// to follow the member order of AssetListRow.
AssetListRow AssetItem::toListRow() const {
  return AssetListRow{id, category, title, updatedAt, listPreview, trashedAt, archivedAt};
}

Json AssetItem::toJson() const {
  return Json{{"id", id},
              {"category", category},
              {"title", title},
              {"encryptedPayload", encryptedPayload},
              {"iv", iv},
              {"payloadCekWrapCiphertext", optionalJson(payloadCekWrapCiphertext)},
              {"payloadCekWrapIv", optionalJson(payloadCekWrapIv)},
              {"updatedAt", updatedAt},
              {"trashedAt", optionalJson(trashedAt)},
              {"archivedAt", optionalJson(archivedAt)},
              {"listPreview", optionalJson(listPreview)}};
}

// Filters on the id alone, so trashed and archived items are found too. The existence checks of
// the save and sync paths rely on that.
std::optional<AssetItem> getAssetItem(const data::VaultDbSession& session, std::string_view id) {
  const auto rows = session.query(std::string("SELECT ") + kItemColumns + " FROM asset_items WHERE id = ?", {id});
  if (rows.empty()) return std::nullopt;
  return readItem(rows[0]);
}

std::vector<AssetItem> listAssetItemsFullPage(const data::VaultDbSession& session, const AssetListFilters& filters,
                                              int64_t offset, int64_t limit) {
  // SQLite treats a negative LIMIT as no limit, so without this check a bad value would read the
  // whole table instead of failing.
  if (offset < 0 || limit < 0) throw Error("Page offset and limit must not be negative.");
  const auto where = vaults::buildAssetListFilterSql(filters);
  const platform::JsonSqlArgs filterArgs(where.params);
  // Arguments bind by position: the filter's values first, because its SQL stands before LIMIT,
  // then the limit, then the offset.
  std::vector<platform::SqlArg> args(static_cast<platform::SqlArgs>(filterArgs).begin(),
                                     static_cast<platform::SqlArgs>(filterArgs).end());
  args.emplace_back(limit);
  args.emplace_back(offset);
  // The constant condition 1=1 keeps the statement valid when the filter adds no SQL and lets its
  // conditions be appended to an existing WHERE.
  return readItems(session.query(select("WHERE 1=1" + where.sql + " ORDER BY uat DESC LIMIT ? OFFSET ?"), args));
}

std::vector<AssetItem> listAssetItems(const data::VaultDbSession& session) {
  std::vector<AssetItem> out;
  const AssetListFilters live;
  // A page shorter than the page size ends the loop. With 1000 live items the reads return 500,
  // 500 and 0 rows, so an exact multiple costs one extra empty read.
  for (int64_t offset = 0;; offset += kListAssetItemsPageSize) {
    auto page = listAssetItemsFullPage(session, live, offset, kListAssetItemsPageSize);
    const bool last = static_cast<int64_t>(page.size()) < kListAssetItemsPageSize;
    out.insert(out.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    if (last) return out;
  }
}

// The query returns rows in no promised order and at most once per id, so the result is rebuilt by
// walking `ids`. For a2, t1, x, a1, a2 with t1 trashed and x unknown, four ids are bound, two rows
// come back and the answer is a2, a1, a2.
std::vector<AssetItem> listAssetItemsByIds(const data::VaultDbSession& session, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const auto& id : ids)
    if (seen.insert(id).second) distinct.push_back(id);
  const std::vector<platform::SqlArg> args(distinct.begin(), distinct.end());
  auto found = readItems(session.query(
      select("WHERE tat IS NULL AND arc IS NULL AND id IN (" + placeholders(distinct.size()) + ")"), args));
  std::vector<AssetItem> out;
  for (const auto& id : ids) {
    // The item is copied rather than moved out of `found`, because a repeated id needs it again.
    // The scan costs the number of ids times the number of rows found.
    for (const auto& item : found)
      if (item.id == id) out.push_back(item);
  }
  return out;
}

std::vector<AssetItem> listAssetItemsByCategoryTitlePrefilter(const data::VaultDbSession& session,
                                                              std::string_view category, std::string_view title,
                                                              const std::optional<std::string>& excludedId,
                                                              int64_t limit) {
  // The excluded id is bound twice, once for the null test and once for the comparison. Without
  // the null test, a call with no excluded id would match nothing, because comparing with NULL is
  // never true in SQL.
  return readItems(session.query(
      select("WHERE tat IS NULL AND arc IS NULL AND cat = ? AND LOWER(TRIM(tit)) = LOWER(TRIM(?)) AND (? IS NULL OR "
             "id <> ?) ORDER BY uat DESC LIMIT ?"),
      {category, title, excludedId, excludedId, limit}));
}

std::vector<AssetItem> listTrashedAssetItems(const data::VaultDbSession& session) {
  // An item that was archived before it was trashed is listed here as well, since `arc` is not
  // looked at.
  return readItems(session.query(select("WHERE tat IS NOT NULL ORDER BY tat DESC")));
}

// Has no WHERE clause, so trashed and archived rows are included and the paging covers the same
// rows that countAllAssetItemsForSync counts.
std::vector<AssetItem> listAllAssetItemsForSync(const data::VaultDbSession& session, int64_t offset, int64_t limit) {
  return readItems(session.query(select("ORDER BY uat DESC LIMIT ? OFFSET ?"), {limit, offset}));
}

int64_t countAllAssetItemsForSync(const data::VaultDbSession& session) {
  return data::rowInteger(session.query("SELECT COUNT(*) FROM asset_items")[0], 0);
}

// The comparison is strict: with rows at 5, 6, 10 and 20, a watermark of 6 returns 10 and 20.
// Trashed and archived rows are included, so those state changes are reported too.
std::vector<AssetItem> listAssetItemsUpdatedSince(const data::VaultDbSession& session, int64_t watermarkMs) {
  return readItems(session.query(select("WHERE uat > ? ORDER BY uat ASC"), {watermarkMs}));
}

void insertAssetItemInSession(const data::VaultDbSession& session, const AssetItem& item,
                              const std::optional<ItemProjection>& projection) {
  const std::optional<std::string> blob = projection ? projection->searchBlob : std::nullopt;
  // A given projection decides the preview alone: if its own preview is unset, `lpr` becomes NULL
  // even when the item carries one.
  const std::optional<std::string> preview = projection ? projection->listPreview : item.listPreview;
  // The column order here differs from kItemColumns, and the title is bound twice, for `tit` and
  // for `stx`. Keep the values in step with this list.
  session.execute(
      "INSERT INTO asset_items (id, cat, tit, enc, iv, uat, stx, sbl, lpr, tat, arc, payload_cek_wrap_ciphertext, "
      "payload_cek_wrap_iv) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {item.id, item.category, item.title, item.encryptedPayload, item.iv, item.updatedAt, item.title, blob, preview,
       item.trashedAt, item.archivedAt, item.payloadCekWrapCiphertext, item.payloadCekWrapIv});
  // A row just inserted has no earlier search row to clear. An item that arrives trashed or
  // archived gets no search row, and its `stx` stays the plain title.
  if (item.live()) recomputeItemSearchText(session, item.id, {.skipDelete = true});
}

// Collects "column = ?" pieces and their values side by side. A change of title and time gives
// "tit = ?, uat = ?" with the title, the time and finally the id bound. It does not touch `stx` or
// the search row, so callers refresh those themselves.
void updateAssetItemInSession(const data::VaultDbSession& session, std::string_view id, const AssetItemChanges& changes,
                              const std::optional<ItemProjection>& projection) {
  std::string set;
  std::vector<platform::SqlArg> args;
  auto add = [&](const char* column, platform::SqlArg value) {
    set += set.empty() ? "" : ", ";
    set += column;
    set += " = ?";
    args.push_back(value);
  };
  if (changes.category) add("cat", *changes.category);
  if (changes.title) add("tit", *changes.title);
  if (changes.encryptedPayload) add("enc", *changes.encryptedPayload);
  if (changes.iv) add("iv", *changes.iv);
  if (changes.payloadCekWrapCiphertext) add("payload_cek_wrap_ciphertext", *changes.payloadCekWrapCiphertext);
  if (changes.payloadCekWrapIv) add("payload_cek_wrap_iv", *changes.payloadCekWrapIv);
  if (changes.updatedAt) add("uat", *changes.updatedAt);
  // The outer optional says whether the column is written and the inner one is the value, so a
  // given but empty inner value writes NULL and takes the item out of the trash.
  if (changes.trashedAt) add("tat", *changes.trashedAt);
  if (changes.archivedAt) add("arc", *changes.archivedAt);
  if (projection) {
    add("sbl", projection->searchBlob);
    add("lpr", projection->listPreview);
  }
  // With no columns the UPDATE would be malformed SQL, so an empty change set ends here.
  if (set.empty()) return;
  args.emplace_back(id);
  session.execute("UPDATE asset_items SET " + set + " WHERE id = ?", args);
}

bool trashAssetItemInSession(const data::VaultDbSession& session, std::string_view id, int64_t now) {
  // `uat` moves together with `tat`, so that listAssetItemsUpdatedSince picks up the trashing as a
  // change.
  session.execute("UPDATE asset_items SET tat = ?, uat = ? WHERE id = ?", {now, now, id});
  // Taken before the search row is deleted, so that the answer describes the item's UPDATE and not
  // a later statement.
  const bool updated = changed(session);
  deleteItemSearchRow(session, id);
  return updated;
}

bool restoreAssetItemInSession(const data::VaultDbSession& session, std::string_view id, int64_t now) {
  // Clears `tat` and leaves `arc` alone, which is how an earlier archived state survives a stay in
  // the trash.
  session.execute("UPDATE asset_items SET tat = NULL, uat = ? WHERE id = ?", {now, id});
  const bool updated = changed(session);
  // An item archived before it was trashed comes back archived, without a search row.
  if (updated) refreshAssetSearchText(session, id);
  return updated;
}

bool archiveAssetItemInSession(const data::VaultDbSession& session, std::string_view id, int64_t now) {
  // `tat` is left as it is, so archiving an item in the trash does not take it out.
  session.execute("UPDATE asset_items SET arc = ?, uat = ? WHERE id = ?", {now, now, id});
  const bool updated = changed(session);
  deleteItemSearchRow(session, id);
  return updated;
}

bool unarchiveAssetItemInSession(const data::VaultDbSession& session, std::string_view id, int64_t now) {
  session.execute("UPDATE asset_items SET arc = NULL, uat = ? WHERE id = ?", {now, id});
  const bool updated = changed(session);
  // The item may still be in the trash after this, so the search row is refreshed from its stored
  // state instead of being added outright.
  if (updated) refreshAssetSearchText(session, id);
  return updated;
}

bool deleteAssetItemInSession(const data::VaultDbSession& session, std::string_view id) {
  // The search row goes first so that the DELETE on `asset_items` is the last statement, and the
  // result tells whether the item itself existed.
  deleteItemSearchRow(session, id);
  session.execute("DELETE FROM asset_items WHERE id = ?", {id});
  return changed(session);
}

void insertAssetItem(const data::VaultDbSession& session, const AssetItem& item) {
  session.withTransaction([&] { insertAssetItemInSession(session, item, std::nullopt); });
}

void createAssetItemWithTags(const data::VaultDbSession& session, const AssetItem& item,
                             const std::vector<std::string>& tagIds, const std::optional<ItemProjection>& projection,
                             const TagAssignmentWriter& writeTags) {
  session.withTransaction([&] {
    insertAssetItemInSession(session, item, projection);
    // The insert has already computed the search text, but before any tags existed. Once tags are
    // assigned it has to be computed again to include them; without tags the first result stands.
    if (!tagIds.empty()) {
      writeTags(session, item.id, tagIds);
      refreshAssetSearchText(session, item.id);
    }
  });
}

void updateAssetItem(const data::VaultDbSession& session, std::string_view id, const AssetItemChanges& changes) {
  session.withTransaction([&] {
    // The check runs inside the transaction and before any write. An UPDATE on a missing id would
    // otherwise match no row and pass silently.
    if (!getAssetItem(session, id)) throw Error(kAssetNotFound);
    updateAssetItemInSession(session, id, changes);
  });
}

void saveAssetItemWithTags(const data::VaultDbSession& session, std::string_view id, const AssetItemChanges& changes,
                           const SaveOptions& options, const TagAssignmentWriter& writeTags) {
  session.withTransaction([&] {
    if (!getAssetItem(session, id)) throw Error(kAssetNotFound);
    updateAssetItemInSession(session, id, changes, options.projection);
    // An unset `tagIds` leaves the assignments alone, while a given empty list still calls the
    // writer, which replaces them with none.
    if (options.tagIds) writeTags(session, std::string(id), *options.tagIds);
    // Has to come after the tag write, since the text is built from the stored tags. A call that
    // gives new tags but no projection needs recomputeSearchText for them to reach the search
    // text.
    if (options.recomputeSearchText || options.projection) refreshAssetSearchText(session, id);
  });
}

namespace {
// Carries the callback's bool out of withTransaction through a captured local, so the lifecycle
// functions below can return it.
template <typename Fn>
bool inTransaction(const data::VaultDbSession& session, Fn&& fn) {
  bool result = false;
  session.withTransaction([&] { result = fn(); });
  return result;
}
}  // namespace

bool trashAssetItem(const data::VaultDbSession& session, std::string_view id, int64_t now) {
  return inTransaction(session, [&] { return trashAssetItemInSession(session, id, now); });
}
bool restoreAssetItem(const data::VaultDbSession& session, std::string_view id, int64_t now) {
  return inTransaction(session, [&] { return restoreAssetItemInSession(session, id, now); });
}
bool archiveAssetItem(const data::VaultDbSession& session, std::string_view id, int64_t now) {
  return inTransaction(session, [&] { return archiveAssetItemInSession(session, id, now); });
}
bool unarchiveAssetItem(const data::VaultDbSession& session, std::string_view id, int64_t now) {
  return inTransaction(session, [&] { return unarchiveAssetItemInSession(session, id, now); });
}
bool deleteAssetItem(const data::VaultDbSession& session, std::string_view id) {
  return inTransaction(session, [&] { return deleteAssetItemInSession(session, id); });
}

void upsertAssetItemFromSync(const data::VaultDbSession& session, const AssetItem& item) {
  session.withTransaction([&] { upsertAssetItemFromSyncInSession(session, item); });
}

void upsertAssetItemFromSyncInSession(const data::VaultDbSession& session, const AssetItem& item) {
  {
    // The row is updated in place instead of being replaced, because a replaced row would lose its
    // stored `sbl`. No times are compared: the record overwrites the row even if its `uat` is
    // older, so the choice of winner lies with the caller.
    if (getAssetItem(session, item.id)) {
      session.execute(
          "UPDATE asset_items SET cat = ?, tit = ?, enc = ?, iv = ?, payload_cek_wrap_ciphertext = ?, "
          "payload_cek_wrap_iv = ?, uat = ?, tat = ?, arc = ?, lpr = ? WHERE id = ?",
          {item.category, item.title, item.encryptedPayload, item.iv, item.payloadCekWrapCiphertext,
           item.payloadCekWrapIv, item.updatedAt, item.trashedAt, item.archivedAt, item.listPreview, item.id});
      // The branch uses the record's state, which the UPDATE has just stored. The recompute also
      // brings `stx` in line with a changed title.
      if (item.live())
        recomputeItemSearchText(session, item.id);
      else
        deleteItemSearchRow(session, item.id);
    } else {
      // Without a projection the record's own preview is stored and `sbl` stays NULL. The insert
      // handles the search row itself.
      insertAssetItemInSession(session, item, std::nullopt);
    }
  }
}

}  // namespace obx::core::assets
