// What the codec tests share.
#pragma once

#include <string>
#include <utility>

#include "core/codec/cbf_box.h"
#include "core/util/error.h"
#include "core/util/error_for_tests.h"

namespace obx::core::codec {

// The message of the error a call throws, or "" when it throws none.
template <typename Fn>
std::string errorMessageOf(Fn&& fn) {
  return core::testing_support::thrownMessage<core::Error>(std::forward<Fn>(fn), "");
}

// "<class>: <message>" of what the call throws (CbfBoxError, CbfBinaryError or "other"), "" when it
// throws nothing: the container readers' error classes are part of their contract.
template <typename Fn>
std::string classifiedError(Fn&& fn) {
  try {
    fn();
  } catch (const CbfBoxError& e) {
    return std::string("CbfBoxError: ") + e.what();
  } catch (const CbfBinaryError& e) {
    return std::string("CbfBinaryError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

}  // namespace obx::core::codec
