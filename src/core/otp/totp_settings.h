// The per-item settings of an authenticator record and the meta fields around them. An authenticator
// payload keeps its period and digit count as decimal texts only when they differ from 30 and 6, and
// the link to a login item only while one exists; these three are not part of the category's
// template, so whenever present they are listed among the item's extra field types too.
//
// Numbers are read as the page's Number() reads a text (decimal with optional fraction and exponent,
// 0x/0o/0b integers, surrounding white space), so a value means the same on both sides; what is read
// must then be a positive integer no larger than kMaxTotpPeriod.
//
// Every function is pure: those that change a payload return a new one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/otp/totp.h"

namespace obx::core::otp {

inline constexpr const char* kTotpSecretField = "totpSecret";
inline constexpr const char* kTotpPeriodField = "totpPeriod";
inline constexpr const char* kTotpDigitsField = "totpDigits";
inline constexpr const char* kLinkedCredentialField = "linkedCredentialItemId";
inline constexpr const char* kServiceNameField = "serviceName";

struct TotpSettings {
  std::uint64_t period = kDefaultTotpPeriod;
  int digits = kDefaultTotpDigits;
};

// A positive integer no larger than kMaxTotpPeriod: from a JSON number, or from a text whose
// Number() is one. Nothing for anything else.
std::optional<std::uint64_t> positiveIntegerFromText(std::string_view text);
std::optional<std::uint64_t> readPositiveInteger(const nlohmann::json& value);

// Absent, unreadable, zero or fractional values give the defaults; a digit count outside 6 to 8
// gives 6; a payload that is not an object gives both defaults.
TotpSettings readTotpSettings(const nlohmann::json& payload);
// A stored non-blank text period or digit count that reads as something other than the default.
bool hasCustomTotpSettings(const nlohmann::json& payload);
// Stores each given value that is not its default as decimal text and removes the field otherwise.
nlohmann::json applyTotpSettings(nlohmann::json payload, std::optional<std::uint64_t> period,
                                 std::optional<int> digits);
// Sets the link to a login item, or removes it for nothing or a blank id.
nlohmann::json setLinkedCredentialItemId(nlohmann::json payload, const std::optional<std::string>& credentialItemId);
// The trimmed link when it is a non-empty text.
std::optional<std::string> readLinkedCredentialItemId(const nlohmann::json& payload);
// The extra field types without the three meta fields, then each meta field the payload holds with a
// meaning (a link; a period other than 30; a digit count other than 6), in that order.
std::vector<std::string> withTotpMetaFieldTypes(const std::vector<std::string>& extraFieldTypes,
                                                const nlohmann::json& payload);

struct OtpauthApplied {
  nlohmann::json payload;
  std::vector<std::string> extraFieldTypes;
};
// Reads what the editor's paste box holds into its payload. An otpauth link (the text names the
// "otpauth:" scheme): the secret into `secretField`, its period and digits over the stored ones (a
// link without them returns the item to the defaults), and the recomputed extra field types. Any
// other text is a bare Base32 secret, stored as typed (trimmed) with the settings unchanged. Throws
// the parser's or the Base32 decoder's errors; the arguments are never changed.
OtpauthApplied applyOtpauthPaste(const nlohmann::json& payload, const std::vector<std::string>& extraFieldTypes,
                                 const std::string& secretField, std::string_view url);

}  // namespace obx::core::otp
