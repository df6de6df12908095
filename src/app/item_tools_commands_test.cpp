// The health scan and duplicate warnings through the engine's commands on a fresh data folder, as the
// settings sections and the item editor call them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/running_program_for_tests.h"

namespace obx::app {
namespace {

using platform::Json;

// Runs each test against a freshly started program that holds one new vault, and talks to it
// through named commands: ok() for calls that must succeed, error() for calls that must be
// refused. Records are made first with login(), then a scan or a hint search is asked for and its
// JSON answer checked. Dismissals and settings stay in the running program between calls, so the
// steps within a test depend on their order.
struct ToolsProgram : ::testing::Test, testing::RunningProgram {
  ToolsProgram() : testing::RunningProgram(false) {}

  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body as well, so without the variable no program is
    // started.
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
    ASSERT_FALSE(createHomeVault().empty());
  }
  std::string login(const std::string& title, const std::string& user, const std::string& password) {
    return ok("assets.createAssetItem",
              {{"category", "credential"},
               {"title", title},
               {"payload", {{"username", user}, {"password", password}, {"url", "https://mail.test"}}}})
        .value("id", "");
  }
  // The scan goes on after the start command answers, so the state is polled up to 500 times, 10
  // ms apart, about 5 s. A scan still running then fails the expectation, but its state is
  // returned all the same.
  Json scanned() {
    Json state = ok("health.startHealthScan");
    for (int i = 0; i < 500 && state["scanning"] == true; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      state = ok("health.getHealthState");
    }
    EXPECT_EQ(state["scanning"], false);
    return state;
  }
};

TEST_F(ToolsProgram, HealthScanDismissAndClear) {
  const auto weak = login("Weak", "a", "letmein");
  // Counted as a credential but gives no finding, hence 2 credentials and 1 finding below.
  login("Strong", "b", "Vq8#rT2m!xLp4z");
  Json state = scanned();
  ASSERT_TRUE(state["result"].is_object()) << state;
  EXPECT_EQ(state["result"]["credentialCount"], 2);
  ASSERT_EQ(state["result"]["findings"].size(), 1u) << state;
  EXPECT_EQ(state["result"]["findings"][0]["findingKind"], "weak_password");
  EXPECT_EQ(state["result"]["findings"][0]["severity"], "warning");
  EXPECT_EQ(state["prefs"]["healthLastScanFindingCount"], 1);
  EXPECT_EQ(state["canWrite"], true);
  EXPECT_TRUE(state["error"].is_null());

  // The answer already lacks the finding without a new scan; the scan after it shows that the
  // dismissal outlasts a rescan.
  state = ok("health.dismissHealthFinding", {{"assetItemId", weak}, {"findingKind", "weak_password"}});
  EXPECT_TRUE(state["result"]["findings"].empty());
  EXPECT_TRUE(scanned()["result"]["findings"].empty());
  ok("health.clearHealthFindingDismissals");
  EXPECT_EQ(scanned()["result"]["findings"].size(), 1u);

  EXPECT_EQ(ok("health.updateHealthPrefs", {{"patch", {{"healthStaleThresholdMonths", 3}}}})["healthStaleThresholdMonths"], 3);
  EXPECT_EQ(error("health.updateHealthPrefs", {{"patch", {{"healthStaleThresholdMonths", 4}}}})["code"],
            "invalid_health_prefs");
  EXPECT_EQ(ok("health.isWeakPassword", {{"password", "Password1"}}), true);

  ok("session.lock");
  EXPECT_EQ(error("health.getHealthState")["code"], "vault_locked");
  // The findings (titles and ids of weak logins) do not stay in memory once the vault is locked.
  EXPECT_FALSE(onCore([this] { return engine().assets().health().result().has_value(); }));
}

TEST_F(ToolsProgram, DuplicateHintsOnlyWithTheFeatureAndDismissedByKey) {
  login("Mail", "bob", "x");
  const Json input = {{"category", "credential"}, {"title", "Mail again"},
                      {"payload", {{"username", " BOB "}, {"url", "http://www.mail.test/"}}}};
  ok("features.setFeatureEnabled", {{"featureId", "duplicateWarnings"}, {"enabled", false}});
  EXPECT_TRUE(ok("duplicates.findDuplicateHints", {{"input", input}})["hints"].empty());
  ok("features.setFeatureEnabled", {{"featureId", "duplicateWarnings"}, {"enabled", true}});
  const Json found = ok("duplicates.findDuplicateHints", {{"input", input}});
  ASSERT_EQ(found["hints"].size(), 1u) << found;
  EXPECT_EQ(found["hasNonTitleHint"], true);
  const Json& hint = found["hints"][0];
  EXPECT_EQ(hint["kind"], "duplicate_credential_login");
  EXPECT_FALSE(hint.contains("fingerprint"));
  const std::string key = hint["dismissalKey"];
  // The dismissal key must not carry the user name in readable form.
  EXPECT_EQ(key.find("bob"), std::string::npos);
  EXPECT_EQ(ok("duplicates.dismissDuplicateHints", {{"input", input}, {"dismissalKeys", {key}}}), Json::array({key}));
  EXPECT_TRUE(ok("duplicates.findDuplicateHints", {{"input", input}})["hints"].empty());
  ok("duplicates.clearDuplicateHintDismissals");
  EXPECT_EQ(ok("duplicates.findDuplicateHints", {{"input", input}})["hints"].size(), 1u);
  EXPECT_EQ(ok("duplicates.getDuplicateSettings"), (Json{{"featureOn", true}, {"canWrite", true}}));
}

}  // namespace
}  // namespace obx::app
