// The login address normaliser of the duplicate warnings, over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/assets/login_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = obx::core::assets::normalizeLoginUrl(text);
  // Percent-encoding at most triples a byte; normalising the result again must not fail either.
  if (once.size() > size * 3 + 8) __builtin_trap();
  (void)obx::core::assets::normalizeLoginUrl(once);
  return 0;
}
