/*
 * Carries values between JSON and SQLite in both directions. On the way in, bindJsonParams walks
 * the statement's parameters, asks parameterArgument which array element each one takes and hands
 * that element to bindOne. On the way out, decodeColumnJson picks the JSON type from the storage
 * class of the value in the current row, using isValidUtf8 to keep malformed text out of the JSON.
 */
#include "platform/sql/sql_json.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/util/bounded_json.h"

namespace obx::platform {

std::string databaseErrorText(int extendedCode, std::string_view message) {
  return fmt::format("error returned from database: (code: {}) {}", extendedCode, message);
}

std::string databaseErrorText(sqlite3* db) {
  return databaseErrorText(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

bool isValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0, n = text.size();
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
    // never reads past it.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Rejects overlong forms, which spell a character in more bytes than it needs: C0 AF decodes
    // to 0x2F, below the 0x80 where two-byte sequences start.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    // UTF-16 surrogates are not characters in UTF-8: ED A0 80 decodes to 0xD800 and is refused.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

namespace {

int bindOne(sqlite3_stmt* stmt, int index, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return sqlite3_bind_null(stmt, index);
    case nlohmann::json::value_t::number_unsigned:
      // Integers go in as doubles too, so they are exact only up to 2^53; a column with INTEGER
      // affinity turns a whole value back into an integer when it stores it.
      return sqlite3_bind_double(stmt, index, static_cast<double>(v.get<uint64_t>()));
    case nlohmann::json::value_t::number_integer:
      return sqlite3_bind_double(stmt, index, static_cast<double>(v.get<int64_t>()));
    case nlohmann::json::value_t::number_float:
      return sqlite3_bind_double(stmt, index, v.get<double>());
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case nlohmann::json::value_t::boolean:
      // SQLITE_STATIC lets SQLite keep the pointer without copying, which works because string
      // literals live as long as the program.
      return sqlite3_bind_text(stmt, index, v.get<bool>() ? "true" : "false", -1, SQLITE_STATIC);
    default: {
      Result<std::string> dumped = util::dumpBoundedJson(v);
      if (!dumped) throw SqlError(fmt::format("cannot bind a value: {}", dumped.error()));
      const std::string& text = dumped.value();
      // The dumped text dies at the end of this block, before the statement is stepped, so
      // SQLITE_TRANSIENT makes SQLite take its own copy.
      return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
}

// "$N" / "?N" -> N, 0 when the name is not of that form.
long numberedName(const char* name) {
  if ((name[0] != '$' && name[0] != '?') || name[1] == '\0') return 0;
  long n = 0;
  for (const char* p = name + 1; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + (*p - '0');
    // Checked after each digit, so n never exceeds 10000009 and cannot overflow even a 32-bit
    // long, however many digits the name has.
    if (n > 1000000) return 0;
  }
  return n;
}

}  // namespace

size_t parameterArgument(sqlite3_stmt* stmt, int index, size_t& nextPlain) {
  // The index follows SQLite's numbering, not the argument's: in "SELECT $2, $1" the name "$2" has
  // index 1 but takes values[1].
  const char* name = sqlite3_bind_parameter_name(stmt, index);
  if (name == nullptr) return nextPlain++;
  long n = numberedName(name);
  if (n <= 0) {
    throw SqlError(fmt::format("encountered unexpected or invalid data: unsupported SQL parameter name: {}", name));
  }
  return static_cast<size_t>(n - 1);
}

void bindJsonParams(sqlite3_stmt* stmt, const nlohmann::json& values) {
  // Bindings survive a reset of the statement. Without this, a parameter skipped below for lack of
  // an argument would keep the value of the previous run.
  sqlite3_clear_bindings(stmt);
  const int count = sqlite3_bind_parameter_count(stmt);
  const size_t available = values.is_array() ? values.size() : 0;
  size_t nextPlain = 0;
  for (int index = 1; index <= count; ++index) {
    const size_t arg = parameterArgument(stmt, index, nextPlain);
    if (arg >= available) continue;  // stays NULL
    int rc = bindOne(stmt, index, values[arg]);
    if (rc != SQLITE_OK) throw SqlError(databaseErrorText(sqlite3_db_handle(stmt)));
  }
}

template <typename Json>
Json decodeColumnJson(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return Json(static_cast<int64_t>(sqlite3_column_int64(stmt, col)));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt, col);
      // JSON has no notation for infinity, so it becomes null here.
      if (!std::isfinite(d)) return Json(nullptr);
      return Json(d);
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      // Asked for after the text pointer, because fetching the text may convert the value to UTF-8
      // and the length must be that of the converted bytes.
      int len = sqlite3_column_bytes(stmt, col);
      std::string_view text(p ? p : "", static_cast<size_t>(len));
      if (!isValidUtf8(text)) return Json(nullptr);
      return Json(std::string(text));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, col));
      int len = sqlite3_column_bytes(stmt, col);
      Json arr = Json::array();
      auto& vec = arr.template get_ref<typename Json::array_t&>();
      vec.reserve(static_cast<size_t>(len));
      // The cast makes each byte a JSON number. An empty blob may come with a null pointer, but
      // then the loop does not run and the array stays empty.
      for (int i = 0; i < len; ++i) vec.emplace_back(static_cast<uint64_t>(p[i]));
      return arr;
    }
    default:
      return Json(nullptr);
  }
}

// The template body is visible only in this source file, so another JSON type needs its own
// instantiation here to link.
template nlohmann::json decodeColumnJson<nlohmann::json>(sqlite3_stmt*, int);
template nlohmann::ordered_json decodeColumnJson<nlohmann::ordered_json>(sqlite3_stmt*, int);

}  // namespace obx::platform
