// The relay inbox poll that other carriers run after their own work (a cloud sync pull runs it as its
// last step): the unlocked vault's relay inbox polled as "inbox.pollRelayInboxQuietly" does, failures
// ignored. Defined in inbox_commands.cpp.
#pragma once

#include <memory>

#include "app/engine.h"
#include "platform/application.h"
#include "platform/asio.h"

namespace obx::app {

platform::asio::awaitable<void> pollRelayInboxQuietlyAfterSync(std::shared_ptr<Engine> engine,
                                                               platform::Application& app);

}  // namespace obx::app
