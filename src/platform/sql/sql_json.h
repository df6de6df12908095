// JSON <-> SQLite value conversions shared by the SQL service and the transaction commands.
//
// bindJsonParams binds a JSON array to a prepared statement: numbers as REAL, strings as TEXT,
// booleans as the TEXT "true"/"false", arrays and objects as compact JSON TEXT, null as NULL.
// "$N" and "?N" take argument N, a plain "?" takes the argument after the previous plain "?";
// any other parameter name is refused. decodeColumnJson turns one result column into JSON by the
// value's own storage class (INTEGER exact, REAL with infinity as null, TEXT with invalid UTF-8
// as null, BLOB as an array of byte numbers).
#pragma once

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace obx::platform {

// An error of the SQL layer, carrying the exact display text the commands answer with.
class SqlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "error returned from database: (code: N) message" for the connection's last error.
std::string databaseErrorText(sqlite3* db);
std::string databaseErrorText(int extendedCode, std::string_view message);

// Which argument (from 0) parameter `index` of `stmt` takes: N-1 for "$N" and "?N", the next
// plain one for "?" (`nextPlain` counts them). Throws SqlError for any other parameter name.
size_t parameterArgument(sqlite3_stmt* stmt, int index, size_t& nextPlain);

// Binds `values` (a JSON array; anything else binds nothing) to `stmt`. Throws SqlError for a
// parameter name other than "$N", "?N" or "?".
void bindJsonParams(sqlite3_stmt* stmt, const nlohmann::json& values);

// Converts column `col` of the current row of `stmt`. Never fails.
template <typename Json = nlohmann::json>
Json decodeColumnJson(sqlite3_stmt* stmt, int col);

bool isValidUtf8(std::string_view text);

}  // namespace obx::platform
