// Both sides of a feed over one vault database. The publisher creates a feed with its audience and
// content key, accepts or declines subscription requests, publishes entries and archives the feed;
// the subscriber asks a publisher contact for a feed, takes the acknowledgement that carries the
// content key, and applies what the publisher sends (entries, revocations, key rotations, archive
// notices, subscription revocations), received as inbox messages or fetched from a relay channel.
//
// Nothing here waits on the network. A delivery is built whole first (every vault-to-vault message
// with its universal link, so a message too large for the wire frame fails before anything leaves)
// and handed back to the carrier, which posts it to the relay channel or the share relay and then
// asks the service to record the outcome. Writes check the writer role first, write their rows in
// one transaction, and publish their events after it commits. Refusals are `core::Error` with the
// system's English text (the inbox's handler errors carry their inbox code).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec/artifacts.h"
#include "core/contacts/service/v2v_lookup.h"
#include "core/contacts/v2v_crypto.h"
#include "core/data/vault_sql_client.h"
#include "core/events/bus.h"
#include "core/events/writer.h"
#include "core/feeds/feed_keys.h"
#include "core/feeds/feed_repositories.h"
#include "core/feeds/feed_wire.h"
#include "core/keys/key_derivation.h"
#include "core/keys/vault_did.h"
#include "core/sharing/service/v2v_share.h"
#include "core/sync/sync_recorder.h"
#include "core/vaults/vault_meta_store.h"

namespace obx::core::feeds {

inline constexpr const char* kApplied = "applied";
inline constexpr const char* kSkipped = "skipped";
inline constexpr const char* kSubscriptionInactiveCode = "feed_subscription_inactive";

struct AudienceMember {
  std::string contactId;
  std::string primaryDid;
  std::string remotePeerDid;
};

// One vault-to-vault feed message, built whole: the inbox message, its link and what the relay
// delivery needs.
struct FeedWireMessage {
  std::string contactId;
  std::string deepLinkUrl;
  sharing::V2vInboxMessage message;
  std::string recipientDid;
  std::string recipientHint;
  contacts::V2vCiphertext ciphertext;
  std::string messageType;
  std::string titleHint;
  std::string threadId;
  nlohmann::json envelopePayload;
};

// A signed feed box for every subscriber of a feed (an entry or the archive notice).
struct FeedDelivery {
  std::string vaultId;
  std::string feedId;
  std::string feedTitle;
  std::string messageType;  // feed_entry_v1 or feed_archive_v1
  std::string entryId;      // the entry id, or the feed id for the archive
  std::int64_t publishedAt = 0;
  Bytes box;
  nlohmann::json envelopePayload;
  std::string summary;
  std::optional<std::string> relayChannelId;
};

struct PreparedEntry {
  FeedDelivery delivery;
  FeedEntry entry;
};

struct SubscribeRequest {
  FeedWireMessage message;
  std::string feedId;
  std::string publisherKeyDid;
  std::string contactId;
};

struct FeedsDeps {
  data::VaultSqlClient& sql;
  vaults::VaultMetaStore& meta;
  events::VaultEventBus& bus;
  const events::WriterElection& writer;
  const sync::SyncRecorder& sync;
  FeedContentKeys& keys;
  std::function<std::int64_t()> now;      // events::nowMs when empty
  std::function<std::string()> newId;     // events::newUuidV4 when empty
  // Turns an "unverified" contact "verified" (the contacts service's change); empty: nothing.
  std::function<void(const std::string& vaultId, const std::string& contactId)> markContactVerified;
  // Whether the feed relay is configured (its base address is not empty).
  std::function<bool()> relayConfigured;
};

class FeedsService {
 public:
  explicit FeedsService(FeedsDeps deps);

  FeedContentKeys& keys() { return deps_.keys; }
  // Every key this service holds in memory: the content key cache and this vault's peer agreement
  // keys unwrapped for received messages. The session's teardown calls it at every lock.
  void forgetKeys();
  std::size_t heldAgreementKeys() const { return inboundKeys_.size(); }

  // ---- publisher ------------------------------------------------------------------------------
  Feed createFeed(const std::string& vaultId, const keys::AesKey& vaultKey, const std::string& publisherKeyDid,
                  const std::string& title, const nlohmann::json& audience,
                  const std::optional<std::string>& description);
  // Checks, the new entry and its box; nothing is stored until `finishPublish`.
  PreparedEntry preparePublish(const std::string& vaultId, const keys::AesKey& vaultKey, const std::string& feedId,
                               ByteView plaintext, const keys::VaultKeyDidKeys* senderKeys,
                               const std::optional<std::string>& contentType);
  FeedEntry finishPublish(const std::string& vaultId, const PreparedEntry& prepared, const std::string& syncedVia);
  FeedDelivery prepareArchive(const std::string& vaultId, const std::string& feedId,
                              const keys::VaultKeyDidKeys* senderKeys);
  void finishArchive(const std::string& vaultId, const FeedDelivery& delivery);
  // The messages of a delivery for every active subscriber that is a saved contact, oldest first,
  // each built with its link before any is sent.
  std::vector<FeedWireMessage> subscriberMessages(const keys::AesKey& vaultKey, const keys::VaultKeyDidKeys* senderKeys,
                                                  const FeedDelivery& delivery, const std::string& origin);
  // Records a relay channel made for a publisher feed (the row and the channel record).
  void recordRelayChannel(const std::string& vaultId, const std::string& feedId, const std::string& channelId);
  // The relay channel a publisher feed has, if any.
  std::optional<std::string> relayChannelOf(const std::string& vaultId, const std::string& feedId);

  std::vector<AudienceMember> resolveAudience(const data::VaultDbSession& s, const nlohmann::json& audience);
  // The acknowledgement for the subscriber, with the subscription made active; `relayChannelId`
  // the feed's channel when it has one.
  FeedWireMessage acceptFeedSubscribeRequest(const std::string& vaultId, const keys::AesKey& vaultKey,
                                             const std::string& feedId, const std::string& subscriberKeyDid,
                                             const std::string& threadId, const keys::VaultKeyDidKeys* senderKeys,
                                             const std::string& origin);
  void declineFeedSubscribeRequest(const std::string& vaultId, const std::string& feedId,
                                   const std::string& subscriberKeyDid, const std::string& threadId);

  // ---- subscriber -------------------------------------------------------------------------------
  SubscribeRequest prepareSubscribeRequest(const std::string& vaultId, const keys::AesKey& vaultKey,
                                           const std::string& publisherContactId, const std::string& feedId,
                                           const std::string& feedTitle, const keys::VaultKeyDidKeys* senderKeys,
                                           const std::string& origin);
  // The pending row, when none exists for the feed and this vault.
  void recordSubscribeRequest(const std::string& vaultId, const SubscribeRequest& request);

  // ---- inbox handlers ---------------------------------------------------------------------------
  // The user accepted or declined a received request, or accepted an acknowledgement.
  FeedWireMessage handleFeedSubscribeRequest(const std::string& vaultId, const keys::AesKey& vaultKey,
                                             const std::optional<std::string>& senderDid, const nlohmann::json& envelope,
                                             const keys::VaultKeyDidKeys* senderKeys, const std::string& origin);
  void declineFeedSubscribeRequestMessage(const std::string& vaultId, const keys::AesKey& vaultKey,
                                          const std::optional<std::string>& senderDid, const nlohmann::json& envelope);
  FeedSubscription handleFeedSubscribeAck(const std::string& vaultId, const keys::AesKey& vaultKey,
                                          const std::optional<std::string>& senderDid, const nlohmann::json& envelope);
  // The five auto-applied types: "applied" or "skipped", or a refusal.
  std::string applyFeedEntry(const std::string& vaultId, const keys::AesKey& vaultKey,
                             const std::optional<std::string>& senderDid, const nlohmann::json& envelope,
                             const std::string& syncedVia = kViaInBand);
  std::string applyFeedEntryRevoke(const std::string& vaultId, const keys::AesKey& vaultKey,
                                   const std::optional<std::string>& senderDid, const nlohmann::json& envelope);
  std::string applyFeedKeyRotation(const std::string& vaultId, const keys::AesKey& vaultKey,
                                   const std::optional<std::string>& senderDid, const nlohmann::json& envelope);
  std::string applyFeedArchive(const std::string& vaultId, const keys::AesKey& vaultKey,
                               const std::optional<std::string>& senderDid, const nlohmann::json& envelope);
  std::string applyFeedSubscriptionRevoke(const std::string& vaultId, const keys::AesKey& vaultKey,
                                          const std::optional<std::string>& senderDid, const nlohmann::json& envelope);

  // ---- relay channels (subscriber side) --------------------------------------------------------
  // The active subscriptions with a channel, oldest first; each channel's record is written.
  std::vector<FeedSubscription> relayPollTargets(const std::string& vaultId);
  // Whether a listed item is already held (an entry stored with a `publishedAt` not older).
  bool relayItemHeld(const std::string& vaultId, const FeedRelayItem& item, const std::string& feedId);
  // Applies one fetched posting: "applied" or "skipped", or a refusal.
  std::string applyRelayPosting(const std::string& vaultId, const keys::AesKey& vaultKey,
                                const std::string& publisherKeyDid, ByteView box, const std::string& artifactKind);
  void storeRelayMark(const std::string& vaultId, const std::string& subscriptionId, std::int64_t mark);

  // ---- reading --------------------------------------------------------------------------------
  std::vector<Feed> listFeeds(const std::string& vaultId, const std::string& role);
  std::vector<FeedEntry> listEntries(const std::string& vaultId, const std::string& feedId, std::int64_t limit,
                                     std::int64_t offset);
  Bytes decryptEntry(const std::string& vaultId, const keys::AesKey& vaultKey, const std::string& feedId,
                     const std::string& entryId);

 private:
  std::int64_t now() const;
  std::string newId() const;
  FeedWireMessage buildWireMessage(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                   const keys::VaultKeyDidKeys* senderKeys, const std::string& messageType,
                                   ByteView box, const std::string& contactId, const std::string& titleHint,
                                   const std::string& summary, nlohmann::json envelopePayload,
                                   std::optional<std::string> threadId, const std::string& origin);
  std::string ownKeyDid(const std::string& vaultId) const;
  // The writes of a checked entry, revocation or archive notice, however it arrived: kApplied, or
  // kSkipped when what is stored is as new.
  std::string storeReceivedEntry(const data::VaultDbSession& s, const std::string& vaultId,
                                 const codec::FeedEntryArtifact& artifact, const std::string& syncedVia);
  std::string storeEntryRevoke(const data::VaultDbSession& s, const std::string& vaultId,
                               const codec::FeedEntryRevokeArtifact& artifact);
  std::string storeFeedArchive(const data::VaultDbSession& s, const std::string& vaultId,
                               const codec::FeedArchiveArtifact& artifact);

  FeedsDeps deps_;
  contacts::InboundAgreeKeyCache inboundKeys_;
};

}  // namespace obx::core::feeds
