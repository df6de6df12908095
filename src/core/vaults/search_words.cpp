/*
 * Cuts text into words with ICU for both the stored search text and the queries, so that the two
 * sides agree on word boundaries when they use the same locale. The shared walk drops segments
 * that are not words; the segmenting path keeps case, while the query path lower-cases. The
 * resulting tokens are then quoted into a full-text expression. The state kept between calls is a
 * per-thread cache of iterators.
 */
#include "core/vaults/search_words.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>

#include "core/util/error.h"

namespace obx::core::vaults {
namespace {

// Creating a word iterator loads its rules and dictionaries; a rebuild segments every item, so
// each thread keeps one per locale.
icu::BreakIterator& wordIterator(const std::string& locale) {
  thread_local std::map<std::string, std::unique_ptr<icu::BreakIterator>> cache;
  auto& slot = cache[locale];
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    slot.reset(icu::BreakIterator::createWordInstance(icu::Locale(locale.c_str()), status));
    // The lookup above has already inserted the slot, so it is left null on failure and the next
    // call tries again.
    if (U_FAILURE(status) || !slot) {
      slot.reset();
      throw Error("Word segmentation is unavailable.");
    }
  }
  return *slot;
}

template <typename Fn>
void forEachWord(std::string_view text, const std::string& locale, Fn&& fn) {
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (s.isEmpty()) return;
  icu::BreakIterator& words = wordIterator(locale);
  // ICU refers to `s` without copying it, so `s` must outlive the walk. The iterator is shared
  // within the thread: `fn` must not start another walk in the same locale.
  words.setText(s);
  int32_t start = words.first();
  for (int32_t end = words.next(); end != icu::BreakIterator::DONE; start = end, end = words.next()) {
    // A status below this limit marks spaces and punctuation: "foo, bar" passes on "foo" and
    // "bar".
    if (words.getRuleStatus() < UBRK_WORD_NONE_LIMIT) continue;
    fn(icu::UnicodeString(s, start, end - start));
  }
}

// Matches ASCII bytes only, which never occur inside a multi-byte UTF-8 character, so splitting on
// them cannot cut one in half.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::vector<std::string> segmentWords(std::string_view text, std::string_view locale) {
  std::vector<std::string> out;
  forEachWord(text, std::string(locale), [&](const icu::UnicodeString& word) {
    std::string utf8;
    word.toUTF8String(utf8);
    out.push_back(std::move(utf8));
  });
  return out;
}

std::string segmentSearchText(std::string_view text, std::string_view locale) {
  std::string out;
  for (const auto& word : segmentWords(text, locale)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::vector<std::string> tokenizeSearchQuery(std::string_view text, std::string_view locale) {
  std::vector<std::string> out;
  const std::string loc(locale);
  const icu::Locale lower(loc.c_str());
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !isSpace(text[end])) ++end;
    if (end > i) {
      forEachWord(text.substr(i, end - i), loc, [&](icu::UnicodeString word) {
        // Lower-casing follows the locale: in Turkish, "I" becomes a dotless "ı".
        word.toLower(lower);
        std::string utf8;
        word.toUTF8String(utf8);
        out.push_back(std::move(utf8));
      });
    }
    i = end;
  }
  return out;
}

std::string searchSegmentLocale(std::string_view interfaceLanguage) {
  if (interfaceLanguage == "zh-TW") return "zh-Hant";
  if (interfaceLanguage == "zh-CN") return "zh-Hans";
  if (interfaceLanguage.empty()) return "en";
  return std::string(interfaceLanguage);
}

// The tokens foo and ba"r give "foo"* AND "ba""r"*. The quotes keep a token such as OR from being
// read as an operator.
std::string buildFtsMatchExpression(const std::vector<std::string>& tokens) {
  std::string expression;
  for (const auto& token : tokens) {
    if (token.empty()) continue;
    if (!expression.empty()) expression += " AND ";
    expression += '"';
    for (char c : token) {
      expression += c;
      if (c == '"') expression += '"';
    }
    expression += "\"*";
  }
  return expression;
}

}  // namespace obx::core::vaults
