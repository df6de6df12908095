/*
 * Checks the bundle address rules with one shared table used in three ways. The first test
 * compares the verdict for each address with the expected one, the second runs the same addresses
 * against empty hosts, and the third compares the parsed parts with what Node reports. Adding a
 * row therefore extends all three tests, and the row must also parse the same way in Node.
 */
#include "core/microapps/bundle_url.h"

#include <gtest/gtest.h>

#include "core/microapps/micro_app_manifest.h"
#include "core/microapps/micro_app_test_support.h"

namespace obx::core::microapps {
namespace {

using namespace testing;

// Passed explicitly, so the results don't depend on the hosts the build was configured with.
const BundleHosts kHosts{"code.test", "objects.usercontent.test", "api.code.test"};

struct Case {
  const char* url;
  bool allowed;
};

// The dot-segment row resolves to "/owner/repo/x/releases/download/v1/a", whose third segment is
// "x" and not "releases", so it fails although a valid-looking tail remains.
const std::vector<Case> kCases = {
    {"https://code.test/owner/repo/releases/download/v1.0/app.obxapp", true},
    {"https://code.test/owner/repo/releases/download/v1.0/dir/app.obxapp", true},
    {"HTTPS://CODE.TEST:443/owner/repo/releases/download/v1/app.obxapp", true},
    {"https://code.test/owner/repo/archive/v1.0.zip", false},
    {"https://code.test/owner/repo/releases/download/v1.0/", false},
    {"https://code.test//repo/releases/download/v1/app.obxapp", false},
    {"https://code.test/owner/repo/releases/download/../../x/releases/download/v1/a", false},
    {"https://objects.usercontent.test/", false},
    {"https://objects.usercontent.test", false},
    {"https://objects.usercontent.test/12345/abc?sig=1", true},
    {"https://raw.usercontent.test/owner/repo/main/app.obxapp", false},
    {"http://code.test/owner/repo/releases/download/v1/app.obxapp", false},
    {"https://code.test:8443/owner/repo/releases/download/v1/app.obxapp", false},
    {"https://user@code.test/owner/repo/releases/download/v1/app.obxapp", false},
    {"https://:pw@code.test/owner/repo/releases/download/v1/app.obxapp", false},
    {"https://api.code.test/repos/owner/repo/releases/assets/1", false},
    {"https://evil.test@code.test/owner/repo/releases/download/v1/app.obxapp", false},
    {"https://code.test\\owner\\repo\\releases\\download\\v1\\app.obxapp", true},
    {"https://code.test.evil.test/owner/repo/releases/download/v1/app.obxapp", false},
    {"code.test/owner/repo/releases/download/v1/app.obxapp", false},
    {"", false},
};

TEST(MicroAppBundleUrl, AllowList) {
  for (const auto& c : kCases) EXPECT_EQ(isAllowedMicroAppBundleUrl(c.url, kHosts), c.allowed) << c.url;
}

// Even the rows marked allowed must fail here, because the check needs a configured host to match.
TEST(MicroAppBundleUrl, EmptyHostsAllowNothing) {
  for (const auto& c : kCases) EXPECT_FALSE(isAllowedMicroAppBundleUrl(c.url, BundleHosts{})) << c.url;
}

// Host, port, credentials and path read as Node's WHATWG URL reads them.
TEST(MicroAppBundleUrl, ReadsUrlsAsNodeDoes) {
  ScratchDir dir;
  Json urls = Json::array();
  for (const auto& c : kCases) urls.push_back(c.url);
  writeFile(dir / "urls.json", urls.dump());
  // The script prints one array entry for each address, in input order, with null where the URL
  // constructor throws. The slice removes the colon that Node keeps at the end of the protocol.
  writeFile(dir / "read.js",
            "const urls=JSON.parse(require('fs').readFileSync(process.argv[2],'utf8'));"
            "process.stdout.write(JSON.stringify(urls.map(u=>{try{const x=new URL(u);"
            "return {scheme:x.protocol.slice(0,-1),host:x.hostname,port:x.port,username:x.username,password:x.password,"
            "path:x.pathname}}catch(e){return null}})));");
  // Needs a node executable that the command can find.
  const Json node = Json::parse(run("node " + (dir / "read.js") + " " + (dir / "urls.json")));
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    const auto ours = parseAbsoluteUrl(kCases[i].url);
    // A null from Node means the address is invalid there, so the parser must refuse it too.
    if (node[i].is_null()) {
      EXPECT_FALSE(ours) << kCases[i].url;
      continue;
    }
    // A fatal assertion, because the lines below dereference the optional.
    ASSERT_TRUE(ours) << kCases[i].url;
    EXPECT_EQ(ours->scheme, node[i]["scheme"]) << kCases[i].url;
    EXPECT_EQ(ours->host, node[i]["host"]) << kCases[i].url;
    EXPECT_EQ(ours->port, node[i]["port"]) << kCases[i].url;
    EXPECT_EQ(ours->username, node[i]["username"]) << kCases[i].url;
    EXPECT_EQ(ours->password, node[i]["password"]) << kCases[i].url;
    EXPECT_EQ(ours->path, node[i]["path"]) << kCases[i].url;
  }
}

}  // namespace
}  // namespace obx::core::microapps
