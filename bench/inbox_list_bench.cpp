// The inbox list as the page asks for it: the first page of 50 rows and the total count, filtered by a
// text, over 20,000 inbox rows. Once through the inbox store (statement built per call, JSON
// arguments, rows read into list rows with their previews parsed) and once as the same two statements
// prepared on a plain SQLite connection with the same settings, rows read into strings. Both sides run
// on the same database file in the same run. Last line: "inbox list page ratio vs raw sqlite: X.XX"
// (store time / raw time).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/data/sql_host.h"
#include "core/data/vault_sql_client.h"
#include "core/inbox/inbox_store.h"

namespace {

namespace fs = std::filesystem;
using namespace obx::core;
using namespace obx::core::data;

constexpr int kRows = 20000;
constexpr int64_t kPage = 50;
constexpr const char* kVaultId = "v1inboxbench";
// Matches one row in four, by its preview's title, and a few more by sender.
constexpr const char* kText = "bank";
constexpr const char* kPattern = "%bank%";

// The statements the store runs for an "all" list with a text filter.
constexpr const char* kRawPage =
    "SELECT id, message_type, status, sender_did, received_at, preview_json FROM vault_inbox_messages WHERE 1=1 "
    "AND (lower(coalesce(sender_did, '')) LIKE ? ESCAPE '\\' OR lower(coalesce(preview_json, '')) LIKE ? ESCAPE "
    "'\\') ORDER BY received_at DESC, id DESC LIMIT ? OFFSET ?";
constexpr const char* kRawCount =
    "SELECT COUNT(*) FROM vault_inbox_messages WHERE 1=1 AND (lower(coalesce(sender_did, '')) LIKE ? ESCAPE '\\' "
    "OR lower(coalesce(preview_json, '')) LIKE ? ESCAPE '\\')";

fs::path freshDir() {
  fs::path dir = fs::temp_directory_path() / fmt::format("obx-inbox-list-bench-{}", ::getpid());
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

// kRows inbox rows written through the store.
void fill(VaultDbSession& session) {
  const std::string envelope(320, 'E');
  session.withTransaction([&] {
    for (int i = 0; i < kRows; ++i) {
      inbox::NewInboxMessage m;
      m.id = fmt::format("{:08x}-7a1c-4d2e-9b3f-{:012x}", i * 7919, i);
      m.messageType = std::string(i % 3 == 0 ? inbox::kTypeSignRequest : inbox::kTypeAssetShare);
      m.status = std::string(i % 5 == 0 ? inbox::kStatusAccepted : inbox::kStatusPending);
      m.senderDid = i % 97 == 0 ? fmt::format("did:key:zBankSender{}", i) : fmt::format("did:key:zSender{}", i % 50);
      m.recipientDid = "did:key:zMe";
      m.receivedAt = 1734300000000LL + i;
      m.transportKind = std::string(inbox::kTransportQrPayload);
      m.transportRefJson = fmt::format(R"({{"deepLinkId":"link-{}"}})", i);
      m.envelopeCiphertext = envelope;
      m.envelopeIv = "aXYxMjM0NTY3ODk=";
      inbox::InboxMessagePreview preview;
      preview.category = i % 2 ? "login" : "note";
      preview.titleHint = i % 4 == 0 ? fmt::format("Bank account {}", i) : fmt::format("Shop {}", i);
      preview.summary = "Encrypted asset share";
      m.preview = preview;
      inbox::insertInboxMessage(session, m, m.receivedAt);
    }
  });
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

std::optional<std::string> rawText(sqlite3_stmt* stmt, int col) {
  if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}

struct RawListRow {
  std::string id, messageType, status;
  std::optional<std::string> senderDid;
  int64_t receivedAt = 0;
  std::optional<std::string> preview;
};

// A plain connection opened and set up like the pool's.
struct RawDb {
  explicit RawDb(const fs::path& file) {
    check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db);
    for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL",
                               "PRAGMA cache_size = -8192"}) {
      check(sqlite3_exec(db, pragma, nullptr, nullptr, nullptr), db);
    }
    check(sqlite3_prepare_v2(db, kRawPage, -1, &page, nullptr), db);
    check(sqlite3_prepare_v2(db, kRawCount, -1, &count, nullptr), db);
  }
  ~RawDb() {
    sqlite3_finalize(page);
    sqlite3_finalize(count);
    sqlite3_close(db);
  }

  // One page and one count, as the list view asks for them.
  std::pair<size_t, int64_t> listOnce() {
    sqlite3_bind_text(page, 1, kPattern, -1, SQLITE_STATIC);
    sqlite3_bind_text(page, 2, kPattern, -1, SQLITE_STATIC);
    sqlite3_bind_int64(page, 3, kPage);
    sqlite3_bind_int64(page, 4, 0);
    std::vector<RawListRow> rows;
    int rc;
    while ((rc = sqlite3_step(page)) == SQLITE_ROW) {
      RawListRow& r = rows.emplace_back();
      r.id = *rawText(page, 0);
      r.messageType = *rawText(page, 1);
      r.status = *rawText(page, 2);
      r.senderDid = rawText(page, 3);
      r.receivedAt = sqlite3_column_int64(page, 4);
      r.preview = rawText(page, 5);
    }
    check(rc, db);
    sqlite3_reset(page);
    benchmark::DoNotOptimize(rows);

    sqlite3_bind_text(count, 1, kPattern, -1, SQLITE_STATIC);
    sqlite3_bind_text(count, 2, kPattern, -1, SQLITE_STATIC);
    check(sqlite3_step(count), db);
    const int64_t total = sqlite3_column_int64(count, 0);
    sqlite3_reset(count);
    return {rows.size(), total};
  }

  sqlite3* db = nullptr;
  sqlite3_stmt* page = nullptr;
  sqlite3_stmt* count = nullptr;
};

std::pair<size_t, int64_t> storeListOnce(const VaultDbSession& session) {
  inbox::InboxListFilters filters;
  filters.textQuery = kText;
  auto rows = inbox::listInboxMessagesPage(session, filters, kPage, 0);
  const int64_t total = inbox::countInboxMessages(session, filters);
  benchmark::DoNotOptimize(rows);
  return {rows.size(), total};
}

struct Fixture {
  Fixture() : dir(freshDir()), rig(dir), session(rig.client.openVaultDb(kVaultId)) {
    fill(session);
    raw.emplace(dir / "obx" / "vaults" / (std::string(kVaultId) + ".db"));
  }
  ~Fixture() {
    raw.reset();
    rig.client.closeActiveVaultDb();
    fs::remove_all(dir);
  }
  fs::path dir;
  ClientRig rig;
  VaultDbSession session;
  std::optional<RawDb> raw;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_InboxStoreListPage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(storeListOnce(f.session));
}
BENCHMARK(BM_InboxStoreListPage)->Unit(benchmark::kMicrosecond);

void BM_RawSqliteListPage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.raw->listOnce());
}
BENCHMARK(BM_RawSqliteListPage)->Unit(benchmark::kMicrosecond);

// Seconds per list of each side, the best of several rounds taken in turn so that both meet the same
// load (the machine is shared).
template <typename Store, typename Raw>
std::pair<double, double> bestSecondsPerList(Store&& store, Raw&& raw) {
  constexpr int kRounds = 15;
  constexpr int kPerRound = 5;
  auto timeRound = [](auto& run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerRound; ++i) benchmark::DoNotOptimize(run());
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / kPerRound;
  };
  double bestStore = 1e9;
  double bestRaw = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    bestStore = std::min(bestStore, timeRound(store));
    bestRaw = std::min(bestRaw, timeRound(raw));
  }
  return {bestStore, bestRaw};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  Fixture& f = fixture();
  // Both sides must answer the same list before they are compared.
  const auto ours = storeListOnce(f.session);
  const auto theirs = f.raw->listOnce();
  if (ours != theirs || ours.first != static_cast<size_t>(kPage) || ours.second < kRows / 4) {
    fmt::print(stderr, "store and raw SQLite disagree: {} rows / {} vs {} rows / {}\n", ours.first, ours.second,
               theirs.first, theirs.second);
    return 1;
  }
  const auto [store, raw] =
      bestSecondsPerList([&] { return storeListOnce(f.session); }, [&] { return f.raw->listOnce(); });
  fmt::print("inbox store list page + count: {:.1f} us, raw sqlite: {:.1f} us ({} of {} rows match)\n", store * 1e6,
             raw * 1e6, ours.second, kRows);
  fmt::print("inbox list page ratio vs raw sqlite: {:.2f}\n", store / raw);
  return 0;
}
