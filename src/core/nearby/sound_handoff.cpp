/*
 * Sends one message wire as a sound burst and listens for one. The player gives each playback a
 * fresh engine and a generation number, by which a suspended `play` learns that it was stopped or
 * replaced. The listener feeds capture blocks to the decoder and reports one outcome; wire,
 * timeout, refused microphone and cancel all meet in `finish`, which acts on the first call alone.
 */
#include "core/nearby/sound_handoff.h"

#include <cmath>

#include "core/nearby/bootstrap.h"
#include "core/nearby/pxp_error.h"

namespace obx::core::nearby {

namespace {

constexpr std::size_t kMinWireBytes = 8;

double blockRms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float v : samples) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace

bool isSoundHandoffWire(ByteView wire) { return modem::isMsgAudioWireSize(wire.size()) && !isPxpSessionWire(wire); }

SoundHandoffPlayer::SoundHandoffPlayer(asio::any_io_executor executor,
                                       std::function<std::shared_ptr<AudioEngine>()> makeEngine)
    : executor_(std::move(executor)), makeEngine_(std::move(makeEngine)) {}

void SoundHandoffPlayer::stop() {
  // Makes any `play` still suspended see a different number when it resumes, so it leaves the
  // engine alone.
  ++generation_;
  if (engine_) engine_->dispose();
  engine_.reset();
}

asio::awaitable<void> SoundHandoffPlayer::play(Bytes wire) {
  if (!isSoundHandoffWire(wire)) throw pxpError("not_playable", "This message cannot be played as sound.");
  stop();
  // Read after `stop()`, which has just raised it; read earlier, it would make this playback look
  // replaced.
  const std::uint64_t generation = generation_;
  std::vector<float> samples = modem::encodeMsgAudioBurst(wire, 1).samples;
  std::shared_ptr<AudioEngine> engine = makeEngine_();
  engine_ = engine;
  std::exception_ptr failure;
  try {
    engine->enableSpeaker();
    co_await engine->playSamples(std::move(samples), 1, 1.0);
  } catch (...) {
    // Kept rather than thrown at once, because the generation check comes first: an error from a
    // playback that was stopped or replaced is dropped.
    failure = std::current_exception();
  }
  if (generation_ != generation) co_return;  // stopped, or replaced by another playback
  engine->dispose();
  engine_.reset();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const PxpError&) {
      throw;
    } catch (...) {
      throw pxpError("audio_failed", "Playback failed.");
    }
  }
}

SoundHandoffListener::SoundHandoffListener(std::shared_ptr<AudioEngine> engine, std::shared_ptr<PxpClock> clock,
                                           std::function<void(double)> onLevel,
                                           std::function<void(SoundListenResult)> onDone, std::int64_t timeoutMs)
    : engine_(std::move(engine)),
      clock_(std::move(clock)),
      onLevel_(std::move(onLevel)),
      onDone_(std::move(onDone)),
      timeoutMs_(timeoutMs) {}

SoundHandoffListener::~SoundHandoffListener() {
  if (cancelTimer_) cancelTimer_();
}

void SoundHandoffListener::start() {
  // The clock and the engine store these callbacks. A strong pointer in the microphone callback
  // would make listener and engine keep each other alive. `weak_from_this` also means the listener
  // must be owned by a shared_ptr.
  std::weak_ptr<SoundHandoffListener> weak = weak_from_this();
  cancelTimer_ = clock_->schedule(timeoutMs_, [weak] {
    if (auto self = weak.lock()) self->finish({"timeout", {}});
  });
  try {
    engine_->enableMic([weak](std::span<const float> samples) {
      if (auto self = weak.lock()) self->onBlock(samples);
    });
  } catch (const PxpError&) {
    finish({"mic_denied", {}});
  }
}

void SoundHandoffListener::cancel() { finish({"cancelled", {}}); }

void SoundHandoffListener::onBlock(std::span<const float> samples) {
  if (done_) return;
  level_ = 0.75 * level_ + 0.25 * blockRms(samples);
  if (onLevel_) onLevel_(level_);
  // The decoder runs at 48 kHz; a microphone at another rate is resampled on the way in.
  receiver_.pushSamples(samples, engine_->captureSampleRate());
  for (modem::MsgAudioEvent& event : receiver_.takeEvents()) {
    // A burst with a failed checksum is passed over and listening continues; the first intact
    // message decides the outcome.
    if (event.eventType != modem::MsgAudioEvent::Type::Msg || !event.crcOk) continue;
    if (event.msgWire.size() < kMinWireBytes) return finish({"size", {}});
    if (isPxpWireBytes(event.msgWire)) return finish({"version", {}});
    return finish({"wire", std::move(event.msgWire)});
  }
}

void SoundHandoffListener::finish(SoundListenResult result) {
  if (done_) return;
  // Set before anything else, so a later block, timeout or cancel cannot report a second outcome.
  done_ = true;
  if (cancelTimer_) cancelTimer_();
  cancelTimer_ = nullptr;
  engine_->disableMic();
  engine_->dispose();
  if (onDone_) onDone_(std::move(result));
}

}  // namespace obx::core::nearby
