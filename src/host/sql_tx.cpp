/*
 * Connects the page's SQL requests to the shared SQL service. Plain statements are forwarded by
 * name through the "sql" host service, while the vault_sql_tx_* commands work on the managed
 * SqlTransactions, which manageSql has to register before one of them runs. Each transaction
 * command reads its arguments first, then calls the slots on behalf of the requesting window and
 * turns an SqlError into a coded failure.
 */
#include "host/sql_tx.h"

#include "platform/asio.h"
#include "platform/host_service.h"

namespace obx::host {

using platform::Call;
using platform::Json;
using platform::SqlError;
using platform::SqlTransactions;

namespace {

// Only SqlError becomes an answer; other exceptions pass through to the caller. `fn` finishes
// before this returns, so it may capture the coroutine's locals by reference.
template <typename F>
Result<Json> answerSql(F&& fn) {
  try {
    return fn();
  } catch (const SqlError& e) {
    return fail(e.code(), e.what());
  }
}

}  // namespace

void manageSql(platform::AppBuilder& builder, std::shared_ptr<platform::SqlService> service,
               std::chrono::milliseconds pageIdleLimit) {
  // The slots are built from *service first, because the next line moves the pointer away.
  builder.manage(std::make_shared<SqlTransactions>(*service, pageIdleLimit));
  builder.manage(std::move(service));
}

std::unique_ptr<platform::HostService> sqlHostService(std::shared_ptr<platform::SqlService> service) {
  auto sql = std::make_unique<platform::HostService>("sql");
  for (const char* name : {"load", "execute", "select", "close"}) {
    sql->commands().async(name, [service, command = std::string(name)](Call call) -> platform::asio::awaitable<Result<Json>> {
      // A payload that is not JSON gives a null pointer here, and the service then gets an empty
      // object.
      const Json* args = std::get_if<Json>(&call.request->payload);
      co_return service->invoke(command, args ? *args : Json::object());
    });
  }
  return sql;
}

void addSqlTxCommands(platform::CommandTable& table) {
  table.async("vault_sql_tx_begin", [](Call call) -> platform::asio::awaitable<Result<Json>> {
    auto db = call.args().text("db");
    if (!db) co_return fail(db.error());
    auto& slots = call.app.state<SqlTransactions>();
    co_return answerSql([&] { return Json(slots.begin(db.value(), call.request->window)); });
  });
  // Makes the handler for both execute and select. `select` is copied into it, since the parameter
  // is gone by the time a command runs. Arguments are checked in order, so a call with a bad txId
  // and no query reports txId.
  auto statement = [](bool select) {
    return [select](Call call) -> platform::asio::awaitable<Result<Json>> {
      auto args = call.args();
      auto txId = args.u64("txId");
      if (!txId) co_return fail(txId.error());
      auto query = args.text("query");
      if (!query) co_return fail(query.error());
      auto values = args.list("values");
      if (!values) co_return fail(values.error());
      auto& slots = call.app.state<SqlTransactions>();
      co_return answerSql([&]() -> Json {
        if (select) return slots.select(txId.value(), query.value(), values.value(), call.request->window);
        auto r = slots.execute(txId.value(), query.value(), values.value(), call.request->window);
        Json out = Json::object();
        out["rowsAffected"] = r.rowsAffected;
        out["lastInsertId"] = r.lastInsertId;
        return out;
      });
    };
  };
  table.async("vault_sql_tx_execute", statement(false));
  table.async("vault_sql_tx_select", statement(true));
  table.async("vault_sql_tx_commit", [](Call call) -> platform::asio::awaitable<Result<Json>> {
    auto txId = call.args().u64("txId");
    if (!txId) co_return fail(txId.error());
    auto& slots = call.app.state<SqlTransactions>();
    co_return answerSql([&] {
      // A commit has no result of its own, so success answers null.
      slots.commit(txId.value(), call.request->window);
      return Json(nullptr);
    });
  });
  table.async("vault_sql_tx_rollback", [](Call call) -> platform::asio::awaitable<Result<Json>> {
    auto txId = call.args().u64("txId");
    if (!txId) co_return fail(txId.error());
    auto& slots = call.app.state<SqlTransactions>();
    co_return answerSql([&] {
      slots.rollback(txId.value(), call.request->window);
      return Json(nullptr);
    });
  });
}

}  // namespace obx::host
