// What the nearby audio transport needs of the sound device and of time.
//
// AudioEngine: mono float samples at 48 kHz out (resampled by the engine when the device runs at
// another rate), mono float blocks in at the device's capture rate, and the in-band energy of a
// profile as a 256-point analyser with smoothing 0.75 reports it. Every callback reaches the
// owner on the executor the engine was made with. The program's engine is PulseAudio
// (pulse_audio_engine.h); tests link two transports through a simulated air
// (simulated_audio.h).
//
// PxpClock: milliseconds and one-shot timers, so that tests can run on virtual time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/asio.h"

namespace obx::core::nearby {

namespace asio = platform::asio;

class PxpSignal;

class AudioEngine {
 public:
  using SampleSink = std::function<void(std::span<const float> samples)>;
  virtual ~AudioEngine() = default;
  // Throw PxpError: audio_failed for an output that cannot open; mic_denied for a refused or
  // missing input.
  virtual void enableSpeaker() = 0;
  virtual void enableMic(SampleSink onSamples) = 0;
  virtual void disableMic() = 0;
  // Plays 48 kHz samples at `gain` and answers when they have been played: the duration in ms.
  // Throws PxpError audio_failed.
  virtual asio::awaitable<double> playSamples(std::vector<float> samples, int profile, double gain) = 0;
  virtual double inBandEnergy(int profile) = 0;
  // The rate of the blocks given to the sample sink.
  virtual int captureSampleRate() const = 0;
  virtual void dispose() = 0;
};

class PxpClock {
 public:
  using Cancel = std::function<void()>;
  virtual ~PxpClock() = default;
  virtual std::int64_t nowMs() = 0;
  // Runs `fn` on the owner's executor after `delayMs` unless the answer cancels it first.
  virtual Cancel schedule(std::int64_t delayMs, std::function<void()> fn) = 0;
};

// Steady time and Asio timers on `executor`.
std::shared_ptr<PxpClock> makeSteadyPxpClock(asio::any_io_executor executor);

// Waits until `done` is set or `timeoutMs` passed; true when it was set.
asio::awaitable<bool> pxpWaitFor(std::shared_ptr<PxpSignal> done, PxpClock& clock, std::int64_t timeoutMs);
asio::awaitable<void> pxpSleep(asio::any_io_executor executor, PxpClock& clock, std::int64_t ms);

// The analyser of the capture path: the newest 256 samples, Blackman window, magnitude spectrum
// smoothed over queries with 0.75, and the energy of a profile's band: the square root of the mean
// power over the bins floor(low / binWidth)..ceil(high / binWidth).
class PxpBandAnalyser {
 public:
  explicit PxpBandAnalyser(int sampleRate) : rate_(sampleRate) {}
  void push(std::span<const float> samples);
  double inBandEnergy(int profile);

 private:
  int rate_;
  std::array<float, 256> window_{};
  std::size_t filled_ = 0;
  std::array<double, 129> smoothed_{};
};

}  // namespace obx::core::nearby
