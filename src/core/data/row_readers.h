// Typed readers of result cells (rows are JSON arrays of cells, read by position).
//
// A cell of the wrong type fails with "Expected number at column <i> (<name>), got <type>" or
// "Expected string at column <i> (<name>), got <type>" (the name part only when a name is given;
// <type> as a script engine names it: "undefined" for a missing cell, "object" for null).
// Optional/nullable readers map a null cell to std::nullopt; lenient readers never fail.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data/sql_host.h"

namespace obx::core::data {

using Row = nlohmann::json;
using Rows = nlohmann::json;

std::map<std::string, size_t> columnIndexMap(const std::vector<std::string>& columns);

double rowNumber(const Row& row, size_t index, std::string_view name = {});
inline double rowRequiredNumber(const Row& row, size_t index, std::string_view name = {}) {
  return rowNumber(row, index, name);
}
// The exact 64-bit integer of an integer cell (a whole float is accepted); fails like rowNumber.
int64_t rowInteger(const Row& row, size_t index, std::string_view name = {});
std::string rowString(const Row& row, size_t index, std::string_view name = {});
inline std::string rowRequiredString(const Row& row, size_t index, std::string_view name = {}) {
  return rowString(row, index, name);
}
inline std::string rowFirstString(const Row& row, size_t index = 0, std::string_view name = {}) {
  return rowString(row, index, name);
}
std::optional<double> rowOptionalNumber(const Row& row, size_t index, std::string_view name = {});
inline std::optional<double> rowNullableNumber(const Row& row, size_t index, std::string_view name = {}) {
  return rowOptionalNumber(row, index, name);
}
std::optional<int64_t> rowNullableInteger(const Row& row, size_t index, std::string_view name = {});
std::optional<double> rowLenientNumber(const Row& row, size_t index);
std::optional<std::string> rowOptionalString(const Row& row, size_t index, std::string_view name = {});
inline std::optional<std::string> rowOptionalStringAlt(const Row& row, size_t index, std::string_view name = {}) {
  return rowOptionalString(row, index, name);
}
inline std::optional<std::string> rowNullableString(const Row& row, size_t index, std::string_view name = {}) {
  return rowOptionalString(row, index, name);
}
std::optional<std::string> rowNonEmptyStringOrNull(const Row& row, size_t index, std::string_view name = {});
std::optional<std::string> rowLenientString(const Row& row, size_t index);
bool rowBoolean(const Row& row, size_t index, std::string_view name = {});
double rowCountValue(const Row& row, size_t index = 0);

// The same readers over native rows (INTEGER and REAL are numbers, TEXT strings, NULL and BLOB
// "object"), with the same failure texts.
int64_t rowInteger(const SqlRow& row, size_t index, std::string_view name = {});
std::optional<int64_t> rowNullableInteger(const SqlRow& row, size_t index, std::string_view name = {});
std::string rowString(const SqlRow& row, size_t index, std::string_view name = {});
std::optional<std::string> rowOptionalString(const SqlRow& row, size_t index, std::string_view name = {});

template <typename F>
auto mapFirstRow(const Rows& rows, F&& fn) -> std::optional<decltype(fn(rows[0]))> {
  if (!rows.is_array() || rows.empty()) return std::nullopt;
  return fn(rows[0]);
}
double firstRowCount(const Rows& rows);

// Every native row read into a T by `read`, and the first one, if any.
template <typename T, typename Read>
std::vector<T> readSqlRows(const SqlRows& rows, Read read) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(read(rows[i]));
  return out;
}
template <typename T, typename Read>
std::optional<T> readFirstSqlRow(const SqlRows& rows, Read read) {
  if (rows.size() == 0) return std::nullopt;
  return read(rows[0]);
}

}  // namespace obx::core::data
