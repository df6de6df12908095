/*
 * Tests the link handling from the quoting of the Exec line up to what the page sees. Registration
 * runs the real xdg-mime against folders below the temporary directory, while the page's view is
 * checked on an application built with a fake backend, whose log shows the delivered events.
 */
#include "host/deep_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/config.h"
#include "host/single_instance.h"
#include "host/startup.h"
#include "platform/application.h"
#include "platform/testing/fake_backend.h"

namespace obx::host {
namespace {

namespace fs = std::filesystem;

// The expected texts carry C++ escaping on top of the entry's own: "/a\\b" is the path /a\b, and
// its backslash comes out as four in the entry.
TEST(DeepLink, QuotesTheProgramForTheExecLine) {
  struct Case {
    std::string program;
    std::string expected;
  };
  const Case cases[] = {
      {"/usr/bin/obx-vault", "\"/usr/bin/obx-vault\""},
      {"/opt/my app/obx", "\"/opt/my app/obx\""},
      {"/a\"b$c`d", "\"/a\\\\\"b\\\\$c\\\\`d\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/100%/x", "\"/100%%/x\""},
  };
  for (const Case& c : cases) EXPECT_EQ(desktopExecQuote(c.program), c.expected) << c.program;
}

TEST(DeepLink, RegistersTheSchemeForTheCurrentUser) {
  // The process id keeps test runs that happen side by side out of each other's folders.
  fs::path root = fs::temp_directory_path() / ("obx-deeplink-" + std::to_string(getpid()));
  fs::create_directories(root / "config");
  // Both variables must point into the test folder: the entry is written below the data folder and
  // xdg-mime records the default below the config folder. Otherwise the test would change the
  // user's own link handler. They stay set for the rest of the process.
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  auto registered = registerLinkScheme("obx", "app.test", "Test", "/opt/obx vault/obx-vault");
  ASSERT_TRUE(registered) << registered.error();
  std::ifstream entry(root / "data" / "applications" / "app.test.desktop");
  std::stringstream text;
  text << entry.rdbuf();
  EXPECT_NE(text.str().find("MimeType=x-scheme-handler/obx;\n"), std::string::npos);
  EXPECT_NE(text.str().find("Exec=\"/opt/obx vault/obx-vault\" %u\n"), std::string::npos);
  std::ifstream mimeapps(root / "config" / "mimeapps.list");
  std::stringstream list;
  list << mimeapps.rdbuf();
  EXPECT_NE(list.str().find("x-scheme-handler/obx=app.test.desktop"), std::string::npos) << list.str();
  fs::remove_all(root);
}

// The page's view of links: the launch's link is current; a later launch with a link replaces it and
// tells the page at once; a later launch with only a file keeps it.
TEST(DeepLink, CurrentLinkAndTheSecondLaunchEvent) {
  platform::AppBuilder builder;
  // The launch arguments hold one link of the program's scheme and one web address; only the first
  // may show up in get_current.
  registerHost(builder, {"/usr/bin/obx-vault", "obx://receive/link/?m=abc", "https://example.com/x"});
  platform::AppContext context = buildContext(nullptr);
  platform::testing::grantToMain(context.access, {"plugin:deep-link|get_current"});
  auto backend = std::make_unique<platform::testing::FakeBackend>();
  auto log = backend->log();
  auto app = std::move(builder.build(std::move(context), std::move(backend))).value();
  ASSERT_TRUE(app->run(onRunEvent).ok());
  const auto current = [&] { return platform::testing::invokeAndWait(*app, {"plugin:deep-link|get_current"}).value; };
  EXPECT_EQ(current(), nlohmann::json::array({"obx://receive/link/?m=abc"}));

  const auto linkEvents = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& delivered : log->delivered) {
      if (delivered.event == kDeepLinkOpenedEvent) out.push_back(delivered.payload);
    }
    return out;
  };
  // The link of the first launch is only there to be asked for; it sends no event.
  EXPECT_TRUE(linkEvents().empty());
  receiveHandOver(*app, HandOver{{"obx://open/dashboard"}, "/"});
  EXPECT_EQ(linkEvents(), std::vector<nlohmann::json>{nlohmann::json::array({"obx://open/dashboard"})});
  EXPECT_EQ(current(), nlohmann::json::array({"obx://open/dashboard"}));

  fs::path file = fs::temp_directory_path() / ("obx-deep-link-" + std::to_string(::getpid()) + ".obxbackup");
  std::ofstream(file) << "bytes";
  receiveHandOver(*app, HandOver{{file.string()}, "/"});
  // The count is still the one event of the hand-over before, so a launch with only a file sent
  // none.
  EXPECT_EQ(linkEvents().size(), 1u);
  EXPECT_EQ(current(), nlohmann::json::array({"obx://open/dashboard"}));
  fs::remove(file);
}

}  // namespace
}  // namespace obx::host
