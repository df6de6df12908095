// Accelerator texts as pages and menus write them ("CmdOrCtrl+Shift+L", "CommandOrControl+,"):
// modifiers joined by '+', then exactly one key. "CmdOrCtrl"/"CommandOrControl" is the Control key
// here; "Super"/"Cmd"/"Command"/"Meta" the Super key. Modifier names ignore ASCII case.
// toGtkAccelerator gives the GTK notation ("<Control><Shift>l") or the reason the text is refused.
#pragma once

#include <string>
#include <string_view>

#include "core/util/result.h"

namespace obx::platform {

Result<std::string> toGtkAccelerator(std::string_view accelerator);

}  // namespace obx::platform
