// Every error the SQL service and its transaction slots answer with, in one place: a stable code
// (snake_case, what callers tell errors apart by) and the display text. SQLite's own result codes
// are mapped to a code here, where they enter; no text names a file outside the vaults folder.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace obx::platform {

class SqlError : public std::runtime_error {
 public:
  SqlError(std::string code, const std::string& message) : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// The code (obx::codes) for an SQLite (extended) result code: database_locked, cannot_open,
// database_corrupt, not_a_database, disk_io_error, disk_full, read_only, constraint_failed,
// not_authorized, or sql_error for any other.
std::string sqliteErrorCode(int resultCode);

// "error returned from database: (code: N) message", coded by N.
SqlError databaseError(int extendedCode, std::string_view message);
// The connection's last error.
SqlError databaseError(sqlite3* db);

namespace sql_errors {
// `shown` is the database as the caller may see it: its path below the vaults folder.
SqlError notLoaded(std::string_view shown);           // "database {} not loaded"
SqlError vaultDatabaseNotLoaded(std::string_view shown);  // "vault database is not loaded: {}"
SqlError transactionNotActive(std::uint64_t txId);    // "vault sql transaction {} is not active"
SqlError unsupportedConnectionString();
SqlError outsideVaultsFolder();
SqlError poolTimedOut();
SqlError poolClosed();
SqlError unsupportedParameterName(std::string_view name);
}  // namespace sql_errors

}  // namespace obx::platform
