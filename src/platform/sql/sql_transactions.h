// Transaction slots: transactions held open across calls, each pinned to one pooled connection.
//
// begin takes a connection of a loaded database (under the SQL service's read lock), sends
// "BEGIN" and stores the transaction in the lowest empty slot; the slot index is the id. execute
// and select hold the slots mutex for the whole statement; commit and rollback take the
// transaction out of its slot under the mutex and finish it after releasing it, so the id is free
// whatever the outcome. A failing statement leaves its transaction open.
//
// A slot belongs to whoever began it: a page's window (by label) or the program itself (no window).
// Only its owner reaches it; to anyone else the id is not active. A page's transaction holds its
// database's write lock, so it cannot be left to block the vault: it is rolled back and its slot
// freed when it has been idle (no statement) for `pageIdleLimit`, shorter than a connection's busy
// timeout so that a writer already waiting gets through, and when its window's page goes away
// (releaseWindow). The program's own transactions are scoped by the code that begins them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sql/sql_service.h"

namespace obx::platform {

class SqlTransactions {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPageIdleLimit{3000};
  static_assert(kPageIdleLimit < kSqliteBusyTimeout, "a writer waiting on an idle page's lock must get through");

  explicit SqlTransactions(SqlService& service, std::chrono::milliseconds pageIdleLimit = kPageIdleLimit);
  ~SqlTransactions();
  SqlTransactions(const SqlTransactions&) = delete;
  SqlTransactions& operator=(const SqlTransactions&) = delete;

  // Each throws SqlError (sql_errors.h); `window` is the calling page's window, none for the program.
  uint64_t begin(const std::string& db, const std::optional<std::string>& window = std::nullopt);
  SqlExecuteResult execute(uint64_t txId, std::string_view query, const nlohmann::json& values,
                           const std::optional<std::string>& window = std::nullopt);
  nlohmann::json select(uint64_t txId, std::string_view query, const nlohmann::json& values,
                        const std::optional<std::string>& window = std::nullopt);
  void commit(uint64_t txId, const std::optional<std::string>& window = std::nullopt);
  // Succeeds for an id that names no open transaction of the caller.
  void rollback(uint64_t txId, const std::optional<std::string>& window = std::nullopt);

  // Rolls back every transaction of `window`'s page; returns how many.
  size_t releaseWindow(std::string_view window);
  // Rolls back the page transactions idle since before `now - pageIdleLimit`; returns how many.
  // A background thread calls it while page transactions are open.
  size_t releaseIdle(Clock::time_point now);

  // Calls fn(connection) with the program's own transaction txId's connection, holding the slots
  // mutex like execute and select do. Throws SqlError "vault sql transaction {id} is not active".
  template <typename F>
  auto withConnection(uint64_t txId, F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(activeConnection(txId));
  }

  size_t slotCount() const;
  bool isActive(uint64_t txId) const;

 private:
  struct Slot {
    std::unique_ptr<SqlTransaction> tx;
    std::optional<std::string> window;
    Clock::time_point lastUsed;
  };
  // The caller's open slot (mutex held), or throws "not active".
  Slot& owned(uint64_t txId, const std::optional<std::string>& window);
  std::unique_ptr<SqlTransaction> take(uint64_t txId, const std::optional<std::string>& window);
  template <typename Pick>
  size_t release(Pick&& pick);
  void watchIdlePages();
  SqliteConnection& activeConnection(uint64_t txId);  // the program's own; with mutex_ held

  SqlService& service_;
  const std::chrono::milliseconds pageIdleLimit_;
  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace obx::platform
