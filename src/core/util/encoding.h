// Text forms of bytes and Unicode helpers.
// Base64 (standard alphabet, "=" padding), Base64url (no padding on output), base58btc (Bitcoin
// alphabet) and lower-case hexadecimal. Decoders throw obx::core::Error with a short English text on
// any character outside their alphabet or a malformed length; they never return partial output.
// UTF-8/UTF-16 helpers follow the web platform: ill-formed input becomes U+FFFD where a lenient
// conversion is asked for, and is refused where a strict one is.
#pragma once

#include <string>
#include <string_view>

#include "core/util/bytes.h"

namespace obx::util {

std::string base64Encode(ByteView bytes);
// Accepts the standard alphabet with or without "=" padding; no whitespace.
Bytes base64Decode(std::string_view text);

std::string base64UrlEncode(ByteView bytes);  // no padding
// Accepts the URL-safe alphabet with or without "=" padding.
Bytes base64UrlDecode(std::string_view text);

std::string base58btcEncode(ByteView bytes);
Bytes base58btcDecode(std::string_view text);

std::string hexEncode(ByteView bytes);  // lower case
Bytes hexDecode(std::string_view text);  // either case, even length

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
bool isValidUtf8(std::string_view text);
// Replaces every ill-formed sequence with U+FFFD, as the web platform's decoder does.
std::string sanitizeUtf8(std::string_view text);
// UTF-8 to UTF-16; throws on ill-formed input.
std::u16string utf8ToUtf16(std::string_view text);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD, as the web platform's encoder does.
std::string utf16ToUtf8(std::u16string_view text);

// The page's white space (what its `trim()` and `\s` take: the Zs spaces, tab, vertical tab, form
// feed, line and paragraph separators, U+FEFF), for texts the engine must read as the page reads them.
bool isJsWhiteSpace(char32_t c);
// The text without leading and trailing white space of that set; ill-formed UTF-8 stays in place.
std::string_view trimJsWhiteSpace(std::string_view text);
// The text with every white-space character of that set removed.
std::string removeJsWhiteSpace(std::string_view text);

}  // namespace obx::util
