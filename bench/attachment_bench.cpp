// A 10 MiB attachment added and read back through the attachment store (streamed chunk encryption
// into the vault's blob files, the key wrap and the row; reading every frame back with its checks and
// the whole file's hash), against plain AES-256-GCM of the same ten 1 MiB chunks written to and read
// from the same blob files. Last line: the round-trip ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/assets/attachments.h"
#include "core/codec/attachment_crypto.h"
#include "core/crypto/crypto.h"
#include "core/data/blob_store.h"
#include "core/data/sql_host.h"
#include "core/data/vault_sql_client.h"
#include "platform/fs/app_data_dir.h"

namespace {

namespace fs = std::filesystem;
using obx::Bytes;
using obx::ByteView;
using namespace obx::core;

// Both benchmarks share one Rig and one file buffer, each built on first use and kept until the
// program ends. Every iteration writes under a new id, reads everything back, counts the plaintext
// bytes and deletes what it stored while the timer is paused. CollectingReporter keeps each
// benchmark's time under its name, and main divides the two. The names main looks up therefore
// have to match the registrations, including the suffix that MinTime adds.
constexpr std::size_t kFileBytes = 10485760;
constexpr std::size_t kChunk = 1048576;
constexpr const char* kVault = "benchvault";

// Byte i is i * 131 + 7 cut to eight bits: 7, 138, then 269 - 256 = 13. The same length always
// gives the same bytes, for file content and benchmark keys alike.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return out;
}

// Members are built from those above them, so the session comes last. The constructor runs one
// statement so that the first use of the database falls outside the measured loops.
struct Rig {
  explicit Rig(const fs::path& dir) : root(dir), service(obx::platform::vaultDatabasesFolder(dir)), files(dir) {
    session.execute("SELECT 1");
  }
  fs::path root;
  obx::platform::SqlService service;
  obx::platform::SqlTransactions transactions{service};
  data::PlatformSqlHost host{service, transactions};
  obx::platform::FsService files;
  data::AppDataLayout layout{files};
  data::VaultSqlClient client{host, layout};
  data::BlobStore blobs{layout};
  data::VaultDbSession session = client.openVaultDb(kVault);
};

// The folder is emptied and created before the Rig that opens files in it. Both benchmarks call
// this ahead of their loops, so the setup is not timed.
Rig& rig() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("obx-attachment-bench-{}", ::getpid());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  static Rig r(dir);
  return r;
}

const Bytes& file() {
  static const Bytes bytes = pattern(kFileBytes);
  return bytes;
}

const Bytes& vaultKey() {
  static const Bytes key = pattern(32);
  return key;
}

void BM_AttachmentStoreRoundTrip(benchmark::State& state) {
  Rig& r = rig();
  int n = 0;
  for (auto _ : state) {
    // The other benchmark has 9000 in the fourth group where this one has 8000, so their blobs
    // cannot collide in the shared vault.
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012x}", ++n);
    // Tracks how much the reader callback has handed out. Each call copies the smaller of the room
    // offered and the bytes left, so it returns 0 at the end of the file.
    std::size_t offset = 0;
    const auto streamed = codec::encryptAttachmentStream(
        id,
        [&](std::span<std::uint8_t> out) {
          const std::size_t k = std::min(out.size(), file().size() - offset);
          std::copy_n(file().begin() + static_cast<std::ptrdiff_t>(offset), k, out.begin());
          offset += k;
          return k;
        },
        file().size(),
        [&](std::uint32_t index, ByteView frame) { assets::putAttachmentChunkBlob(r.blobs, kVault, id, index, frame); });
    const auto wrap = codec::wrapContentKey(vaultKey(), streamed.rawCekBytes.view());
    assets::AssetAttachment row;
    row.id = id;
    row.assetItemId = "item";
    row.fileName = "scan.pdf";
    row.mimeType = "application/pdf";
    row.sizeBytes = static_cast<int64_t>(kFileBytes);
    row.cekWrapCiphertext = wrap.ciphertextB64;
    row.cekWrapIv = wrap.ivB64;
    row.chunkSize = streamed.chunkSize;
    row.chunkCount = streamed.chunkCount;
    row.plaintextSha256 = streamed.plaintextSha256;
    assets::insertAttachmentRow(r.session, row);

    // Decryption works from the row as stored, so the key wrap, chunk count and hash pass through
    // the database too. The row must exist here, as the result is dereferenced directly.
    const auto stored = *assets::getAttachment(r.session, id);
    const auto key = codec::unwrapContentKey(vaultKey(), {stored.cekWrapCiphertext, stored.cekWrapIv});
    std::size_t got = 0;
    codec::decryptAttachmentChunks(
        key.view(), id, static_cast<std::uint32_t>(stored.chunkCount), stored.plaintextSha256,
        [&](std::uint32_t index) { return assets::getAttachmentChunkBlob(r.blobs, kVault, id, index); },
        [&](ByteView plain, std::uint32_t) { got += plain.size(); });
    // SkipWithError marks the run as failed but does not leave the loop body, so the cleanup below
    // still happens.
    if (got != kFileBytes) state.SkipWithError("short read");
    // The counter starts again at 1 whenever the library calls this function anew, so ids come
    // back and their rows and blobs must be gone by then.
    state.PauseTiming();
    assets::deleteAttachmentAndDelegations(r.session, id);
    assets::deleteAttachmentChunkBlobs(r.blobs, kVault, id, stored.chunkCount);
    state.ResumeTiming();
  }
  // Counts the file once per round trip, although its bytes are both written and read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// The same chunks sealed with AES-256-GCM alone, through the same blob files.
void BM_RawAesGcmBlobFiles(benchmark::State& state) {
  Rig& r = rig();
  const Bytes key = pattern(32);
  const Bytes iv = pattern(12);
  // GCM ciphertext is as long as its plaintext; the extra 16 bytes hold the tag.
  Bytes sealed(kChunk + 16);
  int n = 0;
  for (auto _ : state) {
    const std::string id = fmt::format("00000000-0000-4000-9000-{:012x}", ++n);
    // 10485760 / 1048576 is exactly 10. A file size that is not a multiple of the chunk would lose
    // its tail and fail the byte count below.
    for (std::size_t i = 0; i < kFileBytes / kChunk; ++i) {
      crypto::aesGcmEncryptInto(key, iv, ByteView(file()).subspan(i * kChunk, kChunk), {}, sealed);
      assets::putAttachmentChunkBlob(r.blobs, kVault, id, static_cast<int64_t>(i), sealed);
    }
    std::size_t got = 0;
    for (std::size_t i = 0; i < kFileBytes / kChunk; ++i) {
      const auto frame = assets::getAttachmentChunkBlob(r.blobs, kVault, id, static_cast<int64_t>(i));
      got += crypto::aesGcmDecrypt(key, iv, *frame).size();
    }
    if (got != kFileBytes) state.SkipWithError("short read");
    state.PauseTiming();
    assets::deleteAttachmentChunkBlobs(r.blobs, kVault, id, kFileBytes / kChunk);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// MinTime becomes part of the reported name as "/min_time:2.000"; changing it here means changing
// the lookup in main.
BENCHMARK(BM_AttachmentStoreRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawAesGcmBlobFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    // The value is the time per iteration in the benchmark's own unit, milliseconds for both, so
    // the unit cancels out in the ratio. A later run of the same name replaces the earlier one.
    for (const auto& run : runs) seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A name that was not run, for instance because of a filter, is inserted as 0; with no raw time
  // the ratio prints as 0.00.
  const double ours = reporter.seconds["BM_AttachmentStoreRoundTrip/min_time:2.000"];
  const double raw = reporter.seconds["BM_RawAesGcmBlobFiles/min_time:2.000"];
  std::error_code ec;
  fs::remove_all(rig().root, ec);
  std::printf("attachment 10 MiB round trip ratio vs raw aes-gcm and blob files: %.2f\n", raw > 0 ? ours / raw : 0.0);
  return 0;
}
