// The received side of feeds: opening a vault-to-vault feed message, the two handshake handlers
// and the five auto-applied handlers, and relay postings applied with the same checks.
#include "core/codec/artifacts.h"
#include "core/contacts/contact_did_document.h"
#include "core/contacts/service/contact_store.h"
#include "core/contacts/service/v2v_lookup.h"
#include "core/contacts/signed_payload.h"
#include "core/events/emitters.h"
#include "core/feeds/feeds_service.h"
#include "core/inbox/inbox_codes.h"

namespace obx::core::feeds {
namespace {


constexpr const char* kNoVaultKeyDid = "This vault has no Key DID. Unlock again or update the vault.";
constexpr const char* kSubscriptionInactive = "Feed subscription is inactive.";
constexpr const char* kPublisherNotContact = "Save the publisher as a secure contact before applying feed messages.";
constexpr const char* kSigningKeysMissing = "Vault signing keys are not loaded. Unlock again and retry.";

// The texts one handler refuses with.
struct HandlerTexts {
  const char* type;
  const char* wrongEnvelope;
  const char* noSender;
  const char* signatureFailed;  // null: no inner signature
  // For a subscribe request this holds the text about the subscriber, as the sender there is the
  // subscriber.
  const char* publisherDiffers;
  const char* idsDiffer;
};

constexpr HandlerTexts kEntryTexts{kFeedEntry, "Invalid feed entry envelope.", "Feed entry has no sender Key DID.",
                                   "Feed entry signature verification failed.",
                                   "Feed entry publisher Key DID does not match sender.",
                                   "Feed entry payload does not match envelope metadata."};
constexpr HandlerTexts kRevokeTexts{kFeedEntryRevoke, "Invalid feed entry revoke envelope.",
                                    "Feed entry revoke has no sender Key DID.",
                                    "Feed entry revoke signature verification failed.",
                                    "Feed entry revoke publisher Key DID does not match sender.",
                                    "Feed entry revoke payload does not match envelope metadata."};
// Having no signature text, this table must not be passed to checkInnerSignature; a rotation
// relies on the signature of the box checked in openFeedMessage.
constexpr HandlerTexts kRotationTexts{kFeedKeyRotation, "Invalid feed key rotation envelope.",
                                      "Feed key rotation has no sender Key DID.", nullptr,
                                      "Feed key rotation publisher Key DID does not match sender.",
                                      "Feed key rotation payload does not match envelope metadata."};
constexpr HandlerTexts kArchiveTexts{kFeedArchive, "Invalid feed archive envelope.", "Feed archive has no sender Key DID.",
                                     "Feed archive signature verification failed.",
                                     "Feed archive publisher Key DID does not match sender.",
                                     "Feed archive payload does not match envelope metadata."};
constexpr HandlerTexts kSubRevokeTexts{kFeedSubscriptionRevoke, "Invalid feed subscription revoke envelope.",
                                       "Feed subscription revoke has no sender Key DID.",
                                       "Feed subscription revoke signature verification failed.",
                                       "Feed subscription revoke publisher Key DID does not match sender.",
                                       "Feed subscription revoke payload does not match envelope metadata."};

// Returns a reference into the envelope, which must outlive it, or to a static empty object when
// there is no usable payload. The static keeps the reference valid and lets callers look up keys
// without a null check.
const Json& envelopePayloadOf(const Json& envelope) {
  static const Json empty = Json::object();
  if (!envelope.is_object()) return empty;
  const auto it = envelope.find("payload");
  return it != envelope.end() && it->is_object() ? *it : empty;
}

// A missing key and a value that is not a string both give nullopt, so callers treat a malformed
// field like an absent one.
std::optional<std::string> payloadText(const Json& payload, const char* key) {
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The envelope's type and the sender, in the handler's order; the sender's Key DID.
std::string checkEnvelope(const HandlerTexts& texts, const std::optional<std::string>& senderDid, const Json& envelope) {
  // The object test comes first because reading a key with value() needs an object. A missing
  // messageType reads as empty text and so fails the comparison too.
  if (!envelope.is_object() || envelope.value("messageType", "") != texts.type)
    throw Error(kFeedWireInvalidCode, texts.wrongEnvelope);
  if (!senderDid || senderDid->empty()) throw Error(kFeedWireInvalidCode, texts.noSender);
  return *senderDid;
}

// The keys travel with the artifact because handlers need them after opening: the sender's Key DID
// document for the inner signature, and the agreement key with the peer document for unwrapping a
// feed content key.
struct OpenedMessage {
  Bytes artifact;
  contacts::InboundV2vCrypto keys;
};

// Decrypts, checks the box's signature under the sender's Key DID document, opens it and checks its kind.
OpenedMessage openFeedMessage(const data::VaultDbSession& s, const keys::AesKey& vaultKey, const std::string& senderDid,
                              const Json& payload, std::uint8_t expectedKind, contacts::InboundAgreeKeyCache& agreeKeys) {
  const contacts::V2vCiphertext ciphertext = feedV2vFromEnvelopePayload(payload);
  // Resolves both sides' keys from the sender's DID, using the caller's cache for the agreement
  // keys. The artifact starts empty and is filled only after the checks below have passed.
  OpenedMessage out{{}, contacts::resolveInboundV2vCrypto(s, vaultKey, senderDid, &agreeKeys)};
  std::string decrypted;
  // Whatever the decryption throws becomes one code and one text, so callers handle a single
  // failure and the underlying cause is not passed on.
  try {
    decrypted = contacts::decryptV2vPayload(out.keys.recipientPeerAgreePrivateKey, out.keys.senderPeerDoc, ciphertext);
  } catch (const std::exception&) {
    throw Error(contacts::kDecryptFailedCode, kFeedMessageDecryptFailed);
  }
  const Bytes box = parseFeedWrapper(decrypted);
  OpenedFeedBox opened = openVerifiedFeedBox(box, out.keys.senderKeyDoc, kFeedWireSignatureFailed);
  // The sender named inside the box must be the one the envelope was received from, as the keys
  // and the document were chosen for that one.
  if (opened.senderKeyDid != senderDid) throw Error(kFeedWireVerifyFailedCode, kFeedWireSignatureFailed);
  // The outer messageType was checked before decryption and says nothing about the content. An
  // envelope typed as a feed entry whose box holds an archive passes checkEnvelope and is refused
  // here, before a decoder for the wrong kind sees the bytes.
  if (opened.payloadKind != expectedKind) throw Error(kFeedKindMismatchCode, kFeedPayloadKindMismatch);
  out.artifact = std::move(opened.artifact);
  return out;
}

void checkInnerSignature(const HandlerTexts& texts, const Json& senderKeyDoc, const std::string& signedText,
                         const std::string& signature) {
  // The signed text is rebuilt by the caller from the decoded fields, so a change to any field
  // that goes into it makes the verification fail.
  if (!contacts::verifyDidSignedText(senderKeyDoc, signedText, signature))
    throw Error(kFeedWireVerifyFailedCode, texts.signatureFailed);
}

void checkPublisher(const HandlerTexts& texts, const std::string& artifactPublisher, const std::string& senderDid) {
  if (artifactPublisher != senderDid) throw Error(kFeedWireInvalidCode, texts.publisherDiffers);
}

void checkIds(const HandlerTexts& texts, const Json& payload,
              std::initializer_list<std::pair<const char*, const std::string*>> ids) {
  // payloadText gives an optional, and an empty optional never equals a string. An id missing from
  // the envelope is therefore refused just like a different one.
  for (const auto& [key, value] : ids)
    if (payloadText(payload, key) != *value) throw Error(kFeedWireInvalidCode, texts.idsDiffer);
}

}  // namespace

// ---- the artifact-level effects, shared by vault-to-vault messages and relay postings ------------

namespace {

// Holds references only, so the session, the vault id and the own Key DID must be named objects
// that outlive it. The handlers keep the result of ownKeyDid in a local for this reason.
struct ApplyContext {
  const data::VaultDbSession& s;
  const std::string& vaultId;
  const std::string& ownDid;
};

void requireActiveSubscription(const ApplyContext& c, const std::string& feedId, const std::string& publisher) {
  // Tested before the lookup, which uses the own Key DID to find the subscription; without it the
  // failure would look like an inactive subscription.
  if (c.ownDid.empty()) throw Error("vault_key_did_missing", kNoVaultKeyDid);
  if (!getActiveFeedSubscriptionForIngest(c.s, feedId, c.ownDid, publisher))
    throw inbox::InboxHandlerError(kSubscriptionInactiveCode, kSubscriptionInactive);
}

// The event carries ids and times but not the encrypted payload; a listener that wants the content
// has to read the entry itself.
Json entryEventJson(const FeedEntry& e) {
  return Json{{"feedId", e.feedId},
              {"entryId", e.entryId},
              {"publisherKeyDid", e.publisherKeyDid},
              {"publishedAt", e.publishedAt},
              {"updatedAt", e.updatedAt}};
}

// Builds the local row for a feed owned by someone else. Entries and archives can arrive for a
// feed that has no row yet, and neither caller passes a title.
Feed subscriberFeedRow(const std::string& feedId, const std::string& publisher, std::string status,
                       std::optional<std::int64_t> archivedAt, std::int64_t at) {
  Feed feed;
  feed.feedId = feedId;
  feed.role = kRoleSubscriber;
  feed.publisherKeyDid = publisher;
  // The feed id serves as the title, since no other name is passed in here.
  feed.title = feedId;
  feed.schemaVersion = 1;
  feed.status = std::move(status);
  feed.archivedAt = archivedAt;
  feed.createdAt = feed.updatedAt = at;
  return feed;
}

}  // namespace

// Applies one entry received in a vault-to-vault message. The checks run from the outside in:
// writer role, envelope type and sender, box, inner signature, publisher, ids and finally the
// subscription. The database is changed only in storeReceivedEntry, so a refusal at any check
// leaves no entry behind. Returns kApplied, or kSkipped when an equal or newer publication is
// already stored.
std::string FeedsService::applyFeedEntry(const std::string& vaultId, const keys::AesKey& vaultKey,
                                         const std::optional<std::string>& senderDid, const Json& envelope,
                                         const std::string& syncedVia) {
  // Comes before the message is opened, so a follower does no decryption and never reaches the
  // store.
  deps_.writer.assertWritable(vaultId);
  const std::string sender = checkEnvelope(kEntryTexts, senderDid, envelope);
  const Json& payload = envelopePayloadOf(envelope);
  auto s = deps_.sql.openVaultDb(vaultId);
  const OpenedMessage opened = openFeedMessage(s, vaultKey, sender, payload, codec::kBoxPayloadFeedEntry, inboundKeys_);
  const auto artifact = codec::decodeFeedEntryArtifact(opened.artifact);
  checkInnerSignature(kEntryTexts, opened.keys.senderKeyDoc,
                      codec::feedEntrySigningString(artifact.feedId, artifact.entryId, artifact.encryptedPayload,
                                                    artifact.publishedAt),
                      artifact.signature);
  checkPublisher(kEntryTexts, artifact.publisherKeyDid, sender);
  // The envelope repeats the ids outside the encrypted artifact. With feed f1 outside and f2
  // inside the message is refused, so code that reads only the envelope and code that reads the
  // artifact agree on the entry.
  checkIds(kEntryTexts, payload, {{"feedId", &artifact.feedId}, {"entryId", &artifact.entryId}});
  const std::string own = ownKeyDid(vaultId);
  const ApplyContext c{s, vaultId, own};
  // The feed id used here is the one from the artifact, which is why the subscription is looked up
  // only after the signatures have been verified.
  requireActiveSubscription(c, artifact.feedId, artifact.publisherKeyDid);

  return storeReceivedEntry(s, vaultId, artifact, syncedVia);
}

// Follows the same sequence as applyFeedEntry with the revoke's own texts, box kind and signing
// text, which covers the feed, the entry and the revocation time. storeEntryRevoke then decides by
// time whether anything changes.
std::string FeedsService::applyFeedEntryRevoke(const std::string& vaultId, const keys::AesKey& vaultKey,
                                               const std::optional<std::string>& senderDid, const Json& envelope) {
  deps_.writer.assertWritable(vaultId);
  const std::string sender = checkEnvelope(kRevokeTexts, senderDid, envelope);
  const Json& payload = envelopePayloadOf(envelope);
  auto s = deps_.sql.openVaultDb(vaultId);
  const OpenedMessage opened = openFeedMessage(s, vaultKey, sender, payload,
      codec::kBoxPayloadFeedEntryRevoke, inboundKeys_);
  const auto artifact = codec::decodeFeedEntryRevokeArtifact(opened.artifact);
  checkInnerSignature(kRevokeTexts, opened.keys.senderKeyDoc,
                      codec::feedEntryRevokeSigningString(artifact.feedId, artifact.entryId, artifact.revokedAt),
                      artifact.signature);
  checkPublisher(kRevokeTexts, artifact.publisherKeyDid, sender);
  checkIds(kRevokeTexts, payload, {{"feedId", &artifact.feedId}, {"entryId", &artifact.entryId}});
  const std::string own = ownKeyDid(vaultId);
  requireActiveSubscription({s, vaultId, own}, artifact.feedId, artifact.publisherKeyDid);

  return storeEntryRevoke(s, vaultId, artifact);
}

// Replaces the subscriber's content key for a feed. No feed or subscription row is touched, and
// there is no comparison with an earlier rotation, so a message that passes the checks ends in
// kApplied and never in kSkipped.
std::string FeedsService::applyFeedKeyRotation(const std::string& vaultId, const keys::AesKey& vaultKey,
                                               const std::optional<std::string>& senderDid, const Json& envelope) {
  deps_.writer.assertWritable(vaultId);
  const std::string sender = checkEnvelope(kRotationTexts, senderDid, envelope);
  const Json& payload = envelopePayloadOf(envelope);
  auto s = deps_.sql.openVaultDb(vaultId);
  const OpenedMessage opened = openFeedMessage(s, vaultKey, sender, payload,
      codec::kBoxPayloadFeedKeyRotation, inboundKeys_);
  const auto artifact = codec::decodeFeedKeyRotationArtifact(opened.artifact);
  checkPublisher(kRotationTexts, artifact.publisherKeyDid, sender);
  checkIds(kRotationTexts, payload, {{"feedId", &artifact.feedId}});
  const std::string own = ownKeyDid(vaultId);
  requireActiveSubscription({s, vaultId, own}, artifact.feedId, artifact.publisherKeyDid);
  // The sequence number is not compared: the latest rotation received is the key in use.
  const auto key =
      unwrapFeedContentKey(opened.keys.recipientPeerAgreePrivateKey, opened.keys.senderPeerDoc, artifact.wrappedContentKey);
  // The stored copy is tied to the vault key and the subscriber role. The cache is set right after
  // it, so that store and cache hold the same key.
  deps_.keys.store(vaultId, artifact.feedId, kRoleSubscriber, vaultKey, key);
  deps_.keys.cache(vaultId, artifact.feedId, key);
  return kApplied;
}

// Marks a feed as archived on the publisher's word. Only the feed id is compared with the
// envelope, because an archive names no entry; the time comparison is left to storeFeedArchive.
std::string FeedsService::applyFeedArchive(const std::string& vaultId, const keys::AesKey& vaultKey,
                                           const std::optional<std::string>& senderDid, const Json& envelope) {
  deps_.writer.assertWritable(vaultId);
  const std::string sender = checkEnvelope(kArchiveTexts, senderDid, envelope);
  const Json& payload = envelopePayloadOf(envelope);
  auto s = deps_.sql.openVaultDb(vaultId);
  const OpenedMessage opened = openFeedMessage(s, vaultKey, sender, payload,
      codec::kBoxPayloadFeedArchive, inboundKeys_);
  const auto artifact = codec::decodeFeedArchiveArtifact(opened.artifact);
  checkInnerSignature(kArchiveTexts, opened.keys.senderKeyDoc,
                      codec::feedArchiveSigningString(artifact.feedId, artifact.archivedAt), artifact.signature);
  checkPublisher(kArchiveTexts, artifact.publisherKeyDid, sender);
  checkIds(kArchiveTexts, payload, {{"feedId", &artifact.feedId}});
  const std::string own = ownKeyDid(vaultId);
  requireActiveSubscription({s, vaultId, own}, artifact.feedId, artifact.publisherKeyDid);

  return storeFeedArchive(s, vaultId, artifact);
}

// Ends this vault's subscription when the publisher revokes it, and drops the feed's content key.
// It does not call requireActiveSubscription: a repeated revoke should reach the time comparison
// and end as kSkipped instead of failing as inactive.
std::string FeedsService::applyFeedSubscriptionRevoke(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                      const std::optional<std::string>& senderDid,
                                                      const Json& envelope) {
  deps_.writer.assertWritable(vaultId);
  const std::string sender = checkEnvelope(kSubRevokeTexts, senderDid, envelope);
  const Json& payload = envelopePayloadOf(envelope);
  auto s = deps_.sql.openVaultDb(vaultId);
  const OpenedMessage opened =
      openFeedMessage(s, vaultKey, sender, payload, codec::kBoxPayloadFeedSubscriptionRevoke, inboundKeys_);
  const auto artifact = codec::decodeFeedSubscriptionRevokeArtifact(opened.artifact);
  checkInnerSignature(kSubRevokeTexts, opened.keys.senderKeyDoc,
                      codec::feedSubscriptionRevokeSigningString(artifact.feedId, artifact.subscriberKeyDid,
                                                                 artifact.revokedAt),
                      artifact.signature);
  checkPublisher(kSubRevokeTexts, artifact.publisherKeyDid, sender);
  checkIds(kSubRevokeTexts, payload, {{"feedId", &artifact.feedId}, {"subscriberKeyDid", &artifact.subscriberKeyDid}});
  const std::string own = ownKeyDid(vaultId);
  if (own.empty()) throw Error("vault_key_did_missing", kNoVaultKeyDid);
  // A revoke addressed to another subscriber is valid but does not concern this vault, so it is
  // skipped without an error.
  if (artifact.subscriberKeyDid != own) return kSkipped;

  const auto revokedAt = static_cast<std::int64_t>(artifact.revokedAt);
  // A return inside the lambda leaves only the lambda, so this flag tells the code after the
  // transaction whether a row was changed.
  bool applied = false;
  s.withTransaction([&] {
    const auto row = getFeedSubscriptionByFeedAndSubscriber(s, artifact.feedId, own);
    // Only a later revocation counts. With 200 stored, a message carrying 150 or 200 changes
    // nothing, while 201 is written. A missing row is skipped too, since there is no subscription
    // to end.
    if (!row || (row->revokedAt && *row->revokedAt >= revokedAt)) return;
    SubscriptionPatch patch;
    patch.status = std::string(kSubRevoked);
    patch.revokedAt = std::optional<std::int64_t>(revokedAt);
    updateFeedSubscription(s, row->id, patch, now());
    deps_.sync.recordChange(s, vaultId);
    applied = true;
  });
  if (!applied) return kSkipped;
  // The key goes only after the transaction has succeeded: if it throws or skips, the subscription
  // row is unchanged and its key must stay. Both the cached and the stored copy are dropped, so
  // the key cannot be picked up again from either.
  deps_.keys.evict(vaultId, artifact.feedId);
  deps_.keys.remove(vaultId, artifact.feedId, kRoleSubscriber);
  return kApplied;
}

// ---- handshakes ------------------------------------------------------------------------------------

namespace {

constexpr HandlerTexts kRequestTexts{kFeedSubscribeRequest, "Invalid feed subscribe request envelope.",
                                     "Feed subscribe request has no sender Key DID.", nullptr,
                                     "Feed subscribe request subscriber Key DID does not match sender.",
                                     "Feed subscribe request payload does not match envelope metadata."};
constexpr HandlerTexts kAckTexts{kFeedSubscribeAck, "Invalid feed subscribe ack envelope.",
                                 "Feed subscribe ack has no sender Key DID.", nullptr,
                                 "Feed subscribe ack publisher Key DID does not match sender.",
                                 "Feed subscribe ack payload does not match envelope metadata."};

// Shared by accepting and declining, so that both act on a request that has passed the same
// checks. It only reads and returns the artifact; the decision and any change belong to the
// caller.
codec::FeedSubscribeRequestArtifact openRequest(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                                const std::optional<std::string>& senderDid, const Json& envelope,
                                                contacts::InboundAgreeKeyCache& agreeKeys) {
  const std::string sender = checkEnvelope(kRequestTexts, senderDid, envelope);
  const Json& payload = envelopePayloadOf(envelope);
  const OpenedMessage opened = openFeedMessage(s, vaultKey, sender, payload,
      codec::kBoxPayloadFeedSubscribeRequest, agreeKeys);
  auto artifact = codec::decodeFeedSubscribeRequestArtifact(opened.artifact);
  // In this direction the sender is the subscriber, so that field is compared instead of the
  // publisher that checkPublisher expects.
  if (artifact.subscriberKeyDid != sender) throw Error(kFeedWireInvalidCode, kRequestTexts.publisherDiffers);
  checkIds(kRequestTexts, payload, {{"feedId", &artifact.feedId}, {"threadId", &artifact.threadId}});
  return artifact;
}

}  // namespace

// Opens a subscribe request and accepts it, returning the message that acceptFeedSubscribeRequest
// produces for the subscriber.
FeedWireMessage FeedsService::handleFeedSubscribeRequest(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                         const std::optional<std::string>& senderDid,
                                                         const Json& envelope, const keys::VaultKeyDidKeys* senderKeys,
                                                         const std::string& origin) {
  // Declared outside the block so it survives the session, which is closed at the inner brace
  // before the accept step starts its own work.
  codec::FeedSubscribeRequestArtifact artifact;
  {
    auto s = deps_.sql.openVaultDb(vaultId);
    artifact = openRequest(s, vaultKey, senderDid, envelope, inboundKeys_);
  }
  // Tested after the request has been opened, so a bad message is reported as such even when no
  // signing keys are loaded. The pointer is tested before the key inside it is read.
  if (!senderKeys || !senderKeys->signPrivateKey) throw Error("signing_keys_not_loaded", kSigningKeysMissing);
  return acceptFeedSubscribeRequest(vaultId, vaultKey, artifact.feedId, artifact.subscriberKeyDid, artifact.threadId,
                                    senderKeys, origin);
}

// The same opening as for acceptance, but without signing keys. The ids handed on come from the
// decrypted artifact, not from the envelope.
void FeedsService::declineFeedSubscribeRequestMessage(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                      const std::optional<std::string>& senderDid,
                                                      const Json& envelope) {
  // Kept outside the block for the same reason as in handleFeedSubscribeRequest: the session ends
  // before the decline is recorded.
  codec::FeedSubscribeRequestArtifact artifact;
  {
    auto s = deps_.sql.openVaultDb(vaultId);
    artifact = openRequest(s, vaultKey, senderDid, envelope, inboundKeys_);
  }
  declineFeedSubscribeRequest(vaultId, artifact.feedId, artifact.subscriberKeyDid, artifact.threadId);
}

// Completes a subscription on the subscriber's side once the publisher has accepted. The ack
// delivers the wrapped content key and possibly a relay channel. The key is stored first, then the
// feed and subscription rows are written in one transaction, and the contact and the event follow
// once that has succeeded. Returns the stored subscription.
FeedSubscription FeedsService::handleFeedSubscribeAck(const std::string& vaultId, const keys::AesKey& vaultKey,
                                                      const std::optional<std::string>& senderDid,
                                                      const Json& envelope) {
  deps_.writer.assertWritable(vaultId);
  const std::string sender = checkEnvelope(kAckTexts, senderDid, envelope);
  const Json& payload = envelopePayloadOf(envelope);
  auto s = deps_.sql.openVaultDb(vaultId);
  const OpenedMessage opened = openFeedMessage(s, vaultKey, sender, payload,
      codec::kBoxPayloadFeedSubscribeAck, inboundKeys_);
  const auto artifact = codec::decodeFeedSubscribeAckArtifact(opened.artifact);
  checkPublisher(kAckTexts, artifact.publisherKeyDid, sender);
  checkIds(kAckTexts, payload, {{"feedId", &artifact.feedId}, {"threadId", &artifact.threadId}});
  const std::string own = ownKeyDid(vaultId);
  if (own.empty()) throw Error("vault_key_did_missing", kNoVaultKeyDid);
  const auto key =
      unwrapFeedContentKey(opened.keys.recipientPeerAgreePrivateKey, opened.keys.senderPeerDoc, artifact.wrappedContentKey);

  std::optional<std::string> channel = artifact.feedRelayChannelId;
  // The envelope's channel is a fallback for an ack whose artifact names none. An artifact channel
  // that fails the next test is dropped and not replaced by the envelope's, leaving the
  // subscription without a relay channel.
  if (!channel) channel = payloadText(payload, "feedRelayChannelId");
  if (channel && !isFeedRelayIdSafe(*channel)) channel.reset();  // it goes into relay paths
  const auto publisherContact = contacts::getSecureContactByPrimaryDid(s, artifact.publisherKeyDid);
  const auto subscribedAt = static_cast<std::int64_t>(artifact.createdAt);

  // Stored before the subscription is made active. If the transaction below fails, a key without
  // an active subscription remains, which is easier to live with than an active subscription whose
  // entries cannot be read.
  deps_.keys.store(vaultId, artifact.feedId, kRoleSubscriber, vaultKey, key);
  deps_.keys.cache(vaultId, artifact.feedId, key);
  if (channel)
    deps_.meta.upsertMetaSectionRaw(vaultId, vaults::feedRelayChannelMetaKey(artifact.feedId),
                                    feedRelayChannelRecordValue(*channel));
  FeedSubscription stored;
  s.withTransaction([&] {
    const std::int64_t at = now();
    // An existing feed row is left as it is; only a missing one is created.
    if (!getFeed(s, artifact.feedId))
      insertFeed(s, subscriberFeedRow(artifact.feedId, artifact.publisherKeyDid, kStatusActive, std::nullopt, at));
    // A row left from an earlier request, or from a declined or ended subscription, is reused, so
    // its id stays the same and the feed does not get a second row for this subscriber.
    if (const auto existing = getFeedSubscriptionByFeedAndSubscriber(s, artifact.feedId, own)) {
      SubscriptionPatch patch;
      patch.status = std::string(kSubActive);
      patch.subscribedAt = std::optional<std::int64_t>(subscribedAt);
      // The patch carries empty declined and revoked times next to the active status, as the new
      // acceptance replaces both earlier outcomes.
      patch.declinedAt = std::optional<std::int64_t>();
      patch.revokedAt = std::optional<std::int64_t>();
      patch.feedRelayChannelId = channel;
      // The dereference relies on the row having been found just above, inside the same
      // transaction.
      stored = *updateFeedSubscription(s, existing->id, patch, at);
    } else {
      FeedSubscription row;
      row.id = newId();
      row.feedId = artifact.feedId;
      row.publisherKeyDid = artifact.publisherKeyDid;
      row.subscriberKeyDid = own;
      row.status = kSubActive;
      row.threadId = artifact.threadId;
      // The publisher may not be a saved contact; the subscription is then stored without a
      // contact id.
      row.contactId = publisherContact ? std::optional(publisherContact->id) : std::nullopt;
      row.subscribedAt = subscribedAt;
      row.feedRelayChannelId = channel;
      row.createdAt = row.updatedAt = at;
      stored = insertFeedSubscription(s, row);
    }
    // Recorded within the transaction, so the change note and the rows it speaks of succeed or
    // fail together.
    deps_.sync.recordChange(s, vaultId);
  });
  // Only an unverified contact is raised; one in another trust state keeps it. The callback is
  // optional, and it runs after the transaction, so a subscription that failed to store verifies
  // nobody.
  if (publisherContact && publisherContact->trustState == contacts::kTrustUnverified && deps_.markContactVerified)
    deps_.markContactVerified(vaultId, publisherContact->id);
  // Sent after the transaction, so a listener that reads the subscription finds the stored row.
  events::emitFeedSubscriptionActivated(deps_.bus, vaultId,
                                        Json{{"id", stored.id},
                                             {"feedId", stored.feedId},
                                             {"publisherKeyDid", stored.publisherKeyDid},
                                             {"subscriberKeyDid", stored.subscriberKeyDid},
                                             {"status", stored.status},
                                             {"updatedAt", stored.updatedAt}});
  return stored;
}

// ---- relay channels -----------------------------------------------------------------------------

std::vector<FeedSubscription> FeedsService::relayPollTargets(const std::string& vaultId) {
  // An unset callback counts as configured; only a callback that answers false stops the polling.
  if (deps_.relayConfigured && !deps_.relayConfigured()) return {};
  const auto targets = listActiveSubscriptionsWithRelayChannel(deps_.sql.openVaultDb(vaultId));
  std::vector<FeedSubscription> out;
  for (const auto& t : targets) {
    // The dereference depends on the query returning only rows that have a channel. The id is
    // tested again here, though the ack handler already does so, because a stored row need not
    // have come through that handler.
    if (!isFeedRelayIdSafe(*t.feedRelayChannelId)) continue;  // never sent into a path
    // Written again on each call, so the channel record in the vault's metadata follows the
    // subscription row even if it was missing or different.
    deps_.meta.upsertMetaSectionRaw(vaultId, vaults::feedRelayChannelMetaKey(t.feedId),
                                    feedRelayChannelRecordValue(*t.feedRelayChannelId));
    out.push_back(t);
  }
  return out;
}

// Tells from the item's metadata alone whether applying it could change anything. Revokes and
// archives are never reported as held, so they go on to the full checks and to the time comparison
// in their store step.
bool FeedsService::relayItemHeld(const std::string& vaultId, const FeedRelayItem& item, const std::string& feedId) {
  if (item.artifactKind != kFeedEntry) return false;
  const auto stored = getFeedEntry(deps_.sql.openVaultDb(vaultId), feedId, item.entryId);
  // Uses the same comparison as storeReceivedEntry. With 200 stored, an item published at 150 or
  // 200 is held; one at 201 is not, because it is a newer publication of the same entry.
  return stored && stored->publishedAt >= item.publishedAt;
}

// Applies a box read from a relay. Nothing is decrypted here: the box is opened by its signature,
// checked against the saved contact's document. There is no envelope either, so the artifactKind
// that came with the posting takes the place of the type check, and there are no outer ids to
// compare. The store steps are shared with the vault-to-vault handlers, so an item arriving by
// both ways is applied once.
std::string FeedsService::applyRelayPosting(const std::string& vaultId, const keys::AesKey& vaultKey,
                                            const std::string& publisherKeyDid, ByteView box,
                                            const std::string& artifactKind) {
  (void)vaultKey;
  deps_.writer.assertWritable(vaultId);
  auto s = deps_.sql.openVaultDb(vaultId);
  const auto contact = contacts::getSecureContactByPrimaryDid(s, publisherKeyDid);
  // The contact is the source of the document used for verification, so without it nothing in the
  // box could be checked.
  if (!contact) throw Error("feed_publisher_not_contact", kPublisherNotContact);
  const Json document = contacts::parseContactDidDocument(*contact);
  const OpenedFeedBox opened = openVerifiedFeedBox(box, document, kFeedRelaySignatureFailed);
  // A correct signature is not enough: the box must also name the publisher whose document was
  // used.
  if (opened.senderKeyDid != publisherKeyDid) throw Error(kFeedWireVerifyFailedCode, kFeedRelaySignatureFailed);
  const auto type = relayMessageTypeOfKind(opened.payloadKind);
  // The empty test comes first because it guards the dereference. A kind that has no relay message
  // type is refused in the same way as one that differs from the announced kind.
  if (!type || *type != artifactKind) throw Error(kFeedKindMismatchCode, kFeedRelayKindMismatch);
  const std::string own = ownKeyDid(vaultId);
  const ApplyContext c{s, vaultId, own};

  if (*type == kFeedEntry) {
    const auto a = codec::decodeFeedEntryArtifact(opened.artifact);
    checkInnerSignature(kEntryTexts, document,
                        codec::feedEntrySigningString(a.feedId, a.entryId, a.encryptedPayload, a.publishedAt),
                        a.signature);
    checkPublisher(kEntryTexts, a.publisherKeyDid, publisherKeyDid);
    // Comes after the signature and publisher checks, as in the vault-to-vault handlers, because
    // the feed id is taken from the artifact.
    requireActiveSubscription(c, a.feedId, a.publisherKeyDid);
    return storeReceivedEntry(s, vaultId, a, std::string(kViaRelayFeed));
  }
  if (*type == kFeedEntryRevoke) {
    const auto a = codec::decodeFeedEntryRevokeArtifact(opened.artifact);
    checkInnerSignature(kRevokeTexts, document, codec::feedEntryRevokeSigningString(a.feedId, a.entryId, a.revokedAt),
                        a.signature);
    checkPublisher(kRevokeTexts, a.publisherKeyDid, publisherKeyDid);
    requireActiveSubscription(c, a.feedId, a.publisherKeyDid);
    return storeEntryRevoke(s, vaultId, a);
  }
  // What is neither an entry nor a revoke is decoded as an archive. A further kind accepted by
  // relayMessageTypeOfKind would need its own branch above, or it would be read here as an
  // archive.
  const auto a = codec::decodeFeedArchiveArtifact(opened.artifact);
  checkInnerSignature(kArchiveTexts, document, codec::feedArchiveSigningString(a.feedId, a.archivedAt), a.signature);
  checkPublisher(kArchiveTexts, a.publisherKeyDid, publisherKeyDid);
  requireActiveSubscription(c, a.feedId, a.publisherKeyDid);
  return storeFeedArchive(s, vaultId, a);
}

// Writes an entry unless an equal or newer publication is stored, creating the feed row if needed.
// The caller must have done the checks; none are repeated here.
std::string FeedsService::storeReceivedEntry(const data::VaultDbSession& s, const std::string& vaultId,
                                             const codec::FeedEntryArtifact& artifact, const std::string& syncedVia) {
  const auto published = static_cast<std::int64_t>(artifact.publishedAt);
  std::optional<FeedEntry> stored;
  s.withTransaction([&] {
    // Read inside the transaction, so comparison and write see the same state. With 200 stored,
    // 200 is a duplicate and 150 is late, and both leave the row alone; 201 replaces it.
    if (const auto existing = getFeedEntry(s, artifact.feedId, artifact.entryId);
        existing && existing->publishedAt >= published)
      return;
    const std::int64_t at = now();
    if (!getFeed(s, artifact.feedId))
      insertFeed(s, subscriberFeedRow(artifact.feedId, artifact.publisherKeyDid, kStatusActive, std::nullopt, at));
    FeedEntry entry;
    entry.feedId = artifact.feedId;
    entry.entryId = artifact.entryId;
    entry.publisherKeyDid = artifact.publisherKeyDid;
    entry.encryptedPayload = artifact.encryptedPayload;
    entry.publishedAt = published;
    entry.syncedVia = syncedVia;
    entry.createdAt = entry.updatedAt = at;
    stored = upsertFeedEntry(s, entry);
    deps_.sync.recordChange(s, vaultId);
  });
  // An empty optional means the transaction returned early, so no event is sent for an entry that
  // changed nothing.
  if (!stored) return kSkipped;
  events::emitFeedEntryProjected(deps_.bus, vaultId, entryEventJson(*stored));
  return kApplied;
}

std::string FeedsService::storeEntryRevoke(const data::VaultDbSession& s, const std::string& vaultId,
                                           const codec::FeedEntryRevokeArtifact& artifact) {
  const auto revokedAt = static_cast<std::int64_t>(artifact.revokedAt);
  std::optional<FeedEntry> updated;
  s.withTransaction([&] {
    const auto existing = getFeedEntry(s, artifact.feedId, artifact.entryId);
    // A revoke for an entry that is not stored is skipped and not remembered. For a stored one
    // only a later revocation time counts, which makes a repeated message harmless.
    if (!existing || (existing->revokedAt && *existing->revokedAt >= revokedAt)) return;
    updated = setFeedEntryRevokedAt(s, artifact.feedId, artifact.entryId, revokedAt, now());
    deps_.sync.recordChange(s, vaultId);
  });
  // Also covers an update that returned no row; the event is built from the updated row and cannot
  // be sent without one.
  if (!updated) return kSkipped;
  events::emitFeedEntryRevoked(deps_.bus, vaultId, entryEventJson(*updated));
  return kApplied;
}

std::string FeedsService::storeFeedArchive(const data::VaultDbSession& s, const std::string& vaultId,
                                           const codec::FeedArchiveArtifact& artifact) {
  const auto archivedAt = static_cast<std::int64_t>(artifact.archivedAt);
  bool applied = false;
  s.withTransaction([&] {
    const std::int64_t at = now();
    if (const auto feed = getFeed(s, artifact.feedId)) {
      // With 500 stored, an archive at 400 or 500 returns before anything is written or recorded;
      // 501 moves the time forward.
      if (feed->archivedAt && *feed->archivedAt >= archivedAt) return;
      FeedPatch patch;
      patch.status = std::string(kStatusArchived);
      patch.archivedAt = std::optional<std::int64_t>(archivedAt);
      updateFeed(s, artifact.feedId, patch, at);
    } else {
      // A feed that has no row yet is created as archived, so an archive that arrives before the
      // first entry is not lost.
      insertFeed(s, subscriberFeedRow(artifact.feedId, artifact.publisherKeyDid, kStatusArchived, archivedAt, at));
    }
    deps_.sync.recordChange(s, vaultId);
    applied = true;
  });
  return applied ? kApplied : kSkipped;
}

// Remembers how far a subscription's relay channel has been read. The mark only moves forward, so
// calls that finish out of order cannot set it back.
void FeedsService::storeRelayMark(const std::string& vaultId, const std::string& subscriptionId, std::int64_t mark) {
  auto s = deps_.sql.openVaultDb(vaultId);
  s.withTransaction([&] {
    const auto row = getFeedSubscriptionById(s, subscriptionId);
    // A mark that was never set counts as 0, so the first one must be above 0 to be stored. With
    // 300 stored, 250 and 300 are ignored and 301 is written. A subscription that no longer exists
    // is ignored without an error.
    if (!row || row->lastRelayPublishedAt.value_or(0) >= mark) return;
    SubscriptionPatch patch;
    patch.lastRelayPublishedAt = std::optional<std::int64_t>(mark);
    updateFeedSubscription(s, subscriptionId, patch, now());
    deps_.sync.recordChange(s, vaultId);
  });
}

}  // namespace obx::core::feeds
