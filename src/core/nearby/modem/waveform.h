// The shared waveform of every burst: the two audio profiles, the acquisition chirp, OFDM symbols
// (training and pilot-bearing data symbols) and the burst layout
//
//   chirp 3,072 | silence 64 | training x2 | coded header block x2 | coded payload | tail 128
//
// scaled so that the largest absolute sample is 0.25118864 (12 dB below full scale).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/nearby/modem/dsp.h"
#include "core/util/result.h"

namespace obx::core::nearby::modem {

inline constexpr int kSampleRate = 48000;  // PXP_SAMPLE_RATE
inline constexpr std::size_t kChirpSamples = 3072;
inline constexpr std::size_t kChirpGapSamples = 64;
inline constexpr std::size_t kTailSamples = 128;
inline constexpr std::size_t kHeaderCodedBits = 512;
inline constexpr double kBurstPeak = 0.25118864;
inline constexpr double kBinHz = static_cast<double>(kSampleRate) / kFftSize;  // 187.5

struct ProfileSpec {
  int id;
  double chirpStartHz;
  double chirpEndHz;
  std::span<const int> occupiedBins;  // ascending
  std::span<const int> pilotBins;     // ascending, a subset of the occupied bins
  std::span<const int> dataBins;      // ascending, the rest
  std::span<const int> trainingSigns; // +1 / -1 per occupied bin
  std::size_t cyclicPrefix;

  std::size_t symbolSamples() const { return kFftSize + cyclicPrefix; }
  std::size_t headerSymbols() const { return kHeaderCodedBits / dataBins.size(); }
  std::size_t symbolsForBits(std::size_t bits) const { return (bits + dataBins.size() - 1) / dataBins.size(); }
  // Sample offsets from the start of the chirp.
  std::size_t trainingStart() const { return kChirpSamples + kChirpGapSamples; }
  std::size_t headerCopyStart(int copy) const {
    return trainingStart() + 2 * symbolSamples() + static_cast<std::size_t>(copy) * headerSymbols() * symbolSamples();
  }
  std::size_t payloadStart() const { return headerCopyStart(2); }
  std::size_t burstSamples(std::size_t payloadBits) const {
    return payloadStart() + symbolsForBits(payloadBits) * symbolSamples() + kTailSamples;
  }
};

// Profile 1 (high-frequency) or 2 (audible); nullptr for any other value.
const ProfileSpec* profileSpec(int profile);

// The acquisition chirp of the profile (unscaled, peak near 1); with `quadrature`, the same sweep a
// quarter period later (its Hilbert transform), for correlating without regard to carrier phase.
std::vector<float> chirpSamples(const ProfileSpec& profile, bool quadrature = false);

// One OFDM symbol (cyclic prefix then the 256-sample body) carrying `values` on the occupied bins,
// in ascending order; every value is scaled by 64 / sqrt(2 x occupied bins) and mirrored.
std::vector<float> ofdmSymbol(const ProfileSpec& profile, std::span<const double> values);
std::vector<float> trainingSymbol(const ProfileSpec& profile);
// The pilot value of pilot j in data symbol s.
inline double pilotSign(std::size_t j, std::size_t s) { return (j + s) % 2 == 0 ? 1.0 : -1.0; }

// Appends the data symbols carrying `bits` (0 or 1 each), pilot phase counted from s = 0.
void appendCodedBlock(std::vector<float>& out, const ProfileSpec& profile, std::span<const std::uint8_t> bits);

// The whole burst from the 512 coded header bits and the coded payload bits; `amplitudeError` is the
// text for a burst whose peak is zero, subnormal or not finite.
Result<std::vector<float>> assembleBurst(const ProfileSpec& profile, std::span<const std::uint8_t> headerBits,
                                         std::span<const std::uint8_t> payloadBits, const std::string& amplitudeError);

}  // namespace obx::core::nearby::modem
