// The per-user application-data folder, decided in one place for the host and the engine:
// $OBX_DATA_DIR when set (the folder itself; tests point it at a temporary folder), else
// $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with the application identifier.
#pragma once

#include <filesystem>
#include <string_view>

namespace obx::platform {

std::filesystem::path resolveAppDataDir(std::string_view identifier);

// The folder of the vault databases in an application-data folder ("obx/vaults"): the only folder
// the SQL service opens databases in, and the one the engine's layout names them in.
std::filesystem::path vaultDatabasesFolder(const std::filesystem::path& appDataDir);

}  // namespace obx::platform
