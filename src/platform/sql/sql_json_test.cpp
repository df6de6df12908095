/*
 * Checks the JSON and SQLite conversions against a real in-memory database. Most cases go through
 * Db::row, which prepares a statement, binds with bindJsonParams, steps once and decodes the row
 * with decodeColumnJson, so both directions are exercised together. The placeholder test also
 * binds statements by hand to see names refused, and the UTF-8 test calls the validator directly.
 */
#include "platform/sql/sql_json.h"

#include <gtest/gtest.h>

#include <memory>

namespace obx::platform {
namespace {

using nlohmann::json;

// Each Db opens its own in-memory database, so tests share no rows. The columns of t differ in
// declared type because affinity decides how a bound value is stored.
struct Db {
  sqlite3* db = nullptr;
  Db() {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t (i INTEGER, r REAL, x TEXT, n NUMERIC, b BLOB, a ANY)", nullptr, nullptr, nullptr);
  }
  ~Db() { sqlite3_close(db); }

  // Runs `sql` with `values` bound and answers the first row as JSON (all columns).
  json row(const std::string& sql, const json& values) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Finalizes the statement even when binding throws; sqlite3_close refuses to close a
    // connection that still has open statements.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
    bindJsonParams(stmt, values);
    json out = json::array();
    // A statement that yields no row, such as the INSERT in storeAndRead, answers an empty array.
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) out.push_back(decodeColumnJson(stmt, i));
    }
    return out;
  }
  // Answers [value, storage class]. The table is emptied first so the SELECT can only find the new
  // row, and the column name is pasted into the SQL because identifiers cannot be bound.
  json storeAndRead(const char* column, const json& value) {
    sqlite3_exec(db, "DELETE FROM t", nullptr, nullptr, nullptr);
    row(std::string("INSERT INTO t (") + column + ") VALUES ($1)", json::array({value}));
    return row(std::string("SELECT ") + column + ", typeof(" + column + ") FROM t", json::array());
  }
};

TEST(SqlJson, StoredValuesFollowColumnAffinity) {
  struct Case {
    const char* column;
    json value;
    json read;
    const char* storageClass;
  };
  const Case cases[] = {
      {"i", 1734300000123LL, 1734300000123LL, "integer"},  // a time in ms comes back as the same integer
      {"i", 2.5, 2.5, "real"},
      {"i", true, "true", "text"},  // booleans travel as text
      {"i", false, "false", "text"},
      {"i", -7, -7, "integer"},
      {"i", 18446744073709551615ULL, 18446744073709551615.0, "real"},  // beyond int64 stays REAL
      {"n", 42u, 42, "integer"},
      {"r", 3, 3.0, "real"},
      {"x", 5, "5.0", "text"},  // numbers arrive as REAL, TEXT affinity keeps the REAL's text
      {"x", "héllo", "héllo", "text"},
      {"x", json::array({1, "a"}), "[1,\"a\"]", "text"},
      {"x", json::object({{"k", json::array({true, nullptr})}}), "{\"k\":[true,null]}", "text"},
      {"a", nullptr, nullptr, "null"},
      {"i", (1LL << 53) + 1, 1LL << 53, "integer"},  // integers above 2^53 lose their low digits
  };
  Db db;
  for (const auto& c : cases) {
    json got = db.storeAndRead(c.column, c.value);
    EXPECT_EQ(got[0], c.read) << c.column << " <- " << c.value.dump();
    // Needed beside the value check, since nlohmann compares numbers across types: 3 equals 3.0,
    // and only typeof tells INTEGER from REAL.
    EXPECT_EQ(got[1], c.storageClass) << c.column << " <- " << c.value.dump();
  }
}

TEST(SqlJson, DecodesByStorageClass) {
  Db db;
  // Compares the printed digits, so a detour through double, which cannot hold this number
  // exactly, would show.
  EXPECT_EQ(db.row("SELECT 9223372036854775807", json::array())[0].dump(), "9223372036854775807");
  EXPECT_EQ(db.row("SELECT -9223372036854775808", json::array())[0].dump(), "-9223372036854775808");
  EXPECT_EQ(db.row("SELECT x'0102ff'", json::array())[0], json::array({1, 2, 255}));
  EXPECT_EQ(db.row("SELECT x''", json::array())[0], json::array());
  // The literal is too large for a double and becomes infinity.
  EXPECT_EQ(db.row("SELECT 1e999", json::array())[0], nullptr);
  EXPECT_EQ(db.row("SELECT -1e999", json::array())[0], nullptr);
  // C3 announces a two-byte sequence, but 28 is not a continuation byte. The CAST relabels the
  // blob as text without checking it, which is how malformed text gets into a result.
  EXPECT_EQ(db.row("SELECT CAST(x'c328' AS TEXT)", json::array())[0], nullptr);  // invalid UTF-8
  EXPECT_EQ(db.row("SELECT CAST(x'eda080' AS TEXT)", json::array())[0], nullptr);  // surrogate
  EXPECT_EQ(db.row("SELECT 'ok', NULL, 0.5", json::array()), json::array({"ok", nullptr, 0.5}));
}

// SQLite gives a repeated name one index, so "SELECT $2, $1, $2" has two parameters to bind and
// still yields three columns.
TEST(SqlJson, PlaceholderNumbering) {
  Db db;
  // "$N" and "?N" take argument N whatever their order; plain "?" count among themselves.
  EXPECT_EQ(db.row("SELECT $2, $1, $2", json::array({"a", "b"})), json::array({"b", "a", "b"}));
  EXPECT_EQ(db.row("SELECT ?2, ?1", json::array({"a", "b"})), json::array({"b", "a"}));
  EXPECT_EQ(db.row("SELECT ?, ?", json::array({"a", "b"})), json::array({"a", "b"}));
  // Missing arguments stay NULL; extra ones are ignored.
  EXPECT_EQ(db.row("SELECT $1, $2", json::array()), json::array({nullptr, nullptr}));
  EXPECT_EQ(db.row("SELECT $1", json::array({"a", "b", "c"})), json::array({"a"}));
  // SQLite itself accepts these names, so preparing succeeds and the refusal comes from
  // parameterArgument. "$1x" starts like a number but fails at the x.
  for (const char* sql : {"SELECT $name", "SELECT :a", "SELECT @a", "SELECT $1x"}) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.db, sql, -1, &stmt, nullptr), SQLITE_OK);
    try {
      bindJsonParams(stmt, json::array({1}));
      ADD_FAILURE() << sql;
    } catch (const SqlError& e) {
      // rfind with start position 0 can match only at the beginning, so this is a prefix check.
      EXPECT_EQ(std::string(e.what()).rfind("encountered unexpected or invalid data: ", 0), 0u) << e.what();
    }
    sqlite3_finalize(stmt);
  }
}

TEST(SqlJson, Utf8Validation) {
  EXPECT_TRUE(isValidUtf8("plain"));
  // The four bytes decode to 0x1F511, above the 0x10000 minimum for that length.
  EXPECT_TRUE(isValidUtf8("\xF0\x9F\x94\x91"));
  EXPECT_FALSE(isValidUtf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(isValidUtf8("\xE2\x82"));          // truncated
}

TEST(SqlJson, ValuesDeeperThanOutsideTextMayBeAreNotBound) {
  Db db;
  // Builds arrays nested depth levels deep, so nested(2) is [[]].
  const auto nested = [](std::size_t depth) { return json::parse(std::string(depth, '[') + std::string(depth, ']')); };
  // 256 levels is the deepest value accepted and comes back as the same text; one level more must
  // throw.
  EXPECT_EQ(db.storeAndRead("x", nested(256)), json::array({std::string(256, '[') + std::string(256, ']'), "text"}));
  try {
    db.storeAndRead("x", nested(257));
    ADD_FAILURE() << "a value of 257 levels was bound";
  } catch (const SqlError& error) {
    EXPECT_STREQ(error.what(), "cannot bind a value: JSON nested deeper than 256 levels");
  }
}

}  // namespace
}  // namespace obx::platform
