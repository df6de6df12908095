// What the record model's tests share: the text of the core::Error a body throws.
#pragma once

#include <functional>
#include <string>

#include "core/util/error.h"

namespace obx::core::templates::testing {

// The message of the core::Error `body` throws; "" when it throws none.
inline std::string thrown(const std::function<void()>& body) {
  try {
    body();
  } catch (const core::Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace obx::core::templates::testing
