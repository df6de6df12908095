/*
 * Builds the search text of items and writes it to two places, the item's own row and the
 * full-text table. Each entry point selects rowid and source text with the shared kSourceColumn
 * expression, and writeSearchText cuts the text into words and stores it. The entry points differ
 * in which items they select, which locale they use and whether an old full-text row has to go
 * first.
 */
#include "core/assets/search/search_text.h"

#include "core/data/row_readers.h"
#include "core/vaults/search_words.h"

namespace obx::core::assets {
namespace {

// The search text source of a row of `asset_items` (aliased `a`): title, tag names (ordered by
// name so the text does not depend on assignment order) and search blob.
constexpr const char* kSourceColumn =
    "TRIM(a.tit || ' ' || COALESCE((SELECT group_concat(name, ' ') FROM (SELECT t.name AS name FROM "
    "vault_tag_assignments g JOIN vault_tags t ON t.id = g.tag_id WHERE g.entity_type = 'asset_item' AND "
    "g.entity_id = a.id ORDER BY t.name_normalized, t.id)), '') || ' ' || COALESCE(a.sbl, ''))";

// Only an absent locale falls back to the process's one; an empty string that was given is used as
// it is.
std::string localeOf(const std::optional<std::string>& locale) {
  return locale ? *locale : vaults::getSearchTokenizerLocale();
}

void writeSearchText(const data::VaultDbSession& session, int64_t rowid, std::string_view source,
                     const std::string& locale, bool skipDelete) {
  const std::string text = vaults::segmentSearchText(source, locale);
  // The old row must go before the insert, which fails on a rowid already in the table. skipDelete
  // saves the statement where the caller knows there is no such row.
  if (!skipDelete) session.execute("DELETE FROM asset_items_search_fts WHERE rowid = ?", {rowid});
  session.execute("INSERT INTO asset_items_search_fts (rowid, stx) VALUES (?, ?)", {rowid, text});
  // The same segmented text is kept in the item's row, so the two copies agree after each call.
  session.execute("UPDATE asset_items SET stx = ? WHERE rowid = ?", {text, rowid});
}

}  // namespace

// Selects by id alone and does not look at tat or arc, so it writes a full-text row for a trashed
// or archived item too; refreshAssetSearchText is the one that leaves those out.
void recomputeItemSearchText(const data::VaultDbSession& session, std::string_view itemId,
                             const SearchTextOptions& options) {
  // An item without tags or blob still gets its title as text: the source expression turns NULL
  // into '', since joining with NULL would make the whole text NULL.
  const auto rows =
      session.query(std::string("SELECT a.rowid, ") + kSourceColumn + " FROM asset_items a WHERE a.id = ?", {itemId});
  if (rows.empty()) return;
  writeSearchText(session, data::rowInteger(rows[0], 0, "rowid"), data::rowString(rows[0], 1, "stx"),
                  localeOf(options.segmentLocale), options.skipDelete);
}

void refreshAssetSearchText(const data::VaultDbSession& session, std::string_view itemId) {
  const auto rows = session.query(std::string("SELECT a.rowid, ") + kSourceColumn +
                                      " FROM asset_items a WHERE a.id = ? AND a.tat IS NULL AND a.arc IS NULL",
                                  {itemId});
  if (rows.empty()) return;
  writeSearchText(session, data::rowInteger(rows[0], 0, "rowid"), data::rowString(rows[0], 1, "stx"),
                  vaults::getSearchTokenizerLocale(), false);
}

void recomputeSearchTextForTag(const data::VaultDbSession& session, std::string_view tagId) {
  const auto rows = session.query(
      std::string("SELECT a.rowid, ") + kSourceColumn +
          " FROM asset_items a WHERE a.tat IS NULL AND a.arc IS NULL AND a.id IN (SELECT entity_id FROM "
          "vault_tag_assignments WHERE entity_type = 'asset_item' AND tag_id = ?)",
      {tagId});
  // Read once, so the texts of all items in this call are cut in the same locale.
  const std::string locale = vaults::getSearchTokenizerLocale();
  for (const auto& row : rows)
    writeSearchText(session, data::rowInteger(row, 0, "rowid"), data::rowString(row, 1, "stx"), locale, false);
}

// Finds the rowid through asset_items, so it must run before the item's own row is deleted;
// afterwards the subquery gives NULL and nothing is removed.
void deleteItemSearchRow(const data::VaultDbSession& session, std::string_view itemId) {
  session.execute("DELETE FROM asset_items_search_fts WHERE rowid = (SELECT rowid FROM asset_items WHERE id = ?)",
                  {itemId});
}

void rebuildSearchIndex(const data::VaultDbSession& session, const std::optional<std::string>& locale) {
  const std::string loc = localeOf(locale);
  // Emptying the table first also removes rows whose item no longer exists or is no longer live,
  // which the loop below would never reach. It is also why the loop can pass true for skipDelete.
  session.execute("DELETE FROM asset_items_search_fts");
  const auto rows = session.query(std::string("SELECT a.rowid, ") + kSourceColumn +
                                  " FROM asset_items a WHERE a.tat IS NULL AND a.arc IS NULL");
  for (const auto& row : rows)
    writeSearchText(session, data::rowInteger(row, 0, "rowid"), data::rowString(row, 1, "stx"), loc, true);
}

}  // namespace obx::core::assets
