// Native SQLite values for in-process callers: no JSON on the way in or out.
//
// SqlArg is one value to bind, borrowed from the caller for the length of one call: NULL, a 64-bit
// integer, a double, text or a blob. Booleans are not taken implicitly (a bool would otherwise turn
// into an integer unnoticed); bind them as the text the caller means. SqlArgs is a borrowed list of
// them, built from a braced list or a vector. Parameters are matched like the JSON binding does:
// "$N" and "?N" take argument N, a plain "?" the argument after the previous plain "?"; a parameter
// without an argument stays NULL; any other parameter name is refused with the same text.
//
// SqlRows holds a result in one flat vector of SqlValue (every cell of a row next to each other);
// SqlRow is a view of one row. Cells keep SQLite's storage class: INTEGER as int64_t, REAL as double,
// TEXT as std::string (bytes as stored), BLOB as SqlBlob, NULL as nullptr.
#pragma once

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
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

class SqlRow {
 public:
  SqlRow(const SqlValue* cells, size_t size) : cells_(cells), size_(size) {}
  size_t size() const { return size_; }
  const SqlValue& operator[](size_t col) const { return cells_[col]; }
  bool isNull(size_t col) const { return std::holds_alternative<std::nullptr_t>(cells_[col]); }
  // The cell when it has that storage class, else nullptr.
  const int64_t* integer(size_t col) const { return std::get_if<int64_t>(&cells_[col]); }
  const double* real(size_t col) const { return std::get_if<double>(&cells_[col]); }
  const std::string* text(size_t col) const { return std::get_if<std::string>(&cells_[col]); }
  const SqlBlob* blob(size_t col) const { return std::get_if<SqlBlob>(&cells_[col]); }
  const SqlValue* begin() const { return cells_; }
  const SqlValue* end() const { return cells_ + size_; }

 private:
  const SqlValue* cells_;
  size_t size_;
};

class SqlRows {
 public:
  class Iterator {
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

  size_t size() const { return columns_ == 0 ? 0 : cells_.size() / columns_; }
  bool empty() const { return cells_.empty(); }
  size_t columns() const { return columns_; }
  SqlRow operator[](size_t row) const { return SqlRow(cells_.data() + row * columns_, columns_); }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  // Appends the current row of `stmt`.
  void appendRow(sqlite3_stmt* stmt);

 private:
  size_t columns_ = 0;
  std::vector<SqlValue> cells_;
};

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

// A cell as the JSON commands answer it (see decodeColumnJson).
nlohmann::json sqlValueToJson(const SqlValue& value);
// Rows as a JSON array of arrays of such cells.
nlohmann::json sqlRowsToJson(const SqlRows& rows);

// Binds `args` to `stmt` (after clearing earlier bindings). Throws SqlError.
void bindSqlArgs(sqlite3_stmt* stmt, SqlArgs args);

// Column `col` of the current row of `stmt` by its storage class.
SqlValue readSqlColumn(sqlite3_stmt* stmt, int col);

}  // namespace obx::platform
