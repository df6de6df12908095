/*
 * Runs audio sessions in virtual time. Engines hand their samples to a shared air, which mixes
 * them in 20 ms blocks and passes each block to the listening engines from a timer on the virtual
 * clock. The clock moves solely when `advance` runs a timer, and `runVirtual` alternates between
 * draining the io_context and advancing. Ticking starts with a playback and stops after a stretch
 * of silence, so an idle room leaves no timer behind.
 */
#include "core/nearby/simulated_audio.h"

#include <algorithm>

#include "core/nearby/pxp_error.h"
#include "core/nearby/pxp_session.h"

namespace obx::core::nearby {

namespace {
constexpr std::int64_t kSamplesPerMs = 48;
constexpr std::int64_t kTrailingSilenceSamples = 200 * kSamplesPerMs;
}  // namespace

PxpClock::Cancel VirtualPxpClock::schedule(std::int64_t delayMs, std::function<void()> fn) {
  // The key is due time, then a running number, so timers due at the same millisecond fire in the
  // order they were scheduled. A negative delay counts as zero.
  const auto key = std::make_pair(now_ + std::max<std::int64_t>(0, delayMs), nextId_++);
  (*timers_)[key] = std::move(fn);
  // The cancel function holds the timer map weakly, so it may outlive the clock. Cancelling a
  // timer that has already run finds no key and does nothing.
  return [timers = std::weak_ptr(timers_), key] {
    if (auto t = timers.lock()) t->erase(key);
  };
}

bool VirtualPxpClock::advance(std::int64_t untilMs) {
  if (timers_->empty() || timers_->begin()->first.first > untilMs) return false;
  auto first = timers_->begin();
  now_ = std::max(now_, first->first.first);
  // The callback is taken out and its entry erased before the call, because it may itself schedule
  // or cancel timers in the same map.
  std::function<void()> fn = std::move(first->second);
  timers_->erase(first);
  fn();
  return true;
}

bool runVirtual(asio::io_context& io, VirtualPxpClock& clock, const std::function<bool()>& done,
                std::int64_t limitMs) {
  for (;;) {
    // An io_context that has run out of work stays stopped until restarted; without this, handlers
    // posted by the last timer would not run.
    io.restart();
    // Everything that is ready runs before time moves, so coroutines react at the virtual time of
    // the event that woke them.
    while (io.poll() > 0) {
    }
    if (done()) return true;
    if (!clock.advance(limitMs)) return done();
  }
}

class SimulatedEngine : public AudioEngine {
 public:
  SimulatedEngine(std::shared_ptr<SimulatedAir> air, int id, bool micAvailable)
      : air_(std::move(air)), id_(id), micAvailable_(micAvailable), analyser_(48000) {}
  // The air keeps raw pointers to its listeners, so an engine has to leave the list before it goes
  // away.
  ~SimulatedEngine() override { air_->removeListener(this); }

  void enableSpeaker() override {}
  void enableMic(SampleSink onSamples) override {
    if (!micAvailable_) throw pxpError("mic_denied", "No microphone was found on this device.");
    // A set sink means the engine is already listed. Enabling twice replaces the sink without
    // adding a second entry, which would deliver each block twice.
    if (!sink_) air_->addListener(this);
    sink_ = std::move(onSamples);
  }
  void disableMic() override {
    sink_ = nullptr;
    air_->removeListener(this);
  }
  asio::awaitable<double> playSamples(std::vector<float> samples, int, double gain) override {
    if (disposed_) throw pxpError("audio_failed", "Playback failed.");
    for (float& s : samples) s = static_cast<float>(s * gain);
    const auto count = static_cast<std::int64_t>(samples.size());
    auto ended = std::make_shared<PxpSignal>(co_await asio::this_coro::executor);
    air_->start(id_, std::move(samples));
    // Rounded up to whole milliseconds: 960 samples take 20 ms, 961 take (961 + 47) / 48 = 21 ms.
    const std::int64_t durationMs = (count + kSamplesPerMs - 1) / kSamplesPerMs;
    co_await pxpWaitFor(ended, *air_->clock_, durationMs);
    co_return static_cast<double>(durationMs);
  }
  double inBandEnergy(int profile) override { return analyser_.inBandEnergy(profile); }
  int captureSampleRate() const override { return 48000; }
  void dispose() override {
    disposed_ = true;
    disableMic();
  }

  void hear(std::span<const float> block) {
    analyser_.push(block);
    if (sink_) sink_(block);
  }

 private:
  std::shared_ptr<SimulatedAir> air_;
  int id_;
  bool micAvailable_;
  bool disposed_ = false;
  PxpBandAnalyser analyser_;
  SampleSink sink_;
};

std::shared_ptr<AudioEngine> SimulatedAir::makeEngine(int id, bool micAvailable) {
  return std::make_shared<SimulatedEngine>(shared_from_this(), id, micAvailable);
}

void SimulatedAir::removeListener(SimulatedEngine* engine) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), engine), listeners_.end());
}

void SimulatedAir::start(int player, std::vector<float> samples) {
  const int number = playCount_[player]++;
  playbacks.emplace_back(player, samples.size());
  const std::int64_t now = clock_->nowMs() * kSamplesPerMs;
  // While the air is idle `nextSample_` stands still, so the first playback after a pause moves it
  // to the present. During ticking it must not be touched, or blocks would be skipped or repeated.
  if (!ticking_) nextSample_ = now;
  const bool heard = !(muted && muted(player, number));
  const auto end = now + static_cast<std::int64_t>(samples.size());
  // Ticking goes on for 200 ms (9,600 samples) after the latest end, so listeners also get silent
  // blocks behind the sound.
  quietUntilSample_ = std::max(quietUntilSample_, end + kTrailingSilenceSamples);
  active_.push_back({now, std::move(samples), heard});
  if (!ticking_) {
    ticking_ = true;
    clock_->schedule(kBlockSamples / kSamplesPerMs, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->tick();
    });
  }
}

void SimulatedAir::tick() {
  std::vector<float> block(kBlockSamples, 0.0f);
  const std::int64_t from = nextSample_;
  for (const Playback& p : active_) {
    if (!p.heard) continue;
    for (std::int64_t i = 0; i < kBlockSamples; ++i) {
      // Position within the playback. One that starts at sample 480 adds nothing to the first half
      // of a block from 0; at i = 480 its sample 0 is mixed in.
      const std::int64_t at = from + i - p.startSample;
      if (at >= 0 && at < static_cast<std::int64_t>(p.samples.size()))
        block[static_cast<std::size_t>(i)] += p.samples[static_cast<std::size_t>(at)];
    }
  }
  nextSample_ += kBlockSamples;
  active_.erase(std::remove_if(active_.begin(), active_.end(),
                               [this](const Playback& p) {
                                 return p.startSample + static_cast<std::int64_t>(p.samples.size()) <= nextSample_;
                               }),
                active_.end());
  // A sink may switch a microphone on or off during the loop, which changes `listeners_`;
  // iterating over a copy keeps the iterators valid.
  const std::vector<SimulatedEngine*> listeners = listeners_;
  for (SimulatedEngine* listener : listeners) listener->hear(block);
  if (active_.empty() && nextSample_ >= quietUntilSample_) {
    ticking_ = false;
    return;
  }
  clock_->schedule(kBlockSamples / kSamplesPerMs, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->tick();
    });
}

}  // namespace obx::core::nearby
