// Throughput of the vault SQL client (native values, transaction slots, pooled connection and its
// statement cache) against raw SQLite prepared statements on the same schema and settings: rows
// inserted per second, and rows of the asset table read back per second. Last two lines:
// "sql client select ratio vs raw sqlite: X.XX", then "sql client insert ratio vs raw sqlite: X.XX"
// (ours / raw).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>
#include <string>

#include "core/data/schema.h"
#include "core/data/sql_host.h"
#include "core/data/vault_sql_client.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace obx::core::data;

constexpr int kRows = 100000;
constexpr int kPerTransaction = 500;
constexpr int kSelectRows = 10000;
constexpr const char* kSelectAll =
    "SELECT id, cat, tit, enc, iv, uat, stx, sbl, lpr, tat, arc, payload_cek_wrap_ciphertext, payload_cek_wrap_iv "
    "FROM asset_items";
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

// The vault SQL client over the SQL service of one folder, as the engine sets it up.
struct ClientRig {
  explicit ClientRig(const fs::path& dir) : service(dir), files(dir) {}
  obx::platform::SqlService service;
  obx::platform::SqlTransactions transactions{service};
  PlatformSqlHost host{service, transactions};
  obx::platform::FsService files;
  AppDataLayout layout{files};
  VaultSqlClient client{host, layout};
};

// Rows per second through the vault SQL client, in-process.
double clientRowsPerSecond(int run) {
  fs::path dir = freshDir("client");
  double rate = 0;
  {
    ClientRig rig(dir);
    VaultSqlClient& client = rig.client;
    VaultDbSession session = client.openVaultDb("v1bench");
    const auto start = std::chrono::steady_clock::now();
    for (int base = 0; base < kRows; base += kPerTransaction) {
      session.withTransaction([&] {
        for (int i = base; i < base + kPerTransaction; ++i) {
          RowData r = rowAt(run, i);
          session.execute(kInsert, {r.id, r.cat, r.tit, kEnc, "aXYxMjM0NTY3ODk=", r.uat, r.stx, nullptr, r.lpr,
                                    nullptr, nullptr, kWrap, "d3JhcGl2MTIz"});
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

// A plain connection opened like the pool's: no connection mutex, so neither side pays for one.
int openRaw(const fs::path& file, sqlite3** db) {
  return sqlite3_open_v2(file.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
}

// Rows per second with one prepared statement on a plain connection with the same settings.
double rawRowsPerSecond(int run) {
  fs::path dir = freshDir("raw");
  sqlite3* db = nullptr;
  check(openRaw(dir / "raw.db", &db), db);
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

// What the JSON form of the client adds per row: turning a JSON row into native arguments.
void BM_JsonRowToNativeArgs(benchmark::State& state) {
  RowData r = rowAt(0, 1);
  const json row = json::array({r.id, r.cat, r.tit, kEnc, "aXYxMjM0NTY3ODk=", r.uat, r.stx, nullptr, r.lpr, nullptr,
                                nullptr, kWrap, "d3JhcGl2MTIz"});
  for (auto _ : state) {
    obx::platform::JsonSqlArgs args(row);
    benchmark::DoNotOptimize(args);
  }
}
BENCHMARK(BM_JsonRowToNativeArgs);

// One asset row as a reader that keeps it would hold it.
struct AssetRow {
  std::string id, cat, tit, enc, iv;
  int64_t uat = 0;
  std::optional<std::string> stx, sbl, lpr;
  std::optional<int64_t> tat, arc;
  std::optional<std::string> wrap, wrapIv;
};

std::optional<std::string> rawText(sqlite3_stmt* stmt, int col) {
  if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}
std::optional<int64_t> rawInt(sqlite3_stmt* stmt, int col) {
  if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt, col);
}

// A vault database holding kSelectRows asset rows, written through the client.
fs::path selectFixture() {
  fs::path dir = freshDir("select");
  ClientRig rig(dir);
  VaultSqlClient& client = rig.client;
  VaultDbSession session = client.openVaultDb("v1select");
  session.withTransaction([&] {
    for (int i = 0; i < kSelectRows; ++i) {
      RowData r = rowAt(9, i);
      session.execute(kInsert, {r.id, r.cat, r.tit, kEnc, "aXYxMjM0NTY3ODk=", r.uat, r.stx, nullptr, r.lpr,
                                i % 3 == 0 ? SqlArg(r.uat) : SqlArg(), nullptr, kWrap, "d3JhcGl2MTIz"});
    }
  });
  client.closeActiveVaultDb();
  return dir;
}

// Rows per second read back through the client, each read kept as native cells.
double clientSelectRowsPerSecond(const fs::path& dir, int repeats) {
  ClientRig rig(dir);
  VaultSqlClient& client = rig.client;
  VaultDbSession session = client.openVaultDb("v1select");
  size_t seen = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < repeats; ++k) {
    SqlRows rows = session.query(kSelectAll);
    seen += rows.size();
    benchmark::DoNotOptimize(rows);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  client.closeActiveVaultDb();
  if (seen != static_cast<size_t>(kSelectRows) * repeats) throw std::runtime_error("client read the wrong row count");
  return static_cast<double>(seen) / elapsed.count();
}

// Rows per second read back with one prepared statement into AssetRow values.
double rawSelectRowsPerSecond(const fs::path& dir, int repeats) {
  sqlite3* db = nullptr;
  check(openRaw(dir / "obx" / "vaults" / "v1select.db", &db), db);
  for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL",
                             "PRAGMA cache_size = -8192"}) {
    check(sqlite3_exec(db, pragma, nullptr, nullptr, nullptr), db);
  }
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, kSelectAll, -1, &stmt, nullptr), db);
  size_t seen = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < repeats; ++k) {
    std::vector<AssetRow> rows;
    rows.reserve(kSelectRows);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      AssetRow& r = rows.emplace_back();
      r.id = *rawText(stmt, 0);
      r.cat = *rawText(stmt, 1);
      r.tit = *rawText(stmt, 2);
      r.enc = *rawText(stmt, 3);
      r.iv = *rawText(stmt, 4);
      r.uat = sqlite3_column_int64(stmt, 5);
      r.stx = rawText(stmt, 6);
      r.sbl = rawText(stmt, 7);
      r.lpr = rawText(stmt, 8);
      r.tat = rawInt(stmt, 9);
      r.arc = rawInt(stmt, 10);
      r.wrap = rawText(stmt, 11);
      r.wrapIv = rawText(stmt, 12);
    }
    check(rc, db);
    sqlite3_reset(stmt);
    seen += rows.size();
    benchmark::DoNotOptimize(rows);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (seen != static_cast<size_t>(kSelectRows) * repeats) throw std::runtime_error("raw read the wrong row count");
  return static_cast<double>(seen) / elapsed.count();
}

}  // namespace


int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Alternate the two a few times and keep each one's best run, so a disk hiccup hurts neither.
  double ours = 0, raw = 0;
  for (int run = 0; run < 5; ++run) {
    raw = std::max(raw, rawRowsPerSecond(run));
    ours = std::max(ours, clientRowsPerSecond(run));
  }
  double oursRead = 0, rawRead = 0;
  const fs::path selectDir = selectFixture();
  for (int run = 0; run < 5; ++run) {
    rawRead = std::max(rawRead, rawSelectRowsPerSecond(selectDir, 10));
    oursRead = std::max(oursRead, clientSelectRowsPerSecond(selectDir, 10));
  }
  fs::remove_all(selectDir);
  fmt::print("raw sqlite: {:.0f} rows per second; sql client: {:.0f} rows per second ({} rows, {} per transaction)\n",
             raw, ours, kRows, kPerTransaction);
  fmt::print("read back: raw sqlite {:.0f} rows per second; sql client {:.0f} rows per second ({} asset rows)\n",
             rawRead, oursRead, kSelectRows);
  fmt::print("sql client select ratio vs raw sqlite: {:.2f}\n", oursRead / rawRead);
  fmt::print("sql client insert ratio vs raw sqlite: {:.2f}\n", ours / raw);
  return 0;
}
