// Transaction slots: transactions held open across calls, each pinned to one pooled connection.
//
// begin takes a connection of a loaded database (under the SQL service's read lock), sends
// "BEGIN" and stores the transaction in the lowest empty slot; the slot index is the id. execute
// and select hold the slots mutex for the whole statement; commit and rollback take the
// transaction out of its slot under the mutex and finish it after releasing it, so the id is free
// whatever the outcome. A failing statement leaves its transaction open.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql_service.h"

namespace obx::platform {

class SqlTransactions {
 public:
  explicit SqlTransactions(SqlService& service) : service_(service) {}

  // Each throws SqlError with the command's error text.
  uint64_t begin(const std::string& db);  // "vault database is not loaded: {db}"
  SqlExecuteResult execute(uint64_t txId, std::string_view query, const nlohmann::json& values);
  nlohmann::json select(uint64_t txId, std::string_view query, const nlohmann::json& values);
  void commit(uint64_t txId);    // "vault sql transaction {id} is not active"
  void rollback(uint64_t txId);  // succeeds for an id that names no open transaction

  // Calls fn(connection) with transaction txId's connection, holding the slots mutex like execute
  // and select do. Throws SqlError "vault sql transaction {id} is not active".
  template <typename F>
  auto withConnection(uint64_t txId, F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(activeConnection(txId));
  }

  size_t slotCount() const;
  bool isActive(uint64_t txId) const;

 private:
  std::unique_ptr<SqlTransaction> take(uint64_t txId);
  SqliteConnection& activeConnection(uint64_t txId);  // with mutex_ held

  SqlService& service_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<SqlTransaction>> slots_;
};

}  // namespace obx::platform
