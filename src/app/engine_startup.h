// The engine's part of the program's start-up (host::EngineHooks). `install` builds the Engine over
// the host's storage services, keeps it as managed state (reached as app.state<app::Engine>()) and
// registers the engine's commands. `start`, the core strand's first task, starts the engine and
// forwards every vault event published after that to window "main" as the event "obx-vault-event":
// every engine command runs after it, also one a page sends before the set-up. `attach` waits for
// it, so the set-up goes on with the engine started; an engine that cannot read its device state
// still starts (with defaults) and `attach` says why on `log`.
#pragma once

#include <iosfwd>

#include "host/startup.h"

namespace obx::app {

host::EngineHooks engineStartup(std::ostream* log = nullptr);

}  // namespace obx::app
