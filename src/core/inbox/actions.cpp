#include "core/inbox/actions.h"

#include "core/contacts/service/contact_store.h"
#include "core/contacts/service/v2v_lookup.h"
#include "core/assets/item_presentation.h"
#include "core/codec/universal_link.h"
#include "core/contacts/signed_payload.h"
#include "core/events/emitters.h"
#include "core/inbox/inbox_envelope.h"
#include "core/inbox/sign_request.h"
#include "core/util/bounded_json.h"

namespace obx::core::inbox {

namespace {

std::optional<std::string> actionTextOf(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json actionRefOf(const VaultInboxMessage& message) {
  if (!message.transportRefJson) return Json::object();
  const util::JsonParse parsed = util::parseBoundedJson(*message.transportRefJson);
  return parsed && parsed.value.is_object() ? parsed.value : Json::object();
}

// The contact whose Key DID is the sender's (its primary DID, else its remote Key DID).
std::optional<contacts::SecureContact> contactOfSender(const data::VaultDbSession& s, const std::string& senderDid) {
  if (auto byPrimary = contacts::getSecureContactByPrimaryDid(s, senderDid)) return byPrimary;
  for (auto& contact : contacts::listSecureContacts(s)) {
    if (contact.remoteKeyDid == senderDid) return contact;
  }
  return std::nullopt;
}

void requireSigningKeys(const InboxActionContext& context) {
  if (!context.signingKeys || !context.signingKeys->signPrivateKey) throw Error("signing_keys_not_loaded", kSigningKeysNotLoaded);
}

}  // namespace

std::optional<RelayAck> relayAckFor(const VaultInboxMessage& message, std::string_view disposition) {
  const Json ref = actionRefOf(message);
  std::optional<std::string> id;
  if (message.transportKind == kTransportRelayV2v) id = actionTextOf(ref, "shareId");
  if (message.transportKind == kTransportHostedLink) id = actionTextOf(ref, "relayShareId");
  const bool legacyPlan = message.transportKind == kTransportRelayLegacy;
  if (legacyPlan) id = actionTextOf(ref, "planId");
  if (!id || id->empty()) return std::nullopt;
  return RelayAck{*id, std::string(disposition), legacyPlan};
}

Json decryptMessageEnvelope(const keys::AesKey& vaultKey, const VaultInboxMessage& message) {
  if (message.transportKind == kTransportLocalVaultSend || message.transportKind == kTransportPreUnlockWire) {
    return Json{{"schemaVersion", 1},
                {"messageType", kTypeAssetShare},
                {"payload", Json{{"shareMode", "inline"}}}};
  }
  if (!message.envelopeCiphertext || !message.envelopeIv || message.envelopeCiphertext->empty() ||
      message.envelopeIv->empty()) {
    throw Error(std::string(kErrDecryptFailed), kNoReadableEnvelope);
  }
  return decryptInboxEnvelope(vaultKey, *message.envelopeCiphertext, *message.envelopeIv);
}

Json SignRequestAnswer::toJson() const {
  Json attestation = Json::parse(attestationJson, nullptr, false);
  return Json{{"attestation", attestation},
              {"attestationJson", attestationJson},
              {"signature", signature},
              {"responseDeepLinkUrl", responseDeepLinkUrl},
              {"notice", Json{{"key", "inbox.ingest.signedPresentationReady"}, {"params", {{"url", responseDeepLinkUrl}}}}}};
}

SignRequestAnswer respondToPresentationSignRequest(const InboxActionContext& context, const VaultInboxMessage& message,
                                                   const Json& envelope, assets::AssetItemService& items,
                                                   const data::VaultDbSession& session, std::string_view origin,
                                                   int64_t now, const std::string& responseId) {
  requireSigningKeys(context);
  if (!message.senderDid || message.senderDid->empty()) {
    throw Error("sign_request_invalid", "This sign request has no requester Key DID.");
  }
  const std::string requester = *message.senderDid;
  if (const auto contact = contactOfSender(session, requester); contact && contact->trustState == contacts::kTrustBlocked) {
    throw InboxHandlerError(kErrBlockedSender, "Sender is blocked.");
  }
  const PresentationSignRequest request = parsePresentationSignRequest(envelope);
  const std::vector<std::string>& fieldIds = request.fieldIds;
  try {
    assets::assertFieldsPresentable(fieldIds);
  } catch (const Error& e) {
    throw Error("field_not_presentable", e.what());
  }
  const std::string& requestId = request.requestId;
  const std::string& assetId = request.assetId;
  const std::string& nonce = request.challengeNonce;
  const auto item = assets::getAssetItem(session, assetId);
  if (!item || item->trashedAt) throw Error("sign_request_asset_missing", "The requested asset was not found in this vault.");
  if (item->archivedAt) throw Error("sign_request_asset_archived", "Unarchive this item before signing a presentation.");
  Json decrypted;
  try {
    decrypted = items.decryptAssetPayload(*item);
  } catch (const std::exception&) {
    throw Error("sign_request_decrypt_failed", "Could not decrypt the requested asset.");
  }
  const auto values = assets::presentationFieldValues(decrypted, fieldIds);
  if (values.empty()) throw Error("sign_request_empty", "None of the requested fields have values to sign.");

  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  for (const auto& [id, value] : values) fields[id] = value;
  nlohmann::ordered_json attestation;
  attestation["schemaVersion"] = 1;
  attestation["requestId"] = requestId;
  attestation["assetId"] = assetId;
  attestation["category"] = item->category;
  attestation["title"] = item->title;
  attestation["fields"] = fields;
  attestation["challengeNonce"] = nonce;
  attestation["responderKeyDid"] = context.keyDid;
  attestation["signedAt"] = now;
  SignRequestAnswer out;
  out.attestationJson = attestation.dump();
  out.signature = contacts::signText(*context.signingKeys->signPrivateKey, out.attestationJson);

  codec::InboxMessage response;
  response.id = responseId;
  response.messageType = std::string(kTypeSignRequest);
  response.senderDid = context.keyDid;
  response.recipientDid = requester;
  std::vector<std::string> labels;
  for (const auto& [id, value] : values) labels.push_back(id);
  response.preview = codec::MessagePreview{std::nullopt, std::nullopt, std::string("Signed presentation attestation"),
                                           labels};
  const nlohmann::ordered_json note = {{"attestation", attestation}, {"signature", out.signature}};
  response.envelope = codec::InboxEnvelope{1, std::string(kTypeSignRequest),
                                           Json{{"requestId", requestId},
                                                {"assetId", assetId},
                                                {"fieldIds", fieldIds},
                                                {"challengeNonce", nonce},
                                                {"note", note.dump()}},
                                           out.signature};
  out.responseDeepLinkUrl = codec::buildInboxDeepLinkUrl(response, origin);
  return out;
}

VaultInboxMessage InboxActions::requireMessage(const InboxActionContext& context, const std::string& messageId) {
  auto message = getInboxMessageById(deps_.sql.openVaultDb(context.vaultId), messageId);
  if (!message) throw Error("inbox_message_not_found", kMessageNotFound);
  return *message;
}

void InboxActions::setStatus(const InboxActionContext& context, const VaultInboxMessage& message,
                             std::string_view status, std::optional<std::string> errorCode) {
  const int64_t now = deps_.now();
  updateInboxMessageStatus(deps_.sql.openVaultDb(context.vaultId), message.id, status, now, std::nullopt, errorCode);
  Json options = Json{{"dispositionAt", now}};
  if (errorCode) options["errorCode"] = *errorCode;
  events::emitInboxMessageStatusChanged(deps_.bus, context.vaultId, Json(message.id), Json(status),
                                        Json(message.status), Json(now), options);
}

std::optional<VaultInboxMessage> InboxActions::openInboxMessage(const InboxActionContext& context,
                                                                const std::string& messageId) {
  const auto session = deps_.sql.openVaultDb(context.vaultId);
  const auto message = getInboxMessageById(session, messageId);
  if (!message) return std::nullopt;
  const bool live = message->status == kStatusPending || message->status == kStatusOpened;
  if (live && context.vaultKey) {
    // Warms the fragment cache for the accept that usually follows.
    const InboxTransportContext transport{context.vaultId, context.keyDid, context.vaultKey};
    (void)deps_.inbox.readShareFragment(transport, messageId);
  }
  if (message->status == kStatusPending) {
    const int64_t now = deps_.now();
    markInboxMessageOpened(session, messageId, now);
    events::emitInboxMessageOpened(deps_.bus, context.vaultId, Json(messageId), Json(now));
    events::emitInboxMessageStatusChanged(deps_.bus, context.vaultId, Json(messageId), Json(kStatusOpened),
                                          Json(kStatusPending), Json(now));
  }
  return getInboxMessageById(session, messageId);
}

std::optional<RelayAck> InboxActions::declineInboxMessage(const InboxActionContext& context,
                                                          const std::string& messageId) {
  const auto session = deps_.sql.openVaultDb(context.vaultId);
  const auto message = getInboxMessageById(session, messageId);
  if (message && message->messageType == kTypeFeedSubscribeRequest && context.vaultKey) {
    // The publisher's side of a declined request is the feed code's; failures there never stop the decline.
    try {
      const Json envelope = decryptMessageEnvelope(*context.vaultKey, *message);
      if (deps_.declineFeedSubscribeRequest) deps_.declineFeedSubscribeRequest(context, *message, envelope);
    } catch (const std::exception&) {
    }
  }
  const int64_t now = deps_.now();
  updateInboxMessageStatus(session, messageId, kStatusDeclined, now);
  if (deps_.dropBulkAssembly) deps_.dropBulkAssembly(context.vaultId, messageId);
  deps_.inbox.forgetShareFragment(context.vaultId, messageId);
  if (!message) return std::nullopt;
  events::emitInboxMessageStatusChanged(deps_.bus, context.vaultId, Json(messageId), Json(kStatusDeclined),
                                        Json(message->status), Json(now), Json{{"dispositionAt", now}});
  return relayAckFor(*message, "declined");
}

void InboxActions::removeInboxMessageFromHistory(const InboxActionContext& context, const std::string& messageId) {
  deps_.inbox.removeFromHistory(context.vaultId, messageId);
}

void InboxActions::recordAcceptFailure(const InboxActionContext& context, const VaultInboxMessage& message,
                                       const std::exception_ptr& failure, InboxErrorPhase phase) {
  const std::string code = classifyInboxError(failure, phase);
  setStatus(context, message, kStatusFailed, code);
  deps_.inbox.forgetShareFragment(context.vaultId, message.id);
}

std::shared_ptr<PendingAccept> InboxActions::beginAccept(const InboxActionContext& context,
                                                         const std::string& messageId,
                                                         std::optional<std::string> passphrase) {
  if (!context.vaultKey) throw Error("vault_locked", "Vault is locked.");
  auto pending = std::make_shared<PendingAccept>();
  pending->message = requireMessage(context, messageId);
  pending->passphrase = std::move(passphrase);
  const VaultInboxMessage& message = pending->message;

  if (message.transportKind == kTransportLocalVaultSend || message.transportKind == kTransportPreUnlockWire) {
    const bool handoff = message.transportKind == kTransportLocalVaultSend;
    try {
      const auto& port = handoff ? deps_.importLocalVaultHandoff : deps_.openPreUnlockWire;
      if (!port) throw InboxHandlerError(kErrUnsupportedType, kUnsupportedMessageType);
      pending->result = port(context, message);
    } catch (...) {
      recordAcceptFailure(context, message, std::current_exception(), InboxErrorPhase::accept);
      throw;
    }
    if (handoff) {
      setStatus(context, message, kStatusAccepted, std::nullopt);
    }
    pending->done = true;
    return pending;
  }

  try {
    pending->envelope = decryptMessageEnvelope(*context.vaultKey, message);
  } catch (...) {
    recordAcceptFailure(context, message, std::current_exception(), InboxErrorPhase::decrypt);
    throw;
  }

  const std::string type = message.messageType;
  if (type == kTypeAssetShare) {
    try {
      requireSigningKeys(context);
      if (message.bulkState == kBulkAwaitingChunks) {
        throw InboxHandlerError(kErrImportFailed,
                                "Attachments are still transferring. Wait for the nearby share to finish.");
      }
      if (message.bulkState == kBulkFailed) {
        throw InboxHandlerError(kErrImportFailed,
                                "This nearby share could not be completed. Decline and ask the sender to retry.");
      }
      if (message.senderDid) {
        const auto contact = contactOfSender(deps_.sql.openVaultDb(context.vaultId), *message.senderDid);
        if (contact && contact->trustState == contacts::kTrustBlocked) {
          throw InboxHandlerError(kErrBlockedSender, "Sender is blocked.");
        }
      }
      const Json& body = pending->envelope.contains("payload") ? pending->envelope["payload"] : Json();
      pending->hostedShareId = sharing::hostedRelayShareId(body);
    } catch (...) {
      recordAcceptFailure(context, message, std::current_exception(), InboxErrorPhase::accept);
      throw;
    }
    return pending;
  }

  try {
    if (type == kTypeSignRequest) {
      if (!deps_.respondToSignRequest) throw InboxHandlerError(kErrUnsupportedType, kUnsupportedMessageType);
      pending->result = deps_.respondToSignRequest(context, message, pending->envelope);
    } else if (type == kTypeLegacyRelease || type == kTypeIssuance || type == kTypeContactProfilePush ||
               type == kTypeFeedSubscribeRequest || type == kTypeFeedSubscribeAck) {
      if (!deps_.inbox.runHandler(type, context.vaultId, *context.vaultKey, message.senderDid, pending->envelope)) {
        throw InboxHandlerError(kErrUnsupportedType, kUnsupportedMessageType);
      }
      pending->result = nullptr;
    } else {
      throw InboxHandlerError(kErrUnsupportedType, kUnsupportedMessageType);
    }
  } catch (const std::exception& e) {
    // A refused field keeps the request answerable (it can still be declined).
    if (type == kTypeSignRequest &&
        std::string_view(e.what()).find("cannot be included in a signed presentation") != std::string_view::npos) {
      throw;
    }
    recordAcceptFailure(context, message, std::current_exception(),
                        type == kTypeSignRequest ? InboxErrorPhase::sign : InboxErrorPhase::accept);
    throw;
  }
  setStatus(context, message, kStatusAccepted, std::nullopt);
  deps_.inbox.forgetShareFragment(context.vaultId, message.id);
  pending->done = true;
  return pending;
}

void InboxActions::openAssetShare(const InboxActionContext& context, PendingAccept& pending) {
  const VaultInboxMessage& message = pending.message;
  try {
    const InboxTransportContext transport{context.vaultId, context.keyDid, context.vaultKey};
    sharing::ShareImportRequest request;
    const Json body = pending.envelope.contains("payload") ? pending.envelope["payload"] : Json::object();
    request.body = &body;
    request.senderKeyDid = message.senderDid;
    request.passphrase = pending.passphrase;
    request.fragment = deps_.inbox.readShareFragment(transport, message.id);
    request.hostedShareBytes = pending.hostedShareBytes;
    request.nowMs = deps_.now();
    const auto session = deps_.sql.openVaultDb(context.vaultId);
    const keys::AesKey& vaultKey = *context.vaultKey;
    auto openSigned = [&session, &vaultKey](const std::string& sender, const contacts::V2vCiphertext& ciphertext) {
      const contacts::InboundV2vCrypto material = contacts::resolveInboundV2vCryptoWithTrial(
          session, vaultKey, sender, [&ciphertext](const contacts::InboundV2vCrypto& m) {
            return contacts::v2vPayloadOpensWith(m.recipientPeerAgreePrivateKey, m.senderPeerDoc, ciphertext);
          });
      return contacts::decryptSignedSharePackage(material.recipientPeerAgreePrivateKey, material.senderPeerDoc,
                                                 material.senderKeyDoc, ciphertext);
    };
    pending.obtained = sharing::importSharedAssetMessage(request, deps_.throttle, deps_.templates, openSigned);
    pending.blobIds = pending.obtained->shareKey ? sharing::delegatedBlobIds(pending.obtained->package)
                                                 : std::vector<std::string>{};
  } catch (...) {
    recordAcceptFailure(context, message, std::current_exception(), InboxErrorPhase::accept);
    throw;
  }
}

Json InboxActions::finishAssetShare(const InboxActionContext& context, PendingAccept& pending) {
  const VaultInboxMessage& message = pending.message;
  Json out;
  try {
    if (!pending.obtained) throw Error("share_import_failed", "Could not import shared asset.");
    sharing::SharePackage package = pending.obtained->package;
    if (package.bulkTransport == sharing::kBulkTransportWebrtc) {
      std::optional<std::vector<sharing::InlineAttachment>> files;
      if (deps_.bulkAssembly) files = deps_.bulkAssembly(context.vaultId, message.id);
      if (!files || message.bulkState != kBulkComplete) {
        throw InboxHandlerError(kErrBulkIncomplete, "Attachment transfer is not complete yet.");
      }
      package = sharing::assembleBulkSharePackage(package, std::move(*files));
    }
    assets::ItemOrigin origin{"inbox_accept", Json{{"inboxMessageId", message.id}}};
    if (message.senderDid) origin.detail["senderKeyDid"] = *message.senderDid;
    const auto& blobs = pending.blobs;
    const sharing::RelayBlobSource source = [&blobs](const std::string& id) {
      const auto it = blobs.find(id);
      if (it == blobs.end()) throw Error(sharing::kBlobDownloadFailedCode, sharing::kBlobDownloadFailedText);
      return it->second;
    };
    const sharing::ImportedShare imported = sharing::importSharePackageAsItem(
        deps_.importContext(context), package, pending.obtained->shareKey, origin, source);

    const auto session = deps_.sql.openVaultDb(context.vaultId);
    // The preview follows what was imported (the summary stays).
    const std::optional<std::string> category = package.itemSnapshot.category;
    const std::optional<std::string> title = package.itemSnapshot.title;
    if (!message.preview || message.preview->category != category || message.preview->titleHint != title) {
      InboxMessagePreview preview;
      preview.category = category;
      preview.titleHint = title;
      if (message.preview) preview.summary = message.preview->summary;
      updateInboxMessagePreview(session, message.id, preview, deps_.now());
    }
    // Only a signature checked against the contact's Key DID document vouches for the sender: the
    // unsigned sender of a file, inline or hosted share proves nothing.
    if (message.senderDid && pending.obtained->senderVerified && deps_.contacts) {
      const auto contact = contactOfSender(session, *message.senderDid);
      if (contact && contact->trustState == contacts::kTrustUnverified) {
        deps_.contacts().setSecureContactTrustState(context.vaultId, contact->id, contacts::kTrustVerified);
      }
    }
    if (deps_.dropBulkAssembly) deps_.dropBulkAssembly(context.vaultId, message.id);
    out = Json{{"item", imported.item.toJson()}, {"attachmentCount", imported.attachments.size()}};
    Json skipped = Json::array();
    for (const auto& s : imported.skipped) skipped.push_back({{"fileName", s.fileName}, {"error", s.error}});
    out["skippedAttachments"] = skipped;
  } catch (...) {
    recordAcceptFailure(context, message, std::current_exception(), InboxErrorPhase::accept);
    throw;
  }
  setStatus(context, message, kStatusAccepted, std::nullopt);
  deps_.inbox.forgetShareFragment(context.vaultId, message.id);
  return out;
}

}  // namespace obx::core::inbox
