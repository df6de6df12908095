/*
 * Derives paths from the environment alone; it creates nothing, so the folders may not exist yet.
 */
#include "platform/fs/app_data_dir.h"

#include <cstdlib>
#include <string>

namespace obx::platform {

namespace fs = std::filesystem;

fs::path resolveAppDataDir(std::string_view identifier) {
  if (const char* dir = std::getenv("OBX_DATA_DIR"); dir && *dir) return fs::path(dir);
  fs::path root;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    root = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // Without HOME the result is relative to the working directory: ./.local/share.
    root = fs::path(home && *home ? home : ".") / ".local" / "share";
  }
  return root / std::string(identifier);
}

// Pure joining, so "/d" gives "/d/obx/vaults".
std::filesystem::path vaultDatabasesFolder(const std::filesystem::path& appDataDir) {
  return appDataDir / "obx" / "vaults";
}

}  // namespace obx::platform
