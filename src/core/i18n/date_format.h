// Dates as the interface language writes them, through ICU's pattern generator (the same data the
// web platform's Intl.DateTimeFormat reads).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace obx::core::i18n {

// The time `ms` (milliseconds since the epoch) with a short month, numeric day and numeric year
// ("Mar 5, 2024" in English) in `locale`, in `timeZone` (an IANA name; empty: the system's zone).
// Throws obx::core::Error "date_format_failed" when ICU has no formatter for the locale.
std::string formatShortDate(std::string_view locale, std::int64_t ms, std::string_view timeZone = {});
// The same with the month's full name ("March 5, 2024"): Intl's {year: numeric, month: long, day: numeric}.
std::string formatLongDate(std::string_view locale, std::int64_t ms, std::string_view timeZone = {});

}  // namespace obx::core::i18n
