// The fixture of the desktop tests that run the real program in its window on a folder of their own:
// data, runtime, XDG data and config folders under one temporary root, the X display of the session,
// and the bridge self-check switched on.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"

namespace obx::desktop_tests {

// The self-check answers the program logged so far, in order ("bridge self-check: {cmd, ok, value, page}").
inline std::vector<nlohmann::json> selfChecks(const std::string& output) {
  const std::string marker = "bridge self-check: ";
  std::vector<nlohmann::json> answers;
  for (std::size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at)) {
    at += marker.size();
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) break;
    answers.push_back(nlohmann::json::parse(output.substr(at, end - at), nullptr, false));
  }
  return answers;
}

// What the page last reported of one thing it follows: cmd "location" (its route), "dialog" (the
// title of the open dialog, "" for none) or "focus" (the focused control, "tag:name"). Empty before
// any report.
inline std::string lastReported(const std::filesystem::path& log, const std::string& cmd) {
  std::string last;
  for (const nlohmann::json& answer : selfChecks(readFile(log))) {
    if (answer.is_object() && answer.value("cmd", "") == cmd && answer["value"].is_string()) last = answer["value"];
  }
  return last;
}

// Whether the last route the page reported is `route`.
inline bool lastLocationIs(const std::filesystem::path& log, const std::string& route) {
  return lastReported(log, "location") == route;
}

// Whether an answer is one of the page's change reports rather than the answer to a call.
inline bool isChangeReport(const nlohmann::json& answer) {
  const std::string cmd = answer.is_object() ? answer.value("cmd", "") : "";
  return cmd == "location" || cmd == "dialog" || cmd == "focus";
}

class DesktopProgramTest : public ::testing::Test {
 protected:
  // `name` tells the temporary roots of the tests apart.
  void startIn(const std::string& name) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display: run under scripts/with-session (which starts Xvfb)";
    display_ = display;
    makeRoot(name);
  }

  // A virtual display of the test's own (Xvfb picks a free number and writes it out), for tests that
  // type into the window or run a tray: on the session's shared display another test's window could
  // take the keyboard focus or the tray. "-noreset": the server must not reset when a short-lived
  // client (xdotool) is the last to disconnect.
  void startOwnDisplay() {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/Xvfb")) << "Xvfb is missing: run scripts/setup";
    const std::filesystem::path log = root_ / "xvfb.log";
    display_.clear();
    xvfb_ = spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                  "-noreset"},
                 {}, log);
    ASSERT_TRUE(waitFor(
        [&] {
          std::istringstream lines(readFile(log));
          for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
              display_ = ":" + line;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(30)))
        << readFile(log);
  }

  void makeRoot(const std::string& name) {
    root_ = std::filesystem::temp_directory_path() / ("obx-desktop-" + name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    for (const char* dir : {"data", "run", "xdg", "config"}) std::filesystem::create_directories(root_ / dir);
  }

  void TearDown() override {
    stop(program_);
    stop(xvfb_);
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  Environment environment() const {
    return {{"DISPLAY", display_},
            {"OBX_DATA_DIR", (root_ / "data").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"XDG_DATA_HOME", (root_ / "xdg").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"OBX_BRIDGE_SELF_CHECK", "1"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  std::filesystem::path root_;
  std::string display_;
  pid_t program_ = -1;
  pid_t xvfb_ = -1;
};

}  // namespace obx::desktop_tests
