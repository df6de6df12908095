/*
 * Checks the manifest and catalogue parsers, the permission, id and path rules, and the bytes that
 * signatures cover. Most refusals are table-driven: a valid JSON value is built, one change is
 * applied, and the field and reason of the error are compared exactly. The accepting tests look at
 * what parsing keeps, trims or drops. The last tests fix the canonical text itself, once against a
 * literal and once against the output of Node, which must be installed for that test.
 */
#include "core/microapps/micro_app_manifest.h"

#include <gtest/gtest.h>

#include "core/microapps/canonical_json.h"
#include "core/microapps/micro_app_test_support.h"

namespace obx::core::microapps {
namespace {

using testing::validManifest;

// Long enough to satisfy the format check, which does not look at the length. No page is hashed in
// these tests, so it need not match anything.
const std::string kSri = "sha384-AAAA";

// `change` edits a fresh valid manifest in place and may replace it altogether, as the array and
// null cases do. `field` and `reason` are the two halves of the expected message.
struct Failure {
  const char* name;
  std::function<void(Json&)> change;
  const char* field;
  std::string reason;
};

// The case with both a missing id and an empty version must name the id, because the id is read
// first. Boundary values sit just past the limits: 65 characters for an id, and for the publisher
// 9 characters of "did:key:z" plus 504 more, which makes 513 against a maximum of 512.
TEST(MicroAppManifest, EachFailureNamesItsFieldAndReasonInCheckingOrder) {
  const std::vector<Failure> cases = {
      {"array", [](Json& m) { m = Json::array(); }, "manifest", "object required"},
      {"null", [](Json& m) { m = nullptr; }, "manifest", "object required"},
      {"no id, bad version too", [](Json& m) { m.erase("id"); m["version"] = ""; }, "id", "non-empty string required"},
      {"65-character id", [](Json& m) { m["id"] = std::string(65, 'a'); }, "id",
       "micro-app id must be at most 64 characters"},
      {"capital", [](Json& m) { m["id"] = "Demo"; }, "id", "micro-app id must match [a-z0-9-]+ slug pattern"},
      {"underscore", [](Json& m) { m["id"] = "demo_app"; }, "id", "micro-app id must match [a-z0-9-]+ slug pattern"},
      {"empty version", [](Json& m) { m["version"] = ""; }, "version", "non-empty string required"},
      {"numeric sdkVersion", [](Json& m) { m["sdkVersion"] = 1; }, "sdkVersion", "non-empty string required"},
      {"blank publisher", [](Json& m) { m["publisher"] = ""; }, "publisher", "non-empty string required"},
      {"did:key:z", [](Json& m) { m["publisher"] = "did:key:z"; }, "publisher", "valid did:key Vault Key DID required"},
      {"other method", [](Json& m) { m["publisher"] = "did:web:example.org"; }, "publisher",
       "valid did:key Vault Key DID required"},
      {"513 characters", [](Json& m) { m["publisher"] = "did:key:z" + std::string(504, 'a'); }, "publisher",
       "valid did:key Vault Key DID required"},
      {"permissions object", [](Json& m) { m["permissions"] = Json::object(); }, "permissions", "array required"},
      {"permission number", [](Json& m) { m["permissions"] = {"vault:status", 3}; }, "permissions",
       "entry 1 must be a string"},
      {"items:list:", [](Json& m) { m["permissions"] = {"items:list:"}; }, "permissions",
       "category slug must be non-empty"},
      {"items:*:note", [](Json& m) { m["permissions"] = {"items:*:note"}; }, "permissions",
       "unknown permission slug: items:*:note"},
      {"items:read:*", [](Json& m) { m["permissions"] = {"items:read:*"}; }, "permissions",
       "wildcard category is not supported in v1"},
      {"items:delete:note", [](Json& m) { m["permissions"] = {"items:delete:note"}; }, "permissions",
       "unknown permission slug: items:delete:note"},
      {"entry text", [](Json& m) { m["entry"] = "index.html"; }, "entry", "object required"},
      {"entry type", [](Json& m) { m["entry"]["type"] = "frame"; }, "entry.type", "must be 'iframe'"},
      {"entry path", [](Json& m) { m["entry"]["path"] = ""; }, "entry.path", "non-empty string required"},
      {"no integrity", [](Json& m) { m["entry"].erase("integrity"); }, "entry.integrity", "non-empty string required"},
      {"sha256", [](Json& m) { m["entry"]["integrity"] = "sha256-abcd"; }, "entry.integrity",
       "sha384 Subresource Integrity hash required"},
      {"bare sha384-", [](Json& m) { m["entry"]["integrity"] = "sha384-"; }, "entry.integrity",
       "sha384 Subresource Integrity hash required"},
      {"two hashes", [](Json& m) { m["entry"]["integrity"] = "sha384-AAAA sha384-BBBB"; }, "entry.integrity",
       "sha384 Subresource Integrity hash required"},
      {"no minHostVersion", [](Json& m) { m.erase("minHostVersion"); }, "minHostVersion", "non-empty string required"},
      {"numeric signature", [](Json& m) { m["signature"] = 5; }, "signature", "string required when present"},
      {"routes object", [](Json& m) { m["routes"] = Json::object(); }, "routes", "array required"},
      {"route without label", [](Json& m) { m["routes"] = Json::array({{{"path", "/"}}}); }, "routes",
       "entry 0 label required"},
      {"route without path", [](Json& m) { m["routes"] = Json::array({{{"label", "x"}}}); }, "routes",
       "entry 0 path required"},
      {"route text", [](Json& m) { m["routes"] = Json::array({{{"path", "/"}, {"label", "a"}}, "b"}); }, "routes",
       "entry 1 must be an object"},
      {"route titleKey", [](Json& m) { m["routes"] = Json::array({{{"path", "/"}, {"label", "a"}, {"titleKey", 1}}}); },
       "routes", "entry 0 titleKey must be a string"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no change carries over to the next.
    Json m = validManifest(kSri);
    c.change(m);
    try {
      parseMicroAppManifest(m);
      // Records the failure without leaving the loop, so one wrongly accepted case does not hide
      // the others.
      ADD_FAILURE() << c.name << ": parsed";
    } catch (const SdkManifestParseError& e) {
      EXPECT_EQ(e.field(), c.field) << c.name;
      EXPECT_EQ(e.reason(), c.reason) << c.name;
      EXPECT_EQ(std::string(e.what()), std::string(c.field) + ": " + c.reason) << c.name;
      EXPECT_EQ(e.code(), "manifest_parse");
    }
  }
}

TEST(MicroAppManifest, KeepsOnlyItsMembersNormalised) {
  Json m = validManifest(kSri);
  // Exactly the maximum length, and digits alone are enough for an id.
  m["id"] = std::string(64, '7');
  // Sixteen characters as given and 12 once trimmed, which is the shortest publisher accepted.
  m["publisher"] = "  did:key:z6Mk  ";
  m["permissions"] = {"items:list:a:b", "feed:read", "contactProfile:read"};
  // This member, "sandbox" in the entry and "icon" in the route are unknown. They must neither
  // cause an error nor appear in the JSON written back.
  m["extra"] = true;
  m["entry"]["sandbox"] = "allow-scripts";
  m["routes"] = Json::array({{{"path", "/"}, {"label", "Home"}, {"icon", "x"}, {"titleKey", "apps.home"}}});
  const auto parsed = parseMicroAppManifest(m);
  EXPECT_EQ(parsed.publisher, "did:key:z6Mk");
  EXPECT_EQ(parsed.permissions, (std::vector<std::string>{"items:list:a:b", "feed:read", "contactProfile:read"}));
  EXPECT_FALSE(parsed.signature);
  const Json out = parsed.toJson();
  EXPECT_FALSE(out.contains("extra"));
  EXPECT_EQ(out["entry"], (Json{{"type", "iframe"}, {"path", "index.html"}, {"integrity", kSri}}));
  EXPECT_EQ(out["routes"], Json::array({{{"path", "/"}, {"label", "Home"}, {"titleKey", "apps.home"}}}));
  // Without the member the optional stays unset, which differs from an empty list.
  m.erase("routes");
  EXPECT_FALSE(parseMicroAppManifest(m).routes);
}

TEST(MicroAppManifest, PermissionSlugs) {
  for (const char* ok : {"vault:status", "platform:share-text", "feed:read", "feed:publish", "feed:manage",
                         "contactProfile:read", "items:list:note", "items:read:bank", "items:create:note",
                         "items:update:a:b"})
    EXPECT_EQ(parseMicroAppPermission(ok), ok);
  // "items:list" fails for want of its last colon, "Vault:status" because case counts, and the
  // last one because its category ":x*" holds an asterisk.
  for (const char* bad : {"", "items:", "items:list", "vault:*", "Vault:status", "items:list::x*"}) {
    EXPECT_THROW(parseMicroAppPermission(bad), SdkManifestParseError) << bad;
  }
  EXPECT_TRUE(hasMicroAppPermission({"items:list:note"}, "items:list:note"));
  // Sharing the action is not enough; the category has to be the same as well.
  EXPECT_FALSE(hasMicroAppPermission({"items:list:note"}, "items:list:bank"));
}

TEST(MicroAppManifest, StorageIdsAndRelativePaths) {
  EXPECT_NO_THROW(assertMicroAppStorageId("obx-app-hello"));
  try {
    assertMicroAppStorageId("../x");
    ADD_FAILURE();
  } catch (const SdkManifestParseError& e) {
    // The rules are those of a manifest id, but the error names the argument, not "id".
    EXPECT_EQ(e.field(), "appId");
  }
  // A leading dot is allowed as long as the segment is not just "." or "..".
  for (const char* ok : {"index.html", "a/b/c.js", "a/.well-known"}) EXPECT_NO_THROW(assertMicroAppRelativePath(ok));
  // "a/" is refused for the empty segment after its slash, just as "a//b" is for the one in the
  // middle.
  for (const char* bad : {"", "/x", "a\\b", "../x.js", "a//b", "a/./b", "a/", "."}) {
    try {
      assertMicroAppRelativePath(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Invalid relative path.");
    }
  }
}

// The spaces around the publisher key are deliberate, to show that parsing trims them, and so is
// "ext", which must survive in the key. The URL is accepted only with "code.test" as the web host,
// so callers pass hosts of their own.
Json validCatalogEntry() {
  return Json{{"id", "demo-app"},
              {"name", "Demo"},
              {"description", "A demo"},
              {"publisherKeyDid", " did:key:z6MkTestPublisher "},
              {"signPubJwk", {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", "abc"}, {"ext", true}}},
              {"catalogSignature", "sig"},
              {"latestVersion", "1.0.0"},
              {"permissions", {"vault:status"}},
              {"bundleIntegrity", kSri},
              {"bundleUrl", "https://code.test/o/r/releases/download/v1/demo.obxapp"}}; 
}

TEST(MicroAppCatalogEntry, ParsesAndRefusesInOrder) {
  // Passing the hosts explicitly keeps the test independent of whatever is configured.
  const BundleHosts hosts{"code.test", "objects.usercontent.test", "api.code.test"};
  const auto e = parseMicroAppCatalogEntry(validCatalogEntry(), hosts);
  EXPECT_EQ(e.publisherKeyDid, "did:key:z6MkTestPublisher");
  EXPECT_EQ(e.signPubJwk["ext"], true);
  // The first case is an array and stands in for the whole entry. The others are patches laid over
  // a valid entry.
  const std::vector<std::tuple<const char*, Json, const char*>> cases = {
      {"catalogEntry", Json::array(), "object required"},
      {"name", Json{{"name", ""}}, "non-empty string required"},
      {"publisherKeyDid", Json{{"publisherKeyDid", "did:key:z"}}, "valid did:key Vault Key DID required"},
      {"signPubJwk", Json{{"signPubJwk", {{"kty", ""}}}}, "valid JsonWebKey with kty required"},
      {"catalogSignature", Json{{"catalogSignature", 1}}, "non-empty string required"},
      {"permissions", Json{{"permissions", {"items:*:x"}}}, "unknown permission slug: items:*:x"},
      {"bundleIntegrity", Json{{"bundleIntegrity", "sha384-"}}, "sha384 Subresource Integrity hash required"},
  };
  for (const auto& [field, patch, reason] : cases) {
    Json entry = patch.is_object() ? validCatalogEntry() : patch;
    // update() replaces top-level members outright, so the signPubJwk patch leaves a key with
    // nothing but an empty "kty".
    if (patch.is_object()) entry.update(patch);
    try {
      parseMicroAppCatalogEntry(entry, hosts);
      ADD_FAILURE() << field;
    } catch (const SdkManifestParseError& err) {
      EXPECT_EQ(err.field(), field);
      EXPECT_EQ(err.reason(), reason);
    }
  }
  for (const char* url : {"", "https://code.test/o/r/archive/v1.zip"}) {
    Json entry = validCatalogEntry();
    entry["bundleUrl"] = url;
    try {
      parseMicroAppCatalogEntry(entry, hosts);
      ADD_FAILURE() << url;
    } catch (const SdkManifestParseError& err) {
      EXPECT_EQ(err.field(), "bundleUrl");
      // `*url` is the first character, and it is zero only for the empty URL. That one must get
      // the reason for a missing value, the other the reason that describes the allowed form.
      EXPECT_NE(err.reason().find(*url ? "/releases/download/" : "non-empty HTTPS"), std::string::npos) << err.reason();
    }
  }
}

TEST(MicroAppSigningBytes, IgnoreKeyOrderWhitespaceAndSignature) {
  const Json a = Json::parse(R"({"id":"demo-app","version":"1","sdkVersion":"1","publisher":"did:key:z6MkTestPublisher",
    "permissions":["vault:status"],"entry":{"type":"iframe","path":"index.html","integrity":"sha384-AAAA"},
    "minHostVersion":"1"})");
  // The same manifest with its members in another order, extra spaces, an unknown entry member,
  // untrimmed publisher and a signature. None of these may alter the signed bytes.
  const Json b = Json::parse(R"({ "minHostVersion" : "1", "entry" : { "integrity":"sha384-AAAA", "path":"index.html",
    "type":"iframe", "x": 1 }, "permissions":[ "vault:status" ], "publisher":"  did:key:z6MkTestPublisher",
    "sdkVersion":"1", "version":"1", "id":"demo-app", "signature": "c2ln" })");
  const Bytes bytes = manifestSigningBytes(parseMicroAppManifest(a));
  EXPECT_EQ(bytes, manifestSigningBytes(parseMicroAppManifest(b)));
  // Pins the exact text, with keys sorted at every level and no spaces. If this literal has to
  // change, signatures made over the former text stop verifying.
  EXPECT_EQ(testing::text(bytes),
            R"({"entry":{"integrity":"sha384-AAAA","path":"index.html","type":"iframe"},"id":"demo-app",)"
            R"("minHostVersion":"1","permissions":["vault:status"],"publisher":"did:key:z6MkTestPublisher",)"
            R"("sdkVersion":"1","version":"1"})");
  // Only the web host is needed for this URL; the other two may stay blank.
  const auto entry = parseMicroAppCatalogEntry(validCatalogEntry(), {"code.test", "", ""});
  const std::string catalog = testing::text(catalogEntrySigningBytes(entry));
  EXPECT_EQ(catalog.find("catalogSignature"), std::string::npos);
  // The nested key is sorted as well, and it keeps "ext", so the signature covers every member the
  // publisher supplied.
  EXPECT_NE(catalog.find(R"("signPubJwk":{"crv":"Ed25519","ext":true,"kty":"OKP","x":"abc"})"), std::string::npos);
}

// The canonical writer against JavaScript itself: keys sorted by Object.keys(x).sort() (UTF-16 code
// units: U+1F600 sorts before U+FF61, while their UTF-8 bytes sort the other way) and JSON.stringify's
// escapes and number forms.
TEST(MicroAppSigningBytes, MatchJavaScriptStringify) {
  // The numbers sit where JavaScript's output is easily missed: 1e21 is the first power of ten it
  // writes with an exponent, and -0.0 comes out as 0. The keys include an empty one and a capital,
  // which sorts before the small letters.
  const Json value = Json::parse(R"({"\uff61":1,"\ud83d\ude00":2,"b":[1e21,1.5e-7,0.1,-0.0,123456789012,1e300,2.5],
    "a":{"z":"\u0001\u001f\t\n\"\\/\u2028\u00e9","y":null,"x":true},"":false,"B":[]})");
  testing::ScratchDir dir;
  // dump() is not the canonical writer, so Node gets its input without going through the code
  // under test.
  testing::writeFile(dir / "in.json", value.dump());
  // JSON.stringify writes ordinary keys in the order they were added, so rebuilding each object in
  // sorted order is enough. Keys that look like integers would be moved to the front by
  // JavaScript, and the sample has none.
  const std::string script =
      "const fs=require('fs');const sortDeep=(v)=>Array.isArray(v)?v.map(sortDeep):(v&&typeof v==='object')?"
      "Object.keys(v).sort().reduce((o,k)=>(o[k]=sortDeep(v[k]),o),{}):v;"
      "process.stdout.write(JSON.stringify(sortDeep(JSON.parse(fs.readFileSync(process.argv[2],'utf8')))));";
  testing::writeFile(dir / "c.js", script);
  const std::string expected = testing::run("node " + (dir / "c.js") + " " + (dir / "in.json"));
  EXPECT_EQ(canonicalJsonText(value), expected);
  // Shows that the sample really tells the two orders apart: by UTF-16 the first unit 0xD83D is
  // below 0xFF61, while by UTF-8 the first byte 0xF0 is above 0xEF.
  EXPECT_LT(expected.find("\xF0\x9F\x98\x80"), expected.find("\xEF\xBD\xA1"));
}

}  // namespace
}  // namespace obx::core::microapps
