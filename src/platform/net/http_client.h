// The program's one HTTP/1.1 client (the updater, the share relay, cloud sync): any method, request
// headers and a body; HTTPS with the system's certificate store and host name checks, plain HTTP only
// to the loopback address (127.0.0.1, localhost); a GET follows up to five redirects under the same
// rules. Answers are held in memory, at most `maxBytes` of body. Every wait is bounded by `timeout`.
// Failures are coded: "http_address_refused" (not https and not loopback, or not an address),
// "http_unreachable" (no connection, a cut connection, a time-out, a TLS failure),
// "http_too_large", "http_redirect_loop", "http_redirect_refused" (a redirect the caller does not
// admit). A status outside 2xx is an answer, not a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/result.h"
#include "platform/asio.h"

namespace obx::platform {

inline constexpr const char* kHttpAddressRefused = "http_address_refused";
inline constexpr const char* kHttpUnreachable = "http_unreachable";
inline constexpr const char* kHttpTooLarge = "http_too_large";
inline constexpr const char* kHttpRedirectLoop = "http_redirect_loop";
inline constexpr const char* kHttpRedirectRefused = "http_redirect_refused";

struct HttpProgress {
  // Called once the headers are in (with the length when the server gives one), then per chunk.
  std::function<void(std::optional<std::uint64_t> contentLength)> started;
  std::function<void(std::size_t chunkLength)> chunk;
};

// Plain HTTP goes only to this machine, unless a caller allows a peer on the local network (LAN sync,
// whose bodies are sealed end to end); such a request follows no redirect.
enum class PlainHttp { LoopbackOnly, AnyHost };

// Tests only: servers that stand in for named HTTPS hosts on this machine. A request to a host in
// `loopbackPorts` connects to 127.0.0.1 on that port while the TLS server name and the certificate's
// host name check stay those of the named host; `caFile` adds the test authority that signed the
// stand-ins' certificates. Nothing else about the request changes.
struct HttpTestRoutes {
  std::string caFile;
  std::map<std::string, std::string> loopbackPorts;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t maxBytes = 16u << 20;
  PlainHttp plainHttp = PlainHttp::LoopbackOnly;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  std::string userAgent = "obx-vault";
  HttpProgress progress;
  // Asked before each redirect is followed, with the address it leads to; false ends the request
  // with "http_redirect_refused".
  std::function<bool(std::string_view url)> admitRedirect;
  std::optional<HttpTestRoutes> testRoutes;
};

struct HttpResponse {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string finalUrl;  // the address that answered, after redirects
  bool ok() const { return status >= 200 && status < 300; }
};

struct HttpUrl {
  bool secure = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, beginning "/"
};
// The address split; refused unless https, or http to 127.0.0.1 or localhost (any host when allowed).
Result<HttpUrl> parseHttpUrl(std::string_view text, PlainHttp plainHttp = PlainHttp::LoopbackOnly);
// An http or https address whose host is 127.0.0.1 or localhost.
bool isLoopbackHttpUrl(std::string_view text);

asio::awaitable<Result<HttpResponse>> httpRequest(HttpRequest request);

// The same request run to its end on the calling thread (its own event loop): for code that is
// already off every shared executor, such as a worker of its own or a test.
Result<HttpResponse> httpRequestBlocking(HttpRequest request);

}  // namespace obx::platform
