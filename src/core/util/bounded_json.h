// The one way outside JSON text becomes a value, and stored values become text again.
//
// nlohmann::json copies, compares and writes values recursively, so a value nested deeply enough
// overflows the stack wherever it is next copied or written. Text from outside (bridge bodies, page
// messages, store files, peers) is therefore measured before it is parsed, by a scan that counts '['
// and '{' outside strings without recursing, and refused past kJsonMaxDepth levels. Values built by
// our own code stay shallow; values written to disk are measured again (iteratively) before dump.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/util/result.h"

namespace obx::util {

// Deepest nesting that outside JSON may have: `[]` and `{}` are depth 1, a scalar depth 0.
inline constexpr std::size_t kJsonMaxDepth = 256;

enum class JsonFault { invalid, too_deep };

// The stable code and English text of a fault, for callers that report it.
std::string_view jsonFaultCode(JsonFault fault);
std::string jsonFaultText(JsonFault fault, std::size_t maxDepth = kJsonMaxDepth);

struct JsonParse {
  nlohmann::json value;
  std::optional<JsonFault> fault;

  explicit operator bool() const { return !fault.has_value(); }
};

// The deepest nesting of '[' and '{' outside strings, counting no further than `stopAfter` + 1. The
// text need not be valid JSON.
std::size_t jsonTextDepth(std::string_view text, std::size_t stopAfter = kJsonMaxDepth);

// The deepest nesting of a value, walked without recursion, counting no further than `stopAfter` + 1.
std::size_t jsonValueDepth(const nlohmann::json& value, std::size_t stopAfter = kJsonMaxDepth);

// Parses outside text: `fault` is too_deep past `maxDepth` levels (nothing is parsed then) and invalid
// when the text is not one JSON value. A flat object of plain strings and small integers (a sealed
// sync envelope of many MiB, most bridge bodies) is read by a scan, to the same value.
JsonParse parseBoundedJson(std::string_view text, std::size_t maxDepth = kJsonMaxDepth);

// value.dump(indent) for a value within `maxDepth` levels, else the too-deep text. Invalid UTF-8 in
// strings is an error as with dump().
Result<std::string> dumpBoundedJson(const nlohmann::json& value, int indent = -1,
                                    std::size_t maxDepth = kJsonMaxDepth);

// value.dump() of a value our own code built (it is not measured), written faster: strings of
// printable ASCII without a quote or a backslash are copied whole rather than escaped byte by byte.
// The same text as dump(), and the same failure on invalid UTF-8.
std::string dumpJsonCompact(const nlohmann::json& value);

}  // namespace obx::util
