// Files of installed micro-apps for their sandboxed frames: the desktop's "asset://localhost/<path>"
// and browser mode's "/micro-app-assets/<path>", answered by the program's provider (managed state,
// set once the engine exists; without it every such request answers 404). `selfSource` is the origin
// the files are served from ("asset://localhost", "http://127.0.0.1:<port>"). Called on the web view
// backends' threads.
#pragma once

#include <functional>
#include <string_view>

#include "platform/web_content.h"

namespace obx::platform {

using MicroAppAssetProvider = std::function<WebResponse(std::string_view path, std::string_view selfSource)>;

inline constexpr std::string_view kMicroAppAssetScheme = "asset";
inline constexpr std::string_view kMicroAppAssetOrigin = "asset://localhost";
inline constexpr std::string_view kMicroAppAssetRoute = "/micro-app-assets/";

struct MicroAppAssetSlot {
  MicroAppAssetProvider provider;
};

}  // namespace obx::platform
