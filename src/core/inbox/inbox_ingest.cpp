/*
 * Turns inputs and polled shares into candidates through the transport registry, then routes each
 * one: feed deliveries and profile pushes by asking the ports, other types by their disposition. A
 * candidate ends either in a handler call without a row or in a sealed row that is written in a
 * transaction and announced on the bus afterwards. The link and file entries sit on top and turn
 * an `Error` into answer fields. A link that arrives without a context waits in a single slot
 * until a later call replays it, and link fragments are cached in memory beside their sealed
 * copies.
 */
#include "core/inbox/inbox_ingest.h"

#include <fmt/format.h>

#include "core/codec/message_wire.h"
#include "core/codec/universal_link.h"
#include "core/events/clock_and_ids.h"
#include "core/events/emitters.h"
#include "core/inbox/inbox_envelope.h"
#include "core/sharing/share_box.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"

namespace obx::core::inbox {

namespace {

using ScannedKind = codec::ScannedPayloadKind;

// A missing key, a value of another type and a non-object all read as nothing, so a malformed
// payload does not throw here. An empty string still counts as present.
std::optional<std::string> textOf(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

constexpr const char* kRelayPollFailed = "Could not fetch a pending cloud share. Try again when online.";

}  // namespace

Json AutoApplyResult::toJson() const {
  if (ok) return Json{{"ok", true}, {"messageType", messageType}};
  Json out = {{"ok", false}, {"reason", reason}};
  if (error) out["error"] = *error;
  return out;
}

// `autoApplied` alone picks the shape. A failed apply therefore also has kind "auto_apply", with
// the failure inside "result".
Json IngestResult::toJson() const {
  if (autoApplied) return Json{{"kind", "auto_apply"}, {"result", applied ? applied->toJson() : Json(nullptr)}};
  return Json{{"kind", "inbox"},
              {"message", stored ? stored->message.toJson() : Json(nullptr)},
              {"duplicate", stored && stored->duplicate}};
}

InboxService::InboxService(Deps deps) : deps_(std::move(deps)) {
  // Only the id source has a default; `now` must be set by whoever builds the service.
  if (!deps_.newId) deps_.newId = [] { return events::newUuidV4(); };
}

// A second registration for the same type replaces the first.
void InboxService::registerHandler(std::string messageType, InboxMessageHandler handler) {
  handlers_[std::move(messageType)] = std::move(handler);
}

void InboxService::registerAutoApplyHandler(std::string messageType, InboxMessageHandler handler) {
  autoApplyHandlers_[std::move(messageType)] = std::move(handler);
}

bool InboxService::hasHandler(std::string_view messageType) const {
  return handlers_.count(std::string(messageType)) != 0;
}

// A replacement keeps the old position, so the order in which transports are polled does not
// change.
void InboxService::registerInboxTransport(InboxTransport transport) {
  for (auto& existing : transports_) {
    if (existing.kind == transport.kind) {
      existing = std::move(transport);
      return;
    }
  }
  transports_.push_back(std::move(transport));
}

std::vector<std::string> InboxService::transportKinds() const {
  std::vector<std::string> out;
  for (const auto& t : transports_) out.push_back(t.kind);
  return out;
}

// Runs before every dispatch and poll, so it adds only the kinds that are missing. A transport
// registered earlier under a built-in kind is kept in place of the built-in one.
void InboxService::ensureInboxTransports() {
  auto has = [&](std::string_view kind) {
    for (const auto& t : transports_) {
      if (t.kind == kind) return true;
    }
    return false;
  };
  auto add = [&](InboxTransport t) {
    if (!has(t.kind)) transports_.push_back(std::move(t));
  };
  auto textIngest = [](const InboxTransportContext& ctx, const Json& input) -> std::optional<InboxCandidate> {
    if (!input.is_string()) return std::nullopt;
    return qrPayloadCandidate(ctx, input.get<std::string>());
  };
  add({std::string(kTransportQrPayload), textIngest, {}});
  // This and other built-ins capture `this`, so the service must stay at its address for as long
  // as they are registered.
  add({std::string(kTransportShareFile),
       [this](const InboxTransportContext& ctx, const Json& input) {
         return shareFileInboxCandidate(ctx, input, deps_.now());
       },
       {}});
  // The same source under a second name; its rows are stored as "qr_payload".
  add({std::string(kTransportInBand), textIngest, {}});
  // The empty ingest makes `ingestViaTransport` answer that this kind is not available; its shares
  // come in by polling only.
  add({std::string(kTransportRelayV2v), {}, [this](const InboxTransportContext& ctx) { return pollRelayV2v(ctx); }});
  add({std::string(kTransportPxp), nearbyCandidate, {}});
  add({std::string(kTransportPxpBulk), nearbyCandidate, {}});
  for (const auto kind : {kTransportHostedLink, kTransportInlineBlob}) {
    add({std::string(kind),
         [this, kind](const InboxTransportContext& ctx, const Json& input) {
           return shareLinkCandidate(ctx, kind, input, deps_.now());
         },
         {}});
  }
}

std::vector<InboxCandidate> InboxService::pollRelayV2v(const InboxTransportContext& context) {
  if (!relayFetcher_) return {};
  std::vector<RelayInboxShare> shares;
  try {
    // A failed listing throws out of the whole poll, unlike a single unreadable share below. The
    // fetcher's own error is replaced by one code and text whatever its cause.
    shares = relayFetcher_(context);
  } catch (const std::exception&) {
    throw Error("relay_request_failed", kRelayPollFailed);
  }
  // Anyone signed in can post to a Key DID: a share that cannot be read is skipped and left
  // unacknowledged on the relay, so it can never hold back the messages behind it.
  std::vector<InboxCandidate> out;
  for (const auto& share : shares) {
    try {
      out.push_back(relayShareCandidate(context, share));
    } catch (const Error&) {
    }
  }
  return out;
}

bool InboxService::runHandler(std::string_view messageType, const std::string& vaultId, const keys::AesKey& vaultKey,
                              const std::optional<std::string>& senderDid, const Json& envelope) const {
  // Looks only at the accepting handlers; those registered for auto-apply are not consulted.
  const auto handler = handlers_.find(std::string(messageType));
  if (handler == handlers_.end()) return false;
  handler->second(vaultId, vaultKey, senderDid, envelope);
  return true;
}

// Reports failures in the result instead of throwing them. The type's own auto-apply handler is
// preferred, and the accepting handler serves when there is none.
AutoApplyResult InboxService::tryAutoApplyIngest(const InboxTransportContext& context, const InboxCandidate& candidate,
                                                 bool force) {
  AutoApplyResult result;
  result.messageType = candidate.messageType;
  const InboxMessageHandler* handler = nullptr;
  if (const auto own = autoApplyHandlers_.find(candidate.messageType); own != autoApplyHandlers_.end())
    handler = &own->second;
  else if (const auto shared = handlers_.find(candidate.messageType); shared != handlers_.end())
    handler = &shared->second;
  // `force` lifts only the disposition check. A type without a handler stays unsupported even when
  // forced.
  if (!handler ||
      (inboxIngestDispositionFor(candidate.messageType) != kDispositionAutoApply && !force)) {
    result.reason = std::string(kErrUnsupportedType);
    return result;
  }
  if (candidate.recipientDid != context.recipientDid) {
    result.reason = "apply_failed";
    result.error = "Wrong recipient vault.";
    return result;
  }
  try {
    // Thrown inside the try on purpose of the result: a locked vault comes back as "apply_failed"
    // with this text, like a failure of the handler itself.
    if (!context.vaultKey) throw Error("vault_locked", "Vault is locked.");
    (*handler)(context.vaultId, *context.vaultKey, candidate.senderDid, candidate.envelope);
  } catch (const std::exception& e) {
    result.reason = "apply_failed";
    const std::string message = e.what();
    result.error = message.empty() ? "Auto-apply failed." : message;
    return result;
  }
  // Acknowledged only after the handler has succeeded, so a failed apply is not reported to the
  // relay as fetched. An acknowledgement that fails is ignored because the message has already
  // taken effect.
  if (candidate.transportRefJson && ports_.ackRelayShareFetched) {
    try {
      ports_.ackRelayShareFetched(context.vaultId, *candidate.transportRefJson);
    } catch (const std::exception&) {
    }
  }
  result.ok = true;
  return result;
}

// The order of the checks matters: recipient, duplicate, expiry, key. A message that is already
// stored is answered as a duplicate even after it has expired or while no vault key is at hand.
PersistResult InboxService::persistInboxCandidate(const InboxTransportContext& context,
                                                  const InboxCandidate& candidate) {
  if (candidate.recipientDid != context.recipientDid) {
    throw InboxIngestError(kIngestWrongRecipientCode, "This message was addressed to a different vault.");
  }
  // The stored kind is settled before the lookup. Searching under "in_band" would miss the row,
  // since such rows are kept as "qr_payload", and the same message could be stored twice.
  const std::string kind =
      candidate.transportKind == kTransportInBand ? std::string(kTransportQrPayload) : candidate.transportKind;
  const auto session = deps_.sql.openVaultDb(context.vaultId);
  // Without a transport reference there is nothing to compare, so such a candidate gets a new row
  // each time.
  if (candidate.transportRefJson) {
    if (auto existing = findInboxMessageByTransportRef(session, kind, *candidate.transportRefJson)) {
      return {std::move(*existing), true};
    }
  }
  const int64_t now = deps_.now();
  // The comparison is strict: with `expiresAt` 1000 the message is still accepted at 1000 and
  // refused at 1001. A candidate without an expiry passes.
  if (candidate.expiresAt && *candidate.expiresAt < now) {
    throw InboxIngestError(kIngestExpiredCode, "This message has expired.");
  }
  if (!context.vaultKey) throw Error("vault_locked", "Vault is locked.");
  // Sealed before the transaction opens, so a failing encryption leaves the database untouched.
  const auto sealed = encryptInboxEnvelope(*context.vaultKey, candidate.envelope);

  NewInboxMessage row;
  row.id = deps_.newId();
  row.messageType = candidate.messageType;
  row.senderDid = candidate.senderDid;
  row.recipientDid = candidate.recipientDid;
  row.receivedAt = now;
  row.expiresAt = candidate.expiresAt;
  row.transportKind = kind;
  row.transportRefJson = candidate.transportRefJson;
  row.envelopeCiphertext = sealed.ciphertext;
  row.envelopeIv = sealed.iv;
  row.preview = candidate.preview;
  row.bulkState = candidate.bulkState;
  row.bulkProgress = candidate.bulkProgress;

  VaultInboxMessage stored;
  const bool recordDeletions = ports_.recordsSyncDeletions && ports_.recordsSyncDeletions(context.vaultId);
  // The insert, the pruning it triggers and the sync records belong to one transaction, so a
  // pruned row and the record of its deletion go together.
  session.withTransaction([&] {
    stored = insertInboxMessage(session, row, now);
    for (const auto& id : pruneInboxHistory(session, now)) {
      if (recordDeletions) deps_.syncRecorder.recordDeletion(session, context.vaultId, sync::kKindInbox, id, now);
    }
    // Recorded even when nothing was pruned, since the new row is itself a change.
    if (recordDeletions) deps_.syncRecorder.recordChange(session, context.vaultId);
  });
  // Sent after the transaction, so a listener that reads the inbox can find the row. Duplicates
  // returned earlier and are not announced again.
  events::emitInboxMessageCreated(deps_.bus, context.vaultId, stored.toJson());
  return {std::move(stored), false};
}

IngestResult InboxService::ingestInboxCandidate(const InboxTransportContext& context, const InboxCandidate& candidate) {
  IngestResult result;
  auto persistAs = [&](InboxCandidate normal) {
    normal.disposition = std::string(kDispositionNormal);
    result.stored = persistInboxCandidate(context, normal);
    return result;
  };
  // `autoApplied` tells which route was taken, not that it succeeded; callers have to look at
  // `applied->ok`.
  auto applied = [&](AutoApplyResult r) {
    result.autoApplied = true;
    result.applied = std::move(r);
    return result;
  };

  bool subscribedFeed = false;
  if (isFeedDeliveryType(candidate.messageType)) {
    // The key is tested first because the const subscript requires it to exist. The conditional
    // yields a temporary, which the const reference keeps alive.
    const Json& payload = candidate.envelope.is_object() && candidate.envelope.contains("payload")
                              ? candidate.envelope["payload"]
                              : Json::object();
    const auto feedId = textOf(payload, "feedId");
    const auto publisher = textOf(payload, "publisherKeyDid");
    const std::string own = trimInboxText(context.recipientDid);
    // A missing id, a blank recipient or an unset port all count as not subscribed, and the port
    // is asked only once the other conditions hold.
    subscribedFeed = feedId && publisher && !own.empty() && ports_.hasActiveFeedSubscription &&
                     ports_.hasActiveFeedSubscription(context.vaultId, *feedId, own, *publisher);
    if (!subscribedFeed) {
      InboxCandidate normal = candidate;
      // A delivery without a subscription becomes an ordinary row. Its preview keeps what it had
      // and gains the feed and publisher ids from the payload, so the row can still name its feed.
      InboxMessagePreview preview = normal.preview.value_or(InboxMessagePreview{});
      if (feedId) preview.feedId = feedId;
      if (publisher) preview.publisherKeyDid = publisher;
      if (!preview.empty()) normal.preview = preview;
      return persistAs(std::move(normal));
    }
  }
  // Profile pushes are "normal" by disposition, so a first profile waits for acceptance. Once the
  // sender's profile is actively viewed, an update is applied at once, which needs `force`. A push
  // without a sender is stored.
  if (candidate.messageType == kTypeContactProfilePush) {
    const std::string sender = trimInboxText(candidate.senderDid.value_or(""));
    if (!sender.empty() && ports_.hasActiveProfileView && ports_.hasActiveProfileView(context.vaultId, sender)) {
      return applied(tryAutoApplyIngest(context, candidate, true));
    }
    return persistAs(candidate);
  }
  // Feed deliveries with an active subscription also arrive here and follow their disposition.
  if (candidateDisposition(candidate) == kDispositionAutoApply) return applied(tryAutoApplyIngest(context, candidate));
  result.stored = persistInboxCandidate(context, candidate);
  return result;
}

PersistResult InboxService::ingestViaTransport(const InboxTransportContext& context, std::string_view kind,
                                               const Json& input) {
  ensureInboxTransports();
  // Points into the registry, so an ingest callback must not register transports while it runs.
  const InboxTransport* transport = nullptr;
  for (const auto& t : transports_) {
    if (t.kind == kind) transport = &t;
  }
  if (!transport || !transport->ingest) {
    throw InboxIngestError("inbox_transport_unavailable", fmt::format("Inbox transport \"{}\" is not available.", kind));
  }
  const auto candidate = transport->ingest(context, input);
  if (!candidate) throw InboxIngestError(kIngestRefusedCode, "Nothing to import from this source.");
  IngestResult result = ingestInboxCandidate(context, *candidate);
  // The caller expects a row, so even a successful apply leaves as an exception. By then the
  // handler has already run.
  if (result.autoApplied) {
    if (result.applied && result.applied->ok) {
      throw InboxIngestError(kIngestRefusedCode, "Auto-applied message does not create an inbox row.");
    }
    throw InboxIngestError("inbox_auto_apply_failed", result.applied && result.applied->error
                                                          ? *result.applied->error
                                                          : "Could not auto-apply this message.");
  }
  return std::move(*result.stored);
}

// An exception from one transport ends the round, and the candidates gathered before it are not
// returned.
std::vector<InboxCandidate> InboxService::pollInboxTransports(const InboxTransportContext& context) {
  ensureInboxTransports();
  std::vector<InboxCandidate> out;
  for (const auto& t : transports_) {
    if (!t.poll) continue;
    for (auto& c : t.poll(context)) out.push_back(std::move(c));
  }
  return out;
}

std::vector<InboxService::PolledResult> InboxService::ingestPolledInboxMessages(const InboxTransportContext& context) {
  std::vector<PolledResult> out;
  for (const auto& candidate : pollInboxTransports(context)) {
    // One message that cannot be stored (expired before it arrived, misaddressed) stays on its
    // transport and does not hold back the others.
    IngestResult r;
    try {
      r = ingestInboxCandidate(context, candidate);
    } catch (const Error&) {
      continue;
    }
    if (r.autoApplied) {
      if (r.applied && r.applied->ok) out.push_back({std::nullopt, true, candidate.messageType});
      continue;
    }
    // Duplicates are listed as well, so a caller counting new messages has to check
    // `stored->duplicate`.
    out.push_back({std::move(r.stored), false, candidate.messageType});
  }
  return out;
}

std::vector<std::string> InboxService::expireStale(const std::string& vaultId) {
  const int64_t now = deps_.now();
  auto ids = expireStaleInboxMessages(deps_.sql.openVaultDb(vaultId), now);
  // The event carries the same ids and time as the sweep, and an empty sweep stays silent.
  if (!ids.empty()) events::emitInboxMessagesExpired(deps_.bus, vaultId, Json(ids), now);
  return ids;
}

// The five keys are present in every answer, with null for what is not set.
Json InboxService::EntryResult::toJson() const {
  auto orNull = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"message", message ? message->toJson() : Json(nullptr)},
              {"notice", orNull(notice)},
              {"errorKey", orNull(errorKey)},
              {"errorCode", orNull(errorCode)},
              {"errorMessage", orNull(errorMessage)}};
}

InboxService::EntryResult InboxService::ingestUniversalMessageDeepLink(const InboxTransportContext* context,
                                                                       const std::string& vaultId,
                                                                       std::string_view linkOrM,
                                                                       std::optional<std::string> fragment) {
  EntryResult result;
  const auto value = messageValueOf(linkOrM);
  // Input that holds no message value is taken as the value itself, trimmed.
  const std::string m = value.value_or(trimInboxText(linkOrM));
  // A whole link pasted or scanned carries its fragment ("#k=", "#sp=") in the same text.
  if (!fragment) {
    const std::string text = trimInboxText(linkOrM);
    // The "#" stays part of the fragment: "abc#k=xy" gives "#k=xy", while a lone "#" at the end
    // gives none. A fragment passed by the caller is not overridden.
    if (const std::size_t hash = text.find('#'); hash != std::string::npos && hash + 1 < text.size()) {
      fragment = text.substr(hash);
    }
  }
  if (!context) {
    // One slot only: a later link replaces the one already waiting, whichever vault that was for.
    stashedLink_ = StashedLink{vaultId, m, std::move(fragment)};
    return result;
  }
  try {
    // Classified inside the try, so an `Error` raised for a malformed value becomes an answer with
    // an error key.
    const codec::ScannedPayload link = codec::classifyMessageParam(m);
    std::optional<PersistResult> stored;
    if (link.kind == ScannedKind::Inbox) {
      const auto candidate = qrPayloadCandidate(*context, m);
      if (!candidate) throw InboxIngestError(kIngestRefusedCode, "Nothing to import from this source.");
      if (candidateDisposition(*candidate) == kDispositionAutoApply) {
        const auto applied = tryAutoApplyIngest(*context, *candidate);
        if (!applied.ok) {
          throw InboxIngestError("inbox_auto_apply_failed", applied.error.value_or("Could not auto-apply this message."));
        }
        // Nothing was stored, so there is no row to attach a fragment to. The answer without
        // message, notice or error means the link was applied.
        stashedLink_.reset();
        return result;
      }
      stored = persistInboxCandidate(*context, *candidate);
    } else if (link.kind == ScannedKind::HostedShareOpen || link.kind == ScannedKind::InlineShareOpen) {
      Json input = {{"m", m}};
      if (link.urlHash) input["urlHash"] = *link.urlHash;
      stored = ingestViaTransport(
          *context, link.kind == ScannedKind::HostedShareOpen ? kTransportHostedLink : kTransportInlineBlob, input);
      if (!fragment && link.urlHash) fragment = link.urlHash;
    } else {
      throw InboxIngestError(kIngestRefusedCode, "Unsupported deep link for inbox ingest.");
    }
    // Reached only on success. A failure jumps past it, so a waiting link stays available for
    // another attempt.
    stashedLink_.reset();
    result.notice = stored->duplicate ? "inbox.ingest.duplicate" : "inbox.ingest.added";
    // Done for duplicates too, so opening a link again can supply a fragment that was absent the
    // first time. It has to precede the move below, which takes the message.
    if (fragment && !trimInboxText(*fragment).empty()) keepShareFragment(*context, stored->message.id, *fragment);
    result.message = std::move(stored->message);
  } catch (const Error& e) {
    result.errorKey = "inbox.error.addMessage";
    result.errorCode = e.code();
    result.errorMessage = e.what();
  }
  return result;
}

// An `Error` from reading the file, from an auto-apply or from storing ends up in the error
// fields.
InboxService::EntryResult InboxService::ingestInboxShareFile(const InboxTransportContext& context,
                                                             std::string_view fileBase64) {
  EntryResult result;
  try {
    auto stored = ingestViaTransport(context, kTransportShareFile, std::string(fileBase64));
    result.notice = stored.duplicate ? "inbox.ingest.duplicate" : "inbox.ingest.shareFileAdded";
    result.message = std::move(stored.message);
  } catch (const Error& e) {
    result.errorKey = "inbox.error.importShareFile";
    result.errorCode = e.code();
    result.errorMessage = e.what();
  }
  return result;
}

std::optional<InboxService::EntryResult> InboxService::consumeStashedInboxDeepLink(
    const InboxTransportContext& context) {
  // A link kept for another vault stays in the slot until that vault asks for it.
  if (!stashedLink_ || stashedLink_->vaultId != context.vaultId) return std::nullopt;
  // Copied because the replay empties the slot on success while it still works with a view of this
  // text.
  const StashedLink link = *stashedLink_;
  return ingestUniversalMessageDeepLink(&context, context.vaultId, link.value, link.fragment);
}

void InboxService::removeFromHistory(const std::string& vaultId, const std::string& messageId) {
  const auto session = deps_.sql.openVaultDb(vaultId);
  const int64_t now = deps_.now();
  const bool recordDeletions = ports_.recordsSyncDeletions && ports_.recordsSyncDeletions(vaultId);
  session.withTransaction([&] {
    removeInboxMessageFromHistory(session, messageId);
    if (recordDeletions) deps_.syncRecorder.recordDeletion(session, vaultId, sync::kKindInbox, messageId, now);
  });
  // Comes after the transaction, so a refused removal leaves the cached fragment in place.
  fragmentCache_.erase(messageId);
}

std::vector<std::string> InboxService::pruneHistory(const std::string& vaultId) {
  const auto session = deps_.sql.openVaultDb(vaultId);
  const int64_t now = deps_.now();
  const bool recordDeletions = ports_.recordsSyncDeletions && ports_.recordsSyncDeletions(vaultId);
  std::vector<std::string> pruned;
  session.withTransaction([&] {
    pruned = pruneInboxHistory(session, now);
    if (recordDeletions) {
      for (const auto& id : pruned) deps_.syncRecorder.recordDeletion(session, vaultId, sync::kKindInbox, id, now);
    }
  });
  // The ids are collected outside the transaction's lambda so that the cache can be cleaned up
  // after it.
  for (const auto& id : pruned) fragmentCache_.erase(id);
  return pruned;
}

void InboxService::keepShareFragment(const InboxTransportContext& context, const std::string& messageId,
                                     std::string_view fragment) {
  const std::string text = trimInboxText(fragment);
  if (text.empty()) return;
  // Without a vault key the fragment lives in memory only and is lost when the cache is cleared.
  if (context.vaultKey) {
    const auto sealed = keys::encryptString(*context.vaultKey, text);
    storeInboxShareFragmentAtRest(deps_.sql.openVaultDb(context.vaultId), messageId, {sealed.ciphertext, sealed.iv},
                                  deps_.now());
  }
  fragmentCache_[messageId] = text;
}

std::optional<std::string> InboxService::readShareFragment(const InboxTransportContext& context,
                                                           const std::string& messageId) {
  // The cache answers first and needs no key. Otherwise the sealed copy is opened and cached for
  // the next read.
  if (const auto it = fragmentCache_.find(messageId); it != fragmentCache_.end()) return it->second;
  if (!context.vaultKey) return std::nullopt;
  const auto stored = loadInboxShareFragmentAtRest(deps_.sql.openVaultDb(context.vaultId), messageId);
  if (!stored) return std::nullopt;
  try {
    std::string text = keys::decryptString(*context.vaultKey, stored->ciphertext, stored->iv);
    fragmentCache_[messageId] = text;
    return text;
  } catch (const Error&) {
    // A sealed copy that cannot be decrypted reads as no fragment, the same as one that was never
    // stored.
    return std::nullopt;
  }
}

// Both copies must go; with only the cache cleared, the next read would bring the fragment back
// from the row.
void InboxService::forgetShareFragment(const std::string& vaultId, const std::string& messageId) {
  fragmentCache_.erase(messageId);
  clearInboxShareFragmentAtRest(deps_.sql.openVaultDb(vaultId), messageId, deps_.now());
}

// The sealed copies remain in their rows, so fragments can be read again once a key is available,
// whereas a waiting link has no other copy.
void InboxService::clearShareFragmentCache() {
  fragmentCache_.clear();
  stashedLink_.reset();
}

}  // namespace obx::core::inbox
