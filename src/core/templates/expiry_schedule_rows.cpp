/*
 * Stores one expiry schedule per record and keeps it in step with the record's payload. The sync
 * method derives the date first, then either removes the row or merges the reminder flag from the
 * stored row and writes it back. Listeners are called after the database call has returned, so
 * they can rely on the change being made. Each method opens the vault's database for itself, and
 * the write time comes from the injected clock.
 */
#include "core/templates/expiry_schedule_rows.h"

#include "core/data/row_readers.h"
#include "core/templates/field_projection.h"

namespace obx::core::templates {

ExpiryScheduleRows::ExpiryScheduleRows(data::VaultSqlClient& client, TemplateClock now)
    : client_(client), now_(std::move(now)) {}

std::optional<ExpiryScheduleRow> ExpiryScheduleRows::getExpirySchedule(const std::string& vaultId,
                                                                       const std::string& itemId) const {
  auto session = client_.openVaultDb(vaultId);
  // The column order must match the indexes 0 to 5 passed to the row readers below.
  const auto rows = session.query(
      "SELECT asset_item_id, category, expiry_date, document_type, reminders_enabled, updated_at "
      "FROM asset_expiry_schedules WHERE asset_item_id = ?",
      {itemId});
  if (rows.empty()) return std::nullopt;
  const auto row = rows[0];
  return ExpiryScheduleRow{data::rowString(row, 0, "asset_item_id"), data::rowString(row, 1, "category"),
                           data::rowString(row, 2, "expiry_date"),   data::rowOptionalString(row, 3, "document_type"),
                           data::rowInteger(row, 4, "reminders_enabled") != 0, data::rowInteger(row, 5, "updated_at")};
}

void ExpiryScheduleRows::upsertExpirySchedule(const std::string& vaultId, const ExpiryScheduleRow& row) const {
  auto session = client_.openVaultDb(vaultId);
  // The conflict clause makes this both insert and replace, keyed by asset_item_id. A missing
  // document type overwrites an older one with null. The caller's updatedAt is ignored in favour
  // of the clock, and the values follow the column list, where document_type comes last.
  session.execute(
      "INSERT INTO asset_expiry_schedules (asset_item_id, category, expiry_date, reminders_enabled, updated_at, "
      "document_type) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(asset_item_id) DO UPDATE SET category = excluded.category, "
      "expiry_date = excluded.expiry_date, reminders_enabled = excluded.reminders_enabled, "
      "updated_at = excluded.updated_at, document_type = excluded.document_type",
      {row.assetItemId, row.category, row.expiryDate, std::int64_t{row.remindersEnabled ? 1 : 0}, now_(),
       row.documentType});
}

bool ExpiryScheduleRows::deleteExpirySchedule(const std::string& vaultId, const std::string& itemId) const {
  auto session = client_.openVaultDb(vaultId);
  bool deleted = false;
  // The lookup and the delete share a transaction, so the returned flag describes the same state
  // the delete acted on.
  session.withTransaction([&] {
    deleted = !session.query("SELECT 1 FROM asset_expiry_schedules WHERE asset_item_id = ?", {itemId}).empty();
    if (deleted) session.execute("DELETE FROM asset_expiry_schedules WHERE asset_item_id = ?", {itemId});
  });
  return deleted;
}

void ExpiryScheduleRows::syncItemExpirySchedule(const std::string& vaultId, const std::string& itemId,
                                                const std::string& category, const nlohmann::json& payload,
                                                const ExpiryScheduleListener& listener,
                                                std::optional<bool> remindersEnabled) const {
  // A payload whose only expiry text is not a real date also yields nothing here, so an existing
  // schedule is deleted in that case too.
  const auto expiry = deriveItemExpiry(payload);
  if (!expiry) {
    removeItemExpirySchedule(vaultId, itemId, listener);
    return;
  }
  // Read before the upsert, which would otherwise overwrite the stored flag. If reminders were
  // switched off and the payload then moves the date, the row stays off unless the argument says
  // otherwise.
  const auto existing = getExpirySchedule(vaultId, itemId);
  const bool reminders = remindersEnabled.value_or(existing ? existing->remindersEnabled : true);
  upsertExpirySchedule(vaultId, {itemId, category, expiry->expiryDate, expiry->documentType, reminders});
  // Either callback may be left unset; calling an empty std::function would throw.
  if (listener.onUpdated) listener.onUpdated(vaultId, itemId, expiry->expiryDate);
}

void ExpiryScheduleRows::removeItemExpirySchedule(const std::string& vaultId, const std::string& itemId,
                                                  const ExpiryScheduleListener& listener) const {
  // The delete runs first and its result gates the callback, so removing a schedule that does not
  // exist stays silent.
  if (deleteExpirySchedule(vaultId, itemId) && listener.onDeleted) listener.onDeleted(vaultId, itemId);
}

// Changes the flag alone by writing the stored row back. A record without a schedule gets none
// from this call, and the listener hears the unchanged date.
void ExpiryScheduleRows::setItemExpiryRemindersEnabled(const std::string& vaultId, const std::string& itemId,
                                                       bool enabled, const ExpiryScheduleListener& listener) const {
  auto existing = getExpirySchedule(vaultId, itemId);
  if (!existing) return;
  existing->remindersEnabled = enabled;
  upsertExpirySchedule(vaultId, *existing);
  if (listener.onUpdated) listener.onUpdated(vaultId, itemId, existing->expiryDate);
}

}  // namespace obx::core::templates
