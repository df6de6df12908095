/*
 * Serves the feed calls of micro-apps from the active vault. Each call that touches the vault
 * first locks the engine reference and then asks the session for the vault, so a locked vault
 * surfaces as a LOCKED error. Reads are answered directly and copied into plain rows. Publishing
 * and archiving are split: the prepare step runs within the call, then a detached coroutine
 * delivers the box and only afterwards records the outcome, so the caller never waits for the
 * network.
 */
#include "app/micro_app_sdk_feeds.h"

#include <iostream>

#include "app/engine.h"
#include "app/feed_relay.h"
#include "app/relay_session.h"
#include "core/feeds/feed_repositories.h"
#include "core/microapps/sdk_bridge.h"
#include "core/vaults/vault_meta_store.h"
#include "platform/application.h"

namespace obx::app {

namespace {

namespace asio = platform::asio;
namespace feeds = core::feeds;
using core::microapps::SdkBridgeError;
using core::microapps::SdkFeedEntryRow;
using core::microapps::SdkFeedRow;

// The link origin of the messages a delivery builds for subscribers without a relay channel.
constexpr const char* kSdkFeedLinkOrigin = "https://vault.example";

// The two pointers are borrowed from the session, so use them within the call that obtained them
// and do not carry them into a coroutine. signingKeys may be null.
struct SdkFeedVault {
  std::string vaultId;
  const core::keys::AesKey* vaultKey;
  const core::keys::VaultKeyDidKeys* signingKeys;
};

// Requires both an active vault and its key, but lets missing signing keys through; callers that
// need those must check for themselves.
SdkFeedVault sdkFeedVault(Engine& engine) {
  auto& session = engine.sessionParts().session();
  const auto vaultId = session.getActiveVaultId();
  const auto* key = session.getVaultKey();
  if (!vaultId || key == nullptr) throw SdkBridgeError("LOCKED", "Vault is locked.");
  return {*vaultId, key, session.getVaultSigningKeys()};
}

// A feed without a description is shown with an empty one, the counterpart of createFeed, which
// stores an empty description as none.
SdkFeedRow feedRow(const feeds::Feed& feed) {
  return SdkFeedRow{feed.feedId, feed.role, feed.title, feed.publisherKeyDid, feed.status, feed.description.value_or("")};
}

SdkFeedEntryRow entryRow(const feeds::FeedEntry& entry) {
  return SdkFeedEntryRow{entry.feedId, entry.entryId, entry.publisherKeyDid, entry.publishedAt,
                         entry.readAt,  entry.pinnedAt, entry.revokedAt};
}

// Text of nothing but whitespace yields an empty string. For two spaces, "did:key:zA" and a
// newline, first is 2 and the last kept index is 11, so 11 - 2 + 1 = 10 characters remain.
std::string trimmedKeyDid(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Runs detached, so it shares ownership of the engine and owns the prepared entry, while the
// application is only referenced and must outlive it. If delivery throws, finishPublish is never
// reached. Nobody awaits the result, so errors end here in the log.
asio::awaitable<void> deliverThenStore(std::shared_ptr<Engine> engine, platform::Application& app,
                                       feeds::PreparedEntry prepared) {
  try {
    std::string via;
    via = co_await deliverFeedBox(engine, app, prepared.delivery, kSdkFeedLinkOrigin);
    // Captures copies, so the work handed to onCore does not depend on this coroutine's variables;
    // `via` tells finishPublish how the box went out.
    auto finish = [engine, prepared, via] { return engine->feeds().finishPublish(prepared.delivery.vaultId, prepared, via); };
    feeds::FeedEntry stored;
    stored = co_await onCore(app, std::move(finish));
    (void)stored;
  } catch (const std::exception& e) {
    std::cerr << "obx-vault: a micro-app's feed entry was not delivered: " << e.what() << std::endl;
  }
}

// Same order as for an entry: finishArchive runs only once the delivery has returned without
// throwing.
asio::awaitable<void> deliverThenArchive(std::shared_ptr<Engine> engine, platform::Application& app,
                                         feeds::FeedDelivery delivery) {
  try {
    std::string via;
    via = co_await deliverFeedBox(engine, app, delivery, kSdkFeedLinkOrigin);
    // Returns true merely so that onCore has a value to hand back.
    auto finish = [engine, delivery] {
      engine->feeds().finishArchive(delivery.vaultId, delivery);
      return true;
    };
    bool done = false;
    done = co_await onCore(app, std::move(finish));
    (void)done;
  } catch (const std::exception& e) {
    std::cerr << "obx-vault: a micro-app's feed archive was not delivered: " << e.what() << std::endl;
  }
}

}  // namespace

// The returned pointer keeps the engine alive for the rest of the call, so callers hold it in a
// local. An engine that is already gone looks to the micro-app like a locked vault.
std::shared_ptr<Engine> MicroAppSdkFeeds::engine() const {
  auto engine = engine_.lock();
  if (!engine) throw SdkBridgeError("LOCKED", "Vault is locked.");
  return engine;
}

platform::Application& MicroAppSdkFeeds::app() const {
  if (app_ == nullptr) throw core::Error("feeds_unavailable", "Feeds are not available.");
  return *app_;
}

std::vector<SdkFeedRow> MicroAppSdkFeeds::listFeedsByRole(std::string_view role) {
  const auto e = engine();
  std::vector<SdkFeedRow> rows;
  for (const auto& feed : e->feeds().listFeeds(sdkFeedVault(*e).vaultId, std::string(role))) rows.push_back(feedRow(feed));
  return rows;
}

std::optional<SdkFeedRow> MicroAppSdkFeeds::getFeed(std::string_view feedId) {
  const auto e = engine();
  const auto feed = feeds::getFeed(e->sqlClient().openVaultDb(sdkFeedVault(*e).vaultId), std::string(feedId));
  return feed ? std::optional(feedRow(*feed)) : std::nullopt;
}

// Metadata that is missing, not an object, or has no textual keyDid gives nothing, and so does a
// keyDid that is blank after trimming.
std::optional<std::string> MicroAppSdkFeeds::vaultKeyDid() {
  const auto e = engine();
  const auto meta = e->vaultMeta().getVaultMeta(sdkFeedVault(*e).vaultId);
  if (!meta || !meta->is_object()) return std::nullopt;
  const auto did = meta->find("keyDid");
  if (did == meta->end() || !did->is_string()) return std::nullopt;
  std::string text = trimmedKeyDid(did->get<std::string>());
  return text.empty() ? std::nullopt : std::optional(std::move(text));
}

std::optional<std::string> MicroAppSdkFeeds::subscriptionStatus(std::string_view feedId, std::string_view subscriberKeyDid) {
  const auto e = engine();
  const auto subscription = feeds::getFeedSubscriptionByFeedAndSubscriber(
      e->sqlClient().openVaultDb(sdkFeedVault(*e).vaultId), std::string(feedId), std::string(subscriberKeyDid));
  return subscription ? std::optional(subscription->status) : std::nullopt;
}

// The order of the paging numbers changes on the way: offset 20 and limit 10 arrive here as (20,
// 10) and must go to the engine as (10, 20). Both are integers, so the compiler would not notice a
// swap.
std::vector<SdkFeedEntryRow> MicroAppSdkFeeds::listEntries(std::string_view feedId, std::int64_t offset,
                                                           std::int64_t limit) {
  const auto e = engine();
  std::vector<SdkFeedEntryRow> rows;
  for (const auto& entry : e->feeds().listEntries(sdkFeedVault(*e).vaultId, std::string(feedId), limit, offset))
    rows.push_back(entryRow(entry));
  return rows;
}

std::optional<SdkFeedEntryRow> MicroAppSdkFeeds::getEntry(std::string_view feedId, std::string_view entryId) {
  const auto e = engine();
  const auto entry = feeds::getFeedEntry(e->sqlClient().openVaultDb(sdkFeedVault(*e).vaultId), std::string(feedId),
                                         std::string(entryId));
  return entry ? std::optional(entryRow(*entry)) : std::nullopt;
}

// Only the feed and entry ids of the row are used; the rest of what the caller passes has no
// influence on what is decrypted.
Bytes MicroAppSdkFeeds::decryptEntry(const SdkFeedEntryRow& entry) {
  const auto e = engine();
  const auto vault = sdkFeedVault(*e);
  return e->feeds().decryptEntry(vault.vaultId, *vault.vaultKey, entry.feedId, entry.entryId);
}

// Fills only the read part of the patch, leaving pinnedAt at its default; setEntryPinned does the
// reverse.
void MicroAppSdkFeeds::setEntryRead(std::string_view feedId, std::string_view entryId, std::optional<std::int64_t> readAt) {
  const auto e = engine();
  feeds::ReadPinPatch patch;
  patch.readAt = readAt;
  feeds::updateFeedEntryReadPin(e->sqlClient().openVaultDb(sdkFeedVault(*e).vaultId), std::string(feedId),
                                std::string(entryId), patch, core::events::nowMs());
}

void MicroAppSdkFeeds::setEntryPinned(std::string_view feedId, std::string_view entryId,
                                      std::optional<std::int64_t> pinnedAt) {
  const auto e = engine();
  feeds::ReadPinPatch patch;
  patch.pinnedAt = pinnedAt;
  feeds::updateFeedEntryReadPin(e->sqlClient().openVaultDb(sdkFeedVault(*e).vaultId), std::string(feedId),
                                std::string(entryId), patch, core::events::nowMs());
}

// Answers false for a missing key where sdkFeedVault would throw, though a vanished engine still
// raises LOCKED.
bool MicroAppSdkFeeds::vaultKeysPresent() {
  const auto e = engine();
  auto& session = e->sessionParts().session();
  return session.getVaultKey() != nullptr && session.getVaultSigningKeys() != nullptr;
}

bool MicroAppSdkFeeds::audienceValid(const core::microapps::Json& audience) {
  return core::vaults::parseFeedAudience(audience).has_value();
}

// Returns as soon as the entry is prepared, so the id and time reach the micro-app before delivery
// ends, and a later delivery failure shows only in the log. Asking for the application first means
// that its absence throws before anything is prepared.
core::microapps::SdkPublishedEntry MicroAppSdkFeeds::publishEntry(std::string_view feedId, const Bytes& payload,
                                                                  const std::optional<std::string>& contentType) {
  const auto e = engine();
  platform::Application& program = app();
  const auto vault = sdkFeedVault(*e);
  feeds::PreparedEntry prepared =
      e->feeds().preparePublish(vault.vaultId, *vault.vaultKey, std::string(feedId), payload, vault.signingKeys, contentType);
  // Must be copied out before the next statement moves `prepared` into the coroutine.
  core::microapps::SdkPublishedEntry out{prepared.entry.entryId, prepared.entry.publishedAt};
  asio::co_spawn(program.runtime().io(), deliverThenStore(e, program, std::move(prepared)), asio::detached);
  return out;
}

// The new feed is created under the signing keys' keyDid, so absent keys or an empty keyDid count
// as a locked vault.
std::string MicroAppSdkFeeds::createFeed(std::string_view title, const core::microapps::Json& audience,
                                         std::string_view description) {
  const auto e = engine();
  const auto vault = sdkFeedVault(*e);
  if (vault.signingKeys == nullptr || vault.signingKeys->keyDid.empty())
    throw SdkBridgeError("LOCKED", "Vault is locked.");
  const std::optional<std::string> text = description.empty() ? std::nullopt : std::optional(std::string(description));
  return e->feeds()
      .createFeed(vault.vaultId, *vault.vaultKey, vault.signingKeys->keyDid, std::string(title), audience, text)
      .feedId;
}

// Errors of the prepare step reach the caller, whereas those of delivery and of finishArchive are
// only logged, after this has returned.
void MicroAppSdkFeeds::archiveFeed(std::string_view feedId) {
  const auto e = engine();
  platform::Application& program = app();
  const auto vault = sdkFeedVault(*e);
  feeds::FeedDelivery delivery = e->feeds().prepareArchive(vault.vaultId, std::string(feedId), vault.signingKeys);
  asio::co_spawn(program.runtime().io(), deliverThenArchive(e, program, std::move(delivery)), asio::detached);
}

}  // namespace obx::app
