// What a web view backend offers the application: the main loop on the calling thread, the windows
// of the configuration with their pages, and delivery of events to those pages. The desktop backend
// (GTK + WebKitGTK) and the browser-mode backend (loopback HTTP server) implement it; pages reach the
// command bridge through Application::invoke.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/util/result.h"
#include "platform/shell.h"

namespace obx::platform {

class Application;

class WebViewBackend {
 public:
  virtual ~WebViewBackend() = default;

  // Runs the main loop on the calling thread until quit(). Creates the configured windows first, then
  // calls `ready` once on the main loop. Returns the exit code, or an error when the backend cannot
  // start (no window, no listening socket).
  virtual Result<int> run(Application& app, std::function<void()> ready) = 0;

  // Runs the task on the main loop's thread; callable from any thread.
  virtual void postMain(std::function<void()> task) = 0;

  // Ends the main loop; run() then returns `exitCode`. Callable from any thread.
  virtual void quit(int exitCode) = 0;

  virtual bool hasWindow(std::string_view label) const = 0;

  // Main thread: shows the window and brings it to the front (un-minimised); false when the window
  // does not exist or the backend has no windows of its own.
  virtual bool present(std::string_view label) {
    (void)label;
    return false;
  }

  // The native frame around the windows (menu bar, tray, shortcuts, window operations); nullptr when
  // the backend has no windows of its own.
  virtual ShellPlatform* shell() { return nullptr; }

  // Delivers an event to the pages of the window; false when the window does not exist.
  virtual bool deliverEvent(std::string_view label, const std::string& event, const nlohmann::json& payload) = 0;
};

}  // namespace obx::platform
