/*
 * Checks the argument readers against a table of payloads, comparing each outcome with its exact
 * text. A row pairs a payload with a closure that calls one reader for a fixed key, and render
 * folds a value, an absence or an error into one string, so a single comparison serves all rows.
 * The error texts are compared whole, so a change of wording in the readers has to be made here
 * too.
 */
#include "platform/command.h"

#include <gtest/gtest.h>

#include <functional>

namespace obx::platform {
namespace {

// Reads one argument and renders the outcome as text: the value's JSON, "<none>", or "error: ...".
using Reader = std::function<std::string(const Args&)>;

// Dumping as JSON keeps the type visible: the text "1" renders with quotes and the number 1
// without, so a reader that returned the wrong type would not match.
template <typename T>
std::string render(const Result<T>& result) {
  if (!result) return "error: " + result.error();
  return Json(result.value()).dump();
}

// Both templates fit an optional result, and overload resolution picks this more specialized one.
// The marker for no value has no quotes, so it can't be confused with a string of the same
// letters, which dump would quote.
template <typename T>
std::string render(const Result<std::optional<T>>& result) {
  if (!result) return "error: " + result.error();
  return result.value() ? Json(*result.value()).dump() : "<none>";
}

// The payload is held by value because Args keeps only a pointer to it; the row must outlive the
// reader built on it.
struct ArgCase {
  const char* name;
  Payload payload;
  Reader read;
  std::string expected;
};

TEST(Args, ReadsByKeyWithTheBridgeErrorTexts) {
  // The key is fixed in each closure, so a row's payload has to use the same key unless the row is
  // about a missing one.
  const Reader text = [](const Args& a) { return render(a.text("path")); };
  const Reader txId = [](const Args& a) { return render(a.u64("txId")); };
  const Reader port = [](const Args& a) { return render(a.optionalPort("port")); };
  const Reader pairing = [](const Args& a) { return render(a.optionalText("pairingCode")); };
  const Reader enabled = [](const Args& a) { return render(a.boolean("enabled")); };
  const Reader values = [](const Args& a) { return render(a.list("values")); };
  const Reader extensions = [](const Args& a) { return render(a.textList("extensions")); };
  const std::string prefix = "error: invalid args ";

  // A braced list becomes a JSON object only if each element is a pair starting with a string;
  // {"a", 2} as a value therefore stays an array. The literal 7 is stored as signed and
  // 18446744073709551615 as unsigned, so the two rows take different branches of the u64
  // conversion. For ports, 65535 is the last value accepted.
  const std::vector<ArgCase> cases = {
      {"text", Json{{"path", "/a"}}, text, "\"/a\""},
      {"extra keys are ignored", Json{{"path", "/a"}, {"other", 1}}, text, "\"/a\""},
      {"missing key", Json::object(), text,
       prefix + "`path` for command `cmd`: command cmd missing required key path"},
      {"arguments not an object read as missing", Json::array({1}), text,
       prefix + "`path` for command `cmd`: command cmd missing required key path"},
      {"null for a required key", Json{{"path", nullptr}}, text,
       prefix + "`path` for command `cmd`: invalid type: null, expected a string"},
      {"number for a text", Json{{"path", 5}}, text,
       prefix + "`path` for command `cmd`: invalid type: integer `5`, expected a string"},
      {"raw bytes", RawBytes{"\x01\x02"}, text,
       prefix + "`path` for command `cmd`: command cmd expected a value for key path but the IPC call used a "
                "bytes payload"},
      {"unsigned", Json{{"txId", 7}}, txId, "7"},
      {"largest unsigned", Json{{"txId", 18446744073709551615ull}}, txId, "18446744073709551615"},
      {"negative for unsigned", Json{{"txId", -1}}, txId,
       prefix + "`txId` for command `cmd`: invalid value: integer `-1`, expected u64"},
      {"float for unsigned", Json{{"txId", 1.5}}, txId,
       prefix + "`txId` for command `cmd`: invalid type: floating point `1.5`, expected u64"},
      {"text for unsigned", Json{{"txId", "1"}}, txId,
       prefix + "`txId` for command `cmd`: invalid type: string \"1\", expected u64"},
      {"port absent", Json::object(), port, "<none>"},
      {"port null", Json{{"port", nullptr}}, port, "<none>"},
      {"port 65535", Json{{"port", 65535}}, port, "65535"},
      {"port above 65535", Json{{"port", 70000}}, port,
       prefix + "`port` for command `cmd`: invalid value: integer `70000`, expected u16"},
      {"optional text null", Json{{"pairingCode", nullptr}}, pairing, "<none>"},
      {"optional text wrong type", Json{{"pairingCode", false}}, pairing,
       prefix + "`pairingCode` for command `cmd`: invalid type: boolean `false`, expected a string"},
      {"optional over raw bytes", RawBytes{""}, pairing,
       prefix + "`pairingCode` for command `cmd`: command cmd expected a value for key pairingCode but the IPC "
                "call used a bytes payload"},
      {"boolean", Json{{"enabled", true}}, enabled, "true"},
      {"text for boolean", Json{{"enabled", "true"}}, enabled,
       prefix + "`enabled` for command `cmd`: invalid type: string \"true\", expected a boolean"},
      {"list", Json{{"values", {1, "a", nullptr}}}, values, "[1,\"a\",null]"},
      {"non-list for list", Json{{"values", Json::object()}}, values,
       prefix + "`values` for command `cmd`: invalid type: map, expected a sequence"},
      {"missing list", Json::object(), values,
       prefix + "`values` for command `cmd`: command cmd missing required key values"},
      {"list of texts", Json{{"extensions", {"obxbackup"}}}, extensions, "[\"obxbackup\"]"},
      {"list with a non-text", Json{{"extensions", {"a", 2}}}, extensions,
       prefix + "`extensions` for command `cmd`: invalid type: integer `2`, expected a string"},
  };
  for (const ArgCase& c : cases) {
    const Args args("cmd", c.payload);
    // A failed expectation does not stop the loop, so the remaining rows still run, and the
    // appended name tells which row failed.
    EXPECT_EQ(c.read(args), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace obx::platform
