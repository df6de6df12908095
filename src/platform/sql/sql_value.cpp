#include "platform/sql/sql_value.h"

#include <cmath>

namespace obx::platform {

namespace {

struct ArgOf {
  SqlArg operator()(std::nullptr_t) const { return SqlArg(); }
  SqlArg operator()(int64_t v) const { return SqlArg(v); }
  SqlArg operator()(double v) const { return SqlArg(v); }
  SqlArg operator()(const std::string& v) const { return SqlArg(v); }
  SqlArg operator()(const SqlBlob& v) const { return SqlArg::blob(v); }
};

int bindOne(sqlite3_stmt* stmt, int index, const SqlArg& arg) {
  switch (arg.kind()) {
    case SqlArg::Kind::Null:
      return sqlite3_bind_null(stmt, index);
    case SqlArg::Kind::Integer:
      return sqlite3_bind_int64(stmt, index, arg.integer());
    case SqlArg::Kind::Real:
      return sqlite3_bind_double(stmt, index, arg.real());
    case SqlArg::Kind::Text:
      return sqlite3_bind_text64(stmt, index, arg.bytes().data(), arg.bytes().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    case SqlArg::Kind::Blob:
      // A zero-length blob is still a blob, not NULL: SQLite needs a non-null pointer for that.
      return sqlite3_bind_blob64(stmt, index, arg.bytes().empty() ? "" : arg.bytes().data(), arg.bytes().size(),
                                 SQLITE_TRANSIENT);
  }
  return SQLITE_MISUSE;
}

}  // namespace

SqlArg::SqlArg(const SqlValue& value) : SqlArg(std::visit(ArgOf{}, value)) {}

void bindSqlArgs(sqlite3_stmt* stmt, SqlArgs args) {
  sqlite3_clear_bindings(stmt);
  const int count = sqlite3_bind_parameter_count(stmt);
  size_t nextPlain = 0;
  for (int index = 1; index <= count; ++index) {
    const size_t arg = parameterArgument(stmt, index, nextPlain);
    if (arg >= args.size()) continue;  // stays NULL
    if (bindOne(stmt, index, args[arg]) != SQLITE_OK) throw SqlError(databaseErrorText(sqlite3_db_handle(stmt)));
  }
}

SqlValue readSqlColumn(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, col);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, col));
      const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, col));
      return p ? SqlBlob(p, p + n) : SqlBlob();
    }
    default:
      return nullptr;
  }
}

JsonSqlArgs::JsonSqlArgs(const nlohmann::json& values) {
  if (!values.is_array()) return;
  // Views into texts_ must not move: reserve before taking any.
  texts_.reserve(values.size());
  args_.reserve(values.size());
  for (const auto& v : values) {
    switch (v.type()) {
      case nlohmann::json::value_t::number_integer:
        args_.emplace_back(v.get<int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        args_.emplace_back(v.get<uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        args_.emplace_back(v.get<double>());
        break;
      case nlohmann::json::value_t::string:
        args_.emplace_back(v.get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::boolean:
        args_.emplace_back(v.get<bool>() ? "true" : "false");
        break;
      case nlohmann::json::value_t::array:
      case nlohmann::json::value_t::object:
      case nlohmann::json::value_t::binary:
        args_.emplace_back(texts_.emplace_back(v.dump()));
        break;
      default:
        args_.emplace_back(nullptr);
    }
  }
}

nlohmann::json sqlValueToJson(const SqlValue& value) {
  switch (value.index()) {
    case 1:
      return std::get<int64_t>(value);
    case 2: {
      const double d = std::get<double>(value);
      return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
    }
    case 3: {
      const auto& text = std::get<std::string>(value);
      return isValidUtf8(text) ? nlohmann::json(text) : nlohmann::json(nullptr);
    }
    case 4: {
      nlohmann::json arr = nlohmann::json::array();
      auto& vec = arr.get_ref<nlohmann::json::array_t&>();
      for (uint8_t b : std::get<SqlBlob>(value)) vec.emplace_back(static_cast<uint64_t>(b));
      return arr;
    }
    default:
      return nullptr;
  }
}

nlohmann::json sqlRowsToJson(const SqlRows& rows) {
  nlohmann::json out = nlohmann::json::array();
  auto& list = out.get_ref<nlohmann::json::array_t&>();
  list.reserve(rows.size());
  for (SqlRow row : rows) {
    nlohmann::json cells = nlohmann::json::array();
    auto& vec = cells.get_ref<nlohmann::json::array_t&>();
    vec.reserve(row.size());
    for (const auto& cell : row) vec.push_back(sqlValueToJson(cell));
    list.push_back(std::move(cells));
  }
  return out;
}

void SqlRows::appendRow(sqlite3_stmt* stmt) {
  const int n = sqlite3_column_count(stmt);
  columns_ = static_cast<size_t>(n);
  for (int i = 0; i < n; ++i) cells_.push_back(readSqlColumn(stmt, i));
}

}  // namespace obx::platform
