// Size and form limits of the texts the engine stores for the page, checked before anything is
// written. Each refusal is an Error with a code of its own; the texts name the limit, never echo
// the value.
//
// | text                                   | limit                                                   |
// |----------------------------------------|---------------------------------------------------------|
// | record title                           | 255 UTF-8 bytes (a share payload carries it with a uint8 length) |
// | attachment file name                   | 255 UTF-8 bytes (the payload manifest's limit); no "/", "\", control characters |
// | ids the page names (records, tags, …)  | 1 to 128 of A–Z a–z 0–9 "-" "_" "." ":"                  |
// | labels (template names and labels)     | 200 UTF-8 bytes                                         |
// | a device preference value              | 16 KiB                                                  |
// | a record payload, as JSON text          | 512 KiB (a note body of 256 KiB with room for the rest) |
#pragma once

#include <cstddef>
#include <string_view>

namespace obx::core {

inline constexpr std::size_t kMaxTitleBytes = 255;
inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::size_t kMaxIdBytes = 128;
inline constexpr std::size_t kMaxLabelBytes = 200;
inline constexpr std::size_t kMaxPreferenceValueBytes = 16 * 1024;
inline constexpr std::size_t kMaxPayloadJsonBytes = 512 * 1024;

inline constexpr const char* kTitleTooLong = "title_too_long";
inline constexpr const char* kFileNameInvalid = "file_name_invalid";
inline constexpr const char* kIdInvalid = "id_invalid";
inline constexpr const char* kLabelTooLong = "label_too_long";
inline constexpr const char* kPreferenceTooLarge = "preference_too_large";
inline constexpr const char* kPayloadTooLarge = "payload_too_large";

// C0 controls (escape included), DEL and the C1 controls U+0080–U+009F.
bool hasControlCharacters(std::string_view utf8);
bool isWellFormedId(std::string_view id);

// Each throws its Error when the text is over its limit or not of its form.
void requireTitleWithinLimit(std::string_view title);
void requireValidFileName(std::string_view fileName);
void requireWellFormedId(std::string_view id);
void requireLabelWithinLimit(std::string_view label);

}  // namespace obx::core
