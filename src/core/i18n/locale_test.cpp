/*
 * Checks the mapping from platform tags to supported codes, the detection order, the handling of a
 * stored choice and the language table itself. The functions under test keep no state, so the
 * tests are independent of one another.
 */
#include "core/i18n/locale.h"

#include <gtest/gtest.h>

namespace obx::core::i18n {
namespace {

// An empty expected value stands for "no supported language", since the loop turns a missing
// result into an empty string.
TEST(LocaleTest, MapsPlatformTags) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en-US", "en"},     {"  EN-gb ", "en"},  {"ja", "ja"},        {"ja-JP", "ja"},
      {"de-AT", "de"},     {"fr-CA", "fr"},     {"es-419", "es"},    {"ko-KR", "ko"},
      {"zh-TW", "zh-TW"},  {"zh-tw", "zh-TW"},  {"zh-Hant", "zh-TW"}, {"zh-Hant-HK", "zh-TW"},
      {"zh-CN", "zh-CN"},  {"zh-Hans-SG", "zh-CN"}, {"zh", ""},       {"zh-HK", ""},
      {"", ""},            {"   ", ""},         {"pt-BR", ""},       {"kok", ""},
      {"frr", ""},         {"de_DE", "de"},
  };
  for (const auto& [tag, expected] : cases) {
    EXPECT_EQ(localeFromTag(tag).value_or(""), expected) << "tag '" << tag << "'";
  }
}

// Tags that map to nothing are skipped rather than ending the search: "zh-HK" is passed over and
// "fr-CA" gives "fr".
TEST(LocaleTest, DetectsTheFirstSupportedPreferredLanguage) {
  EXPECT_EQ(detectLocale({"zh-HK", "fr-CA"}), "fr");
  EXPECT_EQ(detectLocale({"pt-BR", "it"}), "en");
  EXPECT_EQ(detectLocale({}), "en");
  EXPECT_EQ(detectLocale({"zh", "ko-KR", "ja"}), "ko");
}

TEST(LocaleTest, StoredChoiceWinsOnlyWhenSupported) {
  EXPECT_EQ(chooseStartLocale("de", {"ja"}), "de");
  EXPECT_EQ(chooseStartLocale("", {"ja"}), "ja");
  EXPECT_EQ(chooseStartLocale("xx", {"ja"}), "ja");
  EXPECT_EQ(chooseStartLocale("zh-tw", {}), "en");  // codes are exact
  EXPECT_EQ(chooseStartLocale(std::nullopt, {"zh-Hans"}), "zh-CN");
}

TEST(LocaleTest, KnowsTheEightLanguages) {
  for (std::string_view code : {"en", "ja", "de", "fr", "es", "ko", "zh-TW", "zh-CN"}) {
    EXPECT_TRUE(isSupportedLocale(code)) << code;
  }
  // Lookup by code does no trimming or case folding, so "EN" fails here although localeFromTag
  // would accept it as a tag.
  for (std::string_view code : {"", "EN", "zh", "zh-HK", "pt"}) EXPECT_FALSE(isSupportedLocale(code)) << code;
  EXPECT_EQ(localeInfo("zh-TW")->pageLanguage, "zh-Hant");
  EXPECT_EQ(localeInfo("zh-CN")->pageLanguage, "zh-Hans");
  EXPECT_EQ(kLocales.front().code, "en");
}

}  // namespace
}  // namespace obx::core::i18n
