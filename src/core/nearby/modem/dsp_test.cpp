/*
 * Checks the signal primitives and the waveform builders against arrays computed by a Python
 * script, and the resampler against itself and an ideal sine. The script runs on the first request
 * for a reference array, and its parsed output is kept for the rest of the process. Tests fetch
 * arrays by name through reference() and mostly compare them with expectClose(). A script that
 * cannot run or an unknown name throws, so the test fails instead of comparing with nothing.
 */
#include "core/nearby/modem/dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <sstream>
#include <string>

#include "core/nearby/modem/waveform.h"

namespace obx::core::nearby::modem {
namespace {

// The arrays numpy_reference.py computes with numpy, by name.
const std::map<std::string, std::vector<double>>& numpyReference() {
  // Runs the script once and parses its output, one array per line: a name, then numbers separated
  // by blanks. If this throws, the static stays uninitialised and the next call runs the script
  // again.
  static const std::map<std::string, std::vector<double>> arrays = [] {
    const std::string command = std::string(OBX_NUMPY_PYTHON) + " " + OBX_SOURCE_DIR + "/src/core/nearby/modem/numpy_reference.py";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string text;
    char chunk[65536];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
    // The exit status is tested before parsing, so output cut short by a failing script is not
    // taken as reference data.
    if (pclose(pipe) != 0) throw std::runtime_error("numpy reference failed: " + command);
    std::map<std::string, std::vector<double>> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string name;
      // The map entry is created by the first number, so a name without numbers leaves no entry
      // and reference() reports it as lacking.
      fields >> name;
      double v = 0.0;
      while (fields >> v) out[name].push_back(v);
    }
    return out;
  }();
  return arrays;
}

const std::vector<double>& reference(const std::string& name) {
  const auto& all = numpyReference();
  const auto it = all.find(name);
  if (it == all.end()) throw std::runtime_error("numpy reference lacks " + name);
  return it->second;
}

// The size check comes first because the loop indexes want by got's length. A fatal assertion
// leaves only this helper, not the calling test, and it stops at the first bad element instead of
// reporting thousands.
template <typename T>
void expectClose(const std::vector<T>& got, const std::vector<double>& want, double tolerance, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(static_cast<double>(got[i]), want[i], tolerance) << what << " at " << i;
}

TEST(ModemFft, MatchesNumpyBothWays) {
  const auto& input = reference("fft_input");
  std::array<Complex, kFftSize> data{};
  for (std::size_t i = 0; i < kFftSize; ++i) data[i] = input[i];
  fft256(data, false);
  std::vector<double> re, im;
  for (const Complex& c : data) {
    re.push_back(c.real());
    im.push_back(c.imag());
  }
  expectClose(re, reference("fft_re"), 1e-9, "real part");
  expectClose(im, reference("fft_im"), 1e-9, "imaginary part");
  // Transforms the spectrum back in place, so the original real input must return with no
  // imaginary part. This also covers the 1/256 factor, without which the values would be 256 times
  // too large.
  fft256(data, true);
  for (std::size_t i = 0; i < kFftSize; ++i) {
    EXPECT_NEAR(data[i].real(), input[i], 1e-12);
    EXPECT_NEAR(data[i].imag(), 0.0, 1e-12);
  }
}

TEST(ModemSinc, KaiserWindowAndTaps) {
  const auto& window = kaiserWindow64();
  expectClose(std::vector<double>(window.begin(), window.end()), reference("kaiser64"), 1e-12, "kaiser(64, 8.6)");
  for (double frac : {0.0, 0.25, 0.5, 0.999}) {
    const auto taps = sincTaps(frac, kSincCutoff);
    double sum = 0.0;
    for (float t : taps) sum += t;
    // The taps are rounded to float after normalising, hence a looser tolerance than for the
    // window.
    EXPECT_NEAR(sum, 1.0, 1e-6) << frac;
  }
  // Half way between two samples, taps 31 and 32 lie at distances -0.5 and +0.5, so the row must
  // mirror around its middle.
  const auto half = sincTaps(0.5, kSincCutoff);
  for (int t = 0; t < kSincTaps / 2; ++t) EXPECT_NEAR(half[t], half[kSincTaps - 1 - t], 1e-7);
  const auto whole = sincTaps(0.0, kSincCutoff);
  // On a whole sample the largest tap must be the one at offset 0, index 31. A shift here would
  // delay all resampled output.
  EXPECT_EQ(std::max_element(whole.begin(), whole.end()) - whole.begin(), -kSincFirstOffset);
}

TEST(ModemWaveform, ChirpMatchesNumpy) {
  for (int profile : {1, 2}) {
    const auto chirp = chirpSamples(*profileSpec(profile));
    expectClose(chirp, reference("chirp" + std::to_string(profile)), 1e-6, "chirp");
    EXPECT_EQ(chirp.front(), 0.0f);
    EXPECT_NEAR(chirp.back(), 0.0f, 1e-12);
  }
  // Profile 1 starts near 12 kHz and ends near 16 kHz: the phase step between neighbouring samples
  // of the chirp and its quadrature twin gives the instantaneous frequency.
  const auto spec = profileSpec(1);
  const auto i = chirpSamples(*spec);
  const auto q = chirpSamples(*spec, true);
  // Takes the phase advance from sample n to n + 1, wraps it into -pi..pi and scales it to hertz.
  // At 12 kHz the advance is a quarter turn, pi / 2. Sample n + 1 must still lie inside the chirp.
  auto frequencyAt = [&](std::size_t n) {
    const double a = std::atan2(-q[n], i[n]);
    const double b = std::atan2(-q[n + 1], i[n + 1]);
    double d = b - a;
    while (d < -std::numbers::pi) d += 2 * std::numbers::pi;
    while (d > std::numbers::pi) d -= 2 * std::numbers::pi;
    return d * 48000.0 / (2 * std::numbers::pi);
  };
  // The sign only gives the direction of rotation, so magnitudes are compared.
  EXPECT_NEAR(std::abs(frequencyAt(10)), 12000.0, 30.0);
  EXPECT_NEAR(std::abs(frequencyAt(3060)), 16000.0, 30.0);
}

TEST(ModemWaveform, OfdmSymbolsMatchNumpyAndGiveTheirBinsBack) {
  const std::vector<std::uint8_t> bits = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1,
                                          0, 1, 0, 0, 1, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0};
  for (int profile : {1, 2}) {
    SCOPED_TRACE(profile);
    const ProfileSpec& spec = *profileSpec(profile);
    std::vector<float> block;
    // Takes one bit per data bin for two symbols, so a profile may have at most 16 data bins
    // before the 32 bits above run out.
    appendCodedBlock(block, spec, std::span(bits).first(2 * spec.dataBins.size()));
    ASSERT_EQ(block.size(), 2 * spec.symbolSamples());
    // What a bin of value 1 measures after the forward FFT. A real cosine of amplitude A gives 128
    // * A in its bin, so this scale stands for A = 0.5 / sqrt(2N) with N occupied bins.
    const double scale = 64.0 / std::sqrt(2.0 * static_cast<double>(spec.occupiedBins.size()));
    for (std::size_t s = 0; s < 2; ++s) {
      const std::string name = std::to_string(profile) + "_" + std::to_string(s);
      const std::vector<float> symbol(block.begin() + static_cast<std::ptrdiff_t>(s * spec.symbolSamples()),
                                      block.begin() + static_cast<std::ptrdiff_t>((s + 1) * spec.symbolSamples()));
      expectClose(symbol, reference("symbol" + name), 1e-6, "symbol " + name);
      std::array<Complex, kFftSize> body{};
      // Skips the cyclic prefix. Starting earlier, inside the prefix, would rotate each bin's
      // phase, and the real parts read below would no longer be the bin values.
      for (std::size_t n = 0; n < kFftSize; ++n) body[n] = symbol[spec.cyclicPrefix + n];
      fft256(body, false);
      std::vector<double> values;
      for (int bin : spec.occupiedBins) values.push_back(body[static_cast<std::size_t>(bin)].real() / scale);
      expectClose(values, reference("bins" + name + "_re"), 1e-5, "bins " + name);
      expectClose(values, reference("values" + name), 1e-5, "values " + name);
    }
    expectClose(trainingSymbol(spec), reference("training" + std::to_string(profile)), 1e-6, "training");
  }
}

TEST(ModemResampler, ChunkedEqualsWholeAndKeepsATone) {
  std::vector<float> tone(44100);
  for (std::size_t n = 0; n < tone.size(); ++n) tone[n] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 14000.0 * n / 44100.0));
  const auto whole = resampleSinc64Raw(tone, 44100.0, 48000.0).value();
  ASSERT_EQ(whole.size(), 48000u);
  StatefulResampler stateful(44100.0, 48000.0);
  std::vector<float> pieces;
  // The pieces are 44 of 1000 samples and a last one of 100.
  for (std::size_t at = 0; at < tone.size(); at += 1000) {
    const auto got = stateful.push(std::span<const float>(tone).subspan(at, std::min<std::size_t>(1000, tone.size() - at))).value();
    pieces.insert(pieces.end(), got.begin(), got.end());
  }
  ASSERT_LE(pieces.size(), whole.size());
  // finish() is not called, so outputs whose window reaches past the last sample are absent. 32
  // input samples are about 35 outputs at this ratio, which stays under the allowance of 40.
  EXPECT_GT(pieces.size(), whole.size() - 40);
  // Exact equality is intended: positions depend on the output counter alone, so cutting the input
  // must not alter a single bit.
  for (std::size_t i = 0; i < pieces.size(); ++i) ASSERT_EQ(pieces[i], whole[i]) << i;
  // The first and last 1000 outputs are left out because windows near the ends reach into silence
  // and bend the tone there.
  for (std::size_t m = 1000; m < 47000; m += 97) {
    EXPECT_NEAR(whole[m], 0.5 * std::sin(2 * std::numbers::pi * 14000.0 * m / 48000.0), 2e-3) << m;
  }
  // Down to 16 kHz the tone lies above the new band and is removed.
  const auto down = resampleSinc64Raw(tone, 44100.0, 16000.0).value();
  double peak = 0.0;
  // The cutoff is now 0.47 * 16000 = 7520 Hz, well below the 14 kHz tone. The 100 outputs at each
  // end are skipped because the abrupt start and stop of the tone spread energy into the kept
  // band.
  for (std::size_t m = 100; m + 100 < down.size(); ++m) peak = std::max(peak, static_cast<double>(std::abs(down[m])));
  EXPECT_LT(peak, 1e-3);
}

TEST(ModemResampler, RefusesNonFiniteInputAndRates) {
  StatefulResampler resampler(44100.0, 48000.0);
  const std::vector<float> bad = {0.1f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(resampler.push(bad).error(), "invalid stateful resampler input");
  const std::vector<float> good(100, 0.25f);
  // The same object must still work after the refusal.
  EXPECT_TRUE(resampler.push(good).ok());
  // Zero and negative rates fail the lower bound, infinity and NaN the finiteness test. The
  // refusal comes from push, before the output length is computed from the rates.
  for (double rate : {0.0, -44100.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_EQ(resampleSinc64Raw(good, rate, 48000.0).error(), "invalid stateful resampler input") << rate;
  }
}

}  // namespace
}  // namespace obx::core::nearby::modem
