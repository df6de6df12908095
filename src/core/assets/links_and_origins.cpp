/*
 * Stores links and origins through SQL on the caller's session and turns rows back into structs.
 * Link writes sort the two ids first, so a pair has one stored form and a lookup needs to test
 * only one order. Local inserts return the link already stored for a pair, while the sync upserts
 * compare creation times and let only a later row replace a stored one. The date helper at the end
 * stands apart from the database code.
 */
#include "core/assets/links_and_origins.h"

#include <ctime>

#include "core/assets/origin_detail.h"
#include "core/data/row_readers.h"
#include "core/util/error.h"

namespace obx::core::assets {

namespace {

using data::VaultDbSession;
using platform::SqlRow;
using platform::SqlRows;

// The readers below fetch columns by position, so this order must match the indexes in readLink,
// and the next list those in readOrigin.
constexpr const char* kLinkColumns = "id, source_item_id, target_item_id, created_at";
constexpr const char* kOriginColumns = "item_id, source, source_detail_json, created_at";

AssetItemLink readLink(const SqlRow& row) {
  return {data::rowString(row, 0, "id"), data::rowString(row, 1, "source_item_id"),
          data::rowString(row, 2, "target_item_id"), data::rowInteger(row, 3, "created_at")};
}

std::vector<AssetItemLink> readLinks(const SqlRows& rows) {
  std::vector<AssetItemLink> out;
  for (const auto row : rows) out.push_back(readLink(row));
  return out;
}

// The detail goes through parseItemOriginDetail, which keeps only the texts it knows, so a row
// with damaged JSON can still be listed.
AssetItemOrigin readOrigin(const SqlRow& row) {
  return {data::rowString(row, 0, "item_id"), data::rowString(row, 1, "source"),
          parseItemOriginDetail(data::rowString(row, 2, "source_detail_json")), data::rowInteger(row, 3, "created_at")};
}

std::vector<AssetItemOrigin> readOrigins(const SqlRows& rows) {
  std::vector<AssetItemOrigin> out;
  for (const auto row : rows) out.push_back(readOrigin(row));
  return out;
}

}  // namespace

nlohmann::json AssetItemLink::toJson() const {
  return {{"id", id}, {"sourceItemId", sourceItemId}, {"targetItemId", targetItemId}, {"createdAt", createdAt}};
}

nlohmann::json AssetItemOrigin::toJson() const {
  return {{"itemId", itemId}, {"source", source}, {"detail", detail}, {"createdAt", createdAt}};
}

// Compares the ids as plain text: ("b", "a") gives {"a", "b"}. Every lookup and write of a pair
// has to use this order, or the same link could be stored twice.
std::pair<std::string, std::string> orderedLinkPair(std::string_view a, std::string_view b) {
  if (b < a) return {std::string(b), std::string(a)};
  return {std::string(a), std::string(b)};
}

std::optional<AssetItemLink> getItemLink(const VaultDbSession& s, std::string_view id) {
  const auto rows = s.query(std::string("SELECT ") + kLinkColumns + " FROM asset_item_links WHERE id = ?", {id});
  if (rows.empty()) return std::nullopt;
  return readLink(rows[0]);
}

std::optional<AssetItemLink> findItemLinkBetween(const VaultDbSession& s, std::string_view a, std::string_view b) {
  if (a == b) return std::nullopt;
  const auto [first, second] = orderedLinkPair(a, b);
  const auto rows = s.query(std::string("SELECT ") + kLinkColumns +
                                " FROM asset_item_links WHERE source_item_id = ? AND target_item_id = ?",
                            {first, second});
  if (rows.empty()) return std::nullopt;
  return readLink(rows[0]);
}

AssetItemLink insertItemLink(const VaultDbSession& s, const AssetItemLink& link) {
  // This test must come first, because findItemLinkBetween answers nothing for equal ids and the
  // self link would go on to the insert.
  if (link.sourceItemId == link.targetItemId) throw Error("link_to_self", "Cannot link an item to itself.");
  // The existing link comes back with its own id and time. With l1 stored for a and b, inserting
  // l2 for the same pair returns l1, so callers must use the returned id, not the one they passed.
  if (auto existing = findItemLinkBetween(s, link.sourceItemId, link.targetItemId)) return *existing;
  const auto [first, second] = orderedLinkPair(link.sourceItemId, link.targetItemId);
  AssetItemLink stored{link.id, first, second, link.createdAt};
  s.execute("INSERT INTO asset_item_links (id, source_item_id, target_item_id, created_at) VALUES (?, ?, ?, ?)",
            {stored.id, stored.sourceItemId, stored.targetItemId, stored.createdAt});
  return stored;
}

bool deleteItemLink(const VaultDbSession& s, std::string_view id) {
  s.execute("DELETE FROM asset_item_links WHERE id = ?", {id});
  return s.rowsAffected() > 0;
}

int64_t countItemLinksOfItem(const VaultDbSession& s, std::string_view itemId) {
  // The numbered parameter ?1 lets one bound id serve both columns, since the item may stand on
  // either side of the pair.
  const auto rows =
      s.query("SELECT COUNT(*) FROM asset_item_links WHERE source_item_id = ?1 OR target_item_id = ?1", {itemId});
  return rows.empty() ? 0 : rows[0].integer(0).value_or(0);
}

// Links made in the same millisecond are ordered by rowid, which keeps the listing stable.
std::vector<AssetItemLink> listItemLinksOfItem(const VaultDbSession& s, std::string_view itemId) {
  return readLinks(s.query(std::string("SELECT ") + kLinkColumns +
                               " FROM asset_item_links WHERE source_item_id = ?1 OR target_item_id = ?1"
                               " ORDER BY created_at ASC, rowid ASC",
                           {itemId}));
}

std::vector<AssetItemLink> listItemLinks(const VaultDbSession& s) {
  return readLinks(
      s.query(std::string("SELECT ") + kLinkColumns + " FROM asset_item_links ORDER BY created_at ASC, rowid ASC"));
}

// The comparison is strict: with a watermark of 10, a link created at 10 is left out and one at 11
// is returned.
std::vector<AssetItemLink> listItemLinksSince(const VaultDbSession& s, int64_t watermark) {
  return readLinks(s.query(std::string("SELECT ") + kLinkColumns +
                               " FROM asset_item_links WHERE created_at > ? ORDER BY created_at ASC, rowid ASC",
                           {watermark}));
}

void upsertItemLinkFromSync(const VaultDbSession& s, const AssetItemLink& link) {
  if (link.sourceItemId == link.targetItemId) return;
  // The pair must be sorted before the insert, as the uniqueness conflict only sees the two
  // columns in their stored order. With l1 stored for a and b at 10, an incoming l1 for c and a at
  // 50 becomes a and c at 50, while the same row at 5 changes nothing.
  const auto [first, second] = orderedLinkPair(link.sourceItemId, link.targetItemId);
  // The pair's uniqueness is the second conflict: a second id for a stored pair changes nothing.
  s.execute(
      "INSERT INTO asset_item_links (id, source_item_id, target_item_id, created_at) VALUES (?1, ?2, ?3, ?4)"
      " ON CONFLICT(id) DO UPDATE SET source_item_id = excluded.source_item_id,"
      " target_item_id = excluded.target_item_id, created_at = excluded.created_at"
      " WHERE excluded.created_at > asset_item_links.created_at"
      " ON CONFLICT DO NOTHING",
      {link.id, first, second, link.createdAt});
}

std::optional<AssetItemOrigin> getItemOrigin(const VaultDbSession& s, std::string_view itemId) {
  const auto rows =
      s.query(std::string("SELECT ") + kOriginColumns + " FROM asset_item_origin WHERE item_id = ?", {itemId});
  if (rows.empty()) return std::nullopt;
  return readOrigin(rows[0]);
}

// The fallback is built in memory and no row is written, so getItemOrigin still answers nothing
// for the item afterwards.
AssetItemOrigin getItemOriginOrManual(const VaultDbSession& s, std::string_view itemId) {
  if (auto origin = getItemOrigin(s, itemId)) return *origin;
  return AssetItemOrigin{std::string(itemId), "manual", nlohmann::json::object(), 0};
}

std::vector<AssetItemOrigin> listItemOrigins(const VaultDbSession& s) {
  return readOrigins(
      s.query(std::string("SELECT ") + kOriginColumns + " FROM asset_item_origin ORDER BY created_at ASC, rowid ASC"));
}

std::vector<AssetItemOrigin> listItemOriginsSince(const VaultDbSession& s, int64_t watermark) {
  return readOrigins(s.query(std::string("SELECT ") + kOriginColumns +
                                 " FROM asset_item_origin WHERE created_at > ? ORDER BY created_at ASC, rowid ASC",
                             {watermark}));
}

// Unlike insertItemOrigin, this also replaces created_at, and only when the incoming time is
// later. An equal time keeps the stored row, so receiving the same row again is harmless.
void upsertItemOriginFromSync(const VaultDbSession& s, const AssetItemOrigin& origin) {
  s.execute(
      "INSERT INTO asset_item_origin (item_id, source, source_detail_json, created_at) VALUES (?, ?, ?, ?)"
      " ON CONFLICT(item_id) DO UPDATE SET source = excluded.source, source_detail_json = excluded.source_detail_json,"
      " created_at = excluded.created_at WHERE excluded.created_at > asset_item_origin.created_at",
      {origin.itemId, origin.source, origin.detail.dump(), origin.createdAt});
}

std::optional<std::string> findItemOriginForInboxMessage(const VaultDbSession& s, std::string_view messageId) {
  // json_extract raises an error on malformed text, so json_valid screens each row and one damaged
  // detail does not fail the whole lookup. If several items carry the message id, any one of them
  // may be returned.
  const auto rows = s.query(
      "SELECT item_id FROM asset_item_origin WHERE source = 'inbox_accept'"
      " AND json_valid(source_detail_json) AND json_extract(source_detail_json, '$.inboxMessageId') = ? LIMIT 1",
      {messageId});
  if (rows.empty()) return std::nullopt;
  return data::rowString(rows[0], 0, "item_id");
}

// Lets mktime turn the local date into a time and then checks that it left the date alone. mktime
// accepts impossible dates by rolling them over: 30 February 2024 becomes 1 March, the day no
// longer matches, and the function throws.
int64_t localMidnightMs(int year, int month, int day) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2024 is year 124 and month 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = -1;  // let the zone's rules decide, so days of a clock change come out right
  // mktime overwrites its argument with the normalised date, so the requested one is copied for
  // the comparison.
  std::tm asked = tm;
  const std::time_t t = std::mktime(&tm);
  // The hour is not compared, so a day whose first moment is 01:00 is accepted.
  if (t == static_cast<std::time_t>(-1) || month < 1 || month > 12 || tm.tm_mday != asked.tm_mday ||
      tm.tm_mon != asked.tm_mon || tm.tm_year != asked.tm_year) {
    throw Error("invalid_date", "Not a calendar date.");
  }
  // A zone whose clock jumps over midnight makes that day begin later: mktime moves forward.
  return static_cast<int64_t>(t) * 1000;
}

}  // namespace obx::core::assets
