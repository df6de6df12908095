// Classification of scanned or pasted text including nearby-session QR texts ("OBX-PXP2:"), whose
// bootstrap only this layer can check. Every other text is classified by the link code.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/codec/universal_link.h"
#include "core/nearby/bootstrap.h"

namespace obx::core::nearby {

struct ClassifiedScan {
  codec::ScannedPayload payload;
  std::optional<PxpBootstrap> pxpBootstrap;  // only for kind PxpSession
};

// Never throws: a session text that does not parse (or has expired at `nowMs`) is `unknown`.
ClassifiedScan classifyScannedPayload(std::string_view text, std::int64_t nowMs) noexcept;

}  // namespace obx::core::nearby
