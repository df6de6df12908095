// What every command that talks to the cloud API's relays shares: running a step on the core strand
// from a coroutine, the unlocked vault's relay session (signing in first when no token is held: the
// challenge and the verification go over the network off the strand, the nonce is signed on it) and
// sending one request with the session headers.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "app/engine.h"
#include "app/relay_parts.h"
#include "core/sharing/relay_client.h"
#include "platform/application.h"
#include "platform/asio.h"

namespace obx::app {

template <typename F>
platform::asio::awaitable<std::invoke_result_t<F>> callNow(F fn) {
  co_return fn();
}

// Runs `fn` on the core strand and resumes with its result (exceptions included). The function is a
// parameter of the spawned coroutine, so it lives in that coroutine's frame.
template <typename F>
platform::asio::awaitable<std::invoke_result_t<F>> onCore(platform::Application& app, F fn) {
  auto call = callNow(std::move(fn));
  std::invoke_result_t<F> result{};
  result = co_await platform::asio::co_spawn(app.runtime().coreStrand(), std::move(call),
                                             platform::asio::use_awaitable);
  co_return result;
}

struct RelayVault {
  bool ready = false;  // a base address and an unlocked vault with a Key DID
  std::string base;
  std::string vaultId;
  std::string keyDid;
  std::string token;
};

// g++ 12 destroys some temporaries of a co_await expression twice (a lambda argument, the result
// bound in a declaration). Every awaited call therefore takes named arguments and assigns its result
// to a variable declared before it.

// The unlocked vault's relay session; not `ready` without a base address or while locked.
platform::asio::awaitable<RelayVault> relayVault(std::shared_ptr<Engine> engine, platform::Application& app);
platform::asio::awaitable<core::sharing::RelayAnswer> sendWithSession(RelayVault vault,
                                                                      core::sharing::RelayRequest request);

}  // namespace obx::app
