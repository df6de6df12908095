/*
 * Exercises the tag hub, the DID shortener and the dashboard's tag data against a fresh TagsEnv
 * per test, so no test depends on rows left by another. Each hub test writes through the
 * environment's tag, item and pin helpers and then reads the result back as JSON through the
 * environment's session. The expected values therefore pin down the JSON shape as well as the
 * lookup, order and limits.
 */
#include "core/tags/tag_hub.h"

#include <gtest/gtest.h>

#include "core/tags/tags_test_support.h"

namespace obx::core::tags {
namespace {

using testing_support::TagsEnv;

TEST(TagHub, GathersTheItemsOfOneTagNewestFirst) {
  TagsEnv env;
  const auto travel = env.tags.ensureTagByName("Travel", std::nullopt);
  for (int i = 0; i < 10; ++i) {
    // Moving the clock before each item gives all ten distinct times, which makes the newest-first
    // order certain: item-9 comes first, item-8 second.
    env.now += 1000;
    env.addItem("item-" + std::to_string(i), "Item " + std::to_string(i), i == 9 ? "bank" : "credential");
    env.tags.assignEntityTags("asset_item", "item-" + std::to_string(i), {travel.id});
  }
  env.quick.pinAssetItem("item-9");
  env.quick.pinTag(travel.id);
  const Json hub = loadTagHubData(env.session(), "  TRAVEL ", {});
  EXPECT_EQ(hub["tag"], travel.toJson());
  EXPECT_TRUE(hub["isPinned"].get<bool>());
  ASSERT_EQ(hub["sections"].size(), 1u);
  const Json& assets = hub["sections"][0];
  EXPECT_EQ(assets["entity"], "asset");
  // The count covers all ten items, while the rows stop at kTagHubSectionRows, so the two numbers
  // differ on purpose.
  EXPECT_EQ(assets["count"], 10);
  ASSERT_EQ(assets["rows"].size(), 8u);
  EXPECT_EQ(assets["rows"][0], (Json{{"entity", "asset"}, {"id", "item-9"}, {"title", "Item 9"},
                                     {"subtitle", "Bank account"}, {"updatedAt", env.now}, {"category", "bank"},
                                     {"isPinned", true}}));
  EXPECT_EQ(assets["rows"][1]["subtitle"], "Login");
}

TEST(TagHub, SectionsFromOtherFeaturesAndUnknownNames) {
  TagsEnv env;
  const auto tag = env.tags.ensureTagByName("people", std::nullopt);
  TagHubOptions options;
  options.contacts = [](const data::VaultDbSession&, const VaultTag&) {
    return std::optional<TagHubSection>(TagHubSection{"contact", 1, Json::array({{{"id", "c1"}}})});
  };
  // A source that answers with nothing adds no section. The tag is on no item either, so the
  // contact section stands alone.
  options.inbox = [](const data::VaultDbSession&, const VaultTag&) { return std::optional<TagHubSection>(); };
  const Json hub = loadTagHubData(env.session(), "People", options);
  ASSERT_EQ(hub["sections"].size(), 1u);
  EXPECT_EQ(hub["sections"][0]["entity"], "contact");
  EXPECT_FALSE(hub["isPinned"].get<bool>());
  EXPECT_TRUE(loadTagHubData(env.session(), "nobody", options).is_null());
  EXPECT_EQ(tag.name, "people");
}

TEST(TagHub, ShortDids) {
  EXPECT_EQ(shortenDid("did:key:z6Mkshort"), "did:key:z6Mkshort");
  // The 14 leading characters are "did:key:" (8) plus "z6Mkha" (6). The literal is split after the
  // ellipsis bytes because "E" is a hex digit and would otherwise be read as part of the \xA6
  // escape.
  EXPECT_EQ(shortenDid("did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK"), "did:key:z6Mkha\xE2\x80\xA6" "EGta2doK");
}

TEST(TagStoreData, TagsUsageAndPins) {
  TagsEnv env;
  const auto a = env.tags.ensureTagByName("b-tag", std::nullopt);
  const auto b = env.tags.ensureTagByName("A-tag", std::nullopt);
  env.addItem("i1", "Item");
  env.addMessage("m1");
  env.tags.assignEntityTags("asset_item", "i1", {a.id});
  env.tags.assignEntityTags("inbox_message", "m1", {a.id, b.id});
  env.quick.pinTag(b.id);
  const Json data = loadTagStoreData(env.session());
  // The tag created second is listed first, so the list follows names and not creation.
  EXPECT_EQ(data["tags"][0]["name"], "A-tag");
  EXPECT_EQ(data["usage"][a.id], (Json{{"assetItems", 1}, {"secureContacts", 0}, {"inboxMessages", 1}, {"total", 2}}));
  EXPECT_EQ(data["pinnedIds"], Json::array({b.id}));
}

}  // namespace
}  // namespace obx::core::tags
