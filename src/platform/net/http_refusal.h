// Sends a refusal and ends the connection: the answer goes with "Connection: close", our side stops
// sending, and what the client still sends is read for a moment (at most a second and a MiB), so the
// client reads the answer rather than a reset.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/asio.h"

namespace obx::platform {

inline asio::awaitable<void> sendRefusalAndLinger(boost::beast::tcp_stream& stream,
                                                  boost::beast::http::response<boost::beast::http::string_body> response) {
  constexpr auto kLingerTime = std::chrono::seconds(1);
  constexpr std::size_t kLingerBytes = 1024 * 1024;
  response.keep_alive(false);
  boost::beast::error_code error;
  co_await boost::beast::http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, error);
  stream.expires_after(kLingerTime);
  std::array<char, 16 * 1024> drain;
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(drain), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    drained += n;
  }
}

}  // namespace obx::platform
