// The relay work that other carriers run after their own (a cloud sync pull runs both as its last
// step): the unlocked vault's relay inbox polled as "inbox.pollRelayInboxQuietly" does, failures
// ignored (defined in inbox_commands.cpp); and the share outbox's delivery states refreshed from the
// relay as "sharing.runShareOutboxStatusSync" does, each change published as a vault event with the
// sync-replica origin, or one summary over 32 (defined in share_relay_commands.cpp; never fails).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/engine.h"
#include "platform/application.h"
#include "platform/asio.h"

namespace obx::app {

platform::asio::awaitable<void> pollRelayInboxQuietlyAfterSync(std::shared_ptr<Engine> engine,
                                                               platform::Application& app);
// -> {vaultId, serverTime, correlationId, changes}
platform::asio::awaitable<nlohmann::json> refreshShareOutboxAfterSync(std::shared_ptr<Engine> engine,
                                                                      platform::Application& app,
                                                                      std::string correlationId);

}  // namespace obx::app
