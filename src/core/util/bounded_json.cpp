#include "core/util/bounded_json.h"

#include <vector>

#include <fmt/format.h>

namespace obx::util {

std::string_view jsonFaultCode(JsonFault fault) {
  return fault == JsonFault::too_deep ? "json_too_deep" : "json_invalid";
}

std::string jsonFaultText(JsonFault fault, std::size_t maxDepth) {
  if (fault == JsonFault::too_deep) return fmt::format("JSON nested deeper than {} levels", maxDepth);
  return "not valid JSON";
}

std::size_t jsonTextDepth(std::string_view text, std::size_t stopAfter) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character never ends the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stopAfter) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

std::size_t jsonValueDepth(const nlohmann::json& value, std::size_t stopAfter) {
  struct Pending {
    const nlohmann::json* value;
    std::size_t depth;
  };
  std::vector<Pending> pending{{&value, 0}};
  std::size_t deepest = 0;
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    if (!next.value->is_structured()) continue;
    const std::size_t depth = next.depth + 1;
    if (depth > deepest) {
      deepest = depth;
      if (deepest > stopAfter) return deepest;
    }
    for (const auto& child : *next.value) {
      if (child.is_structured()) pending.push_back({&child, depth});
    }
  }
  return deepest;
}

JsonParse parseBoundedJson(std::string_view text, std::size_t maxDepth) {
  JsonParse out;
  if (jsonTextDepth(text, maxDepth) > maxDepth) {
    out.fault = JsonFault::too_deep;
    return out;
  }
  // nlohmann's reader stops at a NUL byte as if the text ended there; JSON never holds one raw.
  if (text.find('\0') == std::string_view::npos) {
    out.value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  } else {
    out.value = nlohmann::json::value_t::discarded;
  }
  if (out.value.is_discarded()) {
    out.value = nullptr;
    out.fault = JsonFault::invalid;
  }
  return out;
}

Result<std::string> dumpBoundedJson(const nlohmann::json& value, int indent, std::size_t maxDepth) {
  if (jsonValueDepth(value, maxDepth) > maxDepth) return fail(jsonFaultText(JsonFault::too_deep, maxDepth));
  return value.dump(indent);
}

}  // namespace obx::util
