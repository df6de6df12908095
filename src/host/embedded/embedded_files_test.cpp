/*
 * Checks embedded file serving twice: against small tables assembled in memory, and against the
 * table compiled into the build. Fixture compresses and hashes its files with the embedder's own
 * tools, then serves them through the serveEmbedded overload that takes a table and a log
 * callback. The tests split the returned policy header back into directives, so they can compare
 * sources with hashes computed from the script text and with nonces found in the body.
 */
#include "host/embedded/embedded_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <sstream>

#include "embed_web/web_embedder.h"

namespace obx::host {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Returns an empty string both for a missing header and for an empty one; hasHeader tells the two
// apart. Names are compared with case.
std::string header(const platform::WebResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

bool hasHeader(const platform::WebResponse& response, std::string_view name) {
  for (const auto& entry : response.headers) {
    if (entry.first == name) return true;
  }
  return false;
}

// directive name -> sources, as a browser reads the header
std::map<std::string, std::vector<std::string>> directives(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream all(policy);
  std::string part;
  while (std::getline(all, part, ';')) {
    std::stringstream words(part);
    std::string name, source;
    // A segment of blanks yields no name and is dropped, so stray semicolons add no entry to the
    // map.
    if (!(words >> name)) continue;
    auto& sources = out[name];
    while (words >> source) sources.push_back(source);
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Shaped like the configured policy.
constexpr std::string_view kPolicy =
    "default-src 'self' obx: asset: filesystem: blob: data:; frame-src blob: asset: filesystem: obx: 'self'; "
    "connect-src 'self' https://api.example; img-src 'self' data: blob: asset: filesystem:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'";

// Holds four inline scripts, two of them with a nonce placeholder, and one style with a
// placeholder. The counts expected below rest on these numbers: two script nonces, one style nonce
// and four inline hashes.
constexpr std::string_view kIndex =
    "<html><head><style id=\"obx-boot-critical\" nonce=\"__HOST_STYLE_NONCE__\">x{}</style>"
    "<script>promote()</script></head><body>"
    "<script nonce=\"__HOST_SCRIPT_NONCE__\">a()</script><script nonce=\"__HOST_SCRIPT_NONCE__\">b()</script>"
    "<script>start()</script></body></html>";

// A small table built the way obx-embed-web builds the real one.
class Fixture {
 public:
  // Works in two passes. The first fills the containers that own the strings; the second takes
  // views of them. Taking views while the vectors still grow would leave them dangling after a
  // reallocation. Iterating a std::map delivers the paths in ascending order, which the binary
  // search in serveEmbedded needs.
  explicit Fixture(std::map<std::string, std::string> files, bool damageIndex = false) {
    for (auto& [path, bytes] : files) {
      std::string stream = tools::brotliCompress(bytes);
      // Half a Brotli stream cannot decode to the recorded size, so serving this page must fail.
      if (damageIndex && path == "/index.html") stream.resize(stream.size() / 2);
      streams_.push_back(std::move(stream));
      paths_.push_back(path);
      sizes_.push_back(bytes.size());
      if (path.ends_with(".js")) scriptHashes_.push_back(tools::cspSha256(bytes));
      if (path.ends_with(".html")) {
        auto& hashes = pageHashStore_.emplace_back();
        for (const auto& script : tools::inlineScripts(bytes)) hashes.push_back(tools::cspSha256(script));
        // A page without inline scripts gets no entry. Removing the empty list keeps
        // `pageHashStore_` and `pagePaths_` parallel, which the pairing by index further down
        // relies on.
        if (hashes.empty()) {
          pageHashStore_.pop_back();
        } else {
          pagePaths_.push_back(path);
        }
      }
    }
    for (std::size_t i = 0; i < paths_.size(); ++i) files_.push_back({paths_[i], streams_[i], sizes_[i]});
    for (const auto& h : scriptHashes_) scriptHashViews_.push_back(h);
    for (auto& hashes : pageHashStore_) {
      auto& views = pageHashViews_.emplace_back();
      for (const auto& h : hashes) views.push_back(h);
    }
    for (std::size_t i = 0; i < pagePaths_.size(); ++i) pages_.push_back({pagePaths_[i], pageHashViews_[i]});
    table_ = {files_, scriptHashViews_, pages_};
  }

  platform::WebResponse serve(std::string_view path, std::string_view policy = kPolicy) {
    // Records gather in `log` over several calls; a test that checks them per request has to clear
    // it first.
    return serveEmbedded(table_, path, policy, [this](const std::string& record) { log.push_back(record); });
  }

  std::vector<std::string> scriptHashes_;
  std::vector<std::string> log;

 private:
  std::vector<std::string> paths_, streams_;
  std::vector<std::size_t> sizes_;
  std::deque<std::vector<std::string>> pageHashStore_;
  std::vector<std::string> pagePaths_;
  std::deque<std::vector<std::string_view>> pageHashViews_;
  std::vector<EmbeddedFile> files_;
  std::vector<std::string_view> scriptHashViews_;
  std::vector<EmbeddedPageHashes> pages_;
  EmbeddedTable table_;
};

// Contains two script files and one page with inline scripts; `/docs/index.html` has none. The
// explicit length 4 keeps the leading NUL of the wasm bytes, which a plain C string would end at.
// The object is built directly in the caller's variable; a copy would hold views into the
// original's strings.
Fixture standardFixture() {
  return Fixture({{"/index.html", std::string(kIndex)},
                  {"/robots.txt", "User-agent: *\nDisallow: /\n"},
                  {"/docs/index.html", "<p>docs</p>"},
                  {"/_app/immutable/entry/start.js", "export const s = 1;"},
                  {"/_app/immutable/chunks/a.js", "export const a = 2;"},
                  {"/_app/version.json", "{\"version\":\"1\"}"},
                  {"/sound.wasm", std::string("\0asm", 4)}});
}

TEST(ServeEmbedded, ResolvesPathsAndFallsBackToTheMainPage) {
  // One request with what it should produce: `policy` says whether the policy header must be
  // present, and an empty `logged` means that no fallback record may appear.
  struct Case {
    std::string request;
    std::string servedStart;  // the first bytes of the expected body
    std::string contentType;
    bool policy;
    std::string logged;
  };
  const Case cases[] = {
      {"/", "<html>", "text/html; charset=utf-8", true, ""},
      {"", "<html>", "text/html; charset=utf-8", true, ""},
      {"/index.html", "<html>", "text/html; charset=utf-8", true, ""},
      {"/robots.txt", "User-agent", "text/plain; charset=utf-8", false, ""},
      {"/robots.txt/", "User-agent", "text/plain; charset=utf-8", false, ""},
      {"/docs", "<p>docs", "text/html; charset=utf-8", true, ""},
      {"/docs/", "<p>docs", "text/html; charset=utf-8", true, ""},
      {"/_app/version.json", "{\"version\"", "application/json", false, ""},
      {"/_app/immutable/entry/start.js", "export const s", "text/javascript; charset=utf-8", false, ""},
      {"/sound.wasm", std::string("\0asm", 4), "application/wasm", false, ""},
      {"/settings/general", "<html>", "text/html; charset=utf-8", true,
       "Asset `settings/general` not found; fallback to index.html"},
      {"/_app/immutable/gone.js", "<html>", "text/html; charset=utf-8", true,
       "Asset `_app/immutable/gone.js` not found; fallback to index.html"},
  };
  Fixture fixture = standardFixture();
  for (const Case& c : cases) {
    // Drops the record of the previous row, so a fallback there cannot affect this one.
    fixture.log.clear();
    auto response = fixture.serve(c.request);
    EXPECT_EQ(response.status, 200) << c.request;
    EXPECT_TRUE(response.body.starts_with(c.servedStart)) << c.request;
    EXPECT_EQ(header(response, "Content-Type"), c.contentType) << c.request;
    EXPECT_EQ(hasHeader(response, "Content-Security-Policy"), c.policy) << c.request;
    if (c.logged.empty()) {
      EXPECT_TRUE(fixture.log.empty()) << c.request;
    } else {
      // The record names the path without its outer slashes: `/settings/general` is logged as
      // `settings/general`. Comparing the whole vector also proves that just one record was
      // written.
      EXPECT_EQ(fixture.log, std::vector<std::string>{c.logged}) << c.request;
    }
  }
}

TEST(ServeEmbedded, MainPagePolicyCarriesHashesAndTheNoncesOfThePage) {
  Fixture fixture = standardFixture();
  auto response = fixture.serve("/");
  auto policy = directives(header(response, "Content-Security-Policy"));

  EXPECT_THAT(response.body, Not(HasSubstr("__HOST_")));
  // A reference into a std::map stays valid when later lookups insert other names.
  const auto& script = policy["script-src"];
  for (const char* source : {"'self'", "'unsafe-inline'", "'wasm-unsafe-eval'"}) {
    EXPECT_TRUE(contains(script, source)) << source;
  }
  for (const auto& hash : fixture.scriptHashes_) EXPECT_TRUE(contains(script, hash)) << hash;
  for (const char* inlineText : {"promote()", "a()", "b()", "start()"}) {
    // `a()` and `b()` are expected as hashes too, although their tags also carry nonces: the hash
    // list covers inline scripts with and without a placeholder.
    EXPECT_TRUE(contains(script, tools::cspSha256(inlineText))) << inlineText;
  }

  // Each script placeholder got its own nonce, listed in script-src; the style one is in style-src.
  std::vector<std::string> scriptNonces, styleNonces;
  for (const auto& s : script) {
    // `'nonce-` takes 7 characters and the closing quote one more, so size - 8 characters from
    // offset 7 are the bare nonce.
    if (s.starts_with("'nonce-")) scriptNonces.push_back(s.substr(7, s.size() - 8));
  }
  for (const auto& s : policy["style-src"]) {
    if (s.starts_with("'nonce-")) styleNonces.push_back(s.substr(7, s.size() - 8));
  }
  ASSERT_EQ(scriptNonces.size(), 2u);
  ASSERT_EQ(styleNonces.size(), 1u);
  EXPECT_NE(scriptNonces[0], scriptNonces[1]);
  // Ties header and body together in order: the first nonce listed belongs to the first
  // placeholder in the page.
  EXPECT_THAT(response.body, HasSubstr("<script nonce=\"" + scriptNonces[0] + "\">a()"));
  EXPECT_THAT(response.body, HasSubstr("<script nonce=\"" + scriptNonces[1] + "\">b()"));
  EXPECT_THAT(response.body, HasSubstr("<style id=\"obx-boot-critical\" nonce=\"" + styleNonces[0] + "\">"));
  // The nonce is appended behind the configured sources, which keep their order.
  EXPECT_EQ(policy["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + styleNonces[0] + "'"}));

  // The rest of the configured policy is untouched.
  EXPECT_EQ(policy["img-src"], (std::vector<std::string>{"'self'", "data:", "blob:", "asset:", "filesystem:"}));
  // The configured policy has six directives, and both extended ones were already among them, so
  // none may be added.
  EXPECT_EQ(policy.size(), 6u);
}

TEST(ServeEmbedded, EveryServedPageGetsFreshNonces) {
  Fixture fixture = standardFixture();
  auto first = header(fixture.serve("/"), "Content-Security-Policy");
  auto second = header(fixture.serve("/"), "Content-Security-Policy");
  // The configured style sources are the same both times, so the nonce alone can make the lists
  // differ.
  EXPECT_NE(directives(first)["style-src"], directives(second)["style-src"]);
}

TEST(ServeEmbedded, PagesWithoutPlaceholdersGetHashesOnly) {
  Fixture fixture = standardFixture();
  auto policy = directives(header(fixture.serve("/docs/"), "Content-Security-Policy"));
  EXPECT_EQ(policy["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  // Three configured sources plus the hashes of the two script files make five. This page has no
  // inline script, so it adds no hash of its own.
  EXPECT_EQ(policy["script-src"].size(), 3 + fixture.scriptHashes_.size());
}

TEST(ServeEmbedded, CreatesMissingDirectivesAndToleratesEmptyOnes) {
  Fixture fixture = standardFixture();
  // Splits into four segments, two of them blank, and names neither `script-src` nor `style-src`,
  // so both have to be created.
  auto response = fixture.serve("/", " default-src 'self';; ;img-src data: ");
  auto text = header(response, "Content-Security-Policy");
  // New directives are appended after the configured ones, and nonces come before hashes within
  // `script-src`.
  EXPECT_TRUE(text.starts_with("default-src 'self'; img-src data:; script-src 'nonce-")) << text;
  auto policy = directives(text);
  // Counted before the lookups below, because operator[] would add a missing name and change the
  // size.
  EXPECT_EQ(policy.size(), 4u);
  EXPECT_EQ(policy["style-src"].size(), 1u);
  // Two nonces, two script file hashes and four inline hashes make eight; no configured source is
  // present.
  EXPECT_EQ(policy["script-src"].size(), 2 + fixture.scriptHashes_.size() + 4);
}

TEST(ServeEmbedded, FailsWithoutAMainPageOrWithADamagedFile) {
  Fixture noMain(std::map<std::string, std::string>{{"/robots.txt", "x"}});
  // The path misses and so does the fallback page. The next request still succeeds, because the
  // main page is consulted only after a miss.
  EXPECT_EQ(noMain.serve("/settings").status, 404);
  EXPECT_EQ(noMain.serve("/robots.txt").status, 200);

  Fixture damaged(std::map<std::string, std::string>{{"/index.html", std::string(kIndex)}}, /*damageIndex=*/true);
  EXPECT_EQ(damaged.serve("/").status, 500);
}

// The table compiled into this build matches the UI build it came from.
TEST(BuiltInTable, ServesTheUiBuildWithHashesOfEveryScript) {
  const EmbeddedTable& table = embeddedWebFiles();
  ASSERT_FALSE(table.files.empty());
  std::set<std::string_view> globalHashes(table.scriptHashes.begin(), table.scriptHashes.end());
  std::size_t scripts = 0;
  for (std::size_t i = 0; i < table.files.size(); ++i) {
    if (i > 0) {
      // Strictly ascending paths are what the binary search depends on; this also rules out
      // duplicates.
      EXPECT_LT(table.files[i - 1].path, table.files[i].path);
    }
    const auto& file = table.files[i];
    if (!file.path.ends_with(".js")) continue;
    ++scripts;
    auto response = serveEmbedded(file.path, kPolicy);
    ASSERT_EQ(response.status, 200);
    // Scripts are served without substitution, so the body has the recorded size and can be hashed
    // as it is.
    EXPECT_EQ(response.body.size(), file.size);
    EXPECT_TRUE(globalHashes.count(tools::cspSha256(response.body))) << file.path;
  }
  EXPECT_GT(scripts, 0u);
  // Counts list entries, not distinct hashes, so two scripts with equal text still count as two.
  // Together with the lookups above this leaves no room for surplus entries.
  EXPECT_EQ(table.scriptHashes.size(), scripts);

  // Goes through the provider that web view backends receive, not through serveEmbedded directly.
  auto index = embeddedContent(std::string(kPolicy))("/");
  ASSERT_EQ(index.status, 200);
  EXPECT_THAT(index.body, HasSubstr("data-theme=\"obx-vault\""));
  auto policy = directives(header(index, "Content-Security-Policy"));
  // Taken from the served body, after the placeholders were replaced; matching hashes show that
  // the replacement left the script text unchanged.
  auto inlineScripts = tools::inlineScripts(index.body);
  ASSERT_FALSE(inlineScripts.empty());
  for (const auto& script : inlineScripts) {
    EXPECT_TRUE(contains(policy["script-src"], tools::cspSha256(script)));
  }
  // Two configured sources and one nonce, which is therefore at index 2 below.
  EXPECT_EQ(policy["style-src"].size(), 3u);
  EXPECT_THAT(index.body, HasSubstr("id=\"obx-boot-critical\" nonce=\"" +
                                        policy["style-src"][2].substr(7, policy["style-src"][2].size() - 8) + "\""));

  auto robots = serveEmbedded("/robots.txt", kPolicy);
  EXPECT_EQ(robots.body, "User-agent: *\nDisallow: /\n");
  EXPECT_FALSE(hasHeader(robots, "Content-Security-Policy"));
}

}  // namespace
}  // namespace obx::host
