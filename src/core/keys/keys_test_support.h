// What the key tests share.
#pragma once

#include <functional>
#include <string>

#include "core/util/error.h"

namespace obx::core::keys {

// The message of the error a call throws, or "(no error)" when it throws none.
inline std::string errorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace obx::core::keys
