// The program messages that wait to leave through the share relay: after each relay inbox poll, the
// unlocked vault's unanswered redeems that are due are re-sent (the share outbox's schedule with the
// programs' sealing), then every message that handlers made goes to the relay. Nothing while the vault
// is locked or without a relay; a message the relay refuses is dropped. Defined in programs_commands.cpp.
#pragma once

#include <memory>

#include "app/engine.h"
#include "platform/application.h"
#include "platform/asio.h"

namespace obx::app {

platform::asio::awaitable<void> sendProgramMessagesAfterPoll(std::shared_ptr<Engine> engine, platform::Application& app);

}  // namespace obx::app
