#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/templates/field_rules.h"

#include <arpa/inet.h>
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "core/templates/embedded_data.h"
#include "core/util/encoding.h"

namespace obx::core::templates {

namespace {

using nlohmann::json;

constexpr std::uint32_t kRegexMatchLimit = 1'000'000;
constexpr std::uint32_t kRegexDepthLimit = 10'000;

const char* const kNormalizeOps[] = {"trim",       "uppercase",          "lowercase",   "stripSpaces",
                                     "digitsOnly", "pemCertificateWrap", "currencyCode"};
const char* const kParameterlessOps[] = {"ipv4OrIpv6",  "port",    "macAddress", "ibanMod97",
                                         "vinChecksum", "npiLuhn", "iso4217",    "notEmpty"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string upper(std::string value) {
  for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return value;
}
std::string lower(std::string value) {
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value;
}
std::string trim(std::string_view value) {
  std::size_t begin = 0;
  std::size_t end = value.size();
  while (begin < end && isSpace(value[begin])) ++begin;
  while (end > begin && isSpace(value[end - 1])) --end;
  return std::string(value.substr(begin, end - begin));
}
std::string withoutSpaces(std::string_view value) {
  std::string out;
  for (char c : value)
    if (!isSpace(c)) out.push_back(c);
  return out;
}

// Drops the PEM marker lines and all white space, then wraps what is left as one certificate.
std::string pemCertificateWrap(const std::string& value) {
  std::string body;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find('\n', start);
    if (end == std::string::npos) end = value.size();
    const std::string line = trim(std::string_view(value).substr(start, end - start));
    const bool marker = line.rfind("-----BEGIN ", 0) == 0 || line.rfind("-----END ", 0) == 0;
    if (!marker) body += withoutSpaces(line);
    start = end + 1;
  }
  if (body.empty()) return value;
  std::string out = "-----BEGIN CERTIFICATE-----";
  for (std::size_t i = 0; i < body.size(); i += 64) out += "\n" + body.substr(i, 64);
  return out + "\n-----END CERTIFICATE-----";
}

// ---- regular expressions ----

struct CompiledRegex {
  pcre2_code* code = nullptr;
  ~CompiledRegex() {
    if (code) pcre2_code_free(code);
  }
};

// Compiled patterns are kept for the life of the program; patterns come from the registry and
// templates, so their number stays small.
std::shared_ptr<CompiledRegex> compileRegex(const std::string& pattern, const std::string& flags) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<CompiledRegex>> cache;
  std::lock_guard lock(mutex);
  auto key = std::make_pair(pattern, flags);
  if (auto found = cache.find(key); found != cache.end()) return found->second;
  std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_BSUX;
  for (char flag : flags) {
    switch (flag) {
      case 'i':
        options |= PCRE2_CASELESS;
        break;
      case 'm':
        options |= PCRE2_MULTILINE;
        break;
      case 's':
        options |= PCRE2_DOTALL;
        break;
      case 'u':
        options |= PCRE2_UCP;
        break;
      case 'y':
        options |= PCRE2_ANCHORED;
        break;
      case 'g':
      case 'd':
        break;  // stateful search flags: no meaning for one test
      default:
        return cache[key] = nullptr;
    }
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto compiled = std::make_shared<CompiledRegex>();
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                 &error, &offset, nullptr);
  if (!compiled->code) return cache[key] = nullptr;
  pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter still works
  return cache[key] = compiled;
}

// True on a match; a pattern that needs more than the bounded effort counts as no match.
bool regexMatches(const CompiledRegex& regex, const std::string& value) {
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
      pcre2_match_context_create(nullptr), pcre2_match_context_free);
  pcre2_set_match_limit(context.get(), kRegexMatchLimit);
  pcre2_set_depth_limit(context.get(), kRegexDepthLimit);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(regex.code, nullptr), pcre2_match_data_free);
  const int rc = pcre2_match(regex.code, reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(), 0, 0,
                             data.get(), context.get());
  return rc >= 0;
}

// ---- single checks ----

std::size_t utf16Length(const std::string& value) {
  try {
    return util::utf8ToUtf16(value).size();
  } catch (const std::exception&) {
    return util::utf8ToUtf16(util::sanitizeUtf8(value)).size();
  }
}

// The longest leading decimal number, white space skipped first (JavaScript's parseFloat).
std::optional<double> leadingNumber(const std::string& value) {
  std::size_t i = 0;
  while (i < value.size() && isSpace(value[i])) ++i;
  const std::string rest = value.substr(i);
  if (rest.rfind("Infinity", 0) == 0) return INFINITY;
  if (rest.rfind("+Infinity", 0) == 0) return INFINITY;
  if (rest.rfind("-Infinity", 0) == 0) return -INFINITY;
  std::size_t j = 0;
  if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
  std::size_t digits = 0;
  while (j < rest.size() && isDigit(rest[j])) ++j, ++digits;
  if (j < rest.size() && rest[j] == '.') {
    ++j;
    while (j < rest.size() && isDigit(rest[j])) ++j, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (j < rest.size() && (rest[j] == 'e' || rest[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < rest.size() && (rest[k] == '+' || rest[k] == '-')) ++k;
    if (k < rest.size() && isDigit(rest[k])) {
      while (k < rest.size() && isDigit(rest[k])) ++k;
      j = k;
    }
  }
  return std::strtod(rest.substr(0, j).c_str(), nullptr);
}

bool isMacAddress(const std::string& v) {
  if (v.size() == 17) {
    for (int i = 0; i < 6; ++i) {
      if (!isHex(v[i * 3]) || !isHex(v[i * 3 + 1])) return false;
      if (i < 5 && v[i * 3 + 2] != ':' && v[i * 3 + 2] != '-') return false;
    }
    return true;
  }
  if (v.size() == 14) {
    for (int g = 0; g < 3; ++g) {
      for (int k = 0; k < 4; ++k)
        if (!isHex(v[g * 5 + k])) return false;
      if (g < 2 && v[g * 5 + 4] != '.') return false;
    }
    return true;
  }
  return false;
}

int vinValue(char c) {
  if (isDigit(c)) return c - '0';
  static const std::string letters = "ABCDEFGHJKLMNPRSTUVWXYZ";
  static const int values[] = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 7, 9, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto at = letters.find(c);
  return at == std::string::npos ? -1 : values[at];
}

// The op's own key when it fails, nothing when it passes.
std::optional<std::string> evaluateOp(const json& op, const std::string& v) {
  const std::string name = op.contains("op") && op["op"].is_string() ? op["op"].get<std::string>() : "";
  if (name == "regex") {
    const std::string pattern = op.value("pattern", std::string());
    const std::string flags =
        op.contains("flags") && op["flags"].is_string() ? op["flags"].get<std::string>() : "";
    const auto regex = compileRegex(pattern, flags);
    if (!regex) return "fieldRules.invalidRegex";
    return regexMatches(*regex, v) ? std::nullopt : std::optional<std::string>("fieldRules.regexMismatch");
  }
  if (name == "length") {
    const std::size_t length = utf16Length(v);
    if (op.contains("min") && op["min"].is_number() && static_cast<double>(length) < op["min"].get<double>())
      return "fieldRules.minLength";
    if (op.contains("max") && op["max"].is_number() && static_cast<double>(length) > op["max"].get<double>())
      return "fieldRules.maxLength";
    return std::nullopt;
  }
  if (name == "range") {
    const auto number = leadingNumber(v);
    if (!number) return "fieldRules.notANumber";
    if (op.contains("min") && op["min"].is_number() && *number < op["min"].get<double>())
      return "fieldRules.minValue";
    if (op.contains("max") && op["max"].is_number() && *number > op["max"].get<double>())
      return "fieldRules.maxValue";
    return std::nullopt;
  }
  if (name == "enum") {
    if (op.contains("values") && op["values"].is_array())
      for (const auto& allowed : op["values"])
        if (allowed.is_string() && allowed.get<std::string>() == v) return std::nullopt;
    return "fieldRules.invalidEnum";
  }
  if (name == "ipv4OrIpv6")
    return isValidIpv4(v) || isValidIpv6(v) ? std::nullopt
                                            : std::optional<std::string>("fieldRules.invalidIp");
  if (name == "port") {
    std::size_t i = 0;
    while (i < v.size() && isSpace(v[i])) ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    std::size_t end = i;
    while (end < v.size() && isDigit(v[end])) ++end;
    if (end == i) return "fieldRules.invalidPort";
    const bool negative = i > 0 && v[i - 1] == '-';
    const std::string digits = v.substr(i, end - i);
    if (digits.size() > 6) return "fieldRules.invalidPort";
    const long port = std::strtol(digits.c_str(), nullptr, 10) * (negative ? -1 : 1);
    return port >= 0 && port <= 65535 ? std::nullopt : std::optional<std::string>("fieldRules.invalidPort");
  }
  if (name == "macAddress")
    return isMacAddress(v) ? std::nullopt : std::optional<std::string>("fieldRules.invalidMac");
  if (name == "ibanMod97")
    return passesIbanMod97(v) ? std::nullopt : std::optional<std::string>("fieldRules.invalidIban");
  if (name == "vinChecksum") {
    if (utf16Length(v) != 17) return "fieldRules.invalidVinLength";
    static const int weights[] = {8, 7, 6, 5, 4, 3, 2, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2};
    int sum = 0;
    for (std::size_t i = 0; i < 17; ++i) {
      const int value = vinValue(v[i]);
      if (value < 0) return "fieldRules.invalidVinChar";
      sum += value * weights[i];
    }
    const int check = sum % 11;
    const char expected = check == 10 ? 'X' : static_cast<char>('0' + check);
    return v[8] == expected ? std::nullopt : std::optional<std::string>("fieldRules.invalidVinChecksum");
  }
  if (name == "npiLuhn")
    return isValidNpi(v) ? std::nullopt : std::optional<std::string>("fieldRules.invalidNpi");
  if (name == "iso4217") {
    const bool ok =
        v.size() == 3 && std::all_of(v.begin(), v.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    return ok ? std::nullopt : std::optional<std::string>("fieldRules.invalidCurrencyCode");
  }
  if (name == "notEmpty") return v.empty() ? std::optional<std::string>("fieldRules.required") : std::nullopt;
  if (name == "all") {
    if (op.contains("rules") && op["rules"].is_array())
      for (const auto& member : op["rules"])
        if (auto failed = evaluateOp(member, v)) return failed;
    return std::nullopt;
  }
  if (name == "any") {
    if (op.contains("rules") && op["rules"].is_array())
      for (const auto& member : op["rules"])
        if (!evaluateOp(member, v)) return std::nullopt;
    return "fieldRules.anyRuleFailed";
  }
  return "fieldRules.unknownOpcode";
}

std::optional<std::string> checkOpList(const json& op, const char* name) {
  if (!op.contains("rules") || !op["rules"].is_array() || op["rules"].empty())
    return std::string(name) + " op requires a non-empty rules array";
  for (const auto& member : op["rules"])
    if (auto error = validateRuleOp(member))
      return std::string(name) + " op contains invalid rule: " + *error;
  return std::nullopt;
}

bool isNumber(const json& value) { return value.is_number(); }

}  // namespace

std::optional<std::string> validateRuleOp(const json& op) {
  const std::string name =
      op.is_object() && op.contains("op") && op["op"].is_string() ? op["op"].get<std::string>() : "";
  if (name == "regex") {
    if (!op.contains("pattern") || !op["pattern"].is_string() || op["pattern"].get<std::string>().empty())
      return "regex op requires a non-empty pattern string";
    const std::string pattern = op["pattern"].get<std::string>();
    const std::string flags =
        op.contains("flags") && op["flags"].is_string() ? op["flags"].get<std::string>() : "";
    if (!compileRegex(pattern, flags)) return "regex op has invalid pattern: " + pattern;
    return std::nullopt;
  }
  if (name == "length" || name == "range") {
    if (op.contains("min") && op.contains("max") && isNumber(op["min"]) && isNumber(op["max"]) &&
        op["min"].get<double>() > op["max"].get<double>())
      return name + " op: min cannot be greater than max";
    return std::nullopt;
  }
  if (name == "enum") {
    if (!op.contains("values") || !op["values"].is_array() || op["values"].empty())
      return "enum op requires a non-empty values array";
    return std::nullopt;
  }
  if (name == "all" || name == "any") return checkOpList(op, name.c_str());
  if (std::find(std::begin(kParameterlessOps), std::end(kParameterlessOps), name) !=
      std::end(kParameterlessOps))
    return std::nullopt;
  return "unknown opcode: " + name;
}

std::optional<std::string> validateRuleBlock(const json& block) {
  if (!block.is_object()) return "rule block requires a non-empty rules array";
  if (block.contains("when")) {
    const json& when = block["when"];
    if (!when.is_string() || (when != "always" && when != "nonEmpty"))
      return "invalid when value: " + (when.is_string() ? when.get<std::string>() : when.dump());
  }
  if (!block.contains("rules") || !block["rules"].is_array() || block["rules"].empty())
    return "rule block requires a non-empty rules array";
  const json severity = block.value("severity", json());
  if (!severity.is_string() || (severity != "error" && severity != "warn"))
    return "invalid severity: " + (severity.is_string() ? severity.get<std::string>() : severity.dump());
  for (const auto& op : block["rules"])
    if (auto error = validateRuleOp(op)) return "rule block contains invalid rule: " + *error;
  return std::nullopt;
}

std::vector<std::string> validateFieldTypeRules(const json& definition) {
  std::vector<std::string> errors;
  if (definition.contains("normalize") && definition["normalize"].is_array())
    for (const auto& op : definition["normalize"]) {
      const std::string name = op.is_string() ? op.get<std::string>() : op.dump();
      if (std::find(std::begin(kNormalizeOps), std::end(kNormalizeOps), name) == std::end(kNormalizeOps))
        errors.push_back("normalize: unknown normalize operation: " + name);
    }
  if (definition.contains("displayFormat") && definition["displayFormat"].is_array())
    for (const auto& format : definition["displayFormat"]) {
      const std::string op = format.is_object() ? format.value("op", std::string()) : "";
      if (op == "maskLast") {
        if (!format.contains("n") || !format["n"].is_number() || format["n"].get<double>() < 0)
          errors.push_back("displayFormat: maskLast op requires n >= 0");
      } else if (op == "groupDigits") {
        if (!format.contains("size") || !format["size"].is_number() || format["size"].get<double>() <= 0)
          errors.push_back("displayFormat: groupDigits op requires size > 0");
      } else if (op != "maskPan" && op != "uppercase") {
        errors.push_back("displayFormat: unknown display format operation: " + op);
      }
    }
  if (definition.contains("validate") && definition["validate"].is_array())
    for (const auto& block : definition["validate"])
      if (auto error = validateRuleBlock(block)) errors.push_back("validate: " + *error);
  return errors;
}

std::string applyNormalizeOps(const std::vector<std::string>& ops, std::string value) {
  for (const std::string& op : ops) {
    if (op == "trim")
      value = trim(value);
    else if (op == "uppercase" || op == "currencyCode")
      value = upper(std::move(value));
    else if (op == "lowercase")
      value = lower(std::move(value));
    else if (op == "stripSpaces")
      value = withoutSpaces(value);
    else if (op == "digitsOnly")
      value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return !isDigit(c); }),
                  value.end());
    else if (op == "pemCertificateWrap")
      value = pemCertificateWrap(value);
  }
  return value;
}

FieldValidationResult evaluateRuleBlocks(const json& blocks, const std::string& normalized) {
  if (!blocks.is_array()) return {};
  for (const auto& block : blocks) {
    if (!block.is_object()) continue;
    const std::string when =
        block.contains("when") && block["when"].is_string() ? block["when"].get<std::string>() : "nonEmpty";
    if (when != "always" && normalized.empty()) continue;
    if (!block.contains("rules") || !block["rules"].is_array()) continue;
    for (const auto& op : block["rules"]) {
      if (auto failed = evaluateOp(op, normalized)) {
        const std::string severity = block.value("severity", std::string("error"));
        const std::string key = block.contains("messageKey") && block["messageKey"].is_string()
                                    ? block["messageKey"].get<std::string>()
                                    : *failed;
        return {false, severity, key};
      }
    }
  }
  return {};
}

const std::vector<std::string>* fieldOptionList(std::string_view optionsRef) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> lists = [] {
    std::map<std::string, std::vector<std::string>, std::less<>> out;
    const json data = json::parse(embeddedTemplateData("option_lists.json").value_or("{}"));
    for (const auto& [name, values] : data.items()) out[name] = values.get<std::vector<std::string>>();
    return out;
  }();
  const auto found = lists.find(optionsRef);
  return found == lists.end() ? nullptr : &found->second;
}

bool isValidIpv4(std::string_view text) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit)) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool isValidIpv6(std::string_view text) {
  // The standard text forms: one "::" at most, an IPv4 tail allowed, no zone.
  if (text.empty() || text.size() > 45 || text.find('%') != std::string_view::npos) return false;
  in6_addr address{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

bool luhnValid(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return false;
  int sum = 0;
  bool doubled = false;
  for (std::size_t i = digits.size(); i-- > 0;) {
    int d = digits[i] - '0';
    if (doubled) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

bool isValidNpi(std::string_view digits) {
  // The NPI check digit is the Luhn digit of the number behind the health-industry prefix 80840.
  if (digits.size() != 10 || !std::all_of(digits.begin(), digits.end(), isDigit)) return false;
  return luhnValid("80840" + std::string(digits));
}

bool passesIbanMod97(std::string_view text) {
  if (text.size() < 5) return false;
  const std::string moved = std::string(text.substr(4)) + std::string(text.substr(0, 4));
  int remainder = 0;
  auto feed = [&remainder](int digit) { remainder = (10 * remainder + digit) % 97; };
  for (char c : moved) {
    if (c >= 'A' && c <= 'Z') {
      const int value = c - 'A' + 10;
      feed(value / 10);
      feed(value % 10);
    } else if (isDigit(c)) {
      feed(c - '0');
    }
  }
  return remainder == 1;
}

}  // namespace obx::core::templates
