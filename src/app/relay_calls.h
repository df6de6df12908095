// Calls to the share relay from asynchronous commands: the unlocked vault's relay session (signing
// in to the cloud first when no session token is held), requests sent with the session headers off
// the core strand, and work hopped back onto the core strand where the engine's state lives.
//
// g++ 12 destroys some temporaries of a co_await expression twice (a lambda argument, the result
// bound in a declaration). Every awaited call here and in its callers therefore takes named
// arguments and assigns its result to a variable declared before it.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "app/engine.h"
#include "core/contacts/v2v_crypto.h"
#include "core/sharing/relay_client.h"
#include "core/sharing/service/v2v_share.h"
#include "platform/application.h"
#include "platform/asio.h"

namespace obx::app::relay_calls {

namespace asio = platform::asio;

template <typename F>
asio::awaitable<std::invoke_result_t<F>> callNow(F fn) {
  co_return fn();
}

// Runs `fn` on the core strand and resumes with its result (exceptions included). The function is a
// parameter of the spawned coroutine, so it lives in that coroutine's frame.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> onCore(platform::Application& app, F fn) {
  auto call = callNow(std::move(fn));
  std::invoke_result_t<F> result{};
  result = co_await asio::co_spawn(app.runtime().coreStrand(), std::move(call), asio::use_awaitable);
  co_return result;
}

struct RelayVault {
  bool ready = false;  // a relay is configured and a vault is unlocked
  std::string base;
  std::string vaultId;
  std::string keyDid;
  std::string token;
};

// The relay's address and the unlocked vault (core strand). Throws "Vault Key DID is not provisioned."
// for a vault without a Key DID.
RelayVault readRelayVault(Engine& engine);
// The same, signed in: the challenge and the verification go over the network, the nonce is signed on
// the strand, and the token is kept in engine memory until the next lock.
asio::awaitable<RelayVault> signedInRelayVault(std::shared_ptr<Engine> engine, platform::Application& app);
// One request with the session headers when the route needs them.
asio::awaitable<core::sharing::RelayAnswer> sendToRelay(RelayVault vault, core::sharing::RelayRequest request);

// A vault-to-vault message through the relay to `recipientKeyDid` (expiry now + 7 days). Without a
// relay (or while locked) it is not delivered and nothing is sent; a relay refusal throws its text.
struct V2vRelayMessage {
  std::string recipientKeyDid;
  std::string messageType;
  core::contacts::V2vCiphertext ciphertext;
  std::string titleHint;
  std::string threadId;
  nlohmann::json envelopeBody = nlohmann::json::object();
};
asio::awaitable<core::sharing::V2vRelayDelivery> deliverV2vViaRelay(std::shared_ptr<Engine> engine,
                                                                    platform::Application& app,
                                                                    V2vRelayMessage message);

}  // namespace obx::app::relay_calls
