// An engine error whose text came from outside the program (SQLite's message, a library's): the
// engine's own checks and tests still read it, but the command surface answers its code with a text
// of its own, so the text never reaches the page.
//
// `pageText` is the text of any failure that an engine message may carry on (an "insert failed:
// {message}", a row's import error, a scan's error): an engine error's own message, and for a text
// from outside or an exception that is not the engine's, `kPageFailureText`.
#pragma once

#include <exception>
#include <string>

#include "core/util/error.h"

namespace obx::core {

class OutsideTextError : public Error {
 public:
  OutsideTextError(std::string code, const std::string& text) : Error(std::move(code), text) {}
};

inline constexpr const char* kPageFailureText = "Something went wrong.";

inline std::string pageText(const std::exception& failure) {
  if (dynamic_cast<const OutsideTextError*>(&failure) != nullptr) return kPageFailureText;
  if (dynamic_cast<const Error*>(&failure) == nullptr) return kPageFailureText;
  return failure.what();
}

}  // namespace obx::core
