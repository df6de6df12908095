// The per-user application-data folder, decided in one place for the host and the engine:
// $OBX_DATA_DIR when set (the folder itself; tests point it at a temporary folder), else
// $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with the application identifier.
#pragma once

#include <filesystem>
#include <string_view>

namespace obx::platform {

std::filesystem::path resolveAppDataDir(std::string_view identifier);

}  // namespace obx::platform
