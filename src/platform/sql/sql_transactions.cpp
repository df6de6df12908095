#include "platform/sql/sql_transactions.h"

namespace obx::platform {

SqlTransactions::SqlTransactions(SqlService& service, std::chrono::milliseconds pageIdleLimit)
    : service_(service), pageIdleLimit_(pageIdleLimit) {}

SqlTransactions::~SqlTransactions() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

uint64_t SqlTransactions::begin(const std::string& db, const std::optional<std::string>& window) {
  auto tx = service_.withLoadedPool(db, [&](SqlitePool* pool) -> std::unique_ptr<SqlTransaction> {
    if (pool == nullptr) throw sql_errors::vaultDatabaseNotLoaded(service_.shown(db));
    return std::make_unique<SqlTransaction>(*pool);
  });
  std::lock_guard lock(mutex_);
  Slot slot{std::move(tx), window, Clock::now()};
  if (window && !watcher_.joinable()) watcher_ = std::thread([this] { watchIdlePages(); });
  wake_.notify_all();
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].tx) {
      slots_[i] = std::move(slot);
      return i;
    }
  }
  slots_.push_back(std::move(slot));
  return slots_.size() - 1;
}

SqlTransactions::Slot& SqlTransactions::owned(uint64_t txId, const std::optional<std::string>& window) {
  if (txId >= slots_.size() || !slots_[txId].tx || slots_[txId].window != window) {
    throw sql_errors::transactionNotActive(txId);
  }
  return slots_[txId];
}

SqlExecuteResult SqlTransactions::execute(uint64_t txId, std::string_view query, const nlohmann::json& values,
                                          const std::optional<std::string>& window) {
  std::lock_guard lock(mutex_);
  Slot& slot = owned(txId, window);
  slot.lastUsed = Clock::now();
  auto result = slot.tx->connection().run(query, values);
  slot.lastUsed = Clock::now();
  return result;
}

nlohmann::json SqlTransactions::select(uint64_t txId, std::string_view query, const nlohmann::json& values,
                                       const std::optional<std::string>& window) {
  std::lock_guard lock(mutex_);
  Slot& slot = owned(txId, window);
  slot.lastUsed = Clock::now();
  nlohmann::json rows = nlohmann::json::array();
  slot.tx->connection().run(query, values, [&](sqlite3_stmt* stmt) {
    const int n = sqlite3_column_count(stmt);
    nlohmann::json row = nlohmann::json::array();
    auto& cells = row.get_ref<nlohmann::json::array_t&>();
    cells.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) cells.push_back(decodeColumnJson(stmt, i));
    rows.push_back(std::move(row));
  });
  slot.lastUsed = Clock::now();
  return rows;
}

SqliteConnection& SqlTransactions::activeConnection(uint64_t txId) {
  Slot& slot = owned(txId, std::nullopt);
  slot.lastUsed = Clock::now();
  return slot.tx->connection();
}

std::unique_ptr<SqlTransaction> SqlTransactions::take(uint64_t txId, const std::optional<std::string>& window) {
  std::lock_guard lock(mutex_);
  if (txId >= slots_.size() || slots_[txId].window != window) return nullptr;
  return std::move(slots_[txId].tx);
}

void SqlTransactions::commit(uint64_t txId, const std::optional<std::string>& window) {
  auto tx = take(txId, window);
  if (!tx) throw sql_errors::transactionNotActive(txId);
  tx->commit();
}

void SqlTransactions::rollback(uint64_t txId, const std::optional<std::string>& window) {
  auto tx = take(txId, window);
  if (tx) tx->rollback();
}

template <typename Pick>
size_t SqlTransactions::release(Pick&& pick) {
  std::vector<std::unique_ptr<SqlTransaction>> released;
  {
    std::lock_guard lock(mutex_);
    for (Slot& slot : slots_) {
      if (slot.tx && slot.window && pick(slot)) released.push_back(std::move(slot.tx));
    }
  }
  // Destroying a transaction rolls it back and gives its connection to the pool, outside the mutex.
  const size_t count = released.size();
  released.clear();
  return count;
}

size_t SqlTransactions::releaseWindow(std::string_view window) {
  return release([&](const Slot& slot) { return *slot.window == window; });
}

size_t SqlTransactions::releaseIdle(Clock::time_point now) {
  return release([&](const Slot& slot) { return now - slot.lastUsed >= pageIdleLimit_; });
}

void SqlTransactions::watchIdlePages() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::optional<Clock::time_point> due;
    for (const Slot& slot : slots_) {
      if (slot.tx && slot.window && (!due || slot.lastUsed + pageIdleLimit_ < *due)) due = slot.lastUsed + pageIdleLimit_;
    }
    if (!due) {
      wake_.wait(lock);
      continue;
    }
    if (wake_.wait_until(lock, *due) == std::cv_status::timeout && !stopping_) {
      lock.unlock();
      releaseIdle(Clock::now());
      lock.lock();
    }
  }
}

size_t SqlTransactions::slotCount() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

bool SqlTransactions::isActive(uint64_t txId) const {
  std::lock_guard lock(mutex_);
  return txId < slots_.size() && slots_[txId].tx != nullptr;
}

}  // namespace obx::platform
