/*
 * Performs HTTP requests with redirects, giving each hop its own address check and connection.
 * httpRequest loops over the hops: parseHttpUrl splits and checks the address, requestOnce
 * connects, and exchange sends the message and reads the answer. Setup failures come back as
 * results and network errors as exceptions, which httpRequest turns into coded failures.
 * httpRequestBlocking drives the same coroutine on an event loop of its own.
 */
#include "platform/net/http_client.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace obx::platform {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Counts redirects, not requests: the loop in httpRequest runs for hops 0 to 5, so up to six
// requests are sent.
constexpr int kMaxRedirects = 5;

bool isLoopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

// Carries the redirect address from exchange to httpRequest beside the response. It stays empty
// unless the status is 3xx.
struct Answer {
  HttpResponse response;
  std::string location;
};

http::verb verbOf(std::string_view method) { return http::string_to_verb(method); }

// Works on a plain or a TLS stream that is already connected; get_lowest_layer reaches the TCP
// stream that holds the timer in both cases.
template <typename Stream>
asio::awaitable<Answer> exchange(Stream& stream, const HttpUrl& url, const HttpRequest& request) {
  http::request<http::string_body> message{verbOf(request.method), url.target, 11};
  const bool defaultPort = url.port == (url.secure ? "443" : "80");
  message.set(http::field::host, defaultPort ? url.host : url.host + ":" + url.port);
  message.set(http::field::user_agent, request.userAgent);
  // Each connection serves one exchange, so the server is told to close it afterwards.
  message.set(http::field::connection, "close");
  for (const auto& [name, value] : request.headers) message.set(name, value);
  // A body-less GET sends no Content-Length, while an empty POST or PUT states a length of 0.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    message.body() = request.body;
    message.prepare_payload();
  }
  beast::get_lowest_layer(stream).expires_after(request.timeout);
  co_await http::async_write(stream, message, asio::use_awaitable);

  // Each read takes what the buffer has room for (at least 512 bytes): room for 64 KiB keeps a large
  // body from arriving in a few thousand small reads.
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  http::response_parser<http::string_body> parser;
  // Going over the limit makes a read throw body_limit, which httpRequest reports as
  // kHttpTooLarge.
  parser.body_limit(request.maxBytes);
  co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
  Answer answer;
  answer.response.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    // The cast keeps bytes above 127 from reaching std::tolower as negative values, which is
    // undefined behaviour. When a header occurs more than once, the map keeps the last value.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    answer.response.headers[name] = std::string(field.value());
  }
  // Leaves before the body is read, so a 3xx answer has its headers but an empty body, and the
  // progress callbacks do not run for that hop.
  if (answer.response.status >= 300 && answer.response.status < 400) {
    answer.location = std::string(parser.get()[http::field::location]);
    co_return answer;
  }
  if (request.progress.started) {
    auto length = parser.content_length();
    request.progress.started(length ? std::optional<std::uint64_t>(*length) : std::nullopt);
  }
  std::size_t seen = 0;
  while (!parser.is_done()) {
    // Each read gets the full timeout again. With 30 seconds, a download may last minutes as long
    // as no single read waits longer than that.
    beast::get_lowest_layer(stream).expires_after(request.timeout);
    co_await http::async_read_some(stream, buffer, parser, asio::use_awaitable);
    // The parser collects the whole body, so the size of a chunk is the difference from the last
    // size: growing from 1000 to 1500 bytes reports 500.
    const std::size_t now = parser.get().body().size();
    if (now > seen && request.progress.chunk) request.progress.chunk(now - seen);
    seen = now;
  }
  answer.response.body = std::move(parser.get().body());
  co_return answer;
}

asio::awaitable<Result<Answer>> requestOnce(const HttpUrl& url, const HttpRequest& request) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  std::string connectHost = url.host;
  std::string connectPort = url.port;
  // Only the connection's address and port change here. url.host stays untouched because the Host
  // header, the TLS server name and the certificate check below still use it; a host without a
  // route connects normally.
  if (request.testRoutes) {
    if (const auto route = request.testRoutes->loopbackPorts.find(url.host); route != request.testRoutes->loopbackPorts.end()) {
      connectHost = "127.0.0.1";
      connectPort = route->second;
    }
  }
  auto endpoints = co_await resolver.async_resolve(connectHost, connectPort, asio::use_awaitable);
  if (!url.secure) {
    beast::tcp_stream stream(executor);
    stream.expires_after(request.timeout);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    co_return co_await exchange(stream, url, request);
  }
  ssl::context context(ssl::context::tls_client);
  context.set_default_verify_paths();
  // The extra authority is added to the system's store and does not replace it. A file that cannot
  // be loaded ends the request before any connection is made.
  if (request.testRoutes && !request.testRoutes->caFile.empty()) {
    boost::system::error_code loaded;
    context.load_verify_file(request.testRoutes->caFile, loaded);
    if (loaded) co_return fail(kHttpUnreachable, "cannot read the test certificate authority");
  }
  context.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(executor, context);
  // The name has to be in place before the handshake, which sends it to the server.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
    co_return fail(kHttpUnreachable, "cannot set the TLS server name");
  }
  stream.set_verify_callback(ssl::host_name_verification(url.host));
  // Connecting and the TLS handshake share this one deadline; exchange sets a new one for the
  // write.
  beast::get_lowest_layer(stream).expires_after(request.timeout);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_return co_await exchange(stream, url, request);
}

}  // namespace

// Tests run from the form of the address to its policy: scheme, authority, port, then whether
// plain HTTP may go to this host. httpRequest repeats them for each redirect address, so a
// redirect cannot lead from https to plain HTTP on another machine.
Result<HttpUrl> parseHttpUrl(std::string_view text, PlainHttp plainHttp) {
  HttpUrl url;
  std::string_view rest;
  if (text.rfind("https://", 0) == 0) {
    url.secure = true;
    rest = text.substr(8);
  } else if (text.rfind("http://", 0) == 0) {
    rest = text.substr(7);
  } else {
    return fail(kHttpAddressRefused, "the address must use https: " + std::string(text));
  }
  const std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  url.target = url.target.substr(0, url.target.find('#'));
  if (url.target.empty() || url.target.front() != '/') url.target = "/" + url.target;
  if (authority.find('@') != std::string_view::npos || authority.empty()) {
    return fail(kHttpAddressRefused, "the address is not valid: " + std::string(text));
  }
  const std::size_t colon = authority.rfind(':');
  // "localhost:8080" splits into host and port; without a colon the scheme decides the port, 443
  // or 80.
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    url.host = std::string(authority.substr(0, colon));
    url.port = std::string(authority.substr(colon + 1));
  } else {
    url.host = std::string(authority);
    url.port = url.secure ? "443" : "80";
  }
  if (url.host.empty() || url.port.empty() || url.port.find_first_not_of("0123456789") != std::string::npos) {
    return fail(kHttpAddressRefused, "the address is not valid: " + std::string(text));
  }
  if (!url.secure && plainHttp == PlainHttp::LoopbackOnly && !isLoopbackHost(url.host)) {
    return fail(kHttpAddressRefused, "the address must use https: " + std::string(text));
  }
  return url;
}

// Parses under the default LoopbackOnly rule; an address that cannot be parsed gives false, and an
// https address on a loopback host gives true.
bool isLoopbackHttpUrl(std::string_view text) {
  const auto url = parseHttpUrl(text);
  return url && isLoopbackHost(url.value().host);
}

asio::awaitable<Result<HttpResponse>> httpRequest(HttpRequest request) {
  if (verbOf(request.method) == http::verb::unknown) co_return fail(kHttpAddressRefused, "unknown HTTP method");
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    Result<HttpUrl> url = parseHttpUrl(request.url, request.plainHttp);
    if (!url) co_return url.failure();
    // Declared outside the try block so that it can be read after it. The starting failure is
    // overwritten, or the function returns from the catch.
    Result<Answer> answer = fail("");
    try {
      answer = co_await requestOnce(url.value(), request);
    } catch (const boost::system::system_error& error) {
      if (error.code() == http::error::body_limit) {
        co_return fail(kHttpTooLarge, "the answer is larger than " + std::to_string(request.maxBytes) + " bytes");
      }
      co_return fail(kHttpUnreachable, "the server cannot be reached: " + error.code().message());
    }
    if (!answer) co_return answer.failure();
    Answer& got = answer.value();
    // Other methods, AnyHost requests and 3xx answers without a Location, such as a 304, skip this
    // branch and are returned to the caller as they are.
    if (request.method == "GET" && request.plainHttp == PlainHttp::LoopbackOnly && got.response.status >= 300 && got.response.status < 400 && !got.location.empty()) {
      // The caller is asked before the URL is replaced, so a refused address is not contacted.
      // Without a callback, the address check at the top of the loop alone decides.
      if (request.admitRedirect && !request.admitRedirect(got.location)) {
        co_return fail(kHttpRedirectRefused, "the server redirected to an address this request does not admit");
      }
      request.url = got.location;
      continue;
    }
    got.response.finalUrl = request.url;
    co_return std::move(got.response);
  }
  co_return fail(kHttpRedirectLoop, "the server redirected too often");
}

namespace {

// Stores the result through a pointer, since a spawned coroutine of type void has no value to hand
// back. `out` must outlive the coroutine.
asio::awaitable<void> requestInto(HttpRequest request, std::optional<Result<HttpResponse>>* out) {
  *out = co_await httpRequest(std::move(request));
}

}  // namespace

Result<HttpResponse> httpRequestBlocking(HttpRequest request) {
  asio::io_context context;
  std::optional<Result<HttpResponse>> out;
  // Exceptions that httpRequest does not catch, for example one thrown by a progress callback,
  // arrive here and become a failure instead of leaving context.run.
  asio::co_spawn(context, requestInto(std::move(request), &out), [&out](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      out = Result<HttpResponse>(fail(kHttpUnreachable, std::string("the request failed: ") + e.what()));
    }
  });
  // Returns when the coroutine has finished and no work is left, so `out` is read only after the
  // last write to it.
  context.run();
  if (!out) return fail(kHttpUnreachable, "the request failed");
  return std::move(*out);
}

}  // namespace obx::platform
