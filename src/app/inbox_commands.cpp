// The inbox of the unlocked vault: ingest of links, share files and nearby candidates (answering the
// stored message with its notice key, or the error key and the failure's code), the list, counts and
// one message, the expiry sweep and removal from history. The vault, its key and its Key DID come
// from the session and the vault's metadata, never from the page.
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/relay_session.h"
#include "app/program_relay.h"
#include "app/relay_poll.h"
#include "app/feed_relay.h"
#include "app/link_origin.h"
#include "core/i18n/translator.h"
#include "core/inbox/actions.h"
#include "core/inbox/inbox_ingest.h"
#include "core/inbox/local_send.h"
#include "core/inbox/inbox_store.h"
#include "core/legacy/legacy_relay.h"
#include "core/legacy/service/legacy_release.h"
#include "core/inbox/inbox_list_state.h"
#include "core/assets/links_and_origins.h"
#include "core/contacts/contact_did_document.h"
#include "core/contacts/service/v2v_lookup.h"
#include "core/codec/universal_link.h"
#include "core/sharing/relay_client.h"
#include "core/sharing/share_import.h"
#include "core/events/clock_and_ids.h"
#include "core/events/emitters.h"
#include "core/crypto/keys.h"
#include "core/util/encoding.h"
#include "platform/application.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace inbox = core::inbox;

constexpr std::size_t kInboxMaxFilterTags = 100;
constexpr std::size_t kInboxMaxQueryLength = 512;
constexpr std::size_t kMaxLinkLength = 1 << 20;
// A share file holds at most 10 MiB of files (the quick send's limit) with its box around them.
constexpr std::size_t kMaxShareFileBytes = 16u << 20;
constexpr std::size_t kMaxShareFileBase64 = (kMaxShareFileBytes + 2) / 3 * 4;

[[noreturn]] void refuseInboxArgs(const std::string& message) { throw core::Error("invalid_arguments", message); }

// The unlocked vault's ingest context, or nothing while no vault is unlocked.
std::optional<inbox::InboxTransportContext> transportContext(Engine& engine) {
  auto& session = engine.sessionParts().session();
  const auto* key = session.getVaultKey();
  const auto vaultId = session.getActiveVaultId();
  if (key == nullptr || !vaultId) return std::nullopt;
  const auto meta = engine.vaultMeta().getVaultMeta(*vaultId);
  const Json keyDid = meta && meta->is_object() && meta->contains("keyDid") ? (*meta)["keyDid"] : Json(nullptr);
  if (!keyDid.is_string() || keyDid.get<std::string>().empty()) {
    throw core::Error("vault_key_did_missing", "This vault has no Key DID. Unlock again or update the vault.");
  }
  return inbox::InboxTransportContext{*vaultId, keyDid.get<std::string>(), key};
}

inbox::InboxTransportContext requireContext(Engine& engine) {
  auto context = transportContext(engine);
  if (!context) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
  return *context;
}

Json memberOf(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object[key] : Json(nullptr);
}

std::string boundedText(Call& call, const char* key) {
  std::string text = take(call.args().text(key));
  if (text.size() > kMaxLinkLength) refuseInboxArgs(std::string(key) + " is too long.");
  return text;
}

inbox::InboxListFilters inboxFiltersArg(Call& call) {
  const Json filters = take(call.args().optionalAny("filters")).value_or(Json::object());
  if (!filters.is_object()) refuseInboxArgs("filters must be an object.");
  inbox::InboxListFilters out;
  const Json filter = memberOf(filters, "filter");
  if (!filter.is_null()) {
    if (!filter.is_string() || !inbox::isInboxListFilter(filter.get<std::string>())) refuseInboxArgs("Unknown inbox filter.");
    out.filter = filter.get<std::string>();
  }
  const Json text = memberOf(filters, "textQuery");
  if (!text.is_null()) {
    if (!text.is_string() || text.get<std::string>().size() > kInboxMaxQueryLength) {
      refuseInboxArgs("The search text must be a text of at most 512 characters.");
    }
    out.textQuery = text.get<std::string>();
  }
  const Json tags = memberOf(filters, "tagIds");
  if (!tags.is_null()) {
    if (!tags.is_array() || tags.size() > kInboxMaxFilterTags) refuseInboxArgs("tagIds must be a list of at most 100 tag ids.");
    for (const auto& id : tags) {
      if (!id.is_string()) refuseInboxArgs("tagIds must be a list of at most 100 tag ids.");
      out.tagIds.push_back(id.get<std::string>());
    }
  }
  const Json match = memberOf(filters, "tagMatch");
  if (!match.is_null()) {
    if (match != "any" && match != "all") refuseInboxArgs("tagMatch must be \"any\" or \"all\".");
    out.tagMatch = match.get<std::string>();
  }
  return out;
}

// {text, tagIds?} of a search, bounded as the list's filters are.
inbox::InboxListFilters inboxSearchArgs(Call& call) {
  inbox::InboxListFilters out;
  out.textQuery = take(call.args().text("text"));
  if (out.textQuery.size() > kInboxMaxQueryLength) refuseInboxArgs("The search text must be a text of at most 512 characters.");
  const Json tags = take(call.args().optionalAny("tagIds")).value_or(Json::array());
  if (!tags.is_array() || tags.size() > kInboxMaxFilterTags) refuseInboxArgs("tagIds must be a list of at most 100 tag ids.");
  for (const auto& id : tags) {
    if (!id.is_string()) refuseInboxArgs("tagIds must be a list of at most 100 tag ids.");
    out.tagIds.push_back(id.get<std::string>());
  }
  return out;
}

int64_t inboxCountArg(Call& call, const char* key, int64_t fallback, int64_t max) {
  const auto value = take(call.args().optionalU64(key));
  if (!value) return fallback;
  if (*value > static_cast<uint64_t>(max)) refuseInboxArgs(std::string(key) + " is too large.");
  return static_cast<int64_t>(*value);
}

namespace asio = platform::asio;
namespace sharing = core::sharing;

// Ingests the fetched relay messages on the strand: the count of new and applied ones, and the share ids
// to acknowledge "fetched".
std::pair<int64_t, std::vector<std::string>> ingestFetched(
    Engine& engine, const std::string& vaultId, const std::vector<inbox::RelayInboxShare>& fetched,
    const std::optional<std::vector<core::legacy::LegacyRelayInboxPlan>>& legacyPlans) {
  std::pair<int64_t, std::vector<std::string>> out{0, {}};
  const auto context = transportContext(engine);
  if (!context || context->vaultId != vaultId) return out;
  auto& service = engine.inbox();
  service.setRelayInboxFetcher([&fetched](const inbox::InboxTransportContext&) { return fetched; });
  engine.legacyReleases().setListing(legacyPlans);
  service.ports().ackRelayShareFetched = [&out](const std::string&, const std::string& ref) {
    if (auto id = sharing::relayShareIdOfTransportRef(ref)) out.second.push_back(*id);
  };
  struct Restore {
    Engine& engine;
    inbox::InboxService& service;
    ~Restore() {
      service.setRelayInboxFetcher({});
      engine.legacyReleases().setListing(std::nullopt);
      service.ports().ackRelayShareFetched = {};
    }
  } restore{engine, service};
  for (const auto& result : service.ingestPolledInboxMessages(*context)) {
    if (result.autoApplied || (result.stored && !result.stored->duplicate)) ++out.first;
  }
  return out;
}

// Polls the relay inbox and ingests what waits: the number of new and applied messages. A share whose
// bytes cannot be fetched is left on the relay for the next poll; only a failed listing fails.
asio::awaitable<int64_t> pollRelayInbox(std::shared_ptr<Engine> engine, platform::Application& app) {
  RelayVault vault;
  vault = co_await relayVault(engine, app);
  if (!vault.ready) co_return 0;
  std::vector<inbox::RelayInboxShare> fetched;
  bool listed = true;
  try {
    sharing::RelayAnswer answer;
    answer = co_await sendWithSession(vault, sharing::relayInboxRequest());
    const std::vector<sharing::RelayInboxEntry> listing = sharing::parseRelayInbox(answer);
    for (const auto& entry : listing) {
      inbox::RelayInboxShare share{entry.id, entry.senderKeyDid, entry.expiresAt, std::nullopt};
      try {
        sharing::RelayRequest fetch = sharing::relayFetchShareRequest(entry.id, true);
        answer = co_await sendWithSession(vault, std::move(fetch));
        if (answer.status >= 200 && answer.status < 300) share.bytes = answer.body;
      } catch (const core::Error&) {
      }
      fetched.push_back(std::move(share));
    }
  } catch (const core::Error&) {
    listed = false;
  }
  if (!listed) throw core::Error("relay_request_failed", "Could not fetch a pending cloud share. Try again when online.");
  // The legacy relay's releases for this vault as executor; a listing that fails finds none this time.
  std::optional<std::vector<core::legacy::LegacyRelayInboxPlan>> legacyPlans;
  try {
    sharing::RelayRequest request = core::legacy::legacyRelayInboxRequest();
    sharing::RelayAnswer answer;
    answer = co_await sendWithSession(vault, std::move(request));
    legacyPlans = core::legacy::parseLegacyRelayInbox(answer);
  } catch (const core::Error&) {
  }
  auto ingest = [engine, fetched, legacyPlans, vaultId = vault.vaultId] {
    return ingestFetched(*engine, vaultId, fetched, legacyPlans);
  };
  std::pair<int64_t, std::vector<std::string>> outcome;
  outcome = co_await onCore(app, std::move(ingest));
  for (const auto& id : outcome.second) {
    try {
      sharing::RelayRequest ack = sharing::relayAckRequest(id, "fetched");
      sharing::RelayAnswer ignored;
      ignored = co_await sendWithSession(vault, std::move(ack));
    } catch (const core::Error&) {
    }
  }
  // Then the feed relay channels of the vault's subscriptions (a failed listing fails the poll).
  int64_t applied = 0;
  applied = co_await pollFeedRelayChannels(engine, app);
  // Then what the programs' handlers answered, and their redeems whose re-send is due.
  co_await sendProgramMessagesAfterPoll(engine, app);
  co_return outcome.first + applied;
}

// ---- message actions ----

inbox::InboxActionContext actionContext(Engine& engine) {
  const auto transport = requireContext(engine);
  return {transport.vaultId, transport.recipientDid, transport.vaultKey,
          engine.sessionParts().session().getVaultSigningKeys()};
}

const core::crypto::PrivateKey& requireAgreementKey(const inbox::InboxActionContext& context) {
  if (!context.signingKeys || !context.signingKeys->agreePrivateKey) {
    throw core::Error("signing_keys_not_loaded", inbox::kSigningKeysNotLoaded);
  }
  return *context.signingKeys->agreePrivateKey;
}

Json importedJson(const sharing::ImportedShare& imported) {
  Json skipped = Json::array();
  for (const auto& s : imported.skipped) skipped.push_back({{"fileName", s.fileName}, {"error", s.error}});
  return Json{{"item", imported.item.toJson()},
              {"attachmentCount", imported.attachments.size()},
              {"skippedAttachments", skipped}};
}

// A pre-unlock wire opened in the unlocked vault: its link becomes a new message, marked opened.
std::optional<inbox::VaultInboxMessage> openWire(Engine& engine, const inbox::InboxActionContext& context,
                                                 const inbox::VaultInboxMessage& message) {
  const inbox::InboxTransportContext transport{context.vaultId, context.keyDid, context.vaultKey};
  auto created = inbox::openPreUnlockWire(engine.inbox(), engine.sqlClient(), engine.events(), transport, message,
                                          requireAgreementKey(context), core::events::nowMs());
  if (!created) return created;
  const auto session = engine.sqlClient().openVaultDb(context.vaultId);
  const int64_t now = core::events::nowMs();
  if (created->status == inbox::kStatusPending) {
    inbox::markInboxMessageOpened(session, created->id, now);
    core::events::emitInboxMessageOpened(engine.events(), context.vaultId, Json(created->id), Json(now));
    core::events::emitInboxMessageStatusChanged(engine.events(), context.vaultId, Json(created->id),
                                                Json(inbox::kStatusOpened), Json(inbox::kStatusPending), Json(now));
  }
  return inbox::getInboxMessageById(session, created->id);
}

inbox::InboxActions actionsOf(Engine& engine, std::string origin = {}) {
  inbox::InboxActionsDeps deps{
      engine.sqlClient(),
      engine.events(),
      engine.inbox(),
      [] { return core::events::nowMs(); },
      [&engine](const inbox::InboxActionContext& context) {
        return sharing::ShareImportContext{engine.assets().items(), engine.sqlClient(),
                                           engine.blobs(),          engine.events(),      engine.syncRecorder(),
                                           engine.templates(),      context.vaultId,      *context.vaultKey,
                                           [] { return core::events::nowMs(); },
                                           [] { return core::events::newUuidV4(); }};
      },
      engine.shareAttempts(),
      sharing::templateLookupWithBuiltins([&engine](std::string_view slug) { return engine.templates().findBySlug(slug); }),
      [&engine] {
        return core::contacts::ContactsService({engine.sqlClient(), engine.vaultMeta(), engine.events(), engine.writer(),
                                                engine.syncRecorder(), {}, {}});
      }};
  deps.declineFeedSubscribeRequest = [&engine](const inbox::InboxActionContext& context,
                                               const inbox::VaultInboxMessage& message, const Json& envelope) {
    engine.feeds().declineFeedSubscribeRequestMessage(context.vaultId, *context.vaultKey, message.senderDid, envelope);
  };
  deps.importLocalVaultHandoff = [&engine, importContext = deps.importContext](
                                     const inbox::InboxActionContext& context, const inbox::VaultInboxMessage& message) {
    const auto imported =
        inbox::importLocalVaultHandoff(importContext(context), message, requireAgreementKey(context));
    return importedJson(imported);
  };
  deps.openPreUnlockWire = [&engine](const inbox::InboxActionContext& context,
                                     const inbox::VaultInboxMessage& message) {
    const auto opened = openWire(engine, context, message);
    return opened ? opened->toJson() : Json(nullptr);
  };
  deps.respondToSignRequest = [&engine, origin](const inbox::InboxActionContext& context,
                                                const inbox::VaultInboxMessage& message, const Json& envelope) {
    const std::string linkOrigin =
        origin.empty() ? core::codec::vaultOriginOrDefault(std::nullopt, std::nullopt,
                                                           host::buildSettings().canonicalVaultOrigin)
                       : origin;
    return inbox::respondToPresentationSignRequest(context, message, envelope, engine.assets().items(),
                                                   engine.sqlClient().openVaultDb(context.vaultId), linkOrigin,
                                                   core::events::nowMs(), core::events::newUuidV4())
        .toJson();
  };
  // A nearby bulk share's files, once every chunk arrived over the data channel.
  deps.bulkAssembly = [&engine](const std::string&, const std::string& messageId)
      -> std::optional<std::vector<sharing::InlineAttachment>> {
    auto assembled = engine.nearbyBulk().getNearbyBulkAttachments(messageId);
    if (!assembled) return std::nullopt;
    std::vector<sharing::InlineAttachment> files;
    for (const auto& file : *assembled)
      files.push_back({file.fileName, file.mimeType, static_cast<std::int64_t>(file.sizeBytes), file.dataBase64});
    return files;
  };
  deps.dropBulkAssembly = [&engine](const std::string&, const std::string& messageId) {
    engine.nearbyBulk().discardNearbyBulkAssembly(messageId);
  };
  return inbox::InboxActions(std::move(deps));
}

// Runs `fn` on a connection of the SQL service of its own to a vault's database that the vault client
// does not hold open (the client keeps only the unlocked vault's database).
template <typename F>
auto withOwnConnection(Engine& engine, const std::string& vaultId, F fn) {
  auto& sql = *engine.hostStorage().sql;
  const std::string db = sql.load(engine.layout().vaultSqliteConnectionString(vaultId));
  struct Close {
    platform::SqlService& sql;
    std::string db;
    ~Close() {
      try {
        sql.close(db);
      } catch (...) {
      }
    }
  } close{sql, db};
  return fn(sql, db);
}

// The target of a local hand-off: a vault of this device's list with its public keys, read from its
// metadata without opening it for the session.
inbox::LocalSendTarget localSendTarget(Engine& engine, const std::string& vaultId) {
  try {
    engine.requireListedVault(vaultId);
  } catch (const core::Error&) {
    throw core::Error("recipient_vault_not_found", inbox::kRecipientNotFound);
  }
  Json flat = Json::object();
  if (engine.sqlClient().getActiveVaultId() == vaultId) {
    flat = engine.vaultMeta().getVaultMeta(vaultId).value_or(Json::object());
  } else {
    const Json rows = withOwnConnection(engine, vaultId, [](platform::SqlService& sql, const std::string& db) {
      return sql.selectRows(db, "SELECT payload_json FROM vault_meta WHERE store_key = ?", Json::array({"did"}));
    });
    if (rows.is_array() && !rows.empty() && rows[0].is_array() && !rows[0].empty() && rows[0][0].is_string()) {
      const Json section = Json::parse(rows[0][0].get<std::string>(), nullptr, false);
      for (const auto& [from, to] : {std::pair{"keyDid", "keyDid"},
                                     std::pair{"signPublicKeyMultibase", "keyDidSignPublicKeyMultibase"},
                                     std::pair{"agreePublicKeyMultibase", "keyDidAgreePublicKeyMultibase"},
                                     std::pair{"signPublicKeyJwkJson", "keyDidSignPublicKeyJwkJson"},
                                     std::pair{"agreePublicKeyJwkJson", "keyDidAgreePublicKeyJwkJson"}}) {
        if (section.is_object() && section.contains(from)) flat[to] = section[from];
      }
    }
  }
  std::optional<std::string> registryKeyDid;
  if (const auto entry = engine.vaultIndex().getLocalVaultIndexEntry(vaultId)) registryKeyDid = entry->keyDid;
  return inbox::localSendTargetFromMeta(vaultId, flat, registryKeyDid);
}

// A row into a vault's inbox without its key: the unlocked vault through its client, any other through
// a connection of the SQL service of its own (the client keeps the unlocked vault's database open).
void insertIntoVaultInbox(Engine& engine, const std::string& vaultId, const inbox::NewInboxMessage& row, int64_t now) {
  if (engine.sqlClient().getActiveVaultId() == vaultId) {
    const auto message = inbox::insertInboxMessage(engine.sqlClient().openVaultDb(vaultId), row, now);
    core::events::emitInboxMessageCreated(engine.events(), vaultId, message.toJson());
    return;
  }
  withOwnConnection(engine, vaultId, [&](platform::SqlService& sql, const std::string& db) {
    return sql.execute(db, inbox::kLocalInboxInsertSql, inbox::localInboxInsertValues(row, now));
  });
}

// The relay acknowledgement of an action, sent when a relay is configured; every failure is ignored.
asio::awaitable<bool> sendRelayAck(std::shared_ptr<Engine> engine, platform::Application& app,
                                   std::optional<inbox::RelayAck> ack) {
  if (!ack) co_return false;
  try {
    RelayVault vault;
    vault = co_await relayVault(engine, app);
    if (!vault.ready) co_return false;
    sharing::RelayRequest request = ack->legacyPlan ? core::legacy::legacyRelayAckRequest(ack->shareId, ack->disposition)
                                                    : sharing::relayAckRequest(ack->shareId, ack->disposition);
    sharing::RelayAnswer answer;
    answer = co_await sendWithSession(vault, std::move(request));
    co_return answer.status >= 200 && answer.status < 300;
  } catch (const std::exception&) {
  }
  co_return false;
}

// One anonymous download from the relay (a hosted share or a blob); the relay's error text on failure.
asio::awaitable<std::string> relayDownload(std::string base, sharing::RelayRequest request, std::string fallback) {
  sharing::RelayAnswer answer;
  answer = co_await RelayParts::send(std::move(base), std::move(request));
  sharing::requireRelaySuccess(answer, fallback);
  co_return answer.body;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A legacy release about to be accepted: its message, and the relay plan whose file must be fetched
// first (none when the envelope carries the file, or when it does not decrypt: the accept records that).
struct LegacyReleaseToAccept {
  bool legacyRelease = false;
  std::optional<inbox::VaultInboxMessage> message;
  std::optional<std::string> relayPlanId;
};

LegacyReleaseToAccept legacyReleaseToAccept(Engine& engine, const std::string& messageId) {
  LegacyReleaseToAccept out;
  const auto context = actionContext(engine);
  out.message = inbox::getInboxMessageById(engine.sqlClient().openVaultDb(context.vaultId), messageId);
  if (!out.message || out.message->messageType != inbox::kTypeLegacyRelease) return out;
  out.legacyRelease = true;
  try {
    const Json envelope = inbox::decryptMessageEnvelope(*context.vaultKey, *out.message);
    out.relayPlanId = core::legacy::legacyReleasePlanToFetch(envelope, out.message->transportRefJson);
  } catch (const core::Error&) {
  }
  return out;
}

// The released file of a legacy plan, fetched by the executor's vault with its session.
asio::awaitable<std::string> fetchLegacyReleaseFile(std::shared_ptr<Engine> engine, platform::Application& app,
                                                    std::string relayPlanId) {
  RelayVault vault;
  vault = co_await relayVault(engine, app);
  if (!vault.ready) {
    throw core::Error(core::legacy::kLegacyRelayNotConfiguredCode, core::legacy::kLegacyRelayNotConfiguredText);
  }
  sharing::RelayRequest request = core::legacy::legacyRelayFetchRequest(relayPlanId, true);
  sharing::RelayAnswer answer;
  answer = co_await sendWithSession(vault, std::move(request));
  co_return *core::legacy::parseFetchedLegacyPlan(answer, false).fileText;
}

asio::awaitable<Json> acceptInboxMessage(std::shared_ptr<Engine> engine, platform::Application& app,
                                         std::string messageId, std::optional<std::string> passphrase,
                                         std::string origin) {
  LegacyReleaseToAccept legacy;
  auto inspect = [engine, messageId] { return legacyReleaseToAccept(*engine, messageId); };
  legacy = co_await onCore(app, std::move(inspect));
  std::optional<std::string> legacyFile;
  if (legacy.relayPlanId && passphrase && !passphrase->empty()) {
    std::exception_ptr failure;
    try {
      std::string planId = *legacy.relayPlanId;
      std::string fetched;
      fetched = co_await fetchLegacyReleaseFile(engine, app, std::move(planId));
      legacyFile = std::move(fetched);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      auto record = [engine, message = *legacy.message, failure] {
        actionsOf(*engine).recordAcceptFailure(actionContext(*engine), message, failure,
                                               inbox::InboxErrorPhase::accept);
        return true;
      };
      bool recorded = false;
      recorded = co_await onCore(app, std::move(record));
      (void)recorded;
      std::rethrow_exception(failure);
    }
  }

  // A feed subscription request gets its feed's relay channel first, so the acknowledgement names it.
  bool channelReady = false;
  channelReady = co_await prepareFeedRequestAccept(engine, app, messageId);
  (void)channelReady;
  std::shared_ptr<inbox::PendingAccept> pending;
  auto begin = [engine, messageId, passphrase, origin, legacyRelease = legacy.legacyRelease, legacyFile] {
    if (!legacyRelease) return actionsOf(*engine, origin).beginAccept(actionContext(*engine), messageId, passphrase);
    // The handler of the release takes the passphrase and the fetched file for this accept only.
    auto& releases = engine->legacyReleases();
    releases.stage({passphrase, legacyFile, {}});
    struct Unstage {
      core::legacy::LegacyReleaseInbox& releases;
      ~Unstage() { releases.unstage(); }
    } unstage{releases};
    auto accepted = actionsOf(*engine, origin).beginAccept(actionContext(*engine), messageId, passphrase);
    Json items = Json::array();
    if (const auto acceptance = releases.unstage()) {
      for (const auto& item : acceptance->imported) items.push_back(item.toListRow().toJson());
    }
    accepted->result = Json{{"importedItems", std::move(items)}};
    return accepted;
  };
  pending = co_await onCore(app, std::move(begin));
  if (pending->done) {
    if (legacy.legacyRelease) {
      std::optional<inbox::RelayAck> ack = inbox::relayAckFor(pending->message, "accepted");
      bool acked = false;
      acked = co_await sendRelayAck(engine, app, std::move(ack));
      (void)acked;
    }
    // An accepted feed subscription request leaves its acknowledgement to send.
    bool delivered = false;
    delivered = co_await deliverPendingFeedMessages(engine, app);
    (void)delivered;
    co_return pending->result;
  }

  const std::optional<std::string> base = engine->relay().baseUrl();
  if (pending->hostedShareId) {
    std::exception_ptr failure;
    try {
      if (!base) throw core::Error(sharing::kRelayUnavailableCode, sharing::kRelayNotConfiguredText);
      sharing::RelayRequest fetch = sharing::relayFetchShareRequest(*pending->hostedShareId, false);
      std::string body;
      body = co_await relayDownload(*base, std::move(fetch), sharing::kRelayRequestFailedText);
      pending->hostedShareBytes = bytesOf(body);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      auto record = [engine, pending, failure] {
        actionsOf(*engine).recordAcceptFailure(actionContext(*engine), pending->message, failure,
                                               inbox::InboxErrorPhase::accept);
        return true;
      };
      bool recorded = false;
      recorded = co_await onCore(app, std::move(record));
      (void)recorded;
      std::rethrow_exception(failure);
    }
  }
  auto open = [engine, pending] {
    actionsOf(*engine).openAssetShare(actionContext(*engine), *pending);
    return true;
  };
  bool opened = false;
  opened = co_await onCore(app, std::move(open));
  (void)opened;
  // Blobs that cannot be fetched are left out: the attachment (or the payload) that needs one fails
  // with "Blob relay download failed.".
  for (const auto& id : pending->blobIds) {
    if (!base) break;
    try {
      sharing::RelayRequest fetch = sharing::relayBlobDownloadRequest(id);
      std::string body;
      body = co_await relayDownload(*base, std::move(fetch), sharing::kBlobDownloadFailedText);
      pending->blobs[id] = bytesOf(body);
    } catch (const std::exception&) {
    }
  }
  auto finish = [engine, pending] {
    Json out = actionsOf(*engine).finishAssetShare(actionContext(*engine), *pending);
    engine->inboxList().reloadIfActive();
    return std::make_pair(out, inbox::relayAckFor(pending->message, "accepted"));
  };
  std::pair<Json, std::optional<inbox::RelayAck>> finished;
  finished = co_await onCore(app, std::move(finish));
  bool acked = false;
  acked = co_await sendRelayAck(engine, app, finished.second);
  (void)acked;
  co_return finished.first;
}


// The list state's feedback from an entry's result: the notice, else the error key with its code.
void recordIngestFeedback(Engine& engine, const std::string& vaultId, const inbox::InboxService::EntryResult& result) {
  std::optional<inbox::InboxFeedback> notice;
  std::optional<inbox::InboxFeedback> error;
  if (result.notice) notice = inbox::InboxFeedback{*result.notice};
  if (result.errorKey) {
    Json params = Json::object();
    if (result.errorCode) params["code"] = *result.errorCode;
    error = inbox::InboxFeedback{*result.errorKey, params};
  }
  engine.inboxList().setIngestFeedback(vaultId, std::move(notice), std::move(error));
}

// A passphrase the user typed for a share must not be the vault's master password: it would travel
// to whoever holds the share. Checked before any decryption.
void refuseMasterPasswordAsSharePassphrase(Engine& engine, const std::optional<std::string>& passphrase) {
  if (passphrase && !passphrase->empty() &&
      engine.sessionParts().session().sharePassphraseMatchesMasterPassword(*passphrase)) {
    throw core::i18n::catalogueError("share_passphrase_same_as_master", "share.asset.passphraseSameAsMaster");
  }
}

// The package as the preview shows it: the snapshot and the attachments without their bytes.
Json sharePreviewJson(const sharing::SharePackage& package) {
  Json attachments = Json::array();
  if (package.attachments) {
    for (const auto& a : *package.attachments) {
      attachments.push_back({{"fileName", a.fileName}, {"mimeType", a.mimeType}, {"sizeBytes", a.sizeBytes}});
    }
  }
  if (package.attachmentRefs) {
    for (const auto& a : *package.attachmentRefs) {
      attachments.push_back({{"fileName", a.fileName}, {"mimeType", a.mimeType}, {"sizeBytes", a.sizeBytes}});
    }
  }
  return {{"category", package.itemSnapshot.category},
          {"title", package.itemSnapshot.title},
          {"fields", sharing::itemSnapshotToJson(package.itemSnapshot).value("fields", Json::object())},
          {"attachments", std::move(attachments)},
          {"mode", package.mode},
          {"createdAt", package.createdAt}};
}

// What a preview works on, read on the strand: the message, its envelope's payload and the relay
// share a hosted body needs.
struct SharePreviewStart {
  inbox::VaultInboxMessage message;
  Json body;
  std::optional<std::string> hostedShareId;
};

SharePreviewStart beginSharePreview(Engine& engine, const std::string& messageId) {
  const auto context = actionContext(engine);
  const auto message = inbox::getInboxMessageById(engine.sqlClient().openVaultDb(context.vaultId), messageId);
  if (!message) throw core::Error("inbox_message_not_found", inbox::kMessageNotFound);
  if (message->messageType != inbox::kTypeAssetShare ||
      (message->status != inbox::kStatusPending && message->status != inbox::kStatusOpened)) {
    throw core::Error("inbox_preview_unavailable", "Only a pending share can be previewed.");
  }
  if (message->senderDid) {
    const auto session = engine.sqlClient().openVaultDb(context.vaultId);
    auto contact = core::contacts::getSecureContactByPrimaryDid(session, *message->senderDid);
    if (contact && contact->trustState == core::contacts::kTrustBlocked) {
      throw core::Error(std::string(inbox::kErrBlockedSender), std::string(inbox::inboxErrorCodeText(inbox::kErrBlockedSender)));
    }
  }
  const Json envelope = inbox::decryptMessageEnvelope(*context.vaultKey, *message);
  Json body = envelope.contains("payload") ? envelope["payload"] : Json::object();
  auto hosted = sharing::hostedRelayShareId(body);
  return {*message, std::move(body), std::move(hosted)};
}

// Opens the share without importing it. A passphrase or key the user typed that opens it is kept as
// the message's fragment, so that accepting does not ask again. The answer says what is missing
// ({needs: "passphrase" | "key"}) or holds the preview.
Json finishSharePreview(Engine& engine, const SharePreviewStart& start, const std::optional<std::string>& passphrase,
                        const std::optional<std::string>& key, const std::optional<Bytes>& hostedBytes) {
  const auto context = actionContext(engine);
  const inbox::InboxTransportContext transport{context.vaultId, context.keyDid, context.vaultKey};
  sharing::ShareImportRequest request;
  request.body = &start.body;
  request.senderKeyDid = start.message.senderDid;
  request.passphrase = passphrase;
  request.fragment = engine.inbox().readShareFragment(transport, start.message.id);
  if (key) request.fragment = "k=" + *key;
  request.hostedShareBytes = hostedBytes;
  request.nowMs = core::events::nowMs();
  const auto session = engine.sqlClient().openVaultDb(context.vaultId);
  const core::keys::AesKey& vaultKey = *context.vaultKey;
  auto openSigned = [&session, &vaultKey](const std::string& sender, const core::contacts::V2vCiphertext& ciphertext) {
    const auto material = core::contacts::resolveInboundV2vCryptoWithTrial(
        session, vaultKey, sender, [&ciphertext](const core::contacts::InboundV2vCrypto& m) {
          return core::contacts::v2vPayloadOpensWith(m.recipientPeerAgreePrivateKey, m.senderPeerDoc, ciphertext);
        });
    return core::contacts::decryptSignedSharePackage(material.recipientPeerAgreePrivateKey, material.senderPeerDoc,
                                                     material.senderKeyDoc, ciphertext);
  };
  const auto templates =
      sharing::templateLookupWithBuiltins([&engine](std::string_view slug) { return engine.templates().findBySlug(slug); });
  sharing::ObtainedShare obtained;
  try {
    obtained = sharing::importSharedAssetMessage(request, engine.shareAttempts(), templates, openSigned);
  } catch (const core::Error& e) {
    if (e.code() == sharing::kSharePassphraseRequiredCode) return Json{{"needs", "passphrase"}};
    if (e.code() == sharing::kShareKeyRequiredCode) return Json{{"needs", "key"}};
    throw;
  }
  if (passphrase && !passphrase->empty()) {
    engine.inbox().keepShareFragment(transport, start.message.id, "sp=" + core::codec::percentEncodeComponent(*passphrase));
  } else if (key) {
    engine.inbox().keepShareFragment(transport, start.message.id, "k=" + *key);
  }
  return Json{{"preview", sharePreviewJson(obtained.package)}};
}

asio::awaitable<Json> previewInboxShare(std::shared_ptr<Engine> engine, platform::Application& app,
                                        std::string messageId, std::optional<std::string> passphrase,
                                        std::optional<std::string> key) {
  SharePreviewStart start;
  auto begin = [engine, messageId, passphrase] {
    refuseMasterPasswordAsSharePassphrase(*engine, passphrase);
    return beginSharePreview(*engine, messageId);
  };
  start = co_await onCore(app, std::move(begin));
  std::optional<Bytes> hostedBytes;
  if (start.hostedShareId) {
    const std::optional<std::string> base = engine->relay().baseUrl();
    if (!base) throw core::Error(sharing::kRelayUnavailableCode, sharing::kRelayNotConfiguredText);
    std::optional<std::string> failure;
    try {
      sharing::RelayRequest fetch = sharing::relayFetchShareRequest(*start.hostedShareId, false);
      std::string body;
      body = co_await relayDownload(*base, std::move(fetch), sharing::kRelayRequestFailedText);
      hostedBytes = bytesOf(body);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) throw core::Error(std::string(inbox::kErrRelayFetchFailed), *failure);
  }
  auto finish = [engine, start, passphrase, key, hostedBytes] {
    return finishSharePreview(*engine, start, passphrase, key, hostedBytes);
  };
  Json out;
  out = co_await onCore(app, std::move(finish));
  co_return out;
}

// The package of a local hand-off: a whole `sharePackage`, or the quick send's note ({title?, text})
// or files ({title?, files: [{name, mimeType?, dataBase64}]}) built here under its limits.
// The bytes of a file chosen in the host's open dialog, read only up to one byte past the per-file
// limit (so that the package names a larger file as too large without the rest being read).
Bytes readPickedLocalSendFile(const Engine& engine, const std::string& path) {
  if (!engine.isPickedFile(path)) throw core::Error("file_not_picked", "Only a file chosen in the open dialog can be read.");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw core::Error("file_unreadable", "Could not read the file.");
  Bytes bytes;
  char buffer[65536];
  while (bytes.size() <= sharing::kQuickSendMaxFileBytes && (in.read(buffer, sizeof buffer) || in.gcount() > 0)) {
    bytes.insert(bytes.end(), buffer, buffer + in.gcount());
  }
  return bytes;
}

// The package to hand over: a given share package, a text note, or files, each either as Base64 of its
// bytes (browser mode) or by the path of a file the user picked in the host's open dialog.
sharing::SharePackage localSendPackageArg(const Engine& engine, Call& call) {
  if (auto given = take(call.args().optionalAny("sharePackage"))) return sharing::validateSharePackage(*given);
  const std::string title = take(call.args().optionalText("title")).value_or("");
  const int64_t now = core::events::nowMs();
  if (auto text = take(call.args().optionalText("text"))) return sharing::buildQuickSendTextPackage(title, *text, now);
  const Json list = take(call.args().any("files"));
  if (!list.is_array()) refuseInboxArgs("files must be a list.");
  std::vector<sharing::QuickSendFile> files;
  for (const auto& entry : list) {
    const bool byPath = entry.is_object() && entry.contains("path") && entry["path"].is_string();
    const bool byBytes = entry.is_object() && entry.contains("dataBase64") && entry["dataBase64"].is_string();
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() || byPath == byBytes ||
        (entry.contains("mimeType") && !entry["mimeType"].is_string())) {
      refuseInboxArgs("Each file needs a `name` text, a `dataBase64` or a `path` text and optionally a `mimeType` text.");
    }
    Bytes bytes;
    if (byPath) {
      bytes = readPickedLocalSendFile(engine, entry["path"].get<std::string>());
    } else {
      try {
        bytes = util::base64Decode(entry["dataBase64"].get<std::string>());
      } catch (const core::Error&) {
        refuseInboxArgs("`dataBase64` must be Base64 text.");
      }
    }
    files.push_back({entry["name"].get<std::string>(), entry.value("mimeType", std::string()), std::move(bytes)});
  }
  return sharing::buildQuickSendFilesPackage(title, files, now);
}

}  // namespace

asio::awaitable<void> pollRelayInboxQuietlyAfterSync(std::shared_ptr<Engine> engine, platform::Application& app) {
  try {
    int64_t count = 0;
    count = co_await pollRelayInbox(engine, app);
    (void)count;
  } catch (const std::exception&) {
  }
}

void registerInboxScreenCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);

void registerInboxCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  addCoreCommand(table, "inbox.ingestUniversalMessageDeepLink", [engine](Call& call) {
    const std::string link = boundedText(call, "link");
    const auto fragment = take(call.args().optionalText("fragment"));
    // While locked the link is kept for the vault the page names (one of the local list).
    const auto namedVault = take(call.args().optionalText("vaultId"));
    const auto context = transportContext(*engine);
    std::string vaultId;
    if (context) {
      vaultId = context->vaultId;
    } else {
      if (!namedVault) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
      engine->requireListedVault(*namedVault);
      vaultId = *namedVault;
    }
    auto result = engine->inbox().ingestUniversalMessageDeepLink(context ? &*context : nullptr, vaultId, link,
                                                                 fragment);
    if (context) recordIngestFeedback(*engine, vaultId, result);
    Json out = result.toJson();
    out["kept"] = !context;
    return out;
  });
  addCoreCommand(table, "inbox.consumeStashedInboxDeepLink", [engine](Call&) {
    const auto context = requireContext(*engine);
    const auto result = engine->inbox().consumeStashedInboxDeepLink(context);
    if (result) recordIngestFeedback(*engine, context.vaultId, *result);
    return result ? result->toJson() : Json(nullptr);
  });
  addCoreCommand(table, "inbox.ingestInboxShareFile", [engine](Call& call) {
    std::string file = take(call.args().text("fileBase64"));
    if (file.size() > kMaxShareFileBase64) refuseInboxArgs("fileBase64 is too long.");
    const auto context = requireContext(*engine);
    const auto result = engine->inbox().ingestInboxShareFile(context, file);
    recordIngestFeedback(*engine, context.vaultId, result);
    return result.toJson();
  });
  // {path} of a share file chosen in the open dialog or handed to the program: read here (only picked
  // files, and at most the size a share file can have), then ingested as `ingestInboxShareFile`.
  addCoreCommand(table, "inbox.ingestInboxShareFileAtPath", [engine](Call& call) {
    const std::string path = take(call.args().text("path"));
    if (!engine->isPickedFile(path)) throw core::Error("file_not_picked", "Only a file chosen in the open dialog can be read.");
    const auto context = requireContext(*engine);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw core::Error("file_unreadable", "Could not read the chosen file.");
    std::string bytes;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
      if (bytes.size() > kMaxShareFileBytes) throw core::Error("file_too_large", "The share file is too large.");
    }
    const auto result = engine->inbox().ingestInboxShareFile(context, util::base64Encode(bytesOf(bytes)));
    recordIngestFeedback(*engine, context.vaultId, result);
    return result.toJson();
  });
  addCoreCommand(table, "inbox.ingestNearbyCandidate", [engine](Call& call) {
    const Json candidate = take(call.args().any("candidate"));
    const auto context = requireContext(*engine);
    Json input = candidate;
    if (!input.is_string() && !input.is_object()) refuseInboxArgs("candidate must be a text or an object.");
    // The profile decides between the inline and the bulk transport.
    const bool bulk = [&] {
      Json value = input;
      if (input.is_string()) value = Json::parse(input.get<std::string>(), nullptr, false);
      return memberOf(memberOf(value, "transportRef"), "profile") == "nearby_bulk_webrtc";
    }();
    const auto stored = engine->inbox().ingestViaTransport(
        context, bulk ? inbox::kTransportPxpBulk : inbox::kTransportPxp, input);
    return Json{{"message", stored.message.toJson()}, {"duplicate", stored.duplicate}};
  });
  addCoreCommand(table, "inbox.listInboxMessagesPage", [engine](Call& call) {
    const auto filters = inboxFiltersArg(call);
    const int64_t limit = inboxCountArg(call, "limit", 50, 500);
    const int64_t offset = inboxCountArg(call, "offset", 0, INT32_MAX);
    const auto context = requireContext(*engine);
    Json out = Json::array();
    for (const auto& row : inbox::listInboxMessagesPage(engine->sqlClient().openVaultDb(context.vaultId), filters,
                                                        limit, offset)) {
      out.push_back(row.toJson());
    }
    return out;
  });
  addCoreCommand(table, "inbox.countInboxMessages", [engine](Call& call) {
    const auto filters = inboxFiltersArg(call);
    const auto context = requireContext(*engine);
    return Json(inbox::countInboxMessages(engine->sqlClient().openVaultDb(context.vaultId), filters));
  });
  // The global search's inbox kind: {text, tagIds?, limit?} (at most 50) -> list rows, newest first;
  // and their count. A blank text without tags finds nothing.
  addCoreCommand(table, "inbox.searchInboxMessages", [engine](Call& call) {
    const auto filters = inboxSearchArgs(call);
    const int64_t limit = inboxCountArg(call, "limit", 8, 50);
    const auto context = requireContext(*engine);
    Json out = Json::array();
    for (const auto& m : inbox::searchInboxMessages(engine->sqlClient().openVaultDb(context.vaultId), filters.textQuery,
                                                    filters.tagIds, limit)) {
      out.push_back(inbox::vaultInboxMessageToListRow(m).toJson());
    }
    return out;
  });
  addCoreCommand(table, "inbox.countInboxMessagesSearch", [engine](Call& call) {
    const auto filters = inboxSearchArgs(call);
    const auto context = requireContext(*engine);
    return Json(inbox::countInboxMessagesSearch(engine->sqlClient().openVaultDb(context.vaultId), filters.textQuery,
                                                filters.tagIds));
  });
  addCoreCommand(table, "inbox.countPendingInboxMessages", [engine](Call&) {
    const auto context = requireContext(*engine);
    return Json(inbox::countPendingInboxMessages(engine->sqlClient().openVaultDb(context.vaultId)));
  });
  addCoreCommand(table, "inbox.getInboxMessageById", [engine](Call& call) {
    const std::string id = take(call.args().text("messageId"));
    const auto context = requireContext(*engine);
    const auto message = inbox::getInboxMessageById(engine->sqlClient().openVaultDb(context.vaultId), id);
    return message ? message->toJson() : Json(nullptr);
  });
  // The badge's count: stale messages expire first (their event goes out), then the pending ones are
  // counted. Later changes arrive as "obx-inbox-pending-count".
  addCoreCommand(table, "inbox.refreshInboxPendingCount", [engine](Call&) {
    const auto context = requireContext(*engine);
    engine->inbox().expireStale(context.vaultId);
    return Json{{"vaultId", context.vaultId},
                {"count", inbox::countPendingInboxMessages(engine->sqlClient().openVaultDb(context.vaultId))}};
  });
  addCoreCommand(table, "inbox.expireStaleInboxMessages", [engine](Call&) {
    const auto context = requireContext(*engine);
    return Json(engine->inbox().expireStale(context.vaultId));
  });
  // The relay polling run: the number of new and applied messages; 0 without a relay, while locked, and
  // on any failure (it never fails).
  table.async("inbox.pollRelayInboxQuietly", [engine](Call call) -> asio::awaitable<Result<Json>> {
    int64_t count = 0;
    try {
      count = co_await pollRelayInbox(engine, call.app);
    } catch (const std::exception&) {
      count = 0;
    }
    co_return Json(count);
  });
  // The same run answering its failure ("Could not fetch a pending cloud share. Try again when online.").
  table.async("inbox.pollRelayInbox", [engine](Call call) -> asio::awaitable<Result<Json>> {
    int64_t count = 0;
    std::optional<ErrorText> failure;
    try {
      count = co_await pollRelayInbox(engine, call.app);
    } catch (const core::Error& e) {
      failure = fail(e.code().empty() ? "inbox_action_failed" : e.code(), e.what());
    }
    if (failure) co_return *failure;
    co_return Json(count);
  });
  addCoreCommand(table, "inbox.removeInboxMessageFromHistory", [engine](Call& call) {
    const std::string id = take(call.args().text("messageId"));
    const auto context = requireContext(*engine);
    engine->inbox().removeFromHistory(context.vaultId, id);
    // A removal publishes no event: the list drops the row itself.
    engine->inboxList().remove(id);
    return Json(nullptr);
  });
  registerInboxActionCommands(table, engine);
  registerInboxScreenCommands(table, engine);
}


// The inbox screen: its list (the whole state answered, each change also pushed), one message's
// detail, the share preview and saving a share's sender as a contact.
void registerInboxScreenCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  addCoreCommand(table, "inbox.syncInboxListToFilters", [engine](Call& call) {
    const auto filters = inboxFiltersArg(call);
    const auto context = requireContext(*engine);
    engine->inboxList().syncToFilters(context.vaultId, filters);
    return engine->inboxList().toJson();
  });
  addCoreCommand(table, "inbox.loadInboxList", [engine](Call& call) {
    const auto filters = inboxFiltersArg(call);
    const auto context = requireContext(*engine);
    engine->inboxList().loadList(context.vaultId, filters);
    return engine->inboxList().toJson();
  });
  addCoreCommand(table, "inbox.loadInboxNextPage", [engine](Call&) {
    requireContext(*engine);
    engine->inboxList().loadNextPage();
    return engine->inboxList().toJson();
  });
  addCoreCommand(table, "inbox.clearInboxIngestFeedback", [engine](Call&) {
    engine->inboxList().clearIngestFeedback();
    return engine->inboxList().toJson();
  });
  // {message, envelope, envelopeError, fragment: {passphrase, key}, importedItemId}. The kept fragment's
  // secrets stay here: the page learns only which of them the fragment holds.
  addCoreCommand(table, "inbox.readInboxDetail", [engine](Call& call) {
    const std::string id = take(call.args().text("messageId"));
    const auto context = requireContext(*engine);
    const auto session = engine->sqlClient().openVaultDb(context.vaultId);
    const auto message = inbox::getInboxMessageById(session, id);
    if (!message) return Json(nullptr);
    Json out = {{"message", message->toJson()}, {"envelope", nullptr}, {"envelopeError", nullptr}};
    try {
      out["envelope"] = inbox::decryptMessageEnvelope(*context.vaultKey, *message);
    } catch (const core::Error& e) {
      out["envelopeError"] = {{"code", e.code()}, {"message", e.what()}};
    }
    const auto fragment = engine->inbox().readShareFragment(context, id);
    out["fragment"] = {{"passphrase", fragment && sharing::shareFragmentValue(*fragment, "sp").has_value()},
                       {"key", fragment && sharing::shareFragmentValue(*fragment, "k").has_value()}};
    const auto item = message->status == inbox::kStatusAccepted
                          ? core::assets::findItemOriginForInboxMessage(session, id)
                          : std::nullopt;
    out["importedItemId"] = item ? Json(*item) : Json(nullptr);
    return out;
  });
  // {messageId, passphrase?, key?}: {preview} or {needs}. The master password is refused as a passphrase.
  table.async("inbox.previewInboxShare", [engine](Call call) -> asio::awaitable<Result<Json>> {
    std::optional<ErrorText> failure;
    Json out;
    try {
      std::string id = take(call.args().text("messageId"));
      std::optional<std::string> passphrase = take(call.args().optionalText("passphrase"));
      std::optional<std::string> key = take(call.args().optionalText("key"));
      if (passphrase && passphrase->size() > 1024) refuseInboxArgs("passphrase is too long.");
      if (key && key->size() > 256) refuseInboxArgs("key is too long.");
      out = co_await previewInboxShare(engine, call.app, std::move(id), std::move(passphrase), std::move(key));
    } catch (const core::Error& e) {
      failure = fail(e.code().empty() ? "inbox_preview_failed" : e.code(), e.what());
    } catch (const std::exception& e) {
      failure = fail("inbox_preview_failed", e.what());
    }
    if (failure) co_return *failure;
    co_return out;
  });
  // {messageId, displayName}: {status: "saved" | "exists", contact}. The sender's DID is the message's,
  // never the page's; only an asset share's sender that is a Key DID can be saved.
  addCoreCommand(table, "inbox.saveInboxSender", [engine](Call& call) {
    const std::string id = take(call.args().text("messageId"));
    const std::string name = inbox::trimInboxText(take(call.args().text("displayName")));
    const auto context = requireContext(*engine);
    const auto session = engine->sqlClient().openVaultDb(context.vaultId);
    const auto message = inbox::getInboxMessageById(session, id);
    if (!message) throw core::Error("inbox_message_not_found", inbox::kMessageNotFound);
    const bool allowedStatus = message->status == inbox::kStatusPending || message->status == inbox::kStatusOpened ||
                               message->status == inbox::kStatusAccepted;
    const auto did = core::contacts::normalizeRemoteKeyDid(message->senderDid);
    if (message->messageType != inbox::kTypeAssetShare || !allowedStatus || !did) {
      throw core::Error("inbox_sender_not_savable", "This sender cannot be saved as a contact.");
    }
    if (auto existing = core::contacts::getSecureContactByPrimaryDid(session, *did)) {
      return Json{{"status", "exists"}, {"contact", existing->toJson()}};
    }
    if (name.empty() || name.size() > 200) refuseInboxArgs("displayName must be a text of 1 to 200 characters.");
    core::contacts::NewContactInput input;
    input.displayName = name;
    input.primaryDid = *did;
    input.source = "share_inbox";
    core::contacts::ContactsService contacts({engine->sqlClient(), engine->vaultMeta(), engine->events(),
                                             engine->writer(), engine->syncRecorder(), {}, {}});
    return Json{{"status", "saved"}, {"contact", contacts.addSecureContact(context.vaultId, *context.vaultKey, input).toJson()}};
  });
  // {dids}: the short fingerprint of each sender DID shown (at most 200).
  addCoreCommand(table, "inbox.senderFingerprints", [](Call& call) {
    const Json dids = take(call.args().any("dids"));
    if (!dids.is_array() || dids.size() > 200) refuseInboxArgs("dids must be a list of at most 200 texts.");
    Json out = Json::object();
    for (const auto& did : dids) {
      if (!did.is_string() || did.get<std::string>().size() > 2048) refuseInboxArgs("dids must be a list of at most 200 texts.");
      out[did.get<std::string>()] = core::contacts::didShortFingerprint(did.get<std::string>());
    }
    return out;
  });
}

void registerInboxActionCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // The message as now stored (null for an unknown id); a pending one becomes "opened".
  addCoreCommand(table, "inbox.openInboxMessage", [engine](Call& call) {
    const std::string id = take(call.args().text("messageId"));
    const auto context = actionContext(*engine);
    const auto stored = inbox::getInboxMessageById(engine->sqlClient().openVaultDb(context.vaultId), id);
    if (stored && stored->transportKind == inbox::kTransportPreUnlockWire &&
        (stored->status == inbox::kStatusPending || stored->status == inbox::kStatusOpened)) {
      auto actions = actionsOf(*engine);
      try {
        const auto created = openWire(*engine, context, *stored);
        return created ? created->toJson() : Json(nullptr);
      } catch (...) {
        actions.recordAcceptFailure(context, *stored, std::current_exception(), inbox::InboxErrorPhase::accept);
        throw;
      }
    }
    const auto message = actionsOf(*engine).openInboxMessage(context, id);
    return message ? message->toJson() : Json(nullptr);
  });
  // Accepting: the created record for asset shares ({item, attachmentCount, skippedAttachments}), a sign
  // request's answer, else null. The passphrase of a share comes here and goes no further.
  table.async("inbox.acceptInboxMessage", [engine](Call call) -> asio::awaitable<Result<Json>> {
    std::optional<ErrorText> failure;
    Json out;
    try {
      std::string id = take(call.args().text("messageId"));
      std::optional<std::string> passphrase = take(call.args().optionalText("passphrase"));
      if (passphrase && passphrase->size() > 1024) refuseInboxArgs("passphrase is too long.");
      std::string origin = linkOriginArg(call);
      auto refuse = [engine, passphrase] {
        refuseMasterPasswordAsSharePassphrase(*engine, passphrase);
        return true;
      };
      bool allowed = false;
      allowed = co_await onCore(call.app, std::move(refuse));
      (void)allowed;
      out = co_await acceptInboxMessage(engine, call.app, std::move(id), std::move(passphrase), std::move(origin));
    } catch (const core::Error& e) {
      failure = fail(e.code().empty() ? "inbox_action_failed" : e.code(), e.what());
    } catch (const std::exception& e) {
      failure = fail("inbox_accept_failed", e.what());
    }
    if (failure) co_return *failure;
    co_return out;
  });
  // Declining is local first; the relay that holds the message is told "declined" when it can be reached.
  table.async("inbox.declineInboxMessage", [engine](Call call) -> asio::awaitable<Result<Json>> {
    std::optional<ErrorText> failure;
    std::optional<inbox::RelayAck> ack;
    try {
      std::string id = take(call.args().text("messageId"));
      auto decline = [engine, id] {
        auto ack = actionsOf(*engine).declineInboxMessage(actionContext(*engine), id);
        engine->inboxList().reloadIfActive();
        return ack;
      };
      ack = co_await onCore(call.app, std::move(decline));
    } catch (const core::Error& e) {
      failure = fail(e.code().empty() ? "inbox_action_failed" : e.code(), e.what());
    }
    if (failure) co_return *failure;
    bool acked = false;
    acked = co_await sendRelayAck(engine, call.app, ack);
    co_return Json{{"relayAcknowledged", acked}};
  });
  // Hand-offs to another vault of this device, which may stay locked: the new row's id.
  addCoreCommand(table, "inbox.sendToLocalVault", [engine](Call& call) {
    const std::string target = take(call.args().text("targetVaultId"));
    const std::string kind = take(call.args().text("kind"));
    const std::string source = take(call.args().optionalText("source")).value_or("receive_hub");
    if (kind != "text_note" && kind != "document_file") refuseInboxArgs("kind must be \"text_note\" or \"document_file\".");
    if (!inbox::localVaultSenderDid(source)) refuseInboxArgs("source must be \"receive_hub\" or \"send_hub\".");
    const sharing::SharePackage package = localSendPackageArg(*engine, call);
    engine->localSendLimiter().assertAllowed();
    const auto targetInfo = localSendTarget(*engine, target);
    const int64_t now = core::events::nowMs();
    const Json envelope = {{"schemaVersion", 1},
                           {"kind", kind},
                           {"createdAt", now},
                           {"recipientKeyDid", targetInfo.keyDid},
                           {"senderLabel", source},
                           {"sharePackage", sharing::sharePackageToJson(package)}};
    const auto encrypted = inbox::encryptLocalVaultHandoff(targetInfo.didDocument, envelope);
    const auto row = inbox::localVaultSendRow(targetInfo, package, source, encrypted, now, core::events::newUuidV4());
    insertIntoVaultInbox(*engine, target, row, now);
    engine->localSendLimiter().recordSend();
    return Json{{"messageId", row.id}};
  });
  addCoreCommand(table, "inbox.storePreUnlockWire", [engine](Call& call) {
    const std::string target = take(call.args().text("targetVaultId"));
    const std::string rawWire = boundedText(call, "rawWire");
    const auto urlHash = take(call.args().optionalText("urlHash"));
    const Json previewArg = take(call.args().optionalAny("preview")).value_or(Json(nullptr));
    const std::string wire = inbox::trimInboxText(rawWire);
    if (wire.empty()) refuseInboxArgs("rawWire must not be blank.");
    const auto targetInfo = localSendTarget(*engine, target);
    const int64_t now = core::events::nowMs();
    Json envelope = {{"schemaVersion", 1}, {"rawWire", wire}, {"createdAt", now}};
    if (urlHash && !inbox::trimInboxText(*urlHash).empty()) envelope["urlHash"] = inbox::trimInboxText(*urlHash);
    const auto encrypted = inbox::encryptPreUnlockWire(targetInfo.didDocument, envelope);
    const auto row = inbox::preUnlockWireRow(targetInfo, encrypted, inbox::parseInboxPreview(previewArg), now,
                                             core::events::newUuidV4());
    insertIntoVaultInbox(*engine, target, row, now);
    return Json{{"messageId", row.id}};
  });
}

}  // namespace obx::app
