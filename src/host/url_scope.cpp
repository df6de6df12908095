/*
 * Refuses a URL unless it passes a syntax check and then the pattern lists. checkUrlScope folds
 * the scheme in its own copy and runs globMatch on that copy, while the refusal quotes the URL as
 * given. Patterns are compared as written, so one with capitals in its scheme matches nothing.
 */
#include "host/url_scope.h"

#include <fmt/format.h>

namespace obx::host {

namespace {

// Only the latest '*' is remembered; on a mismatch it takes in one more character and matching
// restarts behind it. "a*bc" on "abbc" fails at the second b, restarts from index 2 and succeeds.
bool globMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

Result<void> checkUrlScope(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                           std::string_view url) {
  const std::string refused = fmt::format("Not allowed to open url {}", url);
  // Unsigned, since UTF-8 bytes in a signed char would be negative and fall under <= 0x20.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return fail(refused);
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail(refused);
  std::string normalised(url);
  for (std::size_t i = 0; i < colon; ++i) {
    char& c = normalised[i];
    const bool schemeChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!schemeChar) return fail(refused);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Deny goes first so that it overrides allow; an empty allow list refuses every URL.
  for (const std::string& pattern : deny) {
    if (globMatch(pattern, normalised)) return fail(refused);
  }
  for (const std::string& pattern : allow) {
    if (globMatch(pattern, normalised)) return {};
  }
  return fail(refused);
}

}  // namespace obx::host
