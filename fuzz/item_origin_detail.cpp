// An origin's stored detail comes from sync peers: whatever the text, the parser answers an object
// holding only known keys with text values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/assets/origin_detail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto detail = obx::core::assets::parseItemOriginDetail(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!detail.is_object() || detail.size() > 8) std::abort();
  for (const auto& [key, value] : detail.items()) {
    if (!value.is_string()) std::abort();
  }
  return 0;
}
