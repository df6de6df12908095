/*
 * Checks the depth limit at its exact edge for text and for values, and holds the two fast paths
 * to the library they stand in for. Tables of inputs run through parseBoundedJson and
 * dumpJsonCompact, and the flat-object and compact-dump tests compare each outcome with nlohmann's
 * own parse or dump. A change to either fast path must keep those results equal, including number
 * types and failures.
 */
#include "core/util/bounded_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace obx::util {
namespace {

// Builds text whose depth equals `depth`: 2 gives "[[]]", or {"a":{"a":0}} when the opener is
// {"a": and the closer is }.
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
  // In the fourth case the string holds one escaped backslash, so the next quote ends it and the
  // brackets after it count, giving 2. In "]]]][" the unmatched closers leave the depth at 0
  // rather than below it, so the last bracket gives 1.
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
  // The texts with a NUL byte need their length given (11 and 6), or the string would end at that
  // byte. The million-level texts would risk a stack overflow in recursive code, so they must be
  // refused by the scan alone.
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
      // A failed parse hands back null, never the library's discarded value.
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
  // Parsed with the library directly, since parseBoundedJson would refuse it. It is 296 levels
  // deep, but the count below stops at 257, one past the limit.
  const nlohmann::json deeper = nlohmann::json::parse(nested(kJsonMaxDepth + 40, "{\"a\":", "}"));
  EXPECT_EQ(jsonValueDepth(within), kJsonMaxDepth);
  EXPECT_EQ(jsonValueDepth(deeper), kJsonMaxDepth + 1);
  // The object is level 1, and the arrays starting with 1, 2 and 3 are levels 2, 3 and 4.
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

// The scan that reads flat objects gives what the full parser gives, for every text, and hands
// everything it does not take (escapes, other numbers, nesting, faults) to the full parser.
TEST(BoundedJson, FlatObjectsParseToWhatTheFullParserGives) {
  // Three MiB of plain bytes, so the scan runs through many whole blocks of 32 before it reaches
  // the closing quote.
  const std::string big(3u << 20, 'A');
  // The numbers straddle the scan's limit: 18 nines are read by it, while 19 nines go to the full
  // parser. 18446744073709551616 is one more than 64 unsigned bits hold, so the library reads it
  // as a floating-point number.
  const std::vector<std::string> texts = {
      "{}", " { } ", "{\"a\":1}", "{\"a\" : \"b\" , \"c\":0}\n", "{\"a\":1,\"a\":2}", "{\"t\":true,\"f\":false,\"n\":null}",
      "{\"v\":1,\"seq\":999999999999999999}", "{\"seq\":9999999999999999999}", "{\"seq\":18446744073709551616}",
      "{\"n\":-1}", "{\"n\":-0}", "{\"n\":1.5}", "{\"n\":1e3}", "{\"n\":01}", "{\"n\":0}", "{\"s\":\"a\\\"b\"}",
      "{\"s\":\"\\u00e9\"}", "{\"s\":\"\xc3\xa9\"}", "{\"s\":\"\xff\"}", "{\"s\":\"tab\there\"}", "{\"s\":\"\x7f\"}",
      "{\"o\":{\"a\":1}}", "{\"o\":[1,2]}", "{\"a\":1,}", "{\"a\":1", "{\"a\" 1}", "{a:1}", "{\"a\":truex}",
      "{\"a\":tru}", "{\"a\":1} x", "{\"a\":1}{}", "[1,2]", "\"text\"", "", "   ", "{\"a\":\"" + big + "\"}",
      "{\"ciphertext\":\"" + big + "\",\"seq\":2,\"version\":1}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    const JsonParse ours = parseBoundedJson(text);
    const nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
    if (theirs.is_discarded()) {
      EXPECT_FALSE(ours);
      continue;
    }
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours.value, theirs);
    // Equality in the library ignores the kind of number (1 equals 1.0), so the types are compared
    // separately, here and for each member.
    EXPECT_EQ(ours.value.type(), theirs.type());
    if (ours.value.is_object())
      for (auto it = theirs.begin(); it != theirs.end(); ++it) EXPECT_EQ(ours.value.at(it.key()).type(), it.value().type()) << it.key();
  }
  // Depth 0 allows no object at all, flat or not.
  EXPECT_EQ(parseBoundedJson("{\"a\":1}", 0).fault, JsonFault::too_deep);
}

TEST(BoundedJson, CompactDumpWritesWhatDumpWrites) {
  // Covers both ways of writing a string: plain ones are copied whole, while those with quotes,
  // control characters, "\x7f" or non-ASCII bytes go through dump(). 18446744073709551615 is the
  // largest unsigned 64-bit value.
  const std::vector<nlohmann::json> values = {
      nullptr, true, 7, -7, 18446744073709551615ull, 1.5, "plain", "quote \" and backslash \\", "tab\tand\nline",
      "\xc3\xa9t\xc3\xa9", "\x7f", nlohmann::json::object(), nlohmann::json::array(),
      {{"b", 1}, {"a", {1, "two", nullptr, {{"deep", std::string(1u << 20, 'Z')}}}}, {"", ""}},
      {{"ciphertext", std::string(3u << 20, 'A')}, {"seq", 2}, {"version", 1}, {"direction", "pull"}},
  };
  for (const auto& value : values) EXPECT_EQ(dumpJsonCompact(value), value.dump()) << value.dump().substr(0, 60);
  // The byte is not plain, so the string goes to dump(), which throws on invalid UTF-8, and the
  // exception must reach the caller.
  EXPECT_THROW(dumpJsonCompact(nlohmann::json("\xff")), nlohmann::json::exception);
}

}  // namespace
}  // namespace obx::util
