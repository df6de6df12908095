// Encrypted feeds of the unlocked vault: the publisher's feeds (create, publish, archive), the
// subscriber's request to a publisher contact, the lists, and an entry's text. The vault, its key
// and its signing keys come from the session, never from the page. Publishing, archiving and
// subscribing reach the relays and are asynchronous.
#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/feed_relay.h"
#include "app/link_origin.h"
#include "app/relay_session.h"
#include "core/i18n/translator.h"
#include "core/util/encoding.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace asio = platform::asio;
namespace feeds = core::feeds;

// Counted in bytes, not characters, and inclusive: 4096 passes and 4097 is refused. An entry's own
// text is not held to this but to kMaxEntryBytes.
constexpr std::size_t kMaxFeedText = 4096;
constexpr std::size_t kMaxEntryBytes = 48 * 1024;  // the entry artifact's text limit, with room for Base64

// vaultKey is a reference into the session, so a value of this type belongs to the core step that
// made it and must not outlive it. signingKeys may be null; createFeed checks it before use.
struct UnlockedFeedsVault {
  std::string vaultId;
  const core::keys::AesKey& vaultKey;
  const core::keys::VaultKeyDidKeys* signingKeys;
};

// Called afresh in each step that needs the key, since the vault can lock while a coroutine waits
// for the relay. Throws vault_locked when the key or the active vault is absent.
UnlockedFeedsVault unlockedFeedsVault(Engine& engine) {
  auto& session = engine.sessionParts().session();
  const auto* key = session.getVaultKey();
  const auto vaultId = session.getActiveVaultId();
  if (key == nullptr || !vaultId) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
  return {*vaultId, *key, session.getVaultSigningKeys()};
}

// Throws core::Error, so the asynchronous commands report it through feedFailure with the code
// invalid_arguments. The attribute tells the compiler that control does not continue after a call.
[[noreturn]] void invalidFeedArgs(const std::string& message) { throw core::Error("invalid_arguments", message); }

std::string feedTextArg(Call& call, const char* key) {
  std::string text = take(call.args().text(key));
  if (text.size() > kMaxFeedText) invalidFeedArgs(std::string(key) + " is too long.");
  return text;
}

// An absent argument stays empty and skips the length check, which leaves the choice of a default
// to the caller.
std::optional<std::string> optionalFeedTextArg(Call& call, const char* key) {
  auto text = take(call.args().optionalText(key));
  if (text && text->size() > kMaxFeedText) invalidFeedArgs(std::string(key) + " is too long.");
  return text;
}

// The entry's bytes: `text` (UTF-8) or `payloadBase64`, exactly one.
Bytes entryBytesArg(Call& call) {
  const auto text = take(call.args().optionalText("text"));
  const auto encoded = take(call.args().optionalText("payloadBase64"));
  // Comparing the two flags catches both wrong cases at once: true equals true when both are
  // given, false equals false when neither is.
  if (text.has_value() == encoded.has_value()) invalidFeedArgs("Give either text or payloadBase64.");
  Bytes bytes;
  if (text) {
    bytes.assign(text->begin(), text->end());
  } else {
    try {
      // Whatever the decoder throws becomes an argument error, so the caller sees which argument
      // was wrong.
      bytes = util::base64Decode(*encoded);
    } catch (const std::exception&) {
      invalidFeedArgs("payloadBase64 is not Base64.");
    }
  }
  // Checked after decoding, so both forms share one limit of 49152 real bytes. Passing it does not
  // promise that the entry fits a vault-to-vault message, whose frame has its own limit, met later
  // while the messages are built.
  if (bytes.size() > kMaxEntryBytes) invalidFeedArgs("The entry is too large.");
  return bytes;
}

Json feedListJson(const std::vector<feeds::Feed>& list) {
  Json out = Json::array();
  for (const auto& f : list) out.push_back(feeds::feedToJson(f));
  return out;
}

// Errors without a code get feed_failed, so the page has a code to go by in every case.
ErrorText feedFailure(const core::Error& e) { return fail(e.code().empty() ? "feed_failed" : e.code(), e.what()); }

// Runs in three stages: the entry is prepared on the core strand, delivered over the network, then
// stored on the core strand. An exception during delivery skips the last stage, so an entry that
// could not be sent is not listed as published.
asio::awaitable<Json> publishEntry(std::shared_ptr<Engine> engine, platform::Application& app, std::string feedId,
                                   Bytes bytes, std::optional<std::string> contentType, std::string origin) {
  auto prepare = [engine, feedId, bytes, contentType] {
    const auto vault = unlockedFeedsVault(*engine);
    return engine->feeds().preparePublish(vault.vaultId, vault.vaultKey, feedId, bytes, vault.signingKeys, contentType);
  };
  feeds::PreparedEntry prepared;
  prepared = co_await onCore(app, std::move(prepare));
  std::string via;
  via = co_await deliverFeedBox(engine, app, prepared.delivery, origin);
  // Uses the vault id saved in the delivery and not the session's active vault, and needs no key.
  // An entry that has already left is therefore recorded in its own vault even when the vault was
  // locked or switched during the delivery.
  auto finish = [engine, prepared, via] { return engine->feeds().finishPublish(prepared.delivery.vaultId, prepared, via); };
  feeds::FeedEntry stored;
  stored = co_await onCore(app, std::move(finish));
  co_return Json{{"entryId", stored.entryId}, {"syncedVia", via}};
}

// Same order as publishEntry: the feed is marked archived here only after the notice has gone out,
// so a failed delivery leaves it as it was and the command can be repeated.
asio::awaitable<Json> archiveFeed(std::shared_ptr<Engine> engine, platform::Application& app, std::string feedId,
                                  std::string origin) {
  auto prepare = [engine, feedId] {
    const auto vault = unlockedFeedsVault(*engine);
    return engine->feeds().prepareArchive(vault.vaultId, feedId, vault.signingKeys);
  };
  feeds::FeedDelivery delivery;
  delivery = co_await onCore(app, std::move(prepare));
  std::string via;
  via = co_await deliverFeedBox(engine, app, delivery, origin);
  auto finish = [engine, delivery] {
    engine->feeds().finishArchive(delivery.vaultId, delivery);
    return true;
  };
  bool done = false;
  done = co_await onCore(app, std::move(finish));
  (void)done;
  // archivedAt is the delivery's own time, the same value that a channel posting carries to the
  // subscribers.
  co_return Json{{"feedId", delivery.feedId}, {"archivedAt", delivery.publishedAt}, {"syncedVia", via}};
}

// Prepares the request, sends it, then records it. When the relay does not take the message this
// is no error: deliveredViaRelay is false and the returned deepLinkUrl can be passed on by other
// means. An exception while sending leaves no record.
asio::awaitable<Json> subscribe(std::shared_ptr<Engine> engine, platform::Application& app, std::string contactId,
                                std::string feedId, std::string feedTitle, std::string origin) {
  auto prepare = [engine, contactId, feedId, feedTitle, origin] {
    const auto vault = unlockedFeedsVault(*engine);
    return engine->feeds().prepareSubscribeRequest(vault.vaultId, vault.vaultKey, contactId, feedId, feedTitle,
                                                   vault.signingKeys, origin);
  };
  feeds::SubscribeRequest request;
  request = co_await onCore(app, std::move(prepare));
  bool delivered = false;
  // The message is copied and not moved, because the record step and the answer below still read
  // it.
  delivered = co_await deliverFeedWireMessage(engine, app, request.message);
  auto record = [engine, request] {
    const auto vault = unlockedFeedsVault(*engine);
    engine->feeds().recordSubscribeRequest(vault.vaultId, request);
    return true;
  };
  bool recorded = false;
  recorded = co_await onCore(app, std::move(record));
  (void)recorded;
  co_return Json{{"threadId", request.message.threadId},
                 {"deepLinkUrl", request.message.deepLinkUrl},
                 {"deliveredViaRelay", delivered}};
}

}  // namespace

// The first four commands do engine work only and go through addCoreCommand. The last three wait
// for the relay, so they are coroutines that turn their own failures into results. Each handler
// holds a shared pointer to the engine.
void registerFeedsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  addCoreCommand(table, "feeds.createFeed", [engine](Call& call) {
    const auto vault = unlockedFeedsVault(*engine);
    // A feed created without an audience is open to all verified contacts.
    const auto audience = take(call.args().optionalAny("audience")).value_or(Json{{"mode", "all_verified"}});
    const std::string title = feedTextArg(call, "title");
    // Only rejects a title made up of blanks. The title is stored as given, with any blanks around
    // it.
    if (title.find_first_not_of(" \t\r\n") == std::string::npos) invalidFeedArgs("title is required.");
    const auto description = optionalFeedTextArg(call, "description");
    // The feed is created under the vault's key DID, so missing keys and an empty DID are both
    // refused before anything is written.
    if (!vault.signingKeys || vault.signingKeys->keyDid.empty())
      throw core::Error("signing_keys_not_loaded", "Vault signing keys are not loaded. Unlock again and retry.");
    return feeds::feedToJson(engine->feeds().createFeed(vault.vaultId, vault.vaultKey, vault.signingKeys->keyDid, title,
                                                        audience, description));
  });
  addCoreCommand(table, "feeds.listFeeds", [engine](Call& call) {
    const auto vault = unlockedFeedsVault(*engine);
    const std::string role = feedTextArg(call, "role");
    // An unknown role is an error here, where otherwise it could pass for an empty list.
    if (role != feeds::kRolePublisher && role != feeds::kRoleSubscriber)
      invalidFeedArgs("role must be \"publisher\" or \"subscriber\".");
    return feedListJson(engine->feeds().listFeeds(vault.vaultId, role));
  });
  addCoreCommand(table, "feeds.listFeedEntries", [engine](Call& call) {
    const auto vault = unlockedFeedsVault(*engine);
    const std::string feedId = feedTextArg(call, "feedId");
    const auto limit = take(call.args().optionalU64("limit")).value_or(50);
    const auto offset = take(call.args().optionalU64("offset")).value_or(0);
    // Both values arrive unsigned. These bounds, 200 and 1,000,000, are what makes the casts to a
    // signed type below lossless.
    if (limit == 0 || limit > 200) invalidFeedArgs("limit must be between 1 and 200.");
    if (offset > 1'000'000) invalidFeedArgs("offset is too large.");
    Json out = Json::array();
    for (const auto& e : engine->feeds().listEntries(vault.vaultId, feedId, static_cast<std::int64_t>(limit),
                                                     static_cast<std::int64_t>(offset)))
      out.push_back(feeds::feedEntryToJson(e));
    return out;
  });
  addCoreCommand(table, "feeds.readFeedEntry", [engine](Call& call) {
    const auto vault = unlockedFeedsVault(*engine);
    // C++ does not fix the order in which the two arguments are read, so with both invalid either
    // one may be the one reported.
    const Bytes plain = engine->feeds().decryptEntry(vault.vaultId, vault.vaultKey, feedTextArg(call, "feedId"),
                                                     feedTextArg(call, "entryId"));
    // An entry may hold any bytes, which a JSON string cannot carry, so the answer is Base64 even
    // for entries published as text.
    return Json{{"payloadBase64", util::base64Encode(plain)}};
  });
  // call is taken by value so that the coroutine owns it across its waits. The captured engine
  // lives in the lambda object instead, which therefore has to outlive the running coroutine.
  table.async("feeds.publishFeedEntry", [engine](Call call) -> asio::awaitable<Result<Json>> {
    std::optional<ErrorText> failure;
    Json out;
    try {
      // All arguments are read before the first co_await, so a bad one fails before anything is
      // prepared or sent.
      std::string feedId = feedTextArg(call, "feedId");
      Bytes bytes = entryBytesArg(call);
      std::optional<std::string> contentType = optionalFeedTextArg(call, "contentType");
      std::string origin = linkOriginArg(call);
      out = co_await publishEntry(engine, call.app, std::move(feedId), std::move(bytes), std::move(contentType),
                                  std::move(origin));
    } catch (const ArgumentFailure& f) {
      // Argument errors carry a finished ErrorText, while engine errors still need feedFailure to
      // build one. Other exception types are not handled here.
      failure = f.error;
    } catch (const core::Error& e) {
      failure = feedFailure(e);
    }
    if (failure) co_return *failure;
    co_return out;
  });
  table.async("feeds.archiveFeed", [engine](Call call) -> asio::awaitable<Result<Json>> {
    std::optional<ErrorText> failure;
    Json out;
    try {
      std::string feedId = feedTextArg(call, "feedId");
      // Needed for archiving too: without a channel the notice goes out as subscriber messages,
      // each built with a link on this origin.
      std::string origin = linkOriginArg(call);
      out = co_await archiveFeed(engine, call.app, std::move(feedId), std::move(origin));
    } catch (const ArgumentFailure& f) {
      failure = f.error;
    } catch (const core::Error& e) {
      failure = feedFailure(e);
    }
    if (failure) co_return *failure;
    co_return out;
  });
  table.async("feeds.sendFeedSubscribeRequest", [engine](Call call) -> asio::awaitable<Result<Json>> {
    std::optional<ErrorText> failure;
    Json out;
    try {
      // The subscriber's own id for the publisher, from its contact list, whereas feedId is the id
      // the publisher gave the feed.
      std::string contactId = feedTextArg(call, "contactId");
      std::string feedId = feedTextArg(call, "feedId");
      std::string feedTitle = feedTextArg(call, "feedTitle");
      std::string origin = linkOriginArg(call);
      out = co_await subscribe(engine, call.app, std::move(contactId), std::move(feedId), std::move(feedTitle),
                               std::move(origin));
    } catch (const ArgumentFailure& f) {
      failure = f.error;
    } catch (const core::Error& e) {
      failure = feedFailure(e);
    }
    if (failure) co_return *failure;
    co_return out;
  });
}

}  // namespace obx::app
