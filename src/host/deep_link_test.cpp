#include "host/deep_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace obx::host {
namespace {

namespace fs = std::filesystem;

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
  fs::path root = fs::temp_directory_path() / ("obx-deeplink-" + std::to_string(getpid()));
  fs::create_directories(root / "config");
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

}  // namespace
}  // namespace obx::host
