/*
 * Runs the mask functions against a vault database set up for each test. One test stores raw texts
 * and checks what the reader makes of them; the other follows one record through save, replace,
 * delete and removal of the record itself.
 */
#include "core/assets/presentation_masks.h"

#include <gtest/gtest.h>

#include "core/assets/asset_repository.h"
#include "core/data/data_test_support.h"
#include "core/data/row_readers.h"

namespace obx::core::assets {
namespace {

using data::testing_support::DataEnv;

// Members are initialised in the order they are declared, so env must stay above session, which is
// opened from it.
struct PresentationMasksTest : ::testing::Test {
  DataEnv env;
  data::VaultDbSession session = env.client.openVaultDb("v1PresentationVault");

  // The masks belong to an item, so the item "a1" has to exist before a test stores one.
  void SetUp() override {
    AssetItem item;
    item.id = "a1";
    item.category = "credential";
    item.title = "Mail";
    item.encryptedPayload = "Ym94";
    item.iv = "aXY=";
    item.updatedAt = 1;
    insertAssetItem(session, item);
  }
  // Writes past savePresentationMask, so a test can store text that function would not produce.
  // The values go in by column position: item, mask, time.
  void store(const std::string& text) {
    session.execute("INSERT OR REPLACE INTO asset_presentation_masks VALUES ('a1', ?, 1)", {text});
  }
};

TEST_F(PresentationMasksTest, ReadsOnlyTheTextsOfAStoredArray) {
  // Entries that are not text are skipped one by one, so a mixed array still gives "username",
  // while an array without text gives nothing.
  const std::pair<const char*, std::optional<std::vector<std::string>>> cases[] = {
      {R"(["username","url"])", std::vector<std::string>{"username", "url"}},
      {R"(["username",7,null,{"a":1}])", std::vector<std::string>{"username"}},
      {"[]", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"username":true})", std::nullopt},
      {"not json", std::nullopt},
  };
  EXPECT_EQ(readPresentationMask(session, "a1"), std::nullopt);
  for (const auto& [text, mask] : cases) {
    SCOPED_TRACE(text);
    store(text);
    EXPECT_EQ(readPresentationMask(session, "a1"), mask);
  }
}

TEST_F(PresentationMasksTest, SavesOverTheLastChoiceAndGoesWithTheRecord) {
  savePresentationMask(session, "a1", {"username"}, 10);
  savePresentationMask(session, "a1", {"url", "username"}, 20);
  EXPECT_EQ(readPresentationMask(session, "a1"), (std::vector<std::string>{"url", "username"}));
  // The time 20 belongs to the second save, so the row was updated along with its list.
  EXPECT_EQ(data::rowInteger(session.query("SELECT updated_at FROM asset_presentation_masks")[0], 0), 20);
  deletePresentationMask(session, "a1");
  EXPECT_EQ(readPresentationMask(session, "a1"), std::nullopt);

  savePresentationMask(session, "a1", {"username"}, 30);
  // Deleting the item alone must take the mask with it; deletePresentationMask is not called here.
  session.execute("DELETE FROM asset_items WHERE id = 'a1'");
  EXPECT_EQ(data::rowInteger(session.query("SELECT COUNT(*) FROM asset_presentation_masks")[0], 0), 0);
}

}  // namespace
}  // namespace obx::core::assets
