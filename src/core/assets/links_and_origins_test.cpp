/*
 * Exercises links and origins against a database opened for each test, then the date helper under
 * several time zones. The database tests build their own Env, so no rows carry over between them.
 * The zone test changes the TZ variable of the whole process and puts it back at the end, so it
 * must not share the process with threads that use local time.
 */
#include "core/assets/links_and_origins.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/assets/origin_detail.h"
#include "core/data/data_test_support.h"
#include "core/util/error.h"

namespace obx::core::assets {
namespace {

// The data member is declared before the session because the session is opened from its client;
// both are ready when the constructor body inserts the three items the tests refer to.
struct Env {
  Env() {
    for (const char* id : {"a", "b", "c"}) {
      s.execute("INSERT INTO asset_items (id, cat, tit, enc, iv, uat) VALUES (?, 'note', 't', 'e', 'i', 1)", {id});
    }
  }
  data::testing_support::DataEnv data;
  data::VaultDbSession s = data.client.openVaultDb("links");
};

TEST(ItemLinks, PairsAreStoredOnceInOrder) {
  Env env;
  const auto first = insertItemLink(env.s, {"l1", "b", "a", 10});
  EXPECT_EQ(first, (AssetItemLink{"l1", "a", "b", 10}));
  // The pair is already stored, so the result is still l1 with time 10, not l2 with 20.
  EXPECT_EQ(insertItemLink(env.s, {"l2", "a", "b", 20}), first);
  try {
    insertItemLink(env.s, {"l3", "c", "c", 1});
    // Without this, an insert that does not throw would let the test pass.
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Cannot link an item to itself.");
  }
  EXPECT_EQ(findItemLinkBetween(env.s, "b", "a"), first);
  EXPECT_FALSE(findItemLinkBetween(env.s, "a", "a"));
  EXPECT_EQ(countItemLinksOfItem(env.s, "b"), 1);
}

TEST(ItemLinks, SyncKeepsTheStoredPairAndTheLaterTime) {
  Env env;
  insertItemLink(env.s, {"l1", "a", "b", 10});
  // The later time of 99 does not help: the id is new, so the row meets the pair's uniqueness and
  // is dropped.
  upsertItemLinkFromSync(env.s, {"other-id", "b", "a", 99});  // the same pair under a second id
  upsertItemLinkFromSync(env.s, {"self", "c", "c", 5});
  EXPECT_EQ(listItemLinks(env.s), (std::vector<AssetItemLink>{{"l1", "a", "b", 10}}));
  upsertItemLinkFromSync(env.s, {"l1", "c", "a", 5});  // older: ignored
  EXPECT_EQ(getItemLink(env.s, "l1")->targetItemId, "b");
  // 50 is later than 10, so l1 moves to the new pair, sorted from c and a to a and c.
  upsertItemLinkFromSync(env.s, {"l1", "c", "a", 50});
  EXPECT_EQ(getItemLink(env.s, "l1"), (AssetItemLink{"l1", "a", "c", 50}));
  EXPECT_TRUE(deleteItemLink(env.s, "l1"));
  EXPECT_FALSE(deleteItemLink(env.s, "l1"));
}

TEST(ItemOrigins, DetailsReadBackOnlyTheirKnownTexts) {
  const struct {
    const char* stored;
    const char* detail;
  } cases[] = {
      {R"({"importer":"csv","batchId":7,"x":"y","migratedFrom":"bank"})", R"({"importer":"csv","migratedFrom":"bank"})"},
      {R"(["importer"])", "{}"},
      {"not json", "{}"},
      {"", "{}"},
      {R"({"inboxMessageId":"m1","senderKeyDid":"did:key:z"})", R"({"inboxMessageId":"m1","senderKeyDid":"did:key:z"})"},
      {R"({"a":[[[[[[[[[[1]]]]]]]]]],"importer":"csv"})", "{}"},
  };
  // Unknown keys and values that are not text are dropped one by one, but an array at the top,
  // broken JSON or too deep a nesting empties the whole detail, even when a known key such as
  // importer is present.
  for (const auto& c : cases) EXPECT_EQ(parseItemOriginDetail(c.stored), nlohmann::json::parse(c.detail)) << c.stored;
}

TEST(ItemOrigins, SyncTakesOnlyLaterRowsAndInboxLookUp) {
  Env env;
  EXPECT_EQ(getItemOriginOrManual(env.s, "a").toJson(),
            (nlohmann::json{{"itemId", "a"}, {"source", "manual"}, {"detail", nlohmann::json::object()}, {"createdAt", 0}}));
  upsertItemOriginFromSync(env.s, {"a", "inbox_accept", {{"inboxMessageId", "m1"}}, 10});
  // Time 5 is earlier than the stored 10, so the source stays inbox_accept.
  upsertItemOriginFromSync(env.s, {"a", "csv_import", nlohmann::json::object(), 5});
  EXPECT_EQ(getItemOrigin(env.s, "a")->source, "inbox_accept");
  EXPECT_EQ(findItemOriginForInboxMessage(env.s, "m1"), "a");
  EXPECT_FALSE(findItemOriginForInboxMessage(env.s, "m2"));
  // Written with plain SQL because the upsert dumps a JSON value and could not store malformed
  // text.
  env.s.execute("INSERT INTO asset_item_origin (item_id, source, source_detail_json, created_at) VALUES ('b', 'inbox_accept', 'garbage', 1)");
  EXPECT_FALSE(findItemOriginForInboxMessage(env.s, "garbage"));
  // Only item a, at 10, lies after the watermark; item b was created exactly at 1 and is left out.
  EXPECT_EQ(listItemOriginsSince(env.s, 1).size(), 1u);
}

// Days on which the clocks change in each zone: midnight is still the first moment of the day.
TEST(LocalMidnight, ZonesWithClockChanges) {
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer from getenv. Afterwards the
  // pointer serves only to tell an unset variable from an empty one.
  const std::string previous = saved ? saved : "";
  const struct {
    const char* zone;
    int y, m, d;
    int64_t expected;
  } cases[] = {
      {"America/New_York", 2024, 3, 10, 1710046800000},   // spring forward at 02:00 (-05:00 at midnight)
      {"America/New_York", 2024, 3, 11, 1710129600000},   // first full day at -04:00
      {"America/New_York", 2024, 11, 3, 1730606400000},   // fall back (-04:00 at midnight)
      {"America/New_York", 2024, 11, 4, 1730696400000},
      {"Europe/Berlin", 2024, 3, 31, 1711839600000},      // +01:00 at midnight
      {"Europe/Berlin", 2024, 4, 1, 1711922400000},       // +02:00
      {"Europe/Berlin", 2024, 10, 27, 1729980000000},     // +02:00 at midnight
      {"Europe/Berlin", 2024, 10, 28, 1730070000000},     // +01:00
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    // The expected values show days that are not 24 hours long: New York's 10 March to 11 March is
    // 82800000 ms, or 23 hours, and 3 to 4 November is 90000000 ms, or 25. Adding a fixed day to
    // the previous midnight would miss both.
    EXPECT_EQ(localMidnightMs(c.y, c.m, c.d), c.expected) << c.zone << " " << c.m << "-" << c.d;
  }
  // Both dates would roll over, to 1 March 2024 and to January 2025, and must be refused instead.
  EXPECT_THROW(localMidnightMs(2024, 2, 30), Error);
  EXPECT_THROW(localMidnightMs(2024, 13, 1), Error);
  if (saved) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace obx::core::assets
