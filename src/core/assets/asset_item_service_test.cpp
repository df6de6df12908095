#include "core/assets/asset_item_service.h"

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/data/data_test_support.h"
#include "core/data/row_readers.h"
#include "core/assets/item_service_test_env.h"
#include "core/util/error.h"

namespace obx::core::assets {
namespace {

using testing_support::ServiceEnv;

TEST_F(ServiceEnv, SyncCallsFollowEachWriteInOrder) {
  const auto item = service.createAssetItem("credential", "Mail", {{"username", "bob"}});
  EXPECT_EQ(sync.calls, (std::vector<std::string>{"syncIfEnabled", "syncNow"}));
  sync.calls.clear();
  service.updateAssetItem(item.id, {.title = "Mailbox"});
  const int64_t edited = getAssetItem(session(), item.id)->updatedAt;
  EXPECT_EQ(sync.calls, (std::vector<std::string>{"localEdit " + std::to_string(edited), "syncIfEnabled"}));

  session().execute("INSERT INTO asset_item_drafts (item_id, cat, tit, enc, iv, uat, scheduled_publish_at) VALUES "
                    "(?, 'credential', 'd', 'e', 'i', 5, 9999999999999)",
                    {item.id});
  service.trashAssetItem(item.id);
  sync.calls.clear();
  sync.cloud = true;
  service.permanentDeleteAssetItem(item.id);
  const std::string deletedAt = std::to_string(now);
  EXPECT_EQ(sync.calls, (std::vector<std::string>{"entityTombstone item_draft 9999999999999",
                                                  "entityTombstone item_origin " + deletedAt,
                                                  "syncTombstone item_draft 9999999999999",
                                                  "syncTombstone item_origin " + deletedAt,
                                                  "syncTombstone item " + deletedAt, "syncNow"}));
  EXPECT_EQ(entityTombstoneDeletedAt(session(), "item_draft", item.id), 9999999999999);
  EXPECT_EQ(reminders.size(), 4u);
}

TEST_F(ServiceEnv, AFailedWriteLeavesNothing) {
  // A tag id that names no tag fails the assignment inside the write: no row, origin or search row.
  try {
    service.createAssetItem("credential", "Mail", {{"username", "bob"}}, {"no-such-tag"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("insert failed: ", 0), 0u) << e.what();
  }
  for (const char* table : {"asset_items", "asset_item_origin", "asset_items_search_fts"})
    EXPECT_EQ(data::rowInteger(session().query(std::string("SELECT COUNT(*) FROM ") + table)[0], 0), 0) << table;
  EXPECT_TRUE(published.empty());
  EXPECT_TRUE(sync.calls.empty());
}

TEST_F(ServiceEnv, LockedVaultAndReadOnlyWriterAreRefusedBeforeAnyChange) {
  locked = true;
  try {
    service.createAssetItem("credential", "Mail", {{"username", "bob"}});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Vault is locked.");
  }
  locked = false;
  const auto item = service.createAssetItem("note", "Note", {{"body", "b"}});
  writer.reset();
  EXPECT_THROW(service.trashAssetItem(item.id), events::VaultReadOnlyError);
  EXPECT_TRUE(getAssetItem(session(), item.id)->live());
  // A record whose wraps are gone does not open.
  session().execute("UPDATE asset_items SET payload_cek_wrap_ciphertext = NULL WHERE id = ?", {item.id});
  try {
    service.decryptAssetPayload(*getAssetItem(session(), item.id));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Could not read asset. Data may be corrupted.");
  }
}

TEST_F(ServiceEnv, ExpiryScheduleFollowsThePayloadAndRebuilds) {
  templates.enableOfficialPack(vaultId, "obx-template-document");
  published.clear();
  const auto doc = service.createAssetItem("document", "Passport", {{"expiryDate", "2030-01-31"}});
  EXPECT_EQ(published, (std::vector<std::string>{"AssetItemCreated", "ExpiryScheduleUpdated"}));
  published.clear();
  service.updateAssetItem(doc.id, {.payload = Json{{"expiryDate", ""}}});
  EXPECT_EQ(published, (std::vector<std::string>{"AssetItemUpdated", "ExpiryScheduleDeleted"}));
  service.updateAssetItem(doc.id, {.payload = Json{{"expiryDate", "2031-05-01"}}});
  session().execute("DELETE FROM asset_expiry_schedules");
  session().execute(
      "INSERT INTO asset_expiry_schedules (asset_item_id, category, expiry_date, updated_at) VALUES ('gone', 'x', "
      "'2020-01-01', 1)");
  const auto result = service.rebuildExpirySchedules(vaultId);
  EXPECT_EQ(result.indexed, 1);
  EXPECT_EQ(result.removed, 1);
  EXPECT_EQ(data::rowString(session().query("SELECT expiry_date FROM asset_expiry_schedules")[0], 0), "2031-05-01");
  locked = true;
  try {
    service.rebuildExpirySchedules(vaultId);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Reindex aborted");
  }
}

TEST(Presentation, SecretsAreMaskedUnlessRevealed) {
  // A card number is a secret field: hidden whole, not shown by its last four digits.
  const Json payload = {{"accountNumber", "DE-1234 5678"}, {"pan", "4111111111111111"}, {"username", "bob"},
                        {"notes", ""}};
  const auto shown = presentationFieldValues(payload, {"accountNumber", "pan", "username", "notes"});
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                       {"accountNumber", "\u2022\u2022\u2022\u2022 5678"},
                       {"pan", "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"},
                       {"username", "bob"}}));
  const auto revealed = presentationFieldValues(payload, {"pan"}, {.revealedFieldIds = {"pan"}});
  EXPECT_EQ(revealed.at(0).second, "4111111111111111");
  EXPECT_EQ(presentationFieldValues({{"accountNumber", "123"}}, {"accountNumber"}).at(0).second,
            "\u2022\u2022\u2022\u2022");
  EXPECT_EQ(presentationPlainText("Card", shown, {{"username", "User"}}),
            "Card\n\naccountNumber: \u2022\u2022\u2022\u2022 5678\npan: "
            "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\nUser: bob");
  try {
    assertFieldsPresentable({"username", "password"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Field \"password\" cannot be included in a signed presentation.");
  }
}

}  // namespace
}  // namespace obx::core::assets
