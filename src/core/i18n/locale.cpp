/*
 * Holds the table of supported languages and chooses one of them from a stored code or from the
 * platform's language tags. Two kinds of input are kept apart: codes are looked up exactly as
 * written, while tags are trimmed, lowered and mapped. Detection takes the first tag that maps and
 * ends at English, so it has a result even for an empty list.
 */
#include "core/i18n/locale.h"

#include <algorithm>
#include <cctype>

namespace obx::core::i18n {

const std::array<LocaleInfo, 8> kLocales{{
    {"en", "en", "en", "English"},
    {"ja", "ja", "ja", "日本語"},
    {"de", "de", "de", "Deutsch"},
    {"fr", "fr", "fr", "Français"},
    {"es", "es", "es", "Español"},
    {"ko", "ko", "ko", "한국어"},
    {"zh-TW", "zh-Hant", "zhTW", "繁體中文"},
    {"zh-CN", "zh-Hans", "zhCN", "简体中文"},
}};

const LocaleInfo* localeInfo(std::string_view code) {
  for (const auto& info : kLocales) {
    if (info.code == code) return &info;
  }
  return nullptr;
}

bool isSupportedLocale(std::string_view code) { return localeInfo(code) != nullptr; }

namespace {

// isspace is undefined for negative values, which a plain char can hold for non-ASCII bytes, so
// the character is made unsigned first.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string trimmedLower(std::string_view tag) {
  while (!tag.empty() && isSpace(tag.front())) tag.remove_prefix(1);
  while (!tag.empty() && isSpace(tag.back())) tag.remove_suffix(1);
  std::string out(tag);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// substr stops at the end of the text, so a text shorter than the prefix compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<std::string> localeFromTag(std::string_view tag) {
  const std::string t = trimmedLower(tag);
  if (t.empty()) return std::nullopt;
  // Chinese is settled by region or script: "zh-Hant-HK" gives zh-TW by its script, while "zh-HK"
  // matches nothing here or in the list below.
  if (t == "zh-tw" || startsWith(t, "zh-hant")) return "zh-TW";
  if (t == "zh-cn" || startsWith(t, "zh-hans")) return "zh-CN";
  if (t == "zh") return std::nullopt;
  // Compared on the whole primary language subtag, so that "kok" (Konkani) or "frr" (North
  // Frisian) are not taken for Korean or French.
  const std::string_view primary = std::string_view(t).substr(0, t.find_first_of("-_"));
  for (std::string_view code : {"ja", "de", "fr", "es", "ko", "en"}) {
    if (primary == code) return std::string(code);
  }
  return std::nullopt;
}

std::string detectLocale(const std::vector<std::string>& preferredTags) {
  for (const auto& tag : preferredTags) {
    if (auto code = localeFromTag(tag)) return *code;
  }
  return std::string(kEnglish);
}

std::string chooseStartLocale(std::optional<std::string_view> storedChoice,
                              const std::vector<std::string>& preferredTags) {
  // The match is exact, so a stored "zh-tw" counts as no choice and detection decides.
  if (storedChoice && isSupportedLocale(*storedChoice)) return std::string(*storedChoice);
  return detectLocale(preferredTags);
}

}  // namespace obx::core::i18n
