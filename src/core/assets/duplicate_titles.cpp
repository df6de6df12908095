#include "core/assets/duplicate_titles.h"

#include <cctype>

namespace obx::core::assets {

std::string normalizeDuplicateTitle(std::string_view title) {
  std::string out;
  bool pendingSpace = false;
  for (const char c : title) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace obx::core::assets
