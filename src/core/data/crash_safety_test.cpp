// A child process commits vault transactions and saves the preferences file in a loop and is
// killed with SIGKILL at a random moment; everything it reported as done must be there afterwards.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "core/data/data_test_support.h"
#include "platform/store/kv_store.h"

namespace obx::core::data {
namespace {

using nlohmann::json;

struct Report {
  char kind;  // 'd' transaction committed, 'p' preferences saved
  uint32_t n;
};

[[noreturn]] void childLoop(const std::filesystem::path& dir, int out) {
  obx::platform::SqlService service(dir);
  obx::platform::SqlTransactions transactions(service);
  PlatformSqlHost host(service, transactions);
  obx::platform::FsService fs(dir);
  AppDataLayout layout(fs);
  VaultSqlClient client(host, layout);
  obx::platform::KvStoreService stores(fs);
  auto prefs = stores.load("obx/device/prefs.json");
  auto s = client.openVaultDb("v1crash");
  uint32_t start = 0;
  auto rows = s.queryRows("SELECT max(uat) FROM asset_items");
  if (!rows[0][0].is_null()) start = rows[0][0].get<uint32_t>() + 1;
  for (uint32_t n = start;; ++n) {
    s.withTransaction([&] {
      for (int part = 0; part < 3; ++part) {
        s.runStatement("INSERT INTO asset_items (id, cat, tit, enc, iv, uat, stx) VALUES (?, 'c', 't', ?, 'iv', ?, ?)",
                       json::array({std::to_string(n) + "-" + std::to_string(part), std::string(200, 'e'), n, "x"}));
      }
    });
    Report r{'d', n};
    if (::write(out, &r, sizeof r) != sizeof r) ::_exit(3);
    prefs->set("obx-counter", std::to_string(n));
    prefs->set("obx-padding", std::string(4000 + n % 1000, 'p'));
    prefs->save();
    r = Report{'p', n};
    if (::write(out, &r, sizeof r) != sizeof r) ::_exit(3);
  }
}

TEST(CrashSafety, CommittedTransactionsAndPreferencesSurviveSigkill) {
  obx::platform::testing_support::TempDir dir;
  std::mt19937 rng(std::random_device{}());
  std::set<uint32_t> committed;
  int64_t lastPrefs = -1;
  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      childLoop(dir.path(), fds[1]);
    }
    ::close(fds[1]);
    // The kill timer starts at the child's first commit, so a slow start (a loaded machine, the
    // sanitizers) never ends a round before the database exists.
    Report first;
    ASSERT_EQ(::read(fds[0], &first, sizeof first), static_cast<ssize_t>(sizeof first));
    committed.insert(first.n);
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 250));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;
    Report r;
    while (::read(fds[0], &r, sizeof r) == sizeof r) {
      if (r.kind == 'd') committed.insert(r.n);
      if (r.kind == 'p') lastPrefs = std::max<int64_t>(lastPrefs, r.n);
    }
    ::close(fds[0]);

    // The database: intact, every reported transaction present, no transaction in part.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "obx/vaults/v1crash.db").c_str(), &db), SQLITE_OK);
    auto scalar = [&](const char* sql) {
      sqlite3_stmt* st = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      std::string v;
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
        v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
      return v;
    };
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scalar("SELECT count(*) FROM (SELECT uat FROM asset_items GROUP BY uat HAVING count(*) != 3)"), "0");
    const int64_t present = std::stoll(scalar("SELECT count(DISTINCT uat) FROM asset_items"));
    EXPECT_GE(present, static_cast<int64_t>(committed.size()));
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM asset_items WHERE uat = ?", -1, &st, nullptr);
    for (uint32_t n : committed) {
      sqlite3_bind_int64(st, 1, n);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int(st, 0), 3) << "transaction " << n << " reported committed but missing";
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);

    // The preferences file: always one whole JSON object, at least as new as the last save reported.
    std::ifstream in(dir.path() / "obx/device/prefs.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (lastPrefs < 0 && text.empty()) continue;
    auto parsed = json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "half-written prefs.json after round " << round;
    ASSERT_TRUE(parsed.contains("obx-counter"));
    EXPECT_GE(std::stoll(parsed["obx-counter"].get<std::string>()), lastPrefs);
  }
  EXPECT_GT(committed.size(), 10u);  // the loop really ran
}

}  // namespace
}  // namespace obx::core::data
