#include "core/otp/otpauth.h"

#include "core/otp/totp.h"
#include "core/otp/totp_settings.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::otp {

namespace {

constexpr std::string_view kPrefix = "otpauth://totp/";

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lowerAscii(text[i]) != prefix[i]) return false;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return 10 + (c - 'a');
  if (c >= 'A' && c <= 'F') return 10 + (c - 'A');
  return -1;
}

// One name or value of a form-encoded query: "+" is a space, "%XY" a byte, a "%" without two hex
// digits stays as it is, and the bytes are read as UTF-8 with replacement.
std::string decodeFormPart(std::string_view part) {
  std::string bytes;
  bytes.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < part.size() && hexValue(part[i + 1]) >= 0 && hexValue(part[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hexValue(part[i + 1]) * 16 + hexValue(part[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return util::sanitizeUtf8(bytes);
}

Error invalid(const char* text) { return Error(kInvalidOtpauthUrlCode, text); }

// The first value of `name` when it is not empty (white space alone is a value), else nothing.
std::optional<std::string> parameter(const std::vector<std::pair<std::string, std::string>>& query,
                                     std::string_view name) {
  for (const auto& [key, value] : query) {
    if (key != name) continue;
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> urlQueryParameters(std::string_view url) {
  // The URL reader strips leading and trailing C0 controls and spaces and drops every tab and line
  // break; a query runs from the first "?" to the first "#".
  std::size_t begin = 0;
  std::size_t end = url.size();
  while (begin < end && static_cast<unsigned char>(url[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(url[end - 1]) <= 0x20) --end;
  std::string text;
  text.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i)
    if (url[i] != '\t' && url[i] != '\n' && url[i] != '\r') text.push_back(url[i]);

  std::vector<std::pair<std::string, std::string>> pairs;
  const std::size_t fragment = text.find('#');
  const std::size_t question = text.find('?');
  if (question == std::string::npos || question > fragment) return pairs;
  const std::string_view query =
      std::string_view(text).substr(question + 1, fragment == std::string::npos ? std::string::npos : fragment - question - 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(start, amp - start);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      const std::string_view name = pair.substr(0, equals);
      const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
      pairs.emplace_back(decodeFormPart(name), decodeFormPart(value));
    }
    start = amp + 1;
  }
  return pairs;
}

OtpauthParams parseOtpauthUrl(std::string_view text) {
  const std::string_view trimmed = util::trimJsWhiteSpace(text);
  if (!startsWithIgnoringCase(trimmed, kPrefix)) throw invalid(kExpectedOtpauthTotp);
  // Past that prefix the scheme and host are fixed, and the URL reader takes any path and query; only
  // text that is not UTF-8 cannot be a URL.
  if (!util::isValidUtf8(trimmed)) throw invalid(kInvalidOtpauthUrl);
  const auto query = urlQueryParameters(trimmed);

  OtpauthParams params;
  const std::optional<std::string> secret = parameter(query, "secret");
  params.secret = secret ? std::string(util::trimJsWhiteSpace(*secret)) : std::string();
  if (params.secret.empty()) throw invalid(kOtpauthMissingSecret);
  if (const auto period = parameter(query, "period")) {
    params.period = positiveIntegerFromText(*period);
    if (!params.period) throw invalid(kInvalidOtpauthPeriod);
  }
  if (const auto digits = parameter(query, "digits")) {
    const auto count = positiveIntegerFromText(*digits);
    if (!count || *count < static_cast<std::uint64_t>(kMinTotpDigits) || *count > static_cast<std::uint64_t>(kMaxTotpDigits))
      throw invalid(kInvalidOtpauthDigits);
    params.digits = static_cast<int>(*count);
  }
  if (const auto algorithm = parameter(query, "algorithm"); algorithm && !isSha1AlgorithmName(util::trimJsWhiteSpace(*algorithm)))
    throw Error(kUnsupportedTotpAlgorithmCode, kOnlySha1Supported);
  return params;
}

}  // namespace obx::core::otp
