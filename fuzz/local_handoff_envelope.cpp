// Feeds arbitrary bytes to the reader of a decrypted local vault hand-off envelope, as another vault
// of this device (or anyone who could write into a locked vault's inbox) would leave it. Refusals must
// be obx::core::Error; an accepted envelope names one of the two kinds and senders and carries a
// package that passed the package check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/inbox/local_send_envelope.h"
#include "core/util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::inbox;
  try {
    const LocalVaultHandoff handoff =
        parseLocalVaultHandoffText(std::string_view(reinterpret_cast<const char*>(data), size));
    if ((handoff.kind != "text_note" && handoff.kind != "document_file") ||
        (handoff.senderLabel != "receive_hub" && handoff.senderLabel != "send_hub") ||
        handoff.package.schemaVersion != 1) {
      std::abort();
    }
    (void)obx::core::sharing::sharePackageToJson(handoff.package).dump();
  } catch (const obx::core::Error&) {
  }
  return 0;
}
