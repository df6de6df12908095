// Encoding and receiving acoustic-modem bursts against the length of the audio they make: a 192-byte
// PHY burst (profile 1, 2.4 s) and a 1,536-byte MSG-Audio burst (profile 1, 13 s). Each iteration
// encodes the burst and feeds it, with a little silence after it, to a fresh receiver in pieces of
// 4,096 samples. The last line gives seconds of burst audio handled per second of CPU time, over
// both benchmarks together.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <span>
#include <stdexcept>
#include <string>

#include "core/nearby/modem/headers.h"
#include "core/nearby/modem/modem.h"

namespace {

using namespace obx::core::nearby::modem;

constexpr std::size_t kPiece = 4096;
const std::vector<float> kSilence(4800, 0.0f);

obx::Bytes fill(std::size_t n, std::uint8_t seed) {
  obx::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + 31 * i);
  return out;
}

template <typename Push>
void feed(const std::vector<float>& burst, Push push) {
  for (const auto* part : {&burst, &kSilence}) {
    const std::span<const float> audio(*part);
    for (std::size_t at = 0; at < audio.size(); at += kPiece) push(audio.subspan(at, std::min(kPiece, audio.size() - at)));
  }
}

void BM_PhyBurst192(benchmark::State& state) {
  PhyHeaderFields f;
  f.kind = static_cast<int>(PhyKind::Data);
  f.flags = kFlagLastFragment;
  f.sid = fill(kSidBytes, 1);
  f.fragmentCount = 1;
  f.frameLen = f.fragmentLen = 192;
  const obx::Bytes header = encodePhyHeader(f);
  const obx::Bytes fragment = fill(192, 2);
  const obx::Bytes tag = fill(16, 3);
  double audioSeconds = 0.0;
  for (auto _ : state) {
    const std::vector<float> burst = encodePhyDataBurst(header, fragment, tag, 1);
    PxpPhyReceiver receiver(1, obx::ByteView(f.sid));
    std::size_t decoded = 0;
    feed(burst, [&](std::span<const float> piece) { decoded += receiver.push(piece, kPxpSampleRate).size(); });
    if (decoded != 1) throw std::runtime_error("PHY burst not decoded");
    audioSeconds = static_cast<double>(burst.size()) / kPxpSampleRate;
  }
  state.counters["audio_s"] = audioSeconds;
}

void BM_MsgBurst1536(benchmark::State& state) {
  const obx::Bytes wire = fill(1536, 4);
  double audioSeconds = 0.0;
  for (auto _ : state) {
    const MsgAudioBurst burst = encodeMsgAudioBurst(wire, 1);
    MsgAudioReceiver receiver(1);
    feed(burst.samples, [&](std::span<const float> piece) { receiver.pushSamples(piece); });
    if (receiver.decodeWire() != wire) throw std::runtime_error("MSG burst not decoded");
    audioSeconds = static_cast<double>(burst.samples.size()) / kPxpSampleRate;
  }
  state.counters["audio_s"] = audioSeconds;
}

BENCHMARK(BM_PhyBurst192)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MsgBurst1536)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each run's CPU time and audio length so the summary can be printed after the table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto audio = run.counters.find("audio_s");
      if (audio == run.counters.end()) continue;
      // CPU time, in seconds per iteration: other work on a shared machine does not skew it.
      const double seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      audioSeconds += audio->second.value;
      cpuSeconds += seconds;
    }
  }
  double audioSeconds = 0.0;
  double cpuSeconds = 0.0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ratio = reporter.cpuSeconds > 0 ? reporter.audioSeconds / reporter.cpuSeconds : 0.0;
  std::printf("modem realtime ratio vs audio duration: %.2f\n", ratio);
  benchmark::Shutdown();
  return 0;
}
