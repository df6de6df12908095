// The program's AudioEngine: PulseAudio through its threaded main loop. Mono float streams at the
// sink's rate (or the rate asked for); playback is resampled from 48 kHz with the modem's
// windowed-sinc resampler when the rates differ, capture is handed over at the stream's rate. No
// echo-cancelling or gain filter is asked for. Capture blocks and playback ends reach the owner on
// its executor; every wait for the server is bounded.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/nearby/audio_engine.h"

namespace obx::core::nearby {

struct PulseAudioEngineOptions {
  std::optional<std::string> server;  // e.g. "unix:/run/user/1000/pulse/native"; the default server when absent
  std::optional<std::string> sink;    // the default sink when absent
  std::optional<std::string> source;  // the default source when absent
  int rate = 0;                       // the sink's rate when 0
  std::int64_t connectTimeoutMs = 5'000;
};

std::shared_ptr<AudioEngine> makePulseAudioEngine(asio::any_io_executor executor, PulseAudioEngineOptions options = {});

}  // namespace obx::core::nearby
