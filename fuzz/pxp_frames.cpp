// Feeds arbitrary bytes to the nearby session's parsers: frames (before and after the handshake),
// HELLO and ACK cores, authenticated controls, chunk envelopes and application payloads. Each must
// either parse or refuse with an Error; what parses must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/nearby/pxp_frame.h"
#include "core/util/error.h"

namespace {

template <typename Body>
void tryParse(Body&& body) {
  try {
    body();
  } catch (const obx::core::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::nearby;
  const obx::ByteView input(data, size);
  const obx::Bytes bytes(data, data + size);
  tryParse([&] {
    const PxpFrame frame = parsePxpFrame(input, size % 2 == 0);
    if (encodePxpFrame(frame) != bytes) std::abort();
  });
  tryParse([&] {
    if (size == kPxpHelloCoreBytes && encodePxpHelloCore(decodePxpHelloCore(input)) != bytes) std::abort();
  });
  tryParse([&] {
    if (size == kPxpAckCoreBytes && encodePxpAckCore(decodePxpAckCore(input)) != bytes) std::abort();
  });
  tryParse([&] {
    if (encodePxpControl(parsePxpControl(input)) != bytes) std::abort();
  });
  tryParse([&] {
    const PxpChunkEnvelope chunk = parsePxpChunkEnvelope(input);
    if (encodePxpChunkEnvelope(chunk.chunkIndex, chunk.chunkCount, chunk.bytes) != bytes) std::abort();
  });
  tryParse([&] {
    const PxpAppPayload payload = decodePxpAppPayload(input);
    if (encodePxpAppPayload(payload.appType, payload.body) != bytes) std::abort();
  });
  return 0;
}
