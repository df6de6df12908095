// A simulated room for the audio transport's tests and benchmark: a virtual clock, and an air that
// mixes what every engine plays (at 48 kHz) and gives it, block by block at the time it sounds, to
// every engine whose microphone is on, the player included. Deterministic: nothing depends on the
// wall clock or on thread timing.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/nearby/audio_engine.h"

namespace obx::core::nearby {

class VirtualPxpClock : public PxpClock {
 public:
  explicit VirtualPxpClock(std::int64_t startMs = 0) : now_(startMs) {}
  std::int64_t nowMs() override { return now_; }
  Cancel schedule(std::int64_t delayMs, std::function<void()> fn) override;
  // Moves to the earliest timer due by `untilMs` and runs it; false when there is none.
  bool advance(std::int64_t untilMs = INT64_MAX);

 private:
  std::int64_t now_;
  std::uint64_t nextId_ = 0;
  std::shared_ptr<std::map<std::pair<std::int64_t, std::uint64_t>, std::function<void()>>> timers_ =
      std::make_shared<std::map<std::pair<std::int64_t, std::uint64_t>, std::function<void()>>>();
};

// Runs `io` and the clock until `done` answers true or no timer is due by `limitMs`; answers `done`.
bool runVirtual(asio::io_context& io, VirtualPxpClock& clock, const std::function<bool()>& done,
                std::int64_t limitMs);

class SimulatedAir : public std::enable_shared_from_this<SimulatedAir> {
 public:
  static constexpr int kBlockSamples = 960;  // 20 ms

  explicit SimulatedAir(std::shared_ptr<VirtualPxpClock> clock) : clock_(std::move(clock)) {}
  // An engine in this room; `id` names it to the hooks.
  std::shared_ptr<AudioEngine> makeEngine(int id, bool micAvailable = true);
  // When set and true for (player id, its playback number from 0), nobody hears that playback.
  std::function<bool(int player, int playback)> muted;
  // Every playback as (player id, sample count), in order.
  std::vector<std::pair<int, std::size_t>> playbacks;

 private:
  friend class SimulatedEngine;
  struct Playback {
    std::int64_t startSample;
    std::vector<float> samples;
    bool heard;
  };
  void start(int player, std::vector<float> samples);
  void tick();
  void addListener(class SimulatedEngine* engine) { listeners_.push_back(engine); }
  void removeListener(class SimulatedEngine* engine);

  std::shared_ptr<VirtualPxpClock> clock_;
  std::vector<Playback> active_;
  std::vector<SimulatedEngine*> listeners_;
  std::map<int, int> playCount_;
  bool ticking_ = false;
  std::int64_t nextSample_ = 0;
  std::int64_t quietUntilSample_ = 0;
};

}  // namespace obx::core::nearby
