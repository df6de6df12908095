// The LAN sync host: a small HTTP server on every IPv4 interface through which another device of the
// same vault pairs, pulls the vault's changes and pushes its own. The server knows nothing of vaults,
// keys or batches: it checks the hosting session, the pairing code and the bearer tokens, and hands
// every vault operation to the engine as a bridge request ("lan-sync-bridge-request" on the bridge's
// event hub, answered through `answerLanSyncBridgeRequest`).
//
// `LanSyncState` is the one shared state of the commands, the router and the bridge. Each field has a
// lock of its own, taken one at a time and never held across a wait, except `server`: a stop holds it
// for its whole run, including the wait for the server task, and takes the others one after another
// inside it. It is therefore a lock a coroutine awaits (AsyncMutex) rather than one that blocks a
// pool thread; whenever two locks are held, `server` is the outer one.
//
//   POST   /sync/lan/v1/handshake  hosting session and pairing code; 200 {serverSignature, sessionToken}
//   GET    /sync/lan/v1/batch      bearer token; ?sinceWatermark=<u64>; 200 the sealed pull envelope
//   PUT    /sync/lan/v1/batch      bearer token; the sealed push envelope; 200 the merge result
//   DELETE /sync/lan/v1/session    bearer token; 204, then the whole hosting stops
//
// Reading a request is bounded: its head and body must arrive within `readTimeout` (a stalled client
// cannot hold up a stop), bodies to 2 MiB, and a push whose bearer token checks out to 32 MiB (a
// joining device splits larger pushes into several envelopes of about 2 MiB).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/asio.h"

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "core/util/result.h"
#include "platform/events.h"

namespace obx::host::lan_sync {

namespace asio = platform::asio;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint16_t kDefaultPort = 3847;
inline constexpr std::chrono::seconds kHostSessionLifetime{600};
inline constexpr std::chrono::seconds kClientSessionLifetime{600};
inline constexpr std::uint64_t kMaxBodyBytes = 2 * 1024 * 1024;
inline constexpr std::uint64_t kMaxAuthorizedPushBytes = 32 * 1024 * 1024;
inline constexpr const char* kFallbackAddress = "127.0.0.1";
inline constexpr const char* kRouteProbeAddress = "8.8.8.8";
inline constexpr const char* kBridgeRequestEvent = "lan-sync-bridge-request";
inline constexpr const char* kEnvelopeMediaType = "application/vnd.obx.lan-sync-envelope+json";
inline constexpr const char* kLogTarget = "app_lib::lan_sync::server";

// A lock that a coroutine awaits without blocking its thread; waiters are served in order.
class AsyncMutex {
 public:
  asio::awaitable<void> lock();
  bool tryLock();
  void unlock();

 private:
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// Holds an AsyncMutex until it goes out of scope.
class AsyncLock {
 public:
  static asio::awaitable<AsyncLock> acquire(AsyncMutex& mutex);
  AsyncLock(AsyncLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&&) = delete;
  ~AsyncLock() {
    if (mutex_) mutex_->unlock();
  }

 private:
  explicit AsyncLock(AsyncMutex* mutex) : mutex_(mutex) {}
  AsyncMutex* mutex_;
};

struct LanSyncHostSession {
  std::string sessionId;
  std::optional<std::string> pairingCode;
  Clock::time_point expiresAt;
};

struct LanSyncSessionRecord {
  std::string sessionId;
  std::string token;
  Clock::time_point expiresAt;
};

// Emits one event to the application's listeners; the failure text when it cannot.
using LanSyncEmitter = std::function<Result<void>(const std::string& event, const Json& payload)>;

struct LanSyncBridgeAnswer {
  std::optional<Json> result;
  std::optional<std::string> error;
};

class ServerTask;  // the running server: its listener, connections and shutdown (lan_sync_server.cpp)

struct LanSyncServerHandle {
  std::shared_ptr<ServerTask> task;
};

struct LanSyncOptions {
  // Where the server listens; every IPv4 interface in the program, loopback in tests.
  std::string bindAddress = "0.0.0.0";
  std::uint16_t defaultPort = kDefaultPort;
  std::chrono::milliseconds bridgeTimeout{30'000};
  std::chrono::milliseconds readTimeout{30'000};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wallNow = [] { return std::chrono::system_clock::now(); };
  // The LAN address for the base URL (detectLanAddress in the program).
  std::function<std::optional<std::string>()> detectAddress;
  // Warning records of the server (target kLogTarget); standard error when unset.
  std::function<void(const std::string&)> warn;
};

struct PendingBridgeRequest;

class LanSyncState {
 public:
  explicit LanSyncState(LanSyncOptions options = {});

  const LanSyncOptions& options() const { return options_; }

  std::mutex pendingMutex;
  std::map<std::string, std::shared_ptr<PendingBridgeRequest>> pendingRequests;

  std::mutex appMutex;
  std::optional<LanSyncEmitter> appHandle;

  AsyncMutex serverMutex;
  std::optional<LanSyncServerHandle> server;

  std::mutex hostSessionMutex;
  std::optional<LanSyncHostSession> hostSession;

  std::mutex sessionsMutex;
  std::map<std::string, LanSyncSessionRecord> sessions;

  std::mutex baseUrlMutex;
  std::optional<std::string> httpBaseUrl;

  std::mutex portMutex;
  std::optional<std::uint16_t> port;

  void warn(const std::string& message) const;

 private:
  LanSyncOptions options_;
};

// The event hub on which bridge requests reach the engine in process (managed state of the program).
struct LanSyncBridgeHub {
  platform::EventHub events;
};

// --- state and commands ---------------------------------------------------------------------------

// The route probe: a UDP socket "connected" to a public address (nothing is sent) tells which local
// IPv4 address the system would use; none for IPv6, loopback or any failure.
std::optional<std::string> detectLanAddress();
// 32 bytes of the CSPRNG in standard Base64 with padding (44 characters).
std::string randomTokenB64();
// A random version-4 UUID in lowercase hyphenated form.
std::string randomRequestId();

// {httpBaseUrl, port}, or "sessionId is required." / "Failed to bind LAN sync port {port}: {reason}".
asio::awaitable<Result<Json>> startLanSyncServer(std::shared_ptr<LanSyncState> state, asio::io_context& io,
                                                 std::string sessionId, std::optional<std::string> pairingCode,
                                                 std::optional<std::uint16_t> port, LanSyncEmitter emitter);
// Stops and waits for the server task, then clears every field but the pending requests. Never fails.
asio::awaitable<void> stopLanSyncServer(std::shared_ptr<LanSyncState> state);
// {running, httpBaseUrl, port, sessionId, expiresAtMs, ttlRemainingMs}, always all six.
asio::awaitable<Json> lanSyncServerStatus(std::shared_ptr<LanSyncState> state);
// [address] or [].
Json lanSyncLanAddresses(const LanSyncState& state);

// --- bridge ----------------------------------------------------------------------------------------

// Emits the request and waits (holding no lock) for its one answer, at most the bridge timeout.
asio::awaitable<Result<Json>> bridgeRequest(std::shared_ptr<LanSyncState> state, std::string op, Json payload);
// Delivers an answer; "Unknown LAN sync bridge request." when the id is not pending.
Result<void> answerLanSyncBridgeRequest(LanSyncState& state, const std::string& requestId, LanSyncBridgeAnswer answer);

// --- HTTP ------------------------------------------------------------------------------------------

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// What a request's head allows before its body is read: an answer at once, or the body limit.
struct HeadDecision {
  std::optional<Response> answer;
  std::uint64_t bodyLimit = kMaxBodyBytes;
};
HeadDecision inspectLanSyncRequestHead(LanSyncState& state, const Request& head);
// The answer to a request whose body was read within its limit (`bodyTooLarge` when it was not).
// `stopServer` runs the end-session stop as a task of its own.
asio::awaitable<Response> routeLanSyncRequest(std::shared_ptr<LanSyncState> state, Request request,
                                              bool bodyTooLarge, std::function<void()> stopServer);
// The caller's session record, or nothing (401).
std::optional<LanSyncSessionRecord> authorizeSession(LanSyncState& state, const Request& request);

// Runs the server on a bound acceptor until `shutdown`, then drains: no new connections, idle ones
// closed, requests in progress finished. (Created by startLanSyncServer.)
std::shared_ptr<ServerTask> runLanSyncServer(std::shared_ptr<LanSyncState> state, asio::io_context& io,
                                             asio::ip::tcp::acceptor acceptor);
void requestShutdown(const std::shared_ptr<ServerTask>& task);
// Connections in the middle of a request (for tests and diagnostics).
std::size_t busyConnections(const std::shared_ptr<ServerTask>& task);
asio::awaitable<void> waitForServerEnd(std::shared_ptr<ServerTask> task);

}  // namespace obx::host::lan_sync

namespace obx::platform {
class CommandTable;
}

namespace obx::host::lan_sync {

// lan_sync_start_server, lan_sync_stop_server, lan_sync_server_status, lan_sync_get_lan_addresses and
// lan_sync_bridge_response, over the managed LanSyncState and LanSyncBridgeHub.
void addLanSyncCommands(platform::CommandTable& table);

}  // namespace obx::host::lan_sync
