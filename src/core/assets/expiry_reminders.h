// The plain expiry schedules turned into what the screens and the desktop show: the upcoming list,
// the badges' rows, and the reminder jobs handed to the host's scheduled notifications. Only the
// schedule table and record titles are read here, never a payload.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/assets/expiry_dates.h"
#include "core/data/vault_sql_client.h"
#include "core/templates/expiry_schedule_rows.h"

namespace obx::core::assets {

struct UpcomingExpiry {
  std::string assetItemId;
  std::string category;
  std::string title;
  std::string expiryDate;
  bool remindersEnabled = true;
};

inline constexpr int kUpcomingExpiryLimit = 20;

// Reminders on and the date between today and today + maxOffsetDays (local dates, both included).
std::vector<UpcomingExpiry> listUpcomingExpiries(data::VaultSqlClient& sql, const std::string& vaultId,
                                                 int maxOffsetDays, int limit, std::int64_t nowMs);
// Every schedule of a record that is not archived, earliest expiry first.
std::vector<ExpiryScheduleForReminders> listAllExpirySchedules(data::VaultSqlClient& sql, const std::string& vaultId);
std::map<std::string, templates::ExpiryScheduleRow> getExpirySchedulesByIds(data::VaultSqlClient& sql,
                                                                            const std::string& vaultId,
                                                                            const std::vector<std::string>& ids);

// Device preference record for notifications ("obx-expiry-device-notification-prefs").
inline constexpr const char* kExpiryNotificationPrefsKey = "obx-expiry-device-notification-prefs";
struct ExpiryNotificationPrefs {
  bool expiryNotificationsEnabled = false;
  bool backupNotificationsEnabled = false;
  std::string permissionState = "default";  // granted, denied, default or unsupported
  nlohmann::json toJson() const;
};
// Missing, unparsable or non-object text reads as the defaults; a flag is on only when stored as true;
// an unknown permission state is replaced by the current one.
ExpiryNotificationPrefs readExpiryNotificationPrefs(const std::optional<std::string>& stored,
                                                    const std::string& currentPermission);

// The host side of reminders: scheduled desktop notifications keyed by notification id.
class ReminderNotifier {
 public:
  virtual ~ReminderNotifier() = default;
  virtual bool permissionGranted() = 0;
  virtual void schedule(std::uint32_t notificationId, const ExpiryReminderJob& job) = 0;
  virtual void cancel(std::uint32_t notificationId) = 0;
};

struct ExpiryReminderContext {
  data::VaultSqlClient& sql;
  std::function<nlohmann::json(const std::string& vaultId)> vaultMeta;
  std::function<bool()> featureOn;
  std::function<std::optional<std::string>()> readPrefs;
  std::function<std::int64_t()> clock;
  ReminderNotifier* notifier = nullptr;  // none: nothing is scheduled
};

class ExpiryReminderService {
 public:
  explicit ExpiryReminderService(ExpiryReminderContext context) : ctx_(std::move(context)) {}

  // Replaces the vault's reminders as a whole: cancel what this run scheduled, then schedule anew
  // when the feature, the device preference and the permission allow it. Returns the jobs scheduled.
  std::vector<ExpiryReminderJob> rescheduleExpiryReminders(const std::string& vaultId);
  void cancelVaultReminders(const std::string& vaultId);
  // A dismissed notification: its job is forgotten and cancelled.
  void dismissJob(const std::string& jobId);
  std::vector<std::string> knownJobIds() const;
  // The host's scheduled notifications (none until the host provides them; tests record).
  void setNotifier(ReminderNotifier* notifier) { ctx_.notifier = notifier; }
  ReminderNotifier* notifier() const { return ctx_.notifier; }

 private:
  ExpiryReminderContext ctx_;
  std::map<std::string, std::uint32_t> known_;  // job id -> notification id, this run only
};

}  // namespace obx::core::assets
