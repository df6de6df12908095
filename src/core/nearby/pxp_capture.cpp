/*
 * Buffers captured samples in a fixed ring and feeds them, oldest first, to the modem receiver;
 * clear empties only the ring and resetReceiver resets only the receiver.
 */
#include "core/nearby/pxp_capture.h"

#include <algorithm>

#include "core/nearby/pxp_error.h"

namespace obx::core::nearby {

PxpCaptureDecoder::PxpCaptureDecoder(int profile, ByteView sid)
    : ring_(kPxpCaptureRingSamples, 0.0f), receiver_(profile, sid) {}

void PxpCaptureDecoder::write(std::span<const float> samples) {
  for (float s : samples) {
    // In a full ring this lands on the oldest sample, so start_ must move on: with start_ 0 the
    // write goes to index 0 and start_ becomes 1.
    ring_[(start_ + size_) % ring_.size()] = s;
    if (size_ < ring_.size())
      ++size_;
    else
      start_ = (start_ + 1) % ring_.size();
  }
}

std::vector<modem::PhyDecode> PxpCaptureDecoder::drain(double captureRate) {
  std::vector<modem::PhyDecode> decoded;
  std::vector<float> block;
  while (size_ > 0) {
    const std::size_t count = std::min(size_, kPxpDrainBlockSamples);
    block.resize(count);
    for (std::size_t i = 0; i < count; ++i) block[i] = ring_[(start_ + i) % ring_.size()];
    start_ = (start_ + count) % ring_.size();
    size_ -= count;
    try {
      for (auto& burst : receiver_.push(block, captureRate)) decoded.push_back(std::move(burst));
    } catch (const std::exception&) {
      // Bursts decoded earlier in this call are lost with the throw.
      clear();
      throw pxpError("decode_failed", "Audio decode failed.");
    }
  }
  return decoded;
}

void PxpCaptureDecoder::clear() { start_ = size_ = 0; }

void PxpCaptureDecoder::resetReceiver() { receiver_.reset(); }

}  // namespace obx::core::nearby
