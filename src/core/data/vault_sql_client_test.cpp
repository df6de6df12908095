#include "core/data/vault_sql_client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/data/data_test_support.h"
#include "core/data/sql_text.h"
#include "core/util/error.h"

namespace obx::core::data {
namespace {

using nlohmann::json;
using testing_support::DataEnv;

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(SqlText, PlaceholdersAndSplitting) {
  EXPECT_EQ(numberSqlPlaceholders("SELECT * FROM t WHERE a = ? AND b = ?", true), "SELECT * FROM t WHERE a = $1 AND b = $2");
  EXPECT_EQ(numberSqlPlaceholders("SELECT '?' , ?", false), "SELECT '?' , ?");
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
                                "execute INSERT INTO vault_meta VALUES ($1, $2, $3)",
                                "select SELECT store_key, updated_at FROM vault_meta WHERE store_key = $1",
                                "select SELECT * FROM vault_meta WHERE store_key = 'none'",
                                "tx_begin 0",
                                "tx_select 0 SELECT count(*) FROM vault_meta",
                                "tx_execute 0 UPDATE vault_meta SET updated_at = $1 WHERE store_key = $2",
                                "tx_commit 0",
                            }));
  EXPECT_EQ(s.rowsAffected(), 1u);
  EXPECT_EQ(again.queryRows("SELECT updated_at FROM vault_meta"), json::parse("[[6]]"));
}

TEST(VaultSqlClient, FailingTransactionRollsBackOnceAndRethrows) {
  DataEnv env;
  auto s = env.client.openVaultDb("v1a");
  env.host.calls.clear();
  EXPECT_EQ(errorOf([&] {
              s.withTransaction([&] {
                s.runStatement("INSERT INTO vault_meta VALUES ('a', '{}', 1)");
                s.runStatement("INSERT INTO vault_meta VALUES ('a', '{}', 1)");
              });
            }),
            "error returned from database: (code: 1555) UNIQUE constraint failed: vault_meta.store_key");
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
  auto other = env.client.openVaultDb("v1a");
  EXPECT_EQ(errorOf([&] { s.withTransaction([&] { other.withTransaction([] {}); }); }),
            "Nested vault transactions are not supported.");
  EXPECT_NE(errorOf([&] { s.withTransaction([&] { other.queryRows("SELECT 1"); }); }), "<no error>");
  // ... and the queue is free afterwards.
  EXPECT_EQ(other.queryRows("SELECT 1"), json::parse("[[1]]"));
}

TEST(VaultSqlClient, SwitchingCloseAndDelete) {
  DataEnv env;
  env.client.openVaultDb("v1a").runStatement("INSERT INTO vault_meta VALUES ('a', '{}', 1)");
  env.host.calls.clear();
  auto b = env.client.openVaultDb("v1b");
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
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(env.dbFile("v1a").string() + suffix)) << suffix;
  }
  EXPECT_EQ(env.client.openVaultDb("v1a").queryRows("SELECT count(*) FROM vault_meta"), json::parse("[[0]]"));
  EXPECT_EQ(errorOf([&] { env.client.openVaultDb("../v1a"); }), "Invalid vault id.");
}

TEST(VaultSqlClient, DeleteDoesNotWaitForeverOnABusyQueue) {
  DataEnv env;
  auto s = env.client.openVaultDb("v1a");
  std::promise<void> inside, release;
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
  release.set_value();
  busy.get();
  EXPECT_EQ(queued.get(), "SQLite operation queue was reset.");
}

}  // namespace
}  // namespace obx::core::data
