// The developer page's view of the modem ("/dev/pxp-audio"): the intermediate stages of an MSG-Audio
// burst, and decodes of captured audio by sliding a window over it, ranked by profile.
//
// Sliding decode: start offsets every quarter second up to 3.5 s, windows of 5.5 s, each fed in pieces
// of at most 4,096 samples to a fresh receiver; the first window that decodes wins. A capture is
// labelled "ultrasonic" or "audible" when one band's peak energy is more than 3 times the other's,
// else "mixed"; the preferred profile is tried first.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/nearby/modem/modem.h"
#include "core/util/bytes.h"

namespace obx::core::nearby {

inline constexpr std::size_t kSlidingStepSamples = 12'000;     // 0.25 s at 48 kHz
inline constexpr std::size_t kSlidingLastOffset = 168'000;     // 3.5 s
inline constexpr std::size_t kSlidingWindowSamples = 264'000;  // 5.5 s
inline constexpr std::size_t kSlidingPieceSamples = 4'096;

// {header (hex), sourceBlockLengths, rsBlocks, convolutionBits, interleaverBits, samples, durationMs}
// of the MSG-Audio burst of `wire` (8..1,536 bytes).
nlohmann::json msgBurstStages(ByteView wire, int profile);

struct SlidingDecode {
  std::string kind;  // "msg" or "phy"
  int profile = 1;
  std::size_t offsetSamples = 0;
  Bytes bytes;  // the wire (msg), or header || fragment || tag (phy)
};

// `samples` at 48 kHz.
std::optional<SlidingDecode> decodeMsgBufferSliding(std::span<const float> samples, int profile);
std::optional<SlidingDecode> decodePhyBufferSliding(std::span<const float> samples, int profile);

// "ultrasonic", "audible" or "mixed" by the peak in-band energy of each profile's band.
std::string captureBandLabel(std::span<const float> samples);

// Every decode of the capture, the preferred profile first: {label, decodes: [{kind, profile,
// offsetMs, hex}]}.
nlohmann::json rankCaptureDecodes(std::span<const float> samples, int preferredProfile);

}  // namespace obx::core::nearby
