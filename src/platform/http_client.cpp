/*
 * Sends one HTTP request over a fresh connection and gathers the answer. httpRequest checks the
 * address with parseUrl, requestOnce resolves the host and opens a plain or TLS stream, and
 * exchange writes the message and reads the reply on either kind. Refused addresses come back as
 * failed results, while network errors travel as boost system_error exceptions up to httpRequest,
 * which turns them into failures. The caller's callbacks run inside exchange, between reads.
 */
#include "platform/http_client.h"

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

struct Url {
  bool secure = false;
  std::string host;
  std::string port;
  std::string target;
};

// Splits the address by hand and applies the plain HTTP rule last, once the host is known. The
// scheme must be written in lower case.
Result<Url> parseUrl(std::string_view text, PlainHttp plainHttp) {
  Url url;
  std::string_view rest;
  if (text.rfind("https://", 0) == 0) {
    url.secure = true;
    rest = text.substr(8);
  } else if (text.rfind("http://", 0) == 0) {
    rest = text.substr(7);
  } else {
    return fail("the address must use https: " + std::string(text));
  }
  const std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  url.target = url.target.substr(0, url.target.find('#'));
  if (url.target.empty() || url.target.front() != '/') url.target = "/" + url.target;
  if (authority.find('@') != std::string_view::npos || authority.empty()) {
    return fail("not a valid address: " + std::string(text));
  }
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    url.host = std::string(authority.substr(0, colon));
    url.port = std::string(authority.substr(colon + 1));
  } else {
    url.host = std::string(authority);
    url.port = url.secure ? "443" : "80";
  }
  // A colon with nothing after it, as in "h:", leaves the port empty and is refused, as is a port
  // with anything but digits.
  if (url.host.empty() || url.port.empty() || url.port.find_first_not_of("0123456789") != std::string::npos) {
    return fail("not a valid address: " + std::string(text));
  }
  if (!url.secure && plainHttp == PlainHttp::LoopbackOnly && url.host != "127.0.0.1" && url.host != "localhost") {
    return fail("the address must use https: " + std::string(text));
  }
  return url;
}

template <typename Stream>
asio::awaitable<HttpResponse> exchange(Stream& stream, const Url& url, const HttpRequest& request) {
  http::request<http::string_body> message{http::string_to_verb(request.method), url.target, 11};
  const bool defaultPort = url.port == (url.secure ? "443" : "80");
  // The port belongs in the Host header when it is not the scheme's default: "h" for https on 443,
  // "h:8443" otherwise.
  message.set(http::field::host, defaultPort ? url.host : url.host + ":" + url.port);
  message.set(http::field::user_agent, request.userAgent);
  message.set(http::field::connection, "close");
  // Set after the defaults, so a caller's header replaces one of the same name, and the later of
  // two equal names wins.
  for (const auto& [name, value] : request.headers) message.set(name, value);
  message.body() = request.body;
  // prepare_payload writes the Content-Length. POST and PUT get it even with an empty body, so the
  // server sees a length of 0.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") message.prepare_payload();
  // This one deadline covers both the write and the wait for the headers.
  beast::get_lowest_layer(stream).expires_after(request.timeout);
  co_await http::async_write(stream, message, asio::use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(request.maxResponseBytes);
  co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
  HttpResponse answer;
  answer.status = parser.get().result_int();
  answer.contentType = std::string(parser.get()[http::field::content_type]);
  // A redirect is returned before its body is read, so neither callback runs for it.
  if (answer.status >= 300 && answer.status < 400) {
    answer.location = std::string(parser.get()[http::field::location]);
    co_return answer;
  }
  if (request.started) {
    auto length = parser.content_length();
    request.started(length ? std::optional<std::uint64_t>(*length) : std::nullopt);
  }
  std::size_t seen = 0;
  while (!parser.is_done()) {
    // The deadline is renewed for each read: it limits how long the server may stall, not how long
    // a large body may take in total.
    beast::get_lowest_layer(stream).expires_after(request.timeout);
    co_await http::async_read_some(stream, buffer, parser, asio::use_awaitable);
    const std::size_t now = parser.get().body().size();
    // Reports the growth of the decoded body, so the chunk sizes add up to the final body size. A
    // read that adds no body bytes is not reported.
    if (now > seen && request.chunk) request.chunk(now - seen);
    seen = now;
  }
  answer.body = std::move(parser.get().body());
  co_return answer;
}

// Local objects such as the TLS context and stream stay alive in this coroutine's frame until
// exchange has finished, which is why its result is awaited here.
asio::awaitable<HttpResponse> requestOnce(const Url& url, const HttpRequest& request) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
  if (!url.secure) {
    beast::tcp_stream stream(executor);
    stream.expires_after(request.timeout);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    co_return co_await exchange(stream, url, request);
  }
  ssl::context context(ssl::context::tls_client);
  context.set_default_verify_paths();
  context.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(executor, context);
  // Sends the host name in the TLS handshake, so a server with several names can choose the
  // matching certificate. It must be set before the handshake.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
    throw boost::system::system_error(asio::error::invalid_argument);
  }
  // verify_peer checks the certificate chain; this callback adds the check that the certificate
  // was issued for this host.
  stream.set_verify_callback(ssl::host_name_verification(url.host));
  beast::get_lowest_layer(stream).expires_after(request.timeout);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_return co_await exchange(stream, url, request);
}

}  // namespace

// Takes the request by value so that it lives in the coroutine frame while the inner coroutines
// use references to it.
asio::awaitable<Result<HttpResponse>> httpRequest(HttpRequest request) {
  Result<Url> url = parseUrl(request.url, request.plainHttp);
  if (!url) co_return fail(url.error());
  if (http::string_to_verb(request.method) == http::verb::unknown) co_return fail("unknown method " + request.method);
  try {
    co_return co_await requestOnce(url.value(), request);
  } catch (const boost::system::system_error& error) {
    // The size limit gets its own text because here the server did answer.
    if (error.code() == http::error::body_limit) co_return fail("the answer is larger than allowed");
    co_return fail("the server cannot be reached: " + error.code().message());
  }
}

}  // namespace obx::platform
