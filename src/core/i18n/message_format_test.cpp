/*
 * Checks message formatting against a table of cases read from disk, then covers in code the value
 * kinds that count as missing and the plural categories of several languages.
 */
#include "core/i18n/message_format.h"

#include <fstream>

#include <gtest/gtest.h>

namespace obx::core::i18n {
namespace {

using nlohmann::json;

// The table shared with the interface's runtime, so both put values into texts the same way.
TEST(MessageFormatTest, SharedCases) {
  std::ifstream in(std::string(OBX_SOURCE_DIR) + "/src/core/i18n/testdata/format_cases.json");
  ASSERT_TRUE(in);
  const json cases = json::parse(in);
  // Without this check an empty table would let the loop pass with nothing tested.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    EXPECT_EQ(formatMessage(c.at("text").get<std::string>(), c.at("values"), c.at("locale").get<std::string>()),
              c.at("expected").get<std::string>())
        << c.dump();
  }
}

TEST(MessageFormatTest, ValuesThatAreNotAnObjectOrNotScalarAreIgnored) {
  EXPECT_EQ(formatMessage("not an object {x}", json::array({1}), "en"), "not an object {x}");
  EXPECT_EQ(formatMessage("{x}", {{"x", nullptr}}, "en"), "{x}");
  EXPECT_EQ(formatMessage("{x}", {{"x", json::object()}}, "en"), "{x}");
  // A float that holds a whole number is shown without its fraction.
  EXPECT_EQ(formatMessage("{x}", {{"x", 2.0}}, "en"), "2");
}

TEST(MessageFormatTest, PluralCategoriesFollowTheLanguage) {
  EXPECT_EQ(pluralCategory("en", 1), "one");
  EXPECT_EQ(pluralCategory("en", 2), "other");
  // French uses "one" for every number whose integer part is 0 or 1, so 1.5 still counts as
  // singular.
  EXPECT_EQ(pluralCategory("fr", 1.5), "one");
  EXPECT_EQ(pluralCategory("ja", 1), "other");
  EXPECT_EQ(pluralCategory("zh-CN", 1), "other");
  EXPECT_EQ(pluralCategory("ko", 1), "other");
  EXPECT_EQ(pluralCategory("de", 1), "one");
  // Spanish has a separate category for exact millions.
  EXPECT_EQ(pluralCategory("es", 1000000), "many");
}

}  // namespace
}  // namespace obx::core::i18n
