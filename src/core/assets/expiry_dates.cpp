/*
 * Works out what an expiry date means on the user's own calendar: how many days are left, which
 * badge or message to show and when reminders fire. Dates arrive as YYYY-MM-DD text and pass
 * through one strict parser; text it refuses gives no badge, message or reminder. Instants are
 * milliseconds since 1970, and days are counted between local dates, so results depend on the time
 * zone of the process. The caller passes in the current time. Reminder offsets from the vault's
 * settings are cleaned before use, and each job's text id can be hashed to a number for its
 * notification.
 */
#include "core/assets/expiry_dates.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace obx::core::assets {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Does no checking of its own: the caller must already know that the range lies inside the text
// and holds only digits.
int digitsAt(std::string_view text, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// For example, -1500 ms divides to -1 with a remainder of -500, so the second becomes -2 rather
// than -1.
std::tm localTmOf(std::int64_t epochMs) {
  // Floor division so instants before 1970 land on the right second.
  std::time_t seconds = static_cast<std::time_t>(epochMs / 1000 - (epochMs % 1000 < 0 ? 1 : 0));
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
}

// Appends the code units of one UTF-8 text as UTF-16 to the hash; a malformed byte counts as U+FFFD.
template <typename Sink>
void forEachUtf16Unit(std::string_view text, Sink sink) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (lead < 0x80) {
      cp = lead;
    } else {
      const std::size_t want = lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
      if (want != 0 && i + want <= text.size()) {
        std::uint32_t value = lead & (want == 2 ? 0x1F : want == 3 ? 0x0F : 0x07);
        bool good = true;
        for (std::size_t k = 1; k < want; ++k) {
          const auto cont = static_cast<unsigned char>(text[i + k]);
          if ((cont & 0xC0) != 0x80) {
            good = false;
            break;
          }
          value = (value << 6) | (cont & 0x3F);
        }
        // Refuses a value written with more bytes than it needs. E0 80 AF would decode to 0x2F,
        // below the 0x800 a three-byte form must reach, so cp stays U+FFFD and only one byte is
        // consumed.
        const std::uint32_t minimum = want == 2 ? 0x80 : want == 3 ? 0x800 : 0x10000;
        if (good && value >= minimum && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
          cp = value;
          len = want;
        }
      }
    }
    // Code points above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
    // give D83D and lower ten bits DE00.
    if (cp >= 0x10000) {
      sink(static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      sink(static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      sink(static_cast<std::uint16_t>(cp));
    }
    i += len;
  }
}

}  // namespace

// Accepts exactly ten characters that name a real day, with no blanks around them. "2024-02-29"
// passes and "2023-02-29" does not; 2000 is a leap year and 1900 is not.
std::optional<CalendarDate> parseIsoCalendarDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (!isDigit(text[i])) return std::nullopt;
  const CalendarDate date{digitsAt(text, 0, 4), digitsAt(text, 5, 2), digitsAt(text, 8, 2)};
  if (date.month < 1 || date.month > 12 || date.day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (date.year % 4 == 0 && date.year % 100 != 0) || date.year % 400 == 0;
  if (date.day > kDays[date.month - 1] + (date.month == 2 && leap ? 1 : 0)) return std::nullopt;
  return date;
}

// Blank text is valid because a record need not have an expiry date. The parser itself still
// returns nothing for it, so callers that need a date must not rely on this check alone.
bool isValidExpiryDateText(std::string_view text) {
  const bool blank = std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  return blank || parseIsoCalendarDate(text).has_value();
}

// mktime accepts a day outside the month and carries it over, which reminderFireTime depends on.
std::int64_t localDateTimeMs(const CalendarDate& date, int hour) {
  std::tm parts{};
  parts.tm_year = date.year - 1900;
  parts.tm_mon = date.month - 1;
  parts.tm_mday = date.day;
  parts.tm_hour = hour;
  parts.tm_isdst = -1;  // let the zone's rules decide, also on the days the clocks change
  return static_cast<std::int64_t>(std::mktime(&parts)) * 1000;
}

CalendarDate localDateOf(std::int64_t epochMs, int plusDays) {
  std::tm parts = localTmOf(epochMs);
  if (plusDays != 0) {
    // Noon keeps the day's arithmetic away from the hours a clock change skips or repeats.
    parts.tm_mday += plusDays;
    parts.tm_hour = 12;
    parts.tm_min = parts.tm_sec = 0;
    parts.tm_isdst = -1;
    // Called for its effect on parts, which it rewrites as a real date: January 31 plus one day is
    // read back below as February 1.
    std::mktime(&parts);
  }
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday};
}

std::string formatIsoDate(const CalendarDate& date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
  return text;
}

std::optional<int> daysUntilDate(std::string_view dateText, std::int64_t nowMs) {
  const auto date = parseIsoCalendarDate(dateText);
  if (!date) return std::nullopt;
  const double diff = static_cast<double>(localDateTimeMs(*date) - localDateTimeMs(localDateOf(nowMs)));
  // A local day can last 23 or 25 hours when the clocks change. 82,800,000 ms is 0.96 of a day,
  // which rounds to 1 where truncation would give 0.
  return static_cast<int>(std::lround(diff / static_cast<double>(kDayMs)));
}

ExpiryBadge expiryBadgeState(std::string_view dateText, bool remindersEnabled, std::int64_t nowMs) {
  if (!remindersEnabled) return ExpiryBadge::None;
  const auto days = daysUntilDate(dateText, nowMs);
  if (!days) return ExpiryBadge::None;
  // The expiry day itself is not yet expired; only a date before today is.
  if (*days < 0) return ExpiryBadge::Expired;
  return *days <= kExpirySoonDays ? ExpiryBadge::Soon : ExpiryBadge::None;
}

const char* expiryBadgeName(ExpiryBadge badge) {
  switch (badge) {
    case ExpiryBadge::Soon: return "soon";
    case ExpiryBadge::Expired: return "expired";
    case ExpiryBadge::None: break;
  }
  return "";
}

std::optional<RelativeExpiryMessage> relativeExpiryMessage(std::string_view dateText, std::int64_t nowMs) {
  const auto days = daysUntilDate(dateText, nowMs);
  if (!days) return std::nullopt;
  if (*days == 0) return RelativeExpiryMessage{"expiry.relative.today", 0};
  if (*days > 0) return RelativeExpiryMessage{"expiry.relative.inDays", *days};
  // The sign is turned round because the message already says "ago": -3 is passed on as 3.
  return RelativeExpiryMessage{"expiry.relative.expiredDaysAgo", -*days};
}

// Keeps whole numbers from 1 to 365, each once, largest first. [7, 30, 7, 2.5, "90"] becomes [30,
// 7]: the repeat, the fraction and the string are dropped. Input that is not an array gives an
// empty list.
std::vector<int> normalizeExpiryReminderOffsets(const nlohmann::json& offsets) {
  std::vector<int> result;
  if (!offsets.is_array()) return result;
  for (const auto& value : offsets) {
    if (!value.is_number()) continue;
    const double number = value.get<double>();
    // The range is checked before the cast, since converting a double that does not fit an int is
    // undefined.
    if (!std::isfinite(number) || number != std::floor(number) || number < 1 || number > 365) continue;
    const int days = static_cast<int>(number);
    if (std::find(result.begin(), result.end(), days) == result.end()) result.push_back(days);
  }
  std::sort(result.begin(), result.end(), std::greater<>());
  // The cut follows the descending sort, so the largest offsets, which give the earliest
  // reminders, are the ones kept.
  if (result.size() > kMaxExpiryOffsets) result.resize(kMaxExpiryOffsets);
  return result;
}

std::vector<int> defaultExpiryReminderOffsets() { return {90, 30, 7}; }

std::vector<int> currentExpiryReminderOffsets(const nlohmann::json& vaultMeta) {
  if (!vaultMeta.is_object() || !vaultMeta.contains("expiryReminderOffsetsDays")) return defaultExpiryReminderOffsets();
  auto offsets = normalizeExpiryReminderOffsets(vaultMeta["expiryReminderOffsetsDays"]);
  // A list with nothing usable in it falls back to the defaults as well, so an empty list does not
  // switch reminders off.
  return offsets.empty() ? defaultExpiryReminderOffsets() : offsets;
}

int maxExpiryReminderOffsetDays(const std::vector<int>& offsets) {
  return offsets.empty() ? 90 : *std::max_element(offsets.begin(), offsets.end());
}

std::optional<std::int64_t> reminderFireTime(std::string_view expiryDate, int offsetDays) {
  auto date = parseIsoCalendarDate(expiryDate);
  if (!date) return std::nullopt;
  // The day may become zero or negative: 2024-03-01 less 30 gives day -29, which mktime resolves
  // to January 31.
  date->day -= offsetDays;  // mktime carries the day back over months and years
  return localDateTimeMs(*date, kReminderHour);
}

std::string reminderNotificationBody(std::string_view documentType, int offsetDays) {
  auto begin = documentType.find_first_not_of(" \t\r\n");
  std::string kind = begin == std::string_view::npos
                         ? std::string("Document")
                         : std::string(documentType.substr(begin, documentType.find_last_not_of(" \t\r\n") - begin + 1));
  return kind + (offsetDays == 1 ? " expires in 1 day" : " expires in " + std::to_string(offsetDays) + " days");
}

// Jobs follow the order of the schedules and, within each, run from the largest offset to the
// smallest, so the earliest reminder comes first. A schedule whose date cannot be parsed adds
// none.
std::vector<ExpiryReminderJob> buildExpiryReminderJobs(const std::string& vaultId,
                                                       const std::vector<ExpiryScheduleForReminders>& schedules,
                                                       const std::vector<int>& offsets, std::int64_t nowMs) {
  std::vector<int> ordered = offsets;
  std::sort(ordered.begin(), ordered.end(), std::greater<>());
  std::vector<ExpiryReminderJob> jobs;
  for (const auto& schedule : schedules) {
    if (!schedule.remindersEnabled) continue;
    for (int offset : ordered) {
      const auto fireAt = reminderFireTime(schedule.expiryDate, offset);
      // A reminder whose time has come or gone is dropped rather than sent late.
      if (!fireAt || *fireAt <= nowMs) continue;
      // The id is built from vault, record and offset alone, so building the list again gives the
      // same reminder the same id even if its date or title has changed.
      jobs.push_back({vaultId + ":" + schedule.assetItemId + ":" + std::to_string(offset), vaultId,
                      schedule.assetItemId, *fireAt, offset, schedule.title,
                      reminderNotificationBody(schedule.documentType.value_or(""), offset)});
    }
  }
  return jobs;
}

// FNV-1a over UTF-16 units instead of bytes; the multiplication wraps at 32 bits by design.
// Changing the unit or the constants would give existing jobs other numbers. Two different ids can
// still share one number.
std::uint32_t reminderNotificationId(std::string_view jobId) {
  std::uint32_t hash = 2166136261u;
  forEachUtf16Unit(jobId, [&hash](std::uint16_t unit) {
    hash ^= unit;
    hash *= 16777619u;
  });
  return hash;
}

}  // namespace obx::core::assets
