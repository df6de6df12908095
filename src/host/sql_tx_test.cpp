#include "host/sql_tx.h"

#include <gtest/gtest.h>

#include "host/config.h"
#include "host/startup.h"
#include "platform/fs/temp_dir_for_tests.h"
#include "platform/testing/fake_backend.h"

namespace obx::host {
namespace {

using platform::InvokeRequest;
using platform::Json;
using platform::testing::invokeAndWait;

// The five transaction commands and the SQL service through the bridge (the page is not granted
// them; the engine uses the same slots in process).
TEST(SqlTxCommands, ThroughTheBridge) {
  platform::AppBuilder builder;
  registerHost(builder, {"obx-vault"});
  platform::AppContext context = buildContext(nullptr);
  platform::testing::grantToMain(context.access, {"plugin:sql|load", "plugin:sql|execute", "plugin:sql|select",
                                                  "vault_sql_tx_begin", "vault_sql_tx_execute", "vault_sql_tx_select",
                                                  "vault_sql_tx_commit", "vault_sql_tx_rollback"});
  auto app = std::move(builder.build(std::move(context), std::make_unique<platform::testing::FakeBackend>())).value();
  platform::testing_support::TempDir dir;
  const std::string db = "sqlite:" + (dir / "v.db").string();

  struct Case {
    InvokeRequest request;
    bool ok;
    Json value;
  };
  const std::vector<Case> cases = {
      {{"vault_sql_tx_begin", Json{{"db", db}}}, false, "vault database is not loaded: " + db},
      {{"plugin:sql|load", Json{{"db", db}}}, true, db},
      {{"plugin:sql|execute", Json{{"db", db}, {"query", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"}, {"values", Json::array()}}},
       true, Json::array({0, 0})},
      {{"vault_sql_tx_begin", Json{{"db", db}}}, true, 0},
      {{"vault_sql_tx_execute", Json{{"txId", 0}, {"query", "INSERT INTO t (v) VALUES ($1)"}, {"values", {true}}}}, true,
       Json{{"rowsAffected", 1}, {"lastInsertId", 1}}},
      {{"vault_sql_tx_select", Json{{"txId", 0}, {"query", "SELECT id, v FROM t"}, {"values", Json::array()}}}, true,
       Json::parse(R"([[1,"true"]])")},
      {{"vault_sql_tx_execute", Json{{"txId", 0}, {"query", "INSERT INTO nope VALUES (1)"}, {"values", Json::array()}}},
       false, "error returned from database: (code: 1) no such table: nope"},
      {{"vault_sql_tx_select", Json{{"txId", 0}, {"query", "SELECT count(*) FROM t"}, {"values", Json::array()}}}, true,
       Json::parse("[[1]]")},
      {{"vault_sql_tx_commit", Json{{"txId", 0}}}, true, nullptr},
      {{"vault_sql_tx_commit", Json{{"txId", 0}}}, false, "vault sql transaction 0 is not active"},
      {{"vault_sql_tx_rollback", Json{{"txId", 0}}}, true, nullptr},
      {{"vault_sql_tx_select", Json{{"txId", 5}, {"query", "SELECT 1"}, {"values", Json::array()}}}, false,
       "vault sql transaction 5 is not active"},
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
    if (!c.value.is_null() || c.ok) {
      EXPECT_EQ(reply.value, c.value) << c.request.command;
    } else {
      // Argument errors come from the dispatcher's reader, before the command runs.
      EXPECT_EQ(reply.value.get<std::string>().rfind("invalid args `", 0), 0u) << reply.value.dump();
    }
  }
  EXPECT_EQ(app->state<platform::SqlTransactions>().slotCount(), 1u);
}

}  // namespace
}  // namespace obx::host
