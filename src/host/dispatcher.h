// The program's own commands (snake_case names, camelCase argument keys), matched by exact name.
// Each handler reads its arguments through platform::Args, so a bad argument is answered with
// "invalid args `<key>` for command `<name>`: <detail>" before any work runs.
#pragma once

#include "platform/command.h"

namespace obx::host {

platform::CommandTable ownCommands();

}  // namespace obx::host
