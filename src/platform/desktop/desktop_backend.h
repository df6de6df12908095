// The desktop backend: GTK 3 windows holding WebKitGTK 4.1 web views. Each window of the configuration
// loads its page from the custom scheme "obx://localhost/", served by the context's WebContentProvider
// and registered as secure. Pages reach the command bridge through the script message handler "obx"
// (JSON text {"kind":"invoke",...} or {"kind":"emit",...}); answers and events go back through
// window.__obx_bridge. Only a window whose top-level page is of our own origin calls as Local; any
// other page is Remote for the permission check. Closing a window never ends the program: the close
// is prevented and reported to the application's window-event handler (without one, the window is
// minimised). Focus changes are reported too. A download the page starts goes where the user picks in
// the application's save dialog (SaveDialogSlot); cancelling writes nothing. shell() is the native
// frame (gtk_shell.h).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/micro_app_assets.h"
#include "platform/web_view.h"

namespace obx::platform {

class GtkShell;

struct DesktopOptions {
  // Folder of the web views' data (storage, cookies) and cache, so origin and storage stay stable
  // across runs; empty: the application data folder of the context's identifier.
  std::string dataDir;
  // Diagnostics of the backend (one line each); standard error when empty.
  std::function<void(const std::string&)> log;
  // When set, the main page runs a bridge round trip once loaded and the result is logged as
  // "bridge self-check: <answer json>". Used by the end-to-end test.
  bool selfCheck = false;
  // WebKitGTK's mock camera and microphone instead of the machine's devices (tests only).
  bool mockCaptureDevices = false;
};

// What the self-check's script invokes. The page is not granted these; the program grants them to
// window "main" only while the self-check runs. Its report event stays with the backend.
inline const std::vector<std::string>& selfCheckCommands() {
  static const std::vector<std::string> commands = {"plugin:app|version", "drain_pending_open_intents"};
  return commands;
}

// The scheme and origin of the program's own pages.
inline constexpr std::string_view kDesktopScheme = "obx";
inline constexpr std::string_view kDesktopOrigin = "obx://localhost";

// True when GTK can open the display the environment names.
bool desktopDisplayAvailable();

// True when `uri` is a page of our own origin ("obx://localhost/..." exactly).
bool isOwnPageUri(std::string_view uri);

// Whether a page's request for capture devices is granted: the camera alone (for scanning QR codes),
// to our own page only; never the microphone, nor a request that asks for both.
bool captureRequestAllowed(std::string_view pageUri, bool video, bool audio);

class DesktopBackend : public WebViewBackend {
 public:
  explicit DesktopBackend(DesktopOptions options);
  ~DesktopBackend() override;

  Result<int> run(Application& app, std::function<void()> ready) override;
  void postMain(std::function<void()> task) override;
  void quit(int exitCode) override;
  bool hasWindow(std::string_view label) const override;
  bool deliverEvent(std::string_view label, const std::string& event, const nlohmann::json& payload) override;

  bool present(std::string_view label) override;
  ShellPlatform* shell() override;

  struct Window;
  // Main thread: the window with the label, nullptr when there is none; every window in label order.
  Window* findWindow(std::string_view label) const;
  std::vector<Window*> allWindows() const;
  // The application while run() runs, else nullptr.
  Application* application() const { return app_; }

  // Main thread: a message the page of `window` posted to the "obx" handler. Messages without this
  // launch's bridge key are dropped (logged): the web view may show the handler to sub-frames, but
  // only the top frame is handed the key.
  void onMessage(Window& window, const std::string& text);
  // The per-launch secret the top frame's user script hands the page ("window.__obx_bridge_key",
  // readable once per document).
  const std::string& bridgeKey() const { return bridgeKey_; }
  // One line of diagnostics (DesktopOptions::log).
  void log(const std::string& line) const;

 private:
  void evaluate(const std::string& label, std::string script);

  DesktopOptions options_;
  std::string bridgeKey_;
  MicroAppAssetProvider microAppAssets_;
  Application* app_ = nullptr;
  std::atomic<int> exitCode_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::unique_ptr<GtkShell> shell_;
};

}  // namespace obx::platform
