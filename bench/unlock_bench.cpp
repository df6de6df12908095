// The key path of a password unlock: PBKDF2-HMAC-SHA-256 (100,000 iterations) of the master
// password, HKDF to the master KEK and the AES-GCM unwrap of the vault key material, against
// `openssl kdf` computing the same PBKDF2 in the same run (its start-up cost, measured with one
// iteration, is taken off). Both sides are timed in CPU time (ours: this thread; openssl: the child
// processes) and compared on their best of several interleaved runs, so load on the machine skews
// neither. The last line gives ours ÷ openssl.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <time.h>

#include "core/keys/key_derivation.h"

namespace {

using namespace obx::core::keys;

const char* const kPassword = "correct horse battery staple";
const char* const kSaltHex = "000102030405060708090a0b0c0d0e0f";

struct Fixture {
  obx::Bytes salt = saltFromHex(kSaltHex);
  EncryptedText wrap;
  Fixture() { wrap = wrapVaultKeyMaterial(deriveMasterKek(kPassword, salt), obx::Bytes(32, 0x5A)); }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

double oursSeconds = 0;

void unlockKeyPath() {
  const Fixture& f = fixture();
  SecretBytes material = unwrapVaultKeyMaterial(deriveMasterKek(kPassword, f.salt), f.wrap.ciphertext, f.wrap.iv);
  benchmark::DoNotOptimize(material.data());
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double childrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Best of `runs` CPU times of one unlock key path.
double oursBestSeconds(int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const double start = threadCpuSeconds();
    unlockKeyPath();
    best = std::min(best, threadCpuSeconds() - start);
  }
  return best;
}

void BM_UnlockKeyPath(benchmark::State& state) {
  for (auto _ : state) unlockKeyPath();
}
BENCHMARK(BM_UnlockKeyPath)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Best of `runs` CPU times of one `openssl kdf` process.
double opensslSeconds(int iterations, int runs) {
  const std::string command = "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:'" + std::string(kPassword) +
                              "' -kdfopt hexsalt:" + kSaltHex + " -kdfopt iter:" + std::to_string(iterations) +
                              " PBKDF2 >/dev/null 2>&1";
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const double start = childrenCpuSeconds();
    if (std::system(command.c_str()) != 0) return -1;
    best = std::min(best, childrenCpuSeconds() - start);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Interleaved so that both sides see the same load.
  double full = 1e9, startup = 1e9;
  for (int round = 0; round < 10; ++round) {
    oursSeconds = std::min(oursSeconds == 0 ? 1e9 : oursSeconds, oursBestSeconds(3));
    full = std::min(full, opensslSeconds(static_cast<int>(kPbkdf2Iterations), 3));
    startup = std::min(startup, opensslSeconds(1, 3));
  }
  if (full < 0 || startup < 0 || oursSeconds <= 0) {
    std::printf("unlock key path ratio vs openssl pbkdf2: n/a (openssl kdf unavailable)\n");
    return 1;
  }
  const double baseline = std::max(full - startup, 1e-6);
  std::printf("ours %.2f ms, openssl kdf %.2f ms (%.2f ms with start-up)\n", oursSeconds * 1e3, baseline * 1e3,
              full * 1e3);
  std::printf("unlock key path ratio vs openssl pbkdf2: %.2f\n", oursSeconds / baseline);
  return 0;
}
