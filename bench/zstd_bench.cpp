// Our Zstandard reader and writer against libzstd on the same 16 MiB mix of JSON records, text and
// random bytes. The last line gives ours ÷ libzstd throughput for decoding (libzstd level 3 frames)
// and for encoding at level 3.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "core/codec/zstd_reader.h"
#include "core/codec/zstd_writer.h"

namespace {

using obx::core::codec::ZstdBytes;

// Builds the corpus once, on first call, and hands out the same buffer afterwards. The fixed seed
// gives repeat runs of one build identical bytes, so their timings can be compared.
const ZstdBytes& input() {
  static const ZstdBytes data = [] {
    std::mt19937_64 rng(42);
    ZstdBytes out;
    const std::size_t target = 16u << 20;
    const char* words[] = {"vault", "record", "sealed", "entry", "password", "note", "contact", "sync",
                           "device", "backup", "share", "inbox", "the", "of", "and", "with"};
    while (out.size() < target) {
      // Values 0 to 4 choose JSON, 5 to 7 text and 8 or 9 random bytes, so about 50, 30 and 20
      // percent of the chunks.
      const auto kind = rng() % 10;
      std::string chunk;
      if (kind < 5) {
        // JSON records
        for (int i = 0; i < 20; ++i) {
          chunk += "{\"id\":" + std::to_string(rng() % 1000000) + ",\"type\":\"" + words[rng() % 16] +
                   "\",\"title\":\"" + words[rng() % 16] + " " + words[rng() % 16] + "\",\"updated\":" +
                   std::to_string(1700000000 + rng() % 10000000) + ",\"tags\":[\"" + words[rng() % 16] +
                   "\"],\"fav\":" + (rng() % 2 ? "true" : "false") + "}\n";
        }
      } else if (kind < 8) {
        // text
        for (int i = 0; i < 400; ++i) {
          chunk += words[rng() % 16];
          chunk += (rng() % 12 == 0) ? ".\n" : " ";
        }
      } else {
        // random bytes
        for (int i = 0; i < 2048; ++i) chunk.push_back(static_cast<char>(rng()));
      }
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    // The last chunk usually overshoots the target, so the tail is cut, possibly in the middle of
    // a record.
    out.resize(target);
    return out;
  }();
  return data;
}

const ZstdBytes& libzstdFrame() {
  static const ZstdBytes frame = [] {
    const ZstdBytes& in = input();
    // Sized for the worst case, so compression cannot run out of room; the resize then trims the
    // buffer to the frame's real length.
    ZstdBytes out(ZSTD_compressBound(in.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
    return out;
  }();
  return frame;
}

// Counts uncompressed bytes for decoding as well as encoding, which keeps the reported rates in
// one unit. Call it after the timing loop, when the iteration count is final.
void record(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input().size()));
}

void BM_DecodeOurs(benchmark::State& state) {
  const ZstdBytes& frame = libzstdFrame();
  for (auto _ : state) {
    // Each iteration receives a new output buffer, so its allocation is part of the measured time;
    // BM_DecodeLibzstd reuses one buffer.
    ZstdBytes out = obx::core::codec::zstdDecompress(frame);
    benchmark::DoNotOptimize(out.data());
  }
  record(state);
}

void BM_DecodeLibzstd(benchmark::State& state) {
  const ZstdBytes& frame = libzstdFrame();
  ZstdBytes out(input().size());
  for (auto _ : state) {
    std::size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    benchmark::DoNotOptimize(n);
  }
  record(state);
}

void BM_EncodeOursLevel3(benchmark::State& state) {
  obx::core::codec::ZstdCompressOptions options;
  // Must match the literal 3 that BM_EncodeLibzstdLevel3 passes, or the summary would compare
  // different levels.
  options.level = 3;
  for (auto _ : state) {
    ZstdBytes out = obx::core::codec::zstdCompress(input(), options);
    benchmark::DoNotOptimize(out.data());
    // Uncompressed size over compressed size, so higher means smaller output. Each iteration
    // overwrites it.
    state.counters["ratio"] = static_cast<double>(input().size()) / static_cast<double>(out.size());
  }
  record(state);
}

void BM_EncodeLibzstdLevel3(benchmark::State& state) {
  const ZstdBytes& in = input();
  ZstdBytes out(ZSTD_compressBound(in.size()));
  for (auto _ : state) {
    std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    benchmark::DoNotOptimize(n);
    state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(n);
  }
  record(state);
}

// MinTime adds a "/min_time:..." suffix to the reported name, which ReportRuns has to strip. Keep
// the same unit on all four, because the summary divides their times directly.
BENCHMARK(BM_DecodeOurs)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodeLibzstd)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_EncodeOursLevel3)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_EncodeLibzstdLevel3)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each run's throughput so the summary can be printed after the table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // CPU time per iteration: other work on a shared machine does not skew the comparison.
      const double time = run.GetAdjustedCPUTime();
      // Cuts the name at the first slash to get the key main looks up; without a slash, the whole
      // name is kept.
      const std::string name = run.benchmark_name().substr(0, run.benchmark_name().find('/'));
      // Iterations per time unit stand in for throughput because every benchmark handles the same
      // input: 20 ms against 10 ms gives 0.05 / 0.1 = 0.5.
      if (time > 0) throughput[name] = 1.0 / time;
    }
  }
  std::map<std::string, double> throughput;
};

}  // namespace

// Input and frame are built before any benchmark runs, since BM_EncodeOursLevel3 calls input()
// inside its timed loop and would otherwise be charged for generating it when filtered to run
// alone.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)input();
  (void)libzstdFrame();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Yields 0 for a benchmark that did not run, for example one filtered out.
  auto rate = [&](const char* name) {
    auto it = reporter.throughput.find(name);
    return it == reporter.throughput.end() ? 0.0 : it->second;
  };
  // A missing libzstd result gives a ratio of 0 instead of a division by zero.
  const double decode = rate("BM_DecodeLibzstd") > 0 ? rate("BM_DecodeOurs") / rate("BM_DecodeLibzstd") : 0;
  const double encode =
      rate("BM_EncodeLibzstdLevel3") > 0 ? rate("BM_EncodeOursLevel3") / rate("BM_EncodeLibzstdLevel3") : 0;
  std::printf("zstd decode ratio vs libzstd: %.2f; encode level 3 ratio vs libzstd level 3: %.2f\n", decode, encode);
  benchmark::Shutdown();
  return 0;
}
