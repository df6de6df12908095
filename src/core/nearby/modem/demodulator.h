// The receiving half shared by both receivers: a 48 kHz sample buffer, chirp detection, training
// (carrier offset, channel estimate), pilot-tracked demodulation of coded blocks, the header
// strategy, and the hand-over of the payload's soft values to the burst kind.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/nearby/modem/dsp.h"
#include "core/nearby/modem/waveform.h"
#include "core/util/bytes.h"
#include "core/util/result.h"

namespace obx::core::nearby::modem {

// What a burst kind tells the demodulator, and what it is told.
class BurstKind {
 public:
  virtual ~BurstKind() = default;
  virtual std::size_t headerBytes() const = 0;
  // Checks a decoded header; on success returns the payload's padded coded bits.
  virtual Result<std::size_t> acceptHeader(ByteView header) = 0;
  // The payload's de-interleaving and decoding; `soft` holds the padded coded bits' soft values.
  virtual void payloadReceived(std::span<const float> soft, double cfoHz, double meanSnrDb) = 0;
  virtual void burstRefused(const std::string& text) = 0;
};

class Demodulator {
 public:
  Demodulator(const ProfileSpec& profile, BurstKind& kind);

  // Appends 48 kHz samples and decodes what they complete. With `toEnd`, a burst whose end has not
  // arrived yet is decoded as if silence followed.
  void push(std::span<const float> samples, bool toEnd = false);
  void reset();

  std::size_t bufferedSamples() const { return buffer_.size(); }

 private:
  struct Tracking {
    double tau = 0.0;    // timing offset, samples
    double drift = 0.0;  // accumulated clock drift, samples
    double ppm = 0.0;    // clock drift rate
  };
  struct Acquired {
    double origin = 0.0;  // absolute position of the chirp's first sample
    double cfoHz = 0.0;
    double meanSnrDb = 0.0;
    std::vector<Complex> channel;  // per occupied bin
    Tracking tracking;
    std::size_t payloadBits = 0;
  };
  struct BlockSoft {
    std::vector<float> soft;  // per data bin; zero where the symbol lost pilot lock
    std::optional<std::string> failure;
  };

  std::optional<std::int64_t> detect(bool toEnd);
  double score(std::int64_t offset) const;
  double envelopeScore(std::int64_t offset) const;
  Result<Acquired> train(std::int64_t offset) const;
  std::array<Complex, kFftSize> bodySpectrum(double position, double origin, double cfoHz) const;
  BlockSoft demodulateBlock(Acquired& acq, std::size_t blockStart, std::size_t symbols) const;
  Result<std::size_t> decodeHeader(Acquired& acq);
  void dropBefore(std::int64_t absolute);
  float sampleAt(std::int64_t absolute) const;

  const ProfileSpec& profile_;
  BurstKind& kind_;
  std::vector<float> chirp_;
  std::vector<float> chirpQuadrature_;
  double chirpEnergy_ = 0.0;
  std::vector<std::size_t> pilotIndex_;  // position of each pilot among the occupied bins
  std::vector<std::size_t> dataIndex_;
  double backoff_;

  std::vector<float> buffer_;
  std::int64_t bufferStart_ = 0;  // absolute index of buffer_[0]
  std::deque<double> coarse_;     // scores at absolute offsets 32 * (coarseFirst_ + i)
  std::int64_t coarseFirst_ = 0;
  bool detectedOnce_ = false;
  bool detectDue_ = false;
  std::size_t sinceDetect_ = 0;
  std::optional<std::int64_t> pending_;  // a detected chirp whose burst is not decoded yet
  std::optional<Acquired> acquired_;
};

}  // namespace obx::core::nearby::modem
