// Small helpers the program sources share (one definition for the unity build).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/programs/program_values.h"
#include "core/util/error.h"

namespace obx::core::programs::support {

template <typename T>
nlohmann::json orNull(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

[[noreturn]] inline void refuse(const char* code, const std::string& message) { throw Error(code, message); }

// White space trimmed from both ends.
inline std::string trimText(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(begin, end - begin + 1));
}

// The title of a pass: its external reference, else the capitalised kind.
inline std::string passTitle(const std::optional<std::string>& externalRef, std::string_view kind) {
  return externalRef && !externalRef->empty() ? *externalRef : capitalizedProgramKind(kind);
}

inline bool hasScope(const std::vector<std::string>& scopes, std::string_view scope) {
  for (const auto& s : scopes) {
    if (s == scope) return true;
  }
  return false;
}

}  // namespace obx::core::programs::support
