// Test helpers: the sqlite3 tool on a database file (tests write rows or read them back without the
// program's own code), and the text and code of a failure.
#pragma once

#include <cstdio>
#include <string>

#include "core/util/error.h"

namespace obx::core::contacts::testing {

inline std::string runSqliteTool(const std::string& databasePath, const std::string& sql) {
  const std::string command = "sqlite3 '" + databasePath + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// The error text of `fn` (its code into `code` when given), or "<no error>".
template <typename F>
std::string errorOf(F&& fn, std::string* code = nullptr) {
  try {
    fn();
  } catch (const Error& e) {
    if (code) *code = e.code();
    return e.what();
  }
  return "<no error>";
}

}  // namespace obx::core::contacts::testing
