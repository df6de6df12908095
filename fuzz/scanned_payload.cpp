// Feeds arbitrary text to the scanned-text classifier (links, bare frames, session texts at a fixed
// clock) and to the URL and parameter readers. Nothing may throw; a classified payload's `m` must
// classify the same on its own, and its route and link text must be computable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/codec/universal_link.h"
#include "core/nearby/scanned_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nearby::ClassifiedScan scan = nearby::classifyScannedPayload(text, 1'760'000'000'000);
  const codec::ScannedPayload& payload = scan.payload;
  if (payload.kind != codec::ScannedPayloadKind::Unknown) {
    if (!payload.envelope) std::abort();
    if (payload.kind != codec::ScannedPayloadKind::PxpSession) {
      if (!payload.m || codec::classifyMessageParam(*payload.m).kind != payload.kind) std::abort();
    }
  }
  (void)codec::routeForScannedPayload(payload);
  (void)codec::scannedPayloadLinkText(payload);
  (void)codec::parseLinkUrl(text);
  (void)codec::readFragmentKey(text);
  (void)codec::readFragmentSharePassphrase(text);
  (void)codec::toDeepLinkScheme(text);
  (void)codec::classifyUniversalLinkRoute("/", text);
  return 0;
}
