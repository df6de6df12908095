// The three feed tables of a vault (`feeds`, `feed_subscriptions`, `feed_entries`), one statement
// per call through the caller's session, so a caller that writes several rows wraps them in one
// transaction. A record carries the columns of its row; the replica batch's records are the same
// columns, so they serve both. A read-back that finds no row after a write fails with the table's
// text; a cell of the wrong type fails with the row reader's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec/replica_batch.h"
#include "core/data/vault_sql_client.h"

namespace obx::core::feeds {

using Feed = codec::ReplicaFeed;
using FeedSubscription = codec::ReplicaFeedSubscription;
using FeedEntry = codec::ReplicaFeedEntry;

inline constexpr const char* kRolePublisher = "publisher";
inline constexpr const char* kRoleSubscriber = "subscriber";
inline constexpr const char* kStatusActive = "active";
inline constexpr const char* kStatusArchived = "archived";
inline constexpr const char* kSubPending = "pending";
inline constexpr const char* kSubActive = "active";
inline constexpr const char* kSubDeclined = "declined";
inline constexpr const char* kSubRevoked = "revoked";
inline constexpr const char* kViaRelayFeed = "relay_feed";
inline constexpr const char* kViaRelayV2v = "relay_v2v";
inline constexpr const char* kViaInBand = "in_band";

inline constexpr const char* kFailedToCreateFeed = "Failed to create feed.";
inline constexpr const char* kFailedToUpsertEntry = "Failed to upsert feed entry.";
inline constexpr const char* kFailedToCreateSubscription = "Failed to create feed subscription.";

nlohmann::json feedToJson(const Feed& feed);
nlohmann::json feedSubscriptionToJson(const FeedSubscription& subscription);
nlohmann::json feedEntryToJson(const FeedEntry& entry);

// ---- feeds --------------------------------------------------------------------------------------
Feed insertFeed(const data::VaultDbSession& s, const Feed& feed);
std::optional<Feed> getFeed(const data::VaultDbSession& s, const std::string& feedId);
std::vector<Feed> listFeedsByRole(const data::VaultDbSession& s, const std::string& role);  // newest update first
struct FeedPatch {
  std::optional<std::string> title;
  std::optional<std::optional<std::string>> description;
  std::optional<std::string> status;
  std::optional<std::optional<std::int64_t>> archivedAt;
  std::optional<std::optional<std::string>> feedRelayChannelId;
  bool empty() const { return !title && !description && !status && !archivedAt && !feedRelayChannelId; }
};
// With an empty patch nothing is written and `updated_at` stays.
std::optional<Feed> updateFeed(const data::VaultDbSession& s, const std::string& feedId, const FeedPatch& patch,
                               std::int64_t updatedAt);
std::vector<Feed> listFeedsUpdatedSince(const data::VaultDbSession& s, std::int64_t watermark);  // oldest first
// Inserts, or replaces every column but `created_at` when the incoming `updated_at` is not older.
// True when the row was written.
bool upsertFeedFromSync(const data::VaultDbSession& s, const Feed& feed);

// ---- entries --------------------------------------------------------------------------------------
// The merge rule: an existing row changes only when the incoming `published_at` is not older or a
// revocation comes with it; then the payload and publisher are taken, `published_at` keeps the
// larger, `revoked_at` and `synced_via` keep the stored value unless one comes, `updated_at` is the
// incoming one, and `read_at`, `pinned_at` and `created_at` are never touched.
FeedEntry upsertFeedEntry(const data::VaultDbSession& s, const FeedEntry& entry);
std::optional<FeedEntry> getFeedEntry(const data::VaultDbSession& s, const std::string& feedId,
                                      const std::string& entryId);
std::vector<FeedEntry> listFeedEntriesByFeed(const data::VaultDbSession& s, const std::string& feedId,
                                             std::int64_t limit = 50, std::int64_t offset = 0);
std::optional<FeedEntry> setFeedEntryRevokedAt(const data::VaultDbSession& s, const std::string& feedId,
                                               const std::string& entryId, std::int64_t revokedAt, std::int64_t now);
struct ReadPinPatch {
  std::optional<std::optional<std::int64_t>> readAt;
  std::optional<std::optional<std::int64_t>> pinnedAt;
};
std::optional<FeedEntry> updateFeedEntryReadPin(const data::VaultDbSession& s, const std::string& feedId,
                                                const std::string& entryId, const ReadPinPatch& patch, std::int64_t now);
std::vector<FeedEntry> listFeedEntriesUpdatedSince(const data::VaultDbSession& s, std::int64_t watermark);
bool upsertFeedEntryReplicaRow(const data::VaultDbSession& s, const FeedEntry& entry);

// ---- subscriptions ---------------------------------------------------------------------------------
// A second row for one feed and subscriber violates the unique constraint (the database's error).
FeedSubscription insertFeedSubscription(const data::VaultDbSession& s, const FeedSubscription& subscription);
std::optional<FeedSubscription> getFeedSubscriptionById(const data::VaultDbSession& s, const std::string& id);
std::optional<FeedSubscription> getFeedSubscriptionByFeedAndSubscriber(const data::VaultDbSession& s,
                                                                       const std::string& feedId,
                                                                       const std::string& subscriberKeyDid);
std::optional<FeedSubscription> getActiveFeedSubscriptionForIngest(const data::VaultDbSession& s,
                                                                   const std::string& feedId,
                                                                   const std::string& subscriberKeyDid,
                                                                   const std::string& publisherKeyDid);
std::vector<FeedSubscription> listActiveSubscriptionsForFeed(const data::VaultDbSession& s, const std::string& feedId);
std::vector<FeedSubscription> listActiveSubscriptionsWithRelayChannel(const data::VaultDbSession& s);
struct SubscriptionPatch {
  std::optional<std::string> status;
  std::optional<std::optional<std::int64_t>> subscribedAt;
  std::optional<std::optional<std::int64_t>> declinedAt;
  std::optional<std::optional<std::int64_t>> revokedAt;
  std::optional<std::optional<std::string>> feedRelayChannelId;
  std::optional<std::optional<std::int64_t>> lastRelayPublishedAt;
};
std::optional<FeedSubscription> updateFeedSubscription(const data::VaultDbSession& s, const std::string& id,
                                                       const SubscriptionPatch& patch, std::int64_t updatedAt);
std::vector<FeedSubscription> listFeedSubscriptionsUpdatedSince(const data::VaultDbSession& s, std::int64_t watermark);
bool upsertFeedSubscriptionReplicaRow(const data::VaultDbSession& s, const FeedSubscription& subscription);

}  // namespace obx::core::feeds
