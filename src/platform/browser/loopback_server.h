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
// not the JSON described (or is nested deeper than the bounded parse allows) gets 400. Rejected
// requests never reach the bridge. Requests that pass are the program's own pages in window "main".
//
// Any local process can connect, so every resource a connection holds is bounded (LoopbackLimits):
// connections beyond the cap push out the one that has waited longest for a request (refused with 503
// when none waits), a request head must arrive whole within a short time, a head over the limit gets
// 431 and a body over the limit 413 before it is read, a bad chunk 400. Accepting backs off while the
// process is out of descriptors. An event socket whose page stops reading is dropped once its queue
// holds more than the byte bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/util/result.h"
#include "platform/asio.h"
#include "platform/command.h"
#include "platform/micro_app_assets.h"
#include "platform/web_content.h"

namespace obx::platform {

// 32 random bytes as Base64url without padding.
std::string newLaunchToken();

struct LoopbackLimits {
  // HTTP connections open at once (a page's browser uses about six per host).
  std::size_t maxConnections = 256;
  // Event sockets open at once; a new one closes the oldest beyond it.
  std::size_t maxEventSockets = 32;
  // To receive a whole request head, from the connection or from its first byte after a keep-alive wait.
  std::chrono::milliseconds headTimeout{10'000};
  // Keep-alive wait for the next request, and the time to read a body or write an answer.
  std::chrono::milliseconds idleTimeout{60'000};
  std::size_t maxHeaderBytes = 16 * 1024;
  // Bodies of /ipc/* requests. The largest a page sends: a 10 MiB CSV file as one JSON string, which
  // doubles where every character is a quote or a line break (20 MiB), and a 10 MiB attachment as
  // Base64 (13.4 MiB), each with the rest of the command around it.
  std::uint64_t maxBodyBytes = 21ull * 1024 * 1024;
  // Bodies of any other request (pages are only read).
  std::uint64_t maxPageBodyBytes = 16 * 1024;
  // Events waiting for one event socket; past it the socket is dropped.
  std::size_t maxQueuedEventBytes = 16 * 1024 * 1024;
};

struct LoopbackServerOptions {
  WebContentProvider content;
  // GET kMicroAppAssetRoute... for micro-app frames: the one route that admits `Origin: null` (a
  // sandboxed frame's); no token (a frame has none). None answers 404.
  MicroAppAssetProvider microAppAssets;
  std::function<void(InvokeRequest, Responder)> invoke;
  std::string token;
  LoopbackLimits limits;
  // The last page with an event channel closed it (its page went away); on a worker thread.
  std::function<void()> onPageGone;
};

// What the server holds at a moment, for tests and the stress program.
struct LoopbackStats {
  std::size_t connections = 0;       // HTTP connections (event sockets not included)
  std::size_t eventSockets = 0;
  std::size_t queuedEventBytes = 0;  // over every event socket
  std::uint64_t acceptPauses = 0;    // back-offs after the process ran out of descriptors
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

  LoopbackStats stats() const;

  struct State;  // shared with the connections; defined in the .cpp

 private:
  std::shared_ptr<State> state_;
};

}  // namespace obx::platform
