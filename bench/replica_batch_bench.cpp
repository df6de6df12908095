// A full replica batch of 10,000 records from one database of a vault to an empty one: built (read in
// pages), encoded, signed, verified and decoded, and merged (200-row slices, one transaction each),
// against the floor of that work: the same rows read with one prepared statement and inserted into an
// empty database with the same schema in transactions of the same size, plus one AES-256-GCM pass over
// the batch's bytes. Both run alternately a few times; each keeps its best run. Last line:
// "replica batch 10k ratio vs raw sqlite and aes-gcm: X.XX" (ours / baseline; lower is better).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/data/schema.h"
#include "core/data/sql_host.h"
#include "core/data/vault_sql_client.h"
#include "core/keys/vault_did.h"
#include "core/sync/replica_sync.h"
#include "core/vaults/local_vault_index.h"
#include "platform/fs/app_data_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace obx::core;
using obx::Bytes;
using obx::platform::SqlArg;

// Both sides are checked against this count after their clocks stop: the rows the merge upserted
// and the rows the raw read returned.
constexpr int kItems = 10000;
const std::string kEnc(360, 'Q');
const std::string kWrap(64, 'W');
// The ten columns stand in the same order as the first ten of kInsert, so cell c of a row read
// here binds to parameter c + 1 there. A change to one list needs the same change in the other.
constexpr const char* kSelect =
    "SELECT id, cat, tit, enc, iv, uat, tat, arc, payload_cek_wrap_ciphertext, payload_cek_wrap_iv FROM asset_items";
constexpr const char* kInsert =
    "INSERT INTO asset_items (id, cat, tit, enc, iv, uat, tat, arc, payload_cek_wrap_ciphertext, payload_cek_wrap_iv, "
    "stx) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The process id keeps concurrent runs apart, and clearing the folder first removes whatever an
// earlier process with the same id left behind, so a target always starts empty.
fs::path freshDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / fmt::format("obx-replica-bench-{}-{}", name, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// One device of the vault: its folder, SQL client, metadata and the sync services over them.
struct Device {
  // Only a reference to the keys is kept, so they must outlive the device. The metadata is written
  // in the body, once all the members it relies on are built.
  Device(const fs::path& dir, const keys::VaultKeyDidKeys& keys, const std::string& vaultId)
      : service(obx::platform::vaultDatabasesFolder(dir)), files(dir), keys(keys) {
    meta.upsertVaultMeta(vaultId, {{"vaultId", vaultId},
                                   {"displayName", "Bench"},
                                   {"saltHex", "00112233445566778899aabbccddeeff"},
                                   {"createdAt", 1},
                                   {"keyDid", keys.keyDid},
                                   {"keyDidSignPublicKeyJwkJson", keys.signPublicKeyJwk.dump()},
                                   {"syncDeviceId", "00000000-0000-4000-8000-000000000001"}});
  }
  // Members are built in declaration order and many take references to earlier ones, so this order
  // has to stay.
  obx::platform::SqlService service;
  obx::platform::SqlTransactions transactions{service};
  data::PlatformSqlHost host{service, transactions};
  obx::platform::FsService files;
  data::AppDataLayout layout{files};
  data::VaultSqlClient client{host, layout};
  const keys::VaultKeyDidKeys& keys;
  vaults::VaultMetaStore meta{client, [] { return int64_t{1734300000000}; }};
  events::VaultEventBus bus;
  events::WriterElection writer{bus};
  data::BlobStore blobs{layout};
  // The last callback holds this, so a device must stay at the address where it was built.
  sync::SyncServices services{client, meta, bus, writer, nullptr, &blobs, [] { return int64_t{1734300000000}; },
                              [] { return std::string("00000000-0000-4000-8000-0000000000aa"); },
                              [this]() -> const keys::VaultKeyDidKeys* { return &this->keys; }};
};

// One check serves open, exec and step: a finished insert gives SQLITE_DONE, not SQLITE_OK. The
// message is read from the connection passed in, which must be the one that made the call.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// Rows are derived from their number, so each run has the same data: row 10 gets an id ending in
// 00000000000a, category "note", a uat of 1734300000010 and, as a multiple of 5, a set arc. One
// transaction covers all the inserts, avoiding a commit per row.
void fillSource(Device& source, const std::string& vaultId) {
  auto s = source.client.openVaultDb(vaultId);
  s.withTransaction([&] {
    for (int i = 0; i < kItems; ++i)
      s.execute(kInsert, {fmt::format("{:08x}-4f89-41d3-9a0c-{:012x}", 7, i), i % 7 == 0 ? "credential" : "note",
                          fmt::format("Item number {}", i), kEnc, "aXYxMjM0NTY3ODk=", int64_t{1734300000000} + i,
                          nullptr, i % 5 == 0 ? SqlArg(int64_t{1734300000000}) : SqlArg(), kWrap, "d3JhcGl2MTIz",
                          fmt::format("Item number {}", i)});
  });
}

// Seconds for the whole exchange; `bytes` receives the signed batch's size.
double oursSeconds(Device& source, const fs::path& targetDir, const keys::VaultKeyDidKeys& keys,
                   const std::string& vaultId, std::size_t& bytes) {
  Device target(targetDir, keys, vaultId);
  // The lambda refers to targetDir, which the caller keeps alive for the whole call. The resolver
  // is set before the writer role is acquired.
  target.writer.setVaultDatabasePathResolver(
      [&](std::string_view id) { return (targetDir / "obx" / "vaults" / (std::string(id) + ".db")).string(); });
  target.writer.acquire(vaultId);
  // Opening the target, its metadata and the writer role stay outside the clock; building,
  // encoding, signing, opening and merging are inside.
  const auto start = std::chrono::steady_clock::now();
  const auto batch = sync::buildReplicaBatch(source.services, vaultId);
  const Bytes signedBytes = sync::signReplicaBatch(source.services, vaultId, sync::encodeReplicaBatch(batch));
  const auto opened = sync::openSignedReplicaBatch(target.services, vaultId, signedBytes);
  const auto result = sync::mergeReplicaBatch(target.services, vaultId, opened);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // The target began empty, so every record must count as upserted. Without this a partial merge
  // would pass for a fast one.
  if (result.upsertedItems != kItems) throw std::runtime_error("the merge wrote the wrong row count");
  // The baseline encrypts this many bytes, so both sides handle the same volume.
  bytes = signedBytes.size();
  target.client.closeActiveVaultDb();
  return elapsed.count();
}

// Seconds for reading the rows raw, inserting them into an empty database in 200-row transactions
// and one AES-256-GCM pass over `bytes` bytes.
double baselineSeconds(const fs::path& sourceDb, const fs::path& targetDir, std::size_t bytes) {
  sqlite3* in = nullptr;
  sqlite3* out = nullptr;
  check(sqlite3_open_v2(sourceDb.c_str(), &in, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), in);
  check(sqlite3_open_v2((targetDir / "raw.db").c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr),
        out);
  // With synchronous = FULL in WAL mode each commit syncs the log, so the baseline pays that cost
  // once per slice.
  for (sqlite3* db : {in, out})
    for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"})
      check(sqlite3_exec(db, pragma, nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(out, std::string(data::vaultSchemaSql()).c_str(), nullptr, nullptr, nullptr), out);
  const Bytes key = crypto::randomBytes(32), iv = crypto::randomBytes(12), plain(bytes, 0x5a);
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(in, kSelect, -1, &select, nullptr), in);
  check(sqlite3_prepare_v2(out, kInsert, -1, &insert, nullptr), out);

  const auto start = std::chrono::steady_clock::now();
  // Cells are copied because SQLite's column pointers last only until the next step. The flag
  // tells NULL from an empty string.
  struct Row {
    std::string cells[10];
    bool nulls[10];
  };
  std::vector<Row> rows;
  rows.reserve(kItems);
  // The loop ends on an error as well as at the last row; the row count check at the end catches a
  // short read.
  while (sqlite3_step(select) == SQLITE_ROW) {
    Row& r = rows.emplace_back();
    for (int c = 0; c < 10; ++c) {
      r.nulls[c] = sqlite3_column_type(select, c) == SQLITE_NULL;
      if (!r.nulls[c])
        r.cells[c].assign(reinterpret_cast<const char*>(sqlite3_column_text(select, c)),
                          static_cast<std::size_t>(sqlite3_column_bytes(select, c)));
    }
  }
  // With slices of 200 rows, 10,000 rows make 50 transactions, the last starting at base 9800. The
  // std::min below bounds a shorter final slice.
  for (std::size_t base = 0; base < rows.size(); base += sync::kMergeSliceRows) {
    check(sqlite3_exec(out, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), out);
    for (std::size_t i = base; i < std::min(rows.size(), base + sync::kMergeSliceRows); ++i) {
      const Row& r = rows[i];
      for (int c = 0; c < 10; ++c) {
        if (r.nulls[c])
          sqlite3_bind_null(insert, c + 1);
        else
          sqlite3_bind_text(insert, c + 1, r.cells[c].data(), static_cast<int>(r.cells[c].size()), SQLITE_STATIC);
      }
      // The eleventh parameter, stx, repeats the title in cell 2, as fillSource does.
      sqlite3_bind_text(insert, 11, r.cells[2].data(), static_cast<int>(r.cells[2].size()), SQLITE_STATIC);
      check(sqlite3_step(insert), out);
      // A stepped statement must be reset before it is bound again. Reset keeps the old values,
      // which is why NULL cells are bound explicitly.
      sqlite3_reset(insert);
    }
    check(sqlite3_exec(out, "COMMIT", nullptr, nullptr, nullptr), out);
  }
  const Bytes sealed = crypto::aesGcmEncrypt(key, iv, plain);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // Keeps the compiler from dropping the encryption as unused work.
  benchmark::DoNotOptimize(sealed);
  // Statements go first: sqlite3_close refuses a connection that still has unfinalized ones.
  sqlite3_finalize(select);
  sqlite3_finalize(insert);
  sqlite3_close(in);
  sqlite3_close(out);
  if (rows.size() != kItems) throw std::runtime_error("raw read the wrong row count");
  return elapsed.count();
}

// The batch's own folding and watermark, on the records of a full batch (for the profile).
void BM_ReplicaBatchWatermark(benchmark::State& state) {
  codec::ReplicaBatch batch;
  for (int i = 0; i < kItems; ++i) {
    codec::ReplicaItem row;
    row.id = std::to_string(i);
    row.updatedAt = 1734300000000 + i;
    batch.items.push_back(row);
  }
  // The batch is built before this loop, so only the watermark calculation is timed.
  for (auto _ : state) benchmark::DoNotOptimize(sync::replicaBatchWatermark(batch, 0));
}
BENCHMARK(BM_ReplicaBatchWatermark);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const keys::VaultKeyDidKeys keys = keys::generateRandomVaultKeyDid();
  const std::string vaultId = vaults::deriveVaultIdFromKeyDid(keys.keyDid);
  const fs::path sourceDir = freshDir("source");
  // Starting values in seconds, far above a real run, so the first round replaces them.
  double ours = 1e9, baseline = 1e9;
  {
    // The source is filled once and serves every round; this scope ends its life before its folder
    // is removed.
    Device source(sourceDir, keys, vaultId);
    fillSource(source, vaultId);
    for (int round = 0; round < 3; ++round) {
      std::size_t bytes = 0;
      const fs::path targetDir = freshDir(fmt::format("target-{}", round));
      // Must run before the baseline in each round, since it sets bytes.
      ours = std::min(ours, oursSeconds(source, targetDir, keys, vaultId, bytes));
      fs::remove_all(targetDir);
      const fs::path rawDir = freshDir(fmt::format("raw-{}", round));
      baseline = std::min(baseline, baselineSeconds(sourceDir / "obx" / "vaults" / (vaultId + ".db"), rawDir, bytes));
      fs::remove_all(rawDir);
    }
    source.client.closeActiveVaultDb();
  }
  fs::remove_all(sourceDir);
  std::printf("replica batch 10k: ours %.1f ms, raw sqlite and aes-gcm %.1f ms\n", ours * 1000, baseline * 1000);
  // For example, 300 ms against 100 ms prints 3.00.
  std::printf("replica batch 10k ratio vs raw sqlite and aes-gcm: %.2f\n", ours / baseline);
  return 0;
}
