/*
 * Runs both sides of a vault's feeds: publishing, archiving and answering subscribers for feeds it
 * owns, asking to join the feeds of others, and reading stored entries back. Publishing, archiving
 * and subscribing are split in two, so that delivery can happen in between: a prepare call builds
 * and signs the material, and a finish or record call then writes the rows. Accepting a subscriber
 * is the exception, since it builds its message and writes the row in one call. Messages to
 * contacts all pass through buildWireMessage, which encrypts a signed box for one recipient. Row
 * changes and their sync record share one transaction.
 */
#include "core/feeds/feeds_service.h"

#include "core/codec/artifacts.h"
#include "core/contacts/service/contact_store.h"
#include "core/contacts/service/peer_connection_store.h"
#include "core/contacts/service/v2v_lookup.h"
#include "core/events/emitters.h"
#include "core/events/clock_and_ids.h"
#include "core/util/encoding.h"

namespace obx::core::feeds {
namespace {


constexpr const char* kPublisherFeedNotFound = "Publisher feed not found.";
constexpr const char* kFeedIsArchived = "Feed is archived.";
constexpr const char* kPublisherKeyMissing = "Feed content key not available.";
constexpr const char* kContactNotFound = "Contact not found.";
constexpr const char* kAudienceInvalid = "Feed audience is invalid.";
constexpr const char* kNotInAudience = "Subscriber is not in feed audience.";
constexpr const char* kSubscriberBlocked = "Subscriber contact is blocked.";
constexpr const char* kPublisherContactMissing = "Publisher contact not found or missing Key DID.";
constexpr const char* kSigningKeysNotLoaded = "Vault signing keys are not loaded. Unlock again and retry.";

// The short form of a feed for events. Description, audience and relay channel are left out, so a
// listener that needs them has to read the feed itself.
Json feedEventJson(const Feed& f) {
  return Json{{"feedId", f.feedId}, {"role", f.role}, {"publisherKeyDid", f.publisherKeyDid},
              {"title", f.title},   {"status", f.status}, {"updatedAt", f.updatedAt}};
}

// The key and its DID are checked together because callers sign with the one and name the other in
// artifacts and boxes. Once this has returned, `senderKeys` may be dereferenced. The result refers
// into the caller's object, which must outlive its use.
const crypto::PrivateKey& requireSigningKey(const keys::VaultKeyDidKeys* keys) {
  if (!keys || !keys->signPrivateKey || keys->keyDid.empty()) throw Error("signing_keys_not_loaded", kSigningKeysNotLoaded);
  return *keys->signPrivateKey;
}

// A feed this vault merely subscribes to gives the same error as an unknown id. Archived feeds are
// refused too, so publishing, archiving again, accepting and declining all stop here once a feed
// is archived.
Feed requirePublisherFeed(const data::VaultDbSession& s, const std::string& feedId) {
  auto feed = getFeed(s, feedId);
  if (!feed || feed->role != kRolePublisher) throw Error("feed_not_found", kPublisherFeedNotFound);
  if (feed->status == kStatusArchived) throw Error("feed_archived", kFeedIsArchived);
  return *feed;
}

}  // namespace

FeedsService::FeedsService(FeedsDeps deps) : deps_(std::move(deps)) {}

// A clock or id source set in the dependencies takes precedence. A replacement for `newId` must
// still give UUIDs, because thread ids are packed into artifacts as 16 bytes.
std::int64_t FeedsService::now() const { return deps_.now ? deps_.now() : events::nowMs(); }
std::string FeedsService::newId() const { return deps_.newId ? deps_.newId() : events::newUuidV4(); }

// Keys are held in memory in two places, the key store's cache and `inboundKeys_`. Both must be
// emptied together, or one would outlive the call.
void FeedsService::forgetKeys() {
  deps_.keys.clearCache();
  inboundKeys_.clear();
}

// Gives an empty string when the section is missing, is not an object or has no text `keyDid`.
// Callers cannot tell these cases apart.
std::string FeedsService::ownKeyDid(const std::string& vaultId) const {
  // The Key DID's own section: one row, not the whole metadata.
  const auto did = deps_.meta.getMetaSection(vaultId, "did");
  if (!did || !did->is_object()) return "";
  const auto it = did->find("keyDid");
  return it != did->end() && it->is_string() ? it->get<std::string>() : "";
}

// ---- publisher ----------------------------------------------------------------------------------

Feed FeedsService::createFeed(const std::string& vaultId, const keys::AesKey& vaultKey,
                              const std::string& publisherKeyDid, const std::string& title, const Json& audience,
                              const std::optional<std::string>& description) {
  // Comes before the key and the row are stored, so a vault that refuses writes gains neither.
  deps_.writer.assertWritable(vaultId);
  // The columns are made from the parsed audience, not from the raw input.
  // acceptFeedSubscribeRequest later turns the same columns back into an audience.
  const auto parsed = vaults::parseFeedAudience(audience);
  if (!parsed) throw Error("feed_audience_invalid", kAudienceInvalid);
  const Json columns = vaults::feedAudienceToColumns(*parsed);
  Feed feed;
  feed.feedId = newId();
  feed.role = kRolePublisher;
  feed.publisherKeyDid = publisherKeyDid;
  feed.title = title;
  feed.description = description;
  feed.audienceMode = columns.value("audienceMode", std::string("all_verified"));
  // The tags column stays unset unless there is text for it, and it is later read back as JSON
  // null.
  if (columns.contains("audienceTagsJson") && columns["audienceTagsJson"].is_string())
    feed.audienceTagsJson = columns["audienceTagsJson"].get<std::string>();
  feed.schemaVersion = 1;
  feed.status = kStatusActive;
  // One clock reading serves both fields, so a new feed starts with equal times.
  feed.createdAt = feed.updatedAt = now();
  const auto key = generateFeedContentKey();
  // The key is stored before the row, so a feed that exists already has its content key. In the
  // other order, a failure in between would leave a feed that cannot encrypt entries.
  deps_.keys.store(vaultId, feed.feedId, kRolePublisher, vaultKey, key);
  Feed stored;
  auto s = deps_.sql.openVaultDb(vaultId);
  s.withTransaction([&] {
    stored = insertFeed(s, feed);
    // Recorded inside the transaction so that the row and its sync record belong to the same
    // commit.
    deps_.sync.recordChange(s, vaultId);
  });
  // An insert that throws skips both the cache and the event, so listeners hear only of feeds that
  // were stored.
  deps_.keys.cache(vaultId, feed.feedId, key);
  events::emitFeedCreated(deps_.bus, vaultId, feedEventJson(stored));
  return stored;
}

// Builds the row and the delivery for one entry but stores neither; finishPublish writes the row.
// The payload is encrypted once, and that same text goes into the row, the artifact and the
// envelope.
PreparedEntry FeedsService::preparePublish(const std::string& vaultId, const keys::AesKey& vaultKey,
                                           const std::string& feedId, ByteView plaintext,
                                           const keys::VaultKeyDidKeys* senderKeys,
                                           const std::optional<std::string>& contentType) {
  deps_.writer.assertWritable(vaultId);
  const auto& signer = requireSigningKey(senderKeys);
  auto s = deps_.sql.openVaultDb(vaultId);
  const Feed feed = requirePublisherFeed(s, feedId);
  const auto key = deps_.keys.load(vaultId, feedId, kRolePublisher, vaultKey);
  if (!key) throw Error(kFeedKeyUnavailableCode, kPublisherKeyMissing);
  deps_.keys.cache(vaultId, feedId, *key);

  PreparedEntry out;
  FeedEntry& entry = out.entry;
  entry.feedId = feedId;
  entry.entryId = newId();
  entry.publisherKeyDid = feed.publisherKeyDid;
  // This single reading becomes the row's three times, the signed time and the delivery's time.
  // Reading the clock again for any of them could make the row disagree with what was signed.
  entry.publishedAt = now();
  // Each call draws a fresh IV, so encrypting the same plaintext again would give a different text
  // that the signature below does not cover.
  entry.encryptedPayload = encryptFeedEntryPayload(*key, plaintext);
  entry.createdAt = entry.updatedAt = entry.publishedAt;

  codec::FeedEntryArtifact artifact;
  artifact.feedId = feedId;
  artifact.entryId = entry.entryId;
  // The artifact names the DID of the keys that sign it, taken from `senderKeys` and not from the
  // feed row.
  artifact.publisherKeyDid = senderKeys->keyDid;
  artifact.encryptedPayload = entry.encryptedPayload;
  artifact.publishedAt = static_cast<std::uint64_t>(entry.publishedAt);
  artifact.contentType = contentType;
  // This signature covers the entry's ids, payload and time and travels inside the artifact. The
  // box around it gets a signature of its own, so the artifact has to be complete before it is
  // sealed.
  artifact.signature = signFeedText(
      signer, codec::feedEntrySigningString(feedId, entry.entryId, entry.encryptedPayload, artifact.publishedAt));

  FeedDelivery& d = out.delivery;
  d.vaultId = vaultId;
  d.feedId = feedId;
  d.feedTitle = feed.title;
  d.messageType = kFeedEntry;
  d.entryId = entry.entryId;
  d.publishedAt = entry.publishedAt;
  d.box = sealFeedBox(codec::kBoxPayloadFeedEntry, codec::encodeFeedEntryArtifact(artifact), signer, senderKeys->keyDid);
  // The entry's fields as plain JSON members next to the box. The signature is blank here because
  // the real one is in the artifact, and the vault-to-vault texts are added for each recipient by
  // buildWireMessage.
  d.envelopePayload = Json{{"feedId", feedId},
                           {"entryId", entry.entryId},
                           {"publisherKeyDid", feed.publisherKeyDid},
                           {"encryptedPayload", entry.encryptedPayload},
                           {"publishedAt", entry.publishedAt},
                           {"signature", ""}};
  d.summary = "Feed entry";
  d.relayChannelId = feed.feedRelayChannelId;
  return out;
}

// Stores a prepared entry, adding only how it was synced. Its ids and times were fixed in
// preparePublish, so calling again with the same value hands the same entry to the upsert.
FeedEntry FeedsService::finishPublish(const std::string& vaultId, const PreparedEntry& prepared,
                                      const std::string& syncedVia) {
  deps_.writer.assertWritable(vaultId);
  FeedEntry entry = prepared.entry;
  entry.syncedVia = syncedVia;
  auto s = deps_.sql.openVaultDb(vaultId);
  FeedEntry stored;
  s.withTransaction([&] {
    stored = upsertFeedEntry(s, entry);
    deps_.sync.recordChange(s, vaultId);
  });
  // Built from the stored row after the transaction, so the event reports what was written and is
  // not sent when the write throws. The encrypted payload is not part of it.
  events::emitFeedEntryPublished(deps_.bus, vaultId,
                                 Json{{"feedId", stored.feedId},
                                      {"entryId", stored.entryId},
                                      {"publisherKeyDid", stored.publisherKeyDid},
                                      {"publishedAt", stored.publishedAt},
                                      {"updatedAt", stored.updatedAt}});
  return stored;
}

// Signs the archive notice and leaves the feed active. The status changes in finishArchive, so a
// notice that is never finished does not close the feed.
FeedDelivery FeedsService::prepareArchive(const std::string& vaultId, const std::string& feedId,
                                          const keys::VaultKeyDidKeys* senderKeys) {
  deps_.writer.assertWritable(vaultId);
  const auto& signer = requireSigningKey(senderKeys);
  auto s = deps_.sql.openVaultDb(vaultId);
  const Feed feed = requirePublisherFeed(s, feedId);
  const std::int64_t archivedAt = now();
  // The signature starts empty and is filled on the next line, because the signing string reads
  // the time from the artifact itself.
  codec::FeedArchiveArtifact artifact{feedId, senderKeys->keyDid, static_cast<std::uint64_t>(archivedAt), ""};
  artifact.signature = signFeedText(signer, codec::feedArchiveSigningString(feedId, artifact.archivedAt));
  FeedDelivery d;
  d.vaultId = vaultId;
  d.feedId = feedId;
  d.feedTitle = feed.title;
  d.messageType = kFeedArchive;
  // An archive notice has no entry, so the feed's id takes that place. subscriberMessages uses the
  // field as the thread id, which puts a feed's archive notices in one thread.
  d.entryId = feedId;
  // Holds the archive time for this message type; finishArchive reads it back from here.
  d.publishedAt = archivedAt;
  d.box = sealFeedBox(codec::kBoxPayloadFeedArchive, codec::encodeFeedArchiveArtifact(artifact), signer,
                      senderKeys->keyDid);
  d.envelopePayload = Json{{"feedId", feedId}, {"publisherKeyDid", feed.publisherKeyDid}, {"archivedAt", archivedAt}};
  d.summary = "Feed archived";
  d.relayChannelId = feed.feedRelayChannelId;
  return d;
}

void FeedsService::finishArchive(const std::string& vaultId, const FeedDelivery& delivery) {
  deps_.writer.assertWritable(vaultId);
  auto s = deps_.sql.openVaultDb(vaultId);
  s.withTransaction([&] {
    FeedPatch patch;
    patch.status = std::string(kStatusArchived);
    // Taken from the delivery and not from the clock, so the row keeps the same time that was
    // signed and sent. The row's update time is read afresh and may be later.
    patch.archivedAt = std::optional<std::int64_t>(delivery.publishedAt);
    updateFeed(s, delivery.feedId, patch, now());
    deps_.sync.recordChange(s, vaultId);
  });
}

// Turns one signed box into a message for one contact: it finds the contact, resolves the keys for
// that pair, encrypts the box, adds the ciphertext to the envelope and builds the inbox message
// and its link. `senderKeys` is dereferenced without a check here, so callers run
// requireSigningKey first.
FeedWireMessage FeedsService::buildWireMessage(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                               const keys::VaultKeyDidKeys* senderKeys, const std::string& messageType,
                                               ByteView box, const std::string& contactId,
                                               const std::string& titleHint, const std::string& summary,
                                               Json envelopePayload, std::optional<std::string> threadId,
                                               const std::string& origin) {
  const auto contact = contacts::getSecureContactById(s, contactId);
  if (!contact) throw Error("contact_not_found", kContactNotFound);
  const contacts::OutboundV2vCrypto crypto = contacts::resolveOutboundV2vCrypto(s, vaultKey, contactId, senderKeys);
  FeedWireMessage out;
  out.contactId = contactId;
  // An envelope that already carries the vault-to-vault texts keeps them, and `box` is then not
  // used. Otherwise the box is wrapped as JSON text and encrypted for this contact.
  if (auto given = contacts::v2vCiphertextFromJson(envelopePayload)) {
    out.ciphertext = std::move(*given);
  } else {
    out.ciphertext = contacts::encryptV2vPayload(crypto.senderPeerAgreePrivateKey, crypto.recipientPeerDoc,
                                                 feedWrapperText(box));
  }
  // Only an absent thread id is replaced by a new one; an empty text that was passed in would be
  // kept.
  out.threadId = threadId ? *threadId : newId();
  // The envelope is moved from here, so it must not be read after this line. The check for given
  // texts above has to come first.
  out.envelopePayload = sharing::withV2vTexts(std::move(envelopePayload), out.ciphertext);
  out.messageType = messageType;
  out.titleHint = titleHint;
  out.recipientDid = crypto.recipientDid;
  out.recipientHint = contact->displayName;
  out.message = sharing::buildV2vInboxMessage(out.threadId, messageType, senderKeys->keyDid, crypto.recipientDid,
                                              titleHint, summary, out.envelopePayload);
  // The link holds the wire frame's size check: a message too large fails here, before delivery.
  out.deepLinkUrl = sharing::inboxMessageLinkUrl(out.message, origin);
  return out;
}

// Makes one message for each active subscription. The signed box is the same for all of them,
// while the encryption around it is done for each recipient's own keys.
std::vector<FeedWireMessage> FeedsService::subscriberMessages(const keys::AesKey& vaultKey,
                                                              const keys::VaultKeyDidKeys* senderKeys,
                                                              const FeedDelivery& delivery, const std::string& origin) {
  // Called only for its check, since the returned key is not needed: the box is already signed,
  // but buildWireMessage dereferences `senderKeys`.
  requireSigningKey(senderKeys);
  auto s = deps_.sql.openVaultDb(delivery.vaultId);
  std::vector<FeedWireMessage> out;
  for (const auto& subscription : listActiveSubscriptionsForFeed(s, delivery.feedId)) {
    const auto contact = contacts::getSecureContactByPrimaryDid(s, subscription.subscriberKeyDid);
    if (!contact) continue;  // a subscriber who is no longer a saved contact is passed over
    // The envelope is copied for each subscriber, so one recipient's ciphertext cannot end up in
    // the next message. The entry id serves as thread id, giving the messages about one entry the
    // same thread.
    out.push_back(buildWireMessage(s, vaultKey, senderKeys, delivery.messageType, delivery.box, contact->id,
                                   delivery.feedTitle, delivery.summary, delivery.envelopePayload, delivery.entryId,
                                   origin));
  }
  return out;
}

// Keeps the channel id in two places, the feed row and a metadata record of its own. The row is
// what relayChannelOf and the prepare calls read.
void FeedsService::recordRelayChannel(const std::string& vaultId, const std::string& feedId,
                                      const std::string& channelId) {
  auto s = deps_.sql.openVaultDb(vaultId);
  s.withTransaction([&] {
    FeedPatch patch;
    patch.feedRelayChannelId = std::optional<std::string>(channelId);
    updateFeed(s, feedId, patch, now());
    deps_.sync.recordChange(s, vaultId);
  });
  // Written after the row's transaction has ended, so it is not undone along with it.
  deps_.meta.upsertMetaSectionRaw(vaultId, vaults::feedRelayChannelMetaKey(feedId),
                                  feedRelayChannelRecordValue(channelId));
}

// An unknown feed, a feed without a channel and an empty channel id all give nothing, so a caller
// needs just one test.
std::optional<std::string> FeedsService::relayChannelOf(const std::string& vaultId, const std::string& feedId) {
  auto s = deps_.sql.openVaultDb(vaultId);
  const auto feed = getFeed(s, feedId);
  if (!feed || !feed->feedRelayChannelId || feed->feedRelayChannelId->empty()) return std::nullopt;
  return feed->feedRelayChannelId;
}

// Works in two steps: the mode picks the candidates, then one filter keeps those a key can be
// wrapped for. `audience` must be in parsed form, because the tagged branch reads `audienceTags`
// without checking that it is there.
std::vector<AudienceMember> FeedsService::resolveAudience(const data::VaultDbSession& s, const Json& audience) {
  std::vector<contacts::SecureContact> candidates;
  if (audience.value("mode", "") == "tagged") {
    contacts::ContactTagFilter filter;
    for (const auto& tag : audience["audienceTags"]) filter.tagIds.push_back(tag.get<std::string>());
    // One shared tag is enough: with tags a and b chosen, a contact that has only b is a
    // candidate.
    filter.tagMatch = "any";
    for (auto& c : contacts::listSecureContacts(s, filter))
      if (c.trustState != contacts::kTrustBlocked) candidates.push_back(std::move(c));
  } else {
    candidates = contacts::listShareableSecureContacts(s);
  }
  std::vector<AudienceMember> out;
  for (const auto& c : candidates) {
    // Applies to both modes, so a tag alone does not admit an unverified contact. The DID test
    // also guards the dereference below.
    if (c.trustState != contacts::kTrustVerified || !c.primaryDid) continue;
    const auto connection = contacts::findPeerConnectionByContactId(s, c.id);
    // Wrapping the content key needs the recipient's peer identity, so a contact whose connection
    // has no remote peer DID yet is left out.
    if (!connection || !connection->remotePeerDid || connection->remotePeerDid->empty()) continue;
    out.push_back({c.id, *c.primaryDid, *connection->remotePeerDid});
  }
  return out;
}

// Admits one subscriber and returns the acknowledgement that carries the content key wrapped for
// them. All checks and the whole message come before the write, so a missing key or a message that
// cannot be built leaves no active subscription behind.
FeedWireMessage FeedsService::acceptFeedSubscribeRequest(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                         const std::string& feedId, const std::string& subscriberKeyDid,
                                                         const std::string& threadId,
                                                         const keys::VaultKeyDidKeys* senderKeys,
                                                         const std::string& origin) {
  deps_.writer.assertWritable(vaultId);
  requireSigningKey(senderKeys);
  auto s = deps_.sql.openVaultDb(vaultId);
  const Feed feed = requirePublisherFeed(s, feedId);
  // The audience is worked out now from the stored columns, so changes to tags or trust since the
  // feed was created count. An unset column is passed as JSON null, not as empty text.
  const auto audience = vaults::feedAudienceFromColumns(
      feed.audienceMode ? Json(*feed.audienceMode) : Json(nullptr),
      feed.audienceTagsJson ? Json(*feed.audienceTagsJson) : Json(nullptr));
  if (!audience) throw Error("feed_audience_invalid", kAudienceInvalid);
  std::optional<AudienceMember> member;
  // There is no early exit, so if two contacts share the DID the last one is used.
  for (auto& m : resolveAudience(s, *audience))
    if (m.primaryDid == subscriberKeyDid) member = std::move(m);
  if (!member) {
    // Runs only after the audience has refused the DID, to give a blocked contact its own error.
    // An unknown DID gets the general one.
    const auto contact = contacts::getSecureContactByPrimaryDid(s, subscriberKeyDid);
    if (contact && contact->trustState == contacts::kTrustBlocked) throw Error("contact_blocked", kSubscriberBlocked);
    throw Error("feed_not_in_audience", kNotInAudience);
  }
  const auto key = deps_.keys.load(vaultId, feedId, kRolePublisher, vaultKey);
  if (!key) throw Error(kFeedKeyUnavailableCode, kPublisherKeyMissing);
  const contacts::OutboundV2vCrypto crypto =
      contacts::resolveOutboundV2vCrypto(s, vaultKey, member->contactId, senderKeys);
  // The feed's content key is the same for its subscribers; only this wrapping is particular to
  // the contact.
  const std::string wrapped = wrapFeedContentKey(crypto.senderPeerAgreePrivateKey, crypto.recipientPeerDoc, *key);
  // The same time goes into the artifact, the envelope and the subscription row.
  const std::int64_t at = now();

  codec::FeedSubscribeAckArtifact ack{feedId, feed.publisherKeyDid, wrapped, threadId,
                                      static_cast<std::uint64_t>(at), feed.feedRelayChannelId};
  const Bytes box = sealFeedBox(codec::kBoxPayloadFeedSubscribeAck, codec::encodeFeedSubscribeAckArtifact(ack),
                                *senderKeys->signPrivateKey, senderKeys->keyDid);
  Json payload{{"feedId", feedId},
               {"publisherKeyDid", feed.publisherKeyDid},
               {"wrappedContentKey", wrapped},
               {"threadId", threadId},
               {"createdAt", at}};
  // Without a channel the member is left out altogether, not sent as null.
  if (feed.feedRelayChannelId) payload["feedRelayChannelId"] = *feed.feedRelayChannelId;
  FeedWireMessage message = buildWireMessage(s, vaultKey, senderKeys, kFeedSubscribeAck, box, member->contactId,
                                             feed.title, "Feed subscription accepted", payload, threadId, origin);

  s.withTransaction([&] {
    // A subscriber who was declined, revoked or accepted before has their existing row made active
    // again, so no second row is added for the same feed and subscriber.
    if (const auto existing = getFeedSubscriptionByFeedAndSubscriber(s, feedId, subscriberKeyDid)) {
      SubscriptionPatch patch;
      patch.status = std::string(kSubActive);
      patch.subscribedAt = std::optional<std::int64_t>(at);
      // A subscriber who is accepted again must not keep the time of an earlier decline or
      // revocation, so both are assigned empty values instead of being left out of the patch.
      patch.declinedAt = std::optional<std::int64_t>();
      patch.revokedAt = std::optional<std::int64_t>();
      updateFeedSubscription(s, existing->id, patch, at);
    } else {
      FeedSubscription row;
      row.id = newId();
      row.feedId = feedId;
      row.publisherKeyDid = feed.publisherKeyDid;
      row.subscriberKeyDid = subscriberKeyDid;
      row.status = kSubActive;
      row.threadId = threadId;
      row.contactId = member->contactId;
      row.subscribedAt = at;
      row.createdAt = row.updatedAt = at;
      insertFeedSubscription(s, row);
    }
    deps_.sync.recordChange(s, vaultId);
  });
  return message;
}

// Records the refusal in this vault only. No message is built, which is why no signing keys are
// asked for.
void FeedsService::declineFeedSubscribeRequest(const std::string& vaultId, const std::string& feedId,
                                               const std::string& subscriberKeyDid, const std::string& threadId) {
  deps_.writer.assertWritable(vaultId);
  auto s = deps_.sql.openVaultDb(vaultId);
  const Feed feed = requirePublisherFeed(s, feedId);
  const std::int64_t at = now();
  s.withTransaction([&] {
    if (const auto existing = getFeedSubscriptionByFeedAndSubscriber(s, feedId, subscriberKeyDid)) {
      // Leaves the lambda, not just the branch: a repeated decline keeps the first decline time
      // and records no sync change.
      if (existing->status == kSubDeclined) return;
      SubscriptionPatch patch;
      patch.status = std::string(kSubDeclined);
      patch.declinedAt = std::optional<std::int64_t>(at);
      updateFeedSubscription(s, existing->id, patch, at);
    } else {
      // A refusal is stored even if the subscriber had no row before. It carries no contact id and
      // no subscription time.
      FeedSubscription row;
      row.id = newId();
      row.feedId = feedId;
      row.publisherKeyDid = feed.publisherKeyDid;
      row.subscriberKeyDid = subscriberKeyDid;
      row.status = kSubDeclined;
      row.threadId = threadId;
      row.declinedAt = at;
      row.createdAt = row.updatedAt = at;
      insertFeedSubscription(s, row);
    }
    deps_.sync.recordChange(s, vaultId);
  });
}

// ---- subscriber -----------------------------------------------------------------------------------

SubscribeRequest FeedsService::prepareSubscribeRequest(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                       const std::string& publisherContactId, const std::string& feedId,
                                                       const std::string& feedTitle,
                                                       const keys::VaultKeyDidKeys* senderKeys,
                                                       const std::string& origin) {
  // Builds the signed request to a publisher without storing a subscription;
  // recordSubscribeRequest does that from the returned value. The publisher must be a saved
  // contact that is not blocked and has a peer connection.
  deps_.writer.assertWritable(vaultId);
  requireSigningKey(senderKeys);
  auto s = deps_.sql.openVaultDb(vaultId);
  const auto contact = contacts::getSecureContactById(s, publisherContactId);
  if (!contact || !contact->primaryDid) throw Error("contact_not_found", kPublisherContactMissing);
  if (contact->trustState == contacts::kTrustBlocked) throw Error("contact_blocked", contacts::kContactBlocked);
  const auto connection = contacts::findPeerConnectionByContactId(s, publisherContactId);
  if (!connection) throw Error("peer_connection_missing", contacts::kNoPeerConnectionForSend);
  // The id goes into the artifact as 16 bytes: anything but a UUID is refused there.
  const std::string threadId = newId();
  const std::int64_t at = now();
  // `peerDid` is this vault's own side of the connection, sent as the subscriber's peer DID. The
  // publisher's side is a separate field, `remotePeerDid`.
  codec::FeedSubscribeRequestArtifact request{feedId,    feedTitle, senderKeys->keyDid, connection->peerDid,
                                              threadId, static_cast<std::uint64_t>(at)};
  const Bytes box = sealFeedBox(codec::kBoxPayloadFeedSubscribeRequest,
                                codec::encodeFeedSubscribeRequestArtifact(request), *senderKeys->signPrivateKey,
                                senderKeys->keyDid);
  // Repeats the artifact's fields as plain members. Both are filled from the same variables, so a
  // change to one has to be made in the other.
  const Json payload{{"feedId", feedId},
                     {"feedTitle", feedTitle},
                     {"subscriberKeyDid", senderKeys->keyDid},
                     {"subscriberPeerDid", connection->peerDid},
                     {"threadId", threadId},
                     {"createdAt", at}};
  SubscribeRequest out;
  out.message = buildWireMessage(s, vaultKey, senderKeys, kFeedSubscribeRequest, box, publisherContactId, feedTitle,
                                 "Feed subscription request", payload, threadId, origin);
  out.feedId = feedId;
  // Comes from the saved contact, whose DID was checked above. recordSubscribeRequest stores it as
  // the publisher of the feed.
  out.publisherKeyDid = *contact->primaryDid;
  out.contactId = publisherContactId;
  return out;
}

// Stores the pending subscription for a request made by prepareSubscribeRequest. This vault is the
// subscriber, so its own Key DID is looked up and forms, with the feed id, the pair that finds an
// existing row.
void FeedsService::recordSubscribeRequest(const std::string& vaultId, const SubscribeRequest& request) {
  deps_.writer.assertWritable(vaultId);
  const std::string own = ownKeyDid(vaultId);
  auto s = deps_.sql.openVaultDb(vaultId);
  s.withTransaction([&] {
    // A row in any state is left as it is: asking again for a feed that is already active does not
    // set it back to pending. The return ends only the lambda, with nothing written.
    if (getFeedSubscriptionByFeedAndSubscriber(s, request.feedId, own)) return;
    FeedSubscription row;
    row.id = newId();
    row.feedId = request.feedId;
    row.publisherKeyDid = request.publisherKeyDid;
    row.subscriberKeyDid = own;
    row.status = kSubPending;
    // The thread id that was sent to the publisher, whose acknowledgement carries a thread id too.
    row.threadId = request.message.threadId;
    row.contactId = request.contactId;
    row.createdAt = row.updatedAt = now();
    insertFeedSubscription(s, row);
    deps_.sync.recordChange(s, vaultId);
  });
}

// ---- reading --------------------------------------------------------------------------------------

std::vector<Feed> FeedsService::listFeeds(const std::string& vaultId, const std::string& role) {
  // The temporary session lives until the end of the full expression, so it stays open for the
  // whole query.
  return listFeedsByRole(deps_.sql.openVaultDb(vaultId), role);
}

std::vector<FeedEntry> FeedsService::listEntries(const std::string& vaultId, const std::string& feedId,
                                                 std::int64_t limit, std::int64_t offset) {
  return listFeedEntriesByFeed(deps_.sql.openVaultDb(vaultId), feedId, limit, offset);
}

// Looks the entry up first, so an unknown id fails before any key is fetched. `resolve` is given
// no role, unlike the `load` calls above, so this method does not ask whether the vault publishes
// the feed or subscribes to it. A wrong key or a damaged payload ends in the coded error of
// decryptFeedEntryPayload.
Bytes FeedsService::decryptEntry(const std::string& vaultId, const keys::AesKey& vaultKey, const std::string& feedId,
                                 const std::string& entryId) {
  const auto entry = getFeedEntry(deps_.sql.openVaultDb(vaultId), feedId, entryId);
  if (!entry) throw Error("feed_entry_not_found", "Feed entry not found.");
  const auto key = deps_.keys.resolve(vaultId, feedId, vaultKey);
  return decryptFeedEntryPayload(key, entry->encryptedPayload);
}

}  // namespace obx::core::feeds
