// Feeds arbitrary bytes to the message frame reader. Any input must either decode or fail with a
// WireBinaryError; whatever decodes must encode again and decode to the same envelope. The inbox and
// link helpers run on whatever decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/codec/message_wire.h"
#include "core/codec/universal_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::codec;
  const obx::ByteView input(data, size);
  (void)isPxpSessionWire(input);
  MessageEnvelope decoded;
  try {
    decoded = decodeMessageWire(input);
  } catch (const WireBinaryError&) {
    return 0;
  }
  obx::Bytes again;
  try {
    again = encodeMessageWire(decoded);
  } catch (const WireBinaryError&) {
    // Only a JSON body written back longer than it came (for example "1e5" as "100000.0") may
    // outgrow the frame.
    if (size < 60000) std::abort();
    return 0;
  }
  if (!(decodeMessageWire(again) == decoded)) std::abort();
  try {
    (void)wireEnvelopeToInboxMessage(decoded);
  } catch (const WireBinaryError&) {
  }
  const ScannedPayload link = classifyScannedPayload(buildUniversalLinkFromWire(input, "https://vault.example"));
  if (link.kind != ScannedPayloadKind::Unknown && !link.envelope) std::abort();
  return 0;
}
