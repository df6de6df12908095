/*
 * Folds letter case and white space with ICU so that titles and field values typed differently
 * compare equal, converting UTF-8 to UTF-16 and back around each operation.
 */
#include "core/assets/duplicate_titles.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace obx::core::assets {

namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The page's idea of white space: the Unicode White_Space property and the byte-order mark.
bool isSpace(UChar32 c) { return u_isUWhiteSpace(c) || c == 0xFEFF; }

}  // namespace

std::string lowerCaseText(std::string_view text) { return toUtf8(fromUtf8(text).toLower(icu::Locale::getRoot())); }

std::string upperCaseText(std::string_view text) { return toUtf8(fromUtf8(text).toUpper(icu::Locale::getRoot())); }

std::string normalizeDuplicateTitle(std::string_view title) {
  const icu::UnicodeString source = fromUtf8(title);
  icu::UnicodeString collapsed;
  bool pendingSpace = false;
  // Steps by whole code points, so a character stored as two UTF-16 units is never split.
  for (int32_t i = 0; i < source.length(); i = source.moveIndex32(i, 1)) {
    const UChar32 c = source.char32At(i);
    if (isSpace(c)) {
      // A gap is only remembered here and written before the next visible character, which drops
      // leading and trailing white space.
      pendingSpace = !collapsed.isEmpty();
      continue;
    }
    if (pendingSpace) collapsed.append(static_cast<UChar>(u' '));
    pendingSpace = false;
    collapsed.append(c);
  }
  return toUtf8(collapsed.toLower(icu::Locale::getRoot()));
}

}  // namespace obx::core::assets
