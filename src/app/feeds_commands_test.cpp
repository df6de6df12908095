// Feeds between two running programs through the loopback fake relay: a subscriber asks, the
// publisher accepts from its inbox, entries travel vault to vault without a feed channel and through
// the feed relay's channel with one, and the subscriber's relay poll follows the channel's pages.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/running_program_for_tests.h"
#include "core/feeds/feeds_service.h"
#include "core/microapps/micro_app_signature.h"
#include "core/microapps/micro_app_test_support.h"
#include "core/util/encoding.h"
#include "fake_relay.h"

namespace obx::app {
namespace {

using Json = nlohmann::json;
constexpr const char* kFeedsOrigin = "https://vault.example";

// Two programs with a home vault each, joined by one fake relay and already each other's contact
// when a test starts.
struct FeedPrograms : ::testing::Test {
  void SetUp() override {
    // Puts the relay on the programs' clock, so that the times it compares lie close together.
    relay.setNow(core::events::nowMs());
    ::setenv(RelayParts::kTestBaseVariable, relay.baseUrl().c_str(), 1);
    pubVault = pub.createHomeVault();
    subVault = sub.createHomeVault();
    // The contact exchange takes both sides: the publisher's invite, the subscriber's acceptance,
    // its reciprocal invite, and the publisher completing the contact with that. The two ids name
    // the same relationship, each valid only in its own vault.
    const Json pending = pub.ok("contacts.createPendingContactWithInvite", {{"displayName", "Sub"}, {"origin", kFeedsOrigin}});
    subAtPub = pending["contact"]["id"];
    const Json accepted = sub.ok("contacts.acceptContactInvite", {{"link", pending["deepLink"]}, {"displayName", "Pub"}});
    pubAtSub = accepted["id"];
    const Json reciprocal = sub.ok("contacts.buildContactInviteForContact", {{"contactId", pubAtSub}});
    pub.ok("contacts.completeContactWithReciprocalInvite", {{"contactId", subAtPub}, {"invite", reciprocal["invite"]}});
    // The feeds here are open to verified contacts, which the subscriber becomes only with this
    // step.
    pub.ok("contacts.setSecureContactTrustState", {{"contactId", subAtPub}, {"trustState", "verified"}});
  }
  // The variable belongs to the whole process, so a later test would otherwise be sent to a relay
  // that is gone.
  void TearDown() override { ::unsetenv(RelayParts::kTestBaseVariable); }

  // The publisher's feed (a new one, or `existing`), subscribed to by the other program through the
  // relay; its id.
  std::string subscribedFeed(const std::string& existing = "") {
    // An id passed in is used as it is, which lets the micro-app test subscribe to a feed its app
    // has created.
    const std::string feedId = existing.empty() ? pub.ok("feeds.createFeed", {{"title", "Club news"}})["feedId"].get<std::string>() : existing;
    const Json request = sub.ok("feeds.sendFeedSubscribeRequest",
                                {{"contactId", pubAtSub}, {"feedId", feedId}, {"feedTitle", "Club news"}});
    EXPECT_EQ(request["deliveredViaRelay"], true);
    EXPECT_EQ(pub.ok("inbox.pollRelayInbox"), 1);
    const Json rows = pub.ok("inbox.listInboxMessagesPage");
    // rows[0] is the request only while it is the sole message, so this helper expects an empty
    // inbox on both sides and suits one call per test.
    EXPECT_EQ(rows.size(), 1u);
    // Accepting also tries to make the feed's relay channel first, so the acknowledgement can name
    // it.
    pub.ok("inbox.acceptInboxMessage", {{"messageId", rows[0]["id"]}});
    // The acknowledgement went through the relay; the subscriber accepts it from its inbox.
    EXPECT_EQ(sub.ok("inbox.pollRelayInbox"), 1);
    const Json subRows = sub.ok("inbox.listInboxMessagesPage");
    EXPECT_EQ(subRows.size(), 1u);
    // Turns the subscriber's row active, which makes it a target of the relay poll.
    sub.ok("inbox.acceptInboxMessage", {{"messageId", subRows[0]["id"]}});
    return feedId;
  }
  // Reads the vault's database on the core strand. Each row becomes a JSON array on a line of its
  // own, so a count of one comes back as "[1]" and a line break.
  std::string sqlite(testing::RunningProgram& program, const std::string& vaultId, const std::string& sql) {
    return program.onCore([&] {
      std::string out;
      for (const auto& row : program.engine().sqlClient().openVaultDb(vaultId).queryRows(sql)) out += row.dump() + "\n";
      return out;
    });
  }
  // Goes through the same commands as the page, from feed list to entry list to decrypted text, so
  // a match proves that the subscriber can open the entries and not merely that rows exist.
  std::vector<std::string> entryTexts() {
    std::vector<std::string> out;
    for (const auto& feed : sub.ok("feeds.listFeeds", {{"role", "subscriber"}})) {
      for (const auto& entry : sub.ok("feeds.listFeedEntries", {{"feedId", feed["feedId"]}})) {
        const Json read = sub.ok("feeds.readFeedEntry", {{"feedId", feed["feedId"]}, {"entryId", entry["entryId"]}});
        const Bytes bytes = util::base64Decode(read["payloadBase64"].get<std::string>());
        out.emplace_back(bytes.begin(), bytes.end());
      }
    }
    return out;
  }

  // Declared before the programs because members are destroyed in reverse order, which keeps the
  // relay up until both programs have stopped.
  obx::testing::FakeRelay relay;
  testing::RunningProgram pub;
  testing::RunningProgram sub;
  std::string pubVault;
  std::string subVault;
  std::string subAtPub;
  std::string pubAtSub;
};

TEST_F(FeedPrograms, AChannelFeedReachesTheSubscriberAtItsPoll) {
  // The request and its acknowledgement leave one relay message each, which the count of two
  // shares further down relies on.
  const std::string feedId = subscribedFeed();
  const auto channel = relay.feedChannelOf(feedId);
  ASSERT_TRUE(channel) << "the accept made the feed's channel";
  // The subscriber knows the channel's id only from the acknowledgement, so this row shows that
  // the id made the whole trip.
  EXPECT_EQ(sqlite(sub, subVault, "SELECT status, feed_relay_channel_id FROM feed_subscriptions"),
            Json::array({"active", *channel}).dump() + "\n");

  const Json published = pub.ok("feeds.publishFeedEntry", {{"feedId", feedId}, {"text", "Pool closed on Friday."}});
  EXPECT_EQ(published["syncedVia"], "relay_feed");
  // One posting, however many subscribers there are: they all read the same channel.
  ASSERT_EQ(relay.feedPostings().size(), 1u);
  // Nothing went vault to vault: the only relay messages are the request and the acknowledgement.
  EXPECT_EQ(relay.shares().size(), 2u);

  // The inbox poll counts applied channel items too. No message is waiting, so the 1 is the entry.
  EXPECT_EQ(sub.ok("inbox.pollRelayInbox"), 1);
  EXPECT_EQ(entryTexts(), std::vector<std::string>{"Pool closed on Friday."});
  // The subscriber's copy records the route it came by, the same value the publisher got in
  // syncedVia.
  EXPECT_EQ(sqlite(sub, subVault, "SELECT synced_via FROM feed_entries"), "[\"relay_feed\"]\n");

  const Json archived = pub.ok("feeds.archiveFeed", {{"feedId", feedId}});
  EXPECT_EQ(archived["syncedVia"], "relay_feed");
  // The archive notice is one more item on the channel. The mark stored by the poll before and the
  // check for held items keep the entry from being counted again.
  EXPECT_EQ(sub.ok("inbox.pollRelayInbox"), 1);
  EXPECT_EQ(sqlite(sub, subVault, "SELECT status FROM feeds"), "[\"archived\"]\n");
}

TEST_F(FeedPrograms, WithoutAChannelEntriesGoVaultToVaultAndAnOversizedOneLeavesNothing) {
  // The feed relay refuses channels: the feed's subscribers get every entry as an inbox message.
  relay.failNext("/v1/feeds/channels", 503, 100);
  // The refusal must outlast the accept, because deliverFeedBox tries to make the channel again at
  // each publish while the feed has none.
  const std::string feedId = subscribedFeed();
  EXPECT_FALSE(relay.feedChannelOf(feedId));
  // Taken after the subscription, whose request and acknowledgement are already among the shares.
  const std::size_t before = relay.shares().size();
  const Json published = pub.ok("feeds.publishFeedEntry", {{"feedId", feedId}, {"text", "By message."}});
  EXPECT_EQ(published["syncedVia"], "relay_v2v");
  // One more share, because the feed has one subscriber and each gets a message of its own.
  EXPECT_EQ(relay.shares().size(), before + 1);
  EXPECT_EQ(sub.ok("inbox.pollRelayInbox"), 1);
  EXPECT_EQ(entryTexts(), std::vector<std::string>{"By message."});

  // Too large for the message wire frame: refused before the relay gets anything, and not stored.
  const Json refused = pub.error("feeds.publishFeedEntry", {{"feedId", feedId}, {"text", std::string(40'000, 'x')}});
  // rfind with position 0 tests for a prefix. The 40,000 bytes pass the command's own limit of
  // 49152, so the refusal comes from building the subscriber messages, which is done for all of
  // them before the first is sent.
  EXPECT_EQ(refused["message"].get<std::string>().rfind("UTF-8 text exceeds 65535 bytes", 0), 0u) << refused.dump();
  EXPECT_EQ(relay.shares().size(), before + 1);
  // Still only the first entry: finishPublish does not run when the delivery throws.
  EXPECT_EQ(sqlite(pub, pubVault, "SELECT COUNT(*) FROM feed_entries"), "[1]\n");
}

// Covers the poll's bookkeeping in four rounds: a failure in the middle, the retry, an item whose
// kind does not match, and a listing that fails.
TEST_F(FeedPrograms, TheRelayPollPagesHoldsTheMarkBelowAFailureAndRetriesIt) {
  const std::string feedId = subscribedFeed();
  // One item per page makes the three postings span three pages, so the poll finds them all only
  // by following the cursors.
  relay.setFeedPageSize(1);
  for (const char* text : {"one", "two", "three"}) {
    pub.ok("feeds.publishFeedEntry", {{"feedId", feedId}, {"text", text}});
    std::this_thread::yield();
  }
  // Kept in publishing order, so index 1 is the middle posting in all the checks below.
  const auto postings = relay.feedPostings();
  ASSERT_EQ(postings.size(), 3u);
  // The middle one fails to fetch: the other two apply, the mark stays below the failure.
  relay.failFeedPosting(postings[1].entryRelayId, 500);
  // The failure does not stop the run: the third item is still applied after the second has
  // failed.
  EXPECT_EQ(sub.ok("inbox.pollRelayInbox"), 2);
  const std::string mark = sqlite(sub, subVault, "SELECT last_relay_published_at FROM feed_subscriptions");
  // One below the failed item although a later one was applied. With times 100, 105 and 110 the
  // mark is 104; at 110 the middle item would not be listed again.
  EXPECT_EQ(mark, "[" + std::to_string(postings[1].publishedAt - 1) + "]\n");
  // Next poll: the failed one is listed again and applied; the held ones raise the mark unfetched.
  relay.failFeedPosting(postings[1].entryRelayId, 0);
  // The relay's log keeps growing, so only requests from this point on belong to the second poll.
  const std::size_t requestsBefore = relay.requests().size();
  EXPECT_EQ(sub.ok("inbox.pollRelayInbox"), 1);
  std::size_t fetches = 0;
  const auto requests = relay.requests();
  for (std::size_t i = requestsBefore; i < requests.size(); ++i)
    if (requests[i].rfind("GET /v1/feeds/entries/", 0) == 0) ++fetches;
  // The third item is listed again because it lies above the mark, but it is already held. Only
  // the middle one is fetched.
  EXPECT_EQ(fetches, 1u);
  EXPECT_EQ(entryTexts().size(), 3u);
  // With nothing failing this time, the mark rises to the newest item, past the one held since the
  // first poll.
  EXPECT_EQ(sqlite(sub, subVault, "SELECT last_relay_published_at FROM feed_subscriptions"),
            "[" + std::to_string(postings[2].publishedAt) + "]\n");

  // A posting whose box is of another kind than its listing says is not applied and holds the mark.
  const auto channel = relay.feedChannelOf(feedId);
  // The box is the first entry's, while the listing calls it an archive notice. It is dated after
  // the newest item so that it lies above the stored mark and gets listed.
  relay.putFeedPosting(*channel, postings[0].entryId, "feed_archive_v1", postings[2].publishedAt + 10,
                       postings[0].bytes);
  EXPECT_EQ(sub.ok("inbox.pollRelayInbox"), 0);
  // Had the listing's word been enough, the feed would now be archived.
  EXPECT_EQ(sqlite(sub, subVault, "SELECT status FROM feeds"), "[\"active\"]\n");
  EXPECT_EQ(sqlite(sub, subVault, "SELECT last_relay_published_at FROM feed_subscriptions"),
            "[" + std::to_string(postings[2].publishedAt) + "]\n");

  // A listing that fails ends the poll with its error.
  relay.failNext("/v1/feeds/channels/", 500);
  // Unlike a failed fetch, which only leaves its item for later, a failed listing makes the
  // command itself fail. Hence invoke, which hands back the result for inspection.
  EXPECT_FALSE(sub.invoke("inbox.pollRelayInbox").ok);
}

TEST_F(FeedPrograms, FeedAndEntriesReachThePublishersSecondDeviceByAReplicaBatch) {
  // Nobody subscribes to this feed. With the channel refused, publishing has no message to send,
  // yet it succeeds and stores the entry, which is all the batch needs.
  const Json feed = pub.ok("feeds.createFeed", {{"title", "Club news"}});
  relay.failNext("/v1/feeds/channels", 503, 10);
  pub.ok("feeds.publishFeedEntry", {{"feedId", feed["feedId"]}, {"text", "kept"}});
  // Built on the core strand because it reads the engine's own services.
  const auto batch = pub.onCore([&] {
    return core::sync::buildReplicaBatch(pub.engine().syncServices(), pubVault);
  });
  EXPECT_EQ(batch.feeds.size(), 1u);
  EXPECT_EQ(batch.feedEntries.size(), 1u);
  // The entries are stored encrypted, so the batch has to bring the feed's content key as well. It
  // travels as a metadata row whose key ends in the feed's id.
  bool keyRecord = false;
  for (const auto& row : batch.metaSectionRows)
    if (row.storeKey == "feed.content_key." + feed["feedId"].get<std::string>()) keyRecord = true;
  EXPECT_TRUE(keyRecord);
}

// A micro-app with the feed permissions, installed in both vaults and bound as a running frame.
struct FeedApp {
  // A reference, so the program must outlive this object.
  testing::RunningProgram& program;
  std::string bindingId;
  std::string event;
  // Numbers the requests. The constructor's PING is r1, so a test's own first request is r2.
  int next = 0;

  // The steps depend on each other: the feature is switched on before a bundle is staged, staging
  // comes before installing, and only an installed app can be bound.
  FeedApp(testing::RunningProgram& p, const std::string& vaultId, const core::microapps::testing::ScratchDir& scratch)
      : program(p) {
    using namespace core::microapps::testing;
    program.ok("session.acknowledgeRecoveryKit");
    program.ok("features.setFeatureEnabled", {{"featureId", "microApps"}, {"enabled", true}});
    const std::string page = kEntryHtml;
    // The manifest carries the hash of the page, taken from the same string that is written to
    // index.html below. A change to the page has to be made before this line.
    Json manifest = validManifest(core::microapps::subresourceIntegrity(Bytes(page.begin(), page.end())));
    manifest["id"] = "feed-app";
    manifest["permissions"] = {"feed:read", "feed:publish", "feed:manage"};
    // The vault id in both names keeps the two apps apart in the scratch directory they share.
    const std::string src = scratch / ("src-" + vaultId);
    writeFile(src + "/manifest.json", manifest.dump());
    writeFile(src + "/index.html", page);
    const std::string file = scratch / (vaultId + ".obxapp");
    // Zipped from inside the directory so that both files sit at the top of the archive. The test
    // machine needs the zip command.
    run("cd " + src + " && zip -q -r " + file + " manifest.json index.html");
    const Json staged = program.ok("microapps.stageMicroAppBundle",
                                   {{"vaultId", vaultId}, {"dataBase64", util::base64Encode(readFile(file))}});
    EXPECT_EQ(staged["ok"], true) << staged.dump();
    program.ok("microapps.installStagedMicroApp", {{"vaultId", vaultId}});
    const Json bound = program.ok("microapps.bindSdkHost", {{"vaultId", vaultId}, {"appId", "feed-app"}});
    // The binding id goes into each request, while the event name is where the host's pushes to
    // this frame appear.
    bindingId = bound["bindingId"];
    event = bound["event"];
    // Proves that the bound frame answers before a test relies on it.
    EXPECT_EQ(ask({{"type", "PING"}})["type"], "OK");
  }
  // Takes the request by value because it adds the protocol version and a fresh id to it.
  Json ask(Json request) {
    request["protocolVersion"] = 1;
    request["id"] = "r" + std::to_string(++next);
    return program.ok("microapps.sdkRequest", {{"bindingId", bindingId}, {"request", request}});
  }
  // Everything pushed since the program started, not just what is new, so a test compares the full
  // list.
  std::vector<Json> pushes() const { return program.uiEvents(event); }
};

TEST_F(FeedPrograms, AFeedAnAppCreatesAndPublishesReachesTheSubscribersFrame) {
  if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
  core::microapps::testing::ScratchDir scratch;
  FeedApp publisherApp(pub, pubVault, scratch);
  FeedApp subscriberApp(sub, subVault, scratch);

  const Json created = publisherApp.ask({{"type", "FEED_CREATE"}, {"title", "Club news"}, {"audience", {{"mode", "all_verified"}}}});
  ASSERT_EQ(created["type"], "OK") << created.dump();
  const std::string feedId = created["payload"]["feedId"];
  // Subscribes the vault first; the request after it only asks for entry notices in the app's
  // frame.
  subscribedFeed(feedId);
  const Json subscribed = subscriberApp.ask({{"type", "SUBSCRIBE_FEED_ENTRIES"}, {"feedIds", {feedId}}});
  ASSERT_EQ(subscribed["type"], "OK") << subscribed.dump();

  const Json published = publisherApp.ask(
      {{"type", "FEED_ENTRY_PUBLISH"}, {"feedId", feedId}, {"applicationPayload", util::base64UrlEncode(Bytes{'h', 'i', '!'})}});
  ASSERT_EQ(published["type"], "OK") << published.dump();
  // Known from the answer, before the entry has been delivered or stored.
  const std::string entryId = published["payload"]["entryId"];
  // The delivery runs after the answer; the entry is stored once the relay took it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for the last stage of publishing. The deadline turns a delivery that never finishes into
  // a failed test instead of a hanging one.
  while (sqlite(pub, pubVault, "SELECT COUNT(*) FROM feed_entries") != "[1]\n") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the publisher's entry was never stored";
    std::this_thread::yield();
  }
  EXPECT_EQ(relay.feedPostings().size(), 1u);
  // The stored id and time must be those the app was told at once, since it may have kept them
  // already.
  EXPECT_EQ(sqlite(pub, pubVault, "SELECT entry_id, published_at FROM feed_entries"),
            Json::array({entryId, published["payload"]["publishedAt"]}).dump() + "\n");

  // The entry waits at the relay, and the subscriber's program learns of it only when it polls.
  EXPECT_TRUE(subscriberApp.pushes().empty());
  EXPECT_EQ(sub.ok("inbox.pollRelayInbox"), 1);
  const auto pushes = subscriberApp.pushes();
  // One applied item gives one push, which names the feed and the entry; the app then asks for the
  // content itself.
  ASSERT_EQ(pushes.size(), 1u) << Json(pushes).dump();
  EXPECT_EQ(pushes[0]["type"], "FEED_ENTRY_NOTIFY");
  EXPECT_EQ(pushes[0]["feedId"], feedId);
  EXPECT_EQ(pushes[0]["entryId"], entryId);
  const Json read = subscriberApp.ask({{"type", "FEED_ENTRY_READ"}, {"feedId", feedId}, {"entryId", entryId}});
  ASSERT_EQ(read["type"], "OK") << read.dump();
  // The three bytes "hi!" are "aGkh" in this encoding, so the payload comes back exactly as the
  // publisher's app sent it.
  EXPECT_EQ(read["payload"]["entry"]["applicationPayload"], util::base64UrlEncode(Bytes{'h', 'i', '!'}));
  // The subscriber's app may read but not publish to the publisher's feed.
  const Json refused = subscriberApp.ask(
      {{"type", "FEED_ENTRY_PUBLISH"}, {"feedId", feedId}, {"applicationPayload", util::base64UrlEncode(Bytes{'x'})}});
  // The manifest grants feed:publish to both apps, so the refusal rests on the vault's role in
  // this feed: it knows the feed as a subscriber and has no publisher feed with that id.
  EXPECT_EQ(refused["code"], "NOT_FOUND");
  EXPECT_EQ(refused["message"], "Publisher feed not found.");
}

}  // namespace
}  // namespace obx::app
