/*
 * Exercises the vault client end to end on SQLite, with a fixture whose host writes down the calls
 * it receives. A test typically opens a session, clears that call log, works through the session
 * and then compares stored rows, error texts or the logged calls, so a change of route shows up
 * even when the data comes out right. Clearing has to follow the open, because opening itself
 * loads the database and runs the schema set-up. The later tests write the same values as JSON and
 * as native arguments and take the service's own commands as the reference for both.
 */
#include "core/data/vault_sql_client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <limits>
#include <thread>

#include "core/data/data_test_support.h"
#include "core/data/sql_text.h"
#include "platform/sql/sqlite_pool.h"
#include "core/util/error.h"

namespace obx::core::data {
namespace {

using nlohmann::json;
using testing_support::DataEnv;

// A semicolon splits only outside single-quoted strings, line comments and trigger bodies; pieces
// are trimmed and empty ones dropped, so "A; B;;  C  " gives three statements. BEGIN and END count
// as whole words: begin_at and legend contain them and must not open or close a body, or the
// following semicolons would be swallowed.
TEST(SqlText, Splitting) {
  struct Case {
    const char* text;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {"A; B;;  C  ", {"A", "B", "C"}},
      {"INSERT INTO t VALUES ('a;b'); SELECT 'it''s; here'", {"INSERT INTO t VALUES ('a;b')", "SELECT 'it''s; here'"}},
      {"CREATE TRIGGER x AFTER INSERT ON t BEGIN UPDATE t SET a = 1; DELETE FROM u; END; SELECT 1",
       {"CREATE TRIGGER x AFTER INSERT ON t BEGIN UPDATE t SET a = 1; DELETE FROM u; END", "SELECT 1"}},
      {"-- note; not a split\nSELECT 1; SELECT 2", {"-- note; not a split\nSELECT 1", "SELECT 2"}},
      {"SELECT begin_at FROM t; SELECT legend; SELECT 3", {"SELECT begin_at FROM t", "SELECT legend", "SELECT 3"}},
      {"SELECT \"a;b\"", {"SELECT \"a", "b\""}},  // double quotes mean nothing to the splitter
      {"  ;  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitSqlStatements(c.text), c.statements) << c.text;
}

TEST(VaultSqlClient, RoadsOfEachOperation) {
  DataEnv env;
  auto s = env.client.openVaultDb("v1a");
  EXPECT_EQ(env.client.getActiveVaultId(), "v1a");
  env.host.calls.clear();

  // Opening the active vault again sends nothing to the host.
  auto again = env.client.openVaultDb("v1a");
  EXPECT_TRUE(env.host.calls.empty());

  // Outside a transaction a statement reaches the host as a plain "execute" and a read as a plain
  // "select"; within withTransaction the same two methods switch to the tx_ calls, which carry the
  // slot number. The expected list below pins both routes and their order.
  s.runStatement("INSERT INTO vault_meta VALUES (?, ?, ?)", json::array({"k", "{}", 5}));
  EXPECT_EQ(s.rowsAffected(), 1u);
  EXPECT_EQ(s.queryRows("SELECT store_key, updated_at FROM vault_meta WHERE store_key = ?", json::array({"k"})),
            json::parse(R"([["k",5]])"));
  EXPECT_EQ(s.queryRows("SELECT * FROM vault_meta WHERE store_key = 'none'"), json::array());
  s.withTransaction([&] {
    EXPECT_EQ(s.queryRows("SELECT count(*) FROM vault_meta"), json::parse("[[1]]"));
    s.runStatement("UPDATE vault_meta SET updated_at = ? WHERE store_key = ?", json::array({6, "k"}));
  });
  EXPECT_EQ(env.host.calls, (std::vector<std::string>{
                                "execute INSERT INTO vault_meta VALUES (?, ?, ?)",
                                "select SELECT store_key, updated_at FROM vault_meta WHERE store_key = ?",
                                "select SELECT * FROM vault_meta WHERE store_key = 'none'",
                                "tx_begin 0",
                                "tx_select 0 SELECT count(*) FROM vault_meta",
                                "tx_execute 0 UPDATE vault_meta SET updated_at = ? WHERE store_key = ?",
                                "tx_commit 0",
                            }));
  // This count comes from the UPDATE inside the transaction; the commit that follows it must not
  // reset it.
  EXPECT_EQ(s.rowsAffected(), 1u);
  // The second session was opened before the write and still sees it, since both sessions name the
  // same open database.
  EXPECT_EQ(again.queryRows("SELECT updated_at FROM vault_meta"), json::parse("[[6]]"));
}

// A read snapshot: its queries see one state while another session writes, on one connection of
// its own (one read transaction, not one per statement); it writes nothing; inside a transaction it is
// that transaction.
TEST(VaultSqlClient, AReadSnapshotSeesOneStateAndWritesNothing) {
  DataEnv env;
  auto s = env.client.openVaultDb("v1a");
  auto other = env.client.openVaultDb("v1a");
  s.runStatement("INSERT INTO vault_meta VALUES (?, ?, ?)", json::array({"k", "{}", 5}));
  env.host.calls.clear();
  const auto updatedAt = [](const VaultDbSession& session) {
    return session.queryRows("SELECT updated_at FROM vault_meta WHERE store_key = 'k'");
  };
  s.withReadSnapshot([&] {
    EXPECT_EQ(updatedAt(s), json::parse("[[5]]"));
    // This write comes from the thread that has the snapshot open. If the snapshot held the queue,
    // the write would be refused as nested work instead of going through.
    other.runStatement("UPDATE vault_meta SET updated_at = 6 WHERE store_key = 'k'");
    EXPECT_EQ(updatedAt(s), json::parse("[[5]]"));
    EXPECT_EQ(updatedAt(other), json::parse("[[6]]"));
    // Caught by hand because the check is on the error's code, not on its message text. The
    // failure after the call catches a write that silently succeeds.
    try {
      s.runStatement("UPDATE vault_meta SET updated_at = 7");
      ADD_FAILURE() << "a write inside a read snapshot";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), "read_snapshot");
    }
  });
  EXPECT_EQ(updatedAt(s), json::parse("[[6]]"));
  // One begin and end pair encloses both snapshot reads, while the other session's write and read
  // take the ordinary routes in between. The refused UPDATE to 7 is absent: it must be stopped
  // before it reaches the host.
  EXPECT_EQ(env.host.calls, (std::vector<std::string>{
                                "snapshot begin",
                                "snapshot_select SELECT updated_at FROM vault_meta WHERE store_key = 'k'",
                                "execute UPDATE vault_meta SET updated_at = 6 WHERE store_key = 'k'",
                                "snapshot_select SELECT updated_at FROM vault_meta WHERE store_key = 'k'",
                                "select SELECT updated_at FROM vault_meta WHERE store_key = 'k'",
                                "snapshot end",
                                "select SELECT updated_at FROM vault_meta WHERE store_key = 'k'",
                            }));

  // A failure inside ends the snapshot and reaches the caller; the session reads on its own again.
  EXPECT_THROW(s.withReadSnapshot([&] {
    updatedAt(s);
    throw Error("boom", "inside");
  }),
               Error);
  // The value is 6 again, read the ordinary way, so the snapshot has to be detached from the
  // session even when the function throws.
  EXPECT_EQ(updatedAt(s), json::parse("[[6]]"));

  // Inside a transaction the snapshot is the transaction: it sees the transaction's own write.
  s.withTransaction([&] {
    // Still uncommitted, so only the transaction's own connection can see it. A snapshot on a
    // separate connection would answer 6 here, not 8.
    s.runStatement("UPDATE vault_meta SET updated_at = 8 WHERE store_key = 'k'");
    s.withReadSnapshot([&] { EXPECT_EQ(updatedAt(s), json::parse("[[8]]")); });
  });
}

TEST(VaultSqlClient, FailingTransactionRollsBackOnceAndRethrows) {
  DataEnv env;
  auto s = env.client.openVaultDb("v1a");
  env.host.calls.clear();
  EXPECT_EQ(errorOf([&] {
              s.withTransaction([&] {
                // The first insert succeeds and the second repeats its primary key, which SQLite
                // reports as extended code 1555. The count of zero below shows that the successful
                // insert was undone as well.
                s.runStatement("INSERT INTO vault_meta VALUES ('a', '{}', 1)");
                s.runStatement("INSERT INTO vault_meta VALUES ('a', '{}', 1)");
              });
            }),
            "error returned from database: (code: 1555) UNIQUE constraint failed: vault_meta.store_key");
  // Exactly one rollback may reach the host. Both the failure path and the destructor of the
  // transaction object can roll back, so whichever comes second must find the transaction already
  // ended.
  EXPECT_EQ(std::count(env.host.calls.begin(), env.host.calls.end(), "tx_rollback 0"), 1);
  EXPECT_EQ(s.queryRows("SELECT count(*) FROM vault_meta"), json::parse("[[0]]"));

  // A plain exception from the function leads to the rollback too.
  EXPECT_THROW(s.withTransaction([&] {
    s.runStatement("INSERT INTO vault_meta VALUES ('b', '{}', 1)");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(s.queryRows("SELECT count(*) FROM vault_meta"), json::parse("[[0]]"));

  // Nested transactions and queued work from inside a transaction are refused, never awaited.
  EXPECT_EQ(errorOf([&] { s.withTransaction([&] { s.withTransaction([] {}); }); }),
            "Nested vault transactions are not supported.");
  // A different session object on the same vault is refused too, because ownership of the queue
  // belongs to the thread and not to the session.
  auto other = env.client.openVaultDb("v1a");
  EXPECT_EQ(errorOf([&] { s.withTransaction([&] { other.withTransaction([] {}); }); }),
            "Nested vault transactions are not supported.");
  // Only the refusal matters here, not its wording, so the check is that some error came back.
  // Without the refusal the thread would wait for a queue it holds itself.
  EXPECT_NE(errorOf([&] { s.withTransaction([&] { other.queryRows("SELECT 1"); }); }), "<no error>");
  // ... and the queue is free afterwards.
  EXPECT_EQ(other.queryRows("SELECT 1"), json::parse("[[1]]"));
}

// What runs after a commit runs once per key, after the queue is free (it may write again), and
// never after a rollback; outside a transaction it runs at once.
TEST(VaultSqlClient, AfterCommitRunsOnceOnCommitOnly) {
  DataEnv env;
  auto s = env.client.openVaultDb("v1hooks");
  std::vector<std::string> ran;
  {
    // The keys a and b registered here are used again in the next transaction. If the rollback
    // left these entries behind, they would block or join the later ones of the same key.
    auto tx = s.beginTransaction();
    s.afterCommit("a", [&] { ran.push_back("a1"); });
    s.afterCommit("a", [&] { ran.push_back("a2"); });
    s.afterCommit("b", [&] { ran.push_back("b"); });
    tx.rollback();
  }
  EXPECT_TRUE(ran.empty());
  {
    auto tx = s.beginTransaction();
    // The hook opens a transaction of its own, which would be refused as nested if the queue were
    // still held. Since a throwing hook is swallowed and "a1" is pushed first, the list of names
    // alone cannot show that; the table looked up at the end of the test does.
    s.afterCommit("a", [&] {
      ran.push_back("a1");
      s.withTransaction([&] { s.execute("CREATE TABLE IF NOT EXISTS after_commit (x)"); });
    });
    s.afterCommit("a", [&] { ran.push_back("a2"); });
    // Sits between two other keys on purpose: "c" must still run after this one throws, and commit
    // must not pass the exception on.
    s.afterCommit("b", [&] { throw std::runtime_error("a failing hook changes nothing of the commit"); });
    s.afterCommit("c", [&] { ran.push_back("c"); });
    EXPECT_TRUE(ran.empty());
    tx.commit();
  }
  // "a2" is missing because the first function registered under a key wins within one transaction.
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "c"}));
  { auto dropped = s.beginTransaction(); s.afterCommit("d", [&] { ran.push_back("d"); }); }  // destroyed: rolled back
  // No transaction is open any more, so this runs during the call. "d" must not appear with it, as
  // its transaction was rolled back by the destructor.
  s.afterCommit("e", [&] { ran.push_back("e"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "c", "e"}));
  EXPECT_EQ(s.queryRows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'after_commit'"), json::parse("[[1]]"));
}

TEST(VaultSqlClient, SwitchingCloseAndDelete) {
  DataEnv env;
  env.client.openVaultDb("v1a").runStatement("INSERT INTO vault_meta VALUES ('a', '{}', 1)");
  env.host.calls.clear();
  auto b = env.client.openVaultDb("v1b");
  // Guards the three index accesses below. Calls after the third belong to the rest of the schema
  // set-up and are deliberately not pinned.
  ASSERT_GE(env.host.calls.size(), 3u);
  EXPECT_EQ(env.host.calls[0], "close");
  EXPECT_EQ(env.host.calls[1], "load");
  EXPECT_EQ(env.host.calls[2], "execute PRAGMA foreign_keys = ON");
  EXPECT_EQ(env.client.getActiveVaultId(), "v1b");

  // A session from before a close names a database the service no longer knows.
  env.client.closeActiveVaultDb();
  EXPECT_EQ(env.client.getActiveVaultId(), std::nullopt);
  EXPECT_EQ(errorOf([&] { b.queryRows("SELECT 1"); }), "database v1b.db not loaded");  // no absolute path

  auto a = env.client.openVaultDb("v1a");
  EXPECT_TRUE(std::filesystem::exists(env.dbFile("v1a")));
  env.client.deleteVaultDatabase("v1a");
  EXPECT_EQ(env.client.getActiveVaultId(), std::nullopt);
  // The suffixes are the side files SQLite keeps next to a database for its write-ahead log,
  // shared memory and rollback journal. One left behind could be taken up by a new database of the
  // same name.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(env.dbFile("v1a").string() + suffix)) << suffix;
  }
  // The vault held one row from the start of the test, so a count of zero means that opening it
  // again built a fresh database.
  EXPECT_EQ(env.client.openVaultDb("v1a").queryRows("SELECT count(*) FROM vault_meta"), json::parse("[[0]]"));
  // An id with path steps in it is refused with this error instead of naming a file elsewhere.
  EXPECT_EQ(errorOf([&] { env.client.openVaultDb("../v1a"); }), "Invalid vault id.");
}

TEST(VaultSqlClient, DeleteDoesNotWaitForeverOnABusyQueue) {
  DataEnv env;
  auto s = env.client.openVaultDb("v1a");
  // The first promise tells the test that the transaction holds the queue; the second keeps that
  // transaction open until the test lets it go.
  std::promise<void> inside, release;
  // It has to run on another thread: on the test's own thread the later calls would be refused as
  // nested work and would never wait.
  auto busy = std::async(std::launch::async, [&] {
    s.withTransaction([&] {
      inside.set_value();
      release.get_future().wait();
    });
  });
  inside.get_future().wait();
  // An operation queued behind the transaction fails once the queue is reset.
  auto queued = std::async(std::launch::async, [&] { return errorOf([&] { env.client.openVaultDb("v1b"); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it queue up
  env.client.deleteVaultDatabase("v1a");  // bounded (100 ms in the fixture), then resets the queue
  EXPECT_EQ(env.client.getActiveVaultId(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(env.dbFile("v1a")));
  // Work after the reset runs on the new queue without waiting for the old one.
  EXPECT_EQ(env.client.openVaultDb("v1c").queryRows("SELECT 7"), json::parse("[[7]]"));
  // Comes after the checks on the new queue, which proves they did not need the old holder to
  // finish. An early return above this line would hang the test, because the destructor of a
  // future from std::async waits for its thread.
  release.set_value();
  // Rethrows anything the transaction threw, so its late end must pass without an error. The
  // holder keeps the old queue alive through its own shared pointer and unlocks that one, not the
  // new one.
  busy.get();
  EXPECT_EQ(queued.get(), "SQLite operation queue was reset.");
}

// ---- native values store what the host's JSON commands store ----

constexpr const char* kMetaUpsert =
    "INSERT INTO vault_meta (store_key, payload_json, updated_at) VALUES (?, ?, ?) ON CONFLICT(store_key) DO UPDATE "
    "SET payload_json = excluded.payload_json, updated_at = excluded.updated_at";
constexpr const char* kLogInsert =
    "INSERT INTO vault_security_activity_log (id, occurred_at, event_type, detail_json) VALUES (?, ?, ?, ?)";
// Takes thirteen parameters. One case below passes six values, and the remaining seven columns
// must end up the same in all three databases.
constexpr const char* kAssetInsert =
    "INSERT INTO asset_items (id, cat, tit, enc, iv, uat, stx, sbl, lpr, tat, arc, payload_cek_wrap_ciphertext, "
    "payload_cek_wrap_iv) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// One write as a repository makes it: with JSON values (what it passed before) and with native ones.
struct WriteCase {
  const char* what;
  const char* sql;
  // Both lists hold the same values in the same parameter order. A boolean or an object appears in
  // the native list as the text it is expected to be stored as.
  json values;
  std::vector<SqlArg> native;
};

// Both forms of the asset row use these same strings, so a stored difference can come only from
// how they were bound.
const std::string kEnc(360, 'Q');
const std::string kWrap(64, 'W');

// The cases run in order on one database and build on each other. The second "identity" write
// replaces the first, and the trim at 1734300000200 deletes the log entry of 1734300000123 but
// keeps that of 1734300000500. Nine vault_meta rows remain: identity and prefs.a to prefs.h.
// Adding or moving a case shifts the row numbers checked later.
const std::vector<WriteCase>& writeCases() {
  static const std::vector<WriteCase> cases = {
      {"meta section", kMetaUpsert, json::array({"identity", R"({"v":1,"name":"Zoë – 日本"})", 1734300000123}),
       {"identity", R"({"v":1,"name":"Zoë – 日本"})", int64_t{1734300000123}}},
      {"meta section again (upsert)", kMetaUpsert, json::array({"identity", "{}", 1734300000999}),
       {"identity", "{}", int64_t{1734300000999}}},
      {"whole float time", kMetaUpsert, json::array({"prefs.a", "{}", 1734300000123.0}),
       {"prefs.a", "{}", 1734300000123.0}},
      {"fractional time", kMetaUpsert, json::array({"prefs.b", "{}", 0.5}), {"prefs.b", "{}", 0.5}},
      {"negative", kMetaUpsert, json::array({"prefs.c", "", -7}), {"prefs.c", "", -7}},
      {"zero", kMetaUpsert, json::array({"prefs.d", "x", 0}), {"prefs.d", "x", 0}},
      {"2^53", kMetaUpsert, json::array({"prefs.e", "x", 9007199254740992LL}), {"prefs.e", "x", 9007199254740992LL}},
      {"boolean into text", kMetaUpsert, json::array({"prefs.f", true, 1}), {"prefs.f", "true", 1}},
      {"object into text", kMetaUpsert, json::array({"prefs.g", json{{"b", 1}, {"a", {1, 2}}}, 1}),
       {"prefs.g", R"({"a":[1,2],"b":1})", 1}},
      {"number into text", kMetaUpsert, json::array({"prefs.h", 12.5, 2}), {"prefs.h", 12.5, 2}},
      {"log entry", kLogInsert, json::array({"0b7c-1", 1734300000123, "vault.unlocked", R"({"method":"password"})"}),
       {"0b7c-1", int64_t{1734300000123}, "vault.unlocked", R"({"method":"password"})"}},
      {"log entry without detail", kLogInsert, json::array({"0b7c-2", 1734300000500, "vault.locked", nullptr}),
       {"0b7c-2", int64_t{1734300000500}, "vault.locked", nullptr}},
      {"log trimmed by age", "DELETE FROM vault_security_activity_log WHERE occurred_at < ?",
       json::array({1734300000200}), {int64_t{1734300000200}}},
      {"asset row", kAssetInsert,
       json::array({"a-1", "login", "Item", kEnc, "aXYx", 1734300000000, "item words", nullptr, "preview",
                    1734300000001, nullptr, kWrap, "d3Jh"}),
       {"a-1", "login", "Item", kEnc, "aXYx", int64_t{1734300000000}, "item words", nullptr, "preview",
        int64_t{1734300000001}, nullptr, kWrap, "d3Jh"}},
      {"asset row with fewer values than parameters", kAssetInsert,
       json::array({"a-2", "note", "", "", "", -1}), {"a-2", "note", "", "", "", -1}},
  };
  return cases;
}

// Every column of every table the cases write, quoted by SQLite, in row order.
json quotedContents(obx::platform::SqlService& service, const std::string& db) {
  json out = json::object();
  // A case that writes to another table needs that table listed here, or its rows are never
  // compared.
  for (const char* table : {"vault_meta", "vault_security_activity_log", "asset_items"}) {
    std::string columns;
    // Column names come from the schema, so a new column is compared without a change here. For
    // vault_meta the loop builds "quote(store_key), quote(payload_json), quote(updated_at)".
    // quote() keeps the storage class visible: TEXT 5 gives '5', INTEGER 5 gives 5 and REAL gives
    // 5.0.
    for (const auto& c : service.selectRows(db, fmt::format("SELECT name FROM pragma_table_info('{}')", table), {})) {
      columns += (columns.empty() ? "quote(" : ", quote(") + c[0].get<std::string>() + ")";
    }
    // An upsert updates the row in place and keeps its rowid, so "identity" stays first although
    // it was written twice.
    out[table] = service.selectRows(db, fmt::format("SELECT {} FROM {} ORDER BY rowid", columns, table), {});
  }
  return out;
}

TEST(VaultSqlClient, NativeAndJsonValuesStoreWhatTheJsonCommandsStore) {
  // Three separate databases receive the same writes: one through the service's command, one
  // through JSON values and one through native values. The first is the reference.
  DataEnv host, jsonForm, native;
  const std::string hostDb = host.client.openVaultDb("v1a").path();
  auto jsonSession = jsonForm.client.openVaultDb("v1a");
  auto nativeSession = native.client.openVaultDb("v1a");
  for (const auto& c : writeCases()) {
    auto answer = host.service.invoke("execute", {{"db", hostDb}, {"query", c.sql}, {"values", c.values}});
    ASSERT_TRUE(answer.ok()) << c.what << ": " << answer.error();
    jsonSession.runStatement(c.sql, c.values);
    EXPECT_EQ(jsonSession.rowsAffected(), answer.value()[0].get<uint64_t>()) << c.what;
    // The native form runs inside a transaction while the JSON form runs as a single statement, so
    // the comparison covers both routes to the database.
    nativeSession.withTransaction([&] { nativeSession.execute(c.sql, c.native); });
    EXPECT_EQ(nativeSession.rowsAffected(), answer.value()[0].get<uint64_t>()) << c.what;
  }
  const json expected = quotedContents(host.service, hostDb);
  // Stops the test when the reference holds too few rows; otherwise three equally empty databases
  // would compare as equal.
  ASSERT_EQ(expected["vault_meta"].size(), 9u);
  EXPECT_EQ(quotedContents(jsonForm.service, jsonSession.path()), expected);
  EXPECT_EQ(quotedContents(native.service, nativeSession.path()), expected);
  // Spot checks of what "the same" means here.
  EXPECT_EQ(expected["vault_meta"][0], json::array({"'identity'", "'{}'", "1734300000999"}));
  // Row 2 is prefs.b, after identity and prefs.a. The fraction survives in the time column,
  // whereas whole numbers sent as doubles come back as integers, as 1734300000999 shows in row 0.
  EXPECT_EQ(expected["vault_meta"][2], json::array({"'prefs.b'", "'{}'", "0.5"}));
  EXPECT_EQ(expected["vault_meta"][6], json::array({"'prefs.f'", "'true'", "1"}));
  // A number bound to the TEXT column is turned into text by SQLite, hence the quotes around 12.5.
  EXPECT_EQ(expected["vault_meta"][8][1], "'12.5'");

  // One difference, on purpose: an integer written into a TEXT column. The JSON commands bind every
  // number as a double and store '5.0'; native values store '5'. No repository writes one.
  auto answer = host.service.invoke("execute", {{"db", hostDb}, {"query", kMetaUpsert}, {"values", {"int", 5, 1}}});
  ASSERT_TRUE(answer.ok());
  jsonSession.runStatement(kMetaUpsert, json::array({"int", 5, 1}));
  const char* quoted = "SELECT quote(payload_json) FROM vault_meta WHERE store_key = 'int'";
  EXPECT_EQ(host.service.selectRows(hostDb, quoted, {}), json::parse(R"([["'5.0'"]])"));
  EXPECT_EQ(jsonSession.queryRows(quoted), json::parse(R"([["'5'"]])"));
}

TEST(VaultSqlClient, IntegersBeyondDoublePrecisionStayExact) {
  DataEnv env;
  auto s = env.client.openVaultDb("v1a");
  const int64_t big = 9007199254740993LL;  // 2^53 + 1: a double cannot hold it
  s.execute(kMetaUpsert, {"native", "{}", big});
  s.runStatement(kMetaUpsert, json::array({"json", "{}", big}));
  // Sorted by key, row 0 is the JSON write and row 1 the native one. Had either passed through a
  // double, it would read 9007199254740992.
  SqlRows rows = s.query("SELECT updated_at FROM vault_meta ORDER BY store_key");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].integer(0), big);
  EXPECT_EQ(rows[1].integer(0), big);
}

TEST(VaultSqlClient, CellsReadLikeTheJsonCommandsAnswerThem) {
  DataEnv env;
  auto s = env.client.openVaultDb("v1a");
  // Eleven cells, counted from 0 in the checks below. Cell 1 is the smallest 64-bit integer, 3
  // overflows to infinity, 5 is TEXT made of one byte that is not UTF-8, 7 is an empty BLOB as
  // opposed to the NULL in 8, and 9 and 10 are the bound values.
  const char* sql =
      "SELECT 1, -9223372036854775808, 2.5, 1e999, 'Zoë', CAST(x'ff' AS TEXT), x'00ff', x'', NULL, ? , ?";
  const json values = json::array({"bound", 3});
  const json viaCommands = env.service.selectRows(s.path(), sql, values);
  // nlohmann::json compares integers and floats by value, so a 3 bound as a double still equals an
  // integer 3 here. The storage class is checked separately on the native row.
  EXPECT_EQ(s.queryRows(sql, values), viaCommands);
  s.withTransaction([&] { EXPECT_EQ(s.queryRows(sql, values), viaCommands); });
  EXPECT_EQ(viaCommands[0][3], nullptr);  // infinity
  EXPECT_EQ(viaCommands[0][5], nullptr);  // not UTF-8

  // Natively every cell keeps its storage class and its bytes.
  SqlRows rows = s.query(sql, {"bound", 3});
  ASSERT_EQ(rows.size(), 1u);
  const SqlRow row = rows[0];
  using Kind = SqlRow::Kind;
  const Kind kinds[] = {Kind::Integer, Kind::Integer, Kind::Real, Kind::Real, Kind::Text, Kind::Text,
                        Kind::Blob,    Kind::Blob,    Kind::Null, Kind::Text, Kind::Integer};
  // Must hold before the loop, which uses the row's size to index the array of kinds.
  ASSERT_EQ(row.size(), std::size(kinds));
  for (size_t i = 0; i < row.size(); ++i) EXPECT_EQ(row.kind(i), kinds[i]) << i;
  EXPECT_EQ(row.integer(1), std::numeric_limits<int64_t>::min());
  // The same cell is null in the JSON answer; natively its single byte is kept.
  EXPECT_EQ(row.text(5), std::string_view("\xff"));
  EXPECT_EQ(row.value(6), SqlValue(obx::platform::SqlBlob{0, 0xff}));
  // An empty BLOB stays a BLOB and does not turn into NULL.
  EXPECT_EQ(row.value(7), SqlValue(obx::platform::SqlBlob{}));
  EXPECT_EQ(row.text(9), "bound");
  EXPECT_EQ(row.integer(4), std::nullopt);  // a TEXT cell is not an integer
  // A cell binds back as the same value.
  SqlRows again = s.query("SELECT quote(?), quote(?), quote(?)", {row.arg(6), row.arg(8), row.arg(4)});
  EXPECT_EQ(again[0].text(0), "X'00FF'");
  EXPECT_EQ(again[0].text(1), "NULL");
  EXPECT_EQ(again[0].text(2), "'Zoë'");
}

TEST(VaultSqlClient, NativeValuesFailWithTheJsonCommandsTexts) {
  DataEnv env;
  auto s = env.client.openVaultDb("v1a");
  // Gives the first case a key to collide with. No case stores anything, so they can run
  // repeatedly and in any order.
  s.execute(kMetaUpsert, {"taken", "{}", 1});
  struct Case {
    const char* sql;
    json values;
    std::vector<SqlArg> native;
  };
  const Case cases[] = {
      {"INSERT INTO vault_meta VALUES (?, ?, ?)", json::array({"taken", "{}", 1}), {"taken", "{}", 1}},
      {"INSERT INTO vault_meta VALUES (?, ?, ?)", json::array({"k", nullptr, 1}), {"k", nullptr, 1}},
      {"SELECT * FROM no_such_table WHERE a = ?", json::array({1}), {1}},
      {"SELEC 1", json::array(), {}},
      {"SELECT :named", json::array({1}), {1}},
      {"SELECT @named", json::array({1}), {1}},
  };
  for (const auto& c : cases) {
    auto answer = env.service.invoke("execute", {{"db", s.path()}, {"query", c.sql}, {"values", c.values}});
    // Has to stop the test: the error text used as the reference below exists only when the
    // command failed.
    ASSERT_FALSE(answer.ok()) << c.sql;
    EXPECT_EQ(errorOf([&] { s.execute(c.sql, c.native); }), answer.error()) << c.sql;
    // The write statements go through query as well, which must report the same text as execute
    // even though the SQL is no SELECT.
    EXPECT_EQ(errorOf([&] { s.query(c.sql, c.native); }), answer.error()) << c.sql;
    EXPECT_EQ(errorOf([&] { s.runStatement(c.sql, c.values); }), answer.error()) << c.sql;
    // The rollback in between must neither replace nor wrap the original error.
    EXPECT_EQ(errorOf([&] { s.withTransaction([&] { s.execute(c.sql, c.native); }); }), answer.error()) << c.sql;
  }
}

TEST(VaultSqlClient, TransactionObjectsCommitOrRollBack) {
  DataEnv env;
  auto s = env.client.openVaultDb("v1a");
  env.host.calls.clear();
  {
    auto tx = s.beginTransaction();
    s.execute(kMetaUpsert, {"kept", "{}", 1});
    tx.commit();
    // Committed: the queue is free again and a second commit is refused.
    EXPECT_EQ(s.query("SELECT count(*) FROM vault_meta")[0].integer(0), 1);
    // The message names slot 0, so the object still knows its slot after the commit but has given
    // up its right to use it.
    EXPECT_EQ(errorOf([&] { tx.commit(); }), "vault sql transaction 0 is not active");
  }
  {
    auto tx = s.beginTransaction();
    s.execute(kMetaUpsert, {"dropped", "{}", 1});
    // The refused attempt must leave the open transaction untouched and send nothing to the host,
    // which is why only three begins are counted below.
    EXPECT_EQ(errorOf([&] { s.beginTransaction(); }), "Nested vault transactions are not supported.");
  }  // leaves scope uncommitted
  {
    auto tx = s.beginTransaction();
    s.execute(kMetaUpsert, {"rolled back", "{}", 1});
    tx.rollback();
  }
  EXPECT_EQ(s.queryRows("SELECT store_key FROM vault_meta"), json::parse(R"([["kept"]])"));
  EXPECT_EQ(std::count(env.host.calls.begin(), env.host.calls.end(), "tx_begin 0"), 3);
  // One comes from the destructor of the second transaction and one from the explicit rollback of
  // the third, whose destructor must then send nothing more. All three used slot 0, so ending a
  // transaction frees its slot for the next.
  EXPECT_EQ(std::count(env.host.calls.begin(), env.host.calls.end(), "tx_rollback 0"), 2);
  EXPECT_EQ(std::count(env.host.calls.begin(), env.host.calls.end(), "tx_commit 0"), 1);
  // A native transaction holds the database's write lock from its start, like the slots' BEGIN IMMEDIATE.
  auto tx = s.beginTransaction();
  auto outsider = obx::platform::SqliteConnection::open(env.dbFile("v1a").string());
  // With no busy timeout a locked database is reported at once instead of after a wait.
  sqlite3_busy_timeout(outsider->handle(), 0);
  EXPECT_THROW(outsider->exec("BEGIN IMMEDIATE"), obx::platform::SqlError);
  tx.commit();
  // The same statement that failed a moment ago now succeeds, which shows that the open
  // transaction was what held the lock.
  outsider->exec("BEGIN IMMEDIATE");
  outsider->exec("ROLLBACK");
}

}  // namespace
}  // namespace obx::core::data
