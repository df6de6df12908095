/*
 * Provides the FFT, the sinc kernel and the resampler built on it. fft256 works from one shared
 * table of twiddles and bit-reversed indices, built on first use. The resampler is driven by
 * counters: push appends input to a history, emitReady turns each output's position into 64
 * products with a row of a SincTable, and finish runs the same loop with silence as the future.
 * resampleSinc64Raw is one push followed by one finish, so streamed and whole signals take the
 * same path.
 */
#include "core/nearby/modem/dsp.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace obx::core::nearby::modem {

namespace {

// Holds half a turn of e^(-2 pi i k / 256), which is enough for each stage, and the index with its
// 8 bits mirrored: 1 maps to 128, 3 to 192. The bit count 8 and the uint8_t entries are tied to
// kFftSize being 256.
struct FftTables {
  std::array<Complex, kFftSize / 2> twiddle{};
  std::array<std::uint8_t, kFftSize> reversed{};
  FftTables() {
    for (std::size_t k = 0; k < kFftSize / 2; ++k) {
      twiddle[k] = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k) / kFftSize);
    }
    for (std::size_t i = 0; i < kFftSize; ++i) {
      std::size_t r = 0;
      for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
      reversed[i] = static_cast<std::uint8_t>(r);
    }
  }
};

const FftTables& fftTables() {
  static const FftTables tables;
  return tables;
}

// Modified Bessel function of the first kind, order 0 (power series; converges fast for beta < 20).
double besselI0(double x) {
  // Term k is q^k / (k!)^2, obtained from the term before it. The loop ends once a term is too
  // small to change a double sum.
  double sum = 1.0;
  double term = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 60; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// The bounds also keep step_, the quotient of two such rates, between 0.001 and 1000.
bool validRate(double rate) { return std::isfinite(rate) && rate >= 1000.0 && rate <= 1'000'000.0; }

}  // namespace

void fft256(std::array<Complex, kFftSize>& data, bool inverse) {
  const FftTables& t = fftTables();
  for (std::size_t i = 0; i < kFftSize; ++i) {
    // Swapping only when i is the smaller index exchanges each pair once; without the test the
    // second visit would undo the first.
    if (i < t.reversed[i]) std::swap(data[i], data[t.reversed[i]]);
  }
  for (std::size_t len = 2; len <= kFftSize; len <<= 1) {
    const std::size_t half = len / 2;
    // Shorter stages step through the 256-point table. For len 8 the stride is 32, so the four
    // butterflies use entries 0, 32, 64 and 96.
    const std::size_t stride = kFftSize / len;
    for (std::size_t start = 0; start < kFftSize; start += len) {
      for (std::size_t k = 0; k < half; ++k) {
        const Complex w = inverse ? std::conj(t.twiddle[k * stride]) : t.twiddle[k * stride];
        const Complex odd = data[start + k + half] * w;
        data[start + k + half] = data[start + k] - odd;
        data[start + k] += odd;
      }
    }
  }
  if (inverse) {
    for (Complex& v : data) v /= static_cast<double>(kFftSize);
  }
}

const std::array<double, kSincTaps>& kaiserWindow64() {
  static const std::array<double, kSincTaps> window = [] {
    std::array<double, kSincTaps> w{};
    const double alpha = (kSincTaps - 1) / 2.0;
    const double norm = besselI0(kKaiserBeta);
    for (int n = 0; n < kSincTaps; ++n) {
      // alpha is 31.5, so r runs from -1 to 1 symmetrically. The max below keeps a rounding error
      // at the ends from putting a negative number under the root.
      const double r = (n - alpha) / alpha;
      w[n] = besselI0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
    }
    return w;
  }();
  return window;
}

std::array<float, kSincTaps> sincTaps(double frac, double cutoff) {
  const auto& window = kaiserWindow64();
  std::array<double, kSincTaps> taps{};
  double sum = 0.0;
  for (int t = 0; t < kSincTaps; ++t) {
    const double x = static_cast<double>(t + kSincFirstOffset) - frac;
    // At distance zero the quotient would be 0/0, so its limit 2 * cutoff is used. With frac 0
    // this happens at t = 31.
    const double sinc = std::abs(x) < 1e-12 ? 2.0 * cutoff : std::sin(2.0 * std::numbers::pi * cutoff * x) / (std::numbers::pi * x);
    taps[t] = sinc * window[t];
    sum += taps[t];
  }
  std::array<float, kSincTaps> out{};
  // Dividing by the sum gives a constant signal the same gain, 1, at each fraction; otherwise the
  // level would ripple with the position.
  for (int t = 0; t < kSincTaps; ++t) out[t] = static_cast<float>(taps[t] / sum);
  return out;
}

// There is one row more than kPhases because the nearest step can be a whole sample: 0.9996 * 1024
// = 1023.59 rounds to row 1024.
SincTable::SincTable(double cutoff) : cutoff_(cutoff), taps_(static_cast<std::size_t>(kPhases + 1) * kSincTaps) {
  for (int p = 0; p <= kPhases; ++p) {
    const auto row = sincTaps(static_cast<double>(p) / kPhases, cutoff);
    std::copy(row.begin(), row.end(), taps_.begin() + static_cast<std::ptrdiff_t>(p) * kSincTaps);
  }
}

const float* SincTable::taps(double frac) const {
  const auto phase = std::clamp(static_cast<int>(std::lround(frac * kPhases)), 0, kPhases);
  return taps_.data() + static_cast<std::ptrdiff_t>(phase) * kSincTaps;
}

const SincTable& SincTable::fullBand() {
  static const SincTable table(kSincCutoff);
  return table;
}

StatefulResampler::StatefulResampler(double inRate, double outRate)
    : inRate_(inRate), outRate_(outRate), step_(inRate / outRate), table_(&SincTable::fullBand()) {
  // When the rate goes down, the cutoff must shrink with it or tones above the new band would
  // alias. From 48000 to 24000 it becomes 0.235 cycles per input sample. Invalid rates are not
  // reported here: push refuses them and finish returns nothing.
  if (validRate(inRate) && validRate(outRate) && outRate < inRate) {
    ownTable_ = std::make_shared<const SincTable>(kSincCutoff * outRate / inRate);
    table_ = ownTable_.get();
  }
  reset();
}

void StatefulResampler::reset() {
  // Silence before the first sample, so the first outputs see a full window.
  history_.assign(static_cast<std::size_t>(-kSincFirstOffset), 0.0f);
  // The 31 zeros take absolute indices -31 to -1, so the first real sample lands at index 0.
  historyStart_ = kSincFirstOffset;
  inputCount_ = 0;
  outputCount_ = 0;
}

void StatefulResampler::emitReady(std::vector<float>& out, bool toEnd) {
  const std::int64_t lastNeededOffset = kSincTaps + kSincFirstOffset - 1;  // +32
  const std::int64_t available = historyStart_ + static_cast<std::int64_t>(history_.size());
  for (;;) {
    // Computed from the output counter rather than by adding step_ repeatedly, so rounding does
    // not build up and the way the input was cut has no influence.
    const double position = static_cast<double>(outputCount_) * step_;
    if (toEnd && position >= static_cast<double>(inputCount_)) break;
    const auto base = static_cast<std::int64_t>(std::floor(position));
    // The last tap reads base + 32. After 100 input samples, available is 100 and base 67 is the
    // last that can be served.
    if (!toEnd && base + lastNeededOffset >= available) break;
    const float* taps = table_->taps(position - static_cast<double>(base));
    double acc = 0.0;
    for (int t = 0; t < kSincTaps; ++t) {
      const std::int64_t index = base + kSincFirstOffset + t - historyStart_;
      // Taps past the newest sample contribute nothing, which is how toEnd treats the future as
      // silence.
      if (index >= 0 && index < static_cast<std::int64_t>(history_.size())) acc += taps[t] * history_[static_cast<std::size_t>(index)];
    }
    out.push_back(static_cast<float>(acc));
    ++outputCount_;
  }
  // Keep only what the next output still needs.
  const auto nextBase = static_cast<std::int64_t>(std::floor(static_cast<double>(outputCount_) * step_));
  // With a large step the next window may begin beyond all held input. The minimum then drops just
  // what is there, and historyStart_ stays true for the samples still to come.
  const std::int64_t drop = std::min<std::int64_t>(nextBase + kSincFirstOffset - historyStart_, static_cast<std::int64_t>(history_.size()));
  if (drop > 0) {
    history_.erase(history_.begin(), history_.begin() + drop);
    historyStart_ += drop;
  }
}

Result<std::vector<float>> StatefulResampler::push(std::span<const float> samples) {
  if (!validRate(inRate_) || !validRate(outRate_)) return fail("invalid stateful resampler input");
  // The whole span is checked before any of it is appended, since a single NaN in the history
  // would spoil each output whose window covers it.
  for (float v : samples) {
    if (!std::isfinite(v)) return fail("invalid stateful resampler input");
  }
  history_.insert(history_.end(), samples.begin(), samples.end());
  inputCount_ += static_cast<std::int64_t>(samples.size());
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<double>(samples.size()) / step_) + 2);
  emitReady(out, false);
  return out;
}

// The outputs emitted here count as produced, so a later push does not recompute them with real
// samples. Call reset() before starting another signal.
std::vector<float> StatefulResampler::finish() {
  std::vector<float> out;
  if (validRate(inRate_) && validRate(outRate_)) emitReady(out, true);
  return out;
}

Result<std::vector<float>> resampleSinc64Raw(std::span<const float> samples, double fromRate, double toRate) {
  StatefulResampler resampler(fromRate, toRate);
  auto head = resampler.push(samples);
  if (!head.ok()) return head;
  std::vector<float> out = std::move(head).value();
  const std::vector<float> tail = resampler.finish();
  out.insert(out.end(), tail.begin(), tail.end());
  // finish emits each position below the input length, which can be one more than the rounded
  // count: 10 samples from 48000 to 44100 give 10 outputs, while 9.19 rounds to 9. The resize
  // trims the extra one.
  const auto expected = static_cast<std::size_t>(std::llround(static_cast<double>(samples.size()) * toRate / fromRate));
  out.resize(expected, 0.0f);
  return out;
}

}  // namespace obx::core::nearby::modem
