// The application of our desktop framework. An AppBuilder collects managed state, host services, the
// program's own command table (the dispatcher), the set-up hook and the run-event handler; build()
// turns it, with the application context and a web view backend, into an Application whose run()
// drives the main loop.
//
// Command bridge: Application::invoke checks each request against the context's permission table
// for the calling window and origin BEFORE anything else ("Command {} not allowed by ACL"), then
// routes "plugin:<service>|<command>" to the service and every other name to the dispatcher
// ("Command {} not found" when nothing takes it). The responder is always called exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"
#include "platform/access_control.h"
#include "platform/command.h"
#include "platform/events.h"
#include "platform/host_service.h"
#include "platform/managed_state.h"
#include "platform/runtime.h"
#include "platform/web_content.h"
#include "platform/web_view.h"

namespace obx::platform {

struct WindowConfig {
  std::string label;
  std::string url;  // a page of the embedded files, e.g. "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool alwaysOnTop = false;
  bool contentProtected = false;
  bool dragDropEnabled = true;
  bool zoomHotkeysEnabled = false;
  bool incognito = false;
  bool useHttpsScheme = false;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string preRelease;  // without the leading '-'
};

struct PackageInfo {
  std::string name;
  Version version;
  std::string versionText;
  std::string description;
  std::string authors;
  std::string crateName;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;  // width * height * 4 bytes
};

// Everything the build carries: fixed before the application exists, read-only afterwards.
struct AppContext {
  std::string identifier;
  std::string productName;
  std::string mainBinaryName;
  std::vector<WindowConfig> windows;
  std::string contentSecurityPolicy;
  std::string devUrl;
  std::string frontendDist;
  std::vector<std::string> bundleIcons;
  nlohmann::json serviceSettings = nlohmann::json::object();  // by service name
  PackageInfo package;
  AccessControl access;
  std::optional<Icon> defaultWindowIcon;
  WebContentProvider content;
};

enum class RunEvent { Ready, Exit };
// What a window reports. A close request is always prevented: the handler decides what happens.
// PageGone: the window's page is being replaced (a reload or a navigation), so whatever that page
// held open in the host is no longer anyone's.
enum class WindowEvent { CloseRequested, Focused, Blurred, PageGone };

class Application;
using SetupHook = std::function<Result<void>(Application&)>;
using CoreStartHook = std::function<void(Application&)>;
using RunEventHandler = std::function<void(Application&, RunEvent)>;
using WindowEventHandler = std::function<void(Application&, std::string_view label, WindowEvent)>;

class Application {
 public:
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const AppContext& context() const { return context_; }
  ManagedState& state() { return state_; }
  template <typename T>
  T& state() {
    return state_.get<T>();
  }
  Runtime& runtime() { return runtime_; }

  // The command bridge (see the file comment). Callable from any thread.
  void invoke(InvokeRequest request, Responder respond);

  // Host-side listeners of events that pages or the host emit.
  std::uint64_t listen(std::string event, EventHub::Listener listener);
  void unlisten(std::uint64_t id);
  // To every host listener and the pages of every window.
  void emit(const std::string& event, const nlohmann::json& payload);
  // To the host listeners and the pages of one window; false when the window does not exist.
  bool emitTo(std::string_view window, const std::string& event, const nlohmann::json& payload);
  bool hasWindow(std::string_view label) const;
  // Main thread: shows the window and brings it to the front; false when the backend cannot.
  bool presentWindow(std::string_view label);
  // The backend's native frame (menus, tray, shortcuts, window operations); nullptr in browser mode.
  ShellPlatform* shell() { return backend_->shell(); }
  // Main thread, from the backend: passes the event to the window-event handler; false when none
  // is installed (the backend then keeps its own behaviour).
  bool windowEvent(std::string_view label, WindowEvent event);

  HostService* service(std::string_view name) const;
  std::vector<std::string> serviceNames() const;

  void postMain(std::function<void()> task);
  void exit(int exitCode);

  // Runs the main loop: when the backend reports the windows ready, the set-up hook runs once, then
  // the run-event handler gets Ready. A failing set-up hook ends the loop with the error
  // "Failed to setup app: error encountered during setup hook: <text>". Returns the exit code.
  // The core start hook is the core strand's first task: it is posted before the backend starts, so
  // before any page can send a request, and every core command runs after it. A backend may take
  // requests before the windows are ready (browser mode serves as soon as it listens); they wait
  // for it, whereas the set-up hook runs only later, on the main thread.
  Result<int> run(RunEventHandler onRunEvent);

 private:
  friend class AppBuilder;
  Application(AppContext context, std::unique_ptr<WebViewBackend> backend, std::size_t workers);

  AppContext context_;
  std::unique_ptr<WebViewBackend> backend_;
  Runtime runtime_;
  ManagedState state_;
  std::vector<std::unique_ptr<HostService>> services_;
  CommandTable dispatcher_;
  EventHub events_;
  SetupHook setup_;
  CoreStartHook coreStart_;
  WindowEventHandler onWindowEvent_;
  std::optional<std::string> fatal_;
};

class AppBuilder {
 public:
  // The framework's own services ("app", "event", "path") come first, before any added service.
  AppBuilder();

  template <typename T>
  AppBuilder& manage(std::shared_ptr<T> object) {
    state_.manage<T>(std::move(object));
    return *this;
  }
  AppBuilder& service(std::unique_ptr<HostService> service);
  AppBuilder& invokeHandler(CommandTable dispatcher);
  AppBuilder& setup(SetupHook hook);
  // Runs on the core strand before anything else there (see Application::run); it must not throw.
  AppBuilder& coreStart(CoreStartHook hook);
  AppBuilder& onWindowEvent(WindowEventHandler handler);
  AppBuilder& workers(std::size_t count);

  const ManagedState& managedState() const { return state_; }
  std::vector<std::string> serviceNames() const;

  // Initialises the services in order; the first failure is the error (its text unchanged).
  Result<std::unique_ptr<Application>> build(AppContext context, std::unique_ptr<WebViewBackend> backend);

 private:
  ManagedState state_;
  std::vector<std::unique_ptr<HostService>> services_;
  CommandTable dispatcher_;
  SetupHook setup_;
  CoreStartHook coreStart_;
  WindowEventHandler onWindowEvent_;
  std::size_t workers_ = 2;
};

// The per-user application data folder (the rule of platform/fs/app_data_dir.h).
std::string appDataDir(std::string_view identifier);

}  // namespace obx::platform
