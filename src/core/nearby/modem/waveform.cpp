/*
 * Turns coded bits into the samples of a burst. profileSpec picks one of two constant tables, from
 * which the other functions take their frequencies, bins and lengths. assembleBurst joins the
 * parts in order and calls appendCodedBlock for each header copy and for the payload, which in
 * turn calls ofdmSymbol once per symbol. Levels stay relative until the end, when one gain sets
 * the peak of the whole burst.
 */
#include "core/nearby/modem/waveform.h"

#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace obx::core::nearby::modem {

namespace {

constexpr std::array<int, 20> kOccupied1 = {65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84};
constexpr std::array<int, 4> kPilots1 = {65, 71, 78, 84};
constexpr std::array<int, 16> kData1 = {66, 67, 68, 69, 70, 72, 73, 74, 75, 76, 77, 79, 80, 81, 82, 83};
constexpr std::array<int, 20> kTraining1 = {1, 1, -1, 1, -1, -1, 1, 1, -1, -1, 1, -1, 1, -1, -1, 1, 1, -1, 1, -1};
// Eight data bins carry half as many bits per symbol as profile 1, so the 512 header bits take 64
// symbols instead of 32.
constexpr std::array<int, 10> kOccupied2 = {7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::array<int, 2> kPilots2 = {7, 16};
constexpr std::array<int, 8> kData2 = {8, 9, 10, 11, 12, 13, 14, 15};
constexpr std::array<int, 10> kTraining2 = {1, 1, -1, 1, -1, -1, 1, 1, -1, -1};

// The spans refer to the arrays above, which live as long as the program, so the specs can be
// handed out by pointer.
const ProfileSpec kProfile1{1, 12000.0, 16000.0, kOccupied1, kPilots1, kData1, kTraining1, 96};
const ProfileSpec kProfile2{2, 1200.0, 3000.0, kOccupied2, kPilots2, kData2, kTraining2, 128};

}  // namespace

const ProfileSpec* profileSpec(int profile) {
  if (profile == 1) return &kProfile1;
  if (profile == 2) return &kProfile2;
  return nullptr;
}

std::vector<float> chirpSamples(const ProfileSpec& profile, bool quadrature) {
  std::vector<float> out(kChirpSamples);
  constexpr double kDuration = static_cast<double>(kChirpSamples) / kSampleRate;  // 0.064 s
  const double f0 = profile.chirpStartHz;
  const double f1 = profile.chirpEndHz;
  for (std::size_t n = 0; n < kChirpSamples; ++n) {
    const double t = static_cast<double>(n) / kSampleRate;
    // The window is zero at the first and the last sample, so the sweep starts and ends without a
    // jump.
    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / (kChirpSamples - 1));
    // The phase is the integral of the frequency f0 + (f1 - f0) t / T, hence the 2 in the divisor.
    // Without it profile 1 would sweep up to 20 kHz instead of 16 kHz.
    const double phase = 2.0 * std::numbers::pi * (f0 * t + (f1 - f0) * t * t / (2.0 * kDuration));
    out[n] = static_cast<float>(hann * (quadrature ? -std::cos(phase) : std::sin(phase)));
  }
  return out;
}

std::vector<float> ofdmSymbol(const ProfileSpec& profile, std::span<const double> values) {
  std::array<Complex, kFftSize> spectrum{};
  const double scale = 64.0 / std::sqrt(2.0 * static_cast<double>(profile.occupiedBins.size()));
  for (std::size_t i = 0; i < profile.occupiedBins.size(); ++i) {
    const auto bin = static_cast<std::size_t>(profile.occupiedBins[i]);
    spectrum[bin] = Complex(values[i] * scale, 0.0);
    // The mirrored bin makes the time signal real, so keeping only the real part below loses
    // nothing. Bins must stay within 1 to 127 to keep clear of the mirrored half; 84 pairs with
    // 172.
    spectrum[kFftSize - bin] = std::conj(spectrum[bin]);
  }
  fft256(spectrum, true);
  std::vector<float> out;
  out.reserve(profile.symbolSamples());
  // The prefix repeats the end of the body (samples 160 to 255 in profile 1), so a window that
  // starts a little early still sees one full period of the symbol.
  for (std::size_t n = kFftSize - profile.cyclicPrefix; n < kFftSize; ++n) out.push_back(static_cast<float>(spectrum[n].real()));
  for (std::size_t n = 0; n < kFftSize; ++n) out.push_back(static_cast<float>(spectrum[n].real()));
  return out;
}

std::vector<float> trainingSymbol(const ProfileSpec& profile) {
  std::vector<double> values(profile.trainingSigns.begin(), profile.trainingSigns.end());
  return ofdmSymbol(profile, values);
}

void appendCodedBlock(std::vector<float>& out, const ProfileSpec& profile, std::span<const std::uint8_t> bits) {
  const std::size_t symbols = profile.symbolsForBits(bits.size());
  std::vector<double> values(profile.occupiedBins.size());
  std::size_t next = 0;
  for (std::size_t s = 0; s < symbols; ++s) {
    std::size_t pilot = 0;
    for (std::size_t i = 0; i < profile.occupiedBins.size(); ++i) {
      const int bin = profile.occupiedBins[i];
      // One cursor walks the pilots alongside the occupied bins, which works only because both
      // lists ascend.
      if (pilot < profile.pilotBins.size() && profile.pilotBins[pilot] == bin) {
        values[i] = pilotSign(pilot++, s);
      } else {
        // Bit 1 is sent as -1 and bit 0 as +1, and places left over in the last symbol get +1.
        // With 16 data bins, 20 bits take two symbols, 12 places of them filler.
        values[i] = (next < bits.size() && bits[next] != 0) ? -1.0 : 1.0;
        ++next;
      }
    }
    const auto symbol = ofdmSymbol(profile, values);
    out.insert(out.end(), symbol.begin(), symbol.end());
  }
}

Result<std::vector<float>> assembleBurst(const ProfileSpec& profile, std::span<const std::uint8_t> headerBits,
                                         std::span<const std::uint8_t> payloadBits, const std::string& amplitudeError) {
  std::vector<float> out;
  out.reserve(profile.burstSamples(payloadBits.size()));
  const auto chirp = chirpSamples(profile);
  out.insert(out.end(), chirp.begin(), chirp.end());
  out.insert(out.end(), kChirpGapSamples, 0.0f);
  const auto training = trainingSymbol(profile);
  out.insert(out.end(), training.begin(), training.end());
  out.insert(out.end(), training.begin(), training.end());
  appendCodedBlock(out, profile, headerBits);
  // Pilot signs restart with each call, so the two copies are the same sample for sample.
  appendCodedBlock(out, profile, headerBits);
  appendCodedBlock(out, profile, payloadBits);
  const float last = out.back();
  // Half a cosine fades the last sample to zero: half its value at i = 64, nothing at i = 128.
  for (std::size_t i = 1; i <= kTailSamples; ++i) {
    out.push_back(static_cast<float>(last * (std::cos(std::numbers::pi * static_cast<double>(i) / kTailSamples) + 1.0) / 2.0));
  }
  double peak = 0.0;
  for (float v : out) peak = std::max(peak, static_cast<double>(std::abs(v)));
  if (!std::isfinite(peak) || peak < static_cast<double>(std::numeric_limits<float>::min())) return fail(amplitudeError);
  const double gain = kBurstPeak / peak;
  for (float& v : out) v = static_cast<float>(v * gain);
  return out;
}

}  // namespace obx::core::nearby::modem
