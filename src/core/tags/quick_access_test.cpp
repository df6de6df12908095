/*
 * Drives the service through TagsEnv, whose clock is the field now and whose published list holds
 * events as text that begins with the event name. Refusals are compared by message through
 * errorOf. Where the service does not reveal a stored position or row count, a test reads the
 * table with its own SQL.
 */
#include "core/tags/quick_access.h"

#include <gtest/gtest.h>

#include "core/tags/tags_test_support.h"

namespace obx::core::tags {
namespace {

using platform::SqlRows;
using testing_support::errorOf;
using testing_support::TagsEnv;

std::string itemId(int i) { return "item-" + std::to_string(i); }

TEST(QuickAccess, TheThirteenthPinIsRefusedAndTheNextGoesAfterTheHighest) {
  TagsEnv env;
  for (int i = 0; i < 14; ++i) env.addItem(itemId(i), "Item " + std::to_string(i));
  for (int i = 0; i < 12; ++i) env.quick.pinAssetItem(itemId(i));
  // Drops the events of the twelve pins, so that the sizes below count later calls only.
  env.published.clear();
  EXPECT_EQ(errorOf([&] { env.quick.pinAssetItem(itemId(12)); }), "Maximum 12 pinned items — unpin one first.");
  EXPECT_EQ(errorOf([&] { env.quick.pinAssetItem(itemId(3)); }), "Maximum 12 pinned items — unpin one first.")
      << "the limit comes before the already-pinned check";
  EXPECT_TRUE(env.published.empty());
  // true means that the item is shown as pinned, so this call unpins it and frees a place.
  env.quick.setItemPinned(itemId(0), true);
  env.quick.pinAssetItem(itemId(12));
  const SqlRows rows =
      env.session().query("SELECT sort_order FROM asset_pins WHERE asset_item_id = ?", {itemId(12)});
  // Item 0 left positions 1 to 11 in use, so the new pin gets 11 + 1 and not the free 0.
  EXPECT_EQ(rows[0].integer(0), 12);
  const auto pins = listPinnedItemIds(env.session());
  ASSERT_EQ(pins.size(), 12u);
  EXPECT_EQ(pins.front(), itemId(1));
  EXPECT_EQ(pins.back(), itemId(12));
  // The two refused pins added no event; rfind from position 0 is a prefix test.
  ASSERT_EQ(env.published.size(), 2u);
  EXPECT_EQ(env.published[0].rfind("AssetUnpinned ", 0), 0u);
  EXPECT_EQ(env.published[1].rfind("AssetPinned ", 0), 0u);
}

TEST(QuickAccess, ReorderNeedsExactlyTheCurrentPins) {
  TagsEnv env;
  for (int i = 0; i < 3; ++i) {
    env.addItem(itemId(i), "Item");
    env.quick.pinAssetItem(itemId(i));
  }
  // One list is too short, one has the right length but repeats an id, and one names an id that is
  // not pinned.
  const std::vector<std::vector<std::string>> refused = {
      {itemId(0), itemId(1)}, {itemId(0), itemId(0), itemId(1)}, {itemId(0), itemId(1), "other"}};
  for (const auto& ids : refused) {
    EXPECT_EQ(errorOf([&] { env.quick.reorderPinnedItems(ids); }), "Pinned item order does not match current pins.");
  }
  // None of the refused lists moved a pin.
  EXPECT_EQ(listPinnedItemIds(env.session()), (std::vector<std::string>{itemId(0), itemId(1), itemId(2)}));
  env.quick.reorderPinnedItems({itemId(2), itemId(0), itemId(1)});
  EXPECT_EQ(listPinnedItemIds(env.session()), (std::vector<std::string>{itemId(2), itemId(0), itemId(1)}));
}

TEST(QuickAccess, TagPinsStopAtEight) {
  TagsEnv env;
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(env.tags.ensureTagByName("t" + std::to_string(i), std::nullopt).id);
  for (int i = 0; i < 8; ++i) env.quick.pinTag(ids[i]);
  EXPECT_EQ(errorOf([&] { env.quick.pinTag(ids[8]); }), "Maximum 8 pinned tags — unpin one first.");
  EXPECT_EQ(errorOf([&] { env.quick.reorderPinnedTags({ids[0]}); }), "Pinned tag order does not match current pins.");
  // Frees one of the eight places, which the ninth tag then takes at the end of the order.
  env.tags.deleteTag(ids[0]);
  EXPECT_EQ(env.quick.listPinnedTagIdsInVault().size(), 7u) << "a pin goes with its tag";
  // false means not pinned yet, so this call pins the tag.
  env.quick.setTagPinned(ids[8], false);
  EXPECT_EQ(env.quick.listPinnedTagIdsInVault().back(), ids[8]);
}

TEST(QuickAccess, OneAccessIsRecordedWithinThirtySeconds) {
  TagsEnv env;
  env.addItem("item-1", "Bank");
  EXPECT_TRUE(env.quick.noteRecentAccess("item-1").touched);
  // One millisecond short of the 30000 ms throttle.
  env.now += 29999;
  const RecentTouch again = env.quick.noteRecentAccess("item-1");
  EXPECT_FALSE(again.touched);
  // The stored time of the first access comes back, not that of the skipped one.
  EXPECT_EQ(again.accessedAt, env.now - 29999);
  ASSERT_EQ(env.published.size(), 1u);
  EXPECT_EQ(env.published[0].rfind("AssetRecentAccess ", 0), 0u);
  // The skipped access did not move the stored time, so the throttle ends 30000 ms after the first
  // access.
  env.now += 1;
  EXPECT_TRUE(env.quick.noteRecentAccess("item-1").touched);
  EXPECT_EQ(env.published.size(), 2u);
}

TEST(QuickAccess, SixteenOpensKeepTheNewestFifteen) {
  TagsEnv env;
  for (int i = 0; i < 16; ++i) {
    env.addItem(itemId(i), "Item");
    // Gives each access its own time; the throttle works per item and does not affect different
    // ones.
    env.now += 1000;
    env.quick.noteRecentAccess(itemId(i));
  }
  const auto recent = listRecentItemIds(env.session());
  ASSERT_EQ(recent.size(), 15u);
  EXPECT_EQ(recent.front(), itemId(15));
  EXPECT_EQ(recent.back(), itemId(1));
  // The list is capped at 15 by its own limit, so only a count of the table proves that the oldest
  // row was deleted.
  const SqlRows all = env.session().query("SELECT COUNT(*) FROM asset_recent_access");
  EXPECT_EQ(all[0].integer(0), 15);
}

TEST(QuickAccess, ListsLeaveOutPinnedTrashedAndHiddenItems) {
  TagsEnv env;
  for (int i = 0; i < 4; ++i) {
    env.addItem(itemId(i), "Item " + std::to_string(i));
    env.now += 1000;
    env.quick.noteRecentAccess(itemId(i));
  }
  env.quick.pinAssetItem(itemId(0));
  env.quick.pinAssetItem(itemId(3));
  // With items 0 and 3 pinned and item 1 trashed, item 2 is the only recent one left.
  env.session().execute("UPDATE asset_items SET tat = 1 WHERE id = ?", {itemId(1)});
  QuickAccessLists lists = env.quick.loadQuickAccess(nullptr);
  EXPECT_EQ(lists.toJson(), nlohmann::json::parse(R"({
    "pinned": [{"id": "item-0", "category": "credential", "title": "Item 0"},
               {"id": "item-3", "category": "credential", "title": "Item 3"}],
    "recent": [{"id": "item-2", "category": "credential", "title": "Item 2"}],
    "pinnedIds": ["item-0", "item-3"]})"));
  // From here item 3 carries a tag that the travel filter hides, so it must leave the pinned list.
  const auto hidden = env.tags.ensureTagByName("hidden", std::nullopt);
  env.tags.assignEntityTags("asset_item", itemId(3), {hidden.id});
  const nlohmann::json travel = {{"enabled", true}, {"filterMode", "hide_tags"}, {"hiddenCategories", nlohmann::json::array()},
                                 {"hiddenTagIds", {hidden.id}}, {"decoyItemIds", nlohmann::json::array()}};
  lists = env.quick.loadQuickAccess(travel);
  ASSERT_EQ(lists.pinned.size(), 1u);
  EXPECT_EQ(lists.pinned[0].id, itemId(0));
  EXPECT_EQ(lists.pinnedIds.size(), 2u) << "still pinned while hidden";
}

}  // namespace
}  // namespace obx::core::tags
