// The otpauth link that services show as a QR code or text: "otpauth://totp/<label>?secret=...".
// Its query is read exactly as the page's URL type reads a URL's searchParams (tabs and line breaks
// dropped, "&"-separated pairs, "+" as space, percent-decoding, ill-formed UTF-8 as U+FFFD), so a
// link pasted in either place means the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace obx::core::otp {

inline constexpr const char* kInvalidOtpauthUrlCode = "invalid_otpauth_url";
inline constexpr const char* kExpectedOtpauthTotp = "Expected an otpauth://totp/ URL";
inline constexpr const char* kInvalidOtpauthUrl = "Invalid otpauth URL";
inline constexpr const char* kOtpauthMissingSecret = "otpauth URL is missing secret parameter";
inline constexpr const char* kInvalidOtpauthPeriod = "Invalid period in otpauth URL";
inline constexpr const char* kInvalidOtpauthDigits = "Invalid digits in otpauth URL";

struct OtpauthParams {
  std::string secret;                  // trimmed, not checked as Base32 here
  std::optional<std::uint64_t> period; // unset when absent or empty
  std::optional<int> digits;           // unset when absent or empty
};

// The name-value pairs of the query of a URL text, in order, as URLSearchParams lists them.
std::vector<std::pair<std::string, std::string>> urlQueryParameters(std::string_view url);

// Throws core::Error with code kInvalidOtpauthUrlCode and one of the texts above, or with the TOTP
// module's kOnlySha1Supported (code kUnsupportedTotpAlgorithmCode) when an `algorithm` parameter is
// present, non-empty and not SHA1 in any case: the stored item could not keep another algorithm,
// so its codes would silently be wrong. The label, `issuer` and other parameters are ignored.
OtpauthParams parseOtpauthUrl(std::string_view text);

}  // namespace obx::core::otp
