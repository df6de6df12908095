// One-time passwords: HOTP (RFC 4226) and TOTP (RFC 6238) over HMAC-SHA-1, the only algorithm the
// stored authenticator items can describe (they keep a period and a digit count, never an algorithm).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/bytes.h"

namespace obx::core::otp {

inline constexpr std::uint64_t kDefaultTotpPeriod = 30;
inline constexpr int kDefaultTotpDigits = 6;
inline constexpr int kMinTotpDigits = 6;
inline constexpr int kMaxTotpDigits = 8;
// Periods beyond the page's exact integers are refused wherever a period is read.
inline constexpr std::uint64_t kMaxTotpPeriod = (std::uint64_t{1} << 53) - 1;

inline constexpr const char* kUnsupportedTotpAlgorithmCode = "unsupported_totp_algorithm";
inline constexpr const char* kOnlySha1Supported = "Only SHA-1 TOTP is supported";
inline constexpr const char* kInvalidTotpSettingsCode = "invalid_totp_settings";

struct TotpOptions {
  std::optional<std::uint64_t> period;  // seconds, default 30
  std::optional<int> digits;            // default 6
  std::optional<std::string> algorithm; // "SHA1" in any case, or nothing
};

struct TotpResult {
  std::string code;                   // exactly `digits` decimal digits
  std::uint64_t secondsRemaining = 0; // 1 to period
  std::int64_t counter = 0;           // the time step the code belongs to
};

// True when `name` is "SHA1" in any case.
bool isSha1AlgorithmName(std::string_view name);

// The RFC 4226 value of `key` at `counter`, left-padded with "0" to `digits` (1 to 9) digits.
std::string generateHotp(ByteView key, std::uint64_t counter, int digits);

// Throws core::Error: kOnlySha1Supported for another algorithm, the Base32 module's empty-secret
// error for empty key bytes, code kInvalidTotpSettingsCode for a period of 0 or above kMaxTotpPeriod
// or digits outside 6 to 8.
TotpResult generateTotp(ByteView key, std::int64_t nowMs, const TotpOptions& options = {});
// decodeBase32 and then generateTotp; the decoded key is wiped afterwards.
TotpResult generateTotpFromBase32(std::string_view secret, std::int64_t nowMs, const TotpOptions& options = {});

// The wall clock in milliseconds since 1970, as the codes are computed from it.
std::int64_t currentTimeMs();

}  // namespace obx::core::otp
