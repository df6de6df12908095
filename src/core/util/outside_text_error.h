// An engine error whose text came from outside the program (SQLite's message, a library's): the
// engine's own checks and tests still read it, but the command surface answers its code with a text
// of its own, so the text never reaches the page.
#pragma once

#include "core/util/error.h"

namespace obx::core {

class OutsideTextError : public Error {
 public:
  OutsideTextError(std::string code, const std::string& text) : Error(std::move(code), text) {}
};

}  // namespace obx::core
