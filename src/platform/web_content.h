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

}  // namespace obx::platform
