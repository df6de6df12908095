// What the codec tests share.
#pragma once

#include <string>
#include <utility>

#include "core/util/error.h"
#include "core/util/error_for_tests.h"

namespace obx::core::codec {

// The message of the error a call throws, or "" when it throws none.
template <typename Fn>
std::string errorMessageOf(Fn&& fn) {
  return core::testing_support::thrownMessage<core::Error>(std::forward<Fn>(fn), "");
}

}  // namespace obx::core::codec
