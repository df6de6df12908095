/*
 * Turns a millisecond timestamp into localised date text with ICU. The two public functions share
 * one helper and differ only in the skeleton they pass, which names the fields to show; ICU's
 * pattern generator decides their order and punctuation for the locale.
 */
#include "core/i18n/date_format.h"

#include <memory>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "core/util/error.h"

namespace obx::core::i18n {

namespace {

std::string formatWithSkeleton(std::string_view locale, std::int64_t ms, std::string_view timeZone,
                               const char16_t* skeleton) {
  // ICU reports failure through this one status, and ICU calls given an already failed status do
  // nothing, so it is tested after each step to stop at the first failure.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale icuLocale = icu::Locale::forLanguageTag(std::string(locale), status);
  if (U_FAILURE(status)) throw Error("date_format_failed", "Unsupported locale for dates.");
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(icuLocale, status));
  if (U_FAILURE(status) || !generator) throw Error("date_format_failed", "Unsupported locale for dates.");
  const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
  if (U_FAILURE(status)) throw Error("date_format_failed", "Unsupported locale for dates.");
  icu::SimpleDateFormat format(pattern, icuLocale, status);
  if (U_FAILURE(status)) throw Error("date_format_failed", "Unsupported locale for dates.");
  // An empty zone leaves the default zone that the format was constructed with.
  if (!timeZone.empty()) {
    // The format takes ownership of the new zone, so nothing is deleted here. A string_view need
    // not end in a null, hence the explicit length.
    format.adoptTimeZone(icu::TimeZone::createTimeZone(
        icu::UnicodeString::fromUTF8(icu::StringPiece(timeZone.data(), static_cast<int32_t>(timeZone.size())))));
  }
  icu::UnicodeString out;
  format.format(static_cast<UDate>(ms), out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

}  // namespace

std::string formatShortDate(std::string_view locale, std::int64_t ms, std::string_view timeZone) {
  return formatWithSkeleton(locale, ms, timeZone, u"yMMMd");
}

std::string formatLongDate(std::string_view locale, std::int64_t ms, std::string_view timeZone) {
  return formatWithSkeleton(locale, ms, timeZone, u"yMMMMd");
}

}  // namespace obx::core::i18n
