/*
 * Runs the application with a loopback HTTP server in place of native windows. run() starts the
 * server on the application's own io_context, announces its address, then blocks in a separate
 * main loop until quit() stops it. The window labels and the server pointer are shared between
 * threads under the mutex.
 */
#include "platform/browser/browser_backend.h"

#include <algorithm>

#include "platform/application.h"

namespace obx::platform {

BrowserBackend::BrowserBackend(BrowserOptions options)
    : options_(std::move(options)), guard_(main_.get_executor()) {}

BrowserBackend::~BrowserBackend() {
  if (server_) server_->close();
}

Result<int> BrowserBackend::run(Application& app, std::function<void()> ready) {
  LoopbackServerOptions serverOptions;
  serverOptions.content = app.context().content;
  if (app.state().has<MicroAppAssetSlot>()) serverOptions.microAppAssets = app.state<MicroAppAssetSlot>().provider;
  serverOptions.invoke = [&app](InvokeRequest request, Responder respond) {
    app.invoke(std::move(request), std::move(respond));
  };
  serverOptions.token = newLaunchToken();
  // Browser mode's page lives in a browser tab: the tab closing (or reloading) is the page going away.
  serverOptions.onPageGone = [this, &app] {
    // The server calls this from its own strand, so the window event is handed to the main loop.
    postMain([&app] { app.windowEvent("main", WindowEvent::PageGone); });
  };
  auto server = std::make_shared<LoopbackServer>(app.runtime().io(), std::move(serverOptions));
  Result<std::uint16_t> port = server->listen(options_.port);
  if (!port) return fail(port.error());
  {
    std::lock_guard lock(mutex_);
    server_ = server;
    for (const WindowConfig& window : app.context().windows) {
      if (window.create) windows_.push_back(window.label);
    }
  }
  if (options_.announce) {
    // Announced only after listen() has succeeded, because the port may have been picked by the
    // system.
    options_.announce("http://127.0.0.1:" + std::to_string(port.value()) + "/#token=" + server->token());
  }
  asio::post(main_, std::move(ready));
  main_.run();
  {
    std::lock_guard lock(mutex_);
    windows_.clear();
    server_.reset();
  }
  server->close();
  return exitCode_.load();
}

void BrowserBackend::postMain(std::function<void()> task) { asio::post(main_, std::move(task)); }

void BrowserBackend::quit(int exitCode) {
  exitCode_ = exitCode;
  // The guard is reset on the main loop, so quit() may be called from another thread.
  asio::post(main_, [this] {
    guard_.reset();
    main_.stop();
  });
}

bool BrowserBackend::hasWindow(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return std::find(windows_.begin(), windows_.end(), label) != windows_.end();
}

// The label only decides whether the event is sent: it then goes to all connected pages, and true
// does not mean that one was connected.
bool BrowserBackend::deliverEvent(std::string_view label, const std::string& event, const nlohmann::json& payload) {
  std::shared_ptr<LoopbackServer> server;
  {
    std::lock_guard lock(mutex_);
    if (std::find(windows_.begin(), windows_.end(), label) == windows_.end()) return false;
    server = server_;
  }
  if (server) server->broadcast(event, payload);
  return true;
}

}  // namespace obx::platform
