// The developer tools' record seeder at full size: 100,000 records (tags, search rows, links) through
// core::dev::AssetSeedRun, against the very rows it wrote copied with the sqlite3 C API into a fresh
// vault database of the same schema and settings, in the same 50-row transactions (tags first, then
// per record its assignments, row, search row and link). Both write to files in one folder.
// Last line: "asset seeder ratio vs raw sqlite: X.XX" (goal: at most 1.50).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/data/schema.h"
#include "core/data/sql_host.h"
#include "core/data/vault_sql_client.h"
#include "core/dev/dev_seeders.h"
#include "core/events/clock_and_ids.h"
#include "core/templates/category_template_store.h"
#include "platform/fs/fs_service.h"
#include "platform/sql/sql_service.h"
#include "platform/sql/sql_transactions.h"

namespace {

namespace fs = std::filesystem;
using namespace obx::core;

// The seeder runs first and its vault is closed; rawSeconds then loads the rows it wrote into
// memory and replays them into a second database. The order is fixed, since the copy has no data
// of its own. Only the seeding and the replayed writes are timed, while loading the rows, creating
// the schema and preparing the statements stay outside the clock. The registered benchmark of the
// id generator is printed separately and does not enter the ratio.
constexpr int64_t kRecords = 100'000;
constexpr const char* kVault = "v1devseedbench";

// Members are built from those declared above them and destroyed in reverse. The key is random, so
// the encrypted columns differ between runs, but the copy replays the bytes of this run.
struct Rig {
  explicit Rig(const fs::path& dir) : service(dir), files(dir) {}
  obx::platform::SqlService service;
  obx::platform::SqlTransactions transactions{service};
  data::PlatformSqlHost host{service, transactions};
  obx::platform::FsService files;
  data::AppDataLayout layout{files};
  data::VaultSqlClient client{host, layout};
  templates::CategoryTemplateStore templates{client};
  keys::AesKey key{crypto::randomSecret(32)};
};

// Opening the vault and loading the templates come before the clock starts; constructing the seed
// run is inside it.
double seederSeconds(Rig& rig) {
  data::VaultDbSession session = rig.client.openVaultDb(kVault);
  rig.templates.loadCategoryTemplates(kVault);
  const auto start = std::chrono::steady_clock::now();
  dev::AssetSeedRun run(session, rig.templates, rig.key, kRecords, {}, events::BuildEnvironment::Development,
                        {[] { return events::nowMs(); }, [] { return events::newUuidV4(); }});
  // Each call writes one batch and answers whether to go on, so the condition does all the work.
  while (run.writeNextBatch()) {
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

// SQLITE_ROW passes as well, because Statement::run hands over the result of a single step unseen.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// Owns one prepared statement and finalizes it at the end of its scope. Parameters count from 1.
// The connection is kept for error messages and has to be open while the statement runs.
struct Statement {
  Statement(sqlite3* db, const char* sql) : db(db) { check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db); }
  ~Statement() { sqlite3_finalize(stmt); }
  void text(int i, const std::string& value) { sqlite3_bind_text(stmt, i, value.c_str(), -1, SQLITE_TRANSIENT); }
  // A reset does not clear the bindings, so callers bind every parameter again before the next
  // run.
  void run() {
    check(sqlite3_step(stmt), db);
    sqlite3_reset(stmt);
  }
  sqlite3* db;
  sqlite3_stmt* stmt = nullptr;
};

struct Rows {
  std::vector<std::vector<std::string>> tags, items, assignments, links;
};

// Every value is read as text, numbers included, and NULL becomes an empty string. The position in
// the inner vector is the column's position in the SELECT, which the replay relies on.
std::vector<std::vector<std::string>> readAll(sqlite3* db, const char* sql, int columns) {
  std::vector<std::vector<std::string>> out;
  Statement s(db, sql);
  while (sqlite3_step(s.stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < columns; ++c) {
      const auto* text = sqlite3_column_text(s.stmt, c);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    out.push_back(std::move(row));
  }
  return out;
}

double rawSeconds(const fs::path& seeded, const fs::path& target) {
  sqlite3* source = nullptr;
  check(sqlite3_open_v2(seeded.c_str(), &source, SQLITE_OPEN_READONLY, nullptr), source);
  Rows rows;
  rows.tags = readAll(source, "SELECT id, name, name_normalized, created_at FROM vault_tags", 4);
  // Sorting by rowid gives the order of insertion. The replay needs items, assignments and links
  // in matching order because it walks them side by side.
  rows.items = readAll(source,
                       "SELECT a.id, a.cat, a.tit, a.enc, a.iv, a.uat, a.stx, a.payload_cek_wrap_ciphertext, "
                       "a.payload_cek_wrap_iv FROM asset_items a ORDER BY a.rowid",
                       9);
  rows.assignments = readAll(source, "SELECT tag_id, entity_id, assigned_at FROM vault_tag_assignments ORDER BY rowid", 3);
  rows.links = readAll(source, "SELECT id, source_item_id, target_item_id, created_at FROM asset_item_links ORDER BY rowid", 4);
  sqlite3_close(source);

  sqlite3* db = nullptr;
  check(sqlite3_open_v2(target.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr), db);
  // With foreign keys on, a row has to come after the rows it refers to, which is one reason for
  // writing the tags first.
  for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"})
    check(sqlite3_exec(db, pragma, nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(db, std::string(data::vaultSchemaSql()).c_str(), nullptr, nullptr, nullptr), db);
  {
    // The last placeholder, ?4, uses the fourth parameter again, so four bound values fill five
    // columns and updated_at equals created_at.
    Statement tag(db, "INSERT INTO vault_tags (id, name, name_normalized, created_at, updated_at) VALUES (?, ?, ?, ?, ?4)");
    Statement assign(db,
                     "INSERT OR IGNORE INTO vault_tag_assignments (tag_id, entity_type, entity_id, assigned_at) "
                     "VALUES (?, 'asset_item', ?, ?)");
    Statement item(db,
                   "INSERT INTO asset_items (id, cat, tit, enc, iv, uat, stx, payload_cek_wrap_ciphertext, "
                   "payload_cek_wrap_iv) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    Statement search(db, "INSERT INTO asset_items_search_fts (rowid, stx) VALUES (?, ?)");
    Statement link(db,
                   "INSERT OR IGNORE INTO asset_item_links (id, source_item_id, target_item_id, created_at) "
                   "VALUES (?, ?, ?, ?)");
    const auto start = std::chrono::steady_clock::now();
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    for (const auto& t : rows.tags) {
      for (int c = 0; c < 4; ++c) tag.text(c + 1, t[static_cast<std::size_t>(c)]);
      tag.run();
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    // Cursors into the two lists. They only move forward, so the timed loop needs no lookup by id.
    std::size_t nextAssignment = 0, nextLink = 0;
    for (std::size_t base = 0; base < rows.items.size(); base += static_cast<std::size_t>(dev::kSeedBatchSize)) {
      check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
      // Clamps the last batch when the record count is not a multiple of the batch size. At 50 per
      // batch, 100,000 records take 2,000 transactions.
      const std::size_t end = std::min(rows.items.size(), base + static_cast<std::size_t>(dev::kSeedBatchSize));
      for (std::size_t i = base; i < end; ++i) {
        const auto& r = rows.items[i];
        // Takes the run of assignments whose entity_id (column 1) equals this item's id (column
        // 0). An item without tags takes none. An assignment out of item order would stop the
        // cursor there, which the count check after the loop reports.
        while (nextAssignment < rows.assignments.size() && rows.assignments[nextAssignment][1] == r[0]) {
          for (int c = 0; c < 3; ++c) assign.text(c + 1, rows.assignments[nextAssignment][static_cast<std::size_t>(c)]);
          assign.run();
          ++nextAssignment;
        }
        for (int c = 0; c < 9; ++c) item.text(c + 1, r[static_cast<std::size_t>(c)]);
        item.run();
        // Has to follow the item's insert directly, because any later insert changes the last
        // rowid. Sharing the rowid is what ties the search row to its item.
        sqlite3_bind_int64(search.stmt, 1, sqlite3_last_insert_rowid(db));
        // Column 6 of the item query is stx, the same text the item row has just stored.
        search.text(2, r[6]);
        search.run();
        // With one link per record, record i (from 1) made the i-th link, to the record before it.
        if (i > 0 && nextLink < rows.links.size()) {
          for (int c = 0; c < 4; ++c) link.text(c + 1, rows.links[nextLink][static_cast<std::size_t>(c)]);
          link.run();
          ++nextLink;
        }
      }
      check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Cursors short of the end mean that rows were skipped, and the time would then cover less
    // work than the seeder did.
    if (nextAssignment != rows.assignments.size() || nextLink != rows.links.size())
      throw std::runtime_error("the copy did not take every row");
    // The statements above are still alive and are finalized only when this block ends.
    // sqlite3_close_v2 allows that and finishes closing with the last of them, where sqlite3_close
    // would refuse.
    sqlite3_close_v2(db);
    return took.count();
  }
}

// A seeded record's one per-record cost outside SQLite: its random id.
void BM_NewRecordId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(events::newUuidV4());
}
BENCHMARK(BM_NewRecordId);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const fs::path dir = fs::temp_directory_path() / fmt::format("obx-dev-seed-bench-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  double seeder = 0, raw = 0;
  {
    // The inner scope destroys the Rig, with its services, before the raw copy opens the same
    // file.
    Rig rig(dir);
    seeder = seederSeconds(rig);
    rig.client.closeActiveVaultDb();
  }
  // The source path repeats the layout the client uses inside the folder. The target lies in the
  // same folder, so both databases are on one disk.
  raw = rawSeconds(dir / "obx" / "vaults" / (std::string(kVault) + ".db"), dir / "raw.db");
  fs::remove_all(dir);
  fmt::print("asset seeder: {:.2f} s for {} records; raw sqlite: {:.2f} s\n", seeder, kRecords, raw);
  fmt::print("asset seeder ratio vs raw sqlite: {:.2f}\n", seeder / raw);
  return 0;
}
