#include "platform/sql/sql_errors.h"

#include <fmt/format.h>

namespace obx::platform {

std::string sqliteErrorCode(int resultCode) {
  switch (resultCode & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "sql_busy";
    case SQLITE_CONSTRAINT:
      return "sql_constraint";
    case SQLITE_AUTH:
      return "sql_not_authorized";
    case SQLITE_CANTOPEN:
      return "sql_cannot_open";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return "sql_corrupt";
    case SQLITE_READONLY:
      return "sql_read_only";
    case SQLITE_FULL:
      return "sql_disk_full";
    case SQLITE_IOERR:
      return "sql_io";
    default:
      return "sql_failed";
  }
}

SqlError databaseError(int extendedCode, std::string_view message) {
  return SqlError(sqliteErrorCode(extendedCode),
                  fmt::format("error returned from database: (code: {}) {}", extendedCode, message));
}

SqlError databaseError(sqlite3* db) { return databaseError(sqlite3_extended_errcode(db), sqlite3_errmsg(db)); }

namespace sql_errors {

SqlError notLoaded(std::string_view shown) {
  return SqlError("sql_not_loaded", fmt::format("database {} not loaded", shown));
}
SqlError vaultDatabaseNotLoaded(std::string_view shown) {
  return SqlError("sql_not_loaded", fmt::format("vault database is not loaded: {}", shown));
}
SqlError transactionNotActive(std::uint64_t txId) {
  return SqlError("sql_transaction_not_active", fmt::format("vault sql transaction {} is not active", txId));
}
SqlError unsupportedConnectionString() {
  return SqlError("sql_bad_connection_string", "unsupported database connection string");
}
SqlError outsideVaultsFolder() {
  return SqlError("sql_outside_vaults_folder", "databases are opened only in the vaults folder");
}
SqlError poolTimedOut() { return SqlError("sql_busy", "pool timed out while waiting for an open connection"); }
SqlError poolClosed() { return SqlError("sql_closed", "attempted to acquire a connection on a closed pool"); }
SqlError unsupportedParameterName(std::string_view name) {
  return SqlError("sql_invalid_parameter",
                  fmt::format("encountered unexpected or invalid data: unsupported SQL parameter name: {}", name));
}

}  // namespace sql_errors

}  // namespace obx::platform
