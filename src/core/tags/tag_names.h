// Tag names and colours: the name rule every tag write checks, and the form under which two names
// count as the same tag.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace obx::core::tags {

inline constexpr std::size_t kMaxTagNameCodePoints = 64;

// The palette offered for tags, in display order.
inline constexpr std::array<std::string_view, 8> kTagColors = {"#3b82f6", "#22c55e", "#eab308", "#f97316",
                                                               "#ef4444", "#a855f7", "#06b6d4", "#64748b"};

// Removes leading and trailing white space (the Unicode space separators, tabs, line breaks and the
// byte-order mark), as the page's String.prototype.trim does.
std::string trimTagName(std::string_view name);

// The catalogue key of the rule the name breaks, or nothing when it is a valid tag name. After
// trimming: empty gives "tags.error.empty"; more than 64 code points "tags.error.tooLong" (checked
// before the characters); anything but letters, digits (any script), spaces, "_" and "-" gives
// "tags.error.invalidChars". Text that is not UTF-8 breaks the character rule.
std::optional<std::string_view> validateTagName(std::string_view name);

// Trimmed and lower-cased (full Unicode case mapping): names equal in this form are one tag.
std::string normalizeTagName(std::string_view name);

}  // namespace obx::core::tags
