// Native SQLite values for in-process callers: no JSON on the way in or out.
//
// SqlArg is one value to bind, borrowed from the caller for the length of one call: NULL, a 64-bit
// integer, a double, text or a blob. Booleans are not taken implicitly (a bool would otherwise turn
// into an integer unnoticed); bind them as the text the caller means. SqlArgs is a borrowed list of
// them, built from a braced list or a vector. Parameters are matched like the JSON binding does:
// "$N" and "?N" take argument N, a plain "?" the argument after the previous plain "?"; a parameter
// without an argument stays NULL; any other parameter name is refused with the same text.
//
// SqlRows holds a result; SqlRow is a view of one row. Cells keep SQLite's storage class: INTEGER
// as int64_t, REAL as double, TEXT as the bytes stored, BLOB as bytes, NULL. SqlValue is one cell
// copied out (nullptr, int64_t, double, std::string, SqlBlob).
#pragma once

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sql/sql_json.h"

namespace obx::platform {

using SqlBlob = std::vector<uint8_t>;
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string, SqlBlob>;

class SqlArg {
 public:
  enum class Kind : uint8_t { Null, Integer, Real, Text, Blob };

  SqlArg(std::nullptr_t = nullptr) {}  // NOLINT(google-explicit-constructor): values read as literals
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  SqlArg(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      // Above the int64 range the value can only be approximated, as a double.
      if (v > static_cast<T>(std::numeric_limits<int64_t>::max())) {
        kind_ = Kind::Real;
        real_ = static_cast<double>(v);
        return;
      }
    }
    kind_ = Kind::Integer;
    integer_ = static_cast<int64_t>(v);
  }
  SqlArg(bool) = delete;
  SqlArg(double v) : kind_(Kind::Real), real_(v) {}  // NOLINT(google-explicit-constructor)
  SqlArg(std::string_view text) : kind_(Kind::Text), bytes_(text) {}  // NOLINT(google-explicit-constructor)
  SqlArg(const std::string& text) : SqlArg(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  SqlArg(const char* text) : SqlArg(std::string_view(text)) {}         // NOLINT(google-explicit-constructor)
  SqlArg(const SqlValue& value);                                       // NOLINT(google-explicit-constructor)
  template <typename T>
  SqlArg(const std::optional<T>& value) {  // NOLINT(google-explicit-constructor)
    if (value) *this = SqlArg(*value);
  }
  static SqlArg blob(std::span<const uint8_t> bytes) {
    SqlArg a;
    a.kind_ = Kind::Blob;
    a.bytes_ = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return a;
  }

  Kind kind() const { return kind_; }
  int64_t integer() const { return integer_; }
  double real() const { return real_; }
  std::string_view bytes() const { return bytes_; }

 private:
  Kind kind_ = Kind::Null;
  union {
    int64_t integer_ = 0;
    double real_;
  };
  std::string_view bytes_;
};

class SqlArgs {
 public:
  SqlArgs() = default;
  SqlArgs(std::initializer_list<SqlArg> list) : args_(list.begin(), list.size()) {}
  SqlArgs(const std::vector<SqlArg>& list) : args_(list) {}  // NOLINT(google-explicit-constructor)
  SqlArgs(std::span<const SqlArg> list) : args_(list) {}     // NOLINT(google-explicit-constructor)
  size_t size() const { return args_.size(); }
  bool empty() const { return args_.empty(); }
  const SqlArg& operator[](size_t i) const { return args_[i]; }
  auto begin() const { return args_.begin(); }
  auto end() const { return args_.end(); }

 private:
  std::span<const SqlArg> args_;
};

class SqlRow;

// One result: every cell in one flat vector, the bytes of TEXT and BLOB cells in a few large blocks
// that never move, so reading a row costs no allocation per cell. Views a row gives out live as long
// as the SqlRows (moving it keeps them valid). Move-only.
class SqlRows {
 public:
  using Kind = SqlArg::Kind;
  struct Cell {
    Kind kind = Kind::Null;
    uint32_t size = 0;  // bytes of TEXT or BLOB (SQLite caps a value below 2^31 bytes)
    union {
      int64_t integer = 0;
      double real;
      const char* data;  // TEXT or BLOB bytes, in one of the blocks
    };
  };

  class Iterator;
  SqlRows() = default;
  SqlRows(SqlRows&&) noexcept = default;
  SqlRows& operator=(SqlRows&&) noexcept = default;
  SqlRows(const SqlRows&) = delete;
  SqlRows& operator=(const SqlRows&) = delete;

  size_t size() const { return columns_ == 0 ? 0 : cells_.size() / columns_; }
  bool empty() const { return cells_.empty(); }
  size_t columns() const { return columns_; }
  SqlRow operator[](size_t row) const;
  Iterator begin() const;
  Iterator end() const;

  // Appends the current row of `stmt`.
  void appendRow(sqlite3_stmt* stmt);

 private:
  friend class SqlRow;
  const char* keep(const void* bytes, size_t size);

  size_t columns_ = 0;
  std::vector<Cell> cells_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // unused room at the end of the last block
  size_t room_ = 0;
};

// One row of an SqlRows. Each typed reader answers the cell when it has that storage class, else
// nothing; value() copies any cell out.
class SqlRow {
 public:
  using Kind = SqlArg::Kind;
  SqlRow(const SqlRows& rows, size_t first) : rows_(&rows), first_(first) {}
  size_t size() const { return rows_->columns_; }
  Kind kind(size_t col) const { return cell(col).kind; }
  bool isNull(size_t col) const { return kind(col) == Kind::Null; }
  std::optional<int64_t> integer(size_t col) const {
    return kind(col) == Kind::Integer ? std::optional<int64_t>(cell(col).integer) : std::nullopt;
  }
  std::optional<double> real(size_t col) const {
    return kind(col) == Kind::Real ? std::optional<double>(cell(col).real) : std::nullopt;
  }
  std::optional<std::string_view> text(size_t col) const {
    return kind(col) == Kind::Text ? std::optional<std::string_view>(bytes(col)) : std::nullopt;
  }
  std::optional<std::span<const uint8_t>> blob(size_t col) const {
    if (kind(col) != Kind::Blob) return std::nullopt;
    std::string_view b = bytes(col);
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  }
  SqlValue value(size_t col) const;
  // The cell as an argument to bind (borrowing this row's bytes).
  SqlArg arg(size_t col) const;

 private:
  const SqlRows::Cell& cell(size_t col) const { return rows_->cells_[first_ + col]; }
  std::string_view bytes(size_t col) const {
    const auto& c = cell(col);
    return std::string_view(c.data, c.size);
  }
  const SqlRows* rows_;
  size_t first_;
};

class SqlRows::Iterator {
 public:
  Iterator(const SqlRows* rows, size_t i) : rows_(rows), i_(i) {}
  SqlRow operator*() const { return (*rows_)[i_]; }
  Iterator& operator++() {
    ++i_;
    return *this;
  }
  bool operator==(const Iterator& other) const { return i_ == other.i_; }

 private:
  const SqlRows* rows_;
  size_t i_;
};

inline SqlRow SqlRows::operator[](size_t row) const { return SqlRow(*this, row * columns_); }
inline SqlRows::Iterator SqlRows::begin() const { return Iterator(this, 0); }
inline SqlRows::Iterator SqlRows::end() const { return Iterator(this, size()); }

// A JSON array as native arguments that store what bindJsonParams stores: strings as TEXT, booleans
// as the TEXT "true"/"false", arrays and objects as their compact JSON TEXT, null as NULL. Numbers
// keep their JSON kind: integers bind as INTEGER (exact, where the JSON binding rounds them through
// a double), other numbers as REAL. Borrows `values`' strings: keep `values` alive while in use.
class JsonSqlArgs {
 public:
  explicit JsonSqlArgs(const nlohmann::json& values);
  operator SqlArgs() const { return SqlArgs(args_); }  // NOLINT(google-explicit-constructor)

 private:
  std::vector<std::string> texts_;
  std::vector<SqlArg> args_;
};

// Rows as the JSON commands answer them: arrays of cells as decodeColumnJson makes them.
nlohmann::json sqlRowsToJson(const SqlRows& rows);

// Binds `args` to `stmt` (after clearing earlier bindings). Throws SqlError.
void bindSqlArgs(sqlite3_stmt* stmt, SqlArgs args);


}  // namespace obx::platform
