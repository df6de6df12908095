// Small native commands of the desktop host: screen-capture protection of the main window, saving
// bytes to a file chosen in the save dialog, and the disk space the application's data takes.
//
//   setScreenCaptureProtection  "main window not found" without the window; enabling answers the
//                               error kScreenCaptureUnsupported with the code
//                               codes::kScreenCaptureUnsupported (X11 and Wayland offer no way to
//                               keep a window out of captures, so protection is never claimed);
//                               disabling answers null (the window is captured normally).
//   saveBytesFile               contents are canonical standard Base64 ("Invalid export payload: <reason>",
//                               no dialog shown); the dialog proposes the name and, for a non-empty
//                               extension list, one filter; cancel answers null; else the bytes are
//                               written (create or truncate) and the path is answered.
//   hostStorageUsage            {"usage_bytes", "path_hint"?}: the sum of the sizes of everything under
//                               "<data dir>/obx" that is not a folder or a symbolic link, read from
//                               the listing without following links; "storage usage overflow". The
//                               hint names the data folder below the home folder as "~/…"; a data
//                               folder outside the home folder gets no hint (the page is shown no
//                               absolute path).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/result.h"
#include "platform/save_dialog.h"

namespace obx::host {

inline constexpr const char* kMainWindowNotFound = "main window not found";
inline constexpr const char* kScreenCaptureUnsupported =
    "Screen-capture protection is not supported on this platform.";
inline constexpr const char* kStorageUsageOverflow = "storage usage overflow";
inline constexpr const char* kVaultBackupFilterName = "Obx Vault Backup";
inline constexpr const char* kVaultBackupExtension = "obxbackup";

Result<nlohmann::json> setScreenCaptureProtection(bool mainWindowExists, bool enabled);

Result<nlohmann::json> saveBytesFile(platform::SaveDialog& dialog, const std::string& defaultName,
                                     const std::string& filterName, const std::vector<std::string>& extensions,
                                     const std::string& contents);

// The size of a folder tree as described above; 0 when the folder cannot be examined.
Result<std::uint64_t> folderSize(const std::filesystem::path& folder);

Result<nlohmann::json> hostStorageUsage(const std::filesystem::path& dataDir);
// The hint for `dataDir` with `home` as the home folder ($HOME for the command; empty or "/" is none).
std::optional<std::string> storagePathHint(const std::filesystem::path& dataDir, const std::string& home);

}  // namespace obx::host
