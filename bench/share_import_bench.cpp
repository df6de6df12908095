// Re-sealing a delegated attachment fetched from the blob relay: ten 1 MiB frames sealed under the
// sender's attachment id, each checked, opened and sealed again under the new attachment's id with a
// fresh IV, beside OpenSSL's raw AES-256-GCM open and seal of the same frames in the same run. The last
// line gives our time as a multiple of the raw one (1.00 = no overhead).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/codec/chunk_frame.h"
#include "core/crypto/crypto.h"
#include "core/sharing/share_import.h"

namespace {

using obx::Bytes;
using obx::ByteView;
namespace codec = obx::core::codec;

constexpr std::uint32_t kChunks = 10;
constexpr std::size_t kChunk = 1048576;
const char kSenderId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char kNewId[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

const Bytes& key() {
  static const Bytes k = obx::core::crypto::randomBytes(32);
  return k;
}

// The attachment's frames as the relay hands them back.
const std::vector<Bytes>& fetchedFrames() {
  static const std::vector<Bytes> frames = [] {
    std::vector<Bytes> out;
    for (std::uint32_t i = 0; i < kChunks; ++i) {
      out.push_back(codec::encryptChunkFrame(key(), kSenderId, i, kChunks, obx::core::crypto::randomBytes(kChunk)));
    }
    return out;
  }();
  return frames;
}

void BM_RawOpenAndSeal(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  Bytes plain(kChunk), out(kChunk + 16), iv(12);
  for (auto _ : state) {
    for (const Bytes& frame : fetchedFrames()) {
      const std::uint8_t* frameIv = frame.data() + 27;
      const std::uint8_t* ct = frame.data() + codec::kChunkFrameHeaderBytes;
      const int n = static_cast<int>(frame.size() - codec::kChunkFrameHeaderBytes - 16);
      EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
      int len = 0, tail = 0;
      EVP_DecryptInit_ex(c, cipher, nullptr, key().data(), frameIv);
      EVP_DecryptUpdate(c, nullptr, &len, frame.data() + 3, 24);  // the placement as associated data
      EVP_DecryptUpdate(c, plain.data(), &len, ct, n);
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(ct + n));
      if (EVP_DecryptFinal_ex(c, plain.data() + len, &tail) != 1) std::abort();
      iv = obx::core::crypto::randomBytes(12);
      EVP_EncryptInit_ex(c, cipher, nullptr, key().data(), iv.data());
      EVP_EncryptUpdate(c, nullptr, &len, frame.data() + 3, 24);
      EVP_EncryptUpdate(c, out.data(), &len, plain.data(), n);
      EVP_EncryptFinal_ex(c, out.data() + len, &tail);
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n);
      EVP_CIPHER_CTX_free(c);
      benchmark::DoNotOptimize(out.data());
    }
  }
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * kChunk));
}

void BM_DelegatedReseal(benchmark::State& state) {
  Bytes plain;
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kChunks; ++i) {
      const Bytes frame = obx::core::sharing::resealDelegatedChunk(key(), fetchedFrames()[i], kNewId, i, kChunks, plain);
      benchmark::DoNotOptimize(frame.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * kChunk));
}

BENCHMARK(BM_RawOpenAndSeal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DelegatedReseal)->Unit(benchmark::kMillisecond);

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> bytesPerSecond;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) bytesPerSecond[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& b = reporter.bytesPerSecond;
  const auto ours = b.find("BM_DelegatedReseal");
  const auto raw = b.find("BM_RawOpenAndSeal");
  const double ratio = (ours == b.end() || raw == b.end() || ours->second == 0) ? 0.0 : raw->second / ours->second;
  std::printf("delegated re-seal ratio vs raw aes-gcm: %.2f\n", ratio);
  return 0;
}
