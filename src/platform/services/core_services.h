// The framework's own services, present in every application before the added host services:
//   "app"   — name, version, identifier, framework_version, bundle_type, supports_multiple_windows;
//   "event" — emit {event, payload?} to host listeners and every window, emit_to {target, event,
//             payload?} to one window (pages listen on their own event channel, see the backends);
//   "path"  — POSIX path helpers (basename, dirname, extname, is_absolute, join, normalize, resolve)
//             and resolve_directory {directory, path?} for the per-user folders of the application.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_service.h"

namespace obx::platform {

std::unique_ptr<HostService> makeAppService();
std::unique_ptr<HostService> makeEventService();
std::unique_ptr<HostService> makePathService();

namespace path {
std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
std::string dirname(std::string_view path);
std::string basename(std::string_view path, std::string_view ext = {});
std::string extname(std::string_view path);
// The folder of a named base directory ("appData", "appLocalData", "appConfig", "appCache",
// "appLog", "home", "temp"), or nullopt for an unknown name.
std::optional<std::string> baseDirectory(std::string_view name, std::string_view identifier);
}  // namespace path

}  // namespace obx::platform
