/*
 * Runs the device preference commands through a started program and compares their answers with
 * the engine's key-value store. The single test builds on its own state: unset keys, two writes, a
 * removal, a path put straight into the store, then refused calls, so the order of the steps
 * matters.
 */
#include <gtest/gtest.h>

#include "app/running_program_for_tests.h"

namespace obx::app {
namespace {

using platform::Json;

struct DeviceProgram : ::testing::Test, testing::RunningProgram {
  // Starting waits for SetUp because ASSERT_TRUE returns from its function, which a constructor
  // does not allow.
  DeviceProgram() : testing::RunningProgram(false) {}
  void SetUp() override { ASSERT_TRUE(start()); }
  void TearDown() override { stop(); }
};

TEST_F(DeviceProgram, ThePageReadsAndWritesOnlyItsOwnPreferences) {
  const Json keys = {"obx-desktop-global-lock-shortcut", "obx-desktop-global-search-shortcut",
                     "obx-lock-on-app-background", "obx-inbox-app-badge-enabled", "backup-path:v1home"};
  // A readable key with nothing stored answers null instead of failing or being left out.
  Json none = Json::object();
  for (const auto& key : keys) none[key.get<std::string>()] = nullptr;
  EXPECT_EQ(ok("device.readPreferences", {{"keys", keys}}), none);

  ok("device.writePreference", {{"key", "obx-desktop-global-lock-shortcut"}, {"value", "false"}});
  ok("device.writePreference", {{"key", "obx-inbox-app-badge-enabled"}, {"value", "true"}});
  EXPECT_EQ(engine().deviceKv().read("obx-desktop-global-lock-shortcut"), "false");
  EXPECT_EQ(ok("device.readPreferences", {{"keys", {"obx-desktop-global-lock-shortcut", "obx-inbox-app-badge-enabled"}}}),
            (Json{{"obx-desktop-global-lock-shortcut", "false"}, {"obx-inbox-app-badge-enabled", "true"}}));
  // A null value removes the entry, so the store then reads nullopt, not an empty text.
  ok("device.writePreference", {{"key", "obx-inbox-app-badge-enabled"}, {"value", nullptr}});
  EXPECT_EQ(engine().deviceKv().read("obx-inbox-app-badge-enabled"), std::nullopt);

  // The last backup path is the engine's to write; the page only reads it.
  engine().deviceKv().write("backup-path:v1home", "/home/me/Home.obxbackup");
  EXPECT_EQ(ok("device.readPreferences", {{"keys", {"backup-path:v1home"}}}),
            (Json{{"backup-path:v1home", "/home/me/Home.obxbackup"}}));

  struct Case {
    std::string command;
    Json args;
  };
  // In the third case one unreadable key fails the whole read, though the key before it is
  // allowed. The fourth is the bare 12-character prefix; a readable path key must be longer.
  const Case refused[] = {
      {"device.writePreference", {{"key", "backup-path:v1home"}, {"value", "/tmp/x"}}},
      {"device.writePreference", {{"key", "feature-toggles"}, {"value", "{}"}}},
      {"device.readPreferences", {{"keys", {"obx-lock-on-app-background", "feature-toggles"}}}},
      {"device.readPreferences", {{"keys", {"backup-path:"}}}},
  };
  for (const Case& c : refused) {
    const Json failure = error(c.command, c.args);
    EXPECT_EQ(failure["code"], "unknown_device_preference") << c.args.dump();
  }
  // The refused write must leave the stored path unchanged, not merely answer an error.
  EXPECT_EQ(engine().deviceKv().read("backup-path:v1home"), "/home/me/Home.obxbackup");
}

}  // namespace
}  // namespace obx::app
