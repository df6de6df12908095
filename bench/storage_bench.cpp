// Insert throughput of the vault SQL client (placeholder numbering, JSON parameters, transaction
// slots, pooled connection) against raw SQLite prepared statements on the same schema and
// settings. Last line: "sql client insert ratio vs raw sqlite: X.XX" (ours / raw, rows per second).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/data/schema.h"
#include "core/data/sql_host.h"
#include "core/data/sql_text.h"
#include "core/data/vault_sql_client.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace obx::core::data;

constexpr int kRows = 100000;
constexpr int kPerTransaction = 500;
constexpr const char* kInsert =
    "INSERT INTO asset_items (id, cat, tit, enc, iv, uat, stx, sbl, lpr, tat, arc, payload_cek_wrap_ciphertext, "
    "payload_cek_wrap_iv) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

const std::string kEnc(360, 'Q');
const std::string kWrap(64, 'W');

struct RowData {
  std::string id, cat, tit, stx, lpr;
  int64_t uat;
};

RowData rowAt(int run, int i) {
  return {fmt::format("{:08x}-4f89-41d3-9a0c-{:012x}", run, i), i % 7 == 0 ? "login" : "note",
          fmt::format("Item number {}", i), fmt::format("item number {} searchable words", i),
          fmt::format("preview {}", i), 1734300000000LL + i};
}

fs::path freshDir(const char* name) {
  fs::path dir = fs::temp_directory_path() / fmt::format("obx-storage-bench-{}-{}", name, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Rows per second through the vault SQL client, in-process.
double clientRowsPerSecond(int run) {
  fs::path dir = freshDir("client");
  double rate = 0;
  {
    obx::platform::SqlService service(dir);
    obx::platform::SqlTransactions transactions(service);
    PlatformSqlHost host(service, transactions);
    obx::platform::FsService files(dir);
    AppDataLayout layout(files);
    VaultSqlClient client(host, layout);
    VaultDbSession session = client.openVaultDb("v1bench");
    const auto start = std::chrono::steady_clock::now();
    for (int base = 0; base < kRows; base += kPerTransaction) {
      session.withTransaction([&] {
        for (int i = base; i < base + kPerTransaction; ++i) {
          RowData r = rowAt(run, i);
          session.runStatement(kInsert, json::array({r.id, r.cat, r.tit, kEnc, "aXYxMjM0NTY3ODk=", r.uat, r.stx,
                                                     nullptr, r.lpr, nullptr, nullptr, kWrap, "d3JhcGl2MTIz"}));
        }
      });
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    rate = kRows / elapsed.count();
    client.closeActiveVaultDb();
  }
  fs::remove_all(dir);
  return rate;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// Rows per second with one prepared statement on a plain connection with the same settings.
double rawRowsPerSecond(int run) {
  fs::path dir = freshDir("raw");
  sqlite3* db = nullptr;
  check(sqlite3_open((dir / "raw.db").c_str(), &db), db);
  for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL",
                             "PRAGMA cache_size = -8192"}) {
    check(sqlite3_exec(db, pragma, nullptr, nullptr, nullptr), db);
  }
  check(sqlite3_exec(db, std::string(vaultSchemaSql()).c_str(), nullptr, nullptr, nullptr), db);
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr), db);
  const auto start = std::chrono::steady_clock::now();
  for (int base = 0; base < kRows; base += kPerTransaction) {
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    for (int i = base; i < base + kPerTransaction; ++i) {
      RowData r = rowAt(run, i);
      sqlite3_bind_text(stmt, 1, r.id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, r.cat.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, r.tit.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 4, kEnc.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 5, "aXYxMjM0NTY3ODk=", -1, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 6, r.uat);
      sqlite3_bind_text(stmt, 7, r.stx.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_null(stmt, 8);
      sqlite3_bind_text(stmt, 9, r.lpr.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_null(stmt, 10);
      sqlite3_bind_null(stmt, 11);
      sqlite3_bind_text(stmt, 12, kWrap.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 13, "d3JhcGl2MTIz", -1, SQLITE_STATIC);
      check(sqlite3_step(stmt), db);
      sqlite3_reset(stmt);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  fs::remove_all(dir);
  return kRows / elapsed.count();
}

void BM_NumberPlaceholders(benchmark::State& state) {
  const json params = json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
  for (auto _ : state) benchmark::DoNotOptimize(numberSqlPlaceholders(kInsert, !params.empty()));
}
BENCHMARK(BM_NumberPlaceholders);

}  // namespace


int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Alternate the two a few times and keep each one's best run, so a disk hiccup hurts neither.
  double ours = 0, raw = 0;
  for (int run = 0; run < 3; ++run) {
    raw = std::max(raw, rawRowsPerSecond(run));
    ours = std::max(ours, clientRowsPerSecond(run));
  }
  fmt::print("raw sqlite: {:.0f} rows per second; sql client: {:.0f} rows per second ({} rows, {} per transaction)\n",
             raw, ours, kRows, kPerTransaction);
  fmt::print("sql client insert ratio vs raw sqlite: {:.2f}\n", ours / raw);
  return 0;
}
