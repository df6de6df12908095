// Feeds arbitrary text to the readers of a stored inbox preview and bulk progress (rows written by
// another device arrive through sync). Neither may throw; a preview read back must read the same
// when written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/inbox/inbox_codes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::inbox;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto preview = parseInboxPreviewText(text)) {
    if (preview->empty() || parseInboxPreviewText(preview->toJson().dump()) != preview) std::abort();
  }
  if (const auto progress = parseInboxBulkProgressText(text)) {
    if (parseInboxBulkProgress(progress->toJson()) != progress) std::abort();
  }
  return 0;
}
