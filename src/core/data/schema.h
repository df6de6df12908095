// The vault database schema (version 59) and the set-up every open runs.
//
// vaultSchemaCheck runs the three pragmas, then the schema text (every table, the full-text table
// and every index, each only if missing; nothing is ever altered), then reads the version: no
// version writes 59, a lower one fails with "Vault schema v{N} is outdated (current v59); recreate
// the vault database", a higher one with "Vault schema v{N} is newer than this app supports (v59);
// update the app". Each statement runs on its own, outside any transaction.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace obx::core::data {

inline constexpr int kVaultSchemaVersion = 59;

// "PRAGMA foreign_keys = ON;" "PRAGMA cache_size = -8192;" "PRAGMA synchronous = FULL;"
std::string_view vaultSchemaPragmas();
// CREATE ... IF NOT EXISTS for the 42 tables, the FTS5 table and the 52 indexes, in order.
std::string_view vaultSchemaSql();

// What the set-up needs of a SQL path.
class SchemaRunner {
 public:
  virtual ~SchemaRunner() = default;
  // Splits `text` into statements and runs each in turn.
  virtual void exec(std::string_view text) = 0;
  // Runs one query and answers its rows as arrays of cells.
  virtual nlohmann::json query(std::string_view sql, const nlohmann::json& params) = 0;
};

// Throws obx::core::Error with the version texts above, or the SQL path's error.
void vaultSchemaCheck(SchemaRunner& runner);

}  // namespace obx::core::data
