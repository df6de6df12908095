// Signal-processing primitives of the modem: the 256-point FFT, the 64-tap Kaiser-windowed sinc used
// both by the resampler and by the receiver's fractional-delay sampling, and the stateful resampler.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/util/result.h"

namespace obx::core::nearby::modem {

using Complex = std::complex<double>;

inline constexpr std::size_t kFftSize = 256;

// In-place radix-2 transform of 256 points. forward: X[k] = sum x[n] e^(-2 pi i k n / 256);
// inverse: x[n] = (1/256) sum X[k] e^(+2 pi i k n / 256).
void fft256(std::array<Complex, kFftSize>& data, bool inverse);

// Windowed sinc: taps at offsets -31..32 around a position, Kaiser window (beta 8.6) over the 64 taps.
inline constexpr int kSincTaps = 64;
inline constexpr int kSincFirstOffset = -31;
inline constexpr double kKaiserBeta = 8.6;
inline constexpr double kSincCutoff = 0.47;  // cycles per input sample, before any decimation factor

// The 64 window values, equal to numpy.kaiser(64, 8.6).
const std::array<double, kSincTaps>& kaiserWindow64();

// Taps for a position `frac` (0 <= frac < 1) past an input sample: tap t weights input sample
// floor(position) + t - 31; `cutoff` in cycles per input sample; normalised to unit sum.
std::array<float, kSincTaps> sincTaps(double frac, double cutoff);

// The same taps precomputed at 1/1024-sample steps of the fraction (the nearest step is used).
class SincTable {
 public:
  static constexpr int kPhases = 1024;
  explicit SincTable(double cutoff);
  const float* taps(double frac) const;
  double cutoff() const { return cutoff_; }
  // The table for the full-band cutoff 0.47, shared by every user.
  static const SincTable& fullBand();

 private:
  double cutoff_;
  std::vector<float> taps_;
};

// Converts a stream from one rate to another, keeping its history across pushes so that a stream
// cut into pieces gives the same output as the whole. Output sample m sits at input position
// m * inRate / outRate. "invalid stateful resampler input" refuses non-finite samples or rates
// (nothing of a refused push is kept).
class StatefulResampler {
 public:
  StatefulResampler(double inRate, double outRate);

  Result<std::vector<float>> push(std::span<const float> samples);
  // Emits the outputs still waiting for future input, taking that input as silence.
  std::vector<float> finish();
  void reset();

  double inRate() const { return inRate_; }
  double outRate() const { return outRate_; }

 private:
  void emitReady(std::vector<float>& out, bool toEnd);

  double inRate_;
  double outRate_;
  double step_;
  const SincTable* table_;
  std::shared_ptr<const SincTable> ownTable_;
  std::vector<float> history_;   // input from history_[0] = absolute input index historyStart_
  std::int64_t historyStart_ = 0;
  std::int64_t inputCount_ = 0;  // input samples received so far
  std::int64_t outputCount_ = 0; // output samples produced so far
};

// One-shot resampling of a whole signal; the output has round(n * toRate / fromRate) samples.
Result<std::vector<float>> resampleSinc64Raw(std::span<const float> samples, double fromRate, double toRate);

}  // namespace obx::core::nearby::modem
