// Serving installed apps' files to their frames: only files of the running app's folder in the
// unlocked vault, never another app's, never through a link or out of the folder, typed and with their
// own headers.
#include "core/microapps/micro_app_assets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace obx::core::microapps {
namespace {

namespace fs = std::filesystem;

// Builds a small tree for each test: the app "demo", a neighbour "other", a second vault, a
// database file beside the vault folders and a file outside them. Each holds its own text, so a
// body shows which file was served. The process id in the root's name keeps parallel runs apart.
struct AssetFiles : ::testing::Test {
  fs::path root = fs::temp_directory_path() / ("obx-assets-" + std::to_string(::getpid()));
  fs::path apps = root / "obx" / "vaults" / "v1" / "micro-apps";

  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void SetUp() override {
    // A run that ended before TearDown may have left its tree behind, and creating a symbolic link
    // that already exists would throw.
    fs::remove_all(root);
    write(apps / "demo" / "index.html", "<p>demo</p>");
    write(apps / "demo" / "js" / "app.js", "export {};");
    // The space and the upper-case extension exercise decoding and the type lookup with one file.
    write(apps / "demo" / "My File.CSS", "p{}");
    write(apps / "other" / "secret.js", "other app");
    write(root / "obx" / "vaults" / "v1.db", "database");
    // Has the same app id as the running app, so only the vault comparison can refuse it.
    write(root / "obx" / "vaults" / "v2" / "micro-apps" / "demo" / "index.html", "v2");
    write(root / "outside.txt", "outside");
    // Three links for three places in the path: the file itself, a folder inside the app, and the
    // folder standing for the app.
    fs::create_symlink(root / "outside.txt", apps / "demo" / "link.txt");
    fs::create_directory_symlink(apps / "other", apps / "demo" / "linked-dir");
    fs::create_directory_symlink(apps / "other", apps / "alias");
    // This folder and the pipe below exist by name but are not regular files. Opening the pipe
    // without O_NONBLOCK would hang the test.
    fs::create_directories(apps / "demo" / "folder");
    ::mkfifo((apps / "demo" / "pipe").c_str(), 0600);
  }
  void TearDown() override { fs::remove_all(root); }
  MicroAppAssetResponse get(std::string_view path,
                            std::optional<MicroAppAssetScope> running = MicroAppAssetScope{"v1", "demo"}) {
    return serveMicroAppAsset(root, running, path, "asset://localhost");
  }
};

// The status shows which step refused. "/v2/demo/index.html" fails the vault comparison with 403,
// "/v1/Demo/index.html" fails the id rules with 404 before the apps are compared, and
// "/v1/other/secret.js" passes those rules and then gets 403. In "/v1/..%2Fv1.db/x" the decoded
// slash makes ".." the app id, hence 404.
TEST_F(AssetFiles, ServesOnlyPlainFilesOfTheRunningAppsFolder) {
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/v1/demo/index.html", 200, "<p>demo</p>"},
      {"v1/demo/js/app.js", 200, "export {};"},
      {"/v1/demo/My%20File.CSS", 200, "p{}"},
      {"/v2/demo/index.html", 403, nullptr},
      {"/v1/demo/../other/secret.js", 404, nullptr},
      {"/v1/demo/%2E%2E/other/secret.js", 404, nullptr},
      {"/v1/demo/js/..%2F..%2Fother/secret.js", 404, nullptr},
      {"/v1/demo/./index.html", 404, nullptr},
      {"/v1/demo//index.html", 404, nullptr},
      {"/v1/demo/js\\..\\index.html", 404, nullptr},
      {"/v1/demo/index.html%00.js", 404, nullptr},
      {"/v1/demo/%zz", 404, nullptr},
      {"/v1/../v1.db", 404, nullptr},
      {"/v1/..%2Fv1.db/x", 404, nullptr},
      {"/v1/Demo/index.html", 404, nullptr},
      {"/v1/demo", 404, nullptr},
      {"/v1/demo/", 404, nullptr},
      {"/v1/demo/missing.js", 404, nullptr},
      {"/v1/demo/link.txt", 404, nullptr},
      {"/v1/demo/linked-dir/secret.js", 404, nullptr},
      {"/v1/demo/folder", 404, nullptr},
      {"/v1/demo/pipe", 404, nullptr},
      // Another app's folder, however written: only the running app's files are served.
      {"/v1/other/secret.js", 403, nullptr},
      {"/v1/alias/secret.js", 403, nullptr},
      {"/v1/%6Fther/secret.js", 403, nullptr},
  };
  for (const auto& c : cases) {
    const auto response = get(c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    // The text of a refusal is not pinned; only served files have their bytes compared.
    if (c.body) {
      EXPECT_EQ(response.body, c.body) << c.path;
    }
  }
  // Locked, or no app running: nothing.
  EXPECT_EQ(get("/v1/demo/index.html", std::nullopt).status, 403);
  // The other app, once it runs, is served its own files; a linked folder standing for an app is not.
  EXPECT_EQ(get("/v1/other/secret.js", MicroAppAssetScope{"v1", "other"}).body, "other app");
  // The same path was served above while "demo" ran, so the scope alone decides here.
  EXPECT_EQ(get("/v1/demo/index.html", MicroAppAssetScope{"v1", "other"}).status, 403);
  // The scope matches this time, so the 404 comes from opening the "alias" component without
  // following links.
  EXPECT_EQ(get("/v1/alias/secret.js", MicroAppAssetScope{"v1", "alias"}).status, 404);
}

TEST_F(AssetFiles, EachFileCarriesItsTypeAndRestrictiveHeaders) {
  // Names are compared exactly, and an absent header reads as an empty string, which fails the
  // comparisons below.
  const auto header = [](const MicroAppAssetResponse& r, const std::string& name) {
    for (const auto& [key, value] : r.headers)
      if (key == name) return value;
    return std::string();
  };
  const auto page = get("/v1/demo/index.html");
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(page, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(header(page, "X-Content-Type-Options"), "nosniff");
  const std::string policy = header(page, "Content-Security-Policy");
  // The closing semicolon matters: it proves that nothing follows the two origins, such as the
  // 'unsafe-inline' that the style sources carry.
  EXPECT_NE(policy.find("script-src 'self' asset://localhost;"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src 'none'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  const auto script = get("/v1/demo/js/app.js");
  EXPECT_EQ(header(script, "Content-Type"), "text/javascript; charset=utf-8");
  // Compared as a whole, unlike the page's policy, because a file that is not a page gets one
  // fixed text.
  EXPECT_EQ(header(script, "Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(header(get("/v1/demo/My%20File.CSS"), "Content-Type"), "text/css; charset=utf-8");
  // Covers the lower-casing of the extension, a name without a dot and an extension that is not in
  // the table.
  for (const auto& [name, type] : std::vector<std::pair<const char*, const char*>>{
           {"a.mjs", "text/javascript; charset=utf-8"}, {"a.PNG", "image/png"}, {"a.woff2", "font/woff2"},
           {"a.wasm", "application/wasm"}, {"a", "application/octet-stream"}, {"a.exe", "application/octet-stream"}})
    EXPECT_EQ(microAppAssetContentType(name), type) << name;
}

}  // namespace
}  // namespace obx::core::microapps
