// The engine's one exception type. `code` is a snake_case identifier where the design names one
// (empty otherwise); `what()` is the English or catalogue text shown to the user. The command
// surface turns it into the error value {code, message}.
#pragma once

#include <stdexcept>
#include <string>

namespace obx::core {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  Error(std::string code, const std::string& message) : std::runtime_error(message), code_(std::move(code)) {}

  // An error whose text came from outside the program (SQLite's message, a library's): kept for the
  // engine's own checks and tests, never shown. The command surface answers its code with a text of
  // its own.
  static Error withOutsideText(std::string code, const std::string& text) {
    Error error(std::move(code), text);
    error.outsideText_ = true;
    return error;
  }

  const std::string& code() const noexcept { return code_; }
  bool hasOutsideText() const noexcept { return outsideText_; }

 private:
  std::string code_;
  bool outsideText_ = false;
};

}  // namespace obx::core
