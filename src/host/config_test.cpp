/*
 * Pins the built-in configuration, the version ordering and the command grants to literal
 * expectations, so a deliberate change of such a value has to be repeated here. The cases call the
 * functions directly and none depends on another. The last one ties the permission table to the
 * dispatcher's own command list.
 */
#include "host/config.h"

#include <gtest/gtest.h>

#include <set>

#include "host/capabilities.h"
#include "host/dispatcher.h"
#include "platform/testing/fake_backend.h"

namespace obx::host {
namespace {

TEST(Config, CarriesTheBuiltInValues) {
  const platform::AppContext context = buildContext(nullptr);
  EXPECT_EQ(context.productName, "Obx Vault (QA)");
  ASSERT_EQ(context.windows.size(), 1u);
  const platform::WindowConfig& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Obx Vault (QA)");
  EXPECT_EQ(main.width, 800);
  EXPECT_EQ(main.height, 600);
  // buildContext() sets none of these flags, so this checks the defaults of WindowConfig.
  EXPECT_TRUE(main.visible && main.resizable && main.decorations && !main.center && !main.incognito);
  EXPECT_EQ(context.package.versionText, "0.1.5");
  EXPECT_EQ(context.package.version.minor, 1u);
  EXPECT_EQ(context.package.version.patch, 5u);
  EXPECT_EQ(context.serviceSettings["deep-link"]["desktop"]["schemes"], nlohmann::json::array({"obx-staging"}));
  EXPECT_EQ(context.serviceSettings["deep-link"]["mobile"][0]["scheme"], nlohmann::json::array({"obx"}));
  ASSERT_EQ(context.serviceSettings["updater"]["endpoints"].size(), 1u);
  EXPECT_EQ(context.serviceSettings["updater"]["windows"]["installMode"], "passive");
  const std::string endpoint = context.serviceSettings["updater"]["endpoints"][0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  // 12 is the length of "/latest.json". The address is a build setting, so only its two ends are
  // checked.
  EXPECT_EQ(endpoint.substr(endpoint.size() - 12), "/latest.json");

  const std::string csp = context.contentSecurityPolicy;
  // With position 0, rfind can match only at the start, so this is a prefix check; it also fixes
  // the order of the first two directives.
  EXPECT_EQ(csp.rfind("default-src 'self' obx: asset: filesystem: blob: data:; frame-src ", 0), 0u) << csp;
  // script-src comes last, so no "; " follows it. The style-src check includes the separator and
  // so shows that its source list ends there.
  EXPECT_NE(csp.find("; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'"), std::string::npos);
  EXPECT_NE(csp.find("; style-src 'self' 'unsafe-inline'; "), std::string::npos);
}

TEST(Versions, ParseAndCompare) {
  // The three failures are two parts instead of three, a leading zero, and a dash with nothing
  // after it.
  EXPECT_FALSE(parseVersion("1.2"));
  EXPECT_FALSE(parseVersion("01.2.3"));
  EXPECT_FALSE(parseVersion("1.2.3-"));
  // Neighbours exercise different rules: "alpha" < "alpha.1" by the number of identifiers,
  // "alpha.1" < "alpha.beta" as number before text, "beta.2" < "beta.11" by value and not as text,
  // and "rc.1" below its release. The entry with "v" and "+build.7" shows that both are accepted.
  const std::vector<std::string> ascending = {"0.1.4",         "0.1.5-alpha",   "0.1.5-alpha.1", "0.1.5-alpha.beta",
                                              "0.1.5-beta.2",  "0.1.5-beta.11", "0.1.5-rc.1",    "0.1.5",
                                              "v0.1.6+build.7", "0.2.0",        "1.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto lower = parseVersion(ascending[i]);
    auto higher = parseVersion(ascending[i + 1]);
    ASSERT_TRUE(lower && higher) << ascending[i];
    EXPECT_LT(compareVersions(*lower, *higher), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compareVersions(*higher, *lower), 0);
  }
  // Build metadata is dropped in parsing, so versions that differ only there compare equal.
  EXPECT_EQ(compareVersions(*parseVersion("1.0.0+a"), *parseVersion("1.0.0+b")), 0);
}

TEST(Capabilities, WindowMainGetsOnlyTheHostCommandsThePageCalls) {
  const platform::AccessControl access = resolveGrants();
  // Vector equality counts order, and the expected names are in ascending order, not in the order
  // of granting; a new command has to be inserted at its sorted place.
  EXPECT_EQ(access.commands(),
            (std::vector<std::string>{"drain_pending_open_intents", "get_host_storage_usage", "plugin:clipboard|clear_if_holds", "plugin:dialog|open",
                                      "plugin:event|emit",
                                      "plugin:fs|read_file", "plugin:keepawake|start", "plugin:keepawake|stop", "plugin:notification|cancel",
                                      "plugin:notification|is_permission_granted", "plugin:notification|notify",
                                      "plugin:notification|register_action_types",
                                      "plugin:notification|request_permission", "plugin:opener|open_url",
                                      "plugin:opener|reveal_item_in_dir", "plugin:process|restart",
                                      "plugin:updater|check", "plugin:updater|download_and_install",
                                      "plugin:window|set_badge_count", "read_open_intent_file", "save_bytes_file",
                                      "set_screen_capture_protection"}));
  // The same command is refused as soon as either the origin or the window differs from the grant.
  EXPECT_TRUE(access.allows("save_bytes_file", "main", platform::Origin::Local));
  EXPECT_FALSE(access.allows("save_bytes_file", "main", platform::Origin::Remote));
  EXPECT_FALSE(access.allows("save_bytes_file", "other", platform::Origin::Local));
  // The engine's storage and secrets, and everything the page does not call, stay out of its reach
  // (its one file-system command reads only what the user picked: storage_services_test.cpp).
  for (const char* command :
       {"plugin:sql|select", "plugin:sql|execute", "plugin:fs|write_file", "plugin:fs|read_dir", "plugin:fs|open",
        "plugin:fs|remove", "plugin:dialog|save", "plugin:store|get", "vault_sql_tx_begin",
        "silent_device_secret_get", "silent_device_secret_delete_all", "plugin:notification|get_pending",
        "plugin:window|internal_toggle_maximize", "plugin:window|set_overlay_icon", "plugin:app|version",
        "plugin:event|emit_to"}) {
    EXPECT_FALSE(access.allows(command, "main", platform::Origin::Local)) << command;
  }
  ASSERT_NE(access.scope("fs"), nullptr);
  EXPECT_EQ(access.scope("fs")->allow, (std::vector<std::string>{"$APPDATA/obx", "$APPDATA/obx/**"}));
  EXPECT_EQ(access.scope("opener")->allow.size(), 4u);

  // Later command groups are granted by their own entries.
  const platform::AccessControl withEngine =
      resolveGrants({{"allow-notes", {"notes.read"}, true}, {"allow-drafts", {"drafts.write"}, false}});
  // Both groups are passed in, but only the one flagged true is granted.
  EXPECT_TRUE(withEngine.allows("notes.read", "main", platform::Origin::Local));
  EXPECT_FALSE(withEngine.allows("drafts.write", "main", platform::Origin::Local));
}

TEST(Capabilities, TheManifestNamesEveryOwnCommandAndNothingElse) {
  std::set<std::string> listed;
  // Collects the commands of ungranted entries too, since grantedToMain is not looked at.
  for (const PermissionEntry& entry : appPermissionEntries()) listed.insert(entry.commands.begin(), entry.commands.end());
  const auto handled = ownCommands().names();
  // Fails in both directions: for a handled command without an entry, and for an entry naming a
  // command that is not handled. Order and repeats do not matter in a set.
  EXPECT_EQ(listed, std::set<std::string>(handled.begin(), handled.end()));
}

}  // namespace
}  // namespace obx::host
