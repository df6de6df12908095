/*
 * Turns the arguments and the presence of a display into a LaunchMode, passing port texts through
 * a strict parser and stopping at the first bad one; other arguments are ignored, and the last
 * valid port wins.
 */
#include "host/launch_mode.h"

#include <charconv>

namespace obx::host {

namespace {

std::optional<std::uint16_t> parsePort(const std::string& text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number from 1 to 65535: "8080" passes, while "80a", "0" and "65536"
  // do not.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<LaunchMode> readLaunchMode(const std::vector<std::string>& arguments, bool hasDisplay) {
  LaunchMode mode;
  mode.browser = !hasDisplay;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--serve") {
      mode.browser = true;
    } else if (argument == "--port" || argument.rfind("--port=", 0) == 0) {
      std::string value;
      if (argument == "--port") {
        if (i + 1 >= arguments.size()) return fail("invalid --port value: (missing)");
        // Advancing i consumes the value, so "--port --serve" fails as a bad port.
        value = arguments[++i];
      } else {
        value = argument.substr(7);
      }
      auto port = parsePort(value);
      if (!port) return fail("invalid --port value: " + value);
      mode.port = port;
    }
  }
  return mode;
}

}  // namespace obx::host
