/*
 * Sends one vault-to-vault message through the share relay. It obtains the vault's relay session,
 * builds the share request stamped with the current time, sends it, and turns the parsed answer
 * into a delivery record.
 */
#include "app/relay_calls.h"

#include "core/crypto/keys.h"
#include "core/events/clock_and_ids.h"
#include "core/util/encoding.h"

namespace obx::app::relay_calls {

namespace sharing = core::sharing;

asio::awaitable<sharing::V2vRelayDelivery> deliverV2vViaRelay(std::shared_ptr<Engine> engine,
                                                              platform::Application& app, V2vRelayMessage message) {
  sharing::V2vRelayDelivery delivery;
  RelayVault vault;
  vault = co_await signedInRelayVault(engine, app);
  // Not ready means locked or no relay address; the untouched default record then reports no
  // delivery.
  if (!vault.ready) co_return delivery;
  sharing::RelayRequest request =
      sharing::v2vRelayShareRequest(message.recipientKeyDid, message.messageType, message.ciphertext,
                                    message.titleHint, message.threadId, message.envelopeBody, core::events::nowMs());
  sharing::RelayAnswer answer;
  answer = co_await sendToRelay(vault, std::move(request));
  // A refusal arrives here as an ordinary answer, so parsing must come before the delivered flag
  // is set.
  const sharing::CreatedRelayShare created = sharing::parseCreatedRelayShare(answer);
  delivery.deliveredViaRelay = true;
  delivery.relayShareId = created.shareId;
  delivery.relayExpiresAt = created.expiresAt;
  co_return delivery;
}

}  // namespace obx::app::relay_calls
