// The program's one HTTP/1.1 client: any method, request headers and a body, the answer's status,
// headers and body held in memory up to a limit, a time limit on every step. HTTPS uses the system's
// certificate store with host name checks; plain HTTP goes only to the loopback address (127.0.0.1,
// localhost) unless the caller allows it for a peer on the local network (LAN sync, whose bodies are
// sealed end to end). Redirects are returned, not followed: the caller decides.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/result.h"
#include "platform/asio.h"

namespace obx::platform {

enum class PlainHttp { LoopbackOnly, AnyHost };

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t maxResponseBytes = 1024 * 1024;
  PlainHttp plainHttp = PlainHttp::LoopbackOnly;
  std::chrono::milliseconds timeout{30'000};
  std::string userAgent = "obx-vault";
  // Called once the answer's headers are in (with the length when given), then per body chunk.
  std::function<void(std::optional<std::uint64_t>)> started;
  std::function<void(std::size_t)> chunk;
};

struct HttpResponse {
  unsigned status = 0;
  std::string location;     // of a redirect
  std::string contentType;
  std::string body;         // read for every status but redirects
};

// Fails with a text for an address it may not use ("plain HTTP is allowed only to this machine",
// "not a valid address"), a connection that fails or a body over the limit.
asio::awaitable<Result<HttpResponse>> httpRequest(HttpRequest request);

}  // namespace obx::platform
