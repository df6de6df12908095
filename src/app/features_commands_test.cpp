// Feature toggles through the command table, as the page reaches them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/commands.h"
#include "app/running_program_for_tests.h"
#include "app/engine_startup.h"
#include "host/config.h"
#include "host/startup.h"
#include "platform/fs/temp_dir_for_tests.h"
#include "platform/testing/fake_backend.h"

namespace obx::app {
namespace {

using platform::Json;

struct FeaturesProgram : ::testing::Test, testing::RunningProgram {
  FeaturesProgram() : testing::RunningProgram(false) {}
  void SetUp() override { ASSERT_TRUE(start()); }
  void TearDown() override { stop(); }
};

TEST_F(FeaturesProgram, SwitchingAVaultFeatureAndADeviceFeature) {
  engine().vaultIndex().createVaultRecord("Home", "v1home");
  // Replacing the source of the active vault lets the test use a vault that only has an index
  // record, with no unlocking involved.
  engine().setActiveVaultSource([] { return std::optional<std::string>("v1home"); });
  // The toggles are loaded for the vault named by the source, so they have to be refreshed after
  // it changes.
  Json state = ok("features.refreshFeatureToggles");
  EXPECT_EQ(state["previewBuild"], true);  // the tests' build is a staging build
  EXPECT_EQ(state["enabled"]["assets"], true);
  EXPECT_EQ(state["enabled"]["tags"], false);
  EXPECT_EQ(state["enabled"]["nearbyShare"], false);

  state = ok("features.setFeatureEnabled", {{"featureId", "tags"}, {"enabled", true}});
  EXPECT_EQ(state["enabled"]["tags"], true);
  EXPECT_EQ(state["vaultToggles"]["tags"], true);
  // The screens hear of the switch with the state the command answered, for the vault it applies to.
  const std::vector<Json> pushed = uiEvents("obx-feature-toggles");
  // Exactly one event is expected: the refresh above answers its caller but pushes nothing, and
  // only the switch does.
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed.back(), (Json{{"vaultId", "v1home"}, {"state", state}}));
  state = ok("features.setFeatureEnabled", {{"featureId", "nearbyShare"}, {"enabled", true}});
  EXPECT_EQ(state["deviceToggles"]["nearbyShare"], true);
  EXPECT_EQ(ok("features.isFeatureEnabled", {{"featureId", "nearbyShare"}}), true);
  // Essential features stay on whatever is asked.
  EXPECT_EQ(ok("features.setFeatureEnabled", {{"featureId", "assets"}, {"enabled", false}})["enabled"]["assets"], true);

  // Only the vault feature is in the vault's metadata. The device feature goes to the device
  // store, and the request to turn off the essential one leaves no entry.
  EXPECT_EQ(engine().vaultMeta().getMetaSection("v1home", "prefs.featureToggles")->at("toggles"), (Json{{"tags", true}}));
  // The store is flushed first so that the file read next holds the switch. The value there is the
  // string "true", not a JSON boolean.
  engine().deviceKv().flush();
  std::ifstream prefs(dataDir.path() / "obx/device/prefs.json");
  EXPECT_EQ(Json::parse(prefs)["obx-feature-nearbyShare"], "true");

  // Without an active vault the vault toggles are empty and resolve to their defaults.
  engine().setActiveVaultSource([] { return std::optional<std::string>(); });
  EXPECT_EQ(ok("features.refreshFeatureToggles")["enabled"]["tags"], false);
  // A vault id passed explicitly is used even though no vault is active, and the stored switch
  // comes back with it.
  EXPECT_EQ(ok("features.refreshFeatureToggles", {{"vaultId", "v1home"}})["enabled"]["tags"], true);

  const Json previews = ok("features.listFeaturesByTier", {{"tier", "preview"}});
  ASSERT_TRUE(previews.is_array());
  // The entry is found by its id, so the test does not depend on the order or number of preview
  // features.
  const auto tags = std::find_if(previews.begin(), previews.end(), [](const Json& f) { return f["id"] == "tags"; });
  ASSERT_NE(tags, previews.end());
  EXPECT_EQ((*tags)["scope"], "vault");
  EXPECT_EQ((*tags)["titleKey"], "settings.features.tags.title");
}

TEST_F(FeaturesProgram, RefusedRequestsChangeNothing) {
  // The active vault's id has no index record, so a valid switch of a vault feature gets as far as
  // storing and is refused there.
  engine().setActiveVaultSource([] { return std::optional<std::string>("v1none"); });
  // Builds the error object for a failed operation. Malformed arguments are answered with a plain
  // string instead, which is why some cases below do not use it.
  const auto core = [](const std::string& message) { return Json{{"code", "operation_failed"}, {"message", message}}; };
  struct Case {
    std::string command;
    Json args;
    Json error;
  };
  // The cases follow the order of the checks: the feature id must be known, then the switch must
  // be a boolean, and only then does the missing vault matter.
  const std::vector<Case> cases = {
      {"features.setFeatureEnabled", {{"featureId", "noSuchFeature"}, {"enabled", true}},
       core("Unknown feature id: noSuchFeature")},
      {"features.isFeatureEnabled", {{"featureId", "noSuchFeature"}}, core("Unknown feature id: noSuchFeature")},
      {"features.setFeatureEnabled", {{"featureId", "tags"}, {"enabled", "yes"}},
       "invalid args `enabled` for command `features.setFeatureEnabled`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"features.setFeatureEnabled", {{"featureId", "tags"}, {"enabled", true}},
       Json{{"code", "vault_not_found"}, {"message", "No local vault found."}}},
      {"features.listFeaturesByTier", {{"tier", "beta"}},
       "invalid args `tier` for command `features.listFeaturesByTier`: unknown variant `beta`, expected one of "
       "`essential`, `optional`, `preview`"},
  };
  for (const Case& c : cases) {
    const auto reply = invoke(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command << " " << c.args;
    EXPECT_EQ(reply.value, c.error) << c.command << " " << c.args;
  }
  // Two of the cases tried to turn this feature on, so its default value shows that neither left a
  // trace.
  EXPECT_EQ(ok("features.isFeatureEnabled", {{"featureId", "tags"}}), false);
}

}  // namespace
}  // namespace obx::app
