// The item editor's main flow in the real program's desktop window (WebKitGTK) under an X server,
// driven from the keyboard with xdotool: the assets page, Control+N, a credential with a generated
// password, saved. What the vault then holds is read back through the program in browser mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace obx::desktop_tests;

class DesktopEditor : public DesktopProgramTest {
 protected:
  void SetUp() override {
    makeRoot("editor");
    startOwnDisplay();
  }

  // Runs a helper to its end; its output lands in `log`.
  int run(const std::vector<std::string>& argv, const fs::path& log) {
    pid_t pid = spawn(argv, environment(), log);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Key presses (xdotool key names) into the focused window (the program's, activated first), with
  // time for the page to follow.
  void keys(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      ASSERT_EQ(run({kXdotool, "key", "--clearmodifiers", name}, root_ / "xdotool.log"), 0) << name;
      std::this_thread::sleep_for(300ms);
    }
  }

  // A picture of the screen after a step, kept beside the build's test output.
  void shot(const std::string& name) {
    const char* dir = std::getenv("OBX_DESKTOP_SHOTS");
    if (dir == nullptr || *dir == '\0') return;
    fs::create_directories(dir);
    run({"/usr/bin/import", "-window", "root", (fs::path(dir) / (name + ".png")).string()}, root_ / "import.log");
  }

  void type(const std::string& text) {
    ASSERT_EQ(run({kXdotool, "type", "--delay", "40", text}, root_ / "xdotool.log"), 0);
    std::this_thread::sleep_for(300ms);
  }

  // Presses `key` until `done` holds, a few times at most.
  bool pressUntil(const std::string& key, const std::function<bool()>& done, std::chrono::seconds each = 15s) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      keys({key});
      if (waitFor(done, each)) return true;
    }
    return false;
  }

  static constexpr const char* kXdotool = "/usr/bin/xdotool";
  std::string window_;
};

TEST_F(DesktopEditor, SavesACredentialWithAGeneratedPassword) {
  const fs::path log = root_ / "program.log";
  program_ = spawn({OBX_VAULT_BINARY}, environment(), log);
  // The page provisions and opens the default vault, then lands on the dashboard; keys pressed
  // before that would reach the start page, which has no shortcuts.
  ASSERT_TRUE(waitFor([&] { return lastLocationIs(log, "/dashboard") || !running(program_); }, 120s)) << readFile(log);
  ASSERT_TRUE(running(program_)) << readFile(log);

  const fs::path found = root_ / "window.txt";
  ASSERT_EQ(run({kXdotool, "search", "--sync", "--onlyvisible", "--pid", std::to_string(program_)}, found), 0);
  window_ = readFile(found).substr(0, readFile(found).find('\n'));
  ASSERT_FALSE(window_.empty());
  run({kXdotool, "windowactivate", "--sync", window_}, root_ / "xdotool.log");
  run({kXdotool, "windowfocus", "--sync", window_}, root_ / "xdotool.log");
  std::this_thread::sleep_for(1s);
  shot("01-start");

  // Each step waits for what the page reports (route, open dialog, focused control). A shortcut that
  // left no trace is pressed again: on a loaded machine the first press may land while the page
  // still draws.
  const auto focus = [&] { return lastReported(log, "focus"); };
  ASSERT_TRUE(pressUntil("ctrl+2", [&] { return lastLocationIs(log, "/assets"); })) << readFile(log);
  // The Add shortcut opens the type list.
  ASSERT_TRUE(pressUntil("ctrl+n", [&] { return !lastReported(log, "dialog").empty(); })) << readFile(log);
  shot("02-editor");
  // The type list opens with its close button focused; the next entry is the first type (a fresh
  // vault lists credentials first). Picking it moves the focus to the title field.
  ASSERT_TRUE(waitFor([&] { return focus().rfind("button", 0) == 0; }, 20s)) << readFile(log);
  keys({"Tab", "Return"});
  ASSERT_TRUE(waitFor([&] { return focus().rfind("input", 0) == 0; }, 30s)) << readFile(log);
  std::this_thread::sleep_for(1s);
  shot("03-form");
  // Title, username, password, then the generator button.
  type("Desk login");
  ASSERT_TRUE(pressUntil("Tab", [&] { return focus() == "input:text"; }, 5s)) << readFile(log);
  type("desk@example.test");
  // The form may still be drawing under the typed keys: step by step to the generator button.
  ASSERT_TRUE(pressUntil("Tab", [&] { return focus() == "input:password"; }, 5s)) << readFile(log);
  ASSERT_TRUE(pressUntil("Tab", [&] { return focus().rfind("button", 0) == 0; }, 5s)) << readFile(log);
  keys({"Return"});
  std::this_thread::sleep_for(1s);
  shot("04-generated");
  // Back in the password field, Return submits the form; the saved record closes the editor.
  ASSERT_TRUE(pressUntil("shift+Tab", [&] { return focus() == "input:password"; }, 5s)) << readFile(log);
  keys({"Return"});
  ASSERT_TRUE(waitFor([&] { return lastReported(log, "dialog").empty(); }, 60s)) << readFile(log);
  std::this_thread::sleep_for(1s);
  shot("05-saved");
  stop(program_);
  program_ = -1;

  const fs::path records = root_ / "records.json";
  ASSERT_EQ(run({"/usr/bin/env", "node", std::string(OBX_SOURCE_DIR) + "/tests/desktop/read_records.mjs", OBX_VAULT_BINARY}, records), 0)
      << readFile(records) << readFile(log);
  const std::string text = readFile(records);
  const auto start = text.find("[{");
  ASSERT_NE(start, std::string::npos) << text;
  const auto list = nlohmann::json::parse(text.substr(start, text.find('\n', start) - start));
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["title"], "Desk login");
  EXPECT_EQ(list[0]["category"], "credential");
  EXPECT_EQ(list[0]["payload"]["username"], "desk@example.test");
  EXPECT_GE(list[0]["payload"].value("password", std::string()).size(), 12u) << list;
}

}  // namespace
