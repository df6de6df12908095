/*
 * Drives the SQL commands through the whole bridge, from invoke request to JSON reply, on an
 * application built by registerHost with a fake backend. One table of requests runs in order
 * against a single database file, and each row relies on what the rows before it left behind: the
 * loaded database, the table, the open transaction. Afterwards the test checks the slots and the
 * disk for leftovers, then opens one more transaction and lets its page go away.
 */
#include "host/sql_tx.h"

#include <gtest/gtest.h>

#include "host/config.h"
#include "host/startup.h"
#include "platform/fs/app_data_dir.h"
#include "platform/testing/fake_backend.h"

namespace obx::host {
namespace {

using platform::InvokeRequest;
using platform::Json;
using platform::testing::invokeAndWait;

// Builds the whole object a coded failure must equal, so an additional key in the reply would fail
// the case too.
Json coded(const std::string& code, const std::string& message) { return Json{{"code", code}, {"message", message}}; }

// The five transaction commands and the SQL service through the bridge (the page is not granted
// them; the engine uses the same slots in process). Their SQL failures carry the code of SQLite's
// result; argument errors stay the bridge's texts.
TEST(SqlTxCommands, ThroughTheBridge) {
  platform::AppBuilder builder;
  registerHost(builder, {"obx-vault"});
  platform::AppContext context = buildContext(nullptr);
  platform::testing::grantToMain(context.access, {"plugin:sql|load", "plugin:sql|execute", "plugin:sql|select",
                                                  "vault_sql_tx_begin", "vault_sql_tx_execute", "vault_sql_tx_select",
                                                  "vault_sql_tx_commit", "vault_sql_tx_rollback"});
  auto app = std::move(builder.build(std::move(context), std::make_unique<platform::testing::FakeBackend>())).value();
  // A database of the vaults folder, named as the page may: by its path below that folder.
  const std::string db = "sqlite:sql-tx-commands.db";
  const std::filesystem::path vaults = platform::vaultDatabasesFolder(platform::appDataDir(buildContext(nullptr).identifier));
  // A database left by an earlier run would make CREATE TABLE fail and shift the row ids expected
  // below.
  std::filesystem::remove(vaults / "sql-tx-commands.db");
  // An absolute path one level above the vaults folder, the same place that ../outside.db names
  // relative to it.
  const std::string outside = "sqlite:" + (vaults.parent_path() / "outside.db").string();

  struct Case {
    InvokeRequest request;
    bool ok;
    // On success the exact answer, null included. On failure it is the error text or the coded
    // object, and null there accepts any argument error that starts with the dispatcher's usual
    // words.
    Json value;
  };
  // The order matters. A begin before the load is refused, and the first one after it gets id 0,
  // which the following rows use. The failed INSERT into nope leaves the transaction open, so
  // count(*) still answers 1. After the commit a second commit fails as not active, yet a rollback
  // of the same id succeeds; id 5 was never handed out and fails. The bound value true is read
  // back as the text "true", as an array row inside the transaction and as an object keyed by
  // column outside it.
  const std::vector<Case> cases = {
      {{"vault_sql_tx_begin", Json{{"db", db}}}, false, "vault database is not loaded: sql-tx-commands.db"},
      {{"plugin:sql|load", Json{{"db", outside}}}, false, "databases are opened only in the vaults folder"},
      {{"plugin:sql|load", Json{{"db", "sqlite:/etc/obx.db"}}}, false, "databases are opened only in the vaults folder"},
      {{"plugin:sql|load", Json{{"db", "sqlite:../outside.db"}}}, false, "databases are opened only in the vaults folder"},
      {{"plugin:sql|load", Json{{"db", db}}}, true, db},
      {{"plugin:sql|execute", Json{{"db", db}, {"query", "VACUUM INTO '/tmp/obx-copy.db'"}, {"values", Json::array()}}},
       false, "error returned from database: (code: 23) authorization denied"},
      {{"plugin:sql|execute", Json{{"db", db}, {"query", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"}, {"values", Json::array()}}},
       true, Json::array({0, 0})},
      {{"vault_sql_tx_begin", Json{{"db", db}}}, true, 0},
      {{"vault_sql_tx_execute", Json{{"txId", 0}, {"query", "INSERT INTO t (v) VALUES ($1)"}, {"values", {true}}}}, true,
       Json{{"rowsAffected", 1}, {"lastInsertId", 1}}},
      {{"vault_sql_tx_select", Json{{"txId", 0}, {"query", "SELECT id, v FROM t"}, {"values", Json::array()}}}, true,
       Json::parse(R"([[1,"true"]])")},
      {{"vault_sql_tx_execute", Json{{"txId", 0}, {"query", "INSERT INTO nope VALUES (1)"}, {"values", Json::array()}}},
       false, coded("sql_error", "error returned from database: (code: 1) no such table: nope")},
      {{"vault_sql_tx_select", Json{{"txId", 0}, {"query", "SELECT count(*) FROM t"}, {"values", Json::array()}}}, true,
       Json::parse("[[1]]")},
      {{"vault_sql_tx_commit", Json{{"txId", 0}}}, true, nullptr},
      {{"vault_sql_tx_commit", Json{{"txId", 0}}}, false, coded("transaction_not_active", "vault sql transaction 0 is not active")},
      {{"vault_sql_tx_rollback", Json{{"txId", 0}}}, true, nullptr},
      {{"vault_sql_tx_select", Json{{"txId", 5}, {"query", "SELECT 1"}, {"values", Json::array()}}}, false,
       coded("transaction_not_active", "vault sql transaction 5 is not active")},
      {{"plugin:sql|select", Json{{"db", db}, {"query", "SELECT v FROM t"}, {"values", Json::array()}}}, true,
       Json::parse(R"([{"v":"true"}])")},
      {{"vault_sql_tx_begin", Json::object()}, false,
       "invalid args `db` for command `vault_sql_tx_begin`: command vault_sql_tx_begin missing required key db"},
      {{"vault_sql_tx_execute", Json{{"txId", -1}, {"query", "SELECT 1"}, {"values", Json::array()}}}, false, nullptr},
      {{"vault_sql_tx_execute", Json{{"txId", 0}, {"query", "SELECT 1"}, {"values", 3}}}, false, nullptr},
      {{"vault_sql_tx_commit", Json{{"txId", "0"}}}, false, nullptr},
  };
  for (const Case& c : cases) {
    auto reply = invokeAndWait(*app, c.request);
    EXPECT_EQ(reply.ok, c.ok) << c.request.command << " " << reply.value.dump();
    // Reached when the table gives only a text but the reply is an object: the code must then be
    // present, whatever it is, and the message must match. Rows built with coded() go to the full
    // comparison below instead.
    if (!c.ok && reply.value.is_object() && c.value.is_string()) {
      // A coded failure: {code, message}, the message as the command's text.
      EXPECT_FALSE(reply.value.value("code", std::string()).empty()) << c.request.command;
      EXPECT_EQ(reply.value["message"], c.value) << c.request.command;
    } else if (!c.value.is_null() || c.ok) {
      EXPECT_EQ(reply.value, c.value) << c.request.command;
    } else {
      // Argument errors come from the dispatcher's reader, before the command runs.
      EXPECT_EQ(reply.value.get<std::string>().rfind("invalid args `", 0), 0u) << reply.value.dump();
    }
  }
  // Only one begin in the table succeeded, as id 0. Its slot still counts after the commit, and
  // the two refused begins added none.
  EXPECT_EQ(app->state<platform::SqlTransactions>().slotCount(), 1u);
  // A refused load or VACUUM INTO must not leave a file behind, even an empty one.
  EXPECT_FALSE(std::filesystem::exists(vaults.parent_path() / "outside.db"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/obx-copy.db"));

  // A page that goes away leaves nothing open behind it.
  auto begun = invokeAndWait(*app, {"vault_sql_tx_begin", Json{{"db", db}}});
  ASSERT_TRUE(begun.ok) << begun.value.dump();
  // No commit or rollback is sent for this transaction, so the window event alone has to end it.
  app->windowEvent("main", platform::WindowEvent::PageGone);
  EXPECT_FALSE(app->state<platform::SqlTransactions>().isActive(begun.value.get<uint64_t>()));
}

}  // namespace
}  // namespace obx::host
