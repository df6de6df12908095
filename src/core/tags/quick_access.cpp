/*
 * Stores item pins, tag pins and recent accesses in the vault database and builds the quick-access
 * panel from them. The free functions work on a session handed to them; the service methods open
 * the active vault, call these functions and, for pins and recorded accesses, publish an event
 * once the write has returned. Item and tag pins share the same templates, which differ only by a
 * PinTable and an error type. openActiveVault gets true for changes to pins and for clearing the
 * recent list, and false for reads and for noting an access.
 */
#include "core/tags/quick_access.h"

#include <map>
#include <set>

#include "core/data/row_readers.h"
#include "core/events/emitters.h"
#include "core/i18n/translator.h"
#include "core/util/text_limits.h"
#include "core/vaults/asset_list_query.h"

namespace obx::core::tags {

using platform::SqlArg;
using platform::SqlRow;
using platform::SqlRows;

namespace {

using data::VaultDbSession;

// One pin table: asset_pins (asset_item_id) or vault_tag_pins (tag_id).
struct PinTable {
  // Table and column names cannot be bound as SQL parameters, so these two are pasted into the
  // statement text. They must stay compile-time constants and never come from input.
  const char* table;
  const char* key;
  int64_t limit;
};
constexpr PinTable kItemPins{"asset_pins", "asset_item_id", kMaxPinnedItems};
constexpr PinTable kTagPins{"vault_tag_pins", "tag_id", kMaxPinnedTags};

// Replaces $T$ with the table and $K$ with the key column and copies the rest. With kTagPins,
// "SELECT $K$ FROM $T$" becomes "SELECT tag_id FROM vault_tag_pins". Near the end of the pattern
// compare looks at fewer than three characters and simply does not match.
std::string sql(const PinTable& t, std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 3, "$T$") == 0) {
      out += t.table;
      // The loop's own ++i steps over the third character of the marker.
      i += 2;
    } else if (pattern.compare(i, 3, "$K$") == 0) {
      out += t.key;
      i += 2;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// LimitError is thrown without arguments, so it needs a default constructor; items and tags each
// pass their own type and so keep separate error codes.
template <typename LimitError>
void insertPin(const VaultDbSession& s, const PinTable& t, std::string_view id, int64_t now) {
  const SqlRows count = s.query(sql(t, "SELECT COUNT(*) FROM $T$"));
  if (!count.empty() && count[0].integer(0).value_or(0) >= t.limit) throw LimitError();
  // An existing pin keeps both its position and its pinned_at.
  if (!s.query(sql(t, "SELECT 1 FROM $T$ WHERE $K$ = ?"), {id}).empty()) return;
  // MAX over an empty table is NULL, so the first pin gets -1 + 1 = 0. With positions 1 to 11 in
  // use the next is 12: the gap left by an unpin is not filled, and a position can exceed the
  // number of pins. The aggregate yields one row even for an empty table, so the insert still
  // happens.
  s.execute(sql(t, "INSERT INTO $T$ ($K$, sort_order, pinned_at) SELECT ?, COALESCE(MAX(sort_order), -1) + 1, ? FROM $T$"),
            {id, now});
}

std::vector<std::string> listPins(const VaultDbSession& s, const PinTable& t) {
  std::vector<std::string> out;
  for (const auto row : s.query(sql(t, "SELECT $K$ FROM $T$ ORDER BY sort_order ASC"))) {
    out.push_back(data::rowString(row, 0, t.key));
  }
  return out;
}

template <typename ReorderError>
void reorderPins(const VaultDbSession& s, const PinTable& t, const std::vector<std::string>& ids) {
  const auto current = listPins(s, t);
  const std::set<std::string> currentSet(current.begin(), current.end());
  const std::set<std::string> given(ids.begin(), ids.end());
  // With pins a, b, c, the list a, b fails on its length, a, a, b on the repeated id, and a, b, x
  // on the set comparison. The check comes before the transaction, so a refused order writes
  // nothing.
  if (ids.size() != current.size() || given.size() != ids.size() || given != currentSet) throw ReorderError();
  s.withTransaction([&] {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Positions are rewritten from 0 without gaps, so after reordering n pins the next new one
      // gets n.
      s.execute(sql(t, "UPDATE $T$ SET sort_order = ? WHERE $K$ = ?"), {static_cast<int64_t>(i), ids[i]});
    }
  });
}

}  // namespace

void insertAssetPin(const VaultDbSession& s, std::string_view id, int64_t now) {
  insertPin<PinLimitError>(s, kItemPins, id, now);
}
void deleteAssetPin(const VaultDbSession& s, std::string_view id) {
  s.execute("DELETE FROM asset_pins WHERE asset_item_id = ?", {id});
}
std::vector<std::string> listPinnedItemIds(const VaultDbSession& s) { return listPins(s, kItemPins); }
void reorderAssetPins(const VaultDbSession& s, const std::vector<std::string>& ids) {
  reorderPins<PinReorderError>(s, kItemPins, ids);
}

void insertTagPin(const VaultDbSession& s, std::string_view id, int64_t now) {
  insertPin<TagPinLimitError>(s, kTagPins, id, now);
}
void deleteTagPin(const VaultDbSession& s, std::string_view id) {
  s.execute("DELETE FROM vault_tag_pins WHERE tag_id = ?", {id});
}
bool isTagPinned(const VaultDbSession& s, std::string_view id) {
  return !s.query("SELECT 1 FROM vault_tag_pins WHERE tag_id = ?", {id}).empty();
}
std::vector<std::string> listPinnedTagIds(const VaultDbSession& s) { return listPins(s, kTagPins); }
void reorderTagPins(const VaultDbSession& s, const std::vector<std::string>& ids) {
  reorderPins<TagPinReorderError>(s, kTagPins, ids);
}

RecentTouch touchRecentAccess(const VaultDbSession& s, std::string_view id, int64_t now) {
  RecentTouch out;
  s.withTransaction([&] {
    const SqlRows stored = s.query("SELECT accessed_at FROM asset_recent_access WHERE asset_item_id = ?", {id});
    if (!stored.empty()) {
      const int64_t at = data::rowInteger(stored[0], 0, "accessed_at");
      // An access 29999 ms after the stored one is skipped, one at 30000 ms is recorded. A clock
      // that reads earlier than the stored time gives a negative difference and is skipped too.
      if (now - at < kRecentAccessThrottleMs) {
        out = {false, at};
        // Leaves only the lambda; nothing has been written at this point.
        return;
      }
    }
    // The update keeps the row and its rowid, so among equal times the order below follows the
    // first insertion of each item.
    s.execute(
        "INSERT INTO asset_recent_access (asset_item_id, accessed_at) VALUES (?, ?)"
        " ON CONFLICT(asset_item_id) DO UPDATE SET accessed_at = excluded.accessed_at",
        {id, now});
    // Must sort as listRecentItemIds does, or the trim would drop rows that the list should show.
    // Index 15 is the sixteenth newest row, the first one to go.
    const SqlRows all = s.query("SELECT asset_item_id FROM asset_recent_access ORDER BY accessed_at DESC, rowid DESC");
    for (std::size_t i = static_cast<std::size_t>(kRecentItemsLimit); i < all.size(); ++i) {
      s.execute("DELETE FROM asset_recent_access WHERE asset_item_id = ?", {all[i].arg(0)});
    }
    out = {true, now};
  });
  return out;
}

void deleteRecentAccess(const VaultDbSession& s, std::string_view id) {
  s.execute("DELETE FROM asset_recent_access WHERE asset_item_id = ?", {id});
}

std::vector<std::string> listRecentItemIds(const VaultDbSession& s, int64_t limit) {
  std::vector<std::string> out;
  for (const auto row :
       s.query("SELECT asset_item_id FROM asset_recent_access ORDER BY accessed_at DESC, rowid DESC LIMIT ?", {limit})) {
    out.push_back(data::rowString(row, 0, "asset_item_id"));
  }
  return out;
}

void clearRecentAccess(const VaultDbSession& s) { s.execute("DELETE FROM asset_recent_access"); }

Json QuickAccessLists::toJson() const {
  Json p = Json::array();
  for (const auto& item : pinned) p.push_back(item.toJson());
  Json r = Json::array();
  for (const auto& item : recent) r.push_back(item.toJson());
  return Json{{"pinned", std::move(p)}, {"recent", std::move(r)}, {"pinnedIds", pinnedIds}};
}

namespace {

// Pins and recent accesses name records of the vault: any other id is refused before a write.
void requireAssetItem(const VaultDbSession& s, std::string_view id) {
  requireWellFormedId(id);
  if (s.query("SELECT 1 FROM asset_items WHERE id = ?", {id}).empty())
    throw i18n::catalogueError("asset_not_found", "assets.error.notFound");
}

}  // namespace

void QuickAccessService::pinAssetItem(std::string_view id) {
  auto open = openActiveVault(ctx_, true);
  requireAssetItem(open.session, id);
  try {
    // Only the limit error gets a catalogue text; any other error passes through, and in both
    // cases no event is published.
    insertAssetPin(open.session, id, ctx_.clock());
  } catch (const PinLimitError&) {
    throw i18n::catalogueError("pin_limit", "quickAccess.pinLimit");
  }
  events::emitAssetPinned(ctx_.bus, open.vaultId, Json(std::string(id)));
}

// The id is not looked up first: removing a pin that does not exist deletes no row, and the event
// is still published.
void QuickAccessService::unpinAssetItem(std::string_view id) {
  auto open = openActiveVault(ctx_, true);
  deleteAssetPin(open.session, id);
  events::emitAssetUnpinned(ctx_.bus, open.vaultId, Json(std::string(id)));
}

void QuickAccessService::setItemPinned(std::string_view id, bool pinnedNow) {
  pinnedNow ? unpinAssetItem(id) : pinAssetItem(id);
}

RecentTouch QuickAccessService::noteRecentAccess(std::string_view id) {
  auto open = openActiveVault(ctx_, false);
  requireAssetItem(open.session, id);
  const RecentTouch touch = touchRecentAccess(open.session, id, ctx_.clock());
  if (touch.touched) {
    events::emitAssetRecentAccess(ctx_.bus, open.vaultId, Json(std::string(id)), Json(touch.accessedAt));
  }
  return touch;
}

void QuickAccessService::clearRecentItems() { clearRecentAccess(openActiveVault(ctx_, true).session); }

void QuickAccessService::reorderPinnedItems(const std::vector<std::string>& ids) {
  reorderAssetPins(openActiveVault(ctx_, true).session, ids);
}

void QuickAccessService::pinTag(std::string_view id) {
  auto open = openActiveVault(ctx_, true);
  try {
    insertTagPin(open.session, id, ctx_.clock());
  } catch (const TagPinLimitError&) {
    throw i18n::catalogueError("tag_pin_limit", "tags.pinLimit");
  }
  events::emitVaultTagPinned(ctx_.bus, open.vaultId, Json(std::string(id)));
}

void QuickAccessService::unpinTag(std::string_view id) {
  auto open = openActiveVault(ctx_, true);
  deleteTagPin(open.session, id);
  events::emitVaultTagUnpinned(ctx_.bus, open.vaultId, Json(std::string(id)));
}

void QuickAccessService::setTagPinned(std::string_view id, bool pinnedNow) { pinnedNow ? unpinTag(id) : pinTag(id); }

void QuickAccessService::reorderPinnedTags(const std::vector<std::string>& ids) {
  reorderTagPins(openActiveVault(ctx_, true).session, ids);
}

std::vector<std::string> QuickAccessService::listPinnedTagIdsInVault() {
  return listPinnedTagIds(openActiveVault(ctx_, false).session);
}

// Collects the pinned and recent ids, reads their rows in one query, and then walks the id lists
// again, because the rows come back in no useful order.
QuickAccessLists QuickAccessService::loadQuickAccess(const Json& travelFilter) {
  auto open = openActiveVault(ctx_, false);
  QuickAccessLists out;
  out.pinnedIds = listPinnedItemIds(open.session);
  const std::set<std::string> pinnedSet(out.pinnedIds.begin(), out.pinnedIds.end());
  std::vector<std::string> recentIds;
  // Pinned ids are taken out after the limit was applied, so the list is not refilled: 15 recent
  // items of which 4 are pinned leave 11.
  for (auto& id : listRecentItemIds(open.session)) {
    if (!pinnedSet.count(id)) recentIds.push_back(std::move(id));
  }
  std::vector<std::string> wanted = out.pinnedIds;
  wanted.insert(wanted.end(), recentIds.begin(), recentIds.end());
  // Without any id the query below would have an empty IN list.
  if (wanted.empty()) return out;

  std::vector<SqlArg> args(wanted.begin(), wanted.end());
  std::string marks;
  // One mark for each argument: three ids give "?, ?, ?".
  for (std::size_t i = 0; i < wanted.size(); ++i) marks += i == 0 ? "?" : ", ?";
  std::map<std::string, vaults::AssetListRow> rows;
  // Items that the WHERE clause rejects get no entry in the map. They drop out of both lists
  // below, while their ids remain in pinnedIds.
  for (const auto row : open.session.query(
           "SELECT id, cat, tit, uat FROM asset_items WHERE tat IS NULL AND arc IS NULL AND id IN (" + marks + ")",
           args)) {
    vaults::AssetListRow r;
    r.id = data::rowString(row, 0, "id");
    r.category = data::rowString(row, 1, "cat");
    r.title = data::rowString(row, 2, "tit");
    r.updatedAt = data::rowInteger(row, 3, "uat");
    // The key is copied from r.id before r is moved from, since the pair builds its first member
    // first.
    rows.emplace(r.id, std::move(r));
  }
  std::map<std::string, std::vector<VaultTag>> tagsById;
  // Tags cost a further query, so they are read only in the mode that hides by tag. In other modes
  // the filter is given an empty tag list.
  const bool hidesTags = travelFilter.is_object() && travelFilter.value("filterMode", "") == "hide_tags";
  if (hidesTags) {
    std::vector<std::string> ids;
    for (const auto& [id, row] : rows) ids.push_back(id);
    tagsById = listTagsForEntities(open.session, kEntityAssetItem, ids);
  }
  // Returns null for an item that is not live or that the filter hides, otherwise a pointer into
  // rows, which must not change while the pointer is in use.
  auto visible = [&](const std::string& id) -> const vaults::AssetListRow* {
    auto it = rows.find(id);
    if (it == rows.end()) return nullptr;
    std::vector<std::string> tagIds;
    for (const auto& t : tagsById[id]) tagIds.push_back(t.id);
    if (!travelFilter.is_null() && !vaults::isVisibleInTravelMode(it->second, travelFilter, tagIds)) return nullptr;
    return &it->second;
  };
  // Walking the ids instead of the map, which is sorted by id, preserves the pin order here and
  // the newest-first order below.
  for (const auto& id : out.pinnedIds) {
    if (const auto* row = visible(id)) out.pinned.push_back({row->id, row->category, row->title});
  }
  for (const auto& id : recentIds) {
    if (const auto* row = visible(id)) out.recent.push_back({row->id, row->category, row->title});
  }
  return out;
}

}  // namespace obx::core::tags
