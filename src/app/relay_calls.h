// Calls to the share relay from asynchronous commands, on the relay session of relay_session.h: the
// vault-to-vault delivery through the relay.
//
// g++ 12 destroys some temporaries of a co_await expression twice (a lambda argument, the result
// bound in a declaration). Every awaited call here and in its callers therefore takes named
// arguments and assigns its result to a variable declared before it.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "app/engine.h"
#include "app/relay_session.h"
#include "core/contacts/v2v_crypto.h"
#include "core/sharing/relay_client.h"
#include "core/sharing/service/v2v_share.h"
#include "platform/application.h"
#include "platform/asio.h"

namespace obx::app::relay_calls {

namespace asio = platform::asio;

// The relay session of relay_session.h under the names this file's callers use.
using app::onCore;
using app::RelayVault;
inline asio::awaitable<RelayVault> signedInRelayVault(std::shared_ptr<Engine> engine, platform::Application& app) {
  return relayVault(std::move(engine), app);
}
inline asio::awaitable<core::sharing::RelayAnswer> sendToRelay(RelayVault vault, core::sharing::RelayRequest request) {
  return sendWithSession(std::move(vault), std::move(request));
}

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
