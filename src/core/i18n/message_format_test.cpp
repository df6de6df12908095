#include "core/i18n/message_format.h"

#include <gtest/gtest.h>

namespace obx::core::i18n {
namespace {

using nlohmann::json;

struct Case {
  std::string locale;
  std::string text;
  json values;
  std::string expected;
};

TEST(MessageFormatTest, Table) {
  const std::string items = "{count, plural, one {# item} other {# items}}";
  const std::vector<Case> cases = {
      {"en", "{a} and {b}", {{"a", "x"}}, "x and {b}"},
      {"en", "{a} and {a}", {{"a", 3}}, "3 and 3"},
      {"en", "{count} encrypted item", {{"count", 1}}, "1 encrypted item"},
      {"en", "no values {x}", json::object(), "no values {x}"},
      {"en", "not an object {x}", json::array({1}), "not an object {x}"},
      {"en", "{x-y} {x y} {} {x}", {{"x", "v"}}, "{x-y} {x y} {} v"},
      {"en", "{under_score1}", {{"under_score1", "ok"}}, "ok"},
      {"en", "{x}", {{"x", true}}, "true"},
      {"en", "{x}", {{"x", 2.5}}, "2.5"},
      {"en", "{x}", {{"x", 2.0}}, "2"},
      {"en", "{x}", {{"x", -7}}, "-7"},
      {"en", "{x}", {{"x", nullptr}}, "{x}"},
      {"en", "{x}", {{"x", json::object()}}, "{x}"},
      {"en", "{x}", {{"x", "{y}"}, {"y", "no"}}, "{y}"},  // a value is never re-read as a text
      {"en", items, {{"count", 1}}, "1 item"},
      {"en", items, {{"count", 5}}, "5 items"},
      {"en", items, {{"count", 0}}, "0 items"},
      {"en", items, {{"count", "1"}}, "1 item"},
      {"en", items, {{"count", 1.5}}, "1.5 items"},
      {"en", items, {{"other", 1}}, items},  // construct without its value stays as written
      {"en", "Found " + items + " in {name}", {{"count", 2}, {"name", "Home"}}, "Found 2 items in Home"},
      {"fr", items, {{"count", 0}}, "0 item"},  // French classes 0 as "one"
      {"fr", items, {{"count", 2}}, "2 items"},
      {"ja", "{count, plural, one {#件(1)} other {#件}}", {{"count", 1}}, "1件"},
      {"ko", "{count, plural, other {#개}}", {{"count", 1}}, "1개"},
      {"zh-TW", "{count, plural, other {# 個項目}}", {{"count", 1}}, "1 個項目"},
      {"en", "{count, plural, other {# things}}", {{"count", 1}}, "1 things"},  // no "one": other
      {"en", "{count, plural, one {# x}}", {{"count", 2}}, "{count, plural, one {# x}}"},
      {"en", "{count, plural, one {# x} other {# y}", {{"count", 2}}, "{count, plural, one {# x} other {# y}"},
      {"en", "{count, plural,}", {{"count", 2}}, "{count, plural,}"},
      {"en", "{count, plural, one {{name} has # item} other {{name} has # items}}",
       {{"count", 3}, {"name", "Ana"}}, "Ana has 3 items"},
      {"de", "{ count , plural , one {# Wort} other {# Wörter} }", {{"count", 12}}, "12 Wörter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatMessage(c.text, c.values, c.locale), c.expected)
        << c.locale << " '" << c.text << "' with " << c.values.dump();
  }
}

TEST(MessageFormatTest, PluralCategoriesFollowTheLanguage) {
  EXPECT_EQ(pluralCategory("en", 1), "one");
  EXPECT_EQ(pluralCategory("en", 2), "other");
  EXPECT_EQ(pluralCategory("fr", 1.5), "one");
  EXPECT_EQ(pluralCategory("ja", 1), "other");
  EXPECT_EQ(pluralCategory("zh-CN", 1), "other");
  EXPECT_EQ(pluralCategory("ko", 1), "other");
  EXPECT_EQ(pluralCategory("de", 1), "one");
  EXPECT_EQ(pluralCategory("es", 1000000), "many");
}

}  // namespace
}  // namespace obx::core::i18n
