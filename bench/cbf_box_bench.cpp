// Seal+open throughput of a 1 KiB record (embedded box under its content key) and of a 1 MiB
// attachment chunk (encrypt into its frame, check the frame, decrypt), each beside OpenSSL's raw AES-256-GCM
// encrypt+decrypt of the same size in the same run. The last line gives our throughput as a
// fraction of the raw one (1.00 = no overhead).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/codec/cbf_box.h"
#include "core/codec/chunk_frame.h"

namespace {

using namespace obx::core::codec;
using obx::Bytes;
using obx::ByteView;

constexpr std::size_t kRecord = 1024;
constexpr std::size_t kChunk = 1048576;
const char kRefId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

const Bytes& key() {
  static const Bytes k = obx::core::crypto::randomBytes(32);
  return k;
}

Bytes payload(std::size_t n) { return obx::core::crypto::randomBytes(n); }

// OpenSSL's AES-256-GCM straight through EVP (cipher fetched once), as the baseline.
void rawGcm(const Bytes& plain, Bytes& ct, Bytes& back, const Bytes& iv) {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  EVP_EncryptInit_ex(c, cipher, nullptr, key().data(), iv.data());
  EVP_EncryptUpdate(c, ct.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, ct.data() + len, &tail);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + plain.size());
  EVP_DecryptInit_ex(c, cipher, nullptr, key().data(), iv.data());
  EVP_DecryptUpdate(c, back.data(), &len, ct.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, ct.data() + plain.size());
  if (EVP_DecryptFinal_ex(c, back.data() + len, &tail) != 1) std::abort();
  EVP_CIPHER_CTX_free(c);
}

void BM_RawAesGcm(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Bytes plain = payload(n), iv = payload(12);
  Bytes ct(n + 16), back(n);
  for (auto _ : state) {
    rawGcm(plain, ct, back, iv);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_RecordSealOpen(benchmark::State& state) {
  const Bytes plain = payload(kRecord);
  CbfSealOptions seal;
  seal.payloadKind = kBoxPayloadAtRest;
  seal.keyKind = kKeyKindItemCek;
  seal.embedded = true;
  seal.encryptionKey = ByteView(key());
  CbfOpenOptions open;
  open.itemCek = ByteView(key());
  for (auto _ : state) {
    const Bytes box = sealCbfBox(createCbfCrypto(), plain, seal);
    CbfOpened opened = openCbfBox(createCbfCrypto(), box, open);
    benchmark::DoNotOptimize(opened.payloadBytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
}

// As the attachment stream does it: one frame buffer and one plaintext buffer for all chunks.
void BM_ChunkSealOpen(benchmark::State& state) {
  const Bytes plain = payload(kChunk);
  Bytes frame, back;
  for (auto _ : state) {
    encryptChunkFrameInto(key(), kRefId, 0, 1, plain, frame);
    openChunkFrameInto(key(), frame, back);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

BENCHMARK(BM_RawAesGcm)->Arg(kRecord)->Arg(kChunk);
BENCHMARK(BM_RecordSealOpen);
BENCHMARK(BM_ChunkSealOpen);

// Keeps each run's bytes per second while printing as usual.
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
  const auto ratio = [&](const char* ours, const std::string& raw) {
    auto o = b.find(ours), r = b.find(raw);
    return (o == b.end() || r == b.end() || r->second == 0) ? 0.0 : o->second / r->second;
  };
  std::printf("seal+open ratio vs raw aes-256-gcm: 1 KiB %.2f; 1 MiB %.2f\n",
              ratio("BM_RecordSealOpen", "BM_RawAesGcm/" + std::to_string(kRecord)),
              ratio("BM_ChunkSealOpen", "BM_RawAesGcm/" + std::to_string(kChunk)));
  return 0;
}
