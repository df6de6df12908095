// What the codec tests share.
#pragma once

#include <string>

#include "core/util/error.h"

namespace obx::core::codec {

// The message of the error a call throws, or "" when it throws none.
template <typename Fn>
std::string errorMessageOf(Fn&& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace obx::core::codec
