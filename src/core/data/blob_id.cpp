/*
 * Decides whether a string is a well-formed blob id by splitting it at the first dot and checking
 * the UUID before it and the digits after it.
 */
#include "core/data/blob_id.h"

#include <cctype>
#include <cstddef>

namespace obx::core::data {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool isUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!isHex(s[i])) {
      return false;
    }
  }
  // Index 14 is the version digit and index 19 the variant digit.
  if (s[14] < '1' || s[14] > '5') return false;
  const char variant = static_cast<char>(std::tolower(static_cast<unsigned char>(s[19])));
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

}  // namespace

bool isSafeBlobId(std::string_view id) {
  const std::size_t dot = id.find('.');
  // Without a dot, find returns npos and substr takes the whole string.
  if (!isUuid(id.substr(0, dot))) return false;
  if (dot == std::string_view::npos) return true;
  std::string_view chunk = id.substr(dot + 1);
  if (chunk.empty()) return false;
  for (char c : chunk) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace obx::core::data
