/*
 * Keeps open transactions in a vector whose index is the id given to callers. A transaction is
 * created before the slots are locked, runs its statements with the mutex held, so that its slot
 * cannot be emptied under it, and is moved out of the slot before it is finished. Emptied slots
 * stay in the vector for reuse, so ids stay small and the vector never shrinks.
 */
#include "platform/sql/sql_transactions.h"

#include <fmt/format.h>

namespace obx::platform {

namespace {
SqlError notActive(uint64_t txId) { return SqlError(fmt::format("vault sql transaction {} is not active", txId)); }
}  // namespace

uint64_t SqlTransactions::begin(const std::string& db) {
  auto tx = service_.withLoadedPool(db, [&](SqlitePool* pool) -> std::unique_ptr<SqlTransaction> {
    if (pool == nullptr) throw SqlError(fmt::format("vault database is not loaded: {}", db));
    return std::make_unique<SqlTransaction>(*pool);
  });
  // Locked only now: waiting for a pooled connection with mutex_ held would stall the open
  // transactions, including the commit that could give a connection back.
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) {
      slots_[i] = std::move(tx);
      return i;
    }
  }
  slots_.push_back(std::move(tx));
  return slots_.size() - 1;
}

SqlExecuteResult SqlTransactions::execute(uint64_t txId, std::string_view query, const nlohmann::json& values) {
  std::lock_guard lock(mutex_);
  if (txId >= slots_.size() || !slots_[txId]) throw notActive(txId);
  return slots_[txId]->connection().run(query, values);
}

nlohmann::json SqlTransactions::select(uint64_t txId, std::string_view query, const nlohmann::json& values) {
  std::lock_guard lock(mutex_);
  if (txId >= slots_.size() || !slots_[txId]) throw notActive(txId);
  nlohmann::json rows = nlohmann::json::array();
  slots_[txId]->connection().run(query, values, [&](sqlite3_stmt* stmt) {
    const int n = sqlite3_column_count(stmt);
    nlohmann::json row = nlohmann::json::array();
    auto& cells = row.get_ref<nlohmann::json::array_t&>();
    cells.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) cells.push_back(decodeColumnJson(stmt, i));
    rows.push_back(std::move(row));
  });
  return rows;
}

SqliteConnection& SqlTransactions::activeConnection(uint64_t txId) {
  if (txId >= slots_.size() || !slots_[txId]) throw notActive(txId);
  return slots_[txId]->connection();
}

std::unique_ptr<SqlTransaction> SqlTransactions::take(uint64_t txId) {
  std::lock_guard lock(mutex_);
  if (txId >= slots_.size()) return nullptr;
  // The move leaves the slot null, so a second take of the same id gets nullptr.
  return std::move(slots_[txId]);
}

void SqlTransactions::commit(uint64_t txId) {
  auto tx = take(txId);
  if (!tx) throw notActive(txId);
  tx->commit();
}

void SqlTransactions::rollback(uint64_t txId) {
  auto tx = take(txId);
  // An empty slot is no error here, so cleanup may call this after a commit.
  if (tx) tx->rollback();
}

size_t SqlTransactions::slotCount() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

bool SqlTransactions::isActive(uint64_t txId) const {
  std::lock_guard lock(mutex_);
  return txId < slots_.size() && slots_[txId] != nullptr;
}

}  // namespace obx::platform
