/*
 * Tests the transaction slots together with the service, the pool and the error mapping they rest
 * on, using real SQLite files in temporary folders. The SqlTx fixture loads a.db with a table t;
 * its tests write through tx and read through service, which uses other connections while a
 * transaction is open, so pending and committed state can be compared. The standalone tests build
 * their own service or pool where they need another idle limit, timeout or connection count.
 */
#include "platform/sql/sql_transactions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/fs/temp_dir_for_tests.h"
#include "platform/sql/sql_errors_for_tests.h"

namespace obx::platform {
namespace {

using nlohmann::json;
using testing_support::TempDir;

// errorOf and codeOf both answer "<no error>" when fn returns without throwing.
std::string errorOf(const std::function<void()>& fn) { return testing_support::sqlErrorTextOf(fn); }
std::string codeOf(const std::function<void()>& fn) { return testing_support::sqlErrorCodeOf(fn); }


// Members are destroyed in reverse order: tx goes before the service it refers to, and the service
// before the folder object.
class SqlTx : public ::testing::Test {
 protected:
  void SetUp() override {
    db = "sqlite:" + (dir / "a.db").string();
    service.load(db);
    service.execute(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", json::array());
  }
  TempDir dir;
  SqlService service{dir.path()};
  SqlTransactions tx{service};
  std::string db;
};

TEST_F(SqlTx, SlotsAreHandedOutLowestFirst) {
  // A write transaction holds its database's write lock, so each open one here has its own file.
  std::vector<std::string> dbs;
  for (int i = 0; i < 4; ++i) dbs.push_back(service.load("sqlite:slot" + std::to_string(i) + ".db"));
  EXPECT_EQ(tx.begin(dbs[0]), 0u);
  EXPECT_EQ(tx.begin(dbs[1]), 1u);
  EXPECT_EQ(tx.begin(dbs[2]), 2u);
  // Slots 1 and 0 are freed in that order, yet the next begin takes 0 and the one after it 1. Slot
  // 2 is still in use, so the last begin has to add slot 3.
  tx.commit(1);
  tx.rollback(0);
  EXPECT_EQ(tx.begin(dbs[0]), 0u);
  EXPECT_EQ(tx.begin(dbs[1]), 1u);
  EXPECT_EQ(tx.begin(dbs[3]), 3u);
  // Counts slots, filled or empty: six begins needed only four because two were reused.
  EXPECT_EQ(tx.slotCount(), 4u);
}

TEST_F(SqlTx, ErrorTexts) {
  struct Case {
    std::function<void()> call;
    std::string code;
    std::string error;
  };
  // The commit case uses the largest uint64_t, so the id has to be range checked and printed as
  // unsigned. The rollback case is the one call here that succeeds.
  const Case cases[] = {
      // A database is named by its path below the vaults folder, never by an absolute path.
      {[&] { tx.begin(db + " "); }, "database_not_loaded", "vault database is not loaded: a.db "},
      {[&] { tx.begin("sqlite:other.db"); }, "database_not_loaded", "vault database is not loaded: other.db"},
      {[&] { tx.begin("sqlite:/elsewhere/x.db"); }, "database_not_loaded",
       "vault database is not loaded: (outside the vaults folder)"},
      {[&] { tx.execute(0, "SELECT 1", json::array()); }, "transaction_not_active",
       "vault sql transaction 0 is not active"},
      {[&] { tx.select(7, "SELECT 1", json::array()); }, "transaction_not_active",
       "vault sql transaction 7 is not active"},
      {[&] { tx.commit(18446744073709551615ULL); }, "transaction_not_active",
       "vault sql transaction 18446744073709551615 is not active"},
      {[&] { tx.rollback(3); }, "<no error>", "<no error>"},
      {[&] { service.execute(db, "INSERT INTO nope VALUES (1)", json::array()); }, "sql_error",
       "error returned from database: (code: 1) no such table: nope"},
      {[&] { service.execute("sqlite:x.db", "SELECT 1", json::array()); }, "database_not_loaded", "database x.db not loaded"},
      {[&] { service.execute(db, "INSERT INTO t VALUES (1, 'a'), (1, 'b')", json::array()); }, "constraint_failed",
       "error returned from database: (code: 1555) UNIQUE constraint failed: t.id"},
  };
  // Each call runs twice, once for its text and once for its code, so a case has to fail the same
  // way again. The double insert does: SQLite undoes the whole statement, so its first row does
  // not stay either.
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(c.call), c.error);
    EXPECT_EQ(codeOf(c.call), c.code) << c.error;
  }
  // A begin that fails takes no slot.
  EXPECT_EQ(tx.slotCount(), 0u);
}

TEST_F(SqlTx, StaysOpenAcrossCallsAndEndsAsOne) {
  uint64_t id = tx.begin(db);
  auto r = tx.execute(id, "INSERT INTO t (v) VALUES ($1)", json::array({"a"}));
  EXPECT_EQ(r.rowsAffected, 1u);
  EXPECT_EQ(r.lastInsertId, 1);
  // A failing statement answers the engine's text and leaves the transaction open.
  EXPECT_EQ(errorOf([&] { tx.execute(id, "INSERT INTO t (id, v) VALUES (1, 'dup')", json::array()); }),
            "error returned from database: (code: 1555) UNIQUE constraint failed: t.id");
  // Only the failed statement was undone; the first row is still pending, so the select finds
  // both.
  tx.execute(id, "INSERT INTO t (v) VALUES ($1)", json::array({"b"}));
  EXPECT_EQ(tx.select(id, "SELECT v FROM t ORDER BY id", json::array()), json::parse(R"([["a"],["b"]])"));
  // Not visible outside before the commit.
  EXPECT_EQ(service.selectRows(db, "SELECT count(*) FROM t", json::array()), json::parse("[[0]]"));
  tx.rollback(id);
  EXPECT_EQ(service.selectRows(db, "SELECT count(*) FROM t", json::array()), json::parse("[[0]]"));

  // The rollback emptied slot 0, so id is 0 again, which the error text below relies on.
  id = tx.begin(db);
  tx.execute(id, "INSERT INTO t (v) VALUES ($1)", json::array({"c"}));
  // No match gives an empty array, not null, while NULL columns still give a row, made of JSON
  // nulls.
  EXPECT_EQ(tx.select(id, "SELECT v FROM t WHERE v = 'zz'", json::array()), json::array());
  EXPECT_EQ(tx.select(id, "SELECT NULL, NULL", json::array()), json::parse("[[null,null]]"));
  tx.commit(id);
  EXPECT_EQ(errorOf([&] { tx.commit(id); }), "vault sql transaction 0 is not active");
  // Repeating a rollback neither throws nor undoes the commit, because the slot is already empty.
  tx.rollback(id);
  tx.rollback(id);
  // The id is 1 although earlier rows were inserted: without AUTOINCREMENT SQLite takes the
  // largest existing id plus one, and the rollback left the table empty.
  EXPECT_EQ(service.selectObjects(db, "SELECT id, v FROM t", json::array()).dump(), R"([{"id":1,"v":"c"}])");
}

TEST_F(SqlTx, FailedCommitFreesTheSlot) {
  // A deferred foreign key is checked at COMMIT instead of at INSERT, which gives a commit that
  // fails after its statement succeeded.
  service.execute(db,
                  "CREATE TABLE p (id TEXT PRIMARY KEY); "
                  "CREATE TABLE c (pid TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)",
                  json::array());
  uint64_t id = tx.begin(db);
  tx.execute(id, "INSERT INTO c VALUES ('missing')", json::array());
  EXPECT_EQ(errorOf([&] { tx.commit(id); }), "error returned from database: (code: 787) FOREIGN KEY constraint failed");
  // The failure does not put the transaction back, so the id is already free.
  EXPECT_FALSE(tx.isActive(id));
  tx.rollback(id);
  EXPECT_EQ(service.selectRows(db, "SELECT count(*) FROM c", json::array()), json::parse("[[0]]"));
  // SQLite leaves a transaction open when a deferred key fails its COMMIT, so a new begin works
  // only if that one was rolled back first.
  EXPECT_EQ(tx.begin(db), id);  // the connection went back in a usable state
  tx.execute(id, "INSERT INTO p VALUES ('x')", json::array());
  tx.commit(id);
}

TEST_F(SqlTx, ConcurrentTransactionsOnTwoVaults) {
  std::string db2 = "sqlite:" + (dir / "b.db").string();
  service.load(db2);
  service.execute(db2, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", json::array());
  constexpr int kThreads = 8, kTxPerThread = 25, kRowsPerTx = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The other captures
    // outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Odd threads write to db2 and even ones to db, so four threads compete for each database's
      // write lock.
      const std::string& target = (t % 2) ? db2 : db;
      for (int n = 0; n < kTxPerThread; ++n) {
        try {
          uint64_t id = tx.begin(target);
          for (int r = 0; r < kRowsPerTx; ++r) {
            tx.execute(id, "INSERT INTO t (v) VALUES ($1)", json::array({fmt::format("{}-{}-{}", t, n, r)}));
          }
          // A transaction that rolls back must leave nothing behind.
          if (n % 5 == 4) {
            // Reached for n = 4, 9, 14, 19 and 24, which is 5 of the 25 transactions.
            tx.rollback(id);
          } else {
            tx.commit(id);
          }
        } catch (const SqlError& e) {
          // An exception leaving a thread function would end the whole program, so the error is
          // recorded here and the count checked after the join.
          ++failures;
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // 25 - 5 = 20 commits per thread, so each database gets 4 threads x 20 commits x 4 rows = 320
  // rows.
  const int committedPerThread = kTxPerThread - kTxPerThread / 5;
  const int expected = (kThreads / 2) * committedPerThread * kRowsPerTx;
  for (const auto& d : {db, db2}) {
    EXPECT_EQ(service.selectRows(d, "SELECT count(*) FROM t", json::array())[0][0], expected);
    // Each committed transaction's rows are all there, written by one thread only per database.
    auto rows = service.selectRows(d, "SELECT count(DISTINCT substr(v, 1, instr(v, '-') - 1)) FROM t", json::array());
    // The query cuts each value at its first dash, which leaves the thread number: "3-0-2" gives
    // "3". Four distinct numbers show that all four writers of this database left rows.
    EXPECT_EQ(rows[0][0], kThreads / 2);
  }
}

TEST_F(SqlTx, APageReachesOnlyItsOwnTransactions) {
  const uint64_t mine = tx.begin(db, "main");
  // Begun on a second database, because the page's transaction holds the write lock of the first.
  const uint64_t program = tx.begin(service.load("sqlite:program.db"));
  const std::optional<std::string> none;
  struct Case {
    uint64_t id;
    std::optional<std::string> caller;
  };
  // Three mismatches: the program using a page's id, another window using it, and a page using the
  // program's id.
  for (const Case& c : {Case{mine, none}, Case{mine, "other"}, Case{program, "main"}}) {
    EXPECT_EQ(codeOf([&] { tx.execute(c.id, "SELECT 1", json::array(), c.caller); }), "transaction_not_active");
    EXPECT_EQ(codeOf([&] { tx.select(c.id, "SELECT 1", json::array(), c.caller); }), "transaction_not_active");
    EXPECT_EQ(codeOf([&] { tx.commit(c.id, c.caller); }), "transaction_not_active");
    tx.rollback(c.id, c.caller);  // not the caller's: nothing happens
  }
  EXPECT_TRUE(tx.isActive(mine));
  EXPECT_TRUE(tx.isActive(program));
  // Gives the release below something to undo; without this row the final count of 0 would prove
  // nothing.
  tx.execute(mine, "INSERT INTO t (v) VALUES ('page')", json::array(), "main");
  EXPECT_EQ(tx.releaseWindow("other"), 0u);
  EXPECT_EQ(tx.releaseWindow("main"), 1u);  // its page went away
  EXPECT_FALSE(tx.isActive(mine));
  EXPECT_TRUE(tx.isActive(program));
  EXPECT_EQ(service.selectRows(db, "SELECT count(*) FROM t", json::array()), json::parse("[[0]]"));
  tx.rollback(program);
}

TEST_F(SqlTx, AnIdlePageTransactionIsRolledBackAndFreesItsSlot) {
  const uint64_t page = tx.begin(db, "main");
  const uint64_t program = tx.begin(service.load("sqlite:program.db"));
  const auto begun = SqlTransactions::Clock::now();
  // releaseIdle is handed the time, so the test moves the clock forward instead of sleeping.
  EXPECT_EQ(tx.releaseIdle(begun), 0u);
  tx.execute(page, "INSERT INTO t (v) VALUES ('page')", json::array(), "main");
  // Read after the statement, so it is no earlier than the slot's last use. Adding the full 3000
  // ms therefore reaches the limit, while adding 1500 ms stays below it.
  const auto used = SqlTransactions::Clock::now();
  EXPECT_EQ(tx.releaseIdle(used + SqlTransactions::kPageIdleLimit / 2), 0u);
  EXPECT_EQ(tx.releaseIdle(used + SqlTransactions::kPageIdleLimit), 1u);
  EXPECT_EQ(codeOf([&] { tx.commit(page, "main"); }), "transaction_not_active");
  // The program's own transaction is never timed out from under it.
  EXPECT_EQ(tx.releaseIdle(used + std::chrono::hours(1)), 0u);
  EXPECT_TRUE(tx.isActive(program));
  tx.commit(program);
  EXPECT_EQ(service.selectRows(db, "SELECT count(*) FROM t", json::array()), json::parse("[[0]]"));
}

TEST(SqlTxIdle, AWriterWaitingOnAnIdlePageTransactionGetsThrough) {
  TempDir dir;
  SqlService service(dir.path());
  // Far below the connections' busy timeout, as the real limit is.
  SqlTransactions tx(service, std::chrono::milliseconds(200));
  const std::string db = service.load("sqlite:v.db");
  service.execute(db, "CREATE TABLE t (v)", json::array());
  const uint64_t held = tx.begin(db, "main");
  tx.execute(held, "INSERT INTO t VALUES ('held')", json::array(), "main");
  // Waits on the write lock until the slot is released, then writes.
  EXPECT_EQ(codeOf([&] { service.execute(db, "INSERT INTO t VALUES ('waiting')", json::array()); }), "<no error>");
  EXPECT_FALSE(tx.isActive(held));
  // The held row is missing because its transaction was rolled back, not committed, when its time
  // ran out.
  EXPECT_EQ(service.selectRows(db, "SELECT v FROM t", json::array()), json::parse(R"([["waiting"]])"));
}

TEST(SqlService, LoadCloseAndBridgeArguments) {
  TempDir dir;
  SqlService service(dir.path());
  const std::string db = "sqlite:nested/v.db";  // relative to the base folder
  auto loaded = service.invoke("load", {{"db", db}});
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // load answers the database string itself, which the later calls pass as db.
  EXPECT_EQ(loaded.value(), db);
  EXPECT_TRUE(std::filesystem::exists(dir / "nested/v.db"));
  auto exec = service.invoke("execute", {{"db", db}, {"query", "CREATE TABLE t (a, b)"}});
  ASSERT_TRUE(exec.ok()) << exec.error();
  exec = service.invoke("execute", {{"db", db}, {"query", "INSERT INTO t VALUES ($1, $2)"}, {"values", {1, "x"}}});
  EXPECT_EQ(exec.value(), json::array({1, 1}));
  auto sel = service.invoke("select", {{"db", db}, {"query", "SELECT b, a FROM t"}, {"values", json::array()}});
  // The bridge's select answers objects keyed by column name, where selectRows answers arrays in
  // column order.
  EXPECT_EQ(sel.value(), json::parse(R"([{"a":1,"b":"x"}])"));
  EXPECT_EQ(service.invoke("select", {{"query", "SELECT 1"}}).error(),
            "invalid args `db` for command `select`: command select missing required key db");
  EXPECT_EQ(service.invoke("select", {{"db", db}, {"query", "SELECT 1"}, {"values", 3}}).error(),
            "invalid args `values` for command `select`: invalid type: number, expected a sequence");
  EXPECT_EQ(service.invoke("load", {{"db", "postgres://x"}}).error(), "unsupported database connection string");
  // Without a db argument close covers what is loaded, so the select after it no longer finds the
  // database.
  EXPECT_TRUE(service.invoke("close", json::object()).ok());
  EXPECT_EQ(service.invoke("select", {{"db", db}, {"query", "SELECT 1"}}).error(), "database nested/v.db not loaded");
}

// SQLite's failures are told apart by their result code, mapped once where they leave SQLite; the
// display text stays SQLite's own.
TEST(SqlErrorCodes, ComeFromSqliteResultCodes) {
  // An extended code keeps its primary code in the low 8 bits: SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 255 is 5, SQLITE_BUSY. The pairs here check that both forms get the same name.
  const std::vector<std::pair<int, std::string>> table = {
      {SQLITE_BUSY, "database_locked"},         {SQLITE_BUSY_SNAPSHOT, "database_locked"},
      {SQLITE_LOCKED, "database_locked"},       {SQLITE_CANTOPEN, "cannot_open"},
      {SQLITE_CANTOPEN_ISDIR, "cannot_open"},   {SQLITE_CORRUPT, "database_corrupt"},
      {SQLITE_NOTADB, "not_a_database"},        {SQLITE_IOERR, "disk_io_error"},
      {SQLITE_IOERR_WRITE, "disk_io_error"},    {SQLITE_FULL, "disk_full"},
      {SQLITE_READONLY, "read_only"},           {SQLITE_CONSTRAINT_UNIQUE, "constraint_failed"},
      {SQLITE_AUTH, "not_authorized"},          {SQLITE_ERROR, "sql_error"},
      {SQLITE_MISUSE, "sql_error"},
  };
  for (const auto& [rc, code] : table) {
    EXPECT_EQ(sqliteErrorCode(rc), code) << rc;
    // The text is not one SQLite writes, so the code can only have come from rc.
    EXPECT_EQ(databaseError(rc, "reworded by a later SQLite").code(), code) << rc;
  }

  TempDir dir;
  {
    // The inner block closes the stream, so the 4096 bytes are on file before the pool opens it.
    // They do not start with SQLite's file header, hence not_a_database.
    std::ofstream garbage(dir / "garbage.db", std::ios::binary);
    garbage << std::string(4096, 'x');
  }
  SqlService service(dir.path());
  service.load("sqlite:t.db");
  service.execute("sqlite:t.db", "CREATE TABLE t (id INTEGER PRIMARY KEY)", json::array());
  // Puts row 1 in place, so the later inserts of 1 collide with it.
  service.execute("sqlite:t.db", "INSERT INTO t VALUES (1)", json::array());
  // Failures provoked by real calls, to show that the mapping is applied on the way out. SQLite
  // itself accepts :name and :memory:, so the last two codes come from checks made outside it.
  const std::vector<std::pair<std::function<void()>, std::string>> real = {
      {[&] { SqlitePool::open((dir / "no-such-folder" / "x.db").string(), {}); }, "cannot_open"},
      {[&] { SqlitePool::open((dir / "garbage.db").string(), {}); }, "not_a_database"},
      {[&] { service.execute("sqlite:t.db", "INSERT INTO t VALUES (1)", json::array()); }, "constraint_failed"},
      {[&] { service.execute("sqlite:t.db", "SELECT * FROM nope", json::array()); }, "sql_error"},
      {[&] { service.execute("sqlite:t.db", "SELECT :name", json::array({1})); }, "invalid_sql_parameter"},
      {[&] { service.load("sqlite::memory:"); }, "invalid_database_path"},
  };
  for (const auto& [call, code] : real) EXPECT_EQ(codeOf(call), code) << errorOf(call);
  const auto answer = service.invoke("execute", {{"db", "sqlite:t.db"}, {"query", "INSERT INTO t VALUES (1)"}});
  EXPECT_EQ(answer.errorCode(), "constraint_failed");
  EXPECT_EQ(answer.error(), "error returned from database: (code: 1555) UNIQUE constraint failed: t.id");
}

TEST(SqlPool, AcquireTimesOutAndClosedPoolRefuses) {
  TempDir dir;
  // One connection and a 20 ms wait: while held has it, a further acquire can only time out.
  auto pool = SqlitePool::open((dir / "p.db").string(), PoolOptions{1, std::chrono::milliseconds(20)});
  {
    // The lease ends with this block, so no connection is out when the pool is closed.
    auto held = pool->acquire();
    EXPECT_EQ(errorOf([&] { pool->acquire(); }), "pool timed out while waiting for an open connection");
    EXPECT_EQ(codeOf([&] { pool->acquire(); }), "timed_out");
    // Every connection has foreign keys on and is durable on commit.
    json rows = json::array();
    held->run("PRAGMA foreign_keys", json::array(), [&](sqlite3_stmt* s) { rows.push_back(sqlite3_column_int(s, 0)); });
    held->run("PRAGMA synchronous", json::array(), [&](sqlite3_stmt* s) { rows.push_back(sqlite3_column_int(s, 0)); });
    // foreign_keys 1 is on, and synchronous 2 is FULL, which in WAL mode syncs the log at each
    // commit.
    EXPECT_EQ(rows, json::array({1, 2}));
  }
  pool->close();
  EXPECT_EQ(errorOf([&] { pool->acquire(); }), "attempted to acquire a connection on a closed pool");
}

// Each connection waits for another's lock as long as its pool's busy timeout: 5 s unless told otherwise.
TEST(SqlPool, ConnectionsWaitForALockAsLongAsThePoolSays) {
  TempDir dir;
  const auto busyTimeoutOf = [](SqlitePool& pool) {
    auto lease = pool.acquire();
    int ms = -1;
    lease->run("PRAGMA busy_timeout", json::array(), [&](sqlite3_stmt* s) { ms = sqlite3_column_int(s, 0); });
    return ms;
  };
  EXPECT_EQ(busyTimeoutOf(*SqlitePool::open((dir / "a.db").string())), 5000);
  PoolOptions shorter;
  shorter.busyTimeout = std::chrono::milliseconds(1234);
  auto pool = SqlitePool::open((dir / "b.db").string(), shorter);
  EXPECT_EQ(busyTimeoutOf(*pool), 1234);
  {
    // A second connection of the same pool too.
    auto first = pool->acquire();
    // first still has its connection, so the pool must hand out a different one here.
    EXPECT_EQ(busyTimeoutOf(*pool), 1234);
  }
  // SQLite takes the timeout as an int of milliseconds. 1LL << 31 is 2147483648, one more than a
  // 32-bit int can hold, so it is refused like a negative value instead of wrapping.
  EXPECT_THROW(SqliteConnection::open((dir / "c.db").string(), std::chrono::milliseconds(-1)), std::invalid_argument);
  EXPECT_THROW(SqliteConnection::open((dir / "c.db").string(), std::chrono::milliseconds(1LL << 31)), std::invalid_argument);
}

}  // namespace
}  // namespace obx::platform
