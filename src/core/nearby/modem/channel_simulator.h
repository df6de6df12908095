// A loudspeaker-to-microphone channel for the modem's tests: clock drift, carrier offset, an echo,
// silence around the burst and white noise at a set signal-to-noise ratio, all seeded. Also the
// 16-bit WAV files that the round trip through sox uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <vector>

namespace obx::core::nearby::modem::testing {

struct ChannelConditions {
  // Burst power (mean square over the burst) over white-noise power across the whole 0-24 kHz band.
  double snrDb = std::numeric_limits<double>::infinity();
  double cfoHz = 0.0;
  // The capture clock runs fast by this many parts per million: the burst is longer and higher.
  double driftPpm = 0.0;
  double echoDelayMs = 0.0;
  double echoGain = 0.0;
  std::size_t leadingSilence = 0;
  std::size_t trailingSilence = 4800;
  std::uint32_t seed = 1;
};

std::vector<float> simulateChannel(std::span<const float> burst, const ChannelConditions& conditions);

// A capture at another rate (band-limited interpolation, independent of the modem's resampler).
std::vector<float> captureAtRate(std::span<const float> samples48k, double rate);

// Overwrites [from, from + count) with white noise of the same power as the whole burst.
void damage(std::vector<float>& samples, std::size_t from, std::size_t count, std::uint32_t seed);

void writeWav16(const std::filesystem::path& path, std::span<const float> samples, int rate);
// Returns the samples and sets `rate`; throws std::runtime_error on anything but 16-bit mono PCM.
std::vector<float> readWav16(const std::filesystem::path& path, int& rate);

}  // namespace obx::core::nearby::modem::testing
