/*
 * Checks how C++ values map to SQLite storage classes, then sends 3000 rows through a real
 * database file and back. The first test needs no database; the second binds native arguments,
 * collects the result in one SqlRows and compares each cell with a value recomputed from the row
 * number.
 */
#include "platform/sql/sql_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/fs/temp_dir_for_tests.h"
#include "platform/sql/sqlite_pool.h"

namespace obx::platform {
namespace {

using testing_support::TempDir;

TEST(SqlArg, KindsOfCppValues) {
  using Kind = SqlArg::Kind;
  struct Case {
    SqlArg arg;
    Kind kind;
  };
  // Declared before the table because text and blob arguments only borrow these bytes.
  const std::string text = "text";
  const std::optional<std::string> none;
  const uint8_t bytes[] = {1, 2};
  const Case cases[] = {
      {SqlArg(), Kind::Null},
      {SqlArg(-1), Kind::Integer},
      {SqlArg(uint32_t{7}), Kind::Integer},
      {SqlArg(std::numeric_limits<int64_t>::min()), Kind::Integer},
      {SqlArg(uint64_t{9223372036854775807ULL}), Kind::Integer},
      {SqlArg(uint64_t{9223372036854775808ULL}), Kind::Real},  // beyond int64: only a double holds it
      {SqlArg(0.5), Kind::Real},
      {SqlArg("literal"), Kind::Text},
      {SqlArg(text), Kind::Text},
      {SqlArg(std::optional<std::string>(text)), Kind::Text},
      {SqlArg(none), Kind::Null},
      {SqlArg::blob(bytes), Kind::Blob},
      {SqlArg(SqlValue(int64_t{3})), Kind::Integer},
      {SqlArg(SqlValue(SqlBlob{})), Kind::Blob},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].arg.kind(), cases[i].kind) << i;
}

// Results larger than a block and values larger than a quarter of one keep every byte in place.
TEST(SqlRows, ManyRowsAndLargeValuesKeepTheirBytes) {
  TempDir dir;
  auto conn = SqliteConnection::open((dir / "a.db").string());
  conn->run("CREATE TABLE t (n INTEGER, s TEXT, b BLOB)", SqlArgs{});
  // One transaction, so the synchronous commit happens once and not for each of the 3000 inserts.
  conn->exec("BEGIN");
  // Row 97 gets 40000 times 't' (97 % 26 = 19), row 51 one 'z', row 50 an empty string.
  auto textOf = [](int i) { return std::string(static_cast<size_t>(i % 97 == 0 ? 40000 : i % 50), char('a' + i % 26)); };
  for (int i = 0; i < 3000; ++i) {
    const std::string s = textOf(i);
    const SqlBlob b(static_cast<size_t>(i % 7), static_cast<uint8_t>(i));
    conn->run("INSERT INTO t VALUES (?, ?, ?)", {i, s, SqlArg::blob(b)});
  }
  conn->exec("COMMIT");
  SqlRows rows;
  conn->run("SELECT n, s, b FROM t ORDER BY n", SqlArgs{}, &rows);
  SqlRows moved = std::move(rows);  // views stay valid across a move
  // Stops here on a wrong count, since row indexing below has no bounds check.
  ASSERT_EQ(moved.size(), 3000u);
  ASSERT_EQ(moved.columns(), 3u);
  for (int i = 0; i < 3000; ++i) {
    const SqlRow row = moved[static_cast<size_t>(i)];
    ASSERT_EQ(row.integer(0), i);
    ASSERT_EQ(row.text(1), textOf(i)) << i;
    // Variants compare their alternative too, so the empty blob of row 7 must not come back as
    // NULL.
    ASSERT_EQ(row.value(2), SqlValue(SqlBlob(static_cast<size_t>(i % 7), static_cast<uint8_t>(i)))) << i;
  }
  size_t seen = 0;
  for (SqlRow row : moved) seen += row.isNull(0) ? 0 : 1;
  EXPECT_EQ(seen, 3000u);
}

}  // namespace
}  // namespace obx::platform
