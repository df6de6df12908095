// The bridge over fake vault, feed and profile services: the envelope check, the lock, the
// handshake before pushes, the feed access rules, paging and records, the feed entry pushes and the
// contact profile read.
#include "core/microapps/sdk_bridge.h"

#include <gtest/gtest.h>

#include <map>

#include "core/microapps/sdk_feeds.h"
#include "core/util/encoding.h"

namespace obx::core::microapps {
namespace {

// An in-memory vault that a test steers through its fields: clearing `unlocked` locks it, and
// `writer = false` makes it read-only. The map keeps items in id order, so listings come back by
// id and not by update time.
struct FakeVault : SdkVaultPort {
  std::optional<std::string> unlocked = "v1";
  bool writer = true;
  std::map<std::string, SdkItem, std::less<>> items;
  std::vector<std::pair<int, std::function<void(const Json&)>>> listeners;
  int nextListener = 0;

  std::optional<std::string> unlockedVaultId() override { return unlocked; }
  std::string displayName() override { return "Home"; }
  bool isWriter() override { return writer; }
  void assertVaultWritable() override {
    if (!writer) throw SdkBridgeError("NOT_WRITER", "This tab is read-only.");
  }
  // The offset counts only rows of the asked category. With three notes, offset 1 and limit 1, the
  // first is skipped, the second is taken and the third stops the loop because the page is full.
  std::vector<SdkItemRow> listItems(std::string_view category, std::int64_t offset, std::int64_t limit) override {
    std::vector<SdkItemRow> rows;
    std::int64_t index = 0;
    for (const auto& [id, item] : items) {
      if (item.row.category != category) continue;
      if (index++ < offset) continue;
      if (static_cast<std::int64_t>(rows.size()) == limit) break;
      rows.push_back(item.row);
    }
    return rows;
  }
  std::optional<SdkItem> readItem(std::string_view id) override {
    const auto it = items.find(id);
    return it == items.end() ? std::nullopt : std::optional(it->second);
  }
  SdkItemRow createItem(std::string_view category, std::string_view title, const Json& fields) override {
    // Ids follow the number of items held, so the first item is "i1" and the second "i2"; tests
    // name these ids directly. The fake has no way to remove an item, so a count does not come up
    // twice.
    const std::string id = "i" + std::to_string(items.size() + 1);
    items[id] = SdkItem{SdkItemRow{id, std::string(title), std::string(category)}, fields};
    return items[id].row;
  }
  // The id must already be in the map, as the lookup result is used without a check.
  void updateItemPayload(std::string_view id, const Json& payload) override { items.find(id)->second.payload = payload; }
  std::optional<std::string> itemCategory(std::string_view id) override {
    const auto it = items.find(id);
    return it == items.end() ? std::nullopt : std::optional(it->second.row.category);
  }
  // Throws a plain `Error` and not a `SdkBridgeError`, which lets a test see that the bridge
  // answers INTERNAL for it and keeps the message.
  void shareText(std::string_view) override { throw Error("share_unavailable", "Web Share API is not available."); }
  std::function<void()> subscribeVaultEvents(std::function<void(const Json&)> listener) override {
    // A listener is known by a running number and not by its position, because positions shift
    // when an earlier listener is erased. The returned closure points back at this fake, so the
    // fake must outlive whoever holds it.
    const int id = nextListener++;
    listeners.emplace_back(id, std::move(listener));
    return [this, id] {
      std::erase_if(listeners, [id](const auto& entry) { return entry.first == id; });
    };
  }
  void publish(const Json& envelope) {
    // Iterates over a copy, since a listener may subscribe or unsubscribe while it runs and that
    // would invalidate iterators into `listeners`. A listener removed during the loop still
    // receives this envelope.
    const auto copy = listeners;
    for (const auto& [id, listener] : copy) listener(envelope);
  }
};

// Feeds, entries and our subscriptions held in plain containers. Entries of all feeds share one
// vector, and paging keeps its order, so a test must add them newest first for the port's order to
// hold.
struct FakeFeeds : SdkFeedsPort {
  std::vector<SdkFeedRow> feeds;
  std::vector<SdkFeedEntryRow> entries;  // newest first
  std::optional<std::string> keyDid = "did:key:zMe";
  std::map<std::string, std::string> subscriptions;  // feed id -> status of our subscription
  bool keys = true;

  std::vector<SdkFeedRow> listFeedsByRole(std::string_view role) override {
    std::vector<SdkFeedRow> out;
    for (const auto& feed : feeds)
      if (feed.role == role) out.push_back(feed);
    return out;
  }
  std::optional<SdkFeedRow> getFeed(std::string_view feedId) override {
    for (const auto& feed : feeds)
      if (feed.feedId == feedId) return feed;
    return std::nullopt;
  }
  std::optional<std::string> vaultKeyDid() override { return keyDid; }
  std::optional<std::string> subscriptionStatus(std::string_view feedId, std::string_view did) override {
    const auto it = subscriptions.find(std::string(feedId));
    // Answers only for our own key. `keyDid` is read only once a subscription was found, so a test
    // that clears it must leave `subscriptions` empty too.
    if (it == subscriptions.end() || did != *keyDid) return std::nullopt;
    return it->second;
  }
  std::vector<SdkFeedEntryRow> listEntries(std::string_view feedId, std::int64_t offset, std::int64_t limit) override {
    std::vector<SdkFeedEntryRow> out;
    std::int64_t index = 0;
    for (const auto& entry : entries) {
      // The short circuit matters: `index` advances only for entries of the asked feed, so entries
      // of other feeds do not use up the offset.
      if (entry.feedId != feedId || index++ < offset) continue;
      if (static_cast<std::int64_t>(out.size()) == limit) break;
      out.push_back(entry);
    }
    return out;
  }
  // Gives a pointer into `entries`, which lets the setters below change the row in place. It holds
  // only until the vector next grows.
  SdkFeedEntryRow* find(std::string_view feedId, std::string_view entryId) {
    for (auto& entry : entries)
      if (entry.feedId == feedId && entry.entryId == entryId) return &entry;
    return nullptr;
  }
  std::optional<SdkFeedEntryRow> getEntry(std::string_view feedId, std::string_view entryId) override {
    const auto* entry = find(feedId, entryId);
    return entry ? std::optional(*entry) : std::nullopt;
  }
  Bytes decryptEntry(const SdkFeedEntryRow& entry) override {
    // Turns any attempt to decrypt a revoked entry into an error, so a bridge that tried would
    // answer with a failure and break the test. For other entries the plaintext is simply the
    // entry id, so "e0" decrypts to the bytes 'e' and '0'.
    if (entry.revokedAt) throw Error("revoked entries are never decrypted");
    return Bytes(entry.entryId.begin(), entry.entryId.end());
  }
  void setEntryRead(std::string_view feedId, std::string_view entryId, std::optional<std::int64_t> at) override {
    // The entry must exist, as the pointer is used without a check; an empty `at` clears the mark.
    find(feedId, entryId)->readAt = at;
  }
  void setEntryPinned(std::string_view feedId, std::string_view entryId, std::optional<std::int64_t> at) override {
    find(feedId, entryId)->pinnedAt = at;
  }
  bool vaultKeysPresent() override { return keys; }
  // Accepts a single mode. A "tagged" audience can therefore pass the envelope check and still be
  // refused here, which separates BAD_REQUEST from no answer at all.
  bool audienceValid(const Json& audience) override { return audience.value("mode", "") == "all_verified"; }
  SdkPublishedEntry publishEntry(std::string_view feedId, const Bytes& payload,
                                 const std::optional<std::string>&) override {
    // Stored before the id is built, so the count starts at 1: the first publish to "pub" answers
    // "pub-e1". Tests also read the stored bytes to see what reached the port.
    published.push_back(payload);
    return SdkPublishedEntry{std::string(feedId) + "-e" + std::to_string(published.size()), 1234};
  }
  std::string createFeed(std::string_view title, const Json&, std::string_view) override {
    feeds.push_back(SdkFeedRow{"f-new", "publisher", std::string(title), *keyDid, "active", ""});
    return "f-new";
  }
  void archiveFeed(std::string_view feedId) override {
    for (auto& feed : feeds)
      if (feed.feedId == feedId) feed.status = "archived";
  }
  std::vector<Bytes> published;
};

// Contact views keyed by contact id. The id "broken" stands for a view that cannot be read, while
// an unknown id gives nothing, so both outcomes can be told apart.
struct FakeProfile : SdkProfilePort {
  bool feature = true;
  std::map<std::string, Json> views;
  bool featureEnabled() override { return feature; }
  bool vaultKeyPresent() override { return true; }
  std::optional<Json> loadProfileViewSnapshot(std::string_view contactId) override {
    if (contactId == "broken") throw Error("unreadable view");
    const auto it = views.find(std::string(contactId));
    return it == views.end() ? std::nullopt : std::optional(it->second);
  }
};

// Fixture with one bridge over the three fakes. The fakes are declared before the bridge because
// it keeps their addresses and members are destroyed in reverse order, so they are still alive
// when the bridge goes.
struct Bridge : ::testing::Test {
  FakeVault vault;
  FakeFeeds feeds;
  FakeProfile profile;
  int ids = 0;
  // The clock stands still at 5000, which is the time a test finds in a mark set through the
  // bridge. Binding ids count up as "b1", "b2", so two bindings in one test differ.
  SdkHostBridge bridge{SdkBridgePorts{&vault, &feeds, &profile, [] { return std::int64_t{5000}; },
                                      [this] { return "b" + std::to_string(++ids); }}};
  std::vector<Json> pushes;
  std::string binding;

  // Calling this again replaces the binding and its grants, and `binding` then holds the new id.
  // Pushes already collected stay, so a test that counts again clears them first.
  void bindWith(std::vector<std::string> granted) {
    binding = bridge.bind("v1", "demo", std::move(granted),
                          [this](const std::string&, const Json& push) { pushes.push_back(push); });
  }
  // Fills in the version and, unless the request brings its own, the id "r1", which is why
  // expected replies carry "r1". Messages that need a wrong version or a missing id must go to
  // `bridge.handle` directly.
  std::optional<Json> send(Json request) {
    request["protocolVersion"] = 1;
    if (!request.contains("id")) request["id"] = "r1";
    return bridge.handle(binding, request);
  }
  Json answer(Json request) {
    // A missing reply is recorded as a failure, but the test goes on with a null value instead of
    // reading an empty optional.
    auto reply = send(std::move(request));
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(Json());
  }
  // Builds an event of the bound vault "v1". The aggregate id is always "agg", so an event about a
  // certain item has to name it in its payload. The origin kind sits deep in the metadata and
  // comes out flat as `originKind` in a push.
  static Json envelope(const std::string& eventId, const std::string& aggregateType, Json payload,
                       const std::string& category = "domain") {
    return Json{{"eventId", eventId},     {"vaultId", "v1"},   {"aggregateType", aggregateType},
                {"aggregateId", "agg"},   {"category", category}, {"occurredAt", 42},
                {"metadata", {{"origin", {{"kind", "sync-replica"}}}}}, {"payload", std::move(payload)}};
  }
};

// Each message breaks the envelope in its own way, and silence is expected, not an ERR. The feed
// payload carries a stray "=" after the complete group "YWJj", and the tagged audience has an
// empty tag list.
TEST_F(Bridge, MalformedForeignOrOtherVersionMessagesGetNoAnswer) {
  bindWith({"items:list:note", "feed:publish"});
  const Json cases[] = {
      Json{{"protocolVersion", 2}, {"id", "a"}, {"type", "PING"}},
      Json{{"protocolVersion", 1}, {"id", "a"}, {"type", "NOPE"}},
      Json{{"protocolVersion", 1}, {"id", ""}, {"type", "PING"}},
      Json{{"protocolVersion", 1}, {"type", "PING"}},
      Json{{"protocolVersion", "1"}, {"id", "a"}, {"type", "PING"}},
      Json{{"protocolVersion", 1}, {"id", "a"}, {"type", "ITEMS_LIST"}, {"category", 7}},
      Json{{"protocolVersion", 1}, {"id", "a"}, {"type", "ITEMS_LIST"}, {"category", "note"}, {"pageSize", "5"}},
      Json{{"protocolVersion", 1}, {"id", "a"}, {"type", "ITEMS_CREATE"}, {"category", "note"}, {"payload", "x"}},
      Json{{"protocolVersion", 1}, {"id", "a"}, {"type", "FEED_ENTRY_PUBLISH"}, {"feedId", "f"},
           {"applicationPayload", "YWJj="}},
      Json{{"protocolVersion", 1}, {"id", "a"}, {"type", "FEED_CREATE"}, {"title", "t"},
           {"audience", {{"mode", "tagged"}, {"audienceTags", Json::array()}}}},
      Json{{"protocolVersion", 1}, {"id", "a"}, {"type", "SUBSCRIBE_EVENTS"}, {"filter", {{"category", "session"}}}},
      Json::array({1, 2}),
      Json("PING"),
  };
  for (const auto& message : cases) EXPECT_FALSE(bridge.handle(binding, message).has_value()) << message.dump();
  const Json ping{{"protocolVersion", 1}, {"id", "a"}, {"type", "PING"}};
  // The same well-formed PING is ignored under an unknown binding id and answered under the
  // current one, so the id alone makes the difference.
  EXPECT_FALSE(bridge.handle("another-binding", ping).has_value());
  EXPECT_TRUE(bridge.handle(binding, ping).has_value());
}

TEST_F(Bridge, ALockedOrOtherVaultAnswersLockedAndTeardownSilencesTheBinding) {
  bindWith({"vault:status"});
  EXPECT_EQ(answer({{"type", "GET_STATUS"}})["payload"],
            (Json{{"unlocked", true}, {"vaultId", "v1"}, {"displayName", "Home"}, {"isWriter", true}}));
  // The lock comes before any request type, so even PING, which needs no grant, answers LOCKED.
  // Another unlocked vault counts as locked as well, because the binding belongs to "v1". After
  // the teardown there is no answer at all, not even LOCKED.
  vault.unlocked = std::nullopt;
  EXPECT_EQ(answer({{"type", "PING"}}), sdkErrorReply("LOCKED", "Vault is locked.", "r1"));
  vault.unlocked = "v2";
  EXPECT_EQ(answer({{"type", "GET_STATUS"}})["code"], "LOCKED");
  bridge.teardown();
  EXPECT_FALSE(send({{"type", "PING"}}).has_value());
}

// A late unbind with the id of a replaced binding must not end its successor; only the second
// call, with the current id, does.
TEST_F(Bridge, UnbindEndsOnlyTheCurrentBinding) {
  bindWith({});
  const std::string first = binding;
  bindWith({});
  bridge.unbind(first);
  EXPECT_FALSE(bridge.handle(first, Json{{"protocolVersion", 1}, {"id", "a"}, {"type", "PING"}}).has_value());
  EXPECT_TRUE(send({{"type", "PING"}}).has_value());
  bridge.unbind(binding);
  EXPECT_FALSE(send({{"type", "PING"}}).has_value());
}

// An ordinary error from the port becomes INTERNAL with its own message, while a `SdkBridgeError`
// keeps its code, here NOT_WRITER.
TEST_F(Bridge, ShareTextAndReadOnlyWritesAnswerTheirCodes) {
  bindWith({"platform:share-text", "items:create:note"});
  EXPECT_EQ(answer({{"type", "PLATFORM_SHARE_TEXT"}, {"text", "hi"}}),
            sdkErrorReply("INTERNAL", "Web Share API is not available.", "r1"));
  vault.writer = false;
  EXPECT_EQ(answer({{"type", "ITEMS_CREATE"}, {"category", "note"}, {"payload", {{"title", "x"}, {"body", "b"}}}}),
            sdkErrorReply("NOT_WRITER", "This tab is read-only.", "r1"));
}

// Follows one subscription through the handshake, the grants, a narrower filter and its end. "i1"
// is a note, which the grant covers, and "i2" is of another category, so the two pin events differ
// only in the item they name.
TEST_F(Bridge, PushesWaitForTheFirstPingAnswerAndFollowFilterAndGrants) {
  bindWith({"items:list:note", "vault:status"});
  vault.createItem("note", "mine", Json::object());
  vault.createItem("crypto", "theirs", Json::object());
  EXPECT_EQ(answer({{"type", "SUBSCRIBE_EVENTS"}})["payload"], nullptr);
  const Json created = envelope("e1", "asset-item", {{"type", "AssetItemCreated"}, {"item", {{"category", "note"}}}});
  vault.publish(created);
  EXPECT_TRUE(pushes.empty());
  answer({{"type", "PING"}});
  vault.publish(created);  // before the handshake it was not pushed, so it is pushed now, once
  vault.publish(created);
  // Pin events carry no category, so the bridge has to look it up by item id: "i1" is a note and
  // is pushed, "i2" is not.
  vault.publish(envelope("e2", "asset-item", {{"type", "AssetPinned"}, {"assetItemId", "i1"}}));
  vault.publish(envelope("e3", "asset-item", {{"type", "AssetPinned"}, {"assetItemId", "i2"}}));
  vault.publish(envelope("e4", "vault", {{"type", "VaultDisplayNameChanged"}}));
  // This and the next three stay silent for separate reasons: a session event, an attachment that
  // a list grant does not cover, a contact that no grant covers, and an event of another vault.
  // That leaves e1, e2 and e4 as the three pushes.
  vault.publish(envelope("e5", "vault", {{"type", "VaultUnlocked"}}, "session"));
  vault.publish(envelope("e6", "asset-attachment", {{"type", "AssetAttachmentCreated"}, {"attachment", {{"assetItemId", "i1"}}}}));
  vault.publish(envelope("e7", "contact", {{"type", "ContactCreated"}}));
  Json other = envelope("e8", "vault", {{"type", "VaultMetaUpdated"}});
  other["vaultId"] = "v2";
  vault.publish(other);
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[0], (Json{{"protocolVersion", 1},
                             {"type", "EVENT_NOTIFY"},
                             {"notification",
                              {{"eventId", "e1"},
                               {"aggregateType", "asset-item"},
                               {"aggregateId", "agg"},
                               {"changeType", "assetItem.created"},
                               {"occurredAt", 42},
                               {"originKind", "sync-replica"}}}}));
  EXPECT_EQ(pushes[1]["notification"]["changeType"], "assetItem.pinned");
  EXPECT_EQ(pushes[2]["notification"]["changeType"], "vault.displayNameChanged");

  pushes.clear();
  // Subscribing again replaces the filter, and the earlier handshake still counts, so no new PING
  // is needed. e9 now falls outside the filter, and e10 has an unknown type and goes out under the
  // general change type.
  EXPECT_EQ(answer({{"type", "SUBSCRIBE_EVENTS"}, {"filter", {{"aggregateTypes", {"vault"}}}}})["type"], "OK");
  vault.publish(envelope("e9", "asset-item", {{"type", "AssetItemCreated"}, {"item", {{"category", "note"}}}}));
  vault.publish(envelope("e10", "vault", {{"type", "SomethingElse"}}));
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["notification"]["changeType"], "aggregate.changed");
  EXPECT_EQ(answer({{"type", "UNSUBSCRIBE_EVENTS"}})["type"], "OK");
  vault.publish(envelope("e11", "vault", {{"type", "VaultMetaUpdated"}}));
  EXPECT_EQ(pushes.size(), 1u);
  // No listener is left, so the first subscription's listener was ended when the second replaced
  // it.
  EXPECT_TRUE(vault.listeners.empty());
}

// One uncovered type refuses the whole subscription. Items are covered by a list or a read grant,
// attachments only by a read grant. An empty list names nothing to refuse, so it passes without
// grants.
TEST_F(Bridge, SubscriptionAggregateTypesMustBeCoveredByGrants) {
  struct Case {
    std::vector<std::string> granted;
    Json aggregateTypes;
    const char* type;
  } cases[] = {
      {{"items:read:note"}, {"vault"}, "ERR"},
      {{"vault:status"}, {"vault"}, "OK"},
      {{"items:list:note"}, {"asset-item"}, "OK"},
      {{"items:list:note"}, {"asset-attachment"}, "ERR"},
      {{"items:read:note"}, {"asset-attachment", "asset-item"}, "OK"},
      {{"feed:read"}, {"feed-entry"}, "OK"},
      {{"feed:read", "vault:status"}, {"contact"}, "ERR"},
      {{}, Json::array(), "OK"},
  };
  for (const auto& c : cases) {
    // A fresh binding for each case, so grants and subscriptions of the case before cannot carry
    // over.
    bindWith(c.granted);
    const Json reply = answer({{"type", "SUBSCRIBE_EVENTS"}, {"filter", {{"aggregateTypes", c.aggregateTypes}}}});
    EXPECT_EQ(reply["type"], c.type) << c.aggregateTypes.dump();
    if (reply["type"] == "ERR") EXPECT_EQ(reply["code"], "PERMISSION_DENIED");
  }
}

// With room for three, adding "d" drops "a". "d" is then refused as still held, while "a" counts
// as new again and the size stays at three.
TEST_F(Bridge, PushedKeysKeepOnlyTheNewest) {
  RecentKeySet keys(3);
  for (const char* key : {"a", "b", "c", "d"}) EXPECT_TRUE(keys.insert(key));
  EXPECT_FALSE(keys.insert("d"));
  EXPECT_TRUE(keys.insert("a"));  // forgotten once three newer ones came
  EXPECT_EQ(keys.size(), 3u);
}

// The items column uses fallback 50 and no cap, the feed column fallback 20 and cap 50, so a page
// size of 80 gives 80 and 50. 2.9 truncates to 2, and 0 or -3 falls back. The oversized cursor
// stops at 2^62 - 1 and the oversized page at 10^15, so their sum still fits in a signed 64-bit
// integer.
TEST_F(Bridge, CursorsAndPageSizes) {
  struct Case {
    Json request;
    std::int64_t offset;
    std::int64_t itemsPage;
    std::int64_t feedPage;
  } cases[] = {
      {Json::object(), 0, 50, 20},
      {{{"cursor", "50"}, {"pageSize", 80}}, 50, 80, 50},
      {{{"cursor", " 12abc"}, {"pageSize", 2.9}}, 12, 2, 2},
      {{{"cursor", "-5"}, {"pageSize", 0}}, 0, 50, 20},
      {{{"cursor", "x"}, {"pageSize", -3}}, 0, 50, 20},
      {{{"cursor", "99999999999999999999999"}, {"pageSize", 1e300}}, 4611686018427387903, 1000000000000000, 50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sdkCursorOffset(c.request), c.offset) << c.request.dump();
    EXPECT_EQ(sdkPageSize(c.request, 50, 0), c.itemsPage) << c.request.dump();
    EXPECT_EQ(sdkPageSize(c.request, kSdkFeedPageDefault, kSdkFeedPageMax), c.feedPage) << c.request.dump();
  }
}

// Four feeds cover the access cases: "pub" is ours and active, "old" ours but archived, "sub" an
// active subscription and "gone" a revoked one. "pub" holds e0 to e20 with falling times from 1000
// to 980, then a revoked entry, 22 in all.
struct FeedBridge : Bridge {
  void SetUp() override {
    feeds.feeds = {{"pub", "publisher", "Ours", "did:key:zMe", "active", "about"},
                   {"old", "publisher", "Old", "did:key:zMe", "archived", ""},
                   {"sub", "subscriber", "Theirs", "did:key:zThem", "active", ""},
                   {"gone", "subscriber", "Left", "did:key:zThem", "active", ""}};
    feeds.subscriptions = {{"sub", "active"}, {"gone", "revoked"}};
    // 21 entries of "pub", newest first; the third is read.
    for (int i = 0; i < 21; ++i) {
      SdkFeedEntryRow entry{"pub", "e" + std::to_string(i), "did:key:zMe", 1000 - i};
      if (i == 2) entry.readAt = 7;
      feeds.entries.push_back(entry);
    }
    feeds.entries.push_back(SdkFeedEntryRow{"pub", "revoked", "did:key:zMe", 1, 8, 9, 10});
    bindWith({"feed:read", "feed:publish", "feed:manage"});
  }
};

// The cases share one set of fakes and run in order. Archiving "pub" comes last because the
// publish case before it needs that feed active.
TEST_F(FeedBridge, AccessRulesAnswerTheirCodes) {
  struct Case {
    Json request;
    Json expected;  // the ERR's code and message, or the OK payload
  } cases[] = {
      {{{"type", "FEED_ENTRIES_LIST"}, {"feedId", "none"}}, {"NOT_FOUND", "Feed not found."}},
      {{{"type", "FEED_ENTRIES_LIST"}, {"feedId", "gone"}}, {"PERMISSION_DENIED", "Feed not accessible."}},
      {{{"type", "FEED_ENTRIES_LIST"}, {"feedId", "sub"}}, {{"items", Json::array()}}},
      {{{"type", "FEED_ENTRY_READ"}, {"feedId", "pub"}, {"entryId", "x"}}, {"NOT_FOUND", "Feed entry not found."}},
      {{{"type", "FEED_ENTRY_PUBLISH"}, {"feedId", "old"}, {"applicationPayload", "YWJj"}},
       {"BAD_REQUEST", "Feed is archived."}},
      {{{"type", "FEED_ENTRY_PUBLISH"}, {"feedId", "sub"}, {"applicationPayload", "YWJj"}},
       {"NOT_FOUND", "Publisher feed not found."}},
      {{{"type", "FEED_ENTRY_PUBLISH"}, {"feedId", "pub"}, {"applicationPayload", "YWJjZ"}},
       {"BAD_REQUEST", "Invalid application payload."}},
      {{{"type", "FEED_ENTRY_PUBLISH"}, {"feedId", "pub"}, {"applicationPayload", "YWJj"}, {"hints", {{"contentType", "text/plain"}}}},
       {{"entryId", "pub-e1"}, {"publishedAt", 1234}}},
      {{{"type", "FEED_CREATE"}, {"title", "New"}, {"audience", {{"mode", "tagged"}, {"audienceTags", {"x"}}}}},
       {"BAD_REQUEST", "Invalid audience."}},
      {{{"type", "FEED_CREATE"}, {"title", "New"}, {"audience", {{"mode", "all_verified"}}}}, {{"feedId", "f-new"}}},
      {{{"type", "FEED_ARCHIVE"}, {"feedId", "sub"}}, {"NOT_FOUND", "Publisher feed not found."}},
      {{{"type", "FEED_ARCHIVE"}, {"feedId", "pub"}}, {{"archived", true}}},
  };
  for (const auto& c : cases) {
    const Json reply = answer(c.request);
    // The shape of `expected` picks the comparison: a JSON array is the code and message of an
    // ERR, an object is the payload of an OK.
    if (c.expected.is_array())
      EXPECT_EQ(reply, sdkErrorReply(c.expected[0].get<std::string>(), c.expected[1].get<std::string>(), "r1"))
          << c.request.dump();
    else
      EXPECT_EQ(reply, sdkOkReply("r1", c.expected)) << c.request.dump();
  }
  // "YWJj" decodes to "abc". The refused publishes ran earlier, so finding this payload first
  // shows that none of them reached the port. "YWJjZ" was one of them: its fifth character is left
  // over and cannot make up a byte.
  EXPECT_EQ(feeds.published.at(0), (Bytes{'a', 'b', 'c'}));

  // The faults are added up to show which one wins. Missing keys answer LOCKED; with the writer
  // gone too, the archive request answers NOT_WRITER; and without the grant the answer is
  // PERMISSION_DENIED although both other faults remain.
  feeds.keys = false;
  EXPECT_EQ(answer({{"type", "FEED_CREATE"}, {"title", "N"}, {"audience", {{"mode", "all_verified"}}}})["code"], "LOCKED");
  vault.writer = false;
  EXPECT_EQ(answer({{"type", "FEED_ARCHIVE"}, {"feedId", "pub"}})["code"], "NOT_WRITER");
  bindWith({"feed:read"});
  EXPECT_EQ(answer({{"type", "FEED_CREATE"}, {"title", "N"}, {"audience", {{"mode", "all_verified"}}}})["code"],
            "PERMISSION_DENIED");
}

// Publisher feeds come first, then subscribed ones, each in stored order, so index 3 is "gone". It
// is still listed with its revoked status, although its entries cannot be read. An empty
// description is left out of the answer.
TEST_F(FeedBridge, FeedsListShowsRolesInOrderWithTheirSubscriptionStatus) {
  const Json feedsList = answer({{"type", "FEEDS_LIST"}})["payload"]["feeds"];
  ASSERT_EQ(feedsList.size(), 4u);
  EXPECT_EQ(feedsList[0], (Json{{"feedId", "pub"}, {"role", "publisher"}, {"title", "Ours"},
                                {"publisherKeyDid", "did:key:zMe"}, {"status", "active"}, {"description", "about"}}));
  EXPECT_FALSE(feedsList[1].contains("description"));
  EXPECT_EQ(feedsList[3]["subscriptionStatus"], "revoked");
  EXPECT_EQ(answer({{"type", "FEEDS_LIST"}, {"role", "subscriber"}})["payload"]["feeds"].size(), 2u);
}

TEST_F(FeedBridge, EntryPagesFilterWithinTheirWindow) {
  // The requested 80 is cut to 50, which still holds all 22 entries, so there is no further page.
  // The revoked entry is counted among them.
  const Json capped = answer({{"type", "FEED_ENTRIES_LIST"}, {"feedId", "pub"}, {"pageSize", 80}})["payload"];
  EXPECT_EQ(capped["items"].size(), 22u);
  EXPECT_FALSE(capped.contains("nextCursor"));

  // Of e0 to e20 only e2 is read, which leaves 20 unread entries. They fill the page exactly, and
  // no cursor follows.
  const Json unread = answer({{"type", "FEED_ENTRIES_LIST"}, {"feedId", "pub"}, {"pageSize", 20}, {"unreadOnly", true}})["payload"];
  EXPECT_EQ(unread["items"].size(), 20u);
  EXPECT_FALSE(unread.contains("nextCursor"));
  EXPECT_EQ(unread["items"][0], (Json{{"feedId", "pub"}, {"entryId", "e0"}, {"publisherKeyDid", "did:key:zMe"},
                                      {"publishedAt", 1000}, {"applicationPayload", util::base64UrlEncode(Bytes{'e', '0'})}}));

  const Json all = answer({{"type", "FEED_ENTRIES_LIST"}, {"feedId", "pub"}, {"pageSize", 20}})["payload"];
  // The cursor is the next offset as a string, in the form `sdkCursorOffset` reads back.
  EXPECT_EQ(all["nextCursor"], "20");
  EXPECT_EQ(all["items"][2]["readAt"], 7);

  EXPECT_EQ(answer({{"type", "FEED_ENTRY_MARK_READ"}, {"feedId", "pub"}, {"entryId", "e2"}, {"read", false}})["payload"],
            (Json{{"updated", true}}));
  // Marking as unread removes the member from the answer; it is not sent as null.
  EXPECT_FALSE(answer({{"type", "FEED_ENTRY_READ"}, {"feedId", "pub"}, {"entryId", "e2"}})["payload"]["entry"].contains("readAt"));
  answer({{"type", "FEED_ENTRY_PIN"}, {"feedId", "pub"}, {"entryId", "e5"}, {"pinned", true}});
  const Json pinned = answer({{"type", "FEED_ENTRIES_LIST"}, {"feedId", "pub"}, {"pinnedOnly", true}})["payload"];
  ASSERT_EQ(pinned["items"].size(), 1u);
  // The pin time comes from the bridge's clock, fixed at 5000 in the fixture, and not from the
  // request.
  EXPECT_EQ(pinned["items"][0]["pinnedAt"], 5000);

  // A revoked entry can still be read, but with an empty payload and its revocation time. The 8
  // and 9 stored in its row do not show up in the answer.
  EXPECT_EQ(answer({{"type", "FEED_ENTRY_READ"}, {"feedId", "pub"}, {"entryId", "revoked"}})["payload"]["entry"],
            (Json{{"feedId", "pub"}, {"entryId", "revoked"}, {"publisherKeyDid", "did:key:zMe"}, {"publishedAt", 1},
                  {"revokedAt", 10}, {"applicationPayload", ""}}));
}

// Of six events two are pushed. "early" comes before the PING, the revocation of "a" follows a
// push for the same entry, "c" belongs to a feed outside the filter, and "d" has an event type
// that is not pushed. The revocation of "b" is the first news of that entry, so it goes out marked
// as revoked.
TEST_F(FeedBridge, EntryPushesComeOncePerEntryAfterTheHandshake) {
  const auto entryEvent = [](const std::string& eventId, const char* type, const char* feedId, const char* entryId) {
    return envelope(eventId, "feed-entry",
                    {{"type", type},
                     {"entry", {{"feedId", feedId}, {"entryId", entryId}, {"publisherKeyDid", "did:key:zMe"}, {"publishedAt", 9}}}});
  };
  EXPECT_EQ(answer({{"type", "SUBSCRIBE_FEED_ENTRIES"}, {"feedIds", {"pub"}}})["payload"], nullptr);
  vault.publish(entryEvent("x0", "FeedEntryProjected", "pub", "early"));
  answer({{"type", "PING"}});
  vault.publish(entryEvent("x1", "FeedEntryProjected", "pub", "a"));
  vault.publish(entryEvent("x2", "FeedEntryRevoked", "pub", "a"));
  vault.publish(entryEvent("x3", "FeedEntryRevoked", "pub", "b"));
  vault.publish(entryEvent("x4", "FeedEntryProjected", "other", "c"));
  vault.publish(entryEvent("x5", "FeedEntryCreated", "pub", "d"));
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0], (Json{{"protocolVersion", 1}, {"type", "FEED_ENTRY_NOTIFY"}, {"feedId", "pub"}, {"entryId", "a"},
                             {"publisherKeyDid", "did:key:zMe"}, {"publishedAt", 9}}));
  EXPECT_EQ(pushes[1]["revoked"], true);
  answer({{"type", "UNSUBSCRIBE_FEED_ENTRIES"}});
  // Feed entry pushes are fed by the vault's event stream, so ending the subscription must also
  // remove that listener.
  EXPECT_TRUE(vault.listeners.empty());

  // A grant to publish does not include receiving entries.
  bindWith({"feed:publish"});
  EXPECT_EQ(answer({{"type", "SUBSCRIBE_FEED_ENTRIES"}})["type"], "ERR");
  bindWith({});
  EXPECT_EQ(answer({{"type", "UNSUBSCRIBE_FEED_ENTRIES"}})["payload"], nullptr);
}

// Both grants are given so that the requests get as far as the missing services. The two differ:
// without feeds the answer is an INTERNAL error, without a profile service it is OK with a null
// payload.
TEST_F(Bridge, WithoutAFeedsServiceFeedRequestsFailInternally) {
  SdkHostBridge bare{SdkBridgePorts{&vault, nullptr, nullptr, [] { return std::int64_t{0}; }, [] { return std::string("x"); }}};
  const std::string id = bare.bind("v1", "demo", {"feed:read", "contactProfile:read"}, [](const std::string&, const Json&) {});
  const Json list{{"protocolVersion", 1}, {"id", "r"}, {"type", "FEEDS_LIST"}};
  EXPECT_EQ(bare.handle(id, list), sdkErrorReply("INTERNAL", "Feeds are not available.", "r"));
  const Json profileGet{{"protocolVersion", 1}, {"id", "r"}, {"type", "CONTACT_PROFILE_GET"}, {"contactId", "c"}};
  EXPECT_EQ(bare.handle(id, profileGet), sdkOkReply("r", nullptr));
}

// Only `fields` and `issuanceClaims` leave the bridge; the stored `extra` is dropped. An unknown
// contact gives null, and an unreadable view gives a fixed message in place of the port's own
// text.
TEST_F(Bridge, ContactProfileReadsTheSharedView) {
  profile.views["c1"] = Json{{"fields", {{"displayName", "Ann"}}}, {"issuanceClaims", {"member"}}, {"extra", 1}};
  bindWith({"contactProfile:read"});
  EXPECT_EQ(answer({{"type", "CONTACT_PROFILE_GET"}, {"contactId", "c1"}})["payload"],
            (Json{{"fields", {{"displayName", "Ann"}}}, {"issuanceClaims", {"member"}}}));
  EXPECT_EQ(answer({{"type", "CONTACT_PROFILE_GET"}, {"contactId", "c2"}})["payload"], nullptr);
  EXPECT_EQ(answer({{"type", "CONTACT_PROFILE_GET"}, {"contactId", "broken"}}),
            sdkErrorReply("INTERNAL", "Could not read contact profile.", "r1"));
  // Switching the feature off gives null even for a contact whose view is stored. Without the
  // grant the request is still refused, so the feature state does not hide a missing permission.
  profile.feature = false;
  EXPECT_EQ(answer({{"type", "CONTACT_PROFILE_GET"}, {"contactId", "c1"}})["payload"], nullptr);
  bindWith({});
  EXPECT_EQ(answer({{"type", "CONTACT_PROFILE_GET"}, {"contactId", "c1"}})["code"], "PERMISSION_DENIED");
}

}  // namespace
}  // namespace obx::core::microapps
