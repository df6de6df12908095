/*
 * Takes drafts through saving, scheduling, retiring and reviving against a vault database, then
 * deletes an item to see its draft go too. The steps share one session and build on each other, so
 * their order matters.
 */
#include "core/assets/item_drafts.h"

#include <gtest/gtest.h>

#include "core/data/data_test_support.h"

namespace obx::core::assets {
namespace {

TEST(ItemDrafts, LiveRetiredAndRevived) {
  data::testing_support::DataEnv env;
  auto s = env.client.openVaultDb("drafts");
  for (const char* id : {"a", "b", "c"}) {
    s.execute("INSERT INTO asset_items (id, cat, tit, enc, iv, uat) VALUES (?, 'note', 't', 'e', 'i', 1)", {id});
  }
  const AssetItemDraft a{"a", "note", "Draft", "ZW5j", "aXY=", "d3JhcA==", "aXY=", 100, std::nullopt, std::nullopt};
  AssetItemDraft b = a;
  b.itemId = "b";
  b.updatedAt = 200;
  b.scheduledPublishAt = 500;
  upsertItemDraft(s, a);
  upsertItemDraft(s, b);
  EXPECT_EQ(getItemDraft(s, "a"), a);
  EXPECT_EQ(listItemDrafts(s).front().itemId, "b");
  // The schedule is 500, so 499 is the last moment of "scheduled" and 500 the first of "ready";
  // "c" has no draft and is absent.
  EXPECT_EQ(getItemDraftStates(s, {"a", "b", "c"}, 499),
            (std::map<std::string, std::string>{{"a", "draft"}, {"b", "scheduled"}}));
  EXPECT_EQ(getItemDraftStates(s, {"b"}, 500).at("b"), "ready");
  EXPECT_TRUE(getItemDraftStates(s, {}, 0).empty());
  EXPECT_TRUE(isItemDraftDue(b, 500));
  EXPECT_FALSE(isItemDraftDue(a, 10'000));

  discardItemDraft(s, "b", 600);
  EXPECT_FALSE(getItemDraft(s, "b"));
  // Only "a" is left, since the retired "b" is not listed.
  EXPECT_EQ(listItemDraftsUpdatedSince(s, 0).size(), 1u);
  upsertItemDraft(s, b);
  EXPECT_EQ(getItemDraft(s, "b"), b) << "a later save revives the row";
  // Only the item row is deleted here, so the draft's removal has to come from the database
  // schema.
  s.execute("DELETE FROM asset_items WHERE id = 'a'");
  EXPECT_FALSE(getItemDraft(s, "a")) << "the draft goes with its item";
}

}  // namespace
}  // namespace obx::core::assets
