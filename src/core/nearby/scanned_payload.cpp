/*
 * Lets the link code classify the text first, then upgrades the result to a session once the
 * prefix, the QR parse against `nowMs` and the decoded message's action have all passed.
 */
#include "core/nearby/scanned_payload.h"

namespace obx::core::nearby {

ClassifiedScan classifyScannedPayload(std::string_view text, std::int64_t nowMs) noexcept {
  ClassifiedScan result;
  try {
    result.payload = codec::classifyScannedPayload(text);
    const std::string& trimmed = result.payload.raw;
    if (trimmed.substr(0, kPxpSessionQrPrefix.size()) != kPxpSessionQrPrefix) return result;
    ParsedPxpBootstrapQr parsed = parsePxpBootstrapQr(trimmed, nowMs);
    // The session text's frame must also read as a message frame of the session action.
    codec::MessageEnvelope envelope = codec::decodeMessageWire(parsed.wireBytes);
    if (!codec::pxpBootstrapFromPayload(envelope.action, envelope.payload)) return result;
    result.payload.kind = codec::ScannedPayloadKind::PxpSession;
    result.payload.envelope = std::move(envelope);
    result.payload.pxpWireBytes = std::move(parsed.wireBytes);
    result.pxpBootstrap = std::move(parsed.bootstrap);
  } catch (...) {
    // A throw from any step ends here: the kind becomes Unknown and the three optional parts are
    // cleared, so a caller never sees a half-filled session.
    result.payload.kind = codec::ScannedPayloadKind::Unknown;
    result.payload.envelope.reset();
    result.payload.pxpWireBytes.reset();
    result.pxpBootstrap.reset();
  }
  return result;
}

}  // namespace obx::core::nearby
