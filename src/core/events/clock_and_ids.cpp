#include "core/events/clock_and_ids.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>

#include "core/util/error.h"

namespace obx::core::events {

namespace {

std::function<std::int64_t()>& testClock() {
  static std::function<std::int64_t()> clock;
  return clock;
}

// A forked child must not hand out the identifiers its parent already holds in its pool.
std::atomic<unsigned> forkGeneration{0};
const bool forkHandlerInstalled = [] {
  pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
  return true;
}();

// Random bytes are drawn from OpenSSL in blocks: one RAND_bytes call per 256 identifiers keeps
// the cost of a fresh event id small on the publishing path.
class RandomPool {
 public:
  void take(unsigned char* out, std::size_t n) {
    const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
    if (used_ + n > buffer_.size() || generation != generation_) {
      refill();
      generation_ = generation;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = buffer_[used_ + i];
    used_ += n;
  }

 private:
  void refill() {
    if (RAND_bytes(buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
      throw Error("random_unavailable", "The system random generator failed.");
    }
    used_ = 0;
  }

  std::array<unsigned char, 4096> buffer_{};
  std::size_t used_ = 4096;
  unsigned generation_ = 0;
};

}  // namespace

std::int64_t nowMs() {
  if (const auto& clock = testClock()) return clock();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void setClockForTesting(std::function<std::int64_t()> clock) { testClock() = std::move(clock); }

std::string newUuidV4() {
  thread_local RandomPool pool;
  unsigned char b[16];
  pool.take(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;
    out[pos++] = kHex[b[i] >> 4];
    out[pos++] = kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace obx::core::events
