/*
 * Stores and reads item drafts, one row per item, and works out the state of a draft from its
 * schedule. Reads share one column list and one row reader and see only rows whose `dat` is null,
 * so a retired draft looks the same as a missing one. The functions open no transaction
 * themselves; a caller that needs several writes to hold together wraps them. Times are passed in,
 * never read from a clock here.
 */
#include "core/assets/item_drafts.h"

#include "core/data/row_readers.h"

namespace obx::core::assets {

namespace {

using data::VaultDbSession;
using platform::SqlArg;
using platform::SqlRow;
using platform::SqlRows;

// The order is fixed by readDraft, which reads by position; a new column has to be added at the
// same place in both.
constexpr const char* kDraftColumns =
    "item_id, cat, tit, enc, iv, payload_cek_wrap_ciphertext, payload_cek_wrap_iv, uat, scheduled_publish_at, dat";

// Fills the struct by position, so the values must also follow the member order of AssetItemDraft.
AssetItemDraft readDraft(const SqlRow& row) {
  return {data::rowString(row, 0, "item_id"),
          data::rowString(row, 1, "cat"),
          data::rowString(row, 2, "tit"),
          data::rowString(row, 3, "enc"),
          data::rowString(row, 4, "iv"),
          data::rowOptionalString(row, 5, "payload_cek_wrap_ciphertext"),
          data::rowOptionalString(row, 6, "payload_cek_wrap_iv"),
          data::rowInteger(row, 7, "uat"),
          data::rowNullableInteger(row, 8, "scheduled_publish_at"),
          data::rowNullableInteger(row, 9, "dat")};
}

std::vector<AssetItemDraft> readDrafts(const SqlRows& rows) {
  std::vector<AssetItemDraft> out;
  for (const auto row : rows) out.push_back(readDraft(row));
  return out;
}

}  // namespace

bool isItemDraftDue(const AssetItemDraft& draft, int64_t now) {
  return draft.scheduledPublishAt && now >= *draft.scheduledPublishAt;
}

std::string itemDraftState(const AssetItemDraft& draft, int64_t now) {
  if (!draft.scheduledPublishAt) return "draft";
  return isItemDraftDue(draft, now) ? "ready" : "scheduled";
}

std::optional<AssetItemDraft> getItemDraft(const VaultDbSession& s, std::string_view itemId) {
  const SqlRows rows = s.query(
      std::string("SELECT ") + kDraftColumns + " FROM asset_item_drafts WHERE item_id = ? AND dat IS NULL", {itemId});
  if (rows.empty()) return std::nullopt;
  return readDraft(rows[0]);
}

// The draft's discardedAt is not looked at: `dat` is written as null on insert and on conflict, so
// whatever is saved here is live afterwards.
void upsertItemDraft(const VaultDbSession& s, const AssetItemDraft& d) {
  s.execute(
      "INSERT INTO asset_item_drafts (item_id, cat, tit, enc, iv, payload_cek_wrap_ciphertext, payload_cek_wrap_iv, uat,"
      " scheduled_publish_at, dat) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL)"
      " ON CONFLICT(item_id) DO UPDATE SET cat = excluded.cat, tit = excluded.tit, enc = excluded.enc, iv = excluded.iv,"
      " payload_cek_wrap_ciphertext = excluded.payload_cek_wrap_ciphertext,"
      " payload_cek_wrap_iv = excluded.payload_cek_wrap_iv, uat = excluded.uat,"
      " scheduled_publish_at = excluded.scheduled_publish_at, dat = NULL",
      {d.itemId, d.category, d.title, d.encryptedPayload, d.iv, SqlArg(d.payloadCekWrapCiphertext),
       SqlArg(d.payloadCekWrapIv), d.updatedAt, SqlArg(d.scheduledPublishAt)});
}

// Leaves `uat` and the sealed content in place. A row already retired takes the new time, and an
// id without a row changes nothing.
void discardItemDraft(const VaultDbSession& s, std::string_view itemId, int64_t at) {
  s.execute("UPDATE asset_item_drafts SET dat = ?, scheduled_publish_at = NULL WHERE item_id = ?", {at, itemId});
}

std::vector<AssetItemDraft> listItemDrafts(const VaultDbSession& s) {
  return readDrafts(
      s.query(std::string("SELECT ") + kDraftColumns + " FROM asset_item_drafts WHERE dat IS NULL ORDER BY uat DESC"));
}

// The bound is strict: a watermark of 100 skips a draft updated at 100 and returns one at 101.
// Oldest first, and retired drafts do not appear.
std::vector<AssetItemDraft> listItemDraftsUpdatedSince(const VaultDbSession& s, int64_t watermark) {
  return readDrafts(s.query(std::string("SELECT ") + kDraftColumns +
                                " FROM asset_item_drafts WHERE dat IS NULL AND uat > ? ORDER BY uat ASC",
                            {watermark}));
}

std::map<std::string, std::string> getItemDraftStates(const VaultDbSession& s, const std::vector<std::string>& itemIds,
                                                      int64_t now) {
  std::map<std::string, std::string> out;
  if (itemIds.empty()) return out;
  std::string marks;
  // One placeholder per id, so three ids give "?, ?, ?"; the ids themselves are bound as arguments
  // and never become part of the SQL text.
  for (std::size_t i = 0; i < itemIds.size(); ++i) marks += i == 0 ? "?" : ", ?";
  const std::vector<SqlArg> args(itemIds.begin(), itemIds.end());
  for (const auto& draft : readDrafts(s.query(std::string("SELECT ") + kDraftColumns +
                                                  " FROM asset_item_drafts WHERE dat IS NULL AND item_id IN (" + marks +
                                                  ")",
                                              args))) {
    // Items without a live draft get no entry, so callers must look ids up rather than expect each
    // one to be present.
    out[draft.itemId] = itemDraftState(draft, now);
  }
  return out;
}

}  // namespace obx::core::assets
