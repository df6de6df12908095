// The change-notice channel of cloud sync: while the vault's runtime runs, one socket to the service,
// which announces that the vault's outbox changed; a burst of notices becomes one pull 400 ms after
// the last. Connection failures are never shown: they only schedule reconnects after 1, 2, 4, 8, 16,
// then 30 s; an open socket or the network coming back starts again at 1 s.
//
// The client is event driven and runs on one executor (the core strand). Its timers, its socket and
// the sign-in that gives the socket's address are ports, so tests drive it with a fake clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/sync/cloud_api.h"

namespace obx::core::sync {

inline constexpr std::int64_t kCloudNoticeDebounceMs = 400;
inline constexpr std::int64_t kCloudReconnectInitialMs = 1'000;
inline constexpr std::int64_t kCloudReconnectMaxMs = 30'000;

// Runs `fn` after `delayMs` unless the returned operation cancels it first.
using CloudTimerCancel = std::function<void()>;
using CloudScheduler = std::function<CloudTimerCancel(std::int64_t delayMs, std::function<void()> fn)>;

class CloudNoticeSocket {
 public:
  virtual ~CloudNoticeSocket() = default;
  virtual void send(std::string text) = 0;
  // Closes without calling the handlers again.
  virtual void close() = 0;
};

struct CloudNoticeSocketHandlers {
  std::function<void()> onOpen;
  std::function<void(std::string text)> onText;
  std::function<void()> onClose;  // also after a failed connect
};

struct CloudNoticePorts {
  // The runtime's predicate (vault unlocked), the service configured and cloud sync on.
  std::function<bool()> shouldRun;
  // Whether this engine writes the vault now.
  std::function<bool()> isWriter;
  // The socket's address once a session token is held (signing in when none is): `done` with the
  // address, or with nothing on a failure. May complete later, on the same executor.
  std::function<void(std::function<void(std::optional<std::string> url)> done)> prepare;
  // A socket to `url`; null when it cannot be made.
  std::function<std::unique_ptr<CloudNoticeSocket>(const std::string& url, CloudNoticeSocketHandlers handlers)> open;
  std::function<std::string()> deviceId;
  // The notice-driven pull (its failures are the engine's to record).
  std::function<void(const CloudChangeNotice& notice)> pull;
  CloudScheduler schedule;
};

class CloudNoticeClient : public std::enable_shared_from_this<CloudNoticeClient> {
 public:
  explicit CloudNoticeClient(CloudNoticePorts ports) : ports_(std::move(ports)) {}
  ~CloudNoticeClient();

  void start();
  // The network came back: when the predicate holds, the delay returns to 1 s and a connect runs now.
  void online();
  void stop();

  bool stopped() const { return stopped_; }
  bool connected() const { return open_; }
  std::int64_t reconnectDelayMs() const { return delayMs_; }
  std::int64_t lastRevision() const { return lastRevision_; }

 private:
  void connect();
  void scheduleReconnect();
  void onText(std::uint64_t generation, const std::string& text);
  void onClose(std::uint64_t generation);
  void dropSocket();

  CloudNoticePorts ports_;
  std::unique_ptr<CloudNoticeSocket> socket_;
  std::uint64_t generation_ = 0;  // of the socket; handlers of an older one do nothing
  bool open_ = false;
  bool connecting_ = false;
  bool stopped_ = false;
  std::int64_t delayMs_ = kCloudReconnectInitialMs;
  std::int64_t lastRevision_ = -1;
  CloudTimerCancel reconnectTimer_;
  CloudTimerCancel noticeTimer_;
};

}  // namespace obx::core::sync
