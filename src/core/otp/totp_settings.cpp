/*
 * Reads the period, the digit count and the login link out of an authenticator's payload, and
 * writes them back. Reading is lenient: numbers and numeric text both count, and an unusable
 * setting becomes the default. Writing is sparse: a default setting or a blank link removes its
 * field. The list of extra field types mirrors the payload, so withTotpMetaFieldTypes has to run
 * after the payload has its final values. Pasted text takes the same path, as either a whole link
 * or a bare secret.
 */
#include "core/otp/totp_settings.h"

#include <charconv>
#include <cmath>

#include "core/otp/base32.h"
#include "core/otp/otpauth.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::otp {

using json = nlohmann::json;

namespace {

// Letters count for base 16 only; for the other bases the digit must be below the base, so '8'
// fails in base 8.
bool isDigitOf(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0' < base;
  if (base == 16) return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

// Expects a character that isDigitOf has accepted; other characters give a meaningless number.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return 10 + (c - 'a');
  return 10 + (c - 'A');
}

// Refuses NaN, infinities, fractions such as 30.5, zero and negatives. The upper bound is 2^53 -
// 1, up to which a double holds each integer exactly, so the cast loses nothing.
std::optional<std::uint64_t> positiveInteger(double value) {
  if (!std::isfinite(value) || value <= 0 || std::floor(value) != value) return std::nullopt;
  if (value > static_cast<double>(kMaxTotpPeriod)) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// Number() of a "0x", "0o" or "0b" literal (no sign, at least one digit), or nothing.
std::optional<double> prefixedInteger(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  double value = 0;
  for (char c : digits) {
    if (!isDigitOf(c, base)) return std::nullopt;
    // "1E" in base 16 gives 1 * 16 + 14 = 30. A very long literal grows to infinity instead of
    // wrapping, and positiveInteger then refuses it.
    value = value * base + digitValue(c);
  }
  return value;
}

// Number() of a decimal literal without its sign, or nothing (also when it leaves the range of a
// double, which is never a usable integer anyway).
std::optional<double> unsignedDecimal(std::string_view text) {
  // Number() knows this one spelling. The scan below turns away the "inf" and "nan" that
  // from_chars would accept.
  if (text == "Infinity") return HUGE_VAL;
  std::size_t i = 0;
  std::size_t mantissaDigits = 0;
  while (i < text.size() && isDigitOf(text[i], 10)) ++i, ++mantissaDigits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigitOf(text[i], 10)) ++i, ++mantissaDigits;
  }
  // "5." and ".5" have a mantissa digit and pass; "." alone does not.
  if (mantissaDigits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < text.size() && isDigitOf(text[i], 10)) ++i;
    // An exponent needs a digit: "3e1" is 30, "3e" is nothing.
    if (i == start) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Both tests matter: the error catches values out of range, the end pointer catches text read
  // only in part.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> numberFromText(std::string_view text) {
  const std::string_view trimmed = util::trimJsWhiteSpace(text);
  // Number() of blank text is 0, which positiveInteger refuses, so a blank field ends up as the
  // default.
  if (trimmed.empty()) return 0.0;
  if (trimmed.size() >= 2 && trimmed[0] == '0') {
    // Prefixes are looked for before a sign is removed. "-0x1E" therefore reaches unsignedDecimal
    // as "0x1E" and is refused at the 'x', as Number() does.
    switch (trimmed[1]) {
      case 'x': case 'X': return prefixedInteger(trimmed.substr(2), 16);
      case 'o': case 'O': return prefixedInteger(trimmed.substr(2), 8);
      case 'b': case 'B': return prefixedInteger(trimmed.substr(2), 2);
      default: break;
    }
  }
  const bool negative = trimmed[0] == '-';
  const std::string_view rest = trimmed[0] == '+' || trimmed[0] == '-' ? trimmed.substr(1) : trimmed;
  const std::optional<double> value = unsignedDecimal(rest);
  if (!value) return std::nullopt;
  return negative ? -*value : *value;
}

// A field of the payload, or null when the payload is not an object or lacks it.
const json* fieldOf(const json& payload, const char* name) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(name);
  // The pointer leads into the payload itself, so it must not be used after the payload is changed
  // or destroyed.
  return found == payload.end() ? nullptr : &*found;
}

bool isNonBlankText(const json* value) {
  return value != nullptr && value->is_string() && !util::trimJsWhiteSpace(value->get_ref<const std::string&>()).empty();
}

std::uint64_t periodOf(const json* value) {
  const auto period = value != nullptr ? readPositiveInteger(*value) : std::nullopt;
  return period.value_or(kDefaultTotpPeriod);
}

int digitsOf(const json* value) {
  const auto digits = value != nullptr ? readPositiveInteger(*value) : std::nullopt;
  // The range is tested at 64 bits, before narrowing: 4294967302 is 2^32 + 6 and could otherwise
  // pass as 6 digits.
  if (!digits || *digits < static_cast<std::uint64_t>(kMinTotpDigits) ||
      *digits > static_cast<std::uint64_t>(kMaxTotpDigits))
    return kDefaultTotpDigits;
  return static_cast<int>(*digits);
}

// The three types that withTotpMetaFieldTypes takes out and adds again; other types pass through
// it untouched.
bool isMetaFieldType(const std::string& type) {
  return type == kLinkedCredentialField || type == kTotpPeriodField || type == kTotpDigitsField;
}

}  // namespace

// " 30 ", "3e1" and "0x1E" all read as 30.
std::optional<std::uint64_t> positiveIntegerFromText(std::string_view text) {
  const std::optional<double> value = numberFromText(text);
  return value ? positiveInteger(*value) : std::nullopt;
}

std::optional<std::uint64_t> readPositiveInteger(const json& value) {
  // Unsigned values come first because is_number_integer is true for them as well; the branch
  // after it then sees signed values only.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n == 0 || n > kMaxTotpPeriod) return std::nullopt;
    return n;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n <= 0 || static_cast<std::uint64_t>(n) > kMaxTotpPeriod) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  if (value.is_number_float()) return positiveInteger(value.get<double>());
  if (value.is_string()) return positiveIntegerFromText(value.get_ref<const std::string&>());
  // Booleans, null, arrays and objects are not numbers here, so their callers fall back to the
  // default.
  return std::nullopt;
}

TotpSettings readTotpSettings(const json& payload) {
  return TotpSettings{periodOf(fieldOf(payload, kTotpPeriodField)), digitsOf(fieldOf(payload, kTotpDigitsField))};
}

// Only settings stored as non-blank text count, and only when they read as something other than
// the default: "60" is a custom period, while "30" and "abc" are not.
bool hasCustomTotpSettings(const json& payload) {
  const json* period = fieldOf(payload, kTotpPeriodField);
  const json* digits = fieldOf(payload, kTotpDigitsField);
  return (isNonBlankText(period) && periodOf(period) != kDefaultTotpPeriod) ||
         (isNonBlankText(digits) && digitsOf(digits) != kDefaultTotpDigits);
}

// An absent argument resets its setting to the default; it does not mean "leave as is". A period
// of 60 is stored as the text "60", and 30 removes the field.
json applyTotpSettings(json payload, std::optional<std::uint64_t> period, std::optional<int> digits) {
  // Erasing by key throws on a JSON value that is not an object, so any other payload starts over
  // as an empty one.
  if (!payload.is_object()) payload = json::object();
  if (period && *period != kDefaultTotpPeriod)
    payload[kTotpPeriodField] = std::to_string(*period);
  else
    payload.erase(kTotpPeriodField);
  if (digits && *digits != kDefaultTotpDigits)
    payload[kTotpDigitsField] = std::to_string(*digits);
  else
    payload.erase(kTotpDigitsField);
  return payload;
}

json setLinkedCredentialItemId(json payload, const std::optional<std::string>& credentialItemId) {
  if (!payload.is_object()) payload = json::object();
  // A blank id clears the link just as an absent one does, so no blank link is ever stored here.
  const std::string_view id = credentialItemId ? util::trimJsWhiteSpace(*credentialItemId) : std::string_view();
  if (id.empty())
    payload.erase(kLinkedCredentialField);
  else
    payload[kLinkedCredentialField] = std::string(id);
  return payload;
}

std::optional<std::string> readLinkedCredentialItemId(const json& payload) {
  const json* link = fieldOf(payload, kLinkedCredentialField);
  if (!isNonBlankText(link)) return std::nullopt;
  return std::string(util::trimJsWhiteSpace(link->get_ref<const std::string&>()));
}

// Removes the three managed types and then appends those the payload calls for, in the order link,
// period, digits. Starting from a clean list prevents duplicates and drops stale entries: a period
// type listed for a payload whose period is 30 disappears.
std::vector<std::string> withTotpMetaFieldTypes(const std::vector<std::string>& extraFieldTypes, const json& payload) {
  std::vector<std::string> out;
  for (const std::string& type : extraFieldTypes)
    if (!isMetaFieldType(type)) out.push_back(type);
  if (readLinkedCredentialItemId(payload)) out.emplace_back(kLinkedCredentialField);
  if (const json* period = fieldOf(payload, kTotpPeriodField); period && periodOf(period) != kDefaultTotpPeriod)
    out.emplace_back(kTotpPeriodField);
  if (const json* digits = fieldOf(payload, kTotpDigitsField); digits && digitsOf(digits) != kDefaultTotpDigits)
    out.emplace_back(kTotpDigitsField);
  return out;
}

namespace {

// Text that names a scheme of "otpauth" (in any case) is read as a link; anything else as a secret.
bool isOtpauthText(std::string_view text) {
  constexpr std::string_view kScheme = "otpauth:";
  if (text.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = text[i];
    // Only ASCII capitals are folded, independent of the locale, so "OTPAUTH:" matches too.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

OtpauthApplied applyOtpauthPaste(const json& payload, const std::vector<std::string>& extraFieldTypes,
                                 const std::string& secretField, std::string_view url) {
  // All changes go to this copy, so an exception leaves the caller's payload as it was.
  json withSecret = payload.is_object() ? payload : json::object();
  OtpauthApplied applied;
  const std::string_view text = util::trimJsWhiteSpace(url);
  if (!isOtpauthText(text)) {
    // A bare secret typed or pasted into the same box: taken when it is Base32 of at least one byte;
    // the stored period and digits stay.
    if (decodeBase32(text).empty()) throw Error(kInvalidTotpSecretCode, kTotpSecretEmpty);
    // Decoding was only a check; the trimmed text itself is stored, with its case and inner
    // characters as typed.
    withSecret[secretField] = std::string(text);
    applied.payload = std::move(withSecret);
    applied.extraFieldTypes = withTotpMetaFieldTypes(extraFieldTypes, applied.payload);
    return applied;
  }
  const OtpauthParams parsed = parseOtpauthUrl(url);
  withSecret[secretField] = parsed.secret;
  // A period or digit count that the link lacks or gives as the default removes the stored one, so
  // the previous secret's settings do not carry over to the new secret.
  applied.payload = applyTotpSettings(std::move(withSecret), parsed.period, parsed.digits);
  applied.extraFieldTypes = withTotpMetaFieldTypes(extraFieldTypes, applied.payload);
  return applied;
}

}  // namespace obx::core::otp
