// The eight interface languages: their codes, page language tags and own names, and the mapping
// from platform language tags (BCP 47) to a supported code.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace obx::core::i18n {

struct LocaleInfo {
  std::string_view code;          // "zh-TW"
  std::string_view pageLanguage;  // value of the page's lang attribute, "zh-Hant"
  std::string_view catalogueKey;  // last part of settings.language.<key>, "zhTW"
  std::string_view ownName;       // the language's name in itself
};

// In preference order; English first.
extern const std::array<LocaleInfo, 8> kLocales;

inline constexpr std::string_view kEnglish = "en";

// Local-storage key under which the interface keeps the user's chosen language.
inline constexpr std::string_view kStoredLocaleKey = "obx-ui-locale";

bool isSupportedLocale(std::string_view code);

// The LocaleInfo of a supported code; nullptr otherwise.
const LocaleInfo* localeInfo(std::string_view code);

// Maps one platform language tag to a supported code: trimmed and compared in lower case;
// "zh-tw"/"zh-hant*" → zh-TW, "zh-cn"/"zh-hans*" → zh-CN, plain "zh" and other Chinese → none,
// tags whose primary language subtag is
// ja/de/fr/es/ko/en → that code, anything else → none.
std::optional<std::string> localeFromTag(std::string_view tag);

// The first preferred tag that maps to a supported code, else "en".
std::string detectLocale(const std::vector<std::string>& preferredTags);

// The language to start with: the stored choice when it is a supported code, else detection over
// the platform's preferred languages.
std::string chooseStartLocale(std::optional<std::string_view> storedChoice,
                              const std::vector<std::string>& preferredTags);

}  // namespace obx::core::i18n
