/*
 * Splits SQL in one pass over the characters, tracking whether it is inside a quoted literal and
 * how many BEGIN blocks are open.
 */
#include "core/data/sql_text.h"

#include <cctype>

namespace obx::core::data {

namespace {
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The word must be given in capitals, since only the text is upper-cased. Neighbouring word
// characters rule a match out: the "end" in "append" fails because a "p" precedes it.
bool wordAt(std::string_view text, size_t i, std::string_view word) {
  if (i + word.size() > text.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(text[i + k])) != word[k]) return false;
  }
  if (i > 0 && isWordChar(text[i - 1])) return false;
  if (i + word.size() < text.size() && isWordChar(text[i + word.size()])) return false;
  return true;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}
}  // namespace

std::vector<std::string> splitSqlStatements(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool inQuote = false;
  int depth = 0;
  auto finish = [&] {
    std::string t = trim(current);
    if (!t.empty()) out.push_back(std::move(t));
    current.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inQuote && c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      size_t end = text.find('\n', i);
      if (end == std::string_view::npos) end = text.size();
      current.append(text.substr(i, end - i));
      // The loop's ++i lands on the newline, which is copied as usual. A quote or semicolon inside
      // the comment is therefore never examined.
      i = end - 1;
      continue;
    }
    if (c == '\'') {
      if (!inQuote) {
        inQuote = true;
      } else if (i + 1 < text.size() && text[i + 1] == '\'') {
        // A doubled quote is an escaped one, so 'it''s; ok' stays a single literal and its
        // semicolon does not split.
        current += "''";
        ++i;
        continue;
      } else {
        inQuote = false;
      }
      current += c;
      continue;
    }
    if (!inQuote) {
      if (wordAt(text, i, "BEGIN")) {
        ++depth;
        current.append(text.substr(i, 5));
        i += 4;
        continue;
      }
      if (wordAt(text, i, "END")) {
        // Stopping at 0 lets the END of a CASE outside a block pass without upsetting later
        // splits.
        if (depth > 0) --depth;
        current.append(text.substr(i, 3));
        i += 2;
        continue;
      }
      if (c == ';' && depth == 0) {
        finish();
        continue;
      }
    }
    current += c;
  }
  finish();
  return out;
}

}  // namespace obx::core::data
