// Drafts, links and origins through the engine's commands on a fresh data folder: the draft's
// life (saved, published at once or by hand, discarded, revived), its sealing under its own key,
// what it blocks, and the link and origin rows with their tombstones.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/running_program_for_tests.h"
#include "core/events/clock_and_ids.h"

namespace obx::app {
namespace {

using platform::Json;

// Every test gets a fresh fixture, and with it a fresh program, one vault and one credential
// titled "Mail" with the username "bob". `item` keeps the reply from its creation so that a
// draft's key wrap can be compared with the item's.
struct DraftsProgram : ::testing::Test, testing::RunningProgram {
  DraftsProgram() : testing::RunningProgram(false) {}
  std::string vaultId;
  std::string itemId;
  Json item;

  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still follows, so stop() is also
    // reached when start() was never called.
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
    vaultId = createHomeVault();
    ASSERT_FALSE(vaultId.empty());
    item = ok("assets.createAssetItem",
              {{"category", "credential"}, {"title", "Mail"}, {"payload", {{"username", "bob"}, {"password", "pw"}}}});
    itemId = item["id"];
  }
  void TearDown() override { stop(); }

  // Goes past the commands to the vault's own database, on the core through onCore. Tests use it
  // to look at rows no command shows, and to stage states no command here makes, such as a
  // category changed underneath a draft.
  Json sql(const std::string& query, Json params = Json::array()) {
    return onCore([&] { return engine().sqlClient().openVaultDb(vaultId).queryRows(query, params); });
  }
  // Returns the types of the events that came after `seen` and moves `seen` to the end: with
  // `seen` at 3 and five events in all, it returns the last two and sets it to 5. Calling it and
  // dropping the result therefore marks everything so far as old, which the tests do before the
  // step they watch.
  std::vector<std::string> eventsSince(std::size_t& seen) {
    std::vector<std::string> out;
    const auto all = uiEvents("obx-vault-event");
    for (std::size_t i = seen; i < all.size(); ++i) out.push_back(all[i]["payload"].value("type", ""));
    seen = all.size();
    return out;
  }
  // The rowid breaks ties between entries of the same millisecond, so back() is the latest entry.
  std::vector<std::string> activityTypes() {
    std::vector<std::string> out;
    for (const auto& row : sql("SELECT event_type FROM vault_security_activity_log ORDER BY occurred_at, rowid"))
      out.push_back(row[0]);
    return out;
  }
  // The default title differs from the item's "Mail", so a test can tell a published title from
  // the old one. The result is the draft, or the text "published" if the schedule has passed.
  Json save(const std::string& username, Json schedule = nullptr, const std::string& title = "Mail draft") {
    Json args = {{"itemId", itemId},
                 {"category", "credential"},
                 {"title", title},
                 {"payload", {{"username", username}, {"password", "pw"}}}};
    // Without a schedule the key is left out altogether, not sent as null.
    if (!schedule.is_null()) args["scheduledPublishAt"] = schedule;
    return ok("drafts.saveAssetItemDraft", args);
  }
  // Returns 0 when there is no tombstone, which no comparison with a real time in these tests can
  // accept.
  int64_t tombstone(const std::string& type, const std::string& id) {
    const Json rows = sql("SELECT max_deleted_at FROM replica_entity_tombstones WHERE entity_type = ? AND entity_id = ?",
                          {type, id});
    return rows.empty() ? 0 : rows[0][0].get<int64_t>();
  }
  std::size_t seen = 0;
};

TEST_F(DraftsProgram, SavedDraftIsSealedUnderItsOwnKeyAndBlocksArchiving) {
  // Drops the events of creating the vault and the item.
  eventsSince(seen);
  const Json draft = save("bob-draft");
  EXPECT_EQ(eventsSince(seen), (std::vector<std::string>{"AssetItemDraftSaved"}));
  EXPECT_EQ(draft["title"], "Mail draft");
  EXPECT_TRUE(draft["scheduledPublishAt"].is_null());
  // The draft carries a wrap of its own, not a copy of the item's.
  EXPECT_NE(draft["payloadCekWrapCiphertext"], item["payloadCekWrapCiphertext"]);
  // The item itself is untouched until the draft is published.
  EXPECT_EQ(ok("assets.decryptAssetPayload", {{"id", itemId}})["username"], "bob");
  EXPECT_EQ(ok("drafts.decryptAssetItemDraft", {{"itemId", itemId}})["payload"]["username"], "bob-draft");
  // The id "other" has no draft, so it is missing from the answer instead of being listed with an
  // empty state.
  EXPECT_EQ(ok("drafts.getItemDraftStates", {{"itemIds", Json::array({itemId, "other"})}}),
            (Json{{itemId, "draft"}}));

  // A second save keeps the draft's content key (the wrap unwraps to the same key: same
  // ciphertext length, and the draft still opens) and its row.
  const Json again = save("bob-draft-2", Json(core::events::nowMs() + 86'400'000));
  // The schedule of the second save is 86,400,000 ms, one day, ahead, so the draft is kept and not
  // published on the spot.
  EXPECT_EQ(ok("drafts.decryptAssetItemDraft", {{"itemId", itemId}})["payload"]["username"], "bob-draft-2");
  EXPECT_EQ(ok("drafts.getItemDraftStates", {{"itemIds", Json::array({itemId})}})[itemId], "scheduled");
  // Both saves went into the same row.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM asset_item_drafts")[0][0], 1);

  EXPECT_EQ(errorOf("assets.archiveAssetItem", {{"id", itemId}}),
            "Publish or discard the draft before archiving.");

  struct Case {
    const char* name;
    Json args;
    std::string message;
  };
  // Each row breaks one rule. "2026-02-30" has the right shape but names no real day, so checking
  // the pattern alone would let it through; the title of two blanks shows that a title is trimmed
  // before it is tested for being empty.
  const Case cases[] = {
      {"blank title", {{"itemId", itemId}, {"category", "credential"}, {"title", "  "}, {"payload", Json::object()}},
       "Title is required."},
      {"bad expiry",
       {{"itemId", itemId}, {"category", "credential"}, {"title", "x"}, {"payload", {{"expiryDate", "2026-02-30"}}}},
       "Invalid expiry date. Use YYYY-MM-DD."},
      {"unknown item", {{"itemId", "nope"}, {"category", "credential"}, {"title", "x"}, {"payload", Json::object()}},
       "Asset not found."},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf("drafts.saveAssetItemDraft", c.args), c.message) << c.name;
  // None of the refused saves touched the stored draft.
  EXPECT_EQ(ok("drafts.decryptAssetItemDraft", {{"itemId", itemId}})["payload"]["username"], "bob-draft-2");
}

TEST_F(DraftsProgram, PastSchedulePublishesAtOnce) {
  eventsSince(seen);
  const auto before = activityTypes().size();
  // The schedule lies 60,000 ms, one minute, in the past. The blanks around the title are there to
  // be trimmed, as the stored title shows further down.
  EXPECT_EQ(save("now-published", Json(core::events::nowMs() - 60'000), " Published title "), "published");
  // The order matters: the draft is saved first, then the item changes, and only then is the draft
  // announced as published.
  EXPECT_EQ(eventsSince(seen),
            (std::vector<std::string>{"AssetItemDraftSaved", "AssetItemUpdated", "AssetItemDraftPublished"}));
  const auto activity = activityTypes();
  // Three events but a single activity entry: neither the save nor the item update adds one of its
  // own here.
  ASSERT_EQ(activity.size(), before + 1);
  EXPECT_EQ(activity.back(), "draft_published");
  // No publish command was called, and the event names the schedule as the source.
  EXPECT_EQ(uiEvents("obx-vault-event").back()["payload"]["source"], "scheduled");

  const Json stored = ok("assets.getAssetItem", {{"id", itemId}});
  EXPECT_EQ(stored["title"], "Published title");
  // The list preview of this credential is its username, so it has to be rebuilt when a draft is
  // published.
  EXPECT_EQ(stored["listPreview"], "now-published");
  EXPECT_EQ(ok("assets.decryptAssetPayload", {{"id", itemId}})["username"], "now-published");
  // The search text is rebuilt too, from the title and the username, with the hyphen of
  // "now-published" turned into a space.
  EXPECT_EQ(sql("SELECT stx FROM asset_items WHERE id = ?", {itemId})[0][0], "Published title now published");
  // Retired, not deleted; the item may now be archived.
  EXPECT_TRUE(ok("drafts.getItemDraft", {{"itemId", itemId}}).is_null());
  const Json row = sql("SELECT dat, scheduled_publish_at FROM asset_item_drafts WHERE item_id = ?", {itemId});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_TRUE(row[0][1].is_null());
  // The row and its tombstone carry the same deletion time, so the exact value is compared.
  EXPECT_EQ(tombstone("item_draft", itemId), row[0][0].get<int64_t>());
  // A retired row does not count as a draft, although it is still in the table.
  EXPECT_EQ(errorOf("drafts.publishAssetItemDraft", {{"itemId", itemId}}), "No draft found for this item.");
  ok("assets.archiveAssetItem", {{"id", itemId}});
}

TEST_F(DraftsProgram, ManualPublishRetiresAtTheSchedule) {
  // One hour ahead, far enough that the draft cannot fall due while the test runs.
  const int64_t schedule = core::events::nowMs() + 3'600'000;
  save("later", Json(schedule));
  EXPECT_FALSE(ok("drafts.publishScheduledDraftIfDue", {{"itemId", itemId}}).get<bool>());
  EXPECT_EQ(ok("assets.decryptAssetPayload", {{"id", itemId}})["username"], "bob");

  const Json published = ok("drafts.publishAssetItemDraft", {{"itemId", itemId}});
  EXPECT_EQ(published["title"], "Mail draft");
  EXPECT_EQ(ok("assets.decryptAssetPayload", {{"id", itemId}})["username"], "later");
  // Publishing by hand before the schedule dates the retirement at the scheduled time, an hour
  // from now, and not at the moment of publishing. The tombstone has to agree with it.
  EXPECT_EQ(sql("SELECT dat FROM asset_item_drafts WHERE item_id = ?", {itemId})[0][0], schedule);
  EXPECT_EQ(tombstone("item_draft", itemId), schedule);
  EXPECT_EQ(uiEvents("obx-vault-event").back()["payload"]["source"], "manual");

  // A later save revives the row.
  save("revived");
  // An empty `dat` makes the row a live draft again, even though its earlier deletion time lay in
  // the future.
  EXPECT_TRUE(sql("SELECT dat FROM asset_item_drafts WHERE item_id = ?", {itemId})[0][0].is_null());
}

TEST_F(DraftsProgram, CategoryChangedElsewhereBlocksPublishing) {
  save("x");
  // As a sync merge would leave it: the item moved to another category under the draft.
  sql("UPDATE asset_items SET cat = 'note' WHERE id = ?", {itemId});
  EXPECT_EQ(errorOf("drafts.publishAssetItemDraft", {{"itemId", itemId}}),
            "Draft category no longer matches this item. Re-save the draft or discard it.");
  // The refusal keeps the draft, so both ways out that the message offers remain open.
  EXPECT_FALSE(ok("drafts.getItemDraft", {{"itemId", itemId}}).is_null());
}

TEST_F(DraftsProgram, DiscardRetiresNowAndIsQuietWithoutADraft) {
  eventsSince(seen);
  ok("drafts.discardAssetItemDraft", {{"itemId", itemId}});
  // Discarding without a draft succeeds and sends no event.
  EXPECT_TRUE(eventsSince(seen).empty());

  save("gone");
  eventsSince(seen);
  // Taken just before the discard as a lower bound; the command reads the clock itself, so the
  // exact time is not known here.
  const int64_t before = core::events::nowMs();
  ok("drafts.discardAssetItemDraft", {{"itemId", itemId}});
  EXPECT_EQ(eventsSince(seen), (std::vector<std::string>{"AssetItemDraftDiscarded"}));
  EXPECT_EQ(activityTypes().back(), "draft_discarded");
  EXPECT_TRUE(ok("drafts.getItemDraft", {{"itemId", itemId}}).is_null());
  EXPECT_GE(tombstone("item_draft", itemId), before);
  // The item keeps the payload it had before the draft.
  EXPECT_EQ(ok("assets.decryptAssetPayload", {{"id", itemId}})["username"], "bob");
  // Archiving was refused while a draft existed; a discarded one no longer stands in the way.
  ok("assets.archiveAssetItem", {{"id", itemId}});
}

TEST_F(DraftsProgram, LinksAreStoredOncePerPair) {
  const std::string other =
      ok("assets.createAssetItem", {{"category", "note"}, {"title", "Other"}, {"payload", {{"body", "x"}}}})["id"];
  // This command writes through the storage function and has its own wording; the linked-items
  // service tested below refuses the same pair with another message.
  EXPECT_EQ(errorOf("drafts.insertItemLink", {{"itemA", itemId}, {"itemB", itemId}}), "Cannot link an item to itself.");

  const Json link = ok("drafts.insertItemLink", {{"itemA", other}, {"itemB", itemId}});
  // The smaller id is stored as the source, whichever end was named first. The ids are generated,
  // so the test compares the two ends and does not expect a particular one.
  EXPECT_LT(link["sourceItemId"].get<std::string>(), link["targetItemId"].get<std::string>());
  // The swapped pair sorts to the same two ends and finds the row already there, so the first
  // link's id comes back and the count below stays at 1.
  EXPECT_EQ(ok("drafts.insertItemLink", {{"itemA", itemId}, {"itemB", other}})["id"], link["id"]);
  EXPECT_EQ(ok("drafts.countItemLinksOfItem", {{"itemId", itemId}}), 1);
  EXPECT_EQ(ok("drafts.findItemLinkBetween", {{"itemA", itemId}, {"itemB", other}})["id"], link["id"]);

  EXPECT_TRUE(ok("drafts.deleteItemLink", {{"id", link["id"]}}).get<bool>());
  // The second delete finds no row and says so without failing.
  EXPECT_FALSE(ok("drafts.deleteItemLink", {{"id", link["id"]}}).get<bool>());
  EXPECT_EQ(ok("drafts.listItemLinksOfItem", {{"itemId", other}}), Json::array());
}

// The linked-items panel's service: one link per pair with one event, at most ten links per item
// counted at either end, removal once, and the list of the other ends without missing items.
TEST_F(DraftsProgram, LinkServiceKeepsTheLimitAndAnnouncesEachChangeOnce) {
  auto note = [&](const std::string& title) -> std::string {
    return ok("assets.createAssetItem", {{"category", "note"}, {"title", title}, {"payload", {{"body", "x"}}}})["id"];
  };
  const std::string other = note("Other");
  // Hides the fixture's counter of the same name. It starts at 0, and the next line moves it past
  // the events of the setup and the new note.
  std::size_t seen = 0;
  eventsSince(seen);

  EXPECT_EQ(errorOf("assets.createItemLink", {{"itemA", itemId}, {"itemB", itemId}}),
            "An item cannot be linked to itself.");
  // A well-formed id that belongs to no item, so the refusal comes from the lookup.
  EXPECT_EQ(errorOf("assets.createItemLink", {{"itemA", itemId}, {"itemB", "00000000-0000-4000-8000-000000000000"}}),
            "Asset not found.");
  const Json link = ok("assets.createItemLink", {{"itemA", itemId}, {"itemB", other}});
  // The reverse pair is the same link and no news.
  EXPECT_EQ(ok("assets.createItemLink", {{"itemA", other}, {"itemB", itemId}}), link);
  // Read after both calls, so one event here proves that the repeated pair announced nothing.
  EXPECT_EQ(eventsSince(seen), (std::vector<std::string>{"AssetItemLinkCreated"}));
  const Json created = uiEvents("obx-vault-event").back()["payload"];
  EXPECT_EQ(created["link"], link);

  const Json listed = ok("assets.listLinkedItems", {{"itemId", other}});
  ASSERT_EQ(listed.size(), 1u);
  // Asked from the note's side, the list shows the item at the other end together with the link's
  // id, which removal needs.
  EXPECT_EQ(listed[0], (Json{{"id", itemId}, {"title", "Mail"}, {"category", "credential"}, {"linkId", link["id"]}}));

  // Nine more fill the item's ten; the eleventh is refused whichever end is full.
  std::vector<std::string> linkedIds = {other};
  // One link exists already, so nine more make exactly ten.
  for (int i = 0; i < 9; ++i) {
    linkedIds.push_back(note("Linked " + std::to_string(i)));
    ok("assets.createItemLink", {{"itemA", itemId}, {"itemB", linkedIds.back()}});
  }
  const std::string fresh = note("Fresh");
  // `fresh` has no links at all, so it is the other item's limit that refuses, here and with the
  // ends swapped.
  EXPECT_EQ(errorOf("assets.createItemLink", {{"itemA", itemId}, {"itemB", fresh}}), "Each item can have at most 10 links.");
  EXPECT_EQ(errorOf("assets.createItemLink", {{"itemA", fresh}, {"itemB", itemId}}), "Each item can have at most 10 links.");
  Json ten = ok("assets.listLinkedItems", {{"itemId", itemId}});
  ASSERT_EQ(ten.size(), 10u);
  // `linkedIds` was filled in the order of linking, starting with `other`, so equal positions mean
  // oldest first.
  for (std::size_t i = 0; i < ten.size(); ++i) EXPECT_EQ(ten[i]["id"], linkedIds[i]) << "oldest link first";

  // A linked item deleted for good drops out of the list while its link row stays.
  ok("assets.trashAssetItem", {{"id", linkedIds[3]}});
  // Index 3 is the note "Linked 2", since `other` holds index 0. The item is trashed first and
  // then deleted for good; ten linked items less this one leaves nine.
  ok("assets.permanentDeleteAssetItem", {{"id", linkedIds[3]}});
  EXPECT_EQ(ok("assets.listLinkedItems", {{"itemId", itemId}}).size(), 9u);

  eventsSince(seen);
  ok("assets.removeItemLink", {{"linkId", link["id"]}});
  const Json removed = uiEvents("obx-vault-event").back()["payload"];
  EXPECT_EQ(removed["type"], "AssetItemLinkRemoved");
  EXPECT_EQ(removed["linkId"], link["id"]);
  // The event names both ends, because the row that held them is gone by the time a listener hears
  // of it.
  EXPECT_EQ(removed["sourceItemId"], link["sourceItemId"]);
  EXPECT_EQ(removed["targetItemId"], link["targetItemId"]);
  EXPECT_TRUE(removed["removedAt"].is_number_integer());
  EXPECT_EQ(errorOf("assets.removeItemLink", {{"linkId", link["id"]}}), "Link not found.");
  // Read after the failed second removal, so it also shows that the failure sent no event.
  EXPECT_EQ(eventsSince(seen), (std::vector<std::string>{"AssetItemLinkRemoved"}));
  EXPECT_EQ(ok("assets.listLinkedItems", {{"itemId", other}}), Json::array());
  // With a place free again the fresh item links.
  ok("assets.createItemLink", {{"itemA", fresh}, {"itemB", itemId}});
}

TEST_F(DraftsProgram, OriginsAreMarkedOnceAndDeletedWithTombstones) {
  // Creating an item through its command already leaves a manual origin; the update below relies
  // on that row being there.
  EXPECT_EQ(ok("drafts.getItemOriginOrManual", {{"itemId", itemId}})["source"], "manual");
  // Only the known keys survive the mark; a second mark keeps the first old category.
  sql("UPDATE asset_item_origin SET source_detail_json = ? WHERE item_id = ?",
      {R"({"importer":"csv","junk":{"a":1}})", itemId});
  ok("drafts.markOriginMigratedFrom", {{"itemId", itemId}, {"oldCategory", "bank"}});
  ok("drafts.markOriginMigratedFrom", {{"itemId", itemId}, {"oldCategory", "note"}});
  // `importer` is kept, `junk` is dropped, and the first mark's "bank" wins over the later "note".
  EXPECT_EQ(ok("drafts.getItemOriginOrManual", {{"itemId", itemId}})["detail"],
            (Json{{"importer", "csv"}, {"migratedFrom", "bank"}}));

  const int64_t before = core::events::nowMs();
  ok("drafts.deleteItemOriginWithTombstones", {{"itemId", itemId}});
  // A `createdAt` of 0 tells the answer made up for a missing row from a stored manual origin.
  EXPECT_EQ(ok("drafts.getItemOriginOrManual", {{"itemId", itemId}})["createdAt"], 0);
  EXPECT_GE(tombstone("item_origin", itemId), before);

  // Without a row the mark records a manual origin holding only the old category.
  ok("drafts.markOriginMigratedFrom", {{"itemId", itemId}, {"oldCategory", "bank"}});
  const Json origin = ok("drafts.getItemOriginOrManual", {{"itemId", itemId}});
  EXPECT_EQ(origin["source"], "manual");
  EXPECT_EQ(origin["detail"], (Json{{"migratedFrom", "bank"}}));

  // Clears the row made by the mark, so the next origin is recorded with none in place.
  ok("drafts.deleteItemOriginWithTombstones", {{"itemId", itemId}});
  ok("drafts.recordItemOrigin",
     {{"itemId", itemId}, {"source", "inbox_accept"}, {"detail", {{"inboxMessageId", "m-1"}}}});
  // The lookup runs backwards, from the message id held in the origin's detail to the item.
  EXPECT_EQ(ok("drafts.findItemOriginForInboxMessage", {{"messageId", "m-1"}}), itemId);
  EXPECT_TRUE(ok("drafts.findItemOriginForInboxMessage", {{"messageId", "m-2"}}).is_null());
}

}  // namespace
}  // namespace obx::app
