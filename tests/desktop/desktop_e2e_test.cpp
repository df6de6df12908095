// The real program in its desktop window under an X server: the window shows the embedded UI and a
// bridge call from the page in WebKitGTK is answered. Starts an Xvfb of its own for each test (the
// session's display only when there is no Xvfb program).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_fixture.h"

// Last: Xlib defines macros such as None, Bool and Status.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace obx::desktop_tests;

bool onPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Output of a shell command (its standard output), or nullopt when it fails.
std::optional<std::string> capture(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

class DesktopEndToEnd : public DesktopProgramTest {
 protected:
  // Each test gets an X server of its own: tests run side by side, and one of them runs a tray.
  void SetUp() override {
    makeRoot("e2e");
    startOwnDisplay();
  }
};

// Finds the top-level window whose name contains `title` below `window`; 0 when there is none.
Window findWindow(Display* display, Window window, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    bool match = std::string(name).find(title) != std::string::npos;
    XFree(name);
    if (match) return window;
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count && found == 0; ++i) found = findWindow(display, children[i], title);
    if (children != nullptr) XFree(children);
  }
  return found;
}

// Asks the window to close the way a window manager's close button does (WM_DELETE_WINDOW).
bool closeWindow(const std::string& displayName, const std::string& title) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (display == nullptr) return false;
  Window window = findWindow(display, DefaultRootWindow(display), title);
  if (window != 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return window != 0;
}

// Whether the user can still reach the window: shown on screen, or iconified (in a task bar). A
// window hidden without a tray to bring it back is neither.
bool windowReachable(const std::string& displayName, const std::string& title) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (display == nullptr) return false;
  bool reachable = false;
  Window window = findWindow(display, DefaultRootWindow(display), title);
  XWindowAttributes attributes{};
  if (window != 0 && XGetWindowAttributes(display, window, &attributes) != 0) {
    reachable = attributes.map_state == IsViewable;
    Atom wmState = XInternAtom(display, "WM_STATE", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (!reachable && XGetWindowProperty(display, window, wmState, 0, 2, False, wmState, &type, &format, &count,
                                         &after, &data) == Success && data != nullptr) {
      reachable = count > 0 && reinterpret_cast<long*>(data)[0] == IconicState;
      XFree(data);
    }
  }
  XCloseDisplay(display);
  return reachable;
}

std::optional<nlohmann::json> answerOf(const std::string& output, const std::string& cmd) {
  for (const nlohmann::json& answer : selfChecks(output)) {
    if (answer.is_object() && answer.value("cmd", "") == cmd) return answer;
  }
  return std::nullopt;
}

// Exit status of a finished program, or -1 when it does not end in time.
int waitExit(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    stop(pid);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DesktopEndToEnd, WindowBridgeAndSecondLaunchHandOver) {
  fs::path log = root_ / "program.log";
  program_ = spawn({OBX_VAULT_BINARY}, environment(), log);

  // The page invokes "plugin:app|version" through the script message handler and reports the answer.
  bool answered = waitFor(
      [&] { return answerOf(readFile(log), "plugin:app|version").has_value() || !running(program_); }, 120s);
  std::string output = readFile(log);
  ASSERT_TRUE(answered && answerOf(output, "plugin:app|version")) << "no self-check answer; output:\n" << output;
  nlohmann::json answer = *answerOf(output, "plugin:app|version");
  EXPECT_EQ(answer.value("ok", false), true) << output;
  ASSERT_TRUE(answer["value"].is_string()) << output;
  EXPECT_FALSE(answer["value"].get<std::string>().empty());
  // The page is the UI's start page, not its error page.
  std::string page = answer.value("page", "");
  EXPECT_NE(page.find("Obx Vault"), std::string::npos) << page;
  EXPECT_EQ(page.find("Not Found"), std::string::npos) << page;
  ASSERT_TRUE(running(program_)) << output;

  // The "obx" link scheme is registered for this (test) user.
  bool registered = false;
  for (const auto& entry : fs::directory_iterator(root_ / "xdg" / "applications")) {
    if (entry.path().extension() == ".desktop" &&
        readFile(entry.path()).find("MimeType=x-scheme-handler/obx;") != std::string::npos) {
      registered = true;
      EXPECT_NE(readFile(root_ / "config" / "mimeapps.list").find(entry.path().filename().string()),
                std::string::npos);
    }
  }
  EXPECT_TRUE(registered);

  // The screen shows the window's page: a screenshot of the root window with real content, not one
  // flat colour.
  std::string env = "DISPLAY=" + display_ + " ";
  if (onPath("import") && onPath("identify")) {
    fs::path shot = root_ / "screen.png";
    ASSERT_TRUE(capture(env + "import -window root " + shot.string()).has_value());
    auto colours = capture("identify -format %k " + shot.string());
    ASSERT_TRUE(colours.has_value());
    EXPECT_GT(std::stoi(*colours), 16) << "the screenshot is (nearly) blank";
  } else {
    ADD_FAILURE() << "imagemagick (import, identify) is missing: run scripts/setup";
  }
  auto tree = capture(env + "xwininfo -root -tree");
  if (tree) {
    EXPECT_NE(tree->find("Obx Vault"), std::string::npos) << *tree;
  }

  // Closing the window does not end the program, and without a tray host it does not hide the window
  // where nothing could bring it back: it is minimised (without a window manager it simply stays).
  EXPECT_TRUE(windowReachable(display_, "Obx Vault"));
  ASSERT_TRUE(closeWindow(display_, "Obx Vault"));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(running(program_)) << readFile(log);
  EXPECT_TRUE(windowReachable(display_, "Obx Vault")) << "closing left the window unreachable";
  EXPECT_NE(readFile(log).find("system tray icon not shown: no tray host"), std::string::npos) << readFile(log);

  // A second launch with a backup file (relative to its own working folder) hands it over and ends;
  // the running instance queues it and the page drains it.
  {
    std::ofstream(root_ / "home.obxbackup", std::ios::binary) << "backup";
    pid_t second = fork();
    if (second == 0) {
      if (chdir(root_.c_str()) != 0) _exit(126);
      for (const auto& [name, value] : environment()) setenv(name.c_str(), value.c_str(), 1);
      execl(OBX_VAULT_BINARY, OBX_VAULT_BINARY, "home.obxbackup", static_cast<char*>(nullptr));
      _exit(127);
    }
    EXPECT_EQ(waitExit(second, 60s), 0);
  }
  // The page drains at each announcement too: whichever drain took the file shows it.
  const auto drainWithFiles = [](const std::string& text) -> std::optional<nlohmann::json> {
    for (const nlohmann::json& answer : selfChecks(text)) {
      if (answer.value("cmd", "") == "drain_pending_open_intents" && !answer["value"]["files"].empty()) return answer;
    }
    return std::nullopt;
  };
  bool drained = waitFor([&] { return drainWithFiles(readFile(log)).has_value(); }, 60s);
  output = readFile(log);
  ASSERT_TRUE(drained) << output;
  nlohmann::json files = (*drainWithFiles(output))["value"]["files"];
  ASSERT_EQ(files.size(), 1u) << output;
  EXPECT_EQ(files[0]["path"], (root_ / "home.obxbackup").string());
  EXPECT_EQ(files[0]["contentsBase64"], "YmFja3Vw");

  // A second launch without arguments only shows the running window; the first keeps running.
  pid_t third = spawn({OBX_VAULT_BINARY}, environment(), root_ / "third.log");
  EXPECT_EQ(waitExit(third, 60s), 0) << readFile(root_ / "third.log");
  EXPECT_TRUE(running(program_)) << readFile(log);
  EXPECT_TRUE(waitFor([&] { return windowReachable(display_, "Obx Vault"); }, 10s));
}

// The global lock shortcut, pressed as a user would (XTEST), locks the open vault and the page shows
// the unlock screen; opened again, a second launch with a link brings the page to the link's route.
TEST_F(DesktopEndToEnd, GlobalLockShortcutAndALinkFromASecondLaunch) {
  ASSERT_TRUE(onPath("xdotool")) << "xdotool is missing: run scripts/setup";
  const std::string env = "DISPLAY=" + display_ + " ";
  fs::path log = root_ / "program.log";
  program_ = spawn({OBX_VAULT_BINARY}, environment(), log);
  // The first start opens the default vault.
  ASSERT_TRUE(waitFor([&] { return lastLocationIs(log, "/dashboard") || !running(program_); }, 120s)) << readFile(log);

  // The shortcut is grabbed once the page has reported the open vault: press until the page locks.
  bool locked = waitFor(
      [&] {
        if (lastLocationIs(log, "/unlock")) return true;
        EXPECT_EQ(std::system((env + "xdotool key ctrl+shift+l").c_str()), 0);
        return waitFor([&] { return lastLocationIs(log, "/unlock"); }, 2s);
      },
      60s);
  ASSERT_TRUE(locked) << readFile(log);

  // "Open vault" on the unlock screen of the default vault (the window sits at the top left without a
  // window manager; the button is centred in the page's column).
  Window window = 0;
  int width = 0;
  if (Display* display = XOpenDisplay(display_.c_str())) {
    window = findWindow(display, DefaultRootWindow(display), "Obx Vault");
    XWindowAttributes attributes{};
    if (window != 0 && XGetWindowAttributes(display, window, &attributes) != 0) width = attributes.width;
    XCloseDisplay(display);
  }
  ASSERT_NE(window, 0u) << "no program window";
  ASSERT_GT(width, 0);
  bool opened = waitFor(
      [&] {
        const std::string click = env + "xdotool mousemove --window " + std::to_string(window) + " " +
                                  std::to_string(width / 2) + " 382 click 1";
        EXPECT_EQ(std::system(click.c_str()), 0);
        return waitFor([&] { return lastLocationIs(log, "/dashboard"); }, 3s);
      },
      30s);
  ASSERT_TRUE(opened) << readFile(log);

  // A second launch with a link hands it over and ends; the running window opens the link's route.
  pid_t second = spawn({OBX_VAULT_BINARY, "obx://assets/"}, environment(), root_ / "second.log");
  EXPECT_EQ(waitExit(second, 60s), 0) << readFile(root_ / "second.log");
  EXPECT_TRUE(waitFor([&] { return lastLocationIs(log, "/assets"); }, 30s)) << readFile(log);
  EXPECT_TRUE(windowReachable(display_, "Obx Vault"));
  EXPECT_TRUE(running(program_)) << readFile(log);
}

}  // namespace

// A minimal system tray of the XEmbed kind (the freedesktop system-tray protocol): owns the tray
// selection, announces itself, and embeds every icon that asks to dock.
class XEmbedTray {
 public:
  explicit XEmbedTray(const std::string& displayName) {
    // An icon may be gone by the time its request is served; that is no reason to end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(displayName.c_str());
    if (display_ == nullptr) return;
    Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 64, 64, 0, 0, 0);
    Atom selection = XInternAtom(display_, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_))).c_str(), False);
    XSetSelectionOwner(display_, selection, window_, CurrentTime);
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(display_, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(display_, root, False, StructureNotifyMask, &manager);
    XSync(display_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~XEmbedTray() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  int docked() const { return docked_; }

 private:
  void serve() {
    const Atom opcode = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom xembed = XInternAtom(display_, "_XEMBED", False);
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != ClientMessage || event.xclient.message_type != opcode || event.xclient.data.l[1] != 0) continue;
        // SYSTEM_TRAY_REQUEST_DOCK: take the icon in and tell it so (XEMBED_EMBEDDED_NOTIFY).
        Window icon = static_cast<Window>(event.xclient.data.l[2]);
        XReparentWindow(display_, icon, window_, 0, 0);
        XMapWindow(display_, icon);
        XEvent notify{};
        notify.xclient.type = ClientMessage;
        notify.xclient.window = icon;
        notify.xclient.message_type = xembed;
        notify.xclient.format = 32;
        notify.xclient.data.l[0] = CurrentTime;
        notify.xclient.data.l[1] = 0;
        notify.xclient.data.l[3] = static_cast<long>(window_);
        XSendEvent(display_, icon, False, NoEventMask, &notify);
        XSync(display_, False);
        ++docked_;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> docked_{0};
  std::thread thread_;
};

// With a tray that shows the icon, closing hides the window into it; a second launch brings it back.
TEST_F(DesktopEndToEnd, WithATrayClosingHidesTheWindowAndASecondLaunchShowsIt) {
  XEmbedTray tray(display_);
  ASSERT_TRUE(tray.ok());
  fs::path log = root_ / "program.log";
  program_ = spawn({OBX_VAULT_BINARY}, environment(), log);
  ASSERT_TRUE(waitFor([&] { return answerOf(readFile(log), "plugin:app|version").has_value() || !running(program_); }, 120s))
      << readFile(log);
  ASSERT_TRUE(waitFor([&] { return tray.docked() > 0; }, 30s)) << "the tray icon never asked to dock";
  // The program learns of the embedding through its own event loop.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(windowReachable(display_, "Obx Vault"));

  ASSERT_TRUE(closeWindow(display_, "Obx Vault"));
  EXPECT_TRUE(waitFor([&] { return !windowReachable(display_, "Obx Vault"); }, 10s)) << "the window was not hidden";
  EXPECT_TRUE(running(program_)) << readFile(log);

  pid_t second = spawn({OBX_VAULT_BINARY}, environment(), root_ / "second.log");
  EXPECT_EQ(waitExit(second, 60s), 0) << readFile(root_ / "second.log");
  EXPECT_TRUE(waitFor([&] { return windowReachable(display_, "Obx Vault"); }, 10s)) << "the window did not come back";
  EXPECT_TRUE(running(program_)) << readFile(log);
}

// Without a display that can be opened (none named, or a stale one) the program serves browser mode
// and prints the address to open.
TEST(DesktopFallback, WithoutAUsableDisplayTheProgramServesBrowserMode) {
  for (const char* display : {"", ":97.0"}) {
    fs::path root = fs::temp_directory_path() / ("obx-desktop-fallback-" + std::to_string(getpid()));
    fs::create_directories(root);
    fs::path log = root / "program.log";
    std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", display},
                                                            {"WAYLAND_DISPLAY", ""},
                                                            {"OBX_DATA_DIR", (root / "data").string()},
                                                            {"XDG_RUNTIME_DIR", root.string()},
                                                            {"ASAN_OPTIONS", "detect_leaks=0"}};
    pid_t program = spawn({OBX_VAULT_BINARY}, env, log);
    bool served = waitFor([&] { return readFile(log).find("obx-vault serving http://127.0.0.1:") != std::string::npos; }, 60s);
    EXPECT_TRUE(served) << "DISPLAY=" << display << "\n" << readFile(log);
    EXPECT_TRUE(running(program)) << readFile(log);
    stop(program);
    fs::remove_all(root);
  }
}
