// The digital legacy through the commands: an owner's plan for a contact from creation to a built
// file, activation and the heartbeat of the next unlock, then the executor's side reading, opening
// (without an unlocked vault) and importing a released file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/running_program_for_tests.h"
#include "core/contacts/service/contact_store.h"
#include "core/legacy/legacy_package.h"

namespace obx::app {
namespace {

using platform::Json;

struct LegacyProgram : ::testing::Test, testing::RunningProgram {
  LegacyProgram() : testing::RunningProgram(false) {}

  void SetUp() override {
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
    vaultId = ok("session.createThresholdVaultWithPassword", {{"displayName", "Home"}, {"masterPassword", "pw 1234"}})
                  .value("vaultId", "");
    onCore([&] {
      core::contacts::SecureContact jane;
      jane.id = "c-jane";
      jane.displayName = "Jane Doe";
      jane.trustState = "verified";
      jane.createdAt = jane.updatedAt = 1;
      core::contacts::insertSecureContact(engine().sqlClient().openVaultDb(vaultId), jane);
      return 0;
    });
  }
  void TearDown() override { stop(); }

  std::string vaultId;
};

TEST_F(LegacyProgram, AnOwnerBuildsAndActivatesAPlanAndEachUnlockPushesTheReleaseBack) {
  EXPECT_TRUE(ok("legacy.getLegacyPlan").is_null());
  const std::string itemId =
      ok("assets.createAssetItem", {{"category", "note"}, {"title", "Will"}, {"payload", {{"body", "drawer"}}}})
          .value("id", "");
  const Json draft = ok("legacy.createLegacyPlan",
                        {{"contactId", "c-jane"}, {"inactivityThresholdDays", 90}, {"legacyPassphraseHint", "the cat"}});
  const std::string planId = draft["id"];
  EXPECT_EQ(draft["status"], "draft");
  EXPECT_EQ(error("legacy.createLegacyPlan", {{"contactId", "c-jane"}})["code"], "legacy_plan_refused");
  EXPECT_EQ(error("legacy.activateLegacyPlan", {{"planId", planId}})["message"],
            "Build the legacy package before activating.");
  ok("legacy.setLegacyPlanItems", {{"planId", planId}, {"selection", {{"assetItemIds", {itemId}}}}});
  EXPECT_EQ(error("legacy.buildLegacyPackage", {{"planId", planId}, {"passphrase", ""}})["code"],
            "legacy_passphrase_required");

  const Json built = ok("legacy.buildLegacyPackage", {{"planId", planId}, {"passphrase", "a long legacy passphrase"}});
  const std::string fileText = built["fileText"];
  EXPECT_EQ(built["fileName"].get<std::string>().rfind("obx-legacy-legacy-plan-", 0), 0u);
  EXPECT_TRUE(built["plan"]["fileExportedAt"].is_number());
  const Json summary = ok("legacy.parseLegacyFile", {{"fileText", fileText}});
  EXPECT_EQ(summary["releaseDue"], false);
  EXPECT_EQ(summary["releaseNotBeforeAt"], draft["releaseNotBeforeAt"]);

  const Json active = ok("legacy.activateLegacyPlan", {{"planId", planId}});
  EXPECT_EQ(active["status"], "active");
  EXPECT_EQ(error("legacy.setLegacyPlanThreshold", {{"planId", planId}, {"days", 180}})["message"],
            "Pause the active plan before making changes.");
  const Json instructions = ok("legacy.buildLegacyInstructions", {{"origin", "https://vault.example"}});
  const std::string text = instructions["text"];
  EXPECT_NE(text.find("Designated contact: Jane Doe\nVault items included: 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- Hint for executor: the cat\n"), std::string::npos);
  EXPECT_NE(text.find("1. Visit https://vault.example/legacy/import\n"), std::string::npos);
  EXPECT_EQ(instructions["fileName"], "obx-legacy-instructions-Jane-Doe.txt");

  // The next unlock is a heartbeat: the release moves with it.
  const int64_t releaseBefore = active["releaseNotBeforeAt"];
  ok("session.lock");
  ok("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", "pw 1234"}});
  const Json after = ok("legacy.getLegacyPlan");
  EXPECT_GT(after["lastHeartbeatAt"].get<int64_t>(), active["lastHeartbeatAt"].get<int64_t>());
  EXPECT_GT(after["releaseNotBeforeAt"].get<int64_t>(), releaseBefore);

  EXPECT_EQ(ok("legacy.pauseLegacyPlan", {{"planId", planId}})["status"], "paused");
  EXPECT_EQ(ok("legacy.revokeLegacyPlan", {{"planId", planId}})["status"], "revoked");
  EXPECT_TRUE(ok("legacy.getLegacyPlan").is_null());
  const Json activity = ok("activity.listSecurityActivity", {{"vaultId", vaultId}});
  EXPECT_NE(activity.dump().find("legacy_plan_activated"), std::string::npos);
}

TEST_F(LegacyProgram, AnExecutorOpensAReleasedFileWithoutAVaultAndImportsItIntoOne) {
  core::legacy::LegacyPackage package;
  package.createdAt = 1;
  package.itemSnapshots = {{"note", "Letter", {{"body", "for you"}}}};
  const std::string due = core::legacy::legacyFileText(core::legacy::buildLegacyFile("right phrase", package, 1, 2));
  const std::string ahead =
      core::legacy::legacyFileText(core::legacy::buildLegacyFile("right phrase", package, INT64_MAX / 2, 2));

  ok("session.lock");
  EXPECT_EQ(ok("legacy.parseLegacyFile", {{"fileText", due}})["releaseDue"], true);
  EXPECT_EQ(error("legacy.parseLegacyFile", {{"fileText", "{}"}})["code"], "legacy_file_unrecognized");
  EXPECT_EQ(error("legacy.openLegacyFile", {{"fileText", ahead}, {"passphrase", "right phrase"}})["message"],
            "This legacy package is not yet eligible for release.");
  EXPECT_EQ(error("legacy.openLegacyFile", {{"fileText", due}, {"passphrase", "wrong"}})["code"],
            "legacy_wrong_passphrase");
  const Json opened = ok("legacy.openLegacyFile", {{"fileText", due}, {"passphrase", "right phrase"}});
  EXPECT_EQ(opened["itemSnapshots"][0]["title"], "Letter");
  EXPECT_EQ(opened["itemSnapshots"][0]["fields"][0], (Json{{"key", "body"}, {"value", "for you"}}));
  EXPECT_EQ(error("legacy.importLegacyFile", {{"fileText", due}, {"passphrase", "right phrase"}})["code"],
            "vault_locked");

  ok("session.unlockThresholdVault", {{"vaultId", vaultId}, {"masterPassword", "pw 1234"}});
  const Json imported = ok("legacy.importLegacyFile", {{"fileText", due}, {"passphrase", "right phrase"}});
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0]["title"], "Letter");
  EXPECT_EQ(ok("assets.countAssetItems"), Json(1));
}

}  // namespace
}  // namespace obx::app
