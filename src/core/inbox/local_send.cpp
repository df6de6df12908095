/*
 * Carries content into another vault's inbox as an encrypted row and takes it out again. On the
 * sending side a target is built from vault metadata, the envelope is sealed to the target's DID
 * document, and a row builder stores ciphertext and IV in their own fields, with the salt and the
 * ephemeral public key in the transport reference JSON. Reading needs both places: it checks the
 * transport kind and the reference, decrypts, then hands the text to the envelope parsers. Import
 * and opening build on those readers. Only the limiter keeps state between calls.
 */
#include "core/inbox/local_send.h"

#include "core/contacts/v2v_crypto.h"
#include "core/events/emitters.h"
#include "core/keys/did_document.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::inbox {

namespace {

// Fixed labels for the sender document that openRow rebuilds, one for each transport kind. They
// encode no key; the key itself is the JWK stored in the row.
constexpr const char* kHandoffEphemeralDid = "did:key:local-send-hub-ephemeral";
constexpr const char* kWireEphemeralDid = "did:key:local-pre-unlock-wire-ephemeral";
constexpr const char* kDidCoreContext = "https://www.w3.org/ns/did/v1";

// Being noreturn lets callers dereference an optional right after the check that ends here.
[[noreturn]] void refuseLocalSend(const char* text) { throw Error(kLocalSendInvalidCode, text); }

// A non-object, an absent member and a member that is not a string all give nullopt, so callers
// treat the three alike.
std::optional<std::string> sendTextOf(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool sendNonEmpty(const std::optional<std::string>& text) { return text && !trimInboxText(*text).empty(); }

// The private half of the ephemeral key stays local to this call; only its public x and y leave,
// for the recipient to repeat the key agreement. The two texts let each public wrapper report in
// its own words.
EncryptedLocalEnvelope encryptEnvelope(const Json& recipientDoc, const Json& envelope, const char* tooLarge,
                                       const char* prepareFailed) {
  const std::string text = envelope.dump();
  // The limit counts UTF-8 bytes of the serialized plaintext, not characters or ciphertext: 262144
  // bytes pass, 262145 are refused before a key is generated.
  if (text.size() > kLocalHandoffMaxBytes) throw Error(kLocalSendTooLargeCode, tooLarge);
  const crypto::PrivateKey ephemeral = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  const Json jwk = ephemeral.publicKey().jwk();
  if (!jwk.contains("x") || !jwk.contains("y")) throw Error(kLocalSendInvalidCode, prepareFailed);
  const contacts::V2vCiphertext sealed = contacts::encryptV2vPayload(ephemeral, recipientDoc, text);
  return {sealed.ciphertext, sealed.iv, sealed.salt,
          Json{{"kty", "EC"}, {"crv", "P-256"}, {"x", jwk["x"]}, {"y", jwk["y"]}}};
}

// Wraps the bare JWK in a minimal DID document, because decryptV2vPayload takes the sender as a
// document. keyAgreement must name the same id as the verification method, here the DID plus
// "#key-1".
Json ephemeralSenderDocument(const char* did, const Json& jwk) {
  const std::string method = std::string(did) + "#key-1";
  return Json{{"@context", Json::array({kDidCoreContext})},
              {"id", did},
              {"verificationMethod",
               Json::array({Json{{"id", method}, {"type", "Multikey"}, {"controller", did}, {"publicKeyJwk", jwk}}})},
              {"keyAgreement", Json::array({method})}};
}

bool isP256AgreeJwk(const Json& jwk) {
  return jwk.is_object() && sendTextOf(jwk, "kty") == std::optional<std::string>("EC") &&
         sendTextOf(jwk, "crv") == std::optional<std::string>("P-256") && sendTextOf(jwk, "x").has_value();
}

// The row's sealed text opened with the vault's agreement key; `readFailed` when it is no JSON.
Json openRow(const VaultInboxMessage& message, const Json& ref, const char* did, const crypto::PrivateKey& key,
             const char* readFailed) {
  // These dereferences and lookups have no checks of their own: requireEnvelope and sendRefOf must
  // both have accepted the message first.
  const contacts::V2vCiphertext sealed{*message.envelopeCiphertext, *message.envelopeIv,
                                       ref["envelopeSalt"].get<std::string>()};
  const std::string text = contacts::decryptV2vPayload(key, ephemeralSenderDocument(did, ref["senderEphemeralAgreeJwk"]), sealed);
  // Decrypted bytes are checked as UTF-8 before parsing, since the readers dump the value again
  // and nlohmann's dump throws on invalid UTF-8.
  if (!util::isValidUtf8(text)) refuseLocalSend(readFailed);
  util::JsonParse parsed = util::parseBoundedJson(text);
  if (!parsed) refuseLocalSend(readFailed);
  return std::move(parsed.value);
}

// Returns a copy of the reference, as the parsed value dies with this call. On success the salt is
// a non-blank string and the sender key is an EC P-256 JWK with an x.
Json sendRefOf(const VaultInboxMessage& message, const char* invalidText) {
  if (!message.transportRefJson) refuseLocalSend(invalidText);
  const util::JsonParse parsed = util::parseBoundedJson(*message.transportRefJson);
  if (!parsed || !parsed.value.is_object()) refuseLocalSend(invalidText);
  const Json& ref = parsed.value;
  // The contains test must precede the lookup: operator[] on a const nlohmann object is undefined
  // for a missing key.
  if (!sendNonEmpty(sendTextOf(ref, "envelopeSalt")) || !ref.contains("senderEphemeralAgreeJwk") ||
      !isP256AgreeJwk(ref["senderEphemeralAgreeJwk"])) {
    refuseLocalSend(invalidText);
  }
  return ref;
}

// Runs before any decryption so that a row without a sealed body fails with the decrypt error code
// rather than through an empty optional.
void requireEnvelope(const VaultInboxMessage& message) {
  if (!message.envelopeCiphertext || !message.envelopeIv || !message.transportRefJson ||
      message.envelopeCiphertext->empty() || message.envelopeIv->empty()) {
    throw Error(std::string(kErrDecryptFailed), "This message has no readable envelope.");
  }
}

// Counts code points, not bytes, so the cut does not split a character of valid UTF-8. The lead
// byte gives the step: 0x41 moves 1, 0xC3 moves 2, 0xE2 moves 3, 0xF0 moves 4. The final min
// covers a last sequence that is cut short and steps past the end.
std::string firstCharacters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  std::size_t taken = 0;
  while (at < text.size() && taken < count) {
    const auto c = static_cast<unsigned char>(text[at]);
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++taken;
  }
  return std::string(text.substr(0, std::min(at, text.size())));
}

}  // namespace

const char* const kLocalInboxInsertSql =
    "INSERT INTO vault_inbox_messages (id, message_type, status, sender_did, recipient_did, received_at, "
    "expires_at, transport_kind, transport_ref_json, envelope_ciphertext, envelope_iv, preview_json, bulk_state, "
    "bulk_progress_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Serves both directions: it names the sender when a row is written and decides which sources
// readLocalVaultHandoff accepts. A new source must also be added to the senderLabel check in
// parseLocalVaultHandoffText.
std::optional<std::string> localVaultSenderDid(std::string_view source) {
  if (source == "receive_hub") return std::string("local:receive-hub");
  if (source == "send_hub") return std::string("local:send-hub");
  return std::nullopt;
}

LocalSendTarget localSendTargetFromMeta(const std::string& vaultId, const Json& meta,
                                        const std::optional<std::string>& registryKeyDid) {
  // An empty registry value counts as absent and falls back to the metadata.
  std::optional<std::string> keyDid = registryKeyDid && !registryKeyDid->empty() ? registryKeyDid : sendTextOf(meta, "keyDid");
  const auto sign = sendTextOf(meta, "keyDidSignPublicKeyMultibase");
  const auto agree = sendTextOf(meta, "keyDidAgreePublicKeyMultibase");
  // rfind at position 0 is a prefix test. The prefix has 9 characters, so a length of 12 asks for
  // at least three more after the "z".
  const bool vaultKeyDid = keyDid && keyDid->rfind("did:key:z", 0) == 0 && keyDid->size() >= 12;
  if (!vaultKeyDid || !sendNonEmpty(sign) || !sendNonEmpty(agree)) throw Error(kRecipientNotReadyCode, kRecipientNotReady);
  keys::VaultKeyDidKeys keys;
  keys.keyDid = *keyDid;
  keys.signPublicKeyMultibase = *sign;
  keys.agreePublicKeyMultibase = *agree;
  // A JWK text that is missing, unparsable or not an object is skipped without an error. For the
  // signing key that is tolerated; for the agreement key the P-256 check below then decides.
  for (const auto& [member, target] : {std::pair{"keyDidSignPublicKeyJwkJson", &keys.signPublicKeyJwk},
                                       std::pair{"keyDidAgreePublicKeyJwkJson", &keys.agreePublicKeyJwk}}) {
    if (const auto text = sendTextOf(meta, member)) {
      const util::JsonParse parsed = util::parseBoundedJson(*text);
      if (parsed && parsed.value.is_object()) *target = parsed.value;
    }
  }
  if (!isP256AgreeJwk(keys.agreePublicKeyJwk)) throw Error(kRecipientNotReadyCode, kRecipientNotReady);
  return {vaultId, *keyDid, keys::buildVaultKeyDidDocument(keys)};
}

EncryptedLocalEnvelope encryptLocalVaultHandoff(const Json& recipientDidDocument, const Json& envelope) {
  return encryptEnvelope(recipientDidDocument, envelope, "Content is too large for local vault delivery.",
                         "Could not prepare local vault handoff.");
}

EncryptedLocalEnvelope encryptPreUnlockWire(const Json& recipientDidDocument, const Json& envelope) {
  return encryptEnvelope(recipientDidDocument, envelope, "Content is too large for pre-unlock inbox delivery.",
                         "Could not prepare pre-unlock wire.");
}

// A source unknown to localVaultSenderDid still yields a row, but without a sender, and
// readLocalVaultHandoff later refuses it.
NewInboxMessage localVaultSendRow(const LocalSendTarget& target, const sharing::SharePackage& package,
                                  std::string_view source, const EncryptedLocalEnvelope& encrypted, int64_t now,
                                  std::string id) {
  NewInboxMessage row;
  row.id = std::move(id);
  row.messageType = std::string(kTypeAssetShare);
  row.status = std::string(kStatusPending);
  row.senderDid = localVaultSenderDid(source);
  row.recipientDid = target.keyDid;
  row.receivedAt = now;
  row.transportKind = std::string(kTransportLocalVaultSend);
  // These member names are the contract with sendRefOf and openRow; without the salt or the key
  // the ciphertext cannot be opened.
  row.transportRefJson = Json{{"source", source},
                              {"envelopeSalt", encrypted.salt},
                              {"senderEphemeralAgreeJwk", encrypted.senderEphemeralAgreeJwk}}
                             .dump();
  row.envelopeCiphertext = encrypted.ciphertext;
  row.envelopeIv = encrypted.iv;
  InboxMessagePreview preview;
  preview.category = package.itemSnapshot.category;
  preview.titleHint = package.itemSnapshot.title;
  // The first attachment's file name takes precedence over the body text. With neither, the
  // summary stays unset.
  if (package.attachments && !package.attachments->empty()) {
    preview.summary = package.attachments->front().fileName;
  } else {
    for (const auto& [field, value] : package.itemSnapshot.fields) {
      if (field == "body") preview.summary = firstCharacters(value, 120);
    }
  }
  row.preview = preview;
  return row;
}

// Unlike a vault send, this reference holds no source, and readPreUnlockWire asks for none.
NewInboxMessage preUnlockWireRow(const LocalSendTarget& target, const EncryptedLocalEnvelope& encrypted,
                                 const std::optional<InboxMessagePreview>& preview, int64_t now, std::string id) {
  NewInboxMessage row;
  row.id = std::move(id);
  row.messageType = std::string(kTypeAssetShare);
  row.status = std::string(kStatusPending);
  row.senderDid = "local:receive-triage";
  row.recipientDid = target.keyDid;
  row.receivedAt = now;
  row.transportKind = std::string(kTransportPreUnlockWire);
  row.transportRefJson =
      Json{{"envelopeSalt", encrypted.salt}, {"senderEphemeralAgreeJwk", encrypted.senderEphemeralAgreeJwk}}.dump();
  row.envelopeCiphertext = encrypted.ciphertext;
  row.envelopeIv = encrypted.iv;
  // An empty preview is treated like a missing one, so the row always gets some text to show.
  if (preview && !preview->empty()) {
    row.preview = preview;
  } else {
    InboxMessagePreview fallback;
    fallback.titleHint = "Pending message";
    fallback.summary = "Unlock to review";
    row.preview = fallback;
  }
  return row;
}

// The array is positional: its 16 entries must keep the column order of kLocalInboxInsertSql.
// Absent optionals become JSON null, bulk_progress_json is always null, and the last two entries
// set created_at and updated_at to the same time.
Json localInboxInsertValues(const NewInboxMessage& m, int64_t now) {
  auto orNull = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  const Json preview = m.preview && !m.preview->empty() ? Json(m.preview->toJson().dump()) : Json(nullptr);
  return Json::array({m.id, m.messageType, m.status.value_or(std::string(kStatusPending)), orNull(m.senderDid),
                      m.recipientDid, m.receivedAt, orNull(m.expiresAt), m.transportKind, orNull(m.transportRefJson),
                      orNull(m.envelopeCiphertext), orNull(m.envelopeIv), preview, orNull(m.bulkState), nullptr, now,
                      now});
}

// Drops expired times from the front, which relies on recordSend appending them in clock order. A
// send made at 0 stops counting at exactly 3600000. With 20 left the next is refused. Nothing is
// recorded here, so the caller must call recordSend for each send that should count.
void LocalSendLimiter::assertAllowed() {
  const int64_t now = now_();
  while (!sends_.empty() && sends_.front() <= now - kLocalSendWindowMs) sends_.pop_front();
  if (static_cast<int>(sends_.size()) >= kLocalSendsPerHour) {
    throw Error(kLocalSendRateLimitedCode, "Too many local sends. Try again later.");
  }
}

void LocalSendLimiter::recordSend() { sends_.push_back(now_()); }

LocalVaultHandoff readLocalVaultHandoff(const VaultInboxMessage& message, const crypto::PrivateKey& agreePrivateKey) {
  if (message.transportKind != kTransportLocalVaultSend) refuseLocalSend("Not a local vault send message.");
  requireEnvelope(message);
  const Json ref = sendRefOf(message, "Invalid local vault send metadata.");
  const auto source = sendTextOf(ref, "source");
  if (!source || !localVaultSenderDid(*source)) refuseLocalSend("Invalid local vault send metadata.");
  const Json value = openRow(message, ref, kHandoffEphemeralDid, agreePrivateKey, "Could not read local vault handoff.");
  // The value is serialized again because the envelope parser takes text; all member checks live
  // there.
  return parseLocalVaultHandoffText(value.dump());
}

PreUnlockWire readPreUnlockWire(const VaultInboxMessage& message, const crypto::PrivateKey& agreePrivateKey) {
  if (message.transportKind != kTransportPreUnlockWire) refuseLocalSend("Not a pre-unlock wire message.");
  requireEnvelope(message);
  const Json ref = sendRefOf(message, "Invalid pre-unlock wire metadata.");
  const Json value = openRow(message, ref, kWireEphemeralDid, agreePrivateKey, "Could not read pre-unlock wire.");
  return parsePreUnlockWireText(value.dump());
}

// Leaves the row's status alone and touches only its preview; marking the message is up to the
// caller.
sharing::ImportedShare importLocalVaultHandoff(const sharing::ShareImportContext& context,
                                               const VaultInboxMessage& message,
                                               const crypto::PrivateKey& agreePrivateKey) {
  try {
    const LocalVaultHandoff handoff = readLocalVaultHandoff(message, agreePrivateKey);
    assets::ItemOrigin origin{"inbox_accept", Json{{"inboxMessageId", message.id}}};
    // A local send has no relay behind it, so a package that asks for a blob download fails with
    // the usual download error.
    const sharing::RelayBlobSource noBlobs = [](const std::string&) -> Bytes {
      throw Error(sharing::kBlobDownloadFailedCode, sharing::kBlobDownloadFailedText);
    };
    sharing::ImportedShare imported =
        sharing::importSharePackageAsItem(context, handoff.package, std::nullopt, origin, noBlobs);
    const auto& snapshot = handoff.package.itemSnapshot;
    // Rewrites the preview only when category or title differ from the package, keeping the
    // existing summary.
    if (!message.preview || message.preview->category != snapshot.category ||
        message.preview->titleHint != snapshot.title) {
      InboxMessagePreview preview;
      preview.category = snapshot.category;
      preview.titleHint = snapshot.title;
      if (message.preview) preview.summary = message.preview->summary;
      updateInboxMessagePreview(context.sql.openVaultDb(context.vaultId), message.id, preview, context.now());
    }
    return imported;
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).empty()) throw Error(kLocalSendInvalidCode, "Could not import local vault handoff.");
    // A bare rethrow keeps the original exception type and its code.
    throw;
  }
}

// Ingestion comes first: if it yields no message, the throw leaves the wire's row with its old
// status, so it can be opened again. The event follows the stored update and carries the status
// that the passed message had on entry.
std::optional<VaultInboxMessage> openPreUnlockWire(InboxService& inbox, data::VaultSqlClient& sql,
                                                   events::VaultEventBus& bus, const InboxTransportContext& context,
                                                   const VaultInboxMessage& message,
                                                   const crypto::PrivateKey& agreePrivateKey, int64_t now) {
  const PreUnlockWire wire = readPreUnlockWire(message, agreePrivateKey);
  auto entry = inbox.ingestUniversalMessageDeepLink(&context, context.vaultId, wire.rawWire, wire.urlHash);
  if (!entry.message) {
    throw Error(entry.errorCode.value_or(kLocalSendInvalidCode), entry.errorMessage.value_or("Could not load this message."));
  }
  updateInboxMessageStatus(sql.openVaultDb(context.vaultId), message.id, kStatusAccepted, now);
  events::emitInboxMessageStatusChanged(bus, context.vaultId, Json(message.id), Json(kStatusAccepted),
                                        Json(message.status), Json(now), Json{{"dispositionAt", now}});
  return entry.message;
}

}  // namespace obx::core::inbox
