// What a web view backend needs to answer a request for one of the program's own pages: the desktop
// backend's custom scheme and the browser-mode HTTP server both serve through a WebContentProvider.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace obx::platform {

struct WebResponse {
  int status = 200;
  // Header names as sent (e.g. "Content-Type", "Content-Security-Policy"), in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The decoded body bytes.
  std::string body;
};

// `path` is the request path without query or fragment, starting with "/" (e.g. "/index.html").
using WebContentProvider = std::function<WebResponse(std::string_view path)>;

// Files of installed micro-apps for their sandboxed frames: the desktop's "asset://localhost/<path>"
// and browser mode's "/micro-app-assets/<path>". `selfSource` is the origin they are served from
// ("asset://localhost", "http://127.0.0.1:<port>"). Called on the backend's threads.
using MicroAppAssetProvider = std::function<WebResponse(std::string_view path, std::string_view selfSource)>;
inline constexpr std::string_view kMicroAppAssetScheme = "asset";
inline constexpr std::string_view kMicroAppAssetOrigin = "asset://localhost";
inline constexpr std::string_view kMicroAppAssetRoute = "/micro-app-assets/";

}  // namespace obx::platform
