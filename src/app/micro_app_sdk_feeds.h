// The bridge's feeds port over the engine's feeds service: the unlocked vault's feeds, entries,
// subscriptions and keys, read and written on the core strand. Publishing and archiving answer the
// app at once (the entry id and the time the entry is stored with) and then deliver the box to the
// subscribers off the strand, as the feeds commands do; the entry (or the archive) is stored once the
// delivery is done, so a failed delivery stores nothing, as a failed "feeds.publishFeedEntry" does.
#pragma once

#include <memory>

#include "core/microapps/sdk_feeds.h"

namespace obx::platform {
class Application;
}

namespace obx::app {

class Engine;

class MicroAppSdkFeeds : public core::microapps::SdkFeedsPort {
 public:
  explicit MicroAppSdkFeeds(std::weak_ptr<Engine> engine) : engine_(std::move(engine)) {}
  // The running program, for the deliveries; until it is set, publishing and archiving refuse.
  void attach(platform::Application& app) { app_ = &app; }

  std::vector<core::microapps::SdkFeedRow> listFeedsByRole(std::string_view role) override;
  std::optional<core::microapps::SdkFeedRow> getFeed(std::string_view feedId) override;
  std::optional<std::string> vaultKeyDid() override;
  std::optional<std::string> subscriptionStatus(std::string_view feedId, std::string_view subscriberKeyDid) override;
  std::vector<core::microapps::SdkFeedEntryRow> listEntries(std::string_view feedId, std::int64_t offset,
                                                            std::int64_t limit) override;
  std::optional<core::microapps::SdkFeedEntryRow> getEntry(std::string_view feedId, std::string_view entryId) override;
  Bytes decryptEntry(const core::microapps::SdkFeedEntryRow& entry) override;
  void setEntryRead(std::string_view feedId, std::string_view entryId, std::optional<std::int64_t> readAt) override;
  void setEntryPinned(std::string_view feedId, std::string_view entryId, std::optional<std::int64_t> pinnedAt) override;
  bool vaultKeysPresent() override;
  bool audienceValid(const core::microapps::Json& audience) override;
  core::microapps::SdkPublishedEntry publishEntry(std::string_view feedId, const Bytes& payload,
                                                  const std::optional<std::string>& contentType) override;
  std::string createFeed(std::string_view title, const core::microapps::Json& audience,
                         std::string_view description) override;
  void archiveFeed(std::string_view feedId) override;

 private:
  std::shared_ptr<Engine> engine() const;
  platform::Application& app() const;

  std::weak_ptr<Engine> engine_;
  platform::Application* app_ = nullptr;
};

}  // namespace obx::app
