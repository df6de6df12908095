#include "host/updater/http_fetch.h"

#include <openssl/ssl.h>

#include <chrono>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace obx::host::updater {

namespace asio = platform::asio;

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr int kMaxRedirects = 5;
constexpr auto kTimeout = std::chrono::seconds(30);

struct Url {
  bool secure = false;
  std::string host;
  std::string port;
  std::string target;
};

Result<Url> parseUrl(std::string_view text) {
  Url url;
  std::string_view rest;
  if (text.rfind("https://", 0) == 0) {
    url.secure = true;
    rest = text.substr(8);
  } else if (text.rfind("http://", 0) == 0) {
    rest = text.substr(7);
  } else {
    return fail("the update address must use https: " + std::string(text));
  }
  const std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  url.target = url.target.substr(0, url.target.find('#'));
  if (url.target.empty() || url.target.front() != '/') url.target = "/" + url.target;
  if (authority.find('@') != std::string_view::npos || authority.empty()) {
    return fail("the update address is not valid: " + std::string(text));
  }
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    url.host = std::string(authority.substr(0, colon));
    url.port = std::string(authority.substr(colon + 1));
  } else {
    url.host = std::string(authority);
    url.port = url.secure ? "443" : "80";
  }
  if (url.host.empty() || url.port.empty() || url.port.find_first_not_of("0123456789") != std::string::npos) {
    return fail("the update address is not valid: " + std::string(text));
  }
  if (!url.secure && url.host != "127.0.0.1" && url.host != "localhost") {
    return fail("the update address must use https: " + std::string(text));
  }
  return url;
}

struct Answer {
  unsigned status = 0;
  std::string location;
  std::string body;
};

template <typename Stream>
asio::awaitable<Result<Answer>> exchange(Stream& stream, const Url& url, std::uint64_t maxBytes,
                                         const FetchProgress& progress) {
  http::request<http::empty_body> request{http::verb::get, url.target, 11};
  const bool defaultPort = url.port == (url.secure ? "443" : "80");
  request.set(http::field::host, defaultPort ? url.host : url.host + ":" + url.port);
  request.set(http::field::user_agent, "obx-vault-updater");
  request.set(http::field::connection, "close");
  beast::get_lowest_layer(stream).expires_after(kTimeout);
  co_await http::async_write(stream, request, asio::use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(maxBytes);
  co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
  Answer answer;
  answer.status = parser.get().result_int();
  if (answer.status >= 300 && answer.status < 400) {
    answer.location = std::string(parser.get()[http::field::location]);
    co_return answer;
  }
  if (answer.status != 200) co_return answer;
  if (progress.started) {
    auto length = parser.content_length();
    progress.started(length ? std::optional<std::uint64_t>(*length) : std::nullopt);
  }
  std::size_t seen = 0;
  while (!parser.is_done()) {
    beast::get_lowest_layer(stream).expires_after(kTimeout);
    co_await http::async_read_some(stream, buffer, parser, asio::use_awaitable);
    const std::size_t now = parser.get().body().size();
    if (now > seen && progress.chunk) progress.chunk(now - seen);
    seen = now;
  }
  answer.body = std::move(parser.get().body());
  co_return answer;
}

asio::awaitable<Result<Answer>> fetchOnce(const Url& url, std::uint64_t maxBytes, const FetchProgress& progress) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
  if (!url.secure) {
    beast::tcp_stream stream(executor);
    stream.expires_after(kTimeout);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    co_return co_await exchange(stream, url, maxBytes, progress);
  }
  ssl::context context(ssl::context::tls_client);
  context.set_default_verify_paths();
  context.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(executor, context);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
    co_return fail("cannot set the TLS server name");
  }
  stream.set_verify_callback(ssl::host_name_verification(url.host));
  beast::get_lowest_layer(stream).expires_after(kTimeout);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_return co_await exchange(stream, url, maxBytes, progress);
}

}  // namespace

asio::awaitable<Result<std::string>> fetch(std::string address, std::uint64_t maxBytes, FetchProgress progress) {
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    Result<Url> url = parseUrl(address);
    if (!url) co_return fail(url.error());
    Result<Answer> answer = fail("");
    try {
      answer = co_await fetchOnce(url.value(), maxBytes, progress);
    } catch (const boost::system::system_error& error) {
      co_return fail("the update server cannot be reached: " + error.code().message());
    }
    if (!answer) co_return fail(answer.error());
    const Answer& got = answer.value();
    if (got.status == 200) co_return got.body;
    if (got.status >= 300 && got.status < 400 && !got.location.empty()) {
      address = got.location;
      continue;
    }
    co_return fail("the update server answered " + std::to_string(got.status));
  }
  co_return fail("the update server redirected too often");
}

}  // namespace obx::host::updater
