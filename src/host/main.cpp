// Process entry of obx-vault.
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "host/config.h"
#include "host/embedded/embedded_files.h"
#include "host/launch_mode.h"
#include "host/startup.h"
#include "platform/browser/browser_backend.h"

namespace {

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed socket or pipe are errors to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);

  obx::host::Startup startup;
  startup.arguments.assign(argv, argv + argc);
  auto mode = obx::host::readLaunchMode(startup.arguments, hasDisplay());
  if (!mode) {
    std::cerr << "obx-vault: " << mode.error() << std::endl;
    return 2;
  }
  startup.buildContext = [] {
    return obx::host::buildContext(obx::host::embeddedContent(obx::host::contentSecurityPolicy()));
  };
  // The desktop web view is not part of this build yet: every launch serves the pages in browser mode.
  startup.makeBackend = [port = mode.value().port] {
    obx::platform::BrowserOptions options;
    options.port = port;
    options.announce = [](const std::string& url) { std::cout << "obx-vault serving " << url << std::endl; };
    return std::make_unique<obx::platform::BrowserBackend>(std::move(options));
  };
  return obx::host::run(std::move(startup));
}
