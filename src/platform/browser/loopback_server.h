// The browser-mode server: HTTP/1.1 and WebSocket on 127.0.0.1 only.
//
//   GET <path>                 the program's pages through the WebContentProvider
//   POST /ipc/invoke           {"cmd": <name>, "args": <object>?} -> 200 {"ok": true, "result": <json>}
//                              or 200 {"ok": false, "error": <error value>}
//   POST /ipc/emit             {"event": <name>, "payload": <json>?}, answered like an invoke of
//                              "plugin:event|emit"
//   GET /ipc/events?token=...  WebSocket; each event is one text message {"event": .., "payload": ..}
//
// Every request must carry Host "127.0.0.1:<port>" or "localhost:<port>" and, when it has an Origin,
// the server's own origin ("http://" + Host): else 403. /ipc/* need the launch token (Authorization:
// Bearer for POSTs, the query for the WebSocket), compared in constant time: else 401. A body that is
// not the JSON described gets 400. Rejected requests never reach the bridge. Requests that pass are
// the program's own pages in window "main".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/util/result.h"
#include "platform/asio.h"
#include "platform/command.h"
#include "platform/web_content.h"

namespace obx::platform {

// 32 random bytes as Base64url without padding.
std::string newLaunchToken();

struct LoopbackServerOptions {
  WebContentProvider content;
  std::function<void(InvokeRequest, Responder)> invoke;
  std::string token;
};

class LoopbackServer {
 public:
  LoopbackServer(asio::io_context& io, LoopbackServerOptions options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1 (a free port when none is given) and starts accepting.
  Result<std::uint16_t> listen(std::optional<std::uint16_t> port);
  std::uint16_t port() const;
  const std::string& token() const;

  // Sends the event to every open event socket; returns how many there were.
  std::size_t broadcast(const std::string& event, const nlohmann::json& payload);

  // Stops accepting and closes the event sockets. Idempotent.
  void close();

  struct State;  // shared with the connections; defined in the .cpp

 private:
  std::shared_ptr<State> state_;
};

}  // namespace obx::platform
