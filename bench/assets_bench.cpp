// The asset list over 100,000 records: a 50-row page of the live list and a two-word search,
// read through the item repository (filter SQL, the vault SQL client and its rows), against the
// same two queries as raw SQLite prepared statements on the same database file in the same run.
// Last line: "asset list and search p50 ratio vs raw sqlite over 100k records: X.XX" (the larger
// of the two ratios of medians, ours / raw).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/assets/asset_repository.h"
#include "core/data/sql_host.h"
#include "core/data/vault_sql_client.h"
#include "core/vaults/search_words.h"
#include "platform/fs/fs_service.h"
#include "platform/sql/sql_service.h"
#include "platform/sql/sql_transactions.h"

namespace {

namespace fs = std::filesystem;
using namespace obx::core;

// One Fixture builds a temporary vault, fills it through the repository and opens a second, plain
// connection to the same database file. The benchmark functions reach it through the global
// pointer, so main sets that pointer before the benchmarks run and keeps the Fixture alive until
// the last timing. The printed ratio does not come from the benchmark library: main times both
// queries on both sides again with medianMicros, which also checks the row count of each call.
// Both sides build their rows in memory, so the comparison covers reading the columns as well as
// running the SQL.
constexpr int kRecords = 100000;
// The raw statements spell out the same number as LIMIT 50. Changing only one of the two makes the
// raw list return another count than expected, and medianMicros throws.
constexpr int kPageRows = 50;
// An odd count gives a true middle sample: index 301 / 2 = 150 has 150 samples on either side.
constexpr int kSamples = 301;
// Also the stem of the database file name, from which Fixture builds the path for the raw
// connection.
constexpr const char* kVault = "v1assetbench";
// Both words come from the title tables, each at index 0. A title holds both when i % 16 is 0 and
// (i / 7) % 13 is 0, as for i = 0 and i = 96. Such an i is even, so none of these records is
// trashed.
constexpr const char* kQuery = "main bank";

constexpr std::array<const char*, 16> kFirst = {"Main",  "Home",   "Travel", "Office", "Family", "Backup",
                                                "Old",   "Shared", "Work",   "Spare",  "Cloud",  "Private",
                                                "Legacy", "Second", "Daily", "Vacation"};
constexpr std::array<const char*, 13> kSecond = {"bank",   "email",  "router", "passport", "wallet", "server", "card",
                                                 "locker", "garage", "insurance", "pension", "notes", "phone"};

// Member order matters: each member takes references to ones declared above it, and destruction
// runs in reverse, so the client goes before the host and services it uses.
struct Rig {
  explicit Rig(const fs::path& dir) : service(dir), files(dir) {}
  obx::platform::SqlService service;
  obx::platform::SqlTransactions transactions{service};
  data::PlatformSqlHost host{service, transactions};
  obx::platform::FsService files;
  data::AppDataLayout layout{files};
  data::VaultSqlClient client{host, layout};
};

// 100,000 live records written through the repository (search text included), 1 in 10 trashed.
void fill(data::VaultDbSession& session) {
  // The inner loop does not clamp its end, so kRecords has to stay a multiple of 1000.
  for (int base = 0; base < kRecords; base += 1000) {
    session.withTransaction([&] {
      for (int i = base; i < base + 1000; ++i) {
        assets::AssetItem item;
        item.id = fmt::format("2b7c1e4a-0000-4000-8000-{:012d}", i);
        item.category = i % 5 == 0 ? "note" : "credential";
        // Dividing by 7 makes the second word change more slowly than the first, which mixes the
        // pairs: i = 20 gives index 4 and index 2, "Family router 20".
        item.title = fmt::format("{} {} {}", kFirst[i % kFirst.size()], kSecond[(i / 7) % kSecond.size()], i);
        // Filler of a fixed length, not real ciphertext. It gives the stored rows some bulk, and
        // the raw queries do not select it.
        item.encryptedPayload = std::string(480, 'Q');
        item.iv = "aXYxMjM0NTY3ODk=";
        item.payloadCekWrapCiphertext = std::string(64, 'W');
        item.payloadCekWrapIv = "d3JhcGl2MTIz";
        // One millisecond more per record leaves no ties under ORDER BY uat DESC, so the order is
        // fully determined. With the trashed rows skipped, the first page runs from record 99999
        // down to 99945.
        item.updatedAt = 1734300000000LL + i;
        if (i % 10 == 3) item.trashedAt = item.updatedAt;
        item.listPreview = fmt::format("user{}@example.org", i);
        assets::insertAssetItemInSession(session, item, assets::ItemProjection{"user example org", item.listPreview});
      }
    });
  }
}

struct RawRow {
  std::string id, cat, tit;
  int64_t uat = 0;
  std::optional<std::string> lpr;
  std::optional<int64_t> tat, arc;
};

// The type is asked first because reading a column as text may convert it, after which its type is
// no longer defined. Taking the length from SQLite keeps any zero bytes inside the value.
std::optional<std::string> rawText(sqlite3_stmt* stmt, int col) {
  if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}
// SQLite reads NULL as 0 through sqlite3_column_int64, so the type check is what keeps a missing
// time apart from a stored 0.
std::optional<int64_t> rawInt(sqlite3_stmt* stmt, int col) {
  if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt, col);
}

// SQLITE_ROW is not accepted: callers pass the code of a finished call or the one that ended a
// step loop.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// The two queries as prepared statements on a plain connection to the same file.
struct Raw {
  explicit Raw(const fs::path& file) {
    // Without the create flag a missing file is an error instead of a new empty database. NOMUTEX
    // leaves out the connection's lock, so only one thread may use it at a time.
    check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db);
    // A negative cache size counts KiB, so -8192 is 8 MiB.
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA cache_size = -8192"})
      check(sqlite3_exec(db, pragma, nullptr, nullptr, nullptr), db);
    // The column order is a contract with read, which fetches them by index 0 to 6.
    const char* columns = "SELECT id, cat, tit, uat, lpr, tat, arc FROM asset_items WHERE ";
    check(sqlite3_prepare_v2(db,
                             (std::string(columns) + "tat IS NULL AND arc IS NULL ORDER BY uat DESC LIMIT 50 OFFSET 0")
                                 .c_str(),
                             -1, &page, nullptr),
          db);
    // The inner query takes the matching rowids from the full-text index; the outer one then
    // filters, sorts and cuts the page.
    check(sqlite3_prepare_v2(db,
                             (std::string(columns) +
                              "rowid IN (SELECT rowid FROM asset_items_search_fts WHERE asset_items_search_fts MATCH ?) "
                              "AND tat IS NULL AND arc IS NULL ORDER BY uat DESC LIMIT 50 OFFSET 0")
                                 .c_str(),
                             -1, &search, nullptr),
          db);
  }
  // The statements go first, since sqlite3_close refuses to close a connection that still has
  // unfinalized ones.
  ~Raw() {
    sqlite3_finalize(page);
    sqlite3_finalize(search);
    sqlite3_close(db);
  }
  std::vector<RawRow> read(sqlite3_stmt* stmt) {
    std::vector<RawRow> rows;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      // Values are copied into the row because SQLite's column pointers hold only until the next
      // step.
      RawRow& r = rows.emplace_back();
      r.id = *rawText(stmt, 0);
      r.cat = *rawText(stmt, 1);
      r.tit = *rawText(stmt, 2);
      r.uat = sqlite3_column_int64(stmt, 3);
      r.lpr = rawText(stmt, 4);
      r.tat = rawInt(stmt, 5);
      r.arc = rawInt(stmt, 6);
    }
    check(rc, db);
    // Rewinds the statement for the next call and ends its read. The bound search expression
    // survives a reset.
    sqlite3_reset(stmt);
    return rows;
  }
  std::vector<RawRow> listPage() { return read(page); }
  std::vector<RawRow> searchPage(const std::string& expression) {
    // Binding needs a statement that is not running, which read ensures by resetting it.
    // SQLITE_TRANSIENT makes SQLite copy the text.
    sqlite3_bind_text(search, 1, expression.c_str(), -1, SQLITE_TRANSIENT);
    return read(search);
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* page = nullptr;
  sqlite3_stmt* search = nullptr;
};

// The row count is compared after the clock has been read, so the check costs no measured time; a
// mismatch throws instead of giving a median for the wrong work.
double medianMicros(const std::function<size_t()>& fn, size_t expectRows) {
  std::vector<double> samples;
  for (int i = 0; i < kSamples; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const size_t rows = fn();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    if (rows != expectRows) throw std::runtime_error("a query read the wrong number of rows");
    samples.push_back(took.count());
  }
  // Only the middle element has to be in place, so a full sort is not needed.
  std::nth_element(samples.begin(), samples.begin() + kSamples / 2, samples.end());
  return samples[kSamples / 2];
}

struct Fixture {
  Fixture() : dir(fs::temp_directory_path() / fmt::format("obx-assets-bench-{}", ::getpid())) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    rig.emplace(dir);
    session.emplace(rig->client.openVaultDb(kVault));
    fill(*session);
    // Opened after the fill because the file has to exist by then.
    raw.emplace(dir / "obx" / "vaults" / (std::string(kVault) + ".db"));
    search.textQuery = kQuery;
    search.searchLocale = "en";
  }
  // Both users of the file are released before the client closes the vault, the services follow,
  // and the folder goes last.
  ~Fixture() {
    raw.reset();
    session.reset();
    rig->client.closeActiveVaultDb();
    rig.reset();
    fs::remove_all(dir);
  }
  size_t oursList() { return assets::listAssetItemsPage(*session, live, 0, kPageRows).size(); }
  size_t oursSearch() { return assets::listAssetItemsPage(*session, search, 0, kPageRows).size(); }
  size_t rawList() { return raw->listPage().size(); }
  // Splitting the words and building the match expression happen inside the call, so the raw
  // timing carries that work too.
  size_t rawSearch() {
    return raw->searchPage(vaults::buildFtsMatchExpression(vaults::tokenizeSearchQuery(kQuery, "en"))).size();
  }

  fs::path dir;
  std::optional<Rig> rig;
  std::optional<data::VaultDbSession> session;
  std::optional<Raw> raw;
  assets::AssetListFilters live;
  assets::AssetListFilters search;
};

Fixture* fixture = nullptr;

void BM_ListPage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fixture->oursList());
}
void BM_ListPageRaw(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fixture->rawList());
}
void BM_TwoWordSearch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fixture->oursSearch());
}
void BM_TwoWordSearchRaw(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fixture->rawSearch());
}
BENCHMARK(BM_ListPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListPageRaw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoWordSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoWordSearchRaw)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  Fixture rig;
  fixture = &rig;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The raw count, at most 50 because of the LIMIT, becomes the expected count for both sides, so
  // a repository page of another length stops the run.
  const size_t searchRows = rig.rawSearch();
  if (searchRows == 0) throw std::runtime_error("the search finds nothing");
  // Alternate ours and raw so that neither gets a warmer cache.
  double list = 0, listRaw = 0, found = 0, foundRaw = 0;
  listRaw = medianMicros([&] { return rig.rawList(); }, kPageRows);
  list = medianMicros([&] { return rig.oursList(); }, kPageRows);
  foundRaw = medianMicros([&] { return rig.rawSearch(); }, searchRows);
  found = medianMicros([&] { return rig.oursSearch(); }, searchRows);
  fmt::print("50-row list page p50: repository {:.1f} us, raw sqlite {:.1f} us\n", list, listRaw);
  fmt::print("two-word search (\"{}\", {} rows) p50: repository {:.1f} us, raw sqlite {:.1f} us\n", kQuery, searchRows,
             found, foundRaw);
  fmt::print("asset list and search p50 ratio vs raw sqlite over 100k records: {:.2f}\n",
             std::max(list / listRaw, found / foundRaw));
  // Cleared before the local Fixture is destroyed on return.
  fixture = nullptr;
  return 0;
}
