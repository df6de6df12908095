// Process entry of obx-vault.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/engine_startup.h"
#include "host/config.h"
#include "host/deep_link.h"
#include "host/desktop_services.h"
#include "host/embedded/embedded_files.h"
#include "host/launch_mode.h"
#include "host/single_instance.h"
#include "host/startup.h"
#include "platform/application.h"
#include "platform/browser/browser_backend.h"
#include "platform/desktop/desktop_backend.h"
#include "platform/desktop/desktop_services_gtk.h"
#include "platform/desktop_services.h"
#include "platform/runtime.h"
#include "platform/save_dialog.h"
#ifdef OBX_TEST_MICRO_APP_CATALOGUE
#include "app/engine.h"
#endif

namespace {

// A display is named and can really be opened: a stale DISPLAY (say, of a closed remote session)
// falls back to browser mode instead of failing.
bool hasDisplay(const std::vector<std::string>& arguments) {
  if (std::find(arguments.begin(), arguments.end(), "--serve") != arguments.end()) return false;
  bool named = false;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') named = true;
  }
  return named && obx::platform::desktopDisplayAvailable();
}

// End-to-end tests in browser mode, which has no native save dialog: "saves" every file into the
// folder OBX_TEST_SAVE_DIR names, under the name the program proposes (its last segment only).
class FolderSaveDialog : public obx::platform::SaveDialog {
 public:
  explicit FolderSaveDialog(std::filesystem::path folder) : folder_(std::move(folder)) {}
  obx::Result<std::optional<std::string>> choose(const obx::platform::SaveDialogRequest& request) override {
    const std::string name = std::filesystem::path(request.defaultName).filename().string();
    if (name.empty() || name == "." || name == "..") return std::optional<std::string>();
    return std::optional<std::string>((folder_ / name).string());
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace

int main(int argc, char** argv) {
  obx::platform::configureProcessAllocator();
  // Writes to a closed socket or pipe are errors to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  // The program's file as started: a restart after an update must run the file the update wrote
  // there, not the replaced one that /proc/self/exe still names.
  std::error_code selfError;
  const std::string programFile = std::filesystem::read_symlink("/proc/self/exe", selfError).string();

  obx::host::Startup startup;
  startup.arguments.assign(argv, argv + argc);
  // For scripts/run, which keeps its private keyring beside the program's data.
  if (argc == 2 && std::string(argv[1]) == "--print-data-dir") {
    std::cout << obx::platform::appDataDir(obx::host::buildSettings().identifier) << std::endl;
    return 0;
  }
  auto mode = obx::host::readLaunchMode(startup.arguments, hasDisplay(startup.arguments));
  if (!mode) {
    std::cerr << "obx-vault: " << mode.error() << std::endl;
    return 2;
  }
  // The desktop program runs once per user and data folder: a later launch hands its arguments to
  // the running one and ends. (Browser mode serves one browser per start and stays independent.)
  // The desktop backend once made, for the desktop's own services.
  auto desktop = std::make_shared<obx::platform::DesktopBackend*>(nullptr);
  if (!mode.value().browser) {
    const std::string& identifier = obx::host::buildSettings().identifier;
    obx::host::HandOver self;
    self.args.assign(startup.arguments.begin() + 1, startup.arguments.end());
    std::error_code error;
    self.cwd = std::filesystem::current_path(error).string();
    auto acquired = obx::host::SingleInstance::acquire(
        obx::host::singleInstanceSocketPath(identifier, obx::platform::appDataDir(identifier)), self);
    if (!acquired) {
      std::cerr << "obx-vault: " << acquired.error() << std::endl;
      return 1;
    }
    if (!acquired.value()) return 0;  // the running instance took over
    // The application owns the listener, so it stops before the application's loop goes away.
    auto slot = std::make_shared<std::shared_ptr<obx::host::SingleInstance>>(std::move(acquired).value());
    startup.extend = [slot](obx::platform::AppBuilder& builder) { builder.manage(std::move(*slot)); };
    startup.setup = [arguments = startup.arguments, desktop](obx::platform::Application& app) -> obx::Result<void> {
      if (*desktop != nullptr) {
        app.state<obx::platform::DesktopServicesSlot>().install(
            obx::platform::makeDesktopServices(**desktop, app.context().productName,
                                               app.context().identifier + ".desktop"));
        app.state<obx::platform::SaveDialogSlot>().install(obx::platform::makeGtkSaveDialog(**desktop));
      }
      // The "obx" link scheme opens this program (repeated at every start; no start without it).
      std::error_code error;
      std::string program = std::filesystem::read_symlink("/proc/self/exe", error).string();
      if (program.empty()) program = arguments.front();
      auto registered = obx::host::registerLinkScheme("obx", app.context().identifier, app.context().productName,
                                                      program);
      if (!registered) return registered;
      auto queued = obx::host::setupApp(app, arguments);
      if (!queued) return queued;
      auto listening = app.state<obx::host::SingleInstance>().listen(
          [&app](obx::host::HandOver handOver) { obx::host::receiveHandOver(app, std::move(handOver)); });
      if (!listening) std::cerr << "obx-vault: " << listening.error() << std::endl;
      return {};
    };
  }
  if (const char* saveDir = std::getenv("OBX_TEST_SAVE_DIR"); mode.value().browser && saveDir != nullptr && *saveDir != '\0') {
    startup.setup = [arguments = startup.arguments, folder = std::string(saveDir)](obx::platform::Application& app) {
      app.state<obx::platform::SaveDialogSlot>().install(std::make_shared<FolderSaveDialog>(folder));
      return obx::host::setupApp(app, arguments);
    };
  }
  // The engine: its state and commands, and its events to the page.
  startup.engine = obx::app::engineStartup();
#ifdef OBX_TEST_MICRO_APP_CATALOGUE
  // The micro-apps test build: the catalogue address, the bundle hosts and their stand-in servers on
  // this machine come from OBX_TEST_MICRO_APP_CATALOGUE (JSON, see tests/CMakeLists.txt).
  if (const char* catalogue = std::getenv("OBX_TEST_MICRO_APP_CATALOGUE"); catalogue != nullptr) {
    startup.engine.install = [install = startup.engine.install, text = std::string(catalogue)](
                                 obx::platform::AppBuilder& builder, obx::platform::CommandTable& table) {
      install(builder, table);
      const auto given = obx::platform::Json::parse(text);
      auto& settings = builder.managedState().shared<obx::app::Engine>()->microAppCatalogue();
      settings.catalogUrl = given.value("catalogUrl", "");
      settings.hosts = {given.value("webHost", ""), given.value("assetHost", ""), given.value("apiHost", "")};
      settings.testRoutes = obx::platform::HttpTestRoutes{
          given.value("caFile", ""), given.value("loopbackPorts", std::map<std::string, std::string>{})};
    };
  }
#endif
  // Diagnostics for the end-to-end test: the page proves one bridge round trip.
  const char* selfCheckVariable = std::getenv("OBX_BRIDGE_SELF_CHECK");
  const bool selfCheck = !mode.value().browser && selfCheckVariable != nullptr && std::string(selfCheckVariable) == "1";
  // Test harnesses that drive the engine over the bridge may ask for engine commands the page does
  // not call yet ("<feature>.<function>", comma-separated). Never a host command or service: the
  // storage and secret services stay the engine's alone.
  const char* extraGrantsVariable = std::getenv("OBX_TEST_GRANT_ENGINE_COMMANDS");
  const std::vector<std::string> extraGrants =
      obx::app::testOnlyEngineGrants(extraGrantsVariable != nullptr ? extraGrantsVariable : "");
  startup.buildContext = [selfCheck, extraGrants] {
    obx::platform::AppContext context = obx::host::buildContext(
        obx::host::embeddedContent(obx::host::contentSecurityPolicy()), obx::app::appPermissionEntries());
    if (selfCheck) {
      for (const std::string& command : obx::platform::selfCheckCommands()) {
        context.access.grant(command, obx::platform::Grant{obx::platform::Origin::Local, "main"});
      }
    }
    for (const std::string& command : extraGrants) {
      context.access.grant(command, obx::platform::Grant{obx::platform::Origin::Local, "main"});
    }
#ifdef OBX_TEST_UPDATER_PUBKEY
    context.serviceSettings["updater"]["pubkey"] = OBX_TEST_UPDATER_PUBKEY;
    if (const char* endpoint = std::getenv("OBX_TEST_UPDATER_ENDPOINT"); endpoint != nullptr) {
      context.serviceSettings["updater"]["endpoints"] = obx::platform::Json::array({std::string(endpoint)});
    }
#endif
    return context;
  };
  // With a display (and no --serve) the pages open in the desktop window; otherwise in browser mode.
  startup.makeBackend = [mode = mode.value(), desktop, selfCheck]() -> std::unique_ptr<obx::platform::WebViewBackend> {
    if (!mode.browser) {
      obx::platform::DesktopOptions options;
      options.selfCheck = selfCheck;
      auto backend = std::make_unique<obx::platform::DesktopBackend>(std::move(options));
      *desktop = backend.get();
      return backend;
    }
    obx::platform::BrowserOptions options;
    options.port = mode.port;
    options.announce = [](const std::string& url) { std::cout << "obx-vault serving " << url << std::endl; };
    return std::make_unique<obx::platform::BrowserBackend>(std::move(options));
  };
  const int status = obx::host::run(std::move(startup));
  if (obx::host::restartRequested()) {
    // Everything of this run is gone (windows, single-instance lock): start again as launched.
    execv(programFile.empty() ? "/proc/self/exe" : programFile.c_str(), argv);
    std::cerr << "obx-vault: cannot restart: " << std::strerror(errno) << std::endl;
    return 1;
  }
  return status;
}
