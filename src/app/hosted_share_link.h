// The hosted share link of one record, as the share relay commands make it: the relay's limits, the
// record's files uploaded when included, the sealed share created on the relay, and the outbox entry
// with its event and activity record. Shared by "sharing.createHostedShareLink" and the share sheet's
// link command, which decides first whether a link needs hosting at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/engine.h"
#include "core/sharing/share_box.h"
#include "core/sharing/share_package.h"
#include "platform/application.h"
#include "platform/asio.h"

namespace obx::app {

struct HostedLinkArgs {
  std::string itemId;
  std::vector<std::string> fieldMask;
  core::sharing::KeyDelivery delivery = core::sharing::KeyDelivery::Passphrase;
  std::optional<std::string> passphrase;
  std::string origin;
  std::optional<int64_t> maxViews;
  std::optional<int64_t> ttlDays;
  std::vector<core::sharing::InlineAttachment> attachments;
  bool includeStoredAttachments = false;
};

// {deepLinkUrl, shareId, expiresAt, sharePackage, outboxId, fragmentKeyBase64Url}; throws core::Error.
platform::asio::awaitable<nlohmann::json> createHostedShareLinkOnRelay(std::shared_ptr<Engine> engine,
                                                                       platform::Application& app,
                                                                       HostedLinkArgs args);

}  // namespace obx::app
