// Publishing throughput of the vault event bus: 100,000 events, each built as a fresh envelope, its
// payload validated, and delivered to 10 listeners. The baseline is the bus alone delivering
// envelopes built beforehand. The last line is "events per second: N".
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/events/bus.h"
#include "core/events/emitters.h"
#include "core/events/event_types.h"

namespace {

using obx::core::events::Json;
using obx::core::events::VaultEventEnvelope;

constexpr int kEvents = 100000;
constexpr int kListeners = 10;

// Each listener adds the length of the event id here on every delivery, so the deliveries have a
// visible effect, and main turns a sum of zero into a failing exit code.
std::uint64_t g_sink = 0;

// The bus an engine would own.
obx::core::events::VaultEventBus& bus() {
  static obx::core::events::VaultEventBus instance;
  return instance;
}

// Both benchmarks and main call this on the one shared bus. The flag lets only the first call
// subscribe; without it a second call would leave 20 listeners and double the delivery work being
// timed.
void subscribeListeners() {
  static bool done = false;
  if (done) return;
  done = true;
  for (int i = 0; i < kListeners; ++i) {
    bus().subscribe([](const VaultEventEnvelope& e) { g_sink += e.eventId.size(); });
  }
}

const Json& samplePayload() {
  // Built on the first call and then reused, so the measured path validates this JSON but does not
  // pay to construct it each time.
  static const Json payload = {{"type", "AssetRecentAccess"},
                               {"vaultId", "5c1f8a2e-9b7d-4c3e-8f10-2a3b4c5d6e7f"},
                               {"assetItemId", "0b7c1f8e-3f0a-4d3e-9a57-1c2d3e4f5a6b"},
                               {"accessedAt", 1700000000000}};
  return payload;
}

// The measured path: build, validate, publish.
void publishOne() {
  // The type is looked up on the first call only, which keeps the lookup out of the per-event
  // cost.
  static const auto* def = obx::core::events::findEventType("AssetRecentAccess");
  auto payload = obx::core::events::validateVaultEventPayload(samplePayload());
  if (!payload) throw std::runtime_error("sample payload rejected");
  obx::core::events::publishEventOfType(bus(), *def, "5c1f8a2e-9b7d-4c3e-8f10-2a3b4c5d6e7f", std::move(*payload));
}

std::vector<VaultEventEnvelope> prebuilt(int n) {
  std::vector<VaultEventEnvelope> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    out.push_back(obx::core::events::createVaultEventEnvelope(
        {"vault", "asset-item", "item", "domain", samplePayload()}));
  }
  return out;
}

void BM_PublishValidated(benchmark::State& state) {
  subscribeListeners();
  for (auto _ : state) publishOne();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishValidated);

void BM_DeliverPrebuilt(benchmark::State& state) {
  subscribeListeners();
  auto envelopes = prebuilt(kEvents);
  std::size_t i = 0;
  for (auto _ : state) {
    // Each envelope is published once per batch. After 100,000 publishes the batch is rebuilt with
    // the timer paused, so construction stays out of the delivery figure.
    if (i == envelopes.size()) {
      state.PauseTiming();
      envelopes = prebuilt(kEvents);
      i = 0;
      state.ResumeTiming();
    }
    bus().publish(envelopes[i++]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliverPrebuilt);

// The callable must publish exactly kEvents events, because the rate is computed from that
// constant: a run of 0.5 seconds gives 200,000 events per second.
template <typename F>
double eventsPerSecond(F&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return kEvents / elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Needed when a command-line filter skipped both benchmarks; otherwise it does nothing.
  subscribeListeners();
  // Built before the clock starts, so the baseline covers delivery alone.
  const auto envelopes = prebuilt(kEvents);
  const double baseline = eventsPerSecond([&] {
    for (const auto& e : envelopes) bus().publish(e);
  });
  const double full = eventsPerSecond([] {
    for (int i = 0; i < kEvents; ++i) publishOne();
  });
  fmt::print("baseline, delivery of prebuilt envelopes to {} listeners: {:.0f} events per second\n",
             kListeners, baseline);
  fmt::print("events per second: {:.0f}\n", full);
  return g_sink == 0 ? 1 : 0;
}
