#include "host/config.h"

#include <gtest/gtest.h>

#include "host/capabilities.h"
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
  EXPECT_EQ(endpoint.substr(endpoint.size() - 12), "/latest.json");

  const std::string csp = context.contentSecurityPolicy;
  EXPECT_EQ(csp.rfind("default-src 'self' obx: asset: filesystem: blob: data:; frame-src ", 0), 0u) << csp;
  EXPECT_NE(csp.find("; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'"), std::string::npos);
  EXPECT_NE(csp.find("; style-src 'self' 'unsafe-inline'; "), std::string::npos);
}

TEST(Versions, ParseAndCompare) {
  EXPECT_FALSE(parseVersion("1.2"));
  EXPECT_FALSE(parseVersion("01.2.3"));
  EXPECT_FALSE(parseVersion("1.2.3-"));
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
  EXPECT_EQ(compareVersions(*parseVersion("1.0.0+a"), *parseVersion("1.0.0+b")), 0);
}

TEST(Capabilities, WindowMainGetsExactlyTheListedCommands) {
  const platform::AccessControl access = resolveGrants();
  const auto commands = access.commands();
  EXPECT_EQ(commands.size(), 178u);
  const auto own = std::count_if(commands.begin(), commands.end(), [](const std::string& c) { return c.rfind("plugin:", 0) != 0; });
  EXPECT_EQ(own, 24);
  EXPECT_TRUE(access.allows("plugin:fs|read_file", "main", platform::Origin::Local));
  EXPECT_FALSE(access.allows("plugin:fs|seek", "main", platform::Origin::Local));
  EXPECT_FALSE(access.allows("plugin:window|close", "main", platform::Origin::Local));
  EXPECT_TRUE(access.allows("plugin:window|internal_toggle_maximize", "main", platform::Origin::Local));
  EXPECT_FALSE(access.allows("share_export_file", "main", platform::Origin::Local));
  EXPECT_FALSE(access.allows("drain_pending_open_intents", "main", platform::Origin::Remote));
  EXPECT_FALSE(access.allows("drain_pending_open_intents", "other", platform::Origin::Local));
  ASSERT_NE(access.scope("fs"), nullptr);
  EXPECT_EQ(access.scope("fs")->allow, (std::vector<std::string>{"$APPDATA/obx", "$APPDATA/obx/**"}));
  EXPECT_EQ(access.scope("opener")->allow.size(), 4u);
}

}  // namespace
}  // namespace obx::host
