// Test helpers of the sync code: the sqlite3 tool on a vault database file, so that tests read rows
// back without the program's own code.
#pragma once

#include <cstdio>
#include <string>

namespace obx::core::sync::testing_support {

// What `sqlite3 <db> <sql>` prints (rows as "a|b" lines), with its error text when it fails.
inline std::string sqliteTool(const std::string& databasePath, const std::string& sql) {
  std::string quoted = "'";
  for (char c : sql) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += "'";
  const std::string command = "sqlite3 '" + databasePath + "' " + quoted + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace obx::core::sync::testing_support
