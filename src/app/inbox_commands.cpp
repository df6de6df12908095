// The inbox of the unlocked vault: ingest of links, share files and nearby candidates (answering the
// stored message with its notice key, or the error key and the failure's code), the list, counts and
// one message, the expiry sweep and removal from history. The vault, its key and its Key DID come
// from the session and the vault's metadata, never from the page.
#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/relay_session.h"
#include "app/relay_poll.h"
#include "core/i18n/translator.h"
#include "core/inbox/inbox_ingest.h"
#include "core/inbox/inbox_store.h"
#include "core/sharing/relay_client.h"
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
std::pair<int64_t, std::vector<std::string>> ingestFetched(Engine& engine, const std::string& vaultId,
                                                            const std::vector<inbox::RelayInboxShare>& fetched) {
  std::pair<int64_t, std::vector<std::string>> out{0, {}};
  const auto context = transportContext(engine);
  if (!context || context->vaultId != vaultId) return out;
  auto& service = engine.inbox();
  service.setRelayInboxFetcher([&fetched](const inbox::InboxTransportContext&) { return fetched; });
  service.ports().ackRelayShareFetched = [&out](const std::string&, const std::string& ref) {
    if (auto id = sharing::relayShareIdOfTransportRef(ref)) out.second.push_back(*id);
  };
  struct Restore {
    inbox::InboxService& service;
    ~Restore() {
      service.setRelayInboxFetcher({});
      service.ports().ackRelayShareFetched = {};
    }
  } restore{service};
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
  auto ingest = [engine, fetched, vaultId = vault.vaultId] { return ingestFetched(*engine, vaultId, fetched); };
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
  co_return outcome.first;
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
    Json out = result.toJson();
    out["kept"] = !context;
    return out;
  });
  addCoreCommand(table, "inbox.consumeStashedInboxDeepLink", [engine](Call&) {
    const auto result = engine->inbox().consumeStashedInboxDeepLink(requireContext(*engine));
    return result ? result->toJson() : Json(nullptr);
  });
  addCoreCommand(table, "inbox.ingestInboxShareFile", [engine](Call& call) {
    const std::string file = boundedText(call, "fileBase64");
    return engine->inbox().ingestInboxShareFile(requireContext(*engine), file).toJson();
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
      failure = fail(e.code(), e.what());
    }
    if (failure) co_return *failure;
    co_return Json(count);
  });
  addCoreCommand(table, "inbox.removeInboxMessageFromHistory", [engine](Call& call) {
    const std::string id = take(call.args().text("messageId"));
    const auto context = requireContext(*engine);
    engine->inbox().removeFromHistory(context.vaultId, id);
    return Json(nullptr);
  });
}

}  // namespace obx::app
