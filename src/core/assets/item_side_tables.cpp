/*
 * Reads and writes the rows that hang off an item with parameterised SQL. No function here opens a
 * transaction, so a caller that needs several of these writes to land together must hold one open
 * on the session it passes. Deletes report what they removed, by flag or by list, and single-row
 * reads turn a missing row into an empty optional. Origin details are stored as JSON text and read
 * back with a parse that does not throw.
 */
#include "core/assets/item_side_tables.h"

#include "core/data/row_readers.h"

namespace obx::core::assets {

// A second insert for the same item replaces source and detail but keeps the first created_at:
// written at 10 and again at 20, the row still says 10.
void insertItemOrigin(const data::VaultDbSession& tx, std::string_view itemId, std::string_view source,
                      const nlohmann::json& detail, int64_t now) {
  // Arrays, null and other non-objects are stored as an empty object.
  const std::string detailJson = detail.is_object() ? detail.dump() : std::string("{}");
  tx.execute(
      "INSERT INTO asset_item_origin (item_id, source, source_detail_json, created_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (item_id) DO UPDATE SET source = excluded.source, source_detail_json = excluded.source_detail_json",
      {itemId, source, detailJson, now});
}

std::optional<nlohmann::json> itemOriginDetail(const data::VaultDbSession& session, std::string_view itemId) {
  const auto rows = session.query("SELECT source_detail_json FROM asset_item_origin WHERE item_id = ?", {itemId});
  if (rows.empty()) return std::nullopt;
  // The false argument makes a failed parse yield a discarded value instead of an exception. That
  // value is no object either, so damaged text reads as {} and an empty optional means only that
  // there is no row.
  auto detail = nlohmann::json::parse(data::rowString(rows[0], 0, "source_detail_json"), nullptr, false);
  return detail.is_object() ? detail : nlohmann::json::object();
}

// Changes an existing row only; without one the update matches nothing and no row is created.
void updateItemOriginDetail(const data::VaultDbSession& tx, std::string_view itemId, const nlohmann::json& detail) {
  tx.execute("UPDATE asset_item_origin SET source_detail_json = ? WHERE item_id = ?", {detail.dump(), itemId});
}

bool deleteItemOrigin(const data::VaultDbSession& tx, std::string_view itemId) {
  tx.execute("DELETE FROM asset_item_origin WHERE item_id = ?", {itemId});
  // The count belongs to the statement just run, so nothing may be executed between the two lines.
  return tx.rowsAffected() > 0;
}

std::optional<LiveDraft> liveItemDraft(const data::VaultDbSession& session, std::string_view itemId) {
  const auto rows = session.query(
      "SELECT uat, scheduled_publish_at FROM asset_item_drafts WHERE item_id = ? AND dat IS NULL", {itemId});
  if (rows.empty()) return std::nullopt;
  return LiveDraft{data::rowInteger(rows[0], 0, "uat"), data::rowNullableInteger(rows[0], 1, "scheduled_publish_at")};
}

void markItemDraftDiscarded(const data::VaultDbSession& tx, std::string_view itemId, int64_t at) {
  // The null test on dat keeps the first discard time when a draft is discarded twice.
  tx.execute("UPDATE asset_item_drafts SET dat = ? WHERE item_id = ? AND dat IS NULL", {at, itemId});
}

std::vector<DeletedAttachment> deleteItemAttachmentRows(const data::VaultDbSession& tx, std::string_view itemId) {
  std::vector<DeletedAttachment> ids;
  // Ids and chunk counts have to be collected before the deletes, as the caller needs them to name
  // the blobs: a count of 3 means "<id>.0" to "<id>.2".
  for (const auto& row : tx.query("SELECT id, chunk_count FROM asset_attachments WHERE asset_item_id = ?", {itemId}))
    ids.push_back({data::rowString(row, 0, "id"), data::rowInteger(row, 1, "chunk_count")});
  tx.execute("DELETE FROM attachment_delegations WHERE asset_item_id = ?", {itemId});
  tx.execute("DELETE FROM asset_attachments WHERE asset_item_id = ?", {itemId});
  return ids;
}

void upsertExpirySchedule(const data::VaultDbSession& tx, std::string_view itemId, std::string_view category,
                          std::string_view expiryDate, const std::optional<std::string>& documentType, int64_t now) {
  tx.execute(
      "INSERT INTO asset_expiry_schedules (asset_item_id, category, expiry_date, reminders_enabled, updated_at, "
      "document_type) VALUES (?, ?, ?, 1, ?, ?) ON CONFLICT (asset_item_id) DO UPDATE SET category = "
      "excluded.category, expiry_date = excluded.expiry_date, updated_at = excluded.updated_at, document_type = "
      "excluded.document_type",
      {itemId, category, expiryDate, now, documentType});
}

bool deleteExpirySchedule(const data::VaultDbSession& tx, std::string_view itemId) {
  tx.execute("DELETE FROM asset_expiry_schedules WHERE asset_item_id = ?", {itemId});
  return tx.rowsAffected() > 0;
}

// The query has no ORDER BY, so callers must not rely on the order of the ids.
std::vector<std::string> listExpiryScheduleItemIds(const data::VaultDbSession& session) {
  std::vector<std::string> ids;
  for (const auto& row : session.query("SELECT asset_item_id FROM asset_expiry_schedules"))
    ids.push_back(data::rowString(row, 0, "asset_item_id"));
  return ids;
}

}  // namespace obx::core::assets
