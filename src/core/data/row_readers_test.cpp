/*
 * Checks the functions that take one cell out of a result row as a typed value, or throw an Error
 * that names the column and the type found. Rows come in two forms, JSON arrays and native SqlRow
 * objects, and one test runs the same readers over both and compares the outcomes as text. The
 * type words follow JavaScript's typeof: null and arrays are "object", and a column past the end
 * is "undefined".
 */
#include "core/data/row_readers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/data/data_test_support.h"
#include "core/util/error.h"

namespace obx::core::data {
namespace {

using nlohmann::json;
using testing_support::DataEnv;

TEST(RowReaders, FailureMessages) {
  // The cases below pick cells by position: 0 number, 1 text, 2 null, 3 empty text, 4 number, 5
  // boolean, 6 array. Column 9 is past the end.
  const json row = json::parse(R"([5, "5", null, "", 2, true, [1]])");
  struct Case {
    std::function<void()> read;
    const char* error;
  };
  // The name in brackets appears when the reader is given one. A boolean is read from a numeric
  // cell, so rowBoolean on null says "Expected number", and 2.5 fails rowInteger with "got number"
  // because the message has no separate word for integers.
  const Case cases[] = {
      {[&] { rowNumber(row, 1); }, "Expected number at column 1, got string"},
      {[&] { rowNumber(row, 1, "uat"); }, "Expected number at column 1 (uat), got string"},
      {[&] { rowNumber(row, 2, "uat"); }, "Expected number at column 2 (uat), got object"},
      {[&] { rowNumber(row, 9); }, "Expected number at column 9, got undefined"},
      {[&] { rowString(row, 0, "id"); }, "Expected string at column 0 (id), got number"},
      {[&] { rowString(row, 5); }, "Expected string at column 5, got boolean"},
      {[&] { rowString(row, 6); }, "Expected string at column 6, got object"},
      {[&] { rowOptionalString(row, 0, "tit"); }, "Expected string at column 0 (tit), got number"},
      {[&] { rowOptionalNumber(row, 9); }, "Expected number at column 9, got undefined"},
      {[&] { rowBoolean(row, 2); }, "Expected number at column 2, got object"},
      {[&] { rowNonEmptyStringOrNull(row, 4, "x"); }, "Expected string at column 4 (x), got number"},
      {[&] { rowInteger(json::array({2.5}), 0, "n"); }, "Expected number at column 0 (n), got number"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.read), c.error);
}

TEST(RowReaders, Values) {
  // Column 6 is the largest signed 64-bit integer, which a double can't hold exactly; column 7 is
  // a float with a whole value.
  const json row = json::parse(R"([5, "5", null, "", 2, 1, 9223372036854775807, 1.0])");
  EXPECT_EQ(rowNumber(row, 0), 5);
  EXPECT_EQ(rowRequiredString(row, 1), "5");
  EXPECT_EQ(rowFirstString(json::array({"a"})), "a");
  EXPECT_EQ(rowOptionalNumber(row, 2), std::nullopt);
  EXPECT_EQ(rowNullableNumber(row, 0), 5);
  // The lenient readers answer nothing for a cell of the wrong type, where rowNumber throws on the
  // same text "5".
  EXPECT_EQ(rowLenientNumber(row, 1), std::nullopt);
  EXPECT_EQ(rowLenientNumber(row, 0), 5);
  EXPECT_EQ(rowLenientString(row, 0), std::nullopt);
  EXPECT_EQ(rowOptionalString(row, 2), std::nullopt);
  EXPECT_EQ(rowNullableString(row, 3), "");
  EXPECT_EQ(rowNonEmptyStringOrNull(row, 3), std::nullopt);
  EXPECT_EQ(rowNonEmptyStringOrNull(row, 2), std::nullopt);
  EXPECT_EQ(rowNonEmptyStringOrNull(row, 1), "5");
  // 2 reads as false and 1 as true, so a non-zero number is not enough for true.
  EXPECT_FALSE(rowBoolean(row, 4));
  EXPECT_TRUE(rowBoolean(row, 5));
  EXPECT_EQ(rowInteger(row, 6), 9223372036854775807LL);
  EXPECT_EQ(rowInteger(row, 7), 1);
  EXPECT_EQ(rowNullableInteger(row, 2), std::nullopt);
  EXPECT_EQ(columnIndexMap({"id", "tit"}), (std::map<std::string, size_t>{{"id", 0}, {"tit", 1}}));
}

TEST(RowReaders, NativeRowsReadAndFailLikeJsonRows) {
  DataEnv env;
  auto s = env.client.openVaultDb("v1a");
  // One column per kind of SQLite value: integer, text, NULL, whole and fractional real, blob, and
  // the largest 64-bit integer.
  const char* sql = "SELECT 5, '5', NULL, 2.0, 2.5, x'01', 9223372036854775807";
  const SqlRows rows = s.query(sql);
  const json jsonRows = s.queryRows(sql);
  const SqlRow row = rows[0];
  const json& jrow = jsonRows[0];
  // Every reader on every column (and one past the end) answers the same value or the same error.
  auto same = [](const std::function<std::string()>& native, const std::function<std::string()>& fromJson) {
    // Turns a thrown Error into text, so a value and a failure can be compared in the same way.
    auto run = [](const std::function<std::string()>& fn) {
      try {
        return fn();
      } catch (const Error& e) {
        return std::string("error: ") + e.what();
      }
    };
    return std::make_pair(run(native), run(fromJson));
  };
  for (size_t i = 0; i <= row.size(); ++i) {
    auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("none"); };
    auto [a, b] = same([&] { return std::to_string(rowInteger(row, i, "n")); },
                       [&] { return std::to_string(rowInteger(jrow, i, "n")); });
    EXPECT_EQ(a, b) << "rowInteger " << i;
    std::tie(a, b) = same([&] { return opt(rowNullableInteger(row, i)); }, [&] { return opt(rowNullableInteger(jrow, i)); });
    EXPECT_EQ(a, b) << "rowNullableInteger " << i;
    std::tie(a, b) = same([&] { return rowString(row, i, "s"); }, [&] { return rowString(jrow, i, "s"); });
    EXPECT_EQ(a, b) << "rowString " << i;
    std::tie(a, b) = same([&] { return opt(rowOptionalString(row, i)); }, [&] { return opt(rowOptionalString(jrow, i)); });
    EXPECT_EQ(a, b) << "rowOptionalString " << i;
  }
  // The loop would also pass if both forms were wrong in the same way, so the exact integer and
  // the blob's message are checked against fixed values.
  EXPECT_EQ(rowInteger(row, 6), 9223372036854775807LL);
  EXPECT_EQ(errorOf([&] { rowString(row, 5, "b"); }), "Expected string at column 5 (b), got object");
}

TEST(RowReaders, Counts) {
  // firstRowCount takes a list of rows and rowCountValue a single row; both answer 0 when there is
  // nothing to read.
  EXPECT_EQ(firstRowCount(json::array()), 0);
  EXPECT_EQ(firstRowCount(json::parse(R"([["7"]])")), 7);
  EXPECT_EQ(firstRowCount(json::parse(R"([[12], [3]])")), 12);
  EXPECT_EQ(rowCountValue(json::array()), 0);
  EXPECT_EQ(rowCountValue(json::parse(R"([null])")), 0);
  EXPECT_EQ(rowCountValue(json::parse(R"(["x"])")), 0);
  EXPECT_EQ(rowCountValue(json::parse(R"([1, 2.5])"), 1), 2.5);
  EXPECT_EQ(mapFirstRow(json::array(), [](const Row& r) { return rowNumber(r, 0); }), std::nullopt);
  EXPECT_EQ(mapFirstRow(json::parse("[[4],[5]]"), [](const Row& r) { return rowNumber(r, 0); }), 4);
}

}  // namespace
}  // namespace obx::core::data
