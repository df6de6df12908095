/*
 * Runs the life cycle of the LAN sync server around one shared LanSyncState. A start first
 * performs a full stop, then binds, launches the server task and publishes the session, base URL
 * and port, which the status call later copies out. The server handle is guarded by a coroutine
 * mutex because a stop keeps it locked while awaiting the task's end. The session, URL, port and
 * emitter fields sit behind plain mutexes, which are not held across a suspension.
 */
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "core/util/encoding.h"
#include "host/lan_sync/lan_sync.h"

namespace obx::host::lan_sync {

using tcp = asio::ip::tcp;

// --- AsyncMutex -----------------------------------------------------------------------------------

asio::awaitable<void> AsyncMutex::lock() {
  // The awaiting coroutine resumes only once it owns the lock, either at once or when unlock()
  // hands it over.
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        // A completion handler can be move-only, while the queued callback must be copyable to fit
        // a std::function, so the handler lives behind a shared pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [shared] {
          // Posting to the handler's own executor keeps the waiter from running inside the
          // unlock() call of another coroutine.
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared] { (*shared)(); });
        };
        {
          std::lock_guard guard(mutex_);
          if (locked_) {
            waiters_.push_back(std::move(resume));
            return;
          }
          locked_ = true;
        }
        resume();
      },
      asio::use_awaitable);
}

bool AsyncMutex::tryLock() {
  std::lock_guard guard(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  // During a handover locked_ stays true, so neither tryLock() nor a new lock() can get in ahead
  // of the waiter, and waiters are served in arrival order. The callback runs after the guard is
  // released.
  std::function<void()> next;
  {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock passes straight to the next waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

asio::awaitable<AsyncLock> AsyncLock::acquire(AsyncMutex& mutex) {
  co_await mutex.lock();
  co_return AsyncLock(&mutex);
}

// --- state ----------------------------------------------------------------------------------------

LanSyncState::LanSyncState(LanSyncOptions options) : options_(std::move(options)) {
  // Filling in the default here lets later code call detectAddress without checking that it is
  // set.
  if (!options_.detectAddress) options_.detectAddress = detectLanAddress;
}

void LanSyncState::warn(const std::string& message) const {
  if (options_.warn) {
    options_.warn(message);
  } else {
    std::cerr << "WARN " << kLogTarget << ": " << message << std::endl;
  }
}

std::optional<std::string> detectLanAddress() {
  boost::system::error_code error;
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  socket.open(asio::ip::udp::v4(), error);
  if (error) return std::nullopt;
  socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), error);
  if (error) return std::nullopt;
  // Connecting a UDP socket sends nothing: the system only picks the route and the local address.
  socket.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4(kRouteProbeAddress), 80), error);
  if (error) return std::nullopt;
  const auto local = socket.local_endpoint(error);
  if (error || !local.address().is_v4()) return std::nullopt;
  const auto bytes = local.address().to_v4().to_bytes();
  // A loopback or unspecified address would be no use to another device, so it counts as no
  // address found.
  if (bytes[0] == 127 || local.address().is_unspecified()) return std::nullopt;
  return local.address().to_string();
}

std::string randomTokenB64() {
  Bytes bytes(32);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system random generator failed");
  }
  std::string token = util::base64Encode(bytes);
  // The raw bytes are wiped before the buffer is freed, so only the encoded token leaves this
  // function.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

std::string randomRequestId() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("the system random generator failed");
  // These two lines set the version 4 and variant bits of a random UUID: a byte 0xff becomes 0x4f
  // in b[6] and 0xbf in b[8].
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminator make 37.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

namespace {

// The value comes in by reference so that it is read under the lock; the returned copy is complete
// before the guard is released.
template <typename T>
T copyUnder(std::mutex& mutex, const T& value) {
  std::lock_guard guard(mutex);
  return value;
}

template <typename T, typename V>
void setUnder(std::mutex& mutex, T& field, V value) {
  std::lock_guard guard(mutex);
  field = std::move(value);
}

}  // namespace

asio::awaitable<Result<Json>> startLanSyncServer(std::shared_ptr<LanSyncState> state, asio::io_context& io,
                                                 std::string sessionId, std::optional<std::string> pairingCode,
                                                 std::optional<std::uint16_t> port, LanSyncEmitter emitter) {
  // A blank id is refused before the stop, so a server that is already running survives this
  // error. A bind failure comes after the stop, when the earlier server is gone.
  if (util::trimJsWhiteSpace(sessionId).empty()) co_return fail("sessionId is required.");
  // The stop has to come first: it clears appHandle, which would otherwise lose the new emitter,
  // and it ends the old server, which may hold the same port.
  co_await stopLanSyncServer(state);
  setUnder(state->appMutex, state->appHandle, std::optional<LanSyncEmitter>(std::move(emitter)));

  const std::string address = state->options().detectAddress().value_or(kFallbackAddress);
  const std::uint16_t chosenPort = port.value_or(state->options().defaultPort);

  boost::system::error_code error;
  tcp::acceptor acceptor(asio::make_strand(io));
  // Each step runs only if those before it succeeded, so the message carries the first error. An
  // unparsable bind address is reported this way too.
  const tcp::endpoint endpoint(asio::ip::make_address_v4(state->options().bindAddress, error), chosenPort);
  if (!error) acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    co_return fail("Failed to bind LAN sync port " + std::to_string(chosenPort) + ": " + error.message());
  }

  auto task = runLanSyncServer(state, io, std::move(acceptor));
  const std::string baseUrl = "http://" + address + ":" + std::to_string(chosenPort);
  {
    AsyncLock lock = co_await AsyncLock::acquire(state->serverMutex);
    state->server = LanSyncServerHandle{task};
  }
  setUnder(state->hostSessionMutex, state->hostSession,
           std::optional<LanSyncHostSession>(
               LanSyncHostSession{sessionId, std::move(pairingCode), state->options().now() + kHostSessionLifetime}));
  setUnder(state->baseUrlMutex, state->httpBaseUrl, std::optional<std::string>(baseUrl));
  setUnder(state->portMutex, state->port, std::optional<std::uint16_t>(chosenPort));
  co_return Json{{"httpBaseUrl", baseUrl}, {"port", chosenPort}};
}

asio::awaitable<void> stopLanSyncServer(std::shared_ptr<LanSyncState> state) {
  AsyncLock lock = co_await AsyncLock::acquire(state->serverMutex);
  // Emptying the slot means that a second stop, once it gets the mutex, finds no handle and only
  // clears fields. The mutex is held to the end of the function, so status calls and the
  // publishing of a new handle wait until the shutdown is complete.
  std::optional<LanSyncServerHandle> handle = std::exchange(state->server, std::nullopt);
  if (handle) {
    std::shared_ptr<ServerTask> task = std::move(handle->task);
    handle.reset();
    requestShutdown(task);
    co_await waitForServerEnd(task);
  }
  setUnder(state->hostSessionMutex, state->hostSession, std::optional<LanSyncHostSession>());
  {
    std::lock_guard guard(state->sessionsMutex);
    state->sessions.clear();
  }
  setUnder(state->baseUrlMutex, state->httpBaseUrl, std::optional<std::string>());
  setUnder(state->portMutex, state->port, std::optional<std::uint16_t>());
  setUnder(state->appMutex, state->appHandle, std::optional<LanSyncEmitter>());
}

asio::awaitable<Json> lanSyncServerStatus(std::shared_ptr<LanSyncState> state) {
  bool running = false;
  {
    AsyncLock lock = co_await AsyncLock::acquire(state->serverMutex);
    running = state->server.has_value();
  }
  auto session = copyUnder(state->hostSessionMutex, state->hostSession);
  const auto baseUrl = copyUnder(state->baseUrlMutex, state->httpBaseUrl);
  const auto port = copyUnder(state->portMutex, state->port);
  const auto now = state->options().now();
  // Only the local copy is dropped; the stored session stays. A session whose expiry equals the
  // current time already counts as expired.
  if (session && session->expiresAt <= now) session.reset();

  Json status{{"running", running},
              {"httpBaseUrl", baseUrl ? Json(*baseUrl) : Json(nullptr)},
              {"port", port ? Json(*port) : Json(nullptr)},
              {"sessionId", nullptr},
              {"expiresAtMs", nullptr},
              {"ttlRemainingMs", nullptr}};
  if (session) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(session->expiresAt - now).count();
    const auto wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(state->options().wallNow().time_since_epoch()).count();
    status["sessionId"] = session->sessionId;
    // Expiry is kept on the now() clock, so the remaining time is added to the wall clock: wall
    // 1000000 and remaining 5000 give 1005000. A wall clock before the epoch yields 0.
    status["expiresAtMs"] = wall < 0 ? 0 : wall + remaining;
    status["ttlRemainingMs"] = remaining;
  }
  co_return status;
}

// Yields one address or an empty array; unlike a start, it does not substitute the fallback
// address.
Json lanSyncLanAddresses(const LanSyncState& state) {
  Json list = Json::array();
  if (auto address = state.options().detectAddress()) list.push_back(*address);
  return list;
}

}  // namespace obx::host::lan_sync
