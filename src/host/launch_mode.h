// How this launch shows its window: the desktop web view, or browser mode ("--serve [--port N]", and
// whenever there is no display) where a loopback server serves the pages to a browser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace obx::host {

struct LaunchMode {
  bool browser = false;
  std::optional<std::uint16_t> port;  // browser mode: a free port when none is given
};

// `arguments` start with the program's path. Errors: "invalid --port value: <text>".
Result<LaunchMode> readLaunchMode(const std::vector<std::string>& arguments, bool hasDisplay);

}  // namespace obx::host
