// A record's row of `asset_expiry_schedules` (read, upsert, delete), and the helpers that keep it in
// step with the record's payload: the expiry date derived from the payload's fields decides whether
// the record has a schedule and for which date. The table's other queries (due reminders, lists)
// belong to the reminder features.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/data/vault_sql_client.h"
#include "core/templates/category_template_repository.h"

namespace obx::core::templates {

struct ExpiryScheduleRow {
  std::string assetItemId;
  std::string category;
  std::string expiryDate;  // YYYY-MM-DD
  std::optional<std::string> documentType;
  bool remindersEnabled = true;
  std::int64_t updatedAt = 0;  // set by the write
  bool operator==(const ExpiryScheduleRow&) const = default;
};

// Told after each change of a record's schedule (the item service passes the event emitters).
struct ExpiryScheduleListener {
  std::function<void(const std::string& vaultId, const std::string& itemId, const std::string& expiryDate)> onUpdated;
  std::function<void(const std::string& vaultId, const std::string& itemId)> onDeleted;
};

class ExpiryScheduleRows {
 public:
  explicit ExpiryScheduleRows(data::VaultSqlClient& client, TemplateClock now = systemTemplateClock());

  std::optional<ExpiryScheduleRow> getExpirySchedule(const std::string& vaultId, const std::string& itemId) const;
  void upsertExpirySchedule(const std::string& vaultId, const ExpiryScheduleRow& row) const;
  // True when a row was deleted.
  bool deleteExpirySchedule(const std::string& vaultId, const std::string& itemId) const;

  // No expiry in the payload: as removeItemExpirySchedule. Otherwise the row is written (reminders:
  // the argument, else the existing row's flag, else on) and onUpdated told the date.
  void syncItemExpirySchedule(const std::string& vaultId, const std::string& itemId, const std::string& category,
                              const nlohmann::json& payload, const ExpiryScheduleListener& listener,
                              std::optional<bool> remindersEnabled = std::nullopt) const;
  void removeItemExpirySchedule(const std::string& vaultId, const std::string& itemId,
                                const ExpiryScheduleListener& listener) const;
  void setItemExpiryRemindersEnabled(const std::string& vaultId, const std::string& itemId, bool enabled,
                                     const ExpiryScheduleListener& listener) const;

 private:
  data::VaultSqlClient& client_;
  TemplateClock now_;
};

}  // namespace obx::core::templates
