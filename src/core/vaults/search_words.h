// Word segmentation shared by the items' search text and the search queries, and the full-text
// match expression a query becomes. Words are cut by ICU's word rules of a segmentation locale, so
// that languages written without spaces (Japanese, Chinese, Thai) are searchable by word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace obx::core::vaults {

// The word-like segments of `text` in `locale`, as they are (no case change): segments without
// letters, digits, kana or ideographs (spaces, punctuation) are dropped.
std::vector<std::string> segmentWords(std::string_view text, std::string_view locale);

// The search text of `text`: its words joined by single spaces (empty for a blank text).
std::string segmentSearchText(std::string_view text, std::string_view locale);

// Lower-cased words of `text`: split on white space, each piece segmented by the word rules of
// `locale` (punctuation and spaces dropped).
std::vector<std::string> tokenizeSearchQuery(std::string_view text, std::string_view locale = "en");

// The segmentation locale of an interface language: "zh-TW" is "zh-Hant", "zh-CN" "zh-Hans", a
// blank code "en", any other code itself.
std::string searchSegmentLocale(std::string_view interfaceLanguage);

// The process's segmentation locale: the one set here, else that of the current interface
// language. Every search text computed without an explicit locale uses it.
void setSearchTokenizerLocale(std::string_view interfaceLanguage);
std::string getSearchTokenizerLocale();

// The full-text MATCH expression of query tokens: each token in double quotes (an inner quote
// doubled) as a prefix term, the terms joined by " AND "; empty for no token. Tokens are taken
// as words: an empty token is skipped.
std::string buildFtsMatchExpression(const std::vector<std::string>& tokens);

}  // namespace obx::core::vaults
