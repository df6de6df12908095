// Small pieces the contact and connection stores share: reading optional texts, trimming, bound
// filter fragments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/sql/sql_value.h"

namespace obx::core::contacts {

// SQL after "WHERE 1=1": each part begins with " AND"; params in placeholder order.
struct FilterSql {
  std::string sql;
  nlohmann::json params = nlohmann::json::array();
};

// Adds a condition fragment (with or without its leading "AND") and its parameters.
inline void appendFragment(FilterSql& where, std::string_view fragment, const nlohmann::json& params) {
  const std::size_t start = fragment.find_first_not_of(' ');
  if (start == std::string_view::npos) return;
  fragment.remove_prefix(start);
  where.sql += fragment.rfind("AND ", 0) == 0 ? " " : " AND ";
  where.sql += fragment;
  for (const auto& p : params) where.params.push_back(p);
}

inline std::string trimText(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

inline std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// A TEXT cell that holds something; NULL and the empty text read as nothing.
inline std::optional<std::string> nonEmptyText(const platform::SqlRow& row, std::size_t column) {
  const auto text = row.text(column);
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

template <typename T>
nlohmann::json optionalJson(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace obx::core::contacts
