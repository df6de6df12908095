/*
 * Binds the nearby exchange to the engine's vault session, database and inbox, in both directions.
 * Outgoing, a record is read into a share input, built into a share, and for a bulk transfer
 * paired with a context holding the references, file contents and keys the sender needs. Incoming,
 * a candidate is stored in the inbox first and its package is opened afterwards by message id, so
 * the manifest comes from the stored message and not from the wire. The vault ports capture the
 * engine by reference and look the session up again when they run, so a lock that comes between
 * building and calling a port is noticed.
 */
#include "app/nearby_wiring.h"

#include <atomic>
#include <limits>

#include "app/item_share_parts.h"
#include "core/codec/attachment_crypto.h"
#include "core/contacts/contact_invite.h"
#include "core/contacts/service/contact_store.h"
#include "core/contacts/service/v2v_lookup.h"
#include "core/contacts/v2v_crypto.h"
#include "core/events/clock_and_ids.h"
#include "core/inbox/actions.h"
#include "core/inbox/inbox_candidate.h"
#include "core/inbox/inbox_ingest.h"
#include "core/inbox/inbox_store.h"
#include "core/sharing/share_package.h"
#include "core/sync/p2p_webrtc.h"
#include "core/util/error.h"
#include "platform/asio.h"

namespace obx::app {

namespace {

namespace nearby = core::nearby;
namespace inbox = core::inbox;
namespace sharing = core::sharing;
namespace contacts = core::contacts;
using Json = nlohmann::json;
namespace asio = platform::asio;

// The unlocked vault with its Key DID, or nothing while none is unlocked.
std::optional<inbox::InboxTransportContext> nearbyVaultContext(Engine& engine) {
  auto& session = engine.sessionParts().session();
  const auto* key = session.getVaultKey();
  const auto vaultId = session.getActiveVaultId();
  // A key without an active vault id, or an id without a key, counts as locked.
  if (key == nullptr || !vaultId) return std::nullopt;
  const auto meta = engine.vaultMeta().getVaultMeta(*vaultId);
  std::string keyDid;
  // A missing or non-text keyDid leaves the DID empty instead of reporting a locked vault, so
  // callers can tell the two cases apart.
  if (meta && meta->is_object() && meta->contains("keyDid") && (*meta)["keyDid"].is_string())
    keyDid = (*meta)["keyDid"].get<std::string>();
  // The context carries the session's own key pointer, so it is good only while the session keeps
  // that key; callers build a fresh context for each use instead of storing one.
  return inbox::InboxTransportContext{*vaultId, keyDid, key};
}

// Turns the two missing states into separate error codes: vault_locked when nothing is unlocked,
// no_key_did when the vault has no DID to receive under.
inbox::InboxTransportContext requireNearbyTransportContext(Engine& engine) {
  auto context = nearbyVaultContext(engine);
  if (!context) throw core::Error("vault_locked", "Unlock your vault to accept a nearby share.");
  if (context->recipientDid.empty()) throw core::Error("no_key_did", "This vault has no Key DID.");
  return *context;
}

std::string persistNearbyCandidate(Engine& engine, const Json& wire, const std::string& transportKind,
                                   const std::string& transportRefJson, const std::optional<std::string>& bulkState) {
  // Comes first, so a locked vault or one without a Key DID fails before the wire content is read.
  const auto context = requireNearbyTransportContext(engine);
  inbox::InboxCandidate candidate;
  // An absent messageType becomes an empty text, but one of another type makes value() throw,
  // unlike the fields below, which are passed over when their type is wrong.
  candidate.messageType = wire.value("messageType", std::string());
  if (wire.contains("senderDid") && wire["senderDid"].is_string()) candidate.senderDid = wire["senderDid"].get<std::string>();
  // Stored for this vault: a candidate that names another recipient is refused by the store.
  candidate.recipientDid = wire.contains("recipientDid") && wire["recipientDid"].is_string()
                               ? wire["recipientDid"].get<std::string>()
                               : context.recipientDid;
  candidate.transportKind = transportKind;
  candidate.transportRefJson = transportRefJson;
  if (wire.contains("envelope") && wire["envelope"].is_object()) candidate.envelope = wire["envelope"];
  if (wire.contains("preview")) candidate.preview = inbox::parseInboxPreview(wire["preview"]);
  candidate.bulkState = bulkState;
  return engine.inbox().persistInboxCandidate(context, candidate).message.id;
}

// Marked noreturn because callers dereference the optionals they have just tested straight after a
// call to it.
[[noreturn]] void notABulkPackage() { throw core::Error("webrtc_failed", nearby::kBulkExpectedPackage); }

// A reference whose numbers agree with each other (the assembly trusts its count and size).
core::codec::BulkAttachmentRef bulkReferenceOf(const sharing::AttachmentRef& ref) {
  // Signs and ranges are tested before attachmentChunkCount is called and before the narrowing
  // casts below, so neither sees a zero, a negative or a value over 32 bits where it matters. The
  // count must also match the one derived from the sizes: a file of two chunks plus 5 bytes has 3
  // chunks, so a reference that says 2 or 4 is refused.
  if (ref.sizeBytes <= 0 || ref.chunkSize <= 0 || ref.chunkCount <= 0 ||
      ref.chunkCount > std::numeric_limits<std::uint32_t>::max() ||
      ref.chunkSize > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()) ||
      sharing::attachmentChunkCount(ref.sizeBytes, ref.chunkSize) != ref.chunkCount)
    notABulkPackage();
  core::codec::BulkAttachmentRef out;
  out.refId = ref.refId;
  out.fileName = ref.fileName;
  out.mimeType = ref.mimeType;
  out.sizeBytes = static_cast<std::uint64_t>(ref.sizeBytes);
  out.chunkSize = static_cast<std::uint32_t>(ref.chunkSize);
  out.chunkCount = static_cast<std::uint32_t>(ref.chunkCount);
  out.plaintextSha256 = ref.plaintextSha256;
  return out;
}

// Works from the outside in: the stored message, its envelope under the vault key, the V2V
// ciphertext in the payload, the sender's keys, then the validated package. The manifest is filled
// only after all of these succeed.
nearby::NearbyBulkManifest openNearbyBulkShare(Engine& engine, const std::string& messageId) {
  const auto context = requireNearbyTransportContext(engine);
  const auto session = engine.sqlClient().openVaultDb(context.vaultId);
  const auto message = inbox::getInboxMessageById(session, messageId);
  // Without the sender's DID the key lookup below has nothing to start from.
  if (!message || !message->senderDid) notABulkPackage();
  const Json envelope = inbox::decryptMessageEnvelope(*context.vaultKey, *message);
  // An envelope without a payload gives an empty object, which then has to pass the ciphertext
  // check like any other body.
  const Json body = envelope.contains("payload") ? envelope["payload"] : Json::object();
  const auto ciphertext = contacts::v2vCiphertextFromJson(body);
  if (!ciphertext) notABulkPackage();
  const contacts::V2vCiphertext& sealed = *ciphertext;
  // The lambda tells the resolver whether a given set of keys opens this very ciphertext. It holds
  // `sealed` by reference, which is enough because `ciphertext` lives until this function returns.
  contacts::InboundV2vCrypto material = contacts::resolveInboundV2vCryptoWithTrial(
      session, *context.vaultKey, *message->senderDid, [&sealed](const contacts::InboundV2vCrypto& candidate) {
        return contacts::v2vPayloadOpensWith(candidate.recipientPeerAgreePrivateKey, candidate.senderPeerDoc, sealed);
      });
  const Json packageJson = contacts::decryptSignedSharePackage(material.recipientPeerAgreePrivateKey,
                                                               material.senderPeerDoc, material.senderKeyDoc, sealed);
  const sharing::SharePackage package = sharing::validateSharePackage(packageJson);
  // An absent bulkTransport compares unequal to the text and is refused like a wrong one. An empty
  // reference list is refused too, since the manifest would have no file to wait for.
  if (package.bulkTransport != std::string(sharing::kBulkTransportWebrtc) || !package.bulkSessionId ||
      !package.attachmentRefs || package.attachmentRefs->empty())
    notABulkPackage();
  nearby::NearbyBulkManifest manifest;
  manifest.bulkSessionId = *package.bulkSessionId;
  // One inconsistent reference refuses the whole package; no partial manifest is returned.
  for (const auto& ref : *package.attachmentRefs) manifest.references.push_back(bulkReferenceOf(ref));
  // The private key is moved out of `material`, so this has to stay after the decryption above.
  // Behind a shared pointer, copies of the manifest share one key object.
  manifest.recipientAgreementKey =
      std::make_shared<const core::crypto::PrivateKey>(std::move(material.recipientPeerAgreePrivateKey));
  manifest.senderPeerDoc = std::move(material.senderPeerDoc);
  return manifest;
}

// Runs `fn` on the core strand after `delayMs`, unless cancelled first.
core::sync::CloudScheduler nearbyStrandScheduler(platform::Application& app) {
  // The scheduler holds the application by reference, so the application has to outlive it.
  return [&app](std::int64_t delayMs, std::function<void()> fn) -> core::sync::CloudTimerCancel {
    // The handler holds a copy of the timer pointer, which keeps the timer alive until it fires
    // even when the caller throws away the cancel function.
    auto timer = std::make_shared<platform::asio::steady_timer>(app.runtime().coreStrand());
    // Cancelling a timer cannot call back a handler that is already queued with a success code;
    // the flag stops `fn` in that case.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // A negative delay is raised to 0, so -5 runs as soon as the strand reaches it.
    timer->expires_after(std::chrono::milliseconds(std::max<std::int64_t>(delayMs, 0)));
    timer->async_wait([timer, cancelled, fn = std::move(fn)](const boost::system::error_code& error) {
      if (!error && !*cancelled) fn();
    });
    return [timer, cancelled] {
      *cancelled = true;
      timer->cancel();
    };
  };
}

}  // namespace

nearby::PxpRouteDeps nearbyRouteDeps(Engine& engine) {
  nearby::PxpRouteDeps deps;
  // Set before the vault check, because the stash is needed while the vault is locked.
  deps.stash = &engine.nearbyStash();
  // Whether the vault ports exist is decided once, here; each of them still looks the context up
  // when called, since the vault may have been locked in between.
  if (!nearbyVaultContext(engine)) return deps;
  deps.vaultKeyDid = [&engine]() -> std::optional<std::string> {
    const auto context = nearbyVaultContext(engine);
    // An empty DID is reported as no DID, so it cannot be compared with an invite's DID as if it
    // were a real one.
    if (!context || context->recipientDid.empty()) return std::nullopt;
    return context->recipientDid;
  };
  // The port returns nothing, so an invite that fails the check can only show itself by an
  // exception.
  deps.verifyInvite = [](const Json& invite) { contacts::verifyContactInvite(contacts::contactInviteFromJson(invite)); };
  // Answers false when the vault was locked after the ports were built, whereas the inbox port
  // below throws vault_locked in the same situation.
  deps.hasContactWithDid = [&engine](const std::string& keyDid) {
    const auto context = nearbyVaultContext(engine);
    if (!context) return false;
    return contacts::getSecureContactByPrimaryDid(engine.sqlClient().openVaultDb(context->vaultId), keyDid).has_value();
  };
  deps.persistInboxCandidate = [&engine](const Json& wire, const std::string& transportKind,
                                         const std::string& transportRefJson, std::optional<std::string> bulkState) {
    return persistNearbyCandidate(engine, wire, transportKind, transportRefJson, bulkState);
  };
  return deps;
}

nearby::NearbyBulkReceiverDeps nearbyBulkReceiverDeps(Engine& engine) {
  const auto context = requireNearbyTransportContext(engine);
  nearby::NearbyBulkReceiverDeps deps;
  deps.vaultId = context.vaultId;
  // The check above has already thrown for a locked vault, so nearbyRouteDeps finds a vault here
  // and sets its vault ports.
  deps.route = nearbyRouteDeps(engine);
  // The second argument is not used: the message id is enough, as the package is read back from
  // the inbox.
  deps.openBulkShare = [&engine](const std::string& messageId, const Json&) {
    return openNearbyBulkShare(engine, messageId);
  };
  // Points at the engine's own assemblies, so the engine must outlive these ports.
  deps.assemblies = &engine.nearbyBulk();
  return deps;
}

nearby::NearbyBulkPeerFactory nearbyBulkPeerFactory(platform::Application& app) {
  return [&app]() -> std::shared_ptr<core::sync::PeerConnection> {
    core::sync::WebRtcOptions options;
    options.channelLabel = nearby::kNearbyBulkChannelLabel;
    // Each call makes a new connection with its own scheduler; the factory keeps none for reuse.
    return core::sync::makeWebRtcPeerConnection(nearbyStrandScheduler(app), options);
  };
}

PreparedNearbyBulkShare prepareNearbyBulkShare(Engine& engine, const sharing::V2vAssetShareInput& input,
                                               const std::string& sid) {
  PreparedNearbyBulkShare out = prepareNearbyBulkSend(engine, input);
  // Has to follow prepareNearbyBulkSend, which creates both the message payload and the bulk
  // session id that go into the candidate.
  out.context->inboxCandidate =
      nearby::buildNearbyInboxCandidate(out.share.deepLinkPayload.toJson(), sid, out.share.bulkSessionId);
  nearby::checkNearbyCandidateSize(out.context->inboxCandidate, true);
  return out;
}

// Builds the share and then resolves the contact's key material, so one context holds everything a
// later transfer needs without another look into the vault.
PreparedNearbyBulkShare prepareNearbyBulkSend(Engine& engine, const sharing::V2vAssetShareInput& input) {
  auto& session = engine.sessionParts().session();
  const auto* key = session.getVaultKey();
  const auto* signing = session.getVaultSigningKeys();
  const auto vaultId = session.getActiveVaultId();
  if (key == nullptr || !vaultId) throw core::Error("vault_locked", "Vault is locked.");
  // A vault can be open without its signing key, so this case has its own code and its message
  // asks for the master password.
  if (signing == nullptr || !signing->signPrivateKey)
    throw core::Error("vault_signing_keys_required", "Unlock with your master password to send encrypted shares.");
  const auto s = engine.sqlClient().openVaultDb(*vaultId);
  PreparedNearbyBulkShare out;
  out.share = sharing::sendNearbyBulkShare(s, *key, *signing, input, core::events::nowMs());
  // The chunk key is agreed between this vault's private agreement key and the contact's peer
  // document, so the transfer needs both besides the finished share.
  contacts::OutboundV2vCrypto keys = contacts::resolveOutboundV2vCrypto(s, *key, input.recipient.contactId, signing);

  auto context = std::make_shared<nearby::NearbyBulkSendContext>();
  context->bulkSessionId = out.share.bulkSessionId;
  // The thread id goes into the chunk key on both ends, so it must be the message id that the
  // recipient stores.
  context->threadId = out.share.deepLinkPayload.message.id;
  // The vault's own references pass the same check as received ones, so a mismatch fails here and
  // not at the recipient.
  for (const auto& ref : *out.share.sharePackage.attachmentRefs) context->references.push_back(bulkReferenceOf(ref));
  // The contents are copied as base64 text, which lets a retry start from the same bytes even if
  // the record's files change.
  for (const auto& file : out.share.attachmentSnapshots)
    context->snapshots.push_back({file.fileName, static_cast<std::uint64_t>(file.sizeBytes), file.dataBase64});
  context->senderAgreementKey = std::make_shared<const core::crypto::PrivateKey>(std::move(keys.senderPeerAgreePrivateKey));
  context->recipientPeerDoc = std::move(keys.recipientPeerDoc);
  out.context = std::move(context);
  return out;
}

sharing::V2vAssetShareInput nearbyItemShareInput(Engine& engine, const Json& shareInput, const std::string& contactId) {
  // The object test comes first because value() throws the JSON library's own error on anything
  // else. The null default makes a missing itemId fail the text test.
  if (!shareInput.is_object() || !shareInput.value("itemId", Json()).is_string())
    throw core::Error("invalid_arguments", "The nearby share names no record.");
  std::vector<std::string> fieldMask;
  // A missing mask is passed on as an empty list; a single entry that is not a text refuses the
  // whole input.
  const Json mask = shareInput.value("fieldMask", Json::array());
  if (!mask.is_array()) throw core::Error("invalid_arguments", "`fieldMask` must be a list of texts.");
  for (const auto& id : mask) {
    if (!id.is_string()) throw core::Error("invalid_arguments", "`fieldMask` must be a list of texts.");
    fieldMask.push_back(id.get<std::string>());
  }
  const ItemShareRecord record = readItemShareRecord(engine, shareInput["itemId"].get<std::string>());
  sharing::V2vAssetShareInput input;
  input.recipient = {"contact", contactId};
  input.item = record.item;
  input.payload = record.payload;
  input.templ = record.templ;
  input.fieldMask = std::move(fieldMask);
  if (shareInput.value("includeAttachments", false) == true)
    input.inlineAttachments = storedAttachmentsForShare(engine, record.vaultId, record.item.id);
  // An origin that is absent or not a text becomes empty; it is not an error.
  input.origin = shareInput.value("origin", Json()).is_string() ? shareInput["origin"].get<std::string>() : "";
  return input;
}

// The shorter call to buildNearbyInboxCandidate gives no bulk session id, which makes this a plain
// inline candidate instead of an announcement of a later transfer.
Json buildGuidedNearbyShare(Engine& engine, const Json& shareInput, const std::string& contactId, const std::string& sid) {
  auto& session = engine.sessionParts().session();
  const auto* key = session.getVaultKey();
  const auto* signing = session.getVaultSigningKeys();
  const auto vaultId = session.getActiveVaultId();
  // Checked before the input is read, so a locked vault reports vault_locked whatever `shareInput`
  // holds.
  if (key == nullptr || !vaultId) throw core::Error("vault_locked", "Vault is locked.");
  if (signing == nullptr || !signing->signPrivateKey)
    throw core::Error("vault_signing_keys_required", "Unlock with your master password to send encrypted shares.");
  const sharing::V2vAssetShareInput input = nearbyItemShareInput(engine, shareInput, contactId);
  const auto share =
      sharing::buildV2vAssetShare(engine.sqlClient().openVaultDb(*vaultId), *key, *signing, input, core::events::nowMs());
  return nearby::buildNearbyInboxCandidate(share.deepLinkPayload.toJson(), sid);
}

namespace {

// The exchange's progress callback, only while its transfer runs (the assembly keeps its callback
// until it ends, which may be after the exchange let go of the transfer).
struct NearbyBulkProgressGate {
  // Goes from true to false once and is not reopened. A plain bool is enough because its readers
  // and writers share the core strand.
  bool open = true;
};

// The receiver inside a running responder session (a guided share's files).
class NearbyBulkReceiverInSession : public nearby::NearbyBulkInSession {
 public:
  NearbyBulkReceiverInSession(std::shared_ptr<nearby::NearbyBulkReceiver> receiver, std::shared_ptr<NearbyBulkProgressGate> gate)
      : receiver_(std::move(receiver)), gate_(std::move(gate)) {}
  asio::awaitable<void> handle(const nearby::PxpAppPayload& payload) override { return receiver_->handle(payload); }
  asio::awaitable<void> finish(bool sessionFailed) override {
    // The order matters: the receiver finishes while it still has its session, then lets go of it,
    // and the gate closes last so that progress reported during finish still gets through.
    co_await receiver_->finish(sessionFailed);
    receiver_->attachSession(nullptr);
    gate_->open = false;
  }

 private:
  std::shared_ptr<nearby::NearbyBulkReceiver> receiver_;
  std::shared_ptr<NearbyBulkProgressGate> gate_;
};

// The receiver's ports over the unlocked vault with the exchange's callbacks behind `gate`.
std::shared_ptr<nearby::NearbyBulkReceiver> nearbyBulkReceiverFor(Engine& engine, const NearbyBulkSeamParts& parts,
                                                                  const nearby::NearbyBulkReceive& receive,
                                                                  const std::shared_ptr<NearbyBulkProgressGate>& gate) {
  nearby::NearbyBulkReceiverDeps deps = nearbyBulkReceiverDeps(engine);
  // Copies the callback itself and not a reference to `receive`, because the receiver may hold it
  // longer than the exchange keeps that object.
  deps.onInboxCandidate = [gate, report = receive.onInboxCandidate](const std::string& messageId) {
    if (gate->open && report) report(messageId);
  };
  deps.onProgress = [gate, report = receive.onProgress](const nearby::NearbyBulkProgress& progress) {
    if (gate->open && report) report(progress.receivedChunks, progress.totalChunks);
  };
  // A missing factory and a factory that returns null lead to the same error, so the receiver is
  // never built without a peer.
  std::shared_ptr<core::sync::PeerConnection> peer = parts.makePeer ? parts.makePeer() : nullptr;
  if (!peer) throw core::Error("webrtc_failed", "WebRTC is not available.");
  return std::make_shared<nearby::NearbyBulkReceiver>(parts.executor, parts.clock, std::move(peer), std::move(deps),
                                                      parts.timings);
}


// `parts` is taken by value and lives in the coroutine frame; `engine` and `send` are references
// and must stay valid until the awaited transfer ends.
asio::awaitable<void> runNearbyBulkSend(Engine& engine, NearbyBulkSeamParts parts, nearby::NearbyBulkSend& send) {
  nearby::NearbyBulkSender sender(parts.executor, parts.clock, parts.makePeer, parts.timings);
  if (send.session != nullptr) {
    // A guided share: the contact is complete now, so its bulk share can be built.
    const std::string contactId = send.bulkContext.value("contactId", std::string());
    // The contact id says whom to build the share for, and the bootstrap supplies the session id
    // for its candidate.
    if (contactId.empty() || send.bootstrap == nullptr)
      throw core::Error("bulk_unavailable", "Nearby bulk transfer is not available.");
    const auto input = nearbyItemShareInput(engine, send.bulkContext, contactId);
    PreparedNearbyBulkShare prepared = prepareNearbyBulkShare(engine, input, send.bootstrap->sid);
    // Set before the context is handed to the sender, which runs the transfer from it.
    prepared.context->onProgress = send.onProgress;
    co_await sender.sendNearbyBulkOverSession(*send.session, prepared.context);
    co_return;
  }
  const std::string bulkSessionId = send.bulkContext.value("bulkSessionId", std::string());
  // Finds nothing when the share was dropped, or when a newer one with another id has replaced it.
  std::shared_ptr<nearby::NearbyBulkSendContext> kept = parts.outgoing ? parts.outgoing->find(bulkSessionId) : nullptr;
  if (!kept || !send.sessionOptions || send.keyPair == nullptr)
    throw core::Error("bulk_share_missing", "This nearby share is no longer prepared. Share it again.");
  // The candidate with the offer's SID, as the exchange checked it; a retry starts from the same files.
  auto context = std::make_shared<nearby::NearbyBulkSendContext>(*kept);
  context->inboxCandidate = send.candidate;
  context->onProgress = send.onProgress;
  // The sender takes shared pointers, so it gets its own copies of the key pair and the options,
  // independent of `send`.
  auto keyPair = std::make_shared<core::crypto::PrivateKey>(*send.keyPair);
  auto options = std::make_shared<nearby::PxpSessionOptions>(*send.sessionOptions);
  co_await sender.runNearbyBulkSender(options, keyPair, context);
}

asio::awaitable<void> runNearbyBulkReceive(Engine& engine, NearbyBulkSeamParts parts, nearby::NearbyBulkReceive& receive) {
  if (!receive.sessionOptions) throw core::Error("bulk_unavailable", "Nearby bulk transfer is not available.");
  auto gate = std::make_shared<NearbyBulkProgressGate>();
  auto receiver = nearbyBulkReceiverFor(engine, parts, receive, gate);
  auto options = std::make_shared<nearby::PxpSessionOptions>(*receive.sessionOptions);
  std::exception_ptr failure;
  try {
    co_await nearby::NearbyBulkReceiver::runNearbyBulkReceiver(receiver, options);
  } catch (...) {
    // Holds the exception back so that the gate closes on success and on failure alike before the
    // error goes on to the caller.
    failure = std::current_exception();
  }
  gate->open = false;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

nearby::NearbyBulkSeam makeNearbyBulkSeam(Engine& engine, NearbyBulkSeamParts parts) {
  nearby::NearbyBulkSeam seam;
  // The lambda only calls the coroutine, which copies `parts` into its own frame, so a running
  // transfer does not depend on the lambda's captures. The `outgoing` pointer is shared, so every
  // copy of `parts` sees the same kept share.
  seam.runSender = [&engine, parts](nearby::NearbyBulkSend& send) { return runNearbyBulkSend(engine, parts, send); };
  seam.runReceiver = [&engine, parts](nearby::NearbyBulkReceive& receive) {
    return runNearbyBulkReceive(engine, parts, receive);
  };
  seam.openReceiver = [&engine, parts](nearby::PxpSession& session, const nearby::NearbyBulkReceive& receive)
      -> std::shared_ptr<nearby::NearbyBulkInSession> {
    auto gate = std::make_shared<NearbyBulkProgressGate>();
    auto receiver = nearbyBulkReceiverFor(engine, parts, receive, gate);
    // The session is held as a raw pointer, which the wrapper's finish() clears; finish has to run
    // before the session goes away.
    receiver->attachSession(&session);
    return std::make_shared<NearbyBulkReceiverInSession>(std::move(receiver), std::move(gate));
  };
  return seam;
}

}  // namespace obx::app
