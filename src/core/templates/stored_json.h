// Small readers shared by the template tables' rows: JSON text columns and the optional texts that
// read back as null when empty.
#pragma once

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace obx::core::templates {

inline std::optional<nlohmann::json> parseJsonText(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

inline bool isBlankString(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// An empty or missing text reads as null.
inline nlohmann::json textOrNull(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  return *text;
}

// A member that is a non-empty text, as an optional (null, missing and "" become nothing).
inline std::optional<std::string> optionalText(const nlohmann::json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
  auto text = object[key].get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace obx::core::templates
