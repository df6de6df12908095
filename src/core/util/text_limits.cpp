/*
 * Checks texts before they are stored, counting sizes in bytes: a 255-byte title holds 127
 * two-byte characters, not 128. The two predicates only answer, while the require functions throw
 * an Error carrying their own code. Title and label checks look at size alone, so empty text and
 * control characters pass them.
 */
#include "core/util/text_limits.h"

#include <fmt/format.h>

#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core {

bool hasControlCharacters(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Where plain char is signed, a byte such as 0xC3 would be negative and count as below 0x20.
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080–U+009F are encoded as C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < utf8.size()) {
      const auto next = static_cast<unsigned char>(utf8[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool isWellFormedId(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.' || c == ':';
    if (!allowed) return false;
  }
  return true;
}

void requireTitleWithinLimit(std::string_view title) {
  if (title.size() > kMaxTitleBytes)
    throw Error(kTitleTooLong, fmt::format("A title can be at most {} bytes long.", kMaxTitleBytes));
}

// "." and ".." hold no separator, so they are compared by name; "..." passes. The size is tested
// before the content is scanned.
void requireValidFileName(std::string_view fileName) {
  if (fileName.empty() || fileName.size() > kMaxFileNameBytes || !obx::util::isValidUtf8(fileName) ||
      fileName.find_first_of("/\\") != std::string_view::npos || hasControlCharacters(fileName) || fileName == "." ||
      fileName == "..") {
    throw Error(kFileNameInvalid,
                fmt::format("A file name must have 1 to {} bytes, without path separators or control characters.",
                            kMaxFileNameBytes));
  }
}

void requireWellFormedId(std::string_view id) {
  if (!isWellFormedId(id)) throw Error(kIdInvalid, "The id is not a valid id.");
}

void requireLabelWithinLimit(std::string_view label) {
  if (label.size() > kMaxLabelBytes)
    throw Error(kLabelTooLong, fmt::format("A label can be at most {} bytes long.", kMaxLabelBytes));
}

}  // namespace obx::core
