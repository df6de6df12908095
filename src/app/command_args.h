// Argument reading for command handlers that take many arguments: `take` unwraps an argument's
// Result and leaves the handler at the first bad one, whose bridge text (or coded error) becomes the
// answer unchanged. Register such handlers with `addCoreCommand`.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/command.h"

namespace obx::app {

struct ArgumentFailure {
  ErrorText error;
};

template <typename T>
T take(Result<T> result) {
  if (!result) throw ArgumentFailure{result.failure()};
  return std::move(result).value();
}

inline void addCoreCommand(platform::CommandTable& table, std::string name,
                           std::function<platform::Json(platform::Call&)> handler) {
  table.core(std::move(name), [handler = std::move(handler)](platform::Call& call) -> Result<platform::Json> {
    try {
      return handler(call);
    } catch (const ArgumentFailure& failure) {
      return failure.error;
    }
  });
}

}  // namespace obx::app
