// The capture path of the audio transport against the length of the audio it handles: 60 s of
// simulated capture (a peer's authenticated bursts of a 4,096-byte frame, with silence between
// them) in blocks of 960 samples through the capture ring, the modem receiver and the audio link.
// The last line gives seconds of audio per second of CPU time (goal: at least 10).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>

#include "core/crypto/secret_bytes.h"
#include "core/nearby/modem/modem.h"
#include "core/nearby/pxp_audio_link.h"
#include "core/nearby/pxp_capture.h"

namespace {

using namespace obx;
using namespace obx::core::nearby;
namespace crypto = obx::core::crypto;

constexpr std::size_t kCaptureSeconds = 60;
constexpr std::size_t kBlock = 960;
const Bytes kBenchSid = {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8};

// The peer's bursts for one 4,096-byte frame (22 fragments), each followed by half a second of
// silence, repeated until 60 s are filled.
std::vector<float> capture() {
  PxpAudioLink peer({PxpLinkRole::Responder, 1, kBenchSid, 0, crypto::SecretBytes(Bytes(32, 2)),
                     crypto::SecretBytes(Bytes(32, 1))});
  Bytes frame(4096);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 31 + 5);
  const PxpLinkMessage& message = peer.prepareSend(frame, "bench", PxpAuthPhase::Bootstrap);
  std::vector<float> audio;
  const std::size_t total = kCaptureSeconds * modem::kPxpSampleRate;
  for (std::size_t i = 0; audio.size() < total; i = (i + 1) % message.fragments.size()) {
    const PxpLinkBurst& b = message.fragments[i];
    const std::vector<float> burst = modem::encodePhyDataBurst(b.header, b.fragment, b.tag, 1);
    audio.insert(audio.end(), burst.begin(), burst.end());
    audio.insert(audio.end(), modem::kPxpSampleRate / 2, 0.0f);
  }
  audio.resize(total);
  return audio;
}

void BM_CaptureSixtySeconds(benchmark::State& state) {
  const std::vector<float> audio = capture();
  for (auto _ : state) {
    PxpCaptureDecoder decoder(1, kBenchSid);
    PxpAudioLink link({PxpLinkRole::Initiator, 1, kBenchSid, 0, crypto::SecretBytes(Bytes(32, 1)),
                       crypto::SecretBytes(Bytes(32, 2))});
    std::size_t heard = 0;
    for (std::size_t at = 0; at < audio.size(); at += kBlock) {
      decoder.write(std::span<const float>(audio).subspan(at, std::min(kBlock, audio.size() - at)));
      if (decoder.buffered() < kPxpDrainBlockSamples) continue;
      for (const modem::PhyDecode& d : decoder.drain(modem::kPxpSampleRate)) {
        link.acceptIncoming({d.header, d.parentBytes, d.authTag}, 0);
        ++heard;
      }
    }
    if (heard < 20) throw std::runtime_error("bursts not decoded");
  }
  state.counters["audio_s"] = static_cast<double>(kCaptureSeconds);
}
BENCHMARK(BM_CaptureSixtySeconds)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto audio = run.counters.find("audio_s");
      if (audio == run.counters.end()) continue;
      audioSeconds += audio->second.value;
      cpuSeconds += run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }
  double audioSeconds = 0.0;
  double cpuSeconds = 0.0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ratio = reporter.cpuSeconds > 0 ? reporter.audioSeconds / reporter.cpuSeconds : 0.0;
  std::printf("pxp capture realtime ratio vs audio duration: %.2f\n", ratio);
  benchmark::Shutdown();
  return 0;
}
