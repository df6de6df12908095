// The expiry date parser and the day arithmetic built on it, over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/assets/expiry_dates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace obx::core::assets;
  if (const auto date = parseIsoCalendarDate(text)) {
    if (formatIsoDate(*date) != text) __builtin_trap();  // a valid date must read back as written
    (void)daysUntilDate(text, 1'765'870'000'000);
    (void)reminderFireTime(text, 365);
  }
  (void)isValidExpiryDateText(text);
  (void)reminderNotificationId(text);
  return 0;
}
