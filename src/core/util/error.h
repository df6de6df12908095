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

  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

}  // namespace obx::core
