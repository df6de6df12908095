// The capture side of the audio transport, free of timers and devices: a ring of 96,000 samples
// (two seconds at 48 kHz; writing into a full ring overwrites the oldest sample) drained into the
// modem's receiver 4,096 samples at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "core/nearby/modem/modem.h"
#include "core/util/bytes.h"

namespace obx::core::nearby {

inline constexpr std::size_t kPxpCaptureRingSamples = 96'000;
inline constexpr std::size_t kPxpDrainBlockSamples = 4096;

class PxpCaptureDecoder {
 public:
  PxpCaptureDecoder(int profile, ByteView sid);
  void write(std::span<const float> samples);
  // Everything in the ring through the receiver at `captureRate`: the bursts it completed. Audio
  // the receiver refuses (samples that are not finite) empties the ring and throws PxpError
  // "decode_failed" ("Audio decode failed.").
  std::vector<modem::PhyDecode> drain(double captureRate);
  void clear();
  void resetReceiver();
  std::size_t buffered() const { return size_; }

 private:
  std::vector<float> ring_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
  modem::PxpPhyReceiver receiver_;
};

}  // namespace obx::core::nearby
