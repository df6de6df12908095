// Turns fuzz bytes into audio for the modem's receivers. Byte 0 picks the profile (bit 0), whether a
// real burst is laid under the audio (bit 7) and the capture rate (bits 1-2); byte 1 the piece size;
// with a burst, bytes 2-5 give its kind, fragment length and where it starts. The remaining bytes are
// 16-bit samples added on top (so a burst can be damaged anywhere). Every sample is finite.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/nearby/modem/headers.h"
#include "core/nearby/modem/modem.h"

namespace obx::fuzz {

struct ModemAudioInput {
  int profile = 1;
  double captureRate = 48000.0;
  std::size_t piece = 4096;
  std::vector<float> samples;
};

inline ModemAudioInput modemAudioInput(const std::uint8_t* data, std::size_t size, bool msgBurst) {
  using namespace obx::core::nearby::modem;
  ModemAudioInput in;
  if (size < 2) return in;
  in.profile = (data[0] & 1) + 1;
  static constexpr double kRates[] = {48000.0, 44100.0, 16000.0, 96000.0};
  in.captureRate = kRates[(data[0] >> 1) & 3];
  in.piece = 64 + static_cast<std::size_t>(data[1]) * 32;
  std::size_t at = 2;
  if ((data[0] & 0x80) && size >= 6) {
    const std::size_t length = data[3];
    const std::size_t lead = static_cast<std::size_t>(data[4]) * 64;
    std::vector<float> burst;
    if (msgBurst) {
      burst = encodeMsgAudioBurst(Bytes(std::max<std::size_t>(8, length * 6), data[5]), in.profile).samples;
    } else {
      PhyHeaderFields f;
      f.profile = in.profile;
      f.kind = 1 + data[2] % 5;
      f.flags = kFlagLastFragment;
      f.messageId = f.kind >= 4 ? kTurnMessageId : data[5];
      f.sid = Bytes(kSidBytes, data[5]);
      f.fragmentCount = 1;
      f.fragmentLen = f.kind == 1 ? static_cast<int>(std::min<std::size_t>(192, length + 1)) : 0;
      f.frameLen = f.kind == 1 ? f.fragmentLen : 0;
      burst = encodePhyDataBurst(encodePhyHeader(f), Bytes(static_cast<std::size_t>(f.fragmentLen), data[5]), Bytes(16, data[2]), in.profile);
    }
    in.samples.assign(lead, 0.0f);
    in.samples.insert(in.samples.end(), burst.begin(), burst.end());
    in.samples.resize(in.samples.size() + 2000, 0.0f);
    at = 6;
  }
  const std::size_t extra = (size - at) / 2;
  if (in.samples.size() < extra) in.samples.resize(extra, 0.0f);
  for (std::size_t i = 0; i < extra; ++i) {
    const auto raw = static_cast<std::int16_t>(data[at + 2 * i] | (data[at + 2 * i + 1] << 8));
    in.samples[i * in.samples.size() / std::max<std::size_t>(extra, 1)] += static_cast<float>(raw) / 32768.0f;
  }
  return in;
}

}  // namespace obx::fuzz
