#include "core/util/bounded_json.h"

#include <gtest/gtest.h>

namespace obx::util {
namespace {

std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + 1);
  for (std::size_t i = 0; i < depth; ++i) text += open;
  if (open != "[") text += "0";  // an object's member needs a value
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(BoundedJson, TextDepthCountsOnlyStructureOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  const std::vector<Case> cases = {
      {"1", 0},
      {"\"[[[{{{\"", 0},
      {R"("a \"[[" )", 0},
      {R"("\\" [[]])", 2},
      {"[]", 1},
      {R"({"a":[{"b":[]}],"c":{}})", 4},
      {"[][][]", 1},
      {"]]]][", 1},
      {nested(256), 256},
      {nested(300, "{\"k\":", "}"), 257},  // counting stops past the limit
  };
  for (const Case& c : cases) EXPECT_EQ(jsonTextDepth(c.text), c.depth) << c.text.substr(0, 40);
}

TEST(BoundedJson, ParseRefusesDeepTextBeforeParsingAndKeepsEverythingWithinTheLimit) {
  struct Case {
    std::string text;
    std::optional<JsonFault> fault;
  };
  const std::vector<Case> cases = {
      {nested(kJsonMaxDepth), std::nullopt},
      {nested(kJsonMaxDepth, "{\"a\":", "}"), std::nullopt},
      {nested(kJsonMaxDepth + 1), JsonFault::too_deep},
      {nested(65400), JsonFault::too_deep},
      {nested(1000000), JsonFault::too_deep},
      {nested(1000000, "{\"a\":", "}"), JsonFault::too_deep},
      {std::string(1000000, '['), JsonFault::too_deep},
      {"[1,2", JsonFault::invalid},
      {"", JsonFault::invalid},
      {"{} {}", JsonFault::invalid},
      {"\"[[[[\"", std::nullopt},
      {std::string("20\0{\"a\":[]}", 11), JsonFault::invalid},
      {std::string("[\"a\0\"]", 6), JsonFault::invalid},
  };
  for (const Case& c : cases) {
    JsonParse parsed = parseBoundedJson(c.text);
    EXPECT_EQ(parsed.fault, c.fault) << c.text.substr(0, 40);
    EXPECT_EQ(static_cast<bool>(parsed), !c.fault.has_value());
    if (!parsed) {
      EXPECT_TRUE(parsed.value.is_null());
    }
  }
  // Wide values are not deep.
  std::string wide = "[";
  for (int i = 0; i < 200000; ++i) wide += i == 0 ? "[]" : ",[]";
  wide += "]";
  JsonParse parsed = parseBoundedJson(wide);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed.value.size(), 200000u);
  EXPECT_EQ(jsonValueDepth(parsed.value), 2u);
}

TEST(BoundedJson, DumpRefusesValuesDeeperThanTheLimit) {
  const nlohmann::json within = nlohmann::json::parse(nested(kJsonMaxDepth));
  const nlohmann::json deeper = nlohmann::json::parse(nested(kJsonMaxDepth + 40, "{\"a\":", "}"));
  EXPECT_EQ(jsonValueDepth(within), kJsonMaxDepth);
  EXPECT_EQ(jsonValueDepth(deeper), kJsonMaxDepth + 1);
  EXPECT_EQ(jsonValueDepth(nlohmann::json{{"a", 1}, {"b", {1, {2, {3}}}}}), 4u);
  EXPECT_EQ(jsonValueDepth(nlohmann::json("x")), 0u);

  Result<std::string> dumped = dumpBoundedJson(within);
  ASSERT_TRUE(dumped.ok());
  EXPECT_EQ(dumped.value(), nested(kJsonMaxDepth));
  EXPECT_EQ(dumpBoundedJson(nlohmann::json{{"a", 1}}, 2).value(), "{\n  \"a\": 1\n}");
  Result<std::string> refused = dumpBoundedJson(deeper);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "JSON nested deeper than 256 levels");
  EXPECT_EQ(jsonFaultCode(JsonFault::too_deep), "json_too_deep");
}

}  // namespace
}  // namespace obx::util
