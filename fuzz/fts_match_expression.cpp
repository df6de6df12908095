// Feeds arbitrary text as a search query through the word rules and the match-expression builder,
// then hands the expression to SQLite's full-text engine: every expression built must be one that
// FTS5 accepts (a syntax error would turn a user's search into a failed list read).
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/vaults/search_words.h"

namespace {

sqlite3* database() {
  static sqlite3* db = [] {
    sqlite3* handle = nullptr;
    if (sqlite3_open(":memory:", &handle) != SQLITE_OK) std::abort();
    const char* setup =
        "CREATE VIRTUAL TABLE t USING fts5(stx, tokenize = 'unicode61');"
        "INSERT INTO t (rowid, stx) VALUES (1, 'main bank account'), (2, '東京タワー に 行き');";
    if (sqlite3_exec(handle, setup, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    return handle;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* locale : {"en", "ja", "zh-Hant", "th", "de"}) {
    const std::string expression =
        obx::core::vaults::buildFtsMatchExpression(obx::core::vaults::tokenizeSearchQuery(text, locale));
    if (expression.empty()) continue;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(database(), "SELECT rowid FROM t WHERE t MATCH ?", -1, &stmt, nullptr) != SQLITE_OK)
      std::abort();
    sqlite3_bind_text(stmt, 1, expression.data(), static_cast<int>(expression.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) std::abort();
  }
  return 0;
}
