/*
 * Turns SQLite result codes and the SQL layer's own refusals into SqlError values that pair a
 * stable code with display text. Errors from SQLite go through databaseError, which takes the code
 * from sqliteErrorCode and puts the full extended number in the text. The functions in sql_errors
 * need no connection and return the error, so throwing it is left to the caller.
 */
#include "platform/sql/sql_errors.h"

#include <fmt/format.h>

#include "core/util/error_codes.h"

namespace obx::platform {

std::string sqliteErrorCode(int resultCode) {
  // The low byte of an extended code is its primary code, so one case covers a whole family:
  // SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xFF is 19, SQLITE_CONSTRAINT.
  switch (resultCode & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return codes::kDatabaseLocked;
    case SQLITE_CONSTRAINT:
      return codes::kConstraintFailed;
    case SQLITE_AUTH:
      return codes::kNotAuthorized;
    case SQLITE_CANTOPEN:
      return codes::kCannotOpen;
    case SQLITE_CORRUPT:
      return codes::kDatabaseCorrupt;
    case SQLITE_NOTADB:
      return codes::kNotADatabase;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return codes::kReadOnly;
    case SQLITE_FULL:
      return codes::kDiskFull;
    case SQLITE_IOERR:
      return codes::kDiskIoError;
    default:
      return codes::kSqlError;
  }
}

SqlError databaseError(int extendedCode, std::string_view message) {
  return SqlError(sqliteErrorCode(extendedCode),
                  fmt::format("error returned from database: (code: {}) {}", extendedCode, message));
}

// Must run before another call on the same connection, which may replace its last error. The
// message buffer belongs to SQLite, and formatting copies it.
SqlError databaseError(sqlite3* db) { return databaseError(sqlite3_extended_errcode(db), sqlite3_errmsg(db)); }

namespace sql_errors {

SqlError notLoaded(std::string_view shown) {
  return SqlError(codes::kDatabaseNotLoaded, fmt::format("database {} not loaded", shown));
}
SqlError vaultDatabaseNotLoaded(std::string_view shown) {
  return SqlError(codes::kDatabaseNotLoaded, fmt::format("vault database is not loaded: {}", shown));
}
SqlError transactionNotActive(std::uint64_t txId) {
  return SqlError(codes::kTransactionNotActive, fmt::format("vault sql transaction {} is not active", txId));
}
SqlError unsupportedConnectionString() {
  return SqlError(codes::kInvalidDatabasePath, "unsupported database connection string");
}
SqlError outsideVaultsFolder() {
  return SqlError(codes::kInvalidDatabasePath, "databases are opened only in the vaults folder");
}
SqlError poolTimedOut() { return SqlError(codes::kTimedOut, "pool timed out while waiting for an open connection"); }
SqlError poolClosed() { return SqlError("pool_closed", "attempted to acquire a connection on a closed pool"); }
SqlError unsupportedParameterName(std::string_view name) {
  return SqlError(codes::kInvalidSqlParameter,
                  fmt::format("encountered unexpected or invalid data: unsupported SQL parameter name: {}", name));
}

}  // namespace sql_errors

}  // namespace obx::platform
