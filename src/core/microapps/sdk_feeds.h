// The bridge's feed and contact-profile requests: access rules, paging, the records apps see, and the
// feed-entry push shape. The vault's feeds and the contacts' shared profiles are reached through
// `SdkFeedsPort` and `SdkProfilePort`, which the engine connects to its feeds and profile services.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/microapps/sdk_bridge.h"
#include "core/util/bytes.h"

namespace obx::core::microapps {

class FeedSdkAccessError : public SdkBridgeError {
 public:
  using SdkBridgeError::SdkBridgeError;
};
class ContactProfileSdkAccessError : public SdkBridgeError {
 public:
  using SdkBridgeError::SdkBridgeError;
};

struct SdkFeedRow {
  std::string feedId;
  std::string role;  // "publisher" or "subscriber"
  std::string title;
  std::string publisherKeyDid;
  std::string status;  // "active", "archived", ...
  std::string description;
};

struct SdkFeedEntryRow {
  std::string feedId;
  std::string entryId;
  std::string publisherKeyDid;
  std::int64_t publishedAt = 0;
  std::optional<std::int64_t> readAt;
  std::optional<std::int64_t> pinnedAt;
  std::optional<std::int64_t> revokedAt;
};

struct SdkPublishedEntry {
  std::string entryId;
  std::optional<std::int64_t> publishedAt;  // as stored; nothing when it cannot be read back
};

// The vault's feeds as the bridge needs them.
class SdkFeedsPort {
 public:
  virtual ~SdkFeedsPort() = default;
  virtual std::vector<SdkFeedRow> listFeedsByRole(std::string_view role) = 0;
  virtual std::optional<SdkFeedRow> getFeed(std::string_view feedId) = 0;
  // The vault's key DID (trimmed; nothing when it has none).
  virtual std::optional<std::string> vaultKeyDid() = 0;
  // The status of that subscriber's subscription to the feed, nothing without one.
  virtual std::optional<std::string> subscriptionStatus(std::string_view feedId, std::string_view subscriberKeyDid) = 0;
  // Entries of the feed, newest published first.
  virtual std::vector<SdkFeedEntryRow> listEntries(std::string_view feedId, std::int64_t offset, std::int64_t limit) = 0;
  virtual std::optional<SdkFeedEntryRow> getEntry(std::string_view feedId, std::string_view entryId) = 0;
  // The entry's decrypted application payload.
  virtual Bytes decryptEntry(const SdkFeedEntryRow& entry) = 0;
  // Sets (now) or clears one of readAt / pinnedAt.
  virtual void setEntryRead(std::string_view feedId, std::string_view entryId, std::optional<std::int64_t> readAt) = 0;
  virtual void setEntryPinned(std::string_view feedId, std::string_view entryId,
                              std::optional<std::int64_t> pinnedAt) = 0;
  // Whether the vault key and the vault's signing keys are held.
  virtual bool vaultKeysPresent() = 0;
  virtual bool audienceValid(const Json& audience) = 0;
  virtual SdkPublishedEntry publishEntry(std::string_view feedId, const Bytes& payload,
                                         const std::optional<std::string>& contentType) = 0;
  virtual std::string createFeed(std::string_view title, const Json& audience, std::string_view description) = 0;
  virtual void archiveFeed(std::string_view feedId) = 0;
};

// Contacts' shared profile views.
class SdkProfilePort {
 public:
  virtual ~SdkProfilePort() = default;
  virtual bool featureEnabled() = 0;
  virtual bool vaultKeyPresent() = 0;
  // The payload of the contact's latest profile view snapshot, nothing without one.
  virtual std::optional<Json> loadProfileViewSnapshot(std::string_view contactId) = 0;
};

inline constexpr std::int64_t kSdkFeedPageDefault = 20;
inline constexpr std::int64_t kSdkFeedPageMax = 50;

// The feed request types (FEEDS_LIST ... FEED_ARCHIVE), after the dispatcher's checks. `feeds` null
// answers INTERNAL "Feeds are not available.".
Json handleSdkFeedRequest(SdkFeedsPort* feeds, SdkVaultPort& vault, const std::vector<std::string>& granted,
                          const Json& request, std::int64_t nowMs);
// CONTACT_PROFILE_GET: null, or {fields, issuanceClaims}.
Json handleSdkContactProfileGet(SdkProfilePort* profile, const std::vector<std::string>& granted, const Json& request);

// The FEED_ENTRY_NOTIFY push for a feed-entry event envelope the subscription should see (type,
// entry members and feed filter checked), or nothing. `feedIds` empty: every feed.
std::optional<Json> sdkFeedEntryPush(const Json& envelope, const std::vector<std::string>& feedIds);

}  // namespace obx::core::microapps
