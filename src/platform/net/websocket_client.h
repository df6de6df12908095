// A WebSocket client for text frames: "wss:" with the system's certificate store and host name checks,
// "ws:" only to the loopback address (as the HTTP client). The handlers run on the given executor;
// `send` and `close` belong there too. A connection that fails or drops calls `onClose` once; after
// `close` no handler is called again. Connecting is bounded by `connectTimeout`; an open socket waits
// for frames as long as the peer keeps it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/util/result.h"
#include "platform/asio.h"

namespace obx::platform {

struct WebSocketHandlers {
  std::function<void()> onOpen;
  std::function<void(std::string text)> onText;
  std::function<void()> onClose;
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  virtual void send(std::string text) = 0;
  virtual void close() = 0;
};

// Refused at once ("http_address_refused") for an address that is neither wss: nor ws: to loopback.
Result<std::shared_ptr<WebSocketConnection>> openWebSocket(
    asio::any_io_executor executor, const std::string& url, WebSocketHandlers handlers,
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(15));

}  // namespace obx::platform
