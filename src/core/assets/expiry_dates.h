// Expiry dates on the device's local calendar: the date rule, whole days between local midnights,
// the badge a record shows, the vault's reminder offsets and the reminder jobs built from the
// schedules. Depends on nothing but the C library's time zone, so the fuzzer can build it alone.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace obx::core::assets {

struct CalendarDate {
  int year = 0;
  int month = 0;
  int day = 0;
  bool operator==(const CalendarDate&) const = default;
};

// Exactly YYYY-MM-DD naming a day that exists; nothing otherwise.
std::optional<CalendarDate> parseIsoCalendarDate(std::string_view text);
// A blank text or a valid date.
bool isValidExpiryDateText(std::string_view text);

// Epoch ms of 00:00 local time on that date (hour given for other times of day).
std::int64_t localDateTimeMs(const CalendarDate& date, int hour = 0);
// The local calendar date of an instant, moved by whole days.
CalendarDate localDateOf(std::int64_t epochMs, int plusDays = 0);
std::string formatIsoDate(const CalendarDate& date);

// (local midnight of the date - local midnight of today) in days, rounded; nothing for an invalid date.
std::optional<int> daysUntilDate(std::string_view dateText, std::int64_t nowMs);

enum class ExpiryBadge { None, Soon, Expired };
// The badge window is fixed at 30 days; it does not follow the reminder offsets.
inline constexpr int kExpirySoonDays = 30;
ExpiryBadge expiryBadgeState(std::string_view dateText, bool remindersEnabled, std::int64_t nowMs);
const char* expiryBadgeName(ExpiryBadge badge);  // "soon", "expired" or "" for none

// Message key and count of the relative text ("Expires today", "Expires in 3 days", ...).
struct RelativeExpiryMessage {
  std::string key;
  int count = 0;
};
std::optional<RelativeExpiryMessage> relativeExpiryMessage(std::string_view dateText, std::int64_t nowMs);

// Reminder offsets: whole days 1..365, distinct, descending, at most five.
inline constexpr int kMaxExpiryOffsets = 5;
std::vector<int> normalizeExpiryReminderOffsets(const nlohmann::json& offsets);
std::vector<int> defaultExpiryReminderOffsets();
// The stored offsets normalised, or the defaults when none are stored.
std::vector<int> currentExpiryReminderOffsets(const nlohmann::json& vaultMeta);
int maxExpiryReminderOffsetDays(const std::vector<int>& offsets);

// One schedule as the reminder rules need it.
struct ExpiryScheduleForReminders {
  std::string assetItemId;
  std::string title;
  std::string expiryDate;
  std::optional<std::string> documentType;
  bool remindersEnabled = true;
};

struct ExpiryReminderJob {
  std::string id;  // vault id ":" record id ":" offset
  std::string vaultId;
  std::string assetItemId;
  std::int64_t fireAt = 0;
  int offsetDays = 0;
  std::string title;
  std::string body;
  std::string kind;  // empty for an expiry reminder; "backup" for the backup reminder of a vault
  bool operator==(const ExpiryReminderJob&) const = default;
};

inline constexpr int kReminderHour = 9;
// 09:00 local on the day `offsetDays` before the expiry; nothing for an invalid date.
std::optional<std::int64_t> reminderFireTime(std::string_view expiryDate, int offsetDays);
std::string reminderNotificationBody(std::string_view documentType, int offsetDays);
// Jobs for every schedule with reminders on and every offset (largest first) whose fire time is
// still ahead of now.
std::vector<ExpiryReminderJob> buildExpiryReminderJobs(const std::string& vaultId,
                                                       const std::vector<ExpiryScheduleForReminders>& schedules,
                                                       const std::vector<int>& offsets, std::int64_t nowMs);
// 32-bit FNV-1a over the UTF-16 code units of the job id (the host's notification id).
std::uint32_t reminderNotificationId(std::string_view jobId);

}  // namespace obx::core::assets
