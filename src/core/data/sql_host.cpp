/*
 * Runs the vault client's SQL on the service's pools or on a numbered transaction slot. Plain
 * statements borrow a connection for one call; the tx methods keep using the slot that txBegin
 * returned until txCommit or txRollback.
 */
#include "core/data/sql_host.h"

#include "core/util/error.h"
#include "core/util/outside_text_error.h"

namespace obx::core::data {

namespace {
// Only SqlError is translated; other exceptions pass through as they are.
template <typename F>
auto hostCall(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const obx::platform::SqlError& e) {
    // SQLite's and the SQL service's texts name tables, constraints and files: they stay in the engine.
    throw OutsideTextError(e.code(), e.what());
  }
}
}  // namespace

std::string PlatformSqlHost::load(const std::string& db) {
  return hostCall([&] { return service_.load(db); });
}
SqlExecuteResult PlatformSqlHost::execute(const std::string& db, std::string_view sql, SqlArgs values) {
  return hostCall([&] {
    // The lease is declared after the pool pointer, so it is destroyed first, once the statement
    // has run.
    auto pool = service_.loadedPool(db);
    auto lease = pool->acquire();
    return lease->run(sql, values);
  });
}
SqlRows PlatformSqlHost::select(const std::string& db, std::string_view sql, SqlArgs values) {
  return hostCall([&] {
    auto pool = service_.loadedPool(db);
    auto lease = pool->acquire();
    SqlRows rows;
    lease->run(sql, values, &rows);
    return rows;
  });
}
// fn runs outside hostCall, so its own exceptions keep their type. The reader refers to the local
// lease and is valid only during fn.
void PlatformSqlHost::readSnapshot(const std::string& db, const std::function<void(const SnapshotReader&)>& fn) {
  auto lease = hostCall([&] {
    auto pool = service_.loadedPool(db);
    auto held = pool->acquire();
    held->exec("BEGIN");
    return held;
  });
  // The failure is held back so that ROLLBACK runs first; otherwise the connection would go back
  // with its transaction still open.
  std::exception_ptr failure;
  try {
    fn([&lease](std::string_view sql, SqlArgs values) {
      return hostCall([&] {
        SqlRows rows;
        lease->run(sql, values, &rows);
        return rows;
      });
    });
  } catch (...) {
    failure = std::current_exception();
  }
  // Nothing was written: ending the read transaction either way only lets go of its snapshot.
  try {
    // A failed ROLLBACK is dropped, so it neither hides fn's error nor spoils reads that
    // succeeded.
    lease->exec("ROLLBACK");
  } catch (const std::exception&) {
  }
  if (failure) std::rethrow_exception(failure);
}
void PlatformSqlHost::closeAll() {
  hostCall([&] { return service_.close(std::nullopt); });
}
uint64_t PlatformSqlHost::txBegin(const std::string& db) {
  return hostCall([&] { return transactions_.begin(db); });
}
// Runs on the slot's own connection, which is the one that sees the transaction's uncommitted
// writes.
SqlExecuteResult PlatformSqlHost::txExecute(uint64_t txId, std::string_view sql, SqlArgs values) {
  return hostCall(
      [&] { return transactions_.withConnection(txId, [&](auto& conn) { return conn.run(sql, values); }); });
}
SqlRows PlatformSqlHost::txSelect(uint64_t txId, std::string_view sql, SqlArgs values) {
  return hostCall([&] {
    return transactions_.withConnection(txId, [&](auto& conn) {
      SqlRows rows;
      conn.run(sql, values, &rows);
      return rows;
    });
  });
}
void PlatformSqlHost::txCommit(uint64_t txId) {
  hostCall([&] {
    transactions_.commit(txId);
    return 0;
  });
}
void PlatformSqlHost::txRollback(uint64_t txId) {
  hostCall([&] {
    transactions_.rollback(txId);
    return 0;
  });
}

}  // namespace obx::core::data
