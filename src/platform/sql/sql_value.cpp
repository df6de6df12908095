/*
 * Carries values into SQLite statements and back out. SqlValue and JSON arrays become SqlArg
 * entries, which bindSqlArgs binds to a statement's parameters; appendRow copies the statement's
 * current row into cells and byte blocks owned by SqlRows, which SqlRow and sqlRowsToJson read
 * later, when the statement has moved on. Text and blobs travel as views, so the storage behind a
 * view has to outlive its use.
 */
#include "platform/sql/sql_value.h"

#include <cmath>
#include <cstring>

namespace obx::platform {

namespace {

struct ArgOf {
  SqlArg operator()(std::nullptr_t) const { return SqlArg(); }
  SqlArg operator()(int64_t v) const { return SqlArg(v); }
  SqlArg operator()(double v) const { return SqlArg(v); }
  SqlArg operator()(const std::string& v) const { return SqlArg(v); }
  SqlArg operator()(const SqlBlob& v) const { return SqlArg::blob(v); }
};

int bindArg(sqlite3_stmt* stmt, int index, const SqlArg& arg) {
  switch (arg.kind()) {
    case SqlArg::Kind::Null:
      return sqlite3_bind_null(stmt, index);
    case SqlArg::Kind::Integer:
      return sqlite3_bind_int64(stmt, index, arg.integer());
    case SqlArg::Kind::Real:
      return sqlite3_bind_double(stmt, index, arg.real());
    case SqlArg::Kind::Text:
      // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the argument's storage
      // need not last until the statement runs.
      return sqlite3_bind_text64(stmt, index, arg.bytes().data(), arg.bytes().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    case SqlArg::Kind::Blob:
      // A zero-length blob is still a blob, not NULL: SQLite needs a non-null pointer for that.
      return sqlite3_bind_blob64(stmt, index, arg.bytes().empty() ? "" : arg.bytes().data(), arg.bytes().size(),
                                 SQLITE_TRANSIENT);
  }
  // Reached only by a kind that no case covers; not being SQLITE_OK, it makes bindSqlArgs throw.
  return SQLITE_MISUSE;
}

}  // namespace

SqlArg::SqlArg(const SqlValue& value) : SqlArg(std::visit(ArgOf{}, value)) {}

void bindSqlArgs(sqlite3_stmt* stmt, SqlArgs args) {
  // Resetting a statement keeps its bindings, so without this a parameter given no argument would
  // reuse the previous run's value.
  sqlite3_clear_bindings(stmt);
  const int count = sqlite3_bind_parameter_count(stmt);
  size_t nextPlain = 0;
  // SQLite numbers parameters from 1, while args is indexed from 0.
  for (int index = 1; index <= count; ++index) {
    const size_t arg = parameterArgument(stmt, index, nextPlain);
    if (arg >= args.size()) continue;  // stays NULL
    if (bindArg(stmt, index, args[arg]) != SQLITE_OK) throw databaseError(sqlite3_db_handle(stmt));
  }
}

JsonSqlArgs::JsonSqlArgs(const nlohmann::json& values) {
  // Any other JSON value, null included, gives no arguments, so the parameters stay NULL.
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
        // Refers to the string inside values, which has to outlive this object.
        args_.emplace_back(v.get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::boolean:
        // Booleans are bound as text, not as 1 or 0. The literals live as long as the program, so
        // they need no place in texts_.
        args_.emplace_back(v.get<bool>() ? "true" : "false");
        break;
      case nlohmann::json::value_t::array:
      case nlohmann::json::value_t::object:
      case nlohmann::json::value_t::binary:
        // Bound as JSON text, so an array of 1 and 2 becomes [1,2]. dump returns a temporary,
        // which texts_ keeps alive.
        args_.emplace_back(texts_.emplace_back(v.dump()));
        break;
      default:
        args_.emplace_back(nullptr);
    }
  }
}

namespace {
nlohmann::json cellJson(const SqlRow& row, size_t col) {
  switch (row.kind(col)) {
    case SqlArg::Kind::Integer:
      return *row.integer(col);
    case SqlArg::Kind::Real: {
      const double d = *row.real(col);
      // JSON has no form for infinity or NaN.
      return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
    }
    case SqlArg::Kind::Text: {
      const std::string_view text = *row.text(col);
      // Dumping a JSON string that is not valid UTF-8 throws by default, which would lose the
      // whole result for one cell.
      return isValidUtf8(text) ? nlohmann::json(std::string(text)) : nlohmann::json(nullptr);
    }
    case SqlArg::Kind::Blob: {
      nlohmann::json arr = nlohmann::json::array();
      auto& vec = arr.get_ref<nlohmann::json::array_t&>();
      const std::span<const uint8_t> bytes = *row.blob(col);
      vec.reserve(bytes.size());
      // A blob becomes an array of numbers: bytes 0x01 and 0xff give [1,255].
      for (uint8_t b : bytes) vec.emplace_back(static_cast<uint64_t>(b));
      return arr;
    }
    case SqlArg::Kind::Null:
      break;
  }
  return nullptr;
}
}  // namespace

nlohmann::json sqlRowsToJson(const SqlRows& rows) {
  nlohmann::json out = nlohmann::json::array();
  auto& list = out.get_ref<nlohmann::json::array_t&>();
  list.reserve(rows.size());
  for (SqlRow row : rows) {
    nlohmann::json cells = nlohmann::json::array();
    auto& vec = cells.get_ref<nlohmann::json::array_t&>();
    vec.reserve(row.size());
    for (size_t col = 0; col < row.size(); ++col) vec.push_back(cellJson(row, col));
    list.push_back(std::move(cells));
  }
  return out;
}

// Pointers returned earlier stay valid as blocks_ grows, because each block is a separate
// allocation.
const char* SqlRows::keep(const void* bytes, size_t size) {
  // Blocks stay below the allocator's mmap threshold so a result reuses freed heap memory
  // instead of faulting in fresh pages every time; a larger value gets a block of its own.
  constexpr size_t kBlock = 64 * 1024;
  if (size == 0 || bytes == nullptr) return "";
  if (size > room_) {
    // The limit is 16384 bytes. A 20000 byte value that does not fit gets its own block and leaves
    // the current one in use; a 100 byte value starts a new block and gives up fewer than 100
    // bytes.
    if (size > kBlock / 4) {
      auto& own = blocks_.emplace_back(new char[size]);
      std::memcpy(own.get(), bytes, size);
      return own.get();
    }
    free_ = blocks_.emplace_back(new char[kBlock]).get();
    room_ = kBlock;
  }
  char* at = free_;
  std::memcpy(at, bytes, size);
  free_ += size;
  room_ -= size;
  return at;
}

void SqlRows::appendRow(sqlite3_stmt* stmt) {
  const int n = sqlite3_column_count(stmt);
  columns_ = static_cast<size_t>(n);
  for (int i = 0; i < n; ++i) {
    Cell& cell = cells_.emplace_back();
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        cell.kind = Kind::Integer;
        cell.integer = sqlite3_column_int64(stmt, i);
        break;
      case SQLITE_FLOAT:
        cell.kind = Kind::Real;
        cell.real = sqlite3_column_double(stmt, i);
        break;
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        const bool text = sqlite3_column_type(stmt, i) == SQLITE_TEXT;
        const void* p = text ? static_cast<const void*>(sqlite3_column_text(stmt, i)) : sqlite3_column_blob(stmt, i);
        cell.kind = text ? Kind::Text : Kind::Blob;
        // Asked after the text or blob call, since fetching text may convert it to UTF-8 and
        // change the byte count.
        cell.size = static_cast<uint32_t>(sqlite3_column_bytes(stmt, i));
        cell.data = keep(p, cell.size);
        break;
      }
      default:
        break;
    }
  }
}

SqlValue SqlRow::value(size_t col) const {
  switch (kind(col)) {
    case Kind::Integer:
      return cell(col).integer;
    case Kind::Real:
      return cell(col).real;
    case Kind::Text:
      return std::string(bytes(col));
    case Kind::Blob: {
      std::string_view b = bytes(col);
      return SqlBlob(b.begin(), b.end());
    }
    case Kind::Null:
      break;
  }
  return nullptr;
}

// Text and blobs stay views into the rows' blocks, without the copy value makes, so the rows must
// outlive the argument.
SqlArg SqlRow::arg(size_t col) const {
  switch (kind(col)) {
    case Kind::Integer:
      return cell(col).integer;
    case Kind::Real:
      return cell(col).real;
    case Kind::Text:
      return bytes(col);
    case Kind::Blob:
      return SqlArg::blob(*blob(col));
    case Kind::Null:
      break;
  }
  return nullptr;
}

}  // namespace obx::platform
