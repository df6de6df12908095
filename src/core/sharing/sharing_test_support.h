// What the sharing tests share.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace obx::core::sharing::testing {

// The message of what the call throws, "" when it throws nothing.
inline std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace obx::core::sharing::testing
