// The engine's side of the share relay: the relay's base address (the build's public API address;
// for tests, a loopback address given at run time in OBX_TEST_PUBLIC_API_URL, honoured only when it
// points at this machine), the cloud session token of each vault (engine memory only, dropped by every
// lock), and the transport that sends one relay request with the program's HTTP client, awaited by
// asynchronous commands off the core strand.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/sharing/relay_client.h"
#include "core/sharing/service/share_outbox.h"
#include "platform/asio.h"

namespace obx::app {

class RelayParts {
 public:
  static constexpr const char* kTestBaseVariable = "OBX_TEST_PUBLIC_API_URL";

  // Without one, every relay feature answers that it is unavailable and sends nothing.
  std::optional<std::string> baseUrl() const;

  std::optional<std::string> sessionToken(const std::string& vaultId) const;
  void setSessionToken(const std::string& vaultId, std::string token);
  void dropSessionTokens();

  // The share outbox's relay status refresh, shared by its command and cloud sync's pulls, so that the
  // 30-second rule per share holds for both (for the life of the program).
  const std::shared_ptr<core::sharing::ShareOutboxStatusSync>& outboxStatusSync() const { return outboxStatusSync_; }

  // Whether a vault is registered with cloud sync, as hosted share links need it; cloud sync's
  // commands install the check, and without one no vault is registered.
  using CloudRelayReadyCheck = std::function<platform::asio::awaitable<bool>(std::string vaultId)>;
  void setCloudRelayReadyCheck(CloudRelayReadyCheck check) { cloudRelayReady_ = std::move(check); }
  const CloudRelayReadyCheck& cloudRelayReadyCheck() const { return cloudRelayReady_; }

  // One request to `base`; a request that got no answer throws "relay_unavailable".
  static platform::asio::awaitable<core::sharing::RelayAnswer> send(std::string base,
                                                                     core::sharing::RelayRequest request);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> tokens_;
  CloudRelayReadyCheck cloudRelayReady_;
  std::shared_ptr<core::sharing::ShareOutboxStatusSync> outboxStatusSync_ =
      std::make_shared<core::sharing::ShareOutboxStatusSync>();
};

}  // namespace obx::app
