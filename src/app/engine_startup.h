// The engine's part of the program's start-up (host::EngineHooks). `install` builds the Engine over
// the host's storage services, keeps it as managed state (reached as app.state<app::Engine>()) and
// registers the engine's commands. `attach` starts the engine and forwards every published vault
// event to window "main" as the event "obx-vault-event"; an engine that cannot read its device
// state still starts (with defaults) and says why on `log`.
#pragma once

#include <iosfwd>

#include "host/startup.h"

namespace obx::app {

host::EngineHooks engineStartup(std::ostream* log = nullptr);

}  // namespace obx::app
