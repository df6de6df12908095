/*
 * Turns result cells into C++ values, once for JSON rows and once for native SqlRow rows. Strict
 * readers fetch the cell, check its type and throw through expected, which names the column and
 * the type found. Optional readers first map a null cell to nullopt and then delegate to the
 * strict reader, so a missing column still fails there. The lenient and count readers fall back to
 * nullopt or 0 instead of throwing.
 */
#include "core/data/row_readers.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "core/util/error.h"

namespace obx::core::data {

namespace {

// Gives nullptr both for an index past the end and for a row that is not an array, so callers need
// one check. The pointer refers into row and is valid only while row is alive and unchanged.
const nlohmann::json* cellAt(const Row& row, size_t index) {
  if (!row.is_array() || index >= row.size()) return nullptr;
  return &row[index];
}

// Null cells, arrays and objects all fall to the default and are reported as "object"; only a
// missing cell is "undefined".
const char* typeName(const nlohmann::json* cell) {
  if (cell == nullptr) return "undefined";
  switch (cell->type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "object";
  }
}

[[noreturn]] void expected(const char* what, size_t index, std::string_view name, const nlohmann::json* cell) {
  if (name.empty()) throw Error(fmt::format("Expected {} at column {}, got {}", what, index, typeName(cell)));
  throw Error(fmt::format("Expected {} at column {} ({}), got {}", what, index, name, typeName(cell)));
}

// Treats a missing cell like a null one, which suits the lenient reader; the optional readers must
// tell them apart and so test for null themselves.
bool isNull(const nlohmann::json* cell) { return cell == nullptr || cell->is_null(); }

}  // namespace

// With a repeated column name the last position wins: id, tit, id gives id=2 and tit=1.
std::map<std::string, size_t> columnIndexMap(const std::vector<std::string>& columns) {
  std::map<std::string, size_t> out;
  for (size_t i = 0; i < columns.size(); ++i) out[columns[i]] = i;
  return out;
}

// Integers beyond 2^53 can lose digits as a double; rowInteger keeps them. A JSON boolean is not a
// number here and fails.
double rowNumber(const Row& row, size_t index, std::string_view name) {
  const auto* cell = cellAt(row, index);
  if (cell == nullptr || !cell->is_number()) expected("number", index, name, cell);
  return cell->get<double>();
}

int64_t rowInteger(const Row& row, size_t index, std::string_view name) {
  const auto* cell = cellAt(row, index);
  if (cell == nullptr || !cell->is_number()) expected("number", index, name, cell);
  // Integer cells skip the double conversion, which would round large values.
  if (cell->is_number_integer()) return cell->get<int64_t>();
  double d = cell->get<double>();
  // Accepts 3.0 as 3 but rejects 3.5, NaN and infinity. The limit lies just below 2^63 (about
  // 9.22e18), since casting a double outside the int64_t range is undefined. The error then reads
  // "got number", because the type was right and only the value unfit.
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.2e18) expected("number", index, name, cell);
  return static_cast<int64_t>(d);
}

std::string rowString(const Row& row, size_t index, std::string_view name) {
  const auto* cell = cellAt(row, index);
  if (cell == nullptr || !cell->is_string()) expected("string", index, name, cell);
  return cell->get<std::string>();
}

std::optional<double> rowOptionalNumber(const Row& row, size_t index, std::string_view name) {
  const auto* cell = cellAt(row, index);
  // Only a cell that is present and null gives nullopt; a missing one goes on to rowNumber and
  // throws with "undefined".
  if (cell != nullptr && cell->is_null()) return std::nullopt;
  return rowNumber(row, index, name);
}

std::optional<int64_t> rowNullableInteger(const Row& row, size_t index, std::string_view name) {
  const auto* cell = cellAt(row, index);
  if (cell != nullptr && cell->is_null()) return std::nullopt;
  return rowInteger(row, index, name);
}

std::optional<double> rowLenientNumber(const Row& row, size_t index) {
  const auto* cell = cellAt(row, index);
  if (isNull(cell) || !cell->is_number()) return std::nullopt;
  return cell->get<double>();
}

std::optional<std::string> rowOptionalString(const Row& row, size_t index, std::string_view name) {
  const auto* cell = cellAt(row, index);
  if (cell != nullptr && cell->is_null()) return std::nullopt;
  return rowString(row, index, name);
}

std::optional<std::string> rowNonEmptyStringOrNull(const Row& row, size_t index, std::string_view name) {
  auto s = rowOptionalString(row, index, name);
  // An empty string is folded into nullopt, so callers have a single case for "no text".
  if (s && s->empty()) return std::nullopt;
  return s;
}

std::optional<std::string> rowLenientString(const Row& row, size_t index) {
  const auto* cell = cellAt(row, index);
  if (cell == nullptr || !cell->is_string()) return std::nullopt;
  return cell->get<std::string>();
}

// Only 1 is true: 0 and 2 both give false, while null or text throws.
bool rowBoolean(const Row& row, size_t index, std::string_view name) { return rowNumber(row, index, name) == 1; }

// Reads a count from whatever type the cell has and does not fail on a wrong one: missing, null,
// array and object cells give 0, and true gives 1.
double rowCountValue(const Row& row, size_t index) {
  const auto* cell = cellAt(row, index);
  if (cell == nullptr || cell->is_null()) return 0;
  if (cell->is_number()) {
    double d = cell->get<double>();
    return std::isfinite(d) ? d : 0;
  }
  if (cell->is_boolean()) return cell->get<bool>() ? 1 : 0;
  if (cell->is_string()) {
    const std::string& text = cell->get_ref<const std::string&>();
    const char* p = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    // Blank text counts as 0 and never reaches strtod.
    if (*p == '\0') return 0;
    char* end = nullptr;
    double d = std::strtod(p, &end);
    while (end && std::isspace(static_cast<unsigned char>(*end))) ++end;
    // The whole text must be a number apart from surrounding spaces: " 42 " gives 42, but "12abc"
    // stops at the a and gives 0. When strtod reads nothing, end equals p, which also gives 0.
    if (end == p || (end && *end != '\0') || !std::isfinite(d)) return 0;
    return d;
  }
  return 0;
}

namespace {
// The index is checked before kind is asked for, so a missing column is named "undefined"; NULL
// and BLOB share the default.
const char* typeName(const SqlRow& row, size_t index) {
  if (index >= row.size()) return "undefined";
  switch (row.kind(index)) {
    case SqlRow::Kind::Integer:
    case SqlRow::Kind::Real:
      return "number";
    case SqlRow::Kind::Text:
      return "string";
    default:
      return "object";
  }
}

[[noreturn]] void expected(const char* what, size_t index, std::string_view name, const SqlRow& row) {
  if (name.empty()) throw Error(fmt::format("Expected {} at column {}, got {}", what, index, typeName(row, index)));
  throw Error(fmt::format("Expected {} at column {} ({}), got {}", what, index, name, typeName(row, index)));
}

// An index past the end is not null, so the optional readers pass it on to the strict ones, which
// throw.
bool isNullCell(const SqlRow& row, size_t index) { return index < row.size() && row.isNull(index); }
}  // namespace

// The integer form is tried first to keep all 64 bits; a REAL passes only if whole and within the
// same limit as for JSON rows.
int64_t rowInteger(const SqlRow& row, size_t index, std::string_view name) {
  if (index < row.size()) {
    if (auto v = row.integer(index)) return *v;
    if (auto d = row.real(index); d && std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) <= 9.2e18) {
      return static_cast<int64_t>(*d);
    }
  }
  // Missing, null, text and fractional cells all end up here; expected does not return, so no
  // value is needed after it.
  expected("number", index, name, row);
}

std::optional<int64_t> rowNullableInteger(const SqlRow& row, size_t index, std::string_view name) {
  if (isNullCell(row, index)) return std::nullopt;
  return rowInteger(row, index, name);
}

std::string rowString(const SqlRow& row, size_t index, std::string_view name) {
  if (index < row.size()) {
    // Copied into an owned string, so the result does not depend on the row's lifetime.
    if (auto text = row.text(index)) return std::string(*text);
  }
  expected("string", index, name, row);
}

std::optional<std::string> rowOptionalString(const SqlRow& row, size_t index, std::string_view name) {
  if (isNullCell(row, index)) return std::nullopt;
  return rowString(row, index, name);
}

// No rows, or a value that is not an array, counts as 0; otherwise the first cell of the first row
// decides.
double firstRowCount(const Rows& rows) {
  if (!rows.is_array() || rows.empty()) return 0;
  return rowCountValue(rows[0], 0);
}

}  // namespace obx::core::data
