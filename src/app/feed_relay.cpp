/*
 * Carries feed traffic between the engine and the relay as coroutines. Engine work is packed into
 * lambdas awaited through onCore, with the relay requests awaited between them, so the session can
 * change from one step to the next and every step that needs the vault key looks it up again.
 * Outgoing boxes try the feed's relay channel first and fall back to one message per subscriber.
 * Incoming items are listed, checked against what the vault holds, fetched and applied, and only
 * then is the subscription's mark stored.
 */
#include "app/feed_relay.h"

#include "app/relay_calls.h"
#include "app/relay_session.h"
#include "core/inbox/actions.h"
#include "core/inbox/inbox_store.h"
#include "core/i18n/translator.h"
#include "core/util/encoding.h"

namespace obx::app {

namespace asio = platform::asio;
namespace feeds = core::feeds;
namespace sharing = core::sharing;
using Json = nlohmann::json;

namespace {

// Counted per subscription and per poll. The loop increments before it compares, so exactly 1000
// pages are listed at most.
constexpr int kMaxFeedRelayPages = 1000;

// Both pointers are borrowed from the session. Use them inside the core step that obtained them
// and never keep them across a co_await.
struct FeedVault {
  std::string vaultId;
  const core::keys::AesKey* vaultKey = nullptr;
  const core::keys::VaultKeyDidKeys* signingKeys = nullptr;
};

// Throws vault_locked unless the session has both a key and an active vault, so callers may
// dereference vaultKey without a check. signingKeys gets no such check here.
FeedVault unlockedFeedVault(Engine& engine) {
  auto& session = engine.sessionParts().session();
  const auto* key = session.getVaultKey();
  const auto vaultId = session.getActiveVaultId();
  if (key == nullptr || !vaultId) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
  return {*vaultId, key, session.getVaultSigningKeys()};
}

// The channel of the feed, made now when it has none; nothing when that fails (not reported).
asio::awaitable<std::optional<std::string>> ensureRelayChannel(std::shared_ptr<Engine> engine,
                                                               platform::Application& app, RelayVault vault,
                                                               feeds::FeedDelivery delivery) {
  // A feed that already has a channel causes no request, so the same channel serves all its
  // deliveries.
  if (delivery.relayChannelId) co_return delivery.relayChannelId;
  std::optional<std::string> channel;
  try {
    sharing::RelayRequest request = feeds::feedRelayCreateChannelRequest(delivery.feedId);
    sharing::RelayAnswer answer;
    answer = co_await sendWithSession(vault, std::move(request));
    channel = feeds::parseFeedRelayChannelCreated(answer);
  } catch (const std::exception&) {
    // A failed request and an answer that cannot be parsed end the same way; callers read the
    // empty result as "no channel".
    co_return std::nullopt;
  }
  // The new id is written to the feed on the core strand, so that later deliveries take the early
  // return above. This runs outside the try: an engine error here reaches the caller.
  auto record = [engine, vaultId = delivery.vaultId, feedId = delivery.feedId, id = *channel] {
    engine->feeds().recordRelayChannel(vaultId, feedId, id);
    return true;
  };
  bool recorded = false;
  recorded = co_await onCore(app, std::move(record));
  (void)recorded;
  co_return channel;
}

}  // namespace

// Reduces the relay's report to one flag. Exceptions pass through, and the callers differ in what
// they do with them: deliverFeedBox lets one end its loop, deliverPendingFeedMessages goes on with
// the next message.
asio::awaitable<bool> deliverFeedWireMessage(std::shared_ptr<Engine> engine, platform::Application& app,
                                             feeds::FeedWireMessage message) {
  relay_calls::V2vRelayMessage relayed{message.recipientDid, message.messageType, message.ciphertext,
                                       message.titleHint, message.threadId, message.envelopePayload};
  sharing::V2vRelayDelivery delivered;
  delivered = co_await relay_calls::deliverV2vViaRelay(engine, app, std::move(relayed));
  co_return delivered.deliveredViaRelay;
}

asio::awaitable<std::string> deliverFeedBox(std::shared_ptr<Engine> engine, platform::Application& app,
                                            feeds::FeedDelivery delivery, std::string origin) {
  if (engine->relay().baseUrl()) {
    RelayVault vault;
    vault = co_await relayVault(engine, app);
    if (vault.ready) {
      // delivery is passed by copy here because the fallback further down still needs it whole.
      std::optional<std::string> channel;
      channel = co_await ensureRelayChannel(engine, app, vault, delivery);
      if (channel) {
        bool posted = false;
        try {
          feeds::FeedRelayPosting posting{delivery.entryId, delivery.messageType, delivery.publishedAt,
                                          util::base64Encode(delivery.box)};
          sharing::RelayRequest request = feeds::feedRelayPostEntryRequest(*channel, posting);
          sharing::RelayAnswer answer;
          answer = co_await sendWithSession(vault, std::move(request));
          // posted is set only after this check, so a refusal by the relay counts like a failed
          // send and leads to the subscriber messages instead of an error.
          feeds::requireFeedRelaySuccess(answer);
          posted = true;
        } catch (const std::exception&) {
        }
        if (posted) co_return std::string(feeds::kViaRelayFeed);
      }
    }
  }
  // Every message is built, with its link, before the first one leaves.
  auto build = [engine, delivery, origin] {
    // The relay steps above may have taken a while, so the vault is looked up again here, and a
    // vault locked meanwhile ends the delivery before any message is sent.
    const FeedVault vault = unlockedFeedVault(*engine);
    return engine->feeds().subscriberMessages(*vault.vaultKey, vault.signingKeys, delivery, origin);
  };
  std::vector<feeds::FeedWireMessage> messages;
  messages = co_await onCore(app, std::move(build));
  for (auto& message : messages) {
    // The flag is dropped because a message the relay did not take still has its link. An
    // exception does end the loop: with three messages and the second one throwing, the first is
    // sent and the third is not.
    bool delivered = false;
    delivered = co_await deliverFeedWireMessage(engine, app, std::move(message));
    (void)delivered;
  }
  // Also reached with an empty list, so a feed without subscribers or a usable channel reports
  // this route too.
  co_return std::string(feeds::kViaRelayV2v);
}

// True only when this call made a channel. Every other case gives false: no relay configured,
// another kind of message, a feed that already has a channel, or a failure to make one.
asio::awaitable<bool> prepareFeedRequestAccept(std::shared_ptr<Engine> engine, platform::Application& app,
                                               std::string messageId) {
  if (!engine->relay().baseUrl()) co_return false;
  // The delivery of the requested feed, when it is one of this vault's publisher feeds without a channel.
  auto requested = [engine, messageId]() -> std::optional<feeds::FeedDelivery> {
    const FeedVault vault = unlockedFeedVault(*engine);
    auto s = engine->sqlClient().openVaultDb(vault.vaultId);
    const auto message = core::inbox::getInboxMessageById(s, messageId);
    // Unknown ids and other message types leave here, before anything is decrypted.
    if (!message || message->messageType != feeds::kFeedSubscribeRequest) return std::nullopt;
    const Json envelope = core::inbox::decryptMessageEnvelope(*vault.vaultKey, *message);
    // Json's value() throws on anything but an object, hence the check at both levels. A feedId
    // that is not a string still throws and ends in the catch below.
    const Json payload = envelope.is_object() ? envelope.value("payload", Json::object()) : Json::object();
    const std::string feedId = payload.is_object() ? payload.value("feedId", std::string()) : std::string();
    const auto feed = feeds::getFeed(s, feedId);
    if (!feed || feed->role != feeds::kRolePublisher || feed->feedRelayChannelId) return std::nullopt;
    // ensureRelayChannel reads only the vault id, the feed id and the unset channel, so the other
    // fields can keep their defaults.
    feeds::FeedDelivery delivery;
    delivery.vaultId = vault.vaultId;
    delivery.feedId = feedId;
    return delivery;
  };
  std::optional<feeds::FeedDelivery> delivery;
  try {
    delivery = co_await onCore(app, std::move(requested));
  } catch (const std::exception&) {
  }
  if (!delivery) co_return false;
  RelayVault vault;
  vault = co_await relayVault(engine, app);
  if (!vault.ready) co_return false;
  std::optional<std::string> channel;
  channel = co_await ensureRelayChannel(engine, app, vault, *delivery);
  co_return channel.has_value();
}

asio::awaitable<bool> deliverPendingFeedMessages(std::shared_ptr<Engine> engine, platform::Application& app) {
  auto takeAll = [engine] { return engine->takeFeedDeliveries(); };
  std::vector<feeds::FeedWireMessage> pending;
  pending = co_await onCore(app, std::move(takeAll));
  // Each message has its own try, so one failure does not hold back the others.
  for (auto& message : pending) {
    try {
      bool delivered = false;
      delivered = co_await deliverFeedWireMessage(engine, app, std::move(message));
      (void)delivered;
    } catch (const std::exception&) {
      // The acknowledgement's link still carries it.
    }
  }
  co_return true;
}

asio::awaitable<std::int64_t> pollFeedRelayChannels(std::shared_ptr<Engine> engine, platform::Application& app) {
  const std::optional<std::string> base = engine->relay().baseUrl();
  // Without a relay the answer is 0 before the vault is looked at, so a locked vault is an error
  // only when there is something to poll.
  if (!base) co_return 0;
  auto targetsOf = [engine] {
    const FeedVault vault = unlockedFeedVault(*engine);
    // The vault id travels with the targets so that later steps stay tied to this vault even if
    // the session moves to another one.
    return std::make_pair(vault.vaultId, engine->feeds().relayPollTargets(vault.vaultId));
  };
  std::pair<std::string, std::vector<feeds::FeedSubscription>> targets;
  targets = co_await onCore(app, std::move(targetsOf));
  const std::string vaultId = targets.first;
  std::int64_t applied = 0;
  for (const auto& subscription : targets.second) {
    // Fixed for all pages of this subscription: only the cursor moves, while the lower bound stays
    // at the value stored by an earlier poll, or 0 when there is none.
    const std::int64_t stored = subscription.lastRelayPublishedAt.value_or(0);
    feeds::FeedRelayMark mark(stored);
    std::optional<std::string> cursor;
    // A relay that answers with cursors forever is not followed past this many pages.
    int pages = 0;
    do {
      feeds::FeedRelayListQuery query{stored, std::nullopt, cursor};
      sharing::RelayRequest list = feeds::feedRelayListRequest(*subscription.feedRelayChannelId, query);
      sharing::RelayAnswer answer;
      answer = co_await RelayParts::send(*base, std::move(list));
      // Not caught, so a bad listing ends the whole poll. Marks of subscriptions finished earlier
      // are already stored; items applied from this one are found as held next time.
      const feeds::FeedRelayPage page = feeds::parseFeedRelayPage(answer);
      for (const auto& item : page.items) {
        auto heldCheck = [engine, vaultId, item, feedId = subscription.feedId] {
          return engine->feeds().relayItemHeld(vaultId, item, feedId);
        };
        bool held = false;
        held = co_await onCore(app, std::move(heldCheck));
        if (held) {
          // Already in the vault, so it raises the mark without being fetched again.
          mark.passed(item.publishedAt);
          continue;
        }
        bool failed = false;
        std::string outcome;
        try {
          sharing::RelayRequest fetch = feeds::feedRelayFetchRequest(item.entryRelayId);
          sharing::RelayAnswer fetched;
          fetched = co_await RelayParts::send(*base, std::move(fetch));
          Bytes box = feeds::parseFeedRelayFetched(fetched);
          auto apply = [engine, vaultId, publisher = subscription.publisherKeyDid, box = std::move(box),
                        kind = item.artifactKind] {
            const FeedVault vault = unlockedFeedVault(*engine);
            // The session may have switched vaults during the fetch. Without this check the box
            // would be opened with one vault's key and filed under another's id. The throw is
            // caught below and counts as a failed item.
            if (vault.vaultId != vaultId) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
            return engine->feeds().applyRelayPosting(vaultId, *vault.vaultKey, publisher, box, kind);
          };
          outcome = co_await onCore(app, std::move(apply));
        } catch (const std::exception&) {
          // co_await is not allowed inside a catch handler, so the handler only sets a flag and
          // the loop carries on after it.
          failed = true;
        }
        if (failed) {
          // Keeps the mark below this item so that the next poll lists it again. With items at
          // 100, 105 and 110 and the middle one failing, 104 is stored.
          mark.failed(item.publishedAt);
        } else if (outcome == feeds::kApplied) {
          ++applied;
          mark.passed(item.publishedAt);
        }
      }
      cursor = page.nextCursor;
    } while (cursor && ++pages < kMaxFeedRelayPages);
    // Written once per subscription, after its last page, so an error in a later subscription does
    // not undo it.
    if (const auto next = mark.toStore()) {
      auto store = [engine, vaultId, id = subscription.id, value = *next] {
        engine->feeds().storeRelayMark(vaultId, id, value);
        return true;
      };
      bool done = false;
      done = co_await onCore(app, std::move(store));
      (void)done;
    }
  }
  co_return applied;
}

}  // namespace obx::app
