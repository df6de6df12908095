// SQL for the page: the host service "sql" (load, execute, select, close) and the five
// vault_sql_tx_* commands, which keep a transaction open across calls in the slots of the managed
// state platform::SqlTransactions. Both roads share one platform::SqlService, which the engine's
// vault SQL client uses in-process too. Every failure is answered with its exact text. A page's
// transactions belong to its window (see platform/sql/sql_transactions.h).
#pragma once

#include <chrono>
#include <memory>

#include "platform/application.h"
#include "platform/command.h"
#include "platform/sql/sql_transactions.h"

namespace obx::host {

// Registers the SQL service as managed state, then the transaction slots, which roll back a page's
// transaction idle for `pageIdleLimit`.
void manageSql(platform::AppBuilder& builder, std::shared_ptr<platform::SqlService> service,
               std::chrono::milliseconds pageIdleLimit = platform::SqlTransactions::kPageIdleLimit);
// The "sql" host service over the managed SQL service.
std::unique_ptr<platform::HostService> sqlHostService(std::shared_ptr<platform::SqlService> service);
// Adds vault_sql_tx_begin, _execute, _select, _commit and _rollback.
void addSqlTxCommands(platform::CommandTable& table);

}  // namespace obx::host
