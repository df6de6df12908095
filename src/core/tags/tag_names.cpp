/*
 * Turns raw UTF-8 tag names into the trimmed form, the verdict on that form, and the lower-cased
 * key used to compare names. Validation and normalization both trim first, so outer white space
 * affects neither. Normalizing does not validate: a caller that stores a name has to ask for the
 * verdict separately.
 */
#include "core/tags/tag_names.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace obx::core::tags {

namespace {

// The characters String.prototype.trim removes: WhiteSpace and LineTerminator of the language.
bool isTrimmedSpace(UChar32 c) {
  // The tab, line-break, separator and byte-order-mark cases are listed because their Unicode
  // category is not "space separator", so the default branch would miss them.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0xA0: case 0xFEFF: case 0x2028: case 0x2029:
      return true;
    default:
      return u_charType(c) == U_SPACE_SEPARATOR;
  }
}

// Decodes the next code point at `i`; a malformed sequence reads as a negative value.
UChar32 nextCodePoint(std::string_view text, int32_t& i) {
  // Needs `i` below the text's length. U8_NEXT moves `i` forward even over malformed bytes, so a
  // loop over the text always ends.
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  return c;
}

}  // namespace

std::string trimTagName(std::string_view name) {
  // ICU offsets are 32-bit, so longer input is cut before its size is narrowed.
  if (name.size() > static_cast<std::size_t>(INT32_MAX)) name = name.substr(0, INT32_MAX);
  int32_t begin = 0;
  int32_t end = static_cast<int32_t>(name.size());
  while (begin < end) {
    int32_t next = begin;
    const UChar32 c = nextCodePoint(name, next);
    // Malformed bytes stop the trimming and stay in the result, where validateTagName can reject
    // them.
    if (c < 0 || !isTrimmedSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    int32_t prev = end;
    UChar32 c = 0;
    // Stepping back is bounded by `begin`, so the scan never re-enters the part already trimmed.
    // For " a " the loops end with begin 1 and end 2, which leaves "a".
    U8_PREV(reinterpret_cast<const uint8_t*>(name.data()), begin, prev, c);
    if (c < 0 || !isTrimmedSpace(c)) break;
    end = prev;
  }
  return std::string(name.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

// The returned key views a string literal and so outlives the call. Both rules are judged after
// one full pass: 65 exclamation marks give the length error, 64 give the character error.
std::optional<std::string_view> validateTagName(std::string_view name) {
  const std::string trimmed = trimTagName(name);
  if (trimmed.empty()) return "tags.error.empty";
  std::size_t codePoints = 0;
  bool valid = true;
  for (int32_t i = 0; i < static_cast<int32_t>(trimmed.size());) {
    const UChar32 c = nextCodePoint(trimmed, i);
    ++codePoints;
    if (c < 0) {
      // The scan goes on after a bad sequence so that the count is complete, and skips the
      // category lookup, which needs a real code point.
      valid = false;
      continue;
    }
    // Only the plain space is accepted inside a name; an inner tab or no-break space fails.
    // Combining marks are neither letters nor numbers, so a decomposed accent fails too.
    const bool allowed = c == ' ' || c == '_' || c == '-' || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
    if (!allowed) valid = false;
  }
  if (codePoints > kMaxTagNameCodePoints) return "tags.error.tooLong";
  if (!valid) return "tags.error.invalidChars";
  return std::nullopt;
}

std::string normalizeTagName(std::string_view name) {
  const std::string trimmed = trimTagName(name);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  // The root locale keeps the key independent of the machine's language; under Turkish rules "I"
  // would become a dotless i and the same name would give another key.
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace obx::core::tags
