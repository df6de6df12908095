// What the key tests share.
#pragma once

#include <functional>
#include <string>

#include "core/util/error.h"
#include "core/util/error_for_tests.h"

namespace obx::core::keys {

// The message of the error a call throws, or "(no error)" when it throws none.
inline std::string errorText(const std::function<void()>& fn) {
  return core::testing_support::thrownMessage<Error>(fn, "(no error)");
}

}  // namespace obx::core::keys
