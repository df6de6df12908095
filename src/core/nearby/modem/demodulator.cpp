/*
 * Turns a stream of audio samples into burst headers and soft payload bits, which it hands to a
 * BurstKind. push() drives the work as a small state machine: detect() finds the chirp, train()
 * estimates carrier offset and channel from two training symbols, decodeHeader() learns the
 * payload length, and demodulateBlock() produces the soft values. Positions are absolute sample
 * numbers, and bufferStart_ maps them into the buffer, so trimming old audio does not move them.
 * The timing state inside Acquired runs from the header into the payload, so blocks must be
 * demodulated in the order in which they were sent.
 */
#include "core/nearby/modem/demodulator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/nearby/modem/fec.h"

namespace obx::core::nearby::modem {

namespace {

constexpr double kDetectThreshold = 0.45;
constexpr double kDetectDominance = 1.5;
constexpr std::int64_t kCoarseStep = 32;
// The spec'd +-31 would miss a direct path that an echo up to three coarse steps later outshone in
// the coarse scan; the refinement therefore spans three steps either side.
constexpr std::int64_t kRefineSpan = 95;
// Just over four coarse steps. Grid scores nearer than this count as part of the same peak and
// cannot veto it.
constexpr std::int64_t kFarFromBest = 129;
constexpr std::size_t kDetectInterval = 12000;
// While no chirp is found, a buffer longer than this is cut to its last kIdleKeep samples, which
// bounds memory yet keeps the start of a chirp that is still arriving.
constexpr std::size_t kIdleLimit = 96000;
constexpr std::size_t kIdleKeep = 3200;
constexpr double kMinCoherence = 0.35;
constexpr double kPilotCoherence = 0.35;
// Each locked symbol corrects one eighth of the measured timing error, so noise in a single symbol
// moves the window only a little.
constexpr double kLoopGain = 0.125;
// The clock-rate branch of the timing loop. With the timing gain 0.125 a rate gain of 0.125 leaves the
// loop barely damped (damping near 0.18): at low SNR timing noise alone pushed the rate estimate to
// its +-300 ppm bound. 0.01 damps it (near 0.6) and still follows 100 ppm within a few symbols.
constexpr double kDriftGain = 0.01;
constexpr double kMaxPpm = 300.0;
// The carrier offset moves the chirp's correlation peak: the timing found by detection is corrected
// by up to this many samples once the offset is known.
constexpr double kMaxChirpShift = 128.0;

// Brings a finite angle into (-pi, pi] by whole turns. It is used on differences of two arguments,
// which lie at most one turn outside that range.
double wrapPhase(double a) {
  while (a > std::numbers::pi) a -= 2.0 * std::numbers::pi;
  while (a <= -std::numbers::pi) a += 2.0 * std::numbers::pi;
  return a;
}

// Maps each bin to its position in the occupied list, keeping the order of `bins`, because channel
// estimates are stored by that position and not by FFT bin. The first absent bin fails the whole
// lookup.
Result<std::vector<std::size_t>> indexAmong(std::span<const int> occupied, std::span<const int> bins, const char* missing) {
  std::vector<std::size_t> out;
  for (int bin : bins) {
    const auto it = std::find(occupied.begin(), occupied.end(), bin);
    if (it == occupied.end()) return fail(missing);
    out.push_back(static_cast<std::size_t>(it - occupied.begin()));
  }
  return out;
}

}  // namespace

Demodulator::Demodulator(const ProfileSpec& profile, BurstKind& kind)
    : profile_(profile), kind_(kind), chirp_(chirpSamples(profile)), chirpQuadrature_(chirpSamples(profile, true)),
      // The FFT window opens a quarter of the cyclic prefix early, so that small timing errors and
      // echoes stay inside the prefix; the channel estimate absorbs the constant delay.
      backoff_(static_cast<double>(profile.cyclicPrefix) / 4.0) {
  // The template's energy is summed once here, since both score functions divide by it at each
  // offset they test.
  for (float v : chirp_) chirpEnergy_ += static_cast<double>(v) * v;
  pilotIndex_ = indexAmong(profile.occupiedBins, profile.pilotBins, "pilot missing").value();
  dataIndex_ = indexAmong(profile.occupiedBins, profile.dataBins, "data bin missing").value();
}

// Sample numbering starts again at zero, so stored scores and any burst in progress must go too:
// their positions would point at the wrong audio. The templates and index tables depend only on
// the profile and stay.
void Demodulator::reset() {
  buffer_.clear();
  bufferStart_ = 0;
  coarse_.clear();
  coarseFirst_ = 0;
  detectedOnce_ = false;
  detectDue_ = false;
  sinceDetect_ = 0;
  pending_.reset();
  acquired_.reset();
}

// Positions outside the buffer read as silence, which lets a burst cut off at the end of the audio
// still be tried.
float Demodulator::sampleAt(std::int64_t absolute) const {
  const std::int64_t i = absolute - bufferStart_;
  return (i >= 0 && i < static_cast<std::int64_t>(buffer_.size())) ? buffer_[static_cast<std::size_t>(i)] : 0.0f;
}

void Demodulator::dropBefore(std::int64_t absolute) {
  const std::int64_t end = bufferStart_ + static_cast<std::int64_t>(buffer_.size());
  // The clamp makes a position before the buffer a no-op and one past its end a full clear. With
  // 50 samples from 100 on, dropBefore(500) empties the buffer and leaves bufferStart_ at 150, so
  // the next sample keeps its right number.
  const std::int64_t cut = std::clamp(absolute, bufferStart_, end);
  buffer_.erase(buffer_.begin(), buffer_.begin() + (cut - bufferStart_));
  bufferStart_ = cut;
  // coarse_[0] must stay the score for grid index coarseFirst_. With bufferStart_ at 100, indices
  // 0 to 3 (samples 0 to 96) go and index 4 (sample 128) becomes the first.
  while (!coarse_.empty() && coarseFirst_ * kCoarseStep < bufferStart_) {
    coarse_.pop_front();
    ++coarseFirst_;
  }
}

// Correlates against the in-phase chirp alone, which gives a sharp peak for the fine search; the
// absolute value accepts inverted polarity. There is no bounds check, so the whole chirp window at
// `offset` must lie in the buffer.
double Demodulator::score(std::int64_t offset) const {
  const float* x = buffer_.data() + (offset - bufferStart_);
  double dot = 0.0;
  double energy = 0.0;
  for (std::size_t n = 0; n < kChirpSamples; ++n) {
    dot += static_cast<double>(x[n]) * chirp_[n];
    energy += static_cast<double>(x[n]) * x[n];
  }
  const double product = energy * chirpEnergy_;
  // Near silence would make this a division by almost zero, so it scores 0.
  return product <= 1e-18 ? 0.0 : std::abs(dot) / std::sqrt(product);
}

// Combines the in-phase and quadrature correlations, so the result hardly depends on carrier
// phase. A 32-sample grid could otherwise land where the plain correlation crosses zero and miss
// the chirp. The same bounds rule holds as for score().
double Demodulator::envelopeScore(std::int64_t offset) const {
  const float* x = buffer_.data() + (offset - bufferStart_);
  double inPhase = 0.0;
  double quadrature = 0.0;
  double energy = 0.0;
  for (std::size_t n = 0; n < kChirpSamples; ++n) {
    inPhase += static_cast<double>(x[n]) * chirp_[n];
    quadrature += static_cast<double>(x[n]) * chirpQuadrature_[n];
    energy += static_cast<double>(x[n]) * x[n];
  }
  const double product = energy * chirpEnergy_;
  return product <= 1e-18 ? 0.0 : std::hypot(inPhase, quadrature) / std::sqrt(product);
}

// Scans a coarse grid with the envelope, refines around the best point sample by sample, then
// applies the two thresholds. Returns the absolute position of the chirp's first sample.
std::optional<std::int64_t> Demodulator::detect(bool toEnd) {
  const std::int64_t end = bufferStart_ + static_cast<std::int64_t>(buffer_.size());
  const auto window = static_cast<std::int64_t>(kChirpSamples);
  // Rounds up to the first grid point inside the buffer: a start of 100 gives index 4, sample 128.
  if (coarse_.empty()) coarseFirst_ = (bufferStart_ + kCoarseStep - 1) / kCoarseStep;
  // Earlier scores are kept between runs, so only grid points that new audio has completed are
  // computed.
  for (std::int64_t g = coarseFirst_ + static_cast<std::int64_t>(coarse_.size()); g * kCoarseStep + window <= end; ++g) {
    coarse_.push_back(envelopeScore(g * kCoarseStep));
  }
  // A peak too close to the end to be refined waits for the next run (unless no more audio comes).
  auto searchEnd = coarse_.end();
  while (!toEnd && searchEnd != coarse_.begin() &&
         (coarseFirst_ + (searchEnd - 1 - coarse_.begin())) * kCoarseStep + kRefineSpan + window > end) {
    --searchEnd;
  }
  if (searchEnd == coarse_.begin()) return std::nullopt;
  // Among equal scores the earliest one wins.
  const auto bestIt = std::max_element(coarse_.begin(), searchEnd);
  const std::int64_t coarseBest = (coarseFirst_ + (bestIt - coarse_.begin())) * kCoarseStep;
  std::int64_t best = coarseBest;
  double bestScore = -1.0;
  for (std::int64_t off = coarseBest - kRefineSpan; off <= coarseBest + kRefineSpan; ++off) {
    if (off < bufferStart_ || off + window > end) continue;
    const double s = score(off);
    if (s > bestScore) {
      bestScore = s;
      best = off;
    }
  }
  // This covers the whole of coarse_, including points held back from the search above, so a
  // strong later peak can still block a doubtful earlier one.
  double largestFar = 0.0;
  for (std::size_t i = 0; i < coarse_.size(); ++i) {
    const std::int64_t off = (coarseFirst_ + static_cast<std::int64_t>(i)) * kCoarseStep;
    if (std::abs(off - best) >= kFarFromBest) largestFar = std::max(largestFar, coarse_[i]);
  }
  if (bestScore < kDetectThreshold) return std::nullopt;
  if (largestFar > 0.0 && bestScore < kDetectDominance * largestFar) return std::nullopt;
  return best;
}

// Resamples one symbol body at a fractional position, removes the carrier offset and returns its
// spectrum. The rotation is measured from `origin`, not from the body's start, so phases of
// different symbols in a burst can be compared.
std::array<Complex, kFftSize> Demodulator::bodySpectrum(double position, double origin, double cfoHz) const {
  const double floorPos = std::floor(position);
  const auto base = static_cast<std::int64_t>(floorPos);
  // All samples of the body share the same fractional part, so one set of taps serves the entire
  // loop.
  const float* taps = SincTable::fullBand().taps(position - floorPos);
  std::array<Complex, kFftSize> data{};
  const std::int64_t first = base + kSincFirstOffset - bufferStart_;
  // When all taps fall inside the buffer the loop reads it directly; otherwise it goes through
  // sampleAt(), which supplies zeros at the edges.
  const bool inside = first >= 0 && first + static_cast<std::int64_t>(kFftSize) + kSincTaps <= static_cast<std::int64_t>(buffer_.size());
  const double step = -2.0 * std::numbers::pi * cfoHz / kSampleRate;
  const Complex rotation = std::polar(1.0, step);
  Complex phasor = std::polar(1.0, step * (position - origin));
  for (std::size_t n = 0; n < kFftSize; ++n) {
    float acc = 0.0f;
    if (inside) {
      const float* x = buffer_.data() + first + static_cast<std::int64_t>(n);
      for (int t = 0; t < kSincTaps; ++t) acc += taps[t] * x[t];
    } else {
      for (int t = 0; t < kSincTaps; ++t) acc += taps[t] * sampleAt(base + static_cast<std::int64_t>(n) + kSincFirstOffset + t);
    }
    data[n] = phasor * static_cast<double>(acc);
    phasor *= rotation;
  }
  fft256(data, false);
  return data;
}

// Measures the training pair twice: first with a wide safety margin to get a rough offset, then at
// the corrected position to refine the offset and estimate the channel. It changes no member
// state, so a failure leaves nothing to undo.
Result<Demodulator::Acquired> Demodulator::train(std::int64_t offset) const {
  const auto occupied = profile_.occupiedBins;
  const double symbol = static_cast<double>(profile_.symbolSamples());
  // The offset is read from the phase advance over one symbol, which is unambiguous only within
  // half a turn. A 320-sample symbol at 48 kHz would allow 75 Hz either way.
  const double maxCfo = kSampleRate / (2.0 * symbol);
  struct Pair {
    std::vector<Complex> y1, y2;
    Complex cross;
    double coherence;
  };
  // Both bodies carry the same signs through the same channel, so multiplying one by the conjugate
  // of the other cancels both and leaves the phase advance between them. Coherence near 1 means
  // that the bins agree on that advance.
  auto measure = [&](double origin, double cfo, double backoff) {
    const double body = origin + static_cast<double>(profile_.trainingStart() + profile_.cyclicPrefix) - backoff;
    const auto s1 = bodySpectrum(body, origin, cfo);
    const auto s2 = bodySpectrum(body + symbol, origin, cfo);
    Pair p;
    double e1 = 0.0;
    double e2 = 0.0;
    for (int bin : occupied) {
      p.y1.push_back(s1[static_cast<std::size_t>(bin)]);
      p.y2.push_back(s2[static_cast<std::size_t>(bin)]);
      p.cross += s2[static_cast<std::size_t>(bin)] * std::conj(s1[static_cast<std::size_t>(bin)]);
      e1 += std::norm(s1[static_cast<std::size_t>(bin)]);
      e2 += std::norm(s2[static_cast<std::size_t>(bin)]);
    }
    const double denom = std::sqrt(e1 * e2);
    p.coherence = denom > 0.0 ? std::abs(p.cross) / denom : 0.0;
    return p;
  };
  auto cfoOf = [&](Complex cross) { return kSampleRate * std::arg(cross) / (2.0 * std::numbers::pi * symbol); };

  // A carrier offset f makes the chirp match best f / sweep-rate seconds early, so until the offset
  // is known the training windows open early enough never to reach into the symbol after them.
  const double sweepRate = (profile_.chirpEndHz - profile_.chirpStartHz) / (static_cast<double>(kChirpSamples) / kSampleRate);
  const double maxShift = std::min(maxCfo / sweepRate * kSampleRate, kMaxChirpShift);
  const Pair first = measure(static_cast<double>(offset), 0.0, std::max(maxShift, backoff_));
  // The negated comparison also refuses NaN, which would pass a plain `<` test. The checks below
  // use the same form.
  if (!(first.coherence >= kMinCoherence)) return fail("training coherence failed");
  double cfo = cfoOf(first.cross);
  if (!(std::abs(cfo) <= maxCfo)) return fail("CFO outside acquisition range");
  Acquired acq;
  // A chirp matched early by the offset puts the true origin later, so the shift is added back.
  // The origin is fractional from here on.
  acq.origin = static_cast<double>(offset) + std::clamp(cfo / sweepRate * kSampleRate, -maxShift, maxShift);
  const Pair second = measure(acq.origin, cfo, backoff_);
  if (!(second.coherence >= kMinCoherence)) return fail("training coherence failed");
  // The second pair was already corrected by the first estimate, so it shows only the remainder:
  // 40 Hz and then 1.5 Hz give 41.5 Hz.
  cfo += cfoOf(second.cross);
  if (!(std::abs(cfo) <= maxCfo)) return fail("CFO outside acquisition range");
  acq.cfoHz = cfo;
  // Both training values are already corrected for the first estimate; what is left is removed here.
  const Complex residual = std::polar(1.0, -std::arg(second.cross));
  double signal = 0.0;
  double noise = 0.0;
  // With the phases aligned, the mean of the two bodies is the channel and their difference is
  // noise. The difference holds the noise of both, hence the half. Values 1.1 and 0.9 give h = 1
  // and noise 0.02, a ratio of 50 or about 17 dB.
  for (std::size_t i = 0; i < occupied.size(); ++i) {
    const Complex y2 = second.y2[i] * residual;
    const Complex h = (second.y1[i] + y2) / 2.0 / static_cast<double>(profile_.trainingSigns[i]);
    if (!std::isfinite(h.real()) || !std::isfinite(h.imag())) return fail("invalid channel estimate");
    acq.channel.push_back(h);
    signal += std::norm(h);
    noise += std::norm(second.y1[i] - y2) / 2.0;
  }
  std::vector<double> sorted;
  for (const Complex& h : acq.channel) sorted.push_back(std::abs(h));
  std::sort(sorted.begin(), sorted.end());
  const std::size_t mid = sorted.size() / 2;
  const double median = sorted.size() % 2 == 0 ? (sorted[mid - 1] + sorted[mid]) / 2.0 : sorted[mid];
  if (!(median > 0.0) || sorted.front() < 0.05 * median) return fail("impossible channel estimate");
  // Keep only the impulse response that fits in the cyclic prefix. Doing this for every estimate,
  // not only for deep fades (weakest bin under 0.18 of the median), removes about 4 dB of the
  // estimate's noise: consecutive coded bits share one bin, so a noisy bin spoils whole runs.
  std::array<Complex, kFftSize> spectrum{};
  // The conjugate mirror makes the impulse response real. Bin 0 must not be occupied, as its
  // mirror index would be one past the array.
  for (std::size_t i = 0; i < occupied.size(); ++i) {
    const auto bin = static_cast<std::size_t>(occupied[i]);
    spectrum[bin] = acq.channel[i];
    spectrum[kFftSize - bin] = std::conj(acq.channel[i]);
  }
  fft256(spectrum, true);
  // The early window puts the direct path about a quarter of the prefix into the response, leaving
  // roughly three quarters for echoes.
  for (std::size_t n = profile_.cyclicPrefix; n < kFftSize; ++n) spectrum[n] = 0.0;
  fft256(spectrum, false);
  for (std::size_t i = 0; i < occupied.size(); ++i) acq.channel[i] = spectrum[static_cast<std::size_t>(occupied[i])];
  acq.meanSnrDb = noise > 0.0 ? 10.0 * std::log10(std::max(signal / noise, 1e-9)) : 99.0;
  acq.meanSnrDb = std::min(acq.meanSnrDb, 99.0);
  return acq;
}

// Demodulates consecutive symbols and updates acq.tracking after each, so a call both depends on
// the one before it and affects the next. Soft values are laid out symbol by symbol, in the order
// of the data bins.
Demodulator::BlockSoft Demodulator::demodulateBlock(Acquired& acq, std::size_t blockStart, std::size_t symbols) const {
  const auto& occupied = profile_.occupiedBins;
  const auto& pilots = profile_.pilotBins;
  const double symbol = static_cast<double>(profile_.symbolSamples());
  const double halfPrefix = static_cast<double>(profile_.cyclicPrefix) / 2.0;
  BlockSoft out;
  // Zero means "unknown" to the decoder, and a symbol without pilot lock keeps it.
  out.soft.assign(symbols * dataIndex_.size(), 0.0f);
  Tracking& tr = acq.tracking;
  std::vector<Complex> z(pilots.size());
  std::vector<double> phase(pilots.size());
  // The mean and spread of the pilot bins are the fixed half of the line fit below. At least two
  // different pilots are needed, or the spread is zero.
  double meanBin = 0.0;
  for (int bin : pilots) meanBin += bin;
  meanBin /= static_cast<double>(pilots.size());
  double binSpread = 0.0;
  for (int bin : pilots) binSpread += (bin - meanBin) * (bin - meanBin);

  for (std::size_t s = 0; s < symbols; ++s) {
    const double position = acq.origin + static_cast<double>(blockStart) + static_cast<double>(s) * symbol +
                            static_cast<double>(profile_.cyclicPrefix) - backoff_ + tr.tau + tr.drift;
    const auto y = bodySpectrum(position, acq.origin, acq.cfoHz);
    Complex sum;
    double magnitude = 0.0;
    for (std::size_t j = 0; j < pilots.size(); ++j) {
      const std::size_t i = pilotIndex_[j];
      // Removing the channel and the known sign leaves each pilot with the phase common to the
      // symbol plus a part proportional to its bin, which comes from timing error.
      z[j] = y[static_cast<std::size_t>(occupied[i])] * std::conj(acq.channel[i]) * pilotSign(j, s);
      sum += z[j];
      magnitude += std::abs(z[j]);
    }
    const double coherent = std::abs(sum);
    const bool locked = std::isfinite(coherent) && std::isfinite(magnitude) && magnitude > 1e-30 && coherent > 1e-30 &&
                        coherent / magnitude >= kPilotCoherence;
    if (locked) {
      for (std::size_t j = 0; j < pilots.size(); ++j) {
        // Phases are unwrapped around the first pilot so that the fit sees no jump at pi: 3.10 and
        // -3.10 become 3.10 and about 3.18.
        phase[j] = j == 0 ? std::arg(z[0]) : std::arg(z[0]) + wrapPhase(std::arg(z[j]) - std::arg(z[0]));
      }
      double meanPhase = 0.0;
      for (double p : phase) meanPhase += p;
      meanPhase /= static_cast<double>(phase.size());
      double covariance = 0.0;
      for (std::size_t j = 0; j < pilots.size(); ++j) covariance += (pilots[j] - meanBin) * (phase[j] - meanPhase);
      const double slope = covariance / binSpread;
      // A delay of d samples turns bin k by -2 pi k d / kFftSize. With 256 points, a slope of
      // -0.0245 radians per bin is one sample late, and the positive error moves the window later.
      const double error = slope * static_cast<double>(kFftSize) / (-2.0 * std::numbers::pi);
      // The clamps keep a run of bad symbols from pulling the window away. One sample of error
      // over a 320-sample symbol is 3125 ppm, of which 31.25 is added to the rate.
      tr.ppm = std::clamp(tr.ppm + error / symbol * 1e6 * kDriftGain, -kMaxPpm, kMaxPpm);
      tr.tau = std::clamp(tr.tau + error * kLoopGain, -halfPrefix, halfPrefix);
      const Complex common = std::conj(sum / coherent);
      for (std::size_t k = 0; k < dataIndex_.size(); ++k) {
        const std::size_t i = dataIndex_[k];
        // The value stays weighted by the channel's strength, so faded bins count for less in the
        // decoder.
        out.soft[s * dataIndex_.size() + k] =
            static_cast<float>((y[static_cast<std::size_t>(occupied[i])] * std::conj(acq.channel[i]) * common).real());
      }
    } else if (!out.failure) {
      // Only the first failure is recorded. The loop goes on, because decodeHeader() can still use
      // the other symbols of a damaged copy.
      out.failure = "pilot lock lost";
    }
    // Half a cyclic prefix of accumulated drift is all a 13-second burst allows at 100 ppm; the bound
    // grows with the distance from the training instead, at the largest drift rate tracked.
    const double elapsed = static_cast<double>(blockStart) + static_cast<double>(s + 1) * symbol;
    // After 624,000 samples the rate term alone allows 187.2 samples.
    const double driftLimit = halfPrefix + kMaxPpm * 1e-6 * elapsed;
    // Drift advances even without lock, at the last known rate, so the window is still close when
    // the pilots return.
    tr.drift = std::clamp(tr.drift + tr.ppm * symbol / 1e6, -driftLimit, driftLimit);
  }
  return out;
}

Result<std::size_t> Demodulator::decodeHeader(Acquired& acq) {
  const std::size_t symbols = profile_.headerSymbols();
  // Braced initialisers are evaluated left to right, which guarantees that tracking passes through
  // copy 0 before copy 1.
  const BlockSoft copies[2] = {demodulateBlock(acq, profile_.headerCopyStart(0), symbols),
                               demodulateBlock(acq, profile_.headerCopyStart(1), symbols)};
  const std::size_t codedBits = convCodedBits(kind_.headerBytes());
  auto attempt = [&](std::span<const float> soft) -> Result<std::size_t> {
    // The interleaver spans the full coded block, so the order is restored before the padding
    // after codedBits is cut off.
    const std::vector<float> ordered = deinterleave(soft.first(kHeaderCodedBits));
    auto bytes = viterbiDecode(std::span<const float>(ordered).first(codedBits));
    if (!bytes.ok()) return fail(bytes.error());
    return kind_.acceptHeader(bytes.value());
  };
  // A copy that lost lock is not tried alone. acceptHeader() can run up to three times for one
  // burst, and the first acceptance wins.
  for (const BlockSoft& copy : copies) {
    if (copy.failure) continue;
    auto accepted = attempt(copy.soft);
    if (accepted.ok()) return accepted;
  }
  // Neither copy alone: their sum, in which a symbol that lost lock in one copy counts as unknown.
  std::vector<float> sum(copies[0].soft.size());
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = copies[0].soft[i] + copies[1].soft[i];
  auto accepted = attempt(sum);
  if (accepted.ok()) return accepted;
  // With both copies unlocked the lock failure is the more useful reason; otherwise the combined
  // attempt's error is reported.
  if (copies[0].failure && copies[1].failure) return fail(*copies[0].failure);
  return fail(accepted.error());
}

// Appends audio and advances as far as it allows, returning when more is needed; one call may
// finish several bursts. With toEnd set it stops waiting, and absent samples count as silence.
void Demodulator::push(std::span<const float> samples, bool toEnd) {
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  sinceDetect_ += samples.size();
  if (!detectedOnce_ || sinceDetect_ >= kDetectInterval) detectDue_ = true;
  const double symbol = static_cast<double>(profile_.symbolSamples());
  // Covers the largest tau correction, the interpolator's reach and one sample of rounding.
  const auto margin = static_cast<std::int64_t>(profile_.cyclicPrefix / 2 + kSincTaps / 2 + 1);
  for (;;) {
    const std::int64_t end = bufferStart_ + static_cast<std::int64_t>(buffer_.size());
    if (!pending_) {
      if (buffer_.size() < kChirpSamples || !(detectDue_ || toEnd)) return;
      detectDue_ = false;
      detectedOnce_ = true;
      sinceDetect_ = 0;
      pending_ = detect(toEnd);
      if (!pending_) {
        if (buffer_.size() > kIdleLimit) dropBefore(end - static_cast<std::int64_t>(kIdleKeep));
        return;
      }
    }
    const std::int64_t chirpAt = *pending_;
    if (!acquired_) {
      // Waits for both header copies, allowing for the origin moving later in train(). Nothing is
      // trimmed while a chirp is pending, so its position stays valid between calls.
      const std::int64_t needed = chirpAt + static_cast<std::int64_t>(profile_.payloadStart()) + static_cast<std::int64_t>(kMaxChirpShift) + margin;
      if (end < needed && !toEnd) return;
      auto trained = train(chirpAt);
      Result<std::size_t> payloadBits = trained.ok() ? decodeHeader(trained.value()) : Result<std::size_t>(fail(trained.error()));
      if (!payloadBits.ok()) {
        kind_.burstRefused(payloadBits.error());
        // Dropping the refused chirp stops the next search from finding it again and guarantees
        // that the loop makes progress.
        dropBefore(chirpAt + static_cast<std::int64_t>(kChirpSamples));
        pending_.reset();
        detectDue_ = true;
        continue;
      }
      // Stored across calls, so a payload that arrives in pieces does not repeat training or
      // header decoding.
      acquired_ = std::move(trained).value();
      acquired_->payloadBits = payloadBits.value();
    }
    Acquired& acq = *acquired_;
    const std::size_t symbols = profile_.symbolsForBits(acq.payloadBits);
    const auto payloadEnd = static_cast<std::int64_t>(std::ceil(acq.origin + static_cast<double>(profile_.payloadStart()) +
                                                                static_cast<double>(symbols) * symbol));
    if (end < payloadEnd + margin && !toEnd) return;
    const BlockSoft payload = demodulateBlock(acq, profile_.payloadStart(), symbols);
    // A single unlocked symbol refuses the whole payload.
    if (payload.failure) {
      kind_.burstRefused(*payload.failure);
    } else {
      // The last symbol may hold more bits than the header announced; the surplus is cut here.
      kind_.payloadReceived(std::span<const float>(payload.soft).first(acq.payloadBits), acq.cfoHz, acq.meanSnrDb);
    }
    dropBefore(payloadEnd + static_cast<std::int64_t>(kTailSamples));
    pending_.reset();
    acquired_.reset();
    // The search restarts at once on the audio after the burst, not 12,000 samples later.
    detectDue_ = true;
  }
}

}  // namespace obx::core::nearby::modem
