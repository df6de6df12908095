/*
 * Assembles an application from the builder's parts, then routes commands, events and window calls
 * between pages, services and the backend. AppBuilder gathers everything first; build moves it
 * into the Application and initialises the services, after which run hands control to the
 * backend's loop. Requests enter through invoke, which picks a service's command table or the
 * program's own dispatcher. Most window operations are passed straight to the backend.
 */
#include "platform/application.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/util/bounded_json.h"
#include "platform/fs/app_data_dir.h"
#include "platform/services/core_services.h"

namespace obx::platform {

namespace {
constexpr std::string_view kServicePrefix = "plugin:";
}

Application::Application(AppContext context, std::unique_ptr<WebViewBackend> backend, std::size_t workers)
    : context_(std::move(context)), backend_(std::move(backend)), runtime_(workers) {}

// Stops the runtime before any member is destroyed. Services, state and hooks are declared after
// runtime_, so they would otherwise be gone before it.
Application::~Application() { runtime_.stop(); }

void Application::invoke(InvokeRequest request, Responder respond) {
  // Copied because request.command is shortened for services and request is moved away, while the
  // replies still need the full name.
  const std::string name = request.command;
  // The permission table is asked with the full name, including any "plugin:<service>|" part, so
  // grants must be stored in that form.
  if (!context_.access.allows(name, request.window, request.origin)) {
    respond(Reply::failure(Json(fmt::format("Command {} not allowed by ACL", name))));
    return;
  }
  // Handlers copy and write out their arguments recursively: nothing deeper than outside text may be
  // reaches one, whichever way it came in.
  if (const Json* args = std::get_if<Json>(&request.payload);
      args != nullptr && util::jsonValueDepth(*args) > util::kJsonMaxDepth) {
    respond(Reply::failure(Json(fmt::format("invalid args for command `{}`: {}", name,
                                            util::jsonFaultText(util::JsonFault::too_deep)))));
    return;
  }
  bool handled = false;
  if (name.compare(0, kServicePrefix.size(), kServicePrefix) == 0) {
    // For "plugin:event|x" the prefix is 7 characters and the bar is at 12, so the service name is
    // the 5 characters from 7 and the command is "x". Without a bar, or with an unknown service,
    // handled stays false; the dispatcher isn't tried.
    const std::size_t bar = name.find('|', kServicePrefix.size());
    if (bar != std::string::npos) {
      HostService* target = service(std::string_view(name).substr(kServicePrefix.size(), bar - kServicePrefix.size()));
      if (target != nullptr) {
        request.command = name.substr(bar + 1);
        handled = target->commands().dispatch(*this, std::make_shared<const InvokeRequest>(std::move(request)), respond);
      }
    }
  } else {
    handled = dispatcher_.dispatch(*this, std::make_shared<const InvokeRequest>(std::move(request)), respond);
  }
  // Covers an unknown service and a command that no table took, with the same reply.
  if (!handled) respond(Reply::failure(Json(fmt::format("Command {} not found", name))));
}

std::uint64_t Application::listen(std::string event, EventHub::Listener listener) {
  return events_.listen(std::move(event), std::move(listener));
}

void Application::unlisten(std::uint64_t id) { events_.unlisten(id); }

void Application::emit(const std::string& event, const nlohmann::json& payload) {
  events_.emit(event, payload);
  // Goes through the configured windows and ignores each delivery result, so one failed delivery
  // doesn't keep the event from the others.
  for (const WindowConfig& window : context_.windows) backend_->deliverEvent(window.label, event, payload);
}

bool Application::emitTo(std::string_view window, const std::string& event, const nlohmann::json& payload) {
  // Checked first so that host listeners don't hear an event addressed to a window that doesn't
  // exist.
  if (!backend_->hasWindow(window)) return false;
  events_.emit(event, payload);
  return backend_->deliverEvent(window, event, payload);
}

bool Application::hasWindow(std::string_view label) const { return backend_->hasWindow(label); }

// The first match wins, so an added service with a built-in's name is never found here. The
// pointer stays owned by services_.
HostService* Application::service(std::string_view name) const {
  for (const auto& service : services_) {
    if (service->name() == name) return service.get();
  }
  return nullptr;
}

std::vector<std::string> Application::serviceNames() const {
  std::vector<std::string> names;
  for (const auto& service : services_) names.push_back(service->name());
  return names;
}

void Application::postMain(std::function<void()> task) { backend_->postMain(std::move(task)); }

void Application::exit(int exitCode) { backend_->quit(exitCode); }

bool Application::presentWindow(std::string_view label) { return backend_->present(label); }

bool Application::windowEvent(std::string_view label, WindowEvent event) {
  if (!onWindowEvent_) return false;
  // The handler returns nothing; true only tells the backend that one is installed.
  onWindowEvent_(*this, label, event);
  return true;
}

Result<int> Application::run(RunEventHandler onRunEvent) {
  if (coreStart_) runtime_.postCore([this] { coreStart_(*this); });
  bool setupDone = false;
  Result<int> result = backend_->run(*this, [this, &onRunEvent, &setupDone] {
    // The backend may call this more than once: set-up runs the first time only, while Ready is
    // sent on each call that gets past it. The callback refers to locals of run, so it must not be
    // called after run returns.
    if (!setupDone) {
      setupDone = true;
      if (setup_) {
        Result<void> setup = setup_(*this);
        if (!setup) {
          // Kept in fatal_ because the callback can't return an error; run reads it once the loop
          // has ended. Returning here also skips Ready.
          fatal_ = fmt::format("Failed to setup app: error encountered during setup hook: {}", setup.error());
          backend_->quit(101);
          return;
        }
      }
    }
    if (onRunEvent) onRunEvent(*this, RunEvent::Ready);
  });
  // The set-up error takes precedence over whatever the backend returned, and neither it nor a
  // backend failure sends Exit.
  if (fatal_) return fail(*fatal_);
  if (result && onRunEvent) onRunEvent(*this, RunEvent::Exit);
  return result;
}

AppBuilder::AppBuilder() {
  services_.push_back(makeAppService());
  services_.push_back(makeEventService());
  services_.push_back(makePathService());
}

AppBuilder& AppBuilder::service(std::unique_ptr<HostService> service) {
  services_.push_back(std::move(service));
  return *this;
}

AppBuilder& AppBuilder::invokeHandler(CommandTable dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::coreStart(CoreStartHook hook) {
  coreStart_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::onWindowEvent(WindowEventHandler handler) {
  onWindowEvent_ = std::move(handler);
  return *this;
}

// Read when build creates the Application, so it has to be set before that.
AppBuilder& AppBuilder::workers(std::size_t count) {
  workers_ = count;
  return *this;
}

std::vector<std::string> AppBuilder::serviceNames() const {
  std::vector<std::string> names;
  for (const auto& service : services_) names.push_back(service->name());
  return names;
}

// Moves the collected parts out, so a builder serves for one build only.
Result<std::unique_ptr<Application>> AppBuilder::build(AppContext context, std::unique_ptr<WebViewBackend> backend) {
  // Plain new, because the constructor is private and make_unique isn't a friend.
  std::unique_ptr<Application> app(new Application(std::move(context), std::move(backend), workers_));
  app->state_ = std::move(state_);
  app->services_ = std::move(services_);
  app->dispatcher_ = std::move(dispatcher_);
  app->setup_ = std::move(setup_);
  app->coreStart_ = std::move(coreStart_);
  app->onWindowEvent_ = std::move(onWindowEvent_);
  // Runs after all parts are in place, so a service can already reach the state and look up other
  // services, though later ones aren't initialised yet. On failure the half-built application is
  // destroyed on return.
  for (const auto& service : app->services_) {
    Result<void> initialised = service->initialise(*app);
    if (!initialised) return fail(initialised.error());
  }
  return app;
}

std::string appDataDir(std::string_view identifier) { return resolveAppDataDir(identifier).string(); }

}  // namespace obx::platform
