/*
 * Pins what callers can observe of the catalogue steps without any network: hint parsing, route
 * building, DID shortening and the reading of a fetched document. Hint inputs run from a table in
 * which a null field means the value must parse, while a named field is the member the thrown
 * error has to blame. The other tests compare plain return values, so no test relies on state left
 * by another.
 */
#include "core/microapps/catalogue.h"

#include <gtest/gtest.h>

namespace obx::core::microapps {
namespace {

using Json = nlohmann::json;

struct HintCase {
  const char* name;
  Json value;
  const char* field;   // nullptr: parses
  // nullptr leaves the wording open, as in the two id cases, where only the blamed member is
  // compared.
  const char* reason;
};

TEST(MicroAppInstallHint, ParsesStrictlyAndNamesTheFirstFailingMember) {
  const std::string ref256(256, 'r');
  const std::string ref257(257, 'r');
  const std::vector<HintCase> cases = {
      {"minimal", {{"requiredMicroAppId", "notes-app"}}, nullptr, nullptr},
      {"nulls are absent", {{"requiredMicroAppId", "notes-app"}, {"catalogUrl", nullptr}, {"sessionRef", nullptr}}, nullptr, nullptr},
      {"256 characters", {{"requiredMicroAppId", "a"}, {"sessionRef", ref256}}, nullptr, nullptr},
      {"an array", Json::array({"notes-app"}), "hint", "must be an object"},
      {"null", nullptr, "hint", "must be an object"},
      {"upper-case id", {{"requiredMicroAppId", "Notes"}}, "requiredMicroAppId", nullptr},
      {"no id", Json::object(), "requiredMicroAppId", nullptr},
      {"number url", {{"requiredMicroAppId", "a"}, {"catalogUrl", 3}}, "catalogUrl", "must be a string"},
      {"relative url", {{"requiredMicroAppId", "a"}, {"catalogUrl", "/c.json"}}, "catalogUrl", "must be a valid URL"},
      {"http url", {{"requiredMicroAppId", "a"}, {"catalogUrl", "http://c.test/c.json"}}, "catalogUrl", "must use https"},
      {"blank ref", {{"requiredMicroAppId", "a"}, {"sessionRef", "  "}}, "sessionRef", "non-empty string required"},
      {"number ref", {{"requiredMicroAppId", "a"}, {"sessionRef", 5}}, "sessionRef", "non-empty string required"},
      {"257 characters", {{"requiredMicroAppId", "a"}, {"sessionRef", ref257}}, "sessionRef",
       "session ref must be at most 256 characters"},
  };
  for (const auto& c : cases) {
    if (!c.field) {
      EXPECT_NO_THROW(parseMicroAppInstallHint(c.value)) << c.name;
      continue;
    }
    try {
      parseMicroAppInstallHint(c.value);
      // Reached only when nothing was thrown; without it a hint that wrongly parses would pass its
      // case silently.
      ADD_FAILURE() << c.name << " parsed";
    } catch (const SdkManifestParseError& e) {
      EXPECT_EQ(e.field(), c.field) << c.name;
      if (c.reason) {
        EXPECT_EQ(e.reason(), c.reason) << c.name;
      }
    }
  }
  // An upper-case scheme passes the https check, and the address comes back without being
  // normalised.
  const auto kept = parseMicroAppInstallHint({{"requiredMicroAppId", "a"}, {"catalogUrl", "HTTPS://C.test/x"}});
  EXPECT_EQ(kept.catalogUrl, "HTTPS://C.test/x") << "kept as given";
}

TEST(MicroAppCatalogue, RoutesAndShortDids) {
  EXPECT_EQ(microAppRoutePath("notes-app", std::string("abc")), "/apps/notes-app?s=abc");
  EXPECT_EQ(microAppRoutePath("notes-app", std::nullopt), "/apps/notes-app");
  // The space becomes '+', the slash %2F, and the accented letter its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(microAppRoutePath("a", std::string("x y/é")), "/apps/a?s=x+y%2F%C3%A9");
  // 19 characters, within the 20 that are shown whole.
  EXPECT_EQ(shortPublisherDid("did:key:z6MkShort12"), "did:key:z6MkShort12");
  EXPECT_EQ(shortPublisherDid("did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK"), "did:key:z6Mk\u2026ta2doK");
}

TEST(MicroAppCatalogue, DocumentsThatAreNotAListAreOffline) {
  const BundleHosts hosts{"code.test", "", ""};
  EXPECT_FALSE(readMicroAppCatalog(200, "{}", hosts));
  EXPECT_FALSE(readMicroAppCatalog(200, "[", hosts));
  EXPECT_FALSE(readMicroAppCatalog(404, "[]", hosts));
  const auto empty = readMicroAppCatalog(200, "[]", hosts);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The array itself is sound, so the result is an empty list and not "offline"; the number, the
  // null and the object with nothing but an id are each left out.
  const auto skipped = readMicroAppCatalog(200, R"([1, null, {"id":"x"}])", hosts);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
}

}  // namespace
}  // namespace obx::core::microapps
