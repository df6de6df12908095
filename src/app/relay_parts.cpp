/*
 * Holds the relay's address choice, the session tokens per vault and the HTTP exchange. Tokens
 * live in one map guarded by a mutex, while sending is static and touches no shared state, so no
 * lock is held while a request waits on the network.
 */
#include "app/relay_parts.h"

#include <cstdlib>

#include "host/config.h"
#include "platform/net/http_client.h"

namespace obx::app {

std::optional<std::string> RelayParts::baseUrl() const {
  if (const char* override = std::getenv(kTestBaseVariable); override && *override) {
    // An override that is not loopback is ignored, and the built address below applies.
    if (platform::isLoopbackHttpUrl(override)) return std::string(override);
  }
  const std::string& built = host::buildSettings().publicApiUrl;
  if (built.empty()) return std::nullopt;
  return built;
}

std::optional<std::string> RelayParts::sessionToken(const std::string& vaultId) const {
  std::lock_guard lock(mutex_);
  const auto it = tokens_.find(vaultId);
  if (it == tokens_.end()) return std::nullopt;
  // Returns a copy made under the lock, so a concurrent drop cannot invalidate it.
  return it->second;
}

void RelayParts::setSessionToken(const std::string& vaultId, std::string token) {
  std::lock_guard lock(mutex_);
  tokens_[vaultId] = std::move(token);
}

void RelayParts::dropSessionTokens() {
  std::lock_guard lock(mutex_);
  tokens_.clear();
}

platform::asio::awaitable<core::sharing::RelayAnswer> RelayParts::send(std::string base,
                                                                        core::sharing::RelayRequest request) {
  platform::HttpRequest http;
  http.method = request.method;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // With trailing slashes stripped, a base ending in "/api//" and a path "/x" join as "/api/x".
  http.url = base + request.path;
  http.headers = request.headers;
  http.body = request.body;
  http.timeout = std::chrono::seconds(20);
  auto answer = co_await platform::httpRequest(std::move(http));
  // Only a missing answer throws; HTTP error statuses go back for the caller's parser to judge.
  if (!answer) throw core::Error(core::sharing::kRelayUnavailableCode, "Could not reach the share relay.");
  co_return core::sharing::RelayAnswer{answer.value().status, std::move(answer.value().body)};
}

}  // namespace obx::app
