// Meet nearby: the "nearby.*" commands of the exchange sheet, over the engine's NearbyExchange
// (core/nearby/nearby_exchange.h) on the core strand, with PulseAudio for sound. The sheet hears
// "nearby-exchange" (the exchange's events, plus {type "wakeLock", hold} while the audio transport
// wants the screen kept on). Every lock of the vault closes the exchange and wipes its sessions.
//
// The offer's key pair and bootstrap bytes never leave the engine: the page gets the session text,
// the SID and the profile. The bulk transfer over "obx-v2v-bulk-v1" is called through the engine's
// NearbyBulkSeam, filled here with the real transfer (app/nearby_wiring.h) over WebRTC peers.
//
// The share sheet's nearby choice is one command, "nearby.startItemNearbyShare": it builds the
// record's share for the contact (inline, bulk with the files, or guided when the contact's peer
// connection is not complete yet), opens the exchange as initiator, records the share in the outbox
// and ties the exchange to that row. The prepared bulk share's files and this vault's agreement key
// stay in the engine (NearbyOutgoingBulk) until the exchange closes or the vault locks.
#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/core_strand_call.h"
#include "app/item_share_parts.h"
#include "app/link_origin.h"
#include "app/nearby_wiring.h"
#include "core/contacts/contact_invite.h"
#include "core/contacts/service/contact_store.h"
#include "core/contacts/service/contacts_service.h"
#include "core/contacts/service/peer_connection_store.h"
#include "core/assets/attachments.h"
#include "core/events/clock_and_ids.h"
#include "core/inbox/inbox_candidate.h"
#include "core/nearby/nearby_exchange.h"
#include "core/nearby/pulse_audio_engine.h"
#include "core/dev/dev_seeders.h"
#include "core/nearby/pxp_audio_dev.h"
#include "core/nearby/pxp_audio_transport.h"
#include "core/nearby/scanned_payload.h"
#include "core/nearby/sound_handoff.h"
#include "core/util/encoding.h"
#include "core/nearby/spent_bootstrap.h"
#include "core/sharing/service/share_outbox.h"
#include "core/sharing/service/v2v_share.h"
#include "platform/application.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace asio = platform::asio;
namespace nearby = core::nearby;
namespace contacts = core::contacts;
namespace modem = core::nearby::modem;

// Every event of the exchange and the wake lock share this one channel, so the page tells them
// apart by `type`.
constexpr const char* kNearbyExchangeEvent = "nearby-exchange";
// The sound hand-off's listener: {type "level", level} after every block, {type "result", outcome, m?}
// at the end ("wire" with the message's `m`, "size", "version", "timeout", "mic_denied", "cancelled").
constexpr const char* kNearbySoundEvent = "nearby-sound";

// A new service object is put together from the engine's parts on each call, so no contact state
// is cached between commands. Callers use it within the same expression and let it go.
contacts::ContactsService contactsOf(Engine& engine) {
  return contacts::ContactsService({engine.sqlClient(), engine.vaultMeta(), engine.events(), engine.writer(),
                                    engine.syncRecorder(), {}, {}});
}

// What one nearby step needs from the open vault. The two pointers are borrowed from the session
// and not owned here, so callers ask for the struct again at each step instead of keeping it in
// the carrier. `signingKeys` can be null and `keyDid` can be absent even when the vault is open.
struct UnlockedNearbyVault {
  std::string vaultId;
  const core::keys::AesKey* vaultKey = nullptr;
  const core::keys::VaultKeyDidKeys* signingKeys = nullptr;
  std::optional<std::string> keyDid;
};

// Reads the session afresh each time. It gives nullopt unless both a vault key and an active vault
// id are present, so a result always has a usable `vaultKey`.
std::optional<UnlockedNearbyVault> unlockedNearbyVault(Engine& engine) {
  auto& session = engine.sessionParts().session();
  const auto* key = session.getVaultKey();
  const auto vaultId = session.getActiveVaultId();
  if (key == nullptr || !vaultId) return std::nullopt;
  UnlockedNearbyVault vault{*vaultId, key, session.getVaultSigningKeys(), std::nullopt};
  const auto meta = engine.vaultMeta().getVaultMeta(*vaultId);
  // The type checks run before `get`, which would throw on a value that is not a string. Missing
  // metadata, a missing `keyDid` and an empty one all end the same way: `keyDid` stays nullopt,
  // and the code that saves inbox messages refuses that case.
  if (meta && meta->is_object() && meta->contains("keyDid") && (*meta)["keyDid"].is_string() &&
      !(*meta)["keyDid"].get<std::string>().empty())
    vault.keyDid = (*meta)["keyDid"].get<std::string>();
  return vault;
}

// The throwing form of `unlockedNearbyVault`, for steps that can't go on without a vault. Callers
// that must cope with a locked vault, such as `routeDeps`, use the optional form.
UnlockedNearbyVault requireNearbyVault(Engine& engine) {
  auto vault = unlockedNearbyVault(engine);
  if (!vault) throw core::Error("vault_locked", "Vault is locked.");
  return *vault;
}

Json inviteToJson(const contacts::ContactInvite& invite) { return contacts::contactInviteToJson(invite); }

// The share outbox row this exchange delivered becomes "delivered_nearby".
void markNearbyOutboxDelivered(Engine& engine, const std::string& outboxId) {
  // The row is marked in the vault that is active at this moment. With no open vault this throws
  // `vault_locked` before any database is touched.
  const auto vault = requireNearbyVault(engine);
  core::sharing::markShareOutboxDeliveredNearby(engine.sqlClient().openVaultDb(vault.vaultId), outboxId,
                                                core::events::nowMs());
}

}  // namespace

// Holds the device-side parts of the nearby feature for the life of the command table. It must be
// owned by a shared_ptr, since `ensure` and `startListening` call `weak_from_this`. Everything
// below `engine` and `outgoing` is empty until `ensure` has run.
struct NearbyCarrier : std::enable_shared_from_this<NearbyCarrier> {
  // Declared first, so it is destroyed last among the members. The raw engine pointers captured in
  // the exchange's ports rely on this shared ownership.
  std::shared_ptr<Engine> engine;
  // Not owned. It is null until `ensure` sets it, which is why both emit methods test it first.
  platform::Application* app = nullptr;
  std::shared_ptr<nearby::PxpClock> clock;
  nearby::PxpUltrasonicProbe probe;
  // The exchange gets a raw pointer to this object, so it is declared before `exchange` and is
  // destroyed after the carrier's reference to the exchange is dropped.
  std::unique_ptr<nearby::SpentBootstrapFile> spent;
  std::shared_ptr<nearby::NearbyExchange> exchange;
  std::unique_ptr<nearby::SoundHandoffPlayer> player;
  std::shared_ptr<nearby::SoundHandoffListener> listener;
  // Shared with the bulk transfer's parts, so the share kept by `startItemShare` is the one the
  // transfer finds. It exists from construction, which lets `close` clear it before anything else
  // has been set up.
  std::shared_ptr<NearbyOutgoingBulk> outgoing = std::make_shared<NearbyOutgoingBulk>();

  // Closes the exchange (wiping its sessions) and forgets the prepared bulk share.
  void close(bool notifyPage) {
    // Cleared before the exchange is tested, because a vault can lock before `ensure` has created
    // an exchange. `dismiss` would then have no object to run on.
    outgoing->clear();
    if (exchange) exchange->dismiss(notifyPage);
  }

  void emit(const Json& payload) const {
    if (app) app->emit(kNearbyExchangeEvent, payload);
  }

  // Needs `app`, so `ensure` must have run. There is no null test here, unlike in `emit`.
  asio::any_io_executor strand() const { return app->runtime().coreStrand(); }

  // Collects what an incoming message may use, according to the vault's state at the time of the
  // call. The exchange asks for it through a port, so a vault unlocked after the exchange was
  // created is still seen.
  nearby::PxpRouteDeps routeDeps() const {
    nearby::PxpRouteDeps deps;
    deps.stash = &engine->nearbyStash();
    auto vault = unlockedNearbyVault(*engine);
    // With a locked vault only the stash is filled in. The functions that check contacts or write
    // to the inbox stay unset, so whoever uses the result must cope with empty ones.
    if (!vault) return deps;
    Engine* owner = engine.get();
    const std::optional<std::string> keyDid = vault->keyDid;
    // Captures the DID by value, so this set of dependencies keeps answering with the DID it was
    // built with.
    deps.vaultKeyDid = [keyDid] { return keyDid; };
    // Returns nothing, so an invite that fails to parse or verify can only be reported by an
    // exception.
    deps.verifyInvite = [](const Json& invite) { contacts::verifyContactInvite(contacts::contactInviteFromJson(invite)); };
    const std::string vaultId = vault->vaultId;
    deps.hasContactWithDid = [owner, vaultId](const std::string& did) {
      return contacts::getSecureContactByPrimaryDid(contactsOf(*owner).session(vaultId), did).has_value();
    };
    // Turns a received wire into an inbox candidate for the captured vault, stores it and returns
    // the id of the stored message. A missing Key DID is refused first, because the inbox context
    // can't be filled without it.
    deps.persistInboxCandidate = [owner, vault = *vault](const Json& wire, const std::string& transportKind,
                                                          const std::string& transportRefJson,
                                                          std::optional<std::string> bulkState) {
      if (!vault.keyDid) throw nearby::pxpError("vault_key_did_missing", "This vault has no Key DID.");
      Json input = wire;
      // The transport reference is parsed into the input used to build the candidate, and
      // malformed JSON throws here before anything is stored. The original text is put on the
      // candidate further down, so the stored string is the one received and not a re-serialised
      // form.
      input["transportRef"] = Json::parse(transportRefJson);
      const core::inbox::InboxTransportContext context{vault.vaultId, *vault.keyDid, vault.vaultKey};
      auto candidate = core::inbox::nearbyCandidate(context, input);
      if (!candidate) throw nearby::pxpError("app_payload_invalid", "Invalid nearby inbox candidate.");
      candidate->transportKind = transportKind;
      candidate->transportRefJson = transportRefJson;
      // Only overrides the state when the caller gave one; otherwise the value set by
      // `nearbyCandidate` stays.
      if (bulkState) candidate->bulkState = bulkState;
      return owner->inbox().persistInboxCandidate(context, *candidate).message.id;
    };
    return deps;
  }

  // Safe to call repeatedly: each call refreshes `app`, but the clock, ports, exchange and player
  // are built once. Nearly every command calls it before touching `exchange` or `player`, so those
  // commands don't depend on the attach step having run first.
  void ensure(platform::Application& application) {
    app = &application;
    if (exchange) return;
    clock = nearby::makeSteadyPxpClock(strand());
    spent = std::make_unique<nearby::SpentBootstrapFile>(engine->appDataDir() / "obx" / "device" /
                                                          "pxp-spent-bootstrap.json");
    // The ports are stored inside the exchange, which the carrier owns. A strong pointer in them
    // would form a cycle and neither object would be freed, so the callbacks lock a weak one and
    // handle the case where the carrier is gone.
    std::weak_ptr<NearbyCarrier> weak = weak_from_this();
    nearby::NearbyExchangePorts ports;
    ports.clock = clock;
    ports.nowMs = [] { return core::events::nowMs(); };
    // Answers false when there is no sound engine, so a machine without usable audio reports a
    // failed test instead of an error. `self` stays locked across the `co_await`, which keeps the
    // probe and the clock alive until the test ends.
    ports.selfTest = [weak]() -> asio::awaitable<bool> {
      auto self = weak.lock();
      if (!self) co_return false;
      std::shared_ptr<nearby::AudioEngine> audio;
      try {
        audio = nearby::makePulseAudioEngine(self->strand());
      } catch (const std::exception&) {
        co_return false;
      }
      bool passed = false;
      passed = co_await self->probe.probe(self->strand(), audio, *self->clock);
      co_return passed;
    };
    ports.localCaps = [weak] {
      auto self = weak.lock();
      return self ? self->probe.localPxpCaps() : std::uint8_t{66};
    };
    // Makes the channel for one profile. A vanished carrier is an error here and not a null
    // result, so the exchange never receives an empty transport from this path.
    ports.makeTransport = [weak](int profile) -> std::shared_ptr<nearby::PxpFrameTransport> {
      auto self = weak.lock();
      if (!self) throw nearby::pxpError("transport_closed", "PXP audio transport is closed.");
      // A transport supplied with the engine's nearby device wins, and returning here means
      // PulseAudio is not opened at all in that case.
      if (const auto& device = self->engine->nearbyDevice(); device.makeTransport) return device.makeTransport(profile);
      nearby::PxpAudioTransportOptions options;
      options.profile = profile;
      options.engine = nearby::makePulseAudioEngine(self->strand());
      options.clock = self->clock;
      // The transport calls this with true and false, and the page gets the value as `hold`. It
      // locks the weak pointer again because the transport may outlive the carrier.
      options.keepAwake = [weak](bool hold) {
        if (auto owner = weak.lock()) owner->emit({{"type", "wakeLock"}, {"hold", hold}});
      };
      return nearby::PxpAudioTransport::create(self->strand(), std::move(options));
    };
    ports.spent = spent.get();
    ports.registry = &engine->nearbySessions();
    // The ports below use a plain pointer, since the carrier holds the engine by shared_ptr. Each
    // of them fetches the vault again when called, so a lock in the meantime gives `vault_locked`
    // and not the use of an old key pointer.
    Engine* owner = engine.get();
    ports.routeDeps = [weak] {
      auto self = weak.lock();
      return self ? self->routeDeps() : nearby::PxpRouteDeps{};
    };
    ports.vaultUnlocked = [owner] { return unlockedNearbyVault(*owner).has_value(); };
    // Stores the contact under the name the user typed, with "pxp" passed as the channel, and
    // returns the new contact's id to the exchange.
    ports.acceptInvite = [owner](const Json& invite, const std::string& displayName) {
      const auto vault = requireNearbyVault(*owner);
      return contactsOf(*owner)
          .acceptContactInvite(vault.vaultId, *vault.vaultKey, contacts::contactInviteFromJson(invite), displayName, "pxp")
          .id;
    };
    // Unlike `acceptInvite`, this works on a contact that already exists: the other side's invite
    // fills in the record named by `contactId`.
    ports.completeContact = [owner](const std::string& contactId, const Json& invite) {
      const auto vault = requireNearbyVault(*owner);
      contactsOf(*owner).completeContactWithReciprocalInvite(vault.vaultId, *vault.vaultKey, contactId,
                                                             contacts::contactInviteFromJson(invite));
    };
    ports.buildInvite = [owner](const std::string& contactId) {
      const auto vault = requireNearbyVault(*owner);
      return inviteToJson(
          contactsOf(*owner).buildContactInviteForContact(vault.vaultId, vault.signingKeys, contactId, "").invite);
    };
    ports.markOutboxDelivered = [owner](const std::string& outboxId) { markNearbyOutboxDelivered(*owner, outboxId); };
    ports.buildGuidedShare = [owner](const Json& shareInput, const std::string& contactId, const std::string& sid) {
      return buildGuidedNearbyShare(*owner, shareInput, contactId, sid);
    };
    // The real bulk transfer: WebRTC peers on the core strand (or the device a test gave the engine).
    platform::Application* host = &application;
    // The parts share the carrier's strand, clock and `outgoing`, so the transfer runs in step
    // with the exchange and reads the share kept there.
    NearbyBulkSeamParts bulkParts;
    bulkParts.executor = strand();
    bulkParts.clock = clock;
    bulkParts.outgoing = outgoing;
    // Chosen for each peer at the moment it is made: a peer factory on the nearby device goes
    // first, otherwise the WebRTC factory of the program is used.
    bulkParts.makePeer = [owner, host]() -> std::shared_ptr<core::sync::PeerConnection> {
      if (const auto& device = owner->nearbyDevice(); device.makeBulkPeer) return device.makeBulkPeer();
      return nearbyBulkPeerFactory(*host)();
    };
    // Stored on the engine and not in the ports. The three bulk ports look the seam up on each
    // call, so a seam put in later takes effect without building a new exchange.
    engine->nearbyBulkSeam() = makeNearbyBulkSeam(*engine, std::move(bulkParts));
    // An empty function in the seam becomes `bulk_unavailable`, because calling an empty
    // std::function would throw a `std::bad_function_call` with no code the page could use.
    ports.bulk.runSender = [weak](nearby::NearbyBulkSend& send) -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self || !self->engine->nearbyBulkSeam().runSender)
        throw nearby::pxpError("bulk_unavailable", "Nearby bulk transfer is not available.");
      co_await self->engine->nearbyBulkSeam().runSender(send);
    };
    ports.bulk.runReceiver = [weak](nearby::NearbyBulkReceive& receive) -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self || !self->engine->nearbyBulkSeam().runReceiver)
        throw nearby::pxpError("bulk_unavailable", "Nearby bulk transfer is not available.");
      co_await self->engine->nearbyBulkSeam().runReceiver(receive);
    };
    // Returns null where the two running ports throw, so the caller must test the result before
    // using it.
    ports.bulk.openReceiver = [weak](nearby::PxpSession& session, const nearby::NearbyBulkReceive& receive)
        -> std::shared_ptr<nearby::NearbyBulkInSession> {
      auto self = weak.lock();
      if (!self || !self->engine->nearbyBulkSeam().openReceiver) return nullptr;
      return self->engine->nearbyBulkSeam().openReceiver(session, receive);
    };
    ports.emit = [weak](const Json& event) {
      if (auto self = weak.lock()) self->emit(event);
    };
    // The ports are moved in, so they must be complete by this line. `ensure` also takes a
    // non-null `exchange` as the sign that setup is done.
    exchange = std::make_shared<nearby::NearbyExchange>(strand(), std::move(ports));
    // The player gets a factory and not an engine, so creating the player opens no sound device.
    player = std::make_unique<nearby::SoundHandoffPlayer>(strand(), [weak] {
      auto self = weak.lock();
      if (!self) throw nearby::pxpError("audio_failed", "Playback failed.");
      return nearby::makePulseAudioEngine(self->strand());
    });
  }

  // Starts a new listener after ending the current one, so at most one is held by the carrier. The
  // result comes as an event and not as a return value, even when sound can't be opened.
  void startListening() {
    stopListening();
    std::weak_ptr<NearbyCarrier> weak = weak_from_this();
    std::shared_ptr<nearby::AudioEngine> audio;
    try {
      audio = nearby::makePulseAudioEngine(strand());
    } catch (const std::exception&) {
      // Any failure to create the engine is reported as `mic_denied`, in the same shape as a
      // normal result. The page then needs only one path to end its listening state.
      emitSound({{"type", "result"}, {"outcome", "mic_denied"}});
      return;
    }
    listener = std::make_shared<nearby::SoundHandoffListener>(
        audio, clock,
        [weak](double level) {
          if (auto self = weak.lock()) self->emitSound({{"type", "level"}, {"level", level}});
        },
        [weak](nearby::SoundListenResult result) {
          auto self = weak.lock();
          if (!self) return;
          Json out = {{"type", "result"}, {"outcome", result.outcome}};
          // `m` is sent only with the "wire" outcome. The other outcomes carry no message, so the
          // page must look at `outcome` before reading it.
          if (result.outcome == "wire") out["m"] = util::base64UrlEncode(result.wire);
          self->emitSound(out);
        });
    listener->start();
  }

  // Harmless when nothing is listening. The listener is cancelled before it is released, since
  // dropping this reference alone would not stop one that pending work still shares.
  void stopListening() {
    if (listener) listener->cancel();
    listener.reset();
  }

  void emitSound(const Json& payload) const {
    if (app) app->emit(kNearbySoundEvent, payload);
  }
};

namespace {

// The common way out for asynchronous commands: the work runs on the core strand, where the
// exchange lives, and its outcome comes back as a Result for the command table.
asio::awaitable<Result<Json>> onNearbyStrand(platform::Application& app, asio::awaitable<Json> work) {
  return awaitOnCoreStrand(app, std::move(work), OtherFailure::InternalError);
}

// The parameters are taken by value because a coroutine's frame must own what it uses after a
// suspension; a reference to the command's arguments could dangle.
asio::awaitable<Json> startInviteOffer(std::shared_ptr<NearbyCarrier> carrier, std::string contactId) {
  const auto vault = requireNearbyVault(*carrier->engine);
  const Json invite = inviteToJson(contactsOf(*carrier->engine)
                                       .buildContactInviteForContact(vault.vaultId, vault.signingKeys, contactId, "")
                                       .invite);
  // The contact the invite was built for is also named as the pending one, so the exchange knows
  // which record an answer belongs to.
  std::optional<std::string> pending = contactId;
  Json opened;
  opened = co_await carrier->exchange->startPxpContactInviteOffer(invite, pending);
  co_return opened;
}

asio::awaitable<Json> startShare(std::shared_ptr<NearbyCarrier> carrier, Json message, std::optional<std::string> outboxId) {
  // Called only for its exception. The body starts on the core strand and not when the command is
  // read, so a vault that locked in between is refused before the exchange opens.
  requireNearbyVault(*carrier->engine);
  Json opened;
  opened = co_await carrier->exchange->startPxpNearbyShare(message, outboxId);
  co_return opened;
}

asio::awaitable<Json> startBulkShare(std::shared_ptr<NearbyCarrier> carrier, Json message, std::string bulkSessionId,
                                     Json bulkContext, std::optional<std::string> outboxId) {
  requireNearbyVault(*carrier->engine);
  Json opened;
  opened = co_await carrier->exchange->startPxpNearbyBulkShare(message, bulkSessionId, bulkContext, outboxId);
  co_return opened;
}

// Takes the share's choices and not a finished message. The message is built later through the
// `buildGuidedShare` port, once the exchange has got that far.
asio::awaitable<Json> startGuidedShare(std::shared_ptr<NearbyCarrier> carrier, std::string contactId, Json shareInput,
                                       std::optional<std::string> outboxId) {
  requireNearbyVault(*carrier->engine);
  Json opened;
  opened = co_await carrier->exchange->startPxpGuidedShare(contactId, shareInput, outboxId);
  co_return opened;
}

// What the share sheet chose for a nearby share of one record.
struct ItemNearbyShareArgs {
  std::string recipientKind;
  std::string contactId;
  std::string itemId;
  std::vector<std::string> fieldMask;
  bool includeAttachments = false;
  std::string origin;
};

// A contact is reached directly once its peer connection knows the other side's peer DID and the
// contact its primary DID; otherwise the share first completes the contact over sound.
bool needsGuidedNearbyShare(const std::optional<contacts::SecureContact>& contact,
                            const std::optional<contacts::PeerConnection>& connection) {
  // Text of only spaces, tabs or line breaks counts as missing. A `remotePeerDid` of " " therefore
  // leads to the guided path just as an absent one does.
  const auto blank = [](const std::optional<std::string>& text) {
    return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
  };
  return !connection || blank(connection->remotePeerDid) || blank(contact->primaryDid);
}

// Does all its checks before the exchange opens, so a refused share makes no sound. It then opens
// the exchange, records the outbox row and ties the two together. That order is forced: the row's
// transport reference needs the `sid`, which exists only once the exchange is open.
asio::awaitable<Json> startItemShare(std::shared_ptr<NearbyCarrier> carrier, ItemNearbyShareArgs args) {
  namespace sharing = core::sharing;
  Engine& engine = *carrier->engine;
  const std::string vaultId = requireUnlockedVault(engine);
  // Asked before anything is prepared, because the share ends with a write to the outbox. A vault
  // that can't be written is refused while nothing has been opened yet.
  engine.writer().assertWritable(vaultId);
  auto& session = engine.sessionParts().session();
  const auto* key = session.getVaultKey();
  const auto* signing = session.getVaultSigningKeys();
  if (key == nullptr) throw core::Error("vault_locked", "Vault is locked.");
  if (signing == nullptr || !signing->signPrivateKey)
    throw core::Error("vault_signing_keys_required", "Unlock with your master password to send encrypted shares.");
  std::optional<contacts::SecureContact> contact;
  std::optional<contacts::PeerConnection> connection;
  // `contact` stays empty for any kind other than "contact", for an empty id and for an id that
  // isn't in the vault. All three end in the same refusal below. The connection is looked up only
  // for a contact that was found.
  if (args.recipientKind == "contact" && !args.contactId.empty()) {
    const auto s = engine.sqlClient().openVaultDb(vaultId);
    contact = contacts::getSecureContactById(s, args.contactId);
    if (contact) connection = contacts::findPeerConnectionByContactId(s, args.contactId);
  }
  if (!contact) throw core::Error(sharing::kOneTimeDidUnsupportedCode, sharing::kOneTimeDidUnsupportedText);
  const ItemShareRecord record = readItemShareRecord(engine, args.itemId);
  const Json shareInput = {{"itemId", args.itemId},
                           {"fieldMask", args.fieldMask},
                           {"includeAttachments", args.includeAttachments},
                           {"origin", args.origin}};

  // The fields common to all three paths are set here. Each branch must add the recipient,
  // `threadId` and `transportRefJson` before the row is recorded.
  sharing::ShareOutboxEntry entry;
  entry.mode = std::string(sharing::kOutboxModeV2v);
  entry.itemId = args.itemId;
  entry.fieldMaskJson = Json(args.fieldMask).dump();
  entry.disposition = "active";
  entry.assetTitleSnapshot = record.item.title;
  Json snapshot;
  if (needsGuidedNearbyShare(contact, connection)) {
    // The files are read when the contact is complete; here only whether any go with the share.
    Json guided = shareInput;
    // The `attachments` key is added only when files were asked for, and it carries just names and
    // sizes. No file contents are read on this path.
    if (args.includeAttachments) {
      Json files = Json::array();
      for (const auto& file :
           core::assets::listAttachmentsForItem(engine.sqlClient().openVaultDb(vaultId), args.itemId))
        files.push_back({{"fileName", file.fileName}, {"sizeBytes", file.sizeBytes}});
      guided["attachments"] = std::move(files);
    }
    // Asking for files is not enough: a record with none gives an empty list, `withFiles` is false
    // and the row gets the inline profile. With one or more files it gets the bulk profile.
    const bool withFiles = guided.contains("attachments") && !guided["attachments"].empty();
    std::optional<std::string> noOutboxYet;
    snapshot = co_await carrier->exchange->startPxpGuidedShare(args.contactId, guided, noOutboxYet);
    // No message has been built yet on this path, so there is no message id to take. A fresh UUID
    // serves as both the thread id and the reference's `messageId`.
    const std::string messageId = core::events::newUuidV4();
    entry.recipientHint = contact->displayName.empty() ? args.contactId : contact->displayName;
    // The contact may have no primary DID yet, which is one of the reasons for taking this path,
    // so an empty string is recorded instead of failing.
    entry.recipientDid = contact->primaryDid.value_or("");
    entry.threadId = messageId;
    entry.transportRefJson = Json{{"kind", "pxp"},
                                  {"sid", snapshot["sid"]},
                                  {"messageId", messageId},
                                  {"profile", std::string(withFiles ? sharing::kNearbyBulkProfile : sharing::kNearbyInlineProfile)},
                                  {"guided", "true"}}
                                 .dump();
  } else {
    const sharing::V2vAssetShareInput input = nearbyItemShareInput(engine, shareInput, args.contactId);
    // The files actually collected decide this, not the `includeAttachments` flag. An empty list
    // takes the inline branch below even when the flag was set.
    if (!input.inlineAttachments.empty()) {
      PreparedNearbyBulkShare prepared = prepareNearbyBulkSend(engine, input);
      const std::string messageId = prepared.share.deepLinkPayload.message.id;
      const std::string bulkSessionId = prepared.share.bulkSessionId;
      // Only the number of files goes into the context. Three references give {"attachmentCount":
      // 3}; the prepared context itself is kept in `outgoing`.
      const Json bulkContext = {{"attachmentCount", prepared.context->references.size()}};
      const Json message = prepared.share.deepLinkPayload.toJson();
      std::optional<std::string> noOutboxYet;
      snapshot = co_await carrier->exchange->startPxpNearbyBulkShare(message, bulkSessionId, bulkContext, noOutboxYet);
      // Kept only after the exchange has opened. If opening throws, this line isn't reached and no
      // prepared files are left behind in the carrier.
      carrier->outgoing->keep(prepared.context);
      entry.recipientHint = prepared.share.recipientHint;
      entry.recipientDid = prepared.share.recipientDid;
      entry.threadId = messageId;
      entry.transportRefJson = Json{{"kind", "pxp"},
                                    {"sid", snapshot["sid"]},
                                    {"messageId", messageId},
                                    {"profile", std::string(sharing::kNearbyBulkProfile)},
                                    {"bulkSessionId", bulkSessionId}}
                                   .dump();
    } else {
      // Without files the whole share fits in the message, so nothing has to be kept in
      // `outgoing`. Key and signing pointers are used here before the first suspension of this
      // branch.
      const auto share = sharing::buildV2vAssetShare(engine.sqlClient().openVaultDb(vaultId), *key, *signing, input,
                                                     core::events::nowMs());
      const std::string messageId = share.deepLinkPayload.message.id;
      const Json message = share.deepLinkPayload.toJson();
      std::optional<std::string> noOutboxYet;
      snapshot = co_await carrier->exchange->startPxpNearbyShare(message, noOutboxYet);
      entry.recipientHint = share.recipientHint;
      entry.recipientDid = share.recipientDid;
      entry.threadId = messageId;
      // The reference has no `profile` on this path, unlike the bulk and guided ones, so code
      // reading the row must treat that key as optional.
      entry.transportRefJson = Json{{"kind", "pxp"}, {"sid", snapshot["sid"]}, {"messageId", messageId}}.dump();
    }
  }
  std::string outboxId;
  try {
    outboxId = recordItemShare(engine, vaultId, std::move(entry), core::events::nowMs()).id;
  } catch (...) {
    // The exchange is already open, and without a row its delivery could not be recorded. Closing
    // it also clears the kept bulk share. The page isn't notified, because the rethrown error
    // already answers the command.
    carrier->close(false);
    throw;
  }
  // The exchange was opened without an outbox id, so it is given one now. The snapshot returned
  // below is taken after this step and not reused from the opening, so it reflects the exchange as
  // it stands with the row tied to it.
  carrier->exchange->setNearbyOutboxId(outboxId);
  co_return Json{{"outboxId", outboxId}, {"exchange", carrier->exchange->snapshot()}};
}

// Reads and checks every argument before any work starts. Errors are thrown, and `addNearbyAsync`
// turns them into the command's answer.
ItemNearbyShareArgs itemNearbyShareArgs(Call& call) {
  ItemNearbyShareArgs args;
  const Json recipient = take(call.args().any("recipient"));
  // `value` with a null default handles a missing `kind` without throwing. The check also protects
  // the `recipient["kind"]` below, since reading a missing key of a const object with `[]` is
  // undefined behaviour in nlohmann json.
  if (!recipient.is_object() || !recipient.value("kind", Json()).is_string())
    throw core::Error("invalid_arguments", "`recipient` must be {kind, contactId?}.");
  args.recipientKind = recipient["kind"].get<std::string>();
  // An absent `contactId` is accepted here and stays empty; `startItemShare` then refuses it as an
  // unsupported recipient. Only a value of the wrong type is an argument error.
  if (recipient.contains("contactId")) {
    if (!recipient["contactId"].is_string()) throw core::Error("invalid_arguments", "`recipient.contactId` must be a text.");
    args.contactId = recipient["contactId"].get<std::string>();
  }
  args.itemId = take(call.args().text("itemId"));
  args.fieldMask = take(call.args().textList("fieldMask"));
  const auto include = take(call.args().optionalAny("includeAttachments"));
  if (include && !include->is_boolean()) throw core::Error("invalid_arguments", "`includeAttachments` must be a boolean.");
  // Left out means false. The type was checked just above, so `get<bool>` can't throw.
  args.includeAttachments = include && include->get<bool>();
  args.origin = linkOriginArg(call);
  return args;
}

asio::awaitable<Json> escalate(std::shared_ptr<NearbyCarrier> carrier) {
  Json opened;
  opened = co_await carrier->exchange->escalateToAudible();
  co_return opened;
}

// The wire a link carries, when it may go by sound.
Bytes soundHandoffWire(const std::string& link) {
  // The link goes through the same classifier as a scanned code, with the current time passed in.
  // A link without a message in `m` can't be played.
  const auto scanned = nearby::classifyScannedPayload(link, core::events::nowMs());
  if (!scanned.payload.m) throw nearby::pxpError("not_playable", "This message cannot be played as sound.");
  Bytes wire;
  try {
    // A damaged encoding gets the same `not_playable` error as a link with no message, so the page
    // has one case to handle and no decoder text leaks through.
    wire = core::codec::base64UrlToBytes(*scanned.payload.m);
  } catch (const std::exception&) {
    throw nearby::pxpError("not_playable", "This message cannot be played as sound.");
  }
  return wire;
}

// The link is decoded inside the coroutine, so an unplayable one is reported through the strand's
// Result and not while the arguments are read. The answer comes when `play` has finished.
asio::awaitable<Json> playHandoff(std::shared_ptr<NearbyCarrier> carrier, std::string link) {
  Bytes wire = soundHandoffWire(link);
  co_await carrier->player->play(std::move(wire));
  co_return Json(nullptr);
}

// The developer page: the bytes of a text as an MSG-Audio wire (8..1,536 bytes), played or shown.
Bytes devWireOf(Call& call) {
  const std::string text = take(call.args().text("text"));
  // The limit counts bytes and not characters. JSON text is UTF-8, so four letters "ä" make 8
  // bytes and pass, while seven plain letters make 7 and are refused.
  Bytes wire(text.begin(), text.end());
  if (!modem::isMsgAudioWireSize(wire.size()))
    throw core::Error("invalid_arguments", "The text must have 8 to 1,536 bytes.");
  return wire;
}

// A missing argument means profile 1. The number is compared as JSON first, so a text or an object
// is refused by the same test, and `get<int>` only ever sees 1 or 2.
int devProfileOf(Call& call, const char* key) {
  const auto profile = take(call.args().optionalAny(key));
  if (!profile) return 1;
  if (*profile != 1 && *profile != 2) throw core::Error("invalid_arguments", std::string(key) + " must be 1 or 2.");
  return profile->get<int>();
}

asio::awaitable<Json> devPlay(std::shared_ptr<NearbyCarrier> carrier, Bytes wire, int profile) {
  std::shared_ptr<nearby::AudioEngine> audio = nearby::makePulseAudioEngine(carrier->strand());
  std::vector<float> samples = modem::encodeMsgAudioBurst(wire, profile).samples;
  // The failure is held back so that `dispose` runs after both success and error, and is rethrown
  // only once the sound device has been released.
  std::exception_ptr failure;
  double playedMs = 0;
  try {
    audio->enableSpeaker();
    playedMs = co_await audio->playSamples(std::move(samples), profile, 1.0);
  } catch (...) {
    failure = std::current_exception();
  }
  audio->dispose();
  if (failure) std::rethrow_exception(failure);
  co_return Json{{"playedMs", playedMs}};
}

asio::awaitable<Json> devCapture(std::shared_ptr<NearbyCarrier> carrier, std::int64_t seconds, int preferred,
                                 platform::Application* app) {
  std::shared_ptr<nearby::AudioEngine> audio = nearby::makePulseAudioEngine(carrier->strand());
  // Shared between the microphone callback, this coroutine and the decoding step, so the samples
  // live as long as any of them needs them.
  auto captured = std::make_shared<std::vector<float>>();
  audio->enableMic([captured](std::span<const float> block) { captured->insert(captured->end(), block.begin(), block.end()); });
  // The length is in seconds and the sleep in milliseconds: 3 becomes 3000. The microphone
  // callback fills the buffer while this coroutine is suspended.
  co_await nearby::pxpSleep(carrier->strand(), *carrier->clock, seconds * 1000);
  // Read while the microphone is still on, because the engine is disposed two lines later and the
  // rate is needed afterwards for resampling.
  const int rate = audio->captureSampleRate();
  audio->disableMic();
  audio->dispose();
  // Decoding a few seconds takes a while: off the core strand.
  auto work = [captured, rate, preferred]() -> asio::awaitable<Json> {
    // The decoder is given samples at `kPxpSampleRate`. A capture already at that rate is copied
    // as it is; any other is resampled first.
    std::vector<float> at48 = rate == modem::kPxpSampleRate
                                  ? *captured
                                  : modem::resampleSinc64(*captured, rate, modem::kPxpSampleRate);
    Json ranked = nearby::rankCaptureDecodes(at48, preferred);
    ranked["captureSampleRate"] = rate;
    // Uses the original capture and its own rate, not the resampled copy. 132,300 samples at
    // 44,100 per second give 3.0, so the page sees how much sound really arrived and not how much
    // was asked for.
    ranked["seconds"] = static_cast<double>(captured->size()) / rate;
    co_return ranked;
  };
  Json result;
  result = co_await asio::co_spawn(app->runtime().io(), work(), asio::use_awaitable);
  co_return result;
}

asio::awaitable<Json> inviteBack(std::shared_ptr<NearbyCarrier> carrier) {
  co_await carrier->exchange->sendInviteBack();
  co_return carrier->exchange->snapshot();
}

// An absent id passes through as nullopt, but one that is present must have 1 to 200 bytes. An
// empty text is an error and isn't treated as "no id".
std::optional<std::string> optionalId(Call& call, const char* key) {
  auto value = take(call.args().optionalText(key));
  if (value && (value->empty() || value->size() > 200)) throw core::Error("invalid_arguments", std::string(key) + " is invalid.");
  return value;
}

Json objectArg(Call& call, const char* key) {
  Json value = take(call.args().any(key));
  if (!value.is_object()) throw core::Error("invalid_arguments", std::string(key) + " must be an object.");
  return value;
}

// An asynchronous "nearby.*" command: `begin` reads the arguments (a refusal answers at once) and
// returns the work, which starts on the core strand once the carrier is attached to the program.
void addNearbyAsync(platform::CommandTable& table, const char* name, std::shared_ptr<NearbyCarrier> carrier,
                    std::function<asio::awaitable<Json>(Call&)> begin) {
  // The table keeps this function and calls it for every request, so `begin` is called and never
  // moved from. `call` is taken by value and lives in this coroutine's frame, which lets `begin`
  // receive it by reference.
  table.async(name, [carrier, begin = std::move(begin)](Call call) -> asio::awaitable<Result<Json>> {
    std::optional<asio::awaitable<Json>> work;
    try {
      // Asio coroutines start only when awaited. `begin` thus reads the arguments now, while the
      // body of the returned coroutine waits. That is why the coroutines above may use
      // `carrier->exchange` although `ensure` comes later, and why a refused argument sets nothing
      // up.
      work.emplace(begin(call));
    } catch (const ArgumentFailure& failure) {
      co_return failure.error;
    } catch (const core::Error& error) {
      co_return fail(error.code(), error.what());
    }
    carrier->ensure(call.app);
    co_return co_await onNearbyStrand(call.app, std::move(*work));
  });
}

}  // namespace

// Registers the commands and hooks the carrier into the engine's life. The commands hold the
// carrier strongly, so it lives as long as the table.
void registerNearbyCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  auto carrier = std::make_shared<NearbyCarrier>();
  carrier->engine = engine;
  // The engine's hooks get only a weak pointer. The carrier owns the engine, so a strong one
  // stored in the engine would keep both alive for good.
  std::weak_ptr<NearbyCarrier> weak = carrier;
  if (engine) {
    // Sets the exchange up when the program attaches, so it doesn't have to wait for the first
    // nearby command.
    engine->addAttachStep([weak](platform::Application& app) {
      if (auto self = weak.lock()) self->ensure(app);
    });
    // Passes true so the page hears that the exchange closed, as no command of its own asked for
    // it. `nearby.dismiss` passes false, since its caller gets the snapshot back.
    engine->sessionParts().session().addLockServiceStep([weak](const std::optional<std::string>&) {
      if (auto self = weak.lock()) self->close(true);
    });
  }

  // {contactId} -> the sheet: this vault's invite for the (pending) contact offered over sound.
  addNearbyAsync(table, "nearby.startPxpContactInviteOffer", carrier, [carrier](Call& call) {
    return startInviteOffer(carrier, take(call.args().text("contactId")));
  });
  // {message: {id, senderDid, recipientDid, preview, envelope}, nearbyOutboxId?} -> the sheet.
  addNearbyAsync(table, "nearby.startPxpNearbyShare", carrier, [carrier](Call& call) {
    // Arguments are read in the lambda, before the coroutine exists, so a malformed message is
    // answered without going to the strand.
    Json message = objectArg(call, "message");
    return startShare(carrier, std::move(message), optionalId(call, "nearbyOutboxId"));
  });
  // {message, bulkSessionId, bulkContext, nearbyOutboxId?} -> the sheet.
  addNearbyAsync(table, "nearby.startPxpNearbyBulkShare", carrier, [carrier](Call& call) {
    Json message = objectArg(call, "message");
    Json context = objectArg(call, "bulkContext");
    std::string bulkSessionId = take(call.args().text("bulkSessionId"));
    return startBulkShare(carrier, std::move(message), std::move(bulkSessionId), std::move(context),
                          optionalId(call, "nearbyOutboxId"));
  });
  // {contactId, shareInput, nearbyOutboxId?} -> the sheet.
  addNearbyAsync(table, "nearby.startPxpGuidedShare", carrier, [carrier](Call& call) {
    std::string contactId = take(call.args().text("contactId"));
    Json shareInput = objectArg(call, "shareInput");
    return startGuidedShare(carrier, std::move(contactId), std::move(shareInput), optionalId(call, "nearbyOutboxId"));
  });
  // The share sheet's nearby choice. {recipient: {kind "contact", contactId}, itemId, fieldMask,
  // includeAttachments?, origin?} -> {outboxId, exchange}: the exchange opened as initiator for the
  // record's share (inline, bulk with its files, or guided while the contact's peer connection is not
  // complete), recorded in the share outbox ("v2v", active, transport {kind "pxp", sid, messageId,
  // profile?, bulkSessionId | guided}). "Share is too large for nearby transfer. ..." before any sound.
  addNearbyAsync(table, "nearby.startItemNearbyShare", carrier,
                 [carrier](Call& call) { return startItemShare(carrier, itemNearbyShareArgs(call)); });
  // {text}: a scanned session text, claimed on this device -> the responder's sheet.
  addCoreCommand(table, "nearby.openPxpResponderSheet", [carrier](Call& call) -> Json {
    // The text is read before `ensure`, so a call without it is refused before the carrier is
    // touched.
    const std::string text = take(call.args().text("text"));
    carrier->ensure(call.app);
    return carrier->exchange->openPxpResponderSheet(text);
  });
  addCoreCommand(table, "nearby.beginAudioSend", [carrier](Call& call) -> Json {
    carrier->ensure(call.app);
    carrier->exchange->beginAudioSend();
    return carrier->exchange->snapshot();
  });
  addCoreCommand(table, "nearby.connect", [carrier](Call& call) -> Json {
    carrier->ensure(call.app);
    carrier->exchange->connect();
    return carrier->exchange->snapshot();
  });
  // {displayName} -> {contactId, reciprocalPrompt}
  addCoreCommand(table, "nearby.acceptReceivedInvite", [carrier](Call& call) -> Json {
    std::string name = take(call.args().text("displayName"));
    // Trims spaces, tabs and line breaks at both ends. For "  Ana " `first` is 2 and `last` is 4,
    // so 3 characters from position 2 give "Ana". A blank name has no first position and becomes
    // empty, which the next check refuses.
    const auto first = name.find_first_not_of(" \t\r\n");
    const auto last = name.find_last_not_of(" \t\r\n");
    name = first == std::string::npos ? "" : name.substr(first, last - first + 1);
    if (name.empty()) throw core::Error("invalid_arguments", "Display name is required to accept a contact invite.");
    carrier->ensure(call.app);
    return carrier->exchange->acceptReceivedInvite(name);
  });
  // There are no arguments to refuse, so this goes to the table directly and not through
  // `addNearbyAsync`. The reply is the snapshot after the invite has been sent.
  table.async("nearby.sendInviteBack", [carrier](Call call) -> asio::awaitable<Result<Json>> {
    carrier->ensure(call.app);
    co_return co_await onNearbyStrand(call.app, inviteBack(carrier));
  });
  addCoreCommand(table, "nearby.declineReciprocal", [carrier](Call& call) -> Json {
    carrier->ensure(call.app);
    carrier->exchange->declineReciprocal();
    return carrier->exchange->snapshot();
  });
  table.async("nearby.escalateToAudible", [carrier](Call call) -> asio::awaitable<Result<Json>> {
    carrier->ensure(call.app);
    co_return co_await onNearbyStrand(call.app, escalate(carrier));
  });
  addCoreCommand(table, "nearby.dismiss", [carrier](Call& call) -> Json {
    carrier->ensure(call.app);
    // Uses the carrier's `close` and not the exchange's `dismiss` alone, so that the prepared bulk
    // share is dropped as well.
    carrier->close(false);
    return carrier->exchange->snapshot();
  });
  addCoreCommand(table, "nearby.getExchange", [carrier](Call& call) -> Json {
    carrier->ensure(call.app);
    return carrier->exchange->snapshot();
  });
  // {link}: the message a link carries, played once as sound (high-frequency profile).
  addNearbyAsync(table, "nearby.playSoundHandoff", carrier,
                 [carrier](Call& call) { return playHandoff(carrier, take(call.args().text("link"))); });
  addCoreCommand(table, "nearby.stopSoundHandoff", [carrier](Call& call) -> Json {
    carrier->ensure(call.app);
    carrier->player->stop();
    return nullptr;
  });
  // Listening on the receive page's sound tab: the outcome arrives as "nearby-sound".
  addCoreCommand(table, "nearby.startSoundListening", [carrier](Call& call) -> Json {
    carrier->ensure(call.app);
    // Returns at once with null. Calling it again while listening cancels the current listener and
    // begins a new one.
    carrier->startListening();
    return nullptr;
  });
  addCoreCommand(table, "nearby.stopSoundListening", [carrier](Call& call) -> Json {
    carrier->ensure(call.app);
    carrier->stopListening();
    return nullptr;
  });
  // The developer page "/dev/pxp-audio" (refused in production builds).
  addCoreCommand(table, "nearby.devMsgBurstStages", [engine](Call& call) -> Json {
    // The build is checked before the arguments are read, here and in the two commands below, so a
    // refused build does none of the work.
    core::dev::requireNonProductionBuild(engine->buildEnvironment(), "devMsgBurstStages");
    const Bytes wire = devWireOf(call);
    return nearby::msgBurstStages(wire, devProfileOf(call, "profile"));
  });
  addNearbyAsync(table, "nearby.devPlayMsgBurst", carrier, [carrier, engine](Call& call) {
    core::dev::requireNonProductionBuild(engine->buildEnvironment(), "devPlayMsgBurst");
    Bytes wire = devWireOf(call);
    return devPlay(carrier, std::move(wire), devProfileOf(call, "profile"));
  });
  // {seconds (1..8), preferredProfile?} -> {label, decodes, captureSampleRate, seconds}
  addNearbyAsync(table, "nearby.devCaptureAndDecode", carrier, [carrier, engine](Call& call) {
    core::dev::requireNonProductionBuild(engine->buildEnvironment(), "devCaptureAndDecode");
    const Json value = take(call.args().any("seconds"));
    // The order of the tests matters: `get` runs only once the value is known to be an integer.
    // 2.0 is refused as a float, and so are 0 and 9. The upper bound limits the recording to 8,000
    // ms.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 1 || value.get<std::int64_t>() > 8)
      throw core::Error("invalid_arguments", "seconds must be 1 to 8.");
    return devCapture(carrier, value.get<std::int64_t>(), devProfileOf(call, "preferredProfile"), &call.app);
  });
  // Invites heard while locked, kept in the engine's session storage: taken once.
  addCoreCommand(table, "nearby.takeStashedPxpContactInvite", [engine](Call&) -> Json {
    // Taking the invite removes it, so a second call answers null unless another was stashed in
    // between. It needs only the engine, so no exchange is set up for it.
    auto invite = engine->nearbyStash().takeStashedPxpContactInvite();
    return invite ? *invite : Json(nullptr);
  });
}

}  // namespace obx::app
