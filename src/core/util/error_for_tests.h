// What tests use to read the error a call throws.
#pragma once

#include <string>
#include <utility>

namespace obx::core::testing_support {

// The message of the `E` that `fn` throws, or `none` when it throws nothing.
template <typename E, typename Fn>
std::string thrownMessage(Fn&& fn, std::string none) {
  try {
    std::forward<Fn>(fn)();
  } catch (const E& e) {
    return e.what();
  }
  return none;
}

}  // namespace obx::core::testing_support
