// The network side of feeds, for asynchronous commands: delivering a feed box (to the feed's relay
// channel when the feed relay is configured and the feed has or gets a channel, else to every
// subscriber vault to vault), sending the acknowledgements the inbox's accept left behind, and
// polling the relay channels of the vault's subscriptions. Network steps run off the core strand;
// every engine step runs on it.
//
// g++ 12 destroys some temporaries of a co_await expression twice: every awaited call here takes
// named arguments and assigns its result to a variable declared before it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/engine.h"
#include "core/feeds/feeds_service.h"
#include "platform/application.h"
#include "platform/asio.h"

namespace obx::app {

// "relay_feed" when the relay channel took the box, else "relay_v2v" once every subscriber's message
// was delivered (each built with its link before the first is sent). A failure for one subscriber
// ends the delivery with its error.
platform::asio::awaitable<std::string> deliverFeedBox(std::shared_ptr<Engine> engine, platform::Application& app,
                                                      core::feeds::FeedDelivery delivery, std::string origin);

// Sends one vault-to-vault feed message through the share relay when one is configured (its link
// exists either way); true when the relay took it.
platform::asio::awaitable<bool> deliverFeedWireMessage(std::shared_ptr<Engine> engine, platform::Application& app,
                                                       core::feeds::FeedWireMessage message);

// Before the inbox accepts a feed subscription request: when the feed relay is configured and the
// requested feed of this vault has no relay channel yet, one is made, so the acknowledgement names it.
// Failures are not reported (the subscriber then receives vault to vault).
platform::asio::awaitable<bool> prepareFeedRequestAccept(std::shared_ptr<Engine> engine, platform::Application& app,
                                                         std::string messageId);

// The acknowledgements waiting after an accepted subscription request; failures are left to the link.
platform::asio::awaitable<bool> deliverPendingFeedMessages(std::shared_ptr<Engine> engine, platform::Application& app);

// Every active subscription with a relay channel, oldest first: pages listed from its stored mark,
// items fetched and applied one at a time; the mark rises past what was applied or already held but
// never to an item that failed in this run. A failed listing ends the poll with its error. The
// number of items applied.
platform::asio::awaitable<std::int64_t> pollFeedRelayChannels(std::shared_ptr<Engine> engine,
                                                              platform::Application& app);

}  // namespace obx::app
