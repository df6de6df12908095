// Feeds between two running programs through the loopback fake relay: a subscriber asks, the
// publisher accepts from its inbox, entries travel vault to vault without a feed channel and through
// the feed relay's channel with one, and the subscriber's relay poll follows the channel's pages.
#include <gtest/gtest.h>

#include "app/running_program_for_tests.h"
#include "core/feeds/feeds_service.h"
#include "core/util/encoding.h"
#include "fake_relay.h"

namespace obx::app {
namespace {

using Json = nlohmann::json;
constexpr const char* kFeedsOrigin = "https://vault.example";

struct FeedPrograms : ::testing::Test {
  void SetUp() override {
    relay.setNow(core::events::nowMs());
    ::setenv(RelayParts::kTestBaseVariable, relay.baseUrl().c_str(), 1);
    pubVault = pub.createHomeVault();
    subVault = sub.createHomeVault();
    const Json pending = pub.ok("contacts.createPendingContactWithInvite", {{"displayName", "Sub"}, {"origin", kFeedsOrigin}});
    subAtPub = pending["contact"]["id"];
    const Json accepted = sub.ok("contacts.acceptContactInvite", {{"link", pending["deepLink"]}, {"displayName", "Pub"}});
    pubAtSub = accepted["id"];
    const Json reciprocal = sub.ok("contacts.buildContactInviteForContact", {{"contactId", pubAtSub}});
    pub.ok("contacts.completeContactWithReciprocalInvite", {{"contactId", subAtPub}, {"invite", reciprocal["invite"]}});
    pub.ok("contacts.setSecureContactTrustState", {{"contactId", subAtPub}, {"trustState", "verified"}});
  }
  void TearDown() override { ::unsetenv(RelayParts::kTestBaseVariable); }

  // The publisher's feed, subscribed to by the other program through the relay; its id.
  std::string subscribedFeed() {
    const Json feed = pub.ok("feeds.createFeed", {{"title", "Club news"}});
    const std::string feedId = feed["feedId"];
    const Json request = sub.ok("feeds.sendFeedSubscribeRequest",
                                {{"contactId", pubAtSub}, {"feedId", feedId}, {"feedTitle", "Club news"}});
    EXPECT_EQ(request["deliveredViaRelay"], true);
    EXPECT_EQ(pub.ok("inbox.pollRelayInbox"), 1);
    const Json rows = pub.ok("inbox.listInboxMessagesPage");
    EXPECT_EQ(rows.size(), 1u);
    pub.ok("inbox.acceptInboxMessage", {{"messageId", rows[0]["id"]}});
    // The acknowledgement went through the relay; the subscriber accepts it from its inbox.
    EXPECT_EQ(sub.ok("inbox.pollRelayInbox"), 1);
    const Json subRows = sub.ok("inbox.listInboxMessagesPage");
    EXPECT_EQ(subRows.size(), 1u);
    sub.ok("inbox.acceptInboxMessage", {{"messageId", subRows[0]["id"]}});
    return feedId;
  }
  std::string sqlite(testing::RunningProgram& program, const std::string& vaultId, const std::string& sql) {
    return program.onCore([&] {
      std::string out;
      for (const auto& row : program.engine().sqlClient().openVaultDb(vaultId).queryRows(sql)) out += row.dump() + "\n";
      return out;
    });
  }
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

  obx::testing::FakeRelay relay;
  testing::RunningProgram pub;
  testing::RunningProgram sub;
  std::string pubVault;
  std::string subVault;
  std::string subAtPub;
  std::string pubAtSub;
};

TEST_F(FeedPrograms, AChannelFeedReachesTheSubscriberAtItsPoll) {
  const std::string feedId = subscribedFeed();
  const auto channel = relay.feedChannelOf(feedId);
  ASSERT_TRUE(channel) << "the accept made the feed's channel";
  EXPECT_EQ(sqlite(sub, subVault, "SELECT status, feed_relay_channel_id FROM feed_subscriptions"),
            Json::array({"active", *channel}).dump() + "\n");

  const Json published = pub.ok("feeds.publishFeedEntry", {{"feedId", feedId}, {"text", "Pool closed on Friday."}});
  EXPECT_EQ(published["syncedVia"], "relay_feed");
  ASSERT_EQ(relay.feedPostings().size(), 1u);
  // Nothing went vault to vault: the only relay messages are the request and the acknowledgement.
  EXPECT_EQ(relay.shares().size(), 2u);

  EXPECT_EQ(sub.ok("inbox.pollRelayInbox"), 1);
  EXPECT_EQ(entryTexts(), std::vector<std::string>{"Pool closed on Friday."});
  EXPECT_EQ(sqlite(sub, subVault, "SELECT synced_via FROM feed_entries"), "[\"relay_feed\"]\n");

  const Json archived = pub.ok("feeds.archiveFeed", {{"feedId", feedId}});
  EXPECT_EQ(archived["syncedVia"], "relay_feed");
  EXPECT_EQ(sub.ok("inbox.pollRelayInbox"), 1);
  EXPECT_EQ(sqlite(sub, subVault, "SELECT status FROM feeds"), "[\"archived\"]\n");
}

TEST_F(FeedPrograms, WithoutAChannelEntriesGoVaultToVaultAndAnOversizedOneLeavesNothing) {
  // The feed relay refuses channels: the feed's subscribers get every entry as an inbox message.
  relay.failNext("/v1/feeds/channels", 503, 100);
  const std::string feedId = subscribedFeed();
  EXPECT_FALSE(relay.feedChannelOf(feedId));
  const std::size_t before = relay.shares().size();
  const Json published = pub.ok("feeds.publishFeedEntry", {{"feedId", feedId}, {"text", "By message."}});
  EXPECT_EQ(published["syncedVia"], "relay_v2v");
  EXPECT_EQ(relay.shares().size(), before + 1);
  EXPECT_EQ(sub.ok("inbox.pollRelayInbox"), 1);
  EXPECT_EQ(entryTexts(), std::vector<std::string>{"By message."});

  // Too large for the message wire frame: refused before the relay gets anything, and not stored.
  const Json refused = pub.error("feeds.publishFeedEntry", {{"feedId", feedId}, {"text", std::string(40'000, 'x')}});
  EXPECT_EQ(refused["message"].get<std::string>().rfind("UTF-8 text exceeds 65535 bytes", 0), 0u) << refused.dump();
  EXPECT_EQ(relay.shares().size(), before + 1);
  EXPECT_EQ(sqlite(pub, pubVault, "SELECT COUNT(*) FROM feed_entries"), "[1]\n");
}

TEST_F(FeedPrograms, TheRelayPollPagesHoldsTheMarkBelowAFailureAndRetriesIt) {
  const std::string feedId = subscribedFeed();
  relay.setFeedPageSize(1);
  for (const char* text : {"one", "two", "three"}) {
    pub.ok("feeds.publishFeedEntry", {{"feedId", feedId}, {"text", text}});
    std::this_thread::yield();
  }
  const auto postings = relay.feedPostings();
  ASSERT_EQ(postings.size(), 3u);
  // The middle one fails to fetch: the other two apply, the mark stays below the failure.
  relay.failFeedPosting(postings[1].entryRelayId, 500);
  EXPECT_EQ(sub.ok("inbox.pollRelayInbox"), 2);
  const std::string mark = sqlite(sub, subVault, "SELECT last_relay_published_at FROM feed_subscriptions");
  EXPECT_EQ(mark, "[" + std::to_string(postings[1].publishedAt - 1) + "]\n");
  // Next poll: the failed one is listed again and applied; the held ones raise the mark unfetched.
  relay.failFeedPosting(postings[1].entryRelayId, 0);
  const std::size_t requestsBefore = relay.requests().size();
  EXPECT_EQ(sub.ok("inbox.pollRelayInbox"), 1);
  std::size_t fetches = 0;
  const auto requests = relay.requests();
  for (std::size_t i = requestsBefore; i < requests.size(); ++i)
    if (requests[i].rfind("GET /v1/feeds/entries/", 0) == 0) ++fetches;
  EXPECT_EQ(fetches, 1u);
  EXPECT_EQ(entryTexts().size(), 3u);
  EXPECT_EQ(sqlite(sub, subVault, "SELECT last_relay_published_at FROM feed_subscriptions"),
            "[" + std::to_string(postings[2].publishedAt) + "]\n");

  // A posting whose box is of another kind than its listing says is not applied and holds the mark.
  const auto channel = relay.feedChannelOf(feedId);
  relay.putFeedPosting(*channel, postings[0].entryId, "feed_archive_v1", postings[2].publishedAt + 10,
                       postings[0].bytes);
  EXPECT_EQ(sub.ok("inbox.pollRelayInbox"), 0);
  EXPECT_EQ(sqlite(sub, subVault, "SELECT status FROM feeds"), "[\"active\"]\n");
  EXPECT_EQ(sqlite(sub, subVault, "SELECT last_relay_published_at FROM feed_subscriptions"),
            "[" + std::to_string(postings[2].publishedAt) + "]\n");

  // A listing that fails ends the poll with its error.
  relay.failNext("/v1/feeds/channels/", 500);
  EXPECT_FALSE(sub.invoke("inbox.pollRelayInbox").ok);
}

TEST_F(FeedPrograms, FeedAndEntriesReachThePublishersSecondDeviceByAReplicaBatch) {
  const Json feed = pub.ok("feeds.createFeed", {{"title", "Club news"}});
  relay.failNext("/v1/feeds/channels", 503, 10);
  pub.ok("feeds.publishFeedEntry", {{"feedId", feed["feedId"]}, {"text", "kept"}});
  const auto batch = pub.onCore([&] {
    return core::sync::buildReplicaBatch(pub.engine().syncServices(), pubVault);
  });
  EXPECT_EQ(batch.feeds.size(), 1u);
  EXPECT_EQ(batch.feedEntries.size(), 1u);
  bool keyRecord = false;
  for (const auto& row : batch.metaSectionRows)
    if (row.storeKey == "feed.content_key." + feed["feedId"].get<std::string>()) keyRecord = true;
  EXPECT_TRUE(keyRecord);
}

}  // namespace
}  // namespace obx::app
