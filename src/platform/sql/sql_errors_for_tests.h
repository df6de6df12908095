// What a call of the SQL layer throws, for tests: its code or its text ("<no error>" when it returns).
#pragma once

#include <functional>
#include <string>

#include "platform/sql/sql_errors.h"

namespace obx::platform::testing_support {

inline std::string sqlErrorCodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const SqlError& e) {
    return e.code();
  }
  return "<no error>";
}

inline std::string sqlErrorTextOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const SqlError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace obx::platform::testing_support
