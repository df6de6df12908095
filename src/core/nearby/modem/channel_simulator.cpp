#include "core/nearby/modem/channel_simulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>

namespace obx::core::nearby::modem::testing {

namespace {

constexpr int kHalfTaps = 48;

constexpr int kPhases = 2048;

// Blackman-windowed sinc (cutoff at 0.45 of the rate), tabulated at 1/2048-sample steps; row p holds
// the weights of inputs base - 47 .. base + 48 for the position base + p / 2048, normalised.
const std::vector<double>& kernelTable() {
  static const std::vector<double> table = [] {
    std::vector<double> t(static_cast<std::size_t>(kPhases + 1) * 2 * kHalfTaps);
    for (int p = 0; p <= kPhases; ++p) {
      const double frac = static_cast<double>(p) / kPhases;
      double sum = 0.0;
      double* row = &t[static_cast<std::size_t>(p) * 2 * kHalfTaps];
      for (int j = 0; j < 2 * kHalfTaps; ++j) {
        const double d = static_cast<double>(j - kHalfTaps + 1) - frac;
        const double sinc = std::abs(d) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * 0.9 * d) / (std::numbers::pi * 0.9 * d);
        const double u = (d + kHalfTaps) / (2.0 * kHalfTaps);
        const double window = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * u) + 0.08 * std::cos(4 * std::numbers::pi * u);
        row[j] = sinc * window;
        sum += row[j];
      }
      for (int j = 0; j < 2 * kHalfTaps; ++j) row[j] /= sum;
    }
    return t;
  }();
  return table;
}

// The inner loops run on raw pointers over exactly the taps that fall inside the signal, in ascending
// order: the same sums as indexing every tap through bounds checks, without a call per tap in the
// unoptimised sanitizer build.
float interpolate(const double* table, std::span<const float> x, double position) {
  const double floorPos = std::floor(position);
  const auto base = static_cast<long>(floorPos);
  const auto phase = static_cast<std::size_t>(std::lround((position - floorPos) * kPhases));
  const double* row = table + phase * 2 * kHalfTaps;
  const long first = base - kHalfTaps + 1;  // the input under row[0]
  const long from = std::clamp<long>(-first, 0, 2 * kHalfTaps);
  const long to = std::clamp<long>(static_cast<long>(x.size()) - first, 0, 2 * kHalfTaps);
  const float* samples = x.data();
  double acc = 0.0;
  for (long j = from; j < to; ++j) acc += row[j] * samples[first + j];
  return static_cast<float>(acc);
}

std::vector<float> stretch(std::span<const float> x, double outPerIn) {
  const auto n = static_cast<std::size_t>(std::floor(static_cast<double>(x.size()) * outPerIn));
  const double* table = kernelTable().data();
  std::vector<float> out(n);
  for (std::size_t m = 0; m < n; ++m) out[m] = interpolate(table, x, static_cast<double>(m) / outPerIn);
  return out;
}

// Shifts every frequency of a real signal by `hz` (single-sideband: the analytic signal through a
// windowed FIR Hilbert transformer, then a complex mix).
std::vector<float> shiftFrequency(std::span<const float> x, double hz) {
  constexpr int kHilbertHalf = 127;
  std::vector<double> h(2 * kHilbertHalf + 1, 0.0);
  for (int n = -kHilbertHalf; n <= kHilbertHalf; ++n) {
    if (n % 2 == 0) continue;
    const double u = static_cast<double>(n + kHilbertHalf) / (2.0 * kHilbertHalf);
    const double window = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * u) + 0.08 * std::cos(4 * std::numbers::pi * u);
    h[static_cast<std::size_t>(n + kHilbertHalf)] = 2.0 / (std::numbers::pi * n) * window;
  }
  // Only the odd taps are non-zero (kHilbertHalf is odd, so n = -kHilbertHalf, ..., kHilbertHalf in
  // steps of two): an even tap would add a zero product, which leaves the finite sum as it is. The
  // taps run in the same ascending order, over the samples that exist.
  static_assert(kHilbertHalf % 2 == 1);
  const double* taps = h.data() + kHilbertHalf;  // taps[n] for n in [-kHilbertHalf, kHilbertHalf]
  const float* samples = x.data();
  const auto size = static_cast<long>(x.size());
  std::vector<float> out(x.size());
  for (long i = 0; i < size; ++i) {
    double quadrature = 0.0;
    // k = i - n must lie in [0, size): n in [i - size + 1, i], rounded in to odd values.
    long lowest = std::max<long>(-kHilbertHalf, i - size + 1);
    if ((lowest & 1) == 0) ++lowest;
    const long highest = std::min<long>(kHilbertHalf, i);
    for (long n = lowest; n <= highest; n += 2) quadrature += taps[n] * samples[i - n];
    const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0;
    out[static_cast<std::size_t>(i)] = static_cast<float>(samples[i] * std::cos(phase) - quadrature * std::sin(phase));
  }
  return out;
}

double meanSquare(std::span<const float> x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : sum / static_cast<double>(x.size());
}

}  // namespace

std::vector<float> simulateChannel(std::span<const float> burst, const ChannelConditions& c) {
  std::vector<float> x(burst.begin(), burst.end());
  const double power = meanSquare(x);
  if (c.driftPpm != 0.0) x = stretch(x, 1.0 + c.driftPpm * 1e-6);
  if (c.cfoHz != 0.0) x = shiftFrequency(x, c.cfoHz);
  if (c.echoGain != 0.0) {
    const auto delay = static_cast<std::size_t>(std::lround(c.echoDelayMs * 48.0));
    std::vector<float> echoed(x.size() + delay, 0.0f);
    for (std::size_t i = 0; i < x.size(); ++i) {
      echoed[i] += x[i];
      echoed[i + delay] += static_cast<float>(c.echoGain * x[i]);
    }
    x = std::move(echoed);
  }
  std::vector<float> out(c.leadingSilence, 0.0f);
  out.insert(out.end(), x.begin(), x.end());
  out.insert(out.end(), c.trailingSilence, 0.0f);
  if (std::isfinite(c.snrDb)) {
    std::mt19937 rng(c.seed);
    std::normal_distribution<double> noise(0.0, std::sqrt(power / std::pow(10.0, c.snrDb / 10.0)));
    for (float& v : out) v = static_cast<float>(v + noise(rng));
  }
  return out;
}

std::vector<float> captureAtRate(std::span<const float> samples48k, double rate) { return stretch(samples48k, rate / 48000.0); }

void damage(std::vector<float>& samples, std::size_t from, std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, std::sqrt(meanSquare(samples)));
  for (std::size_t i = from; i < from + count && i < samples.size(); ++i) samples[i] = static_cast<float>(noise(rng));
}

namespace {

void putU32(std::ofstream& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  out.write(b, 4);
}
void putU16(std::ofstream& out, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  out.write(b, 2);
}
std::uint32_t getU32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24); }
std::uint16_t getU16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

void writeWav16(const std::filesystem::path& path, std::span<const float> samples, int rate) {
  std::ofstream out(path, std::ios::binary);
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  putU32(out, 36 + dataBytes);
  out.write("WAVEfmt ", 8);
  putU32(out, 16);
  putU16(out, 1);
  putU16(out, 1);
  putU32(out, static_cast<std::uint32_t>(rate));
  putU32(out, static_cast<std::uint32_t>(rate) * 2);
  putU16(out, 2);
  putU16(out, 16);
  out.write("data", 4);
  putU32(out, dataBytes);
  for (float v : samples) putU16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f))));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<float> readWav16(const std::filesystem::path& path, int& rate) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    throw std::runtime_error("not a WAV file: " + path.string());
  }
  bool format = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = getU32(&bytes[at + 4]);
    const unsigned char* body = &bytes[at + 8];
    if (at + 8 + size > bytes.size()) break;
    if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && size >= 16) {
      if (getU16(body) != 1 || getU16(body + 2) != 1 || getU16(body + 14) != 16) throw std::runtime_error("not 16-bit mono PCM");
      rate = static_cast<int>(getU32(body + 4));
      format = true;
    } else if (std::memcmp(&bytes[at], "data", 4) == 0 && format) {
      std::vector<float> out(size / 2);
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(static_cast<std::int16_t>(getU16(body + 2 * i))) / 32768.0f;
      return out;
    }
    at += 8 + size + (size & 1);
  }
  throw std::runtime_error("no PCM data in " + path.string());
}

}  // namespace obx::core::nearby::modem::testing
