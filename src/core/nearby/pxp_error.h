// The one failure type of the nearby layers (bootstrap, session, transport): a snake_case code the
// callers branch on, and the English message shown to the user.
#pragma once

#include <string>

#include "core/util/error.h"

namespace obx::core::nearby {

class PxpError : public core::Error {
 public:
  PxpError(std::string code, const std::string& message) : core::Error(std::move(code), message) {}
};

inline PxpError pxpError(std::string code, const std::string& message) {
  return PxpError(std::move(code), message);
}

}  // namespace obx::core::nearby
