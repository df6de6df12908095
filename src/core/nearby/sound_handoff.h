// The one-way sound hand-off: one message wire played once as an MSG-Audio burst (profile 1), and a
// listener that hears it on another device.
//
// Playing refuses a nearby session wire and wires outside 8..1,536 bytes (code "not_playable") and
// stops any playback in progress first. Listening captures at the device's rate, resamples to 48 kHz
// before the decoder, reports the input level after every block (0.75 x level + 0.25 x the block's
// RMS) and ends with the first decoded wire, or with "size" (shorter than 8 bytes), "version" (a
// nearby session wire), "timeout" (nothing within 30 s) or "mic_denied".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/nearby/audio_engine.h"
#include "core/nearby/modem/modem.h"
#include "core/util/bytes.h"

namespace obx::core::nearby {

inline constexpr std::int64_t kSoundListenTimeoutMs = 30'000;

// Whether a wire may go by sound: 8..1,536 bytes and no nearby session wire.
bool isSoundHandoffWire(ByteView wire);

class SoundHandoffPlayer {
 public:
  SoundHandoffPlayer(asio::any_io_executor executor, std::function<std::shared_ptr<AudioEngine>()> makeEngine);
  // Plays the wire once; answers when it has been played or stopped. Throws PxpError not_playable or
  // audio_failed.
  asio::awaitable<void> play(Bytes wire);
  void stop();
  bool playing() const { return engine_ != nullptr; }

 private:
  asio::any_io_executor executor_;
  std::function<std::shared_ptr<AudioEngine>()> makeEngine_;
  std::shared_ptr<AudioEngine> engine_;
  std::uint64_t generation_ = 0;
};

struct SoundListenResult {
  std::string outcome;  // "wire", "size", "version", "timeout", "mic_denied", "cancelled"
  Bytes wire;
};

class SoundHandoffListener : public std::enable_shared_from_this<SoundHandoffListener> {
 public:
  SoundHandoffListener(std::shared_ptr<AudioEngine> engine, std::shared_ptr<PxpClock> clock,
                       std::function<void(double level)> onLevel, std::function<void(SoundListenResult)> onDone,
                       std::int64_t timeoutMs = kSoundListenTimeoutMs);
  ~SoundHandoffListener();
  void start();
  void cancel();
  // A capture block as the engine gives it (also the tests' entry).
  void onBlock(std::span<const float> samples);
  double level() const { return level_; }

 private:
  void finish(SoundListenResult result);

  std::shared_ptr<AudioEngine> engine_;
  std::shared_ptr<PxpClock> clock_;
  std::function<void(double)> onLevel_;
  std::function<void(SoundListenResult)> onDone_;
  std::int64_t timeoutMs_;
  modem::MsgAudioReceiver receiver_{1};
  PxpClock::Cancel cancelTimer_;
  double level_ = 0;
  bool done_ = false;
};

}  // namespace obx::core::nearby
