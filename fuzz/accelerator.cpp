// Accelerator texts come from the page (its global-shortcut service): any text is read or refused,
// and what is read is GTK notation of known modifiers and one key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/accelerator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  obx::Result<std::string> gtk = obx::platform::toGtkAccelerator(text);
  if (gtk) {
    const std::string& out = gtk.value();
    // Only modifier tags and a key name of letters, digits and '_' come out, never empty.
    std::size_t at = 0;
    while (at < out.size() && out[at] == '<') {
      std::size_t close = out.find('>', at);
      if (close == std::string::npos) std::abort();
      at = close + 1;
    }
    if (at == out.size()) std::abort();
    for (; at < out.size(); ++at) {
      const char c = out[at];
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!plain) std::abort();
    }
  }
  return 0;
}
