// Feeds arbitrary bytes to the reader of a decrypted pre-unlock wire envelope. Refusals must be
// obx::core::Error; an accepted wire carries a non-blank, trimmed link text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/inbox/inbox_codes.h"
#include "core/inbox/local_send_envelope.h"
#include "core/util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::inbox;
  try {
    const PreUnlockWire wire = parsePreUnlockWireText(std::string_view(reinterpret_cast<const char*>(data), size));
    if (wire.rawWire.empty() || wire.rawWire != trimInboxText(wire.rawWire)) std::abort();
    if (wire.urlHash && wire.urlHash->empty()) std::abort();
  } catch (const obx::core::Error&) {
  }
  return 0;
}
