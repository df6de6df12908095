/*
 * Drives the tag and quick-access commands through a running program and checks their results,
 * their error codes and texts, and the vault events they publish. The fixture starts the program,
 * creates the vault and turns the tag suggestions feature on before each test, and stops the
 * program afterwards. Items go into the database directly, while tags, pins and openings go
 * through commands, so the event lists hold only what those commands published. The limits are
 * tested by filling up to them and then going one over.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/running_program_for_tests.h"
#include "core/events/clock_and_ids.h"

namespace obx::app {
namespace {

using platform::Json;

// The running program with one unlocked vault (a master-password vault; needs the session's test
// keyring from scripts/with-session). Items are written straight into its database: these tests are
// about tags and quick access, not about the item commands.
struct TagsProgram : ::testing::Test, testing::RunningProgram {
  // The program is not started by the constructor: SetUp calls start() itself, after it has had
  // the chance to skip.
  TagsProgram() : testing::RunningProgram(false) {}

  void SetUp() override {
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
    vaultId = ok("session.createThresholdVaultWithPassword", {{"displayName", "Home"}, {"masterPassword", "pw 1234"}})["vaultId"];
    ASSERT_TRUE(ok("features.setFeatureEnabled", {{"featureId", "tagSuggestions"}, {"enabled", true}}).is_object());
  }
  // GoogleTest runs this after a skipped or failed SetUp too, so stop() is also reached when
  // start() was not.
  void TearDown() override {
    // A test's clock refers to a local variable of that test, which is gone by now, so it is
    // removed before stop() can ask for the time.
    core::events::setClockForTesting(nullptr);
    stop();
  }

  // Adds items prefix0 to prefix(n-1), each with an update time one millisecond after the one
  // before. A second call with the same prefix would repeat the ids.
  void addItems(int n, const std::string& prefix = "item-") {
    onCore([&] {
      auto session = engine().sqlClient().openVaultDb(vaultId);
      for (int i = 0; i < n; ++i) {
        const std::string id = prefix + std::to_string(i);
        session.execute(
            "INSERT INTO asset_items (id, cat, tit, enc, iv, uat, stx) VALUES (?, 'credential', ?, 'c2VhbGVk', 'aXY=', ?, ?)",
            {id, "Title " + id, int64_t{1700000000000} + i, id});
      }
      // The value is unused; the callback just returns something to onCore.
      return 0;
    });
  }
  // The types of the tag and asset events in the order they were published. rfind(x, 0) == 0 means
  // "starts with x"; other events, such as those of the session, are left out so that exact
  // comparisons hold.
  std::vector<std::string> eventTypes() const {
    std::vector<std::string> out;
    for (const auto& e : uiEvents("obx-vault-event")) {
      const std::string type = e["payload"].value("type", "");
      if (type.rfind("VaultTag", 0) == 0 || type.rfind("Asset", 0) == 0) out.push_back(type);
    }
    return out;
  }

  std::string vaultId;
};

TEST_F(TagsProgram, TagLimitsAndRefusalsThroughCommands) {
  // Names "tag 0" to "tag 199" fill the vault to its limit, so the next new name is one too many.
  for (int i = 0; i < 200; ++i) ok("tags.ensureTagByName", {{"name", "tag " + std::to_string(i)}});
  // The vault is full during all of these, so the two bad names show that a name is checked before
  // the limit. The "blue" case has an unknown id as well, so the colour is checked before the tag
  // is looked up.
  const struct {
    const char* command;
    Json args;
    const char* code;
    const char* message;
  } cases[] = {
      {"tags.ensureTagByName", {{"name", "tag 201"}}, "tag_limit_vault",
       "This vault already has the maximum number of tags (200)."},
      {"tags.ensureTagByName", {{"name", "  "}}, "invalid_tag_name", "Tag name cannot be empty."},
      {"tags.ensureTagByName", {{"name", "a.b"}}, "invalid_tag_name",
       "Use only letters, numbers, spaces, hyphens, and underscores."},
      {"tags.renameTag", {{"id", "nope"}, {"name", "x"}}, "tag_not_found", "Tag not found."},
      {"tags.renameTag", {{"id", "nope"}, {"name", "x"}, {"color", "blue"}}, "invalid_tag_color",
       "Tag colour must be a colour such as #3b82f6."},
      {"tags.assignEntityTags", {{"entityType", "folder"}, {"entityId", "x"}, {"tagIds", Json::array()}},
       "invalid_entity_type", "Unknown record type for tags."},
      {"quickAccess.reorderPinnedItems", {{"ids", {"x"}}}, "pin_reorder_mismatch",
       "Pinned item order does not match current pins."},
  };
  for (const auto& c : cases) {
    const Json e = error(c.command, c.args);
    EXPECT_EQ(e["code"], c.code) << c.command;
    EXPECT_EQ(e["message"], c.message) << c.command;
  }
  const Json tags = ok("tags.listVaultTagsForActiveVault");
  // Still 200: none of the refused calls added or removed a tag.
  ASSERT_EQ(tags.size(), 200u);

  std::vector<std::string> ids;
  // 21 ids, one over the limit for a record; dropping the last one below gives exactly 20.
  for (int i = 0; i < 21; ++i) ids.push_back(tags[i]["id"]);
  addItems(1);
  EXPECT_EQ(errorOf("tags.assignEntityTags", {{"entityType", "asset_item"}, {"entityId", "item-0"}, {"tagIds", ids}}),
            "This record already has the maximum number of tags (20).");
  ids.pop_back();
  EXPECT_EQ(ok("tags.assignEntityTags", {{"entityType", "asset_item"}, {"entityId", "item-0"}, {"tagIds", ids}}).size(),
            20u);
  EXPECT_EQ(ok("tags.countTagUsageInVault", {{"tagId", ids[0]}}),
            (Json{{"assetItems", 1}, {"secureContacts", 0}, {"inboxMessages", 0}, {"total", 1}}));
}

TEST_F(TagsProgram, RenameDeleteAndTheHub) {
  addItems(2);
  const Json work = ok("tags.ensureTagByName", {{"name", " Work "}, {"color", "#22c55e"}});
  EXPECT_EQ(work["name"], "Work");
  ok("tags.assignEntityTags", {{"entityType", "asset_item"}, {"entityId", "item-1"}, {"tagIds", {work["id"]}}});
  // The hub finds the tag whatever the case of the name, and has one section because no contact or
  // message carries it.
  Json hub = ok("tags.loadTagHubData", {{"name", "WORK"}});
  ASSERT_EQ(hub["sections"].size(), 1u);
  EXPECT_EQ(hub["sections"][0]["rows"][0]["id"], "item-1");
  const Json renamed = ok("tags.renameTag", {{"id", work["id"]}, {"name", "Job"}});
  EXPECT_EQ(renamed["color"], "#22c55e");
  // The hub goes by the current name, so the old one finds nothing and answers null.
  EXPECT_TRUE(ok("tags.loadTagHubData", {{"name", "work"}}).is_null());
  EXPECT_EQ(ok("tags.listEntityTags", {{"entityType", "asset_item"}, {"entityId", "item-1"}})[0]["name"], "Job");
  ok("quickAccess.pinTag", {{"tagId", work["id"]}});
  EXPECT_EQ(ok("tags.loadTagStoreData")["pinnedIds"], Json::array({work["id"]}));
  ok("tags.deleteTag", {{"id", work["id"]}});
  // Deleting the tag also takes its assignment and its pin with it.
  EXPECT_EQ(ok("tags.loadTagStoreData"), (Json{{"tags", Json::array()}, {"usage", Json::object()}, {"pinnedIds", Json::array()}}));
  // The whole list is compared: the delete publishes one event, with none for the lost pin or
  // assignment.
  EXPECT_EQ(eventTypes(), (std::vector<std::string>{"VaultTagCreated", "VaultTagAssigned", "VaultTagRenamed",
                                                     "VaultTagPinned", "VaultTagDeleted"}));
}

TEST_F(TagsProgram, PinsAndRecentsThroughCommands) {
  addItems(16);
  for (int i = 0; i < 12; ++i) ok("quickAccess.pinAssetItem", {{"assetItemId", "item-" + std::to_string(i)}});
  const Json refused = error("quickAccess.pinAssetItem", {{"assetItemId", "item-12"}});
  EXPECT_EQ(refused, (Json{{"code", "pin_limit"}, {"message", "Maximum 12 pinned items — unpin one first."}}));
  // pinnedNow is the state before the call, so true unpins item-0. That frees the place item-12
  // was refused, and the pins are then items 1 to 12.
  ok("quickAccess.setItemPinned", {{"assetItemId", "item-0"}, {"pinnedNow", true}});
  ok("quickAccess.pinAssetItem", {{"assetItemId", "item-12"}});

  int64_t now = 1800000000000;
  core::events::setClockForTesting([&now] { return now; });
  EXPECT_EQ(ok("quickAccess.noteRecentAccess", {{"assetItemId", "item-13"}}),
            (Json{{"touched", true}, {"accessedAt", now}}));
  // Ten seconds after the first opening the same item is not noted again.
  now += 10000;
  EXPECT_EQ(ok("quickAccess.noteRecentAccess", {{"assetItemId", "item-13"}})["touched"], false);
  for (int i = 0; i < 16; ++i) {
    // Steps of 31 seconds are past the throttle. Item-13 is noted a second time here, 444 seconds
    // after its first opening (10 + 14 × 31).
    now += 31000;
    ok("quickAccess.noteRecentAccess", {{"assetItemId", "item-" + std::to_string(i)}});
  }
  const Json lists = ok("quickAccess.loadQuickAccess");
  EXPECT_EQ(lists["pinnedIds"].size(), 12u);
  // The newest 15 are items 1..15; of those, 1..12 are pinned.
  ASSERT_EQ(lists["recent"].size(), 3u);
  EXPECT_EQ(lists["recent"][0], (Json{{"id", "item-15"}, {"category", "credential"}, {"title", "Title item-15"}}));
  EXPECT_EQ(lists["recent"][2]["id"], "item-13");
  int recentEvents = 0;
  for (const auto& type : eventTypes()) recentEvents += type == "AssetRecentAccess";
  // 18 openings were sent, 1 before the pause, 1 throttled and 16 in the loop, which makes 17
  // events.
  EXPECT_EQ(recentEvents, 17) << "the throttled opening published nothing";

  ok("session.lock");
  EXPECT_EQ(errorOf("quickAccess.loadQuickAccess"), "Vault is locked.");
  EXPECT_EQ(errorOf("tags.listVaultTagsForActiveVault"), "Vault is locked.");
}

TEST_F(TagsProgram, SuggestionsFollowTheFeatureAndDismissals) {
  addItems(1);
  EXPECT_EQ(ok("tags.shouldSuggestTag", {{"assetItemId", "item-0"}, {"slug", "needs-review"}}), true);
  ok("tags.dismissTagSuggestion", {{"assetItemId", "item-0"}, {"slug", "needs-review"}});
  EXPECT_EQ(ok("tags.shouldSuggestTag", {{"assetItemId", "item-0"}, {"slug", "needs-review"}}), false);
  ok("features.setFeatureEnabled", {{"featureId", "tagSuggestions"}, {"enabled", false}});
  // Another slug, one that was not dismissed, so the answer false comes from the feature being
  // off.
  EXPECT_EQ(ok("tags.shouldSuggestTag", {{"assetItemId", "item-0"}, {"slug", "expiring-soon"}}), false);
}

TEST_F(TagsProgram, TheVaultsSuggestionSwitchIsStoredInItsMetadata) {
  addItems(1);
  EXPECT_EQ(ok("tags.readTagSuggestionsPreference")["suggestTagsEnabled"], true);
  EXPECT_EQ(ok("tags.setTagSuggestionsPreference", {{"enabled", false}})["suggestTagsEnabled"], false);
  EXPECT_EQ(ok("tags.readTagSuggestionsPreference")["suggestTagsEnabled"], false);
  // Looks past the command at the metadata itself; the default is true, so false can only be a
  // stored value.
  EXPECT_EQ(onCore([&] { return engine().vaultMeta().getVaultMeta(vaultId)->value("suggestTagsEnabled", true); }), false);
  // The feature is still on from SetUp, so here the vault's switch alone stops the suggestion.
  EXPECT_EQ(ok("tags.shouldSuggestTag", {{"assetItemId", "item-0"}, {"slug", "needs-review"}}), false);
  EXPECT_EQ(ok("tags.setTagSuggestionsPreference", {{"enabled", true}})["suggestTagsEnabled"], true);
  EXPECT_EQ(ok("tags.shouldSuggestTag", {{"assetItemId", "item-0"}, {"slug", "needs-review"}}), true);
  // A text in place of a boolean is refused, not converted.
  EXPECT_FALSE(errorOf("tags.setTagSuggestionsPreference", {{"enabled", "yes"}}).empty());
  ok("session.lock");
  EXPECT_EQ(errorOf("tags.setTagSuggestionsPreference", {{"enabled", false}}), "Vault is locked.");
}

}  // namespace
}  // namespace obx::app
