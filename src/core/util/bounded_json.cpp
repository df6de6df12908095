#include "core/util/bounded_json.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace obx::util {

namespace {

// Printable ASCII other than the quote and the backslash: what a JSON string holds as it is, and
// what dump() writes as it is. Long strings (Base64 payloads of many MiB) are made of these.
inline bool plainByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// The length of the run of plain bytes from `from`. Blocks of 32 are checked without a branch per
// byte (so that the compiler can use vector instructions), the rest byte by byte.
std::size_t plainRun(std::string_view text, std::size_t from) {
  constexpr std::size_t kBlock = 32;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = from;
  while (i + kBlock <= text.size()) {
    bool bad = false;
    for (std::size_t k = 0; k < kBlock; ++k) bad |= !plainByte(bytes[i + k]);
    if (bad) break;
    i += kBlock;
  }
  while (i < text.size() && plainByte(bytes[i])) ++i;
  return i - from;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A JSON object whose members are plain strings, unsigned integers of at most 18 digits, true, false
// or null, read at the speed of a scan. Nothing (and the caller parses in full) for anything else:
// escapes, other bytes in strings, other numbers, nested values, any fault. What it reads is the
// value nlohmann::json::parse gives for the same text (a repeated key: the last one holds).
std::optional<nlohmann::json> parseFlatObject(std::string_view text) {
  std::size_t i = 0;
  const auto skipSpace = [&] {
    while (i < text.size() && isJsonSpace(text[i])) ++i;
  };
  const auto delimiterFollows = [&] {
    return i == text.size() || isJsonSpace(text[i]) || text[i] == ',' || text[i] == '}';
  };
  const auto plainString = [&]() -> std::optional<std::string_view> {
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    const std::size_t start = ++i;
    i += plainRun(text, start);
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    return text.substr(start, i++ - start);
  };
  skipSpace();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  nlohmann::json object = nlohmann::json::object();
  skipSpace();
  if (i < text.size() && text[i] == '}') {
    ++i;
  } else {
    for (;;) {
      skipSpace();
      const auto key = plainString();
      if (!key) return std::nullopt;
      skipSpace();
      if (i >= text.size() || text[i] != ':') return std::nullopt;
      ++i;
      skipSpace();
      if (i >= text.size()) return std::nullopt;
      nlohmann::json value;
      const char c = text[i];
      if (c == '"') {
        const auto member = plainString();
        if (!member) return std::nullopt;
        value = std::string(*member);
      } else if (c >= '0' && c <= '9') {
        const std::size_t start = i;
        std::uint64_t number = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') number = number * 10 + (text[i++] - '0');
        const std::size_t digits = i - start;
        if (digits > 18 || (c == '0' && digits > 1) || !delimiterFollows()) return std::nullopt;
        value = number;
      } else {
        bool matched = false;
        for (const auto& [word, literal] : {std::pair<std::string_view, nlohmann::json>{"true", true},
                                            {"false", false},
                                            {"null", nullptr}}) {
          if (text.substr(i, word.size()) == word) {
            i += word.size();
            value = literal;
            matched = true;
            break;
          }
        }
        if (!matched || !delimiterFollows()) return std::nullopt;
      }
      object[std::string(*key)] = std::move(value);
      skipSpace();
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < text.size() && text[i] == '}') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skipSpace();
  if (i != text.size()) return std::nullopt;
  return object;
}

void appendString(std::string& out, const std::string& text) {
  if (plainRun(text, 0) == text.size()) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += nlohmann::json(text).dump();
  }
}

// About the length of the compact text (exact for plain strings), so that the text is allocated once:
// growing a text of many MiB copies it and touches fresh pages each time.
std::size_t compactSizeHint(const nlohmann::json& value) {
  if (value.is_object()) {
    std::size_t size = 2;
    for (auto it = value.begin(); it != value.end(); ++it) size += it.key().size() + 4 + compactSizeHint(it.value());
    return size;
  }
  if (value.is_array()) {
    std::size_t size = 2;
    for (const auto& element : value) size += 1 + compactSizeHint(element);
    return size;
  }
  if (value.is_string()) return value.get_ref<const std::string&>().size() + 2;
  return 24;
}

void appendCompact(std::string& out, const nlohmann::json& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ',';
      first = false;
      appendString(out, it.key());
      out += ':';
      appendCompact(out, it.value());
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      appendCompact(out, element);
    }
    out += ']';
  } else if (value.is_string()) {
    appendString(out, value.get_ref<const std::string&>());
  } else {
    out += value.dump();
  }
}

}  // namespace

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
  if (maxDepth >= 1) {
    if (auto flat = parseFlatObject(text)) {
      out.value = std::move(*flat);
      return out;
    }
  }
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

std::string dumpJsonCompact(const nlohmann::json& value) {
  std::string out;
  out.reserve(compactSizeHint(value));
  appendCompact(out, value);
  return out;
}

}  // namespace obx::util
