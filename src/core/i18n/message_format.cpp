/*
 * Fills values into message texts in two passes. The first replaces each plural construct by the
 * branch that ICU's rules choose for the number; the second replaces simple placeholders,
 * including those that came out of a chosen branch, so the order matters. Both passes build a new
 * string and leave whatever has no usable value as it stands.
 */
#include "core/i18n/message_format.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

namespace obx::core::i18n {

namespace {

bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool isFormatSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ICU plural rules per language, built once and kept for the run.
const icu::PluralRules* pluralRulesFor(std::string_view locale) {
  static std::mutex mutex;
  // The raw pointers handed out stay valid after the lock is released, because entries are never
  // erased and each rule set lives on the heap behind its unique_ptr. std::less<> lets find take a
  // string_view without building a string.
  static std::map<std::string, std::unique_ptr<icu::PluralRules>, std::less<>> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(locale);
  if (it != cache.end()) return it->second.get();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale icuLocale = icu::Locale::forLanguageTag(std::string(locale), status);
  std::unique_ptr<icu::PluralRules> rules;
  if (U_SUCCESS(status)) {
    rules.reset(icu::PluralRules::forLocale(icuLocale, status));
    if (U_FAILURE(status)) rules.reset();
  }
  // A failed lookup is stored as null too, so an unusable locale is tried once and afterwards
  // answered from the cache.
  return cache.emplace(std::string(locale), std::move(rules)).first->second.get();
}

// Gives the number that selects a plural branch, not the text shown: true selects like 1 but is
// still displayed as "true".
std::optional<double> numericValue(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // The whole string must be consumed: "12" gives 12, while "12 items" stops at the space and
    // gives no number, which leads to the category "other".
    if (end == s.c_str() + s.size()) return d;
  }
  return std::nullopt;
}

// Null, arrays and objects are treated like an absent name, so their placeholders stay in the
// text.
const nlohmann::json* lookup(const nlohmann::json& values, std::string_view name) {
  auto it = values.find(std::string(name));
  if (it == values.end()) return nullptr;
  const nlohmann::json& v = *it;
  if (v.is_string() || v.is_number() || v.is_boolean()) return &v;
  return nullptr;
}

// The views point into the parsed text, which must outlive this struct.
struct PluralConstruct {
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string_view>> branches;
  std::size_t end = 0;  // one past the closing brace
};

// Reads "{name, plural, one {...} other {...}}" starting at text[pos] == '{'.
std::optional<PluralConstruct> readPlural(std::string_view text, std::size_t pos) {
  PluralConstruct pc;
  std::size_t i = pos + 1;
  auto skipSpace = [&] { while (i < text.size() && isFormatSpace(text[i])) ++i; };
  auto readWord = [&]() -> std::string_view {
    const std::size_t start = i;
    while (i < text.size() && isNameChar(text[i])) ++i;
    return text.substr(start, i - start);
  };
  skipSpace();
  pc.name = readWord();
  if (pc.name.empty()) return std::nullopt;
  skipSpace();
  if (i >= text.size() || text[i] != ',') return std::nullopt;
  ++i;
  skipSpace();
  if (readWord() != "plural") return std::nullopt;
  skipSpace();
  if (i >= text.size() || text[i] != ',') return std::nullopt;
  ++i;
  for (;;) {
    skipSpace();
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '}') {
      if (pc.branches.empty()) return std::nullopt;
      pc.end = i + 1;
      return pc;
    }
    const std::string_view branch = readWord();
    // A branch name has to be a plain word; "=0" reads as an empty word and the whole construct is
    // rejected.
    if (branch.empty()) return std::nullopt;
    skipSpace();
    if (i >= text.size() || text[i] != '{') return std::nullopt;
    const std::size_t bodyStart = ++i;
    // Counting nested braces lets a branch hold placeholders, as in "other {# files in {folder}}".
    // When depth returns to 0, i is one past the closing brace, so the body is i - 1 - bodyStart
    // characters long.
    int depth = 1;
    while (i < text.size() && depth > 0) {
      if (text[i] == '{') ++depth;
      else if (text[i] == '}') --depth;
      ++i;
    }
    if (depth != 0) return std::nullopt;
    pc.branches.emplace_back(branch, text.substr(bodyStart, i - 1 - bodyStart));
  }
}

std::string resolvePlurals(std::string_view text, const nlohmann::json& values, std::string_view locale) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      if (auto pc = readPlural(text, i)) {
        if (const nlohmann::json* value = lookup(values, pc->name)) {
          const auto number = numericValue(*value);
          const std::string category = number ? pluralCategory(locale, *number) : "other";
          std::optional<std::string_view> body;
          std::optional<std::string_view> other;
          // The first of several branches with the same name wins. For "{count, plural, one {#
          // item} other {# items}}" with count 1 in English, the category is "one", the body is "#
          // item" and the output "1 item".
          for (const auto& [name, branch] : pc->branches) {
            if (name == category && !body) body = branch;
            if (name == "other" && !other) other = branch;
          }
          if (!body) body = other;
          if (body) {
            const std::string shown = valueText(*value);
            for (char c : *body) {
              if (c == '#') out += shown;
              else out += c;
            }
            i = pc->end;
            continue;
          }
        }
        // No value (or no usable branch): the construct stays as written.
        out.append(text.substr(i, pc->end - i));
        i = pc->end;
        continue;
      }
    }
    // A brace that opens no readable plural construct is copied like any other character, and
    // scanning goes on right behind it.
    out += text[i++];
  }
  return out;
}

std::string resolvePlaceholders(std::string_view text, const nlohmann::json& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      std::size_t j = i + 1;
      while (j < text.size() && isNameChar(text[j])) ++j;
      // Needs at least one name character followed directly by the closing brace, so "{}" and "{a
      // b}" stay as written.
      if (j > i + 1 && j < text.size() && text[j] == '}') {
        if (const nlohmann::json* value = lookup(values, text.substr(i + 1, j - i - 1))) {
          out += valueText(*value);
          i = j + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::string pluralCategory(std::string_view locale, double value) {
  const icu::PluralRules* rules = pluralRulesFor(locale);
  // NaN can arrive here from a text value, since strtod accepts "nan"; it takes the general
  // category without asking ICU.
  if (rules == nullptr || std::isnan(value)) return "other";
  std::string category;
  rules->select(value).toUTF8String(category);
  return category;
}

std::string valueText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Unsigned comes first because is_number_integer is also true for unsigned values, and the
  // largest ones do not fit in int64: 18446744073709551615 would show as -1.
  if (value.is_number_unsigned()) return fmt::format("{}", value.get<std::uint64_t>());
  if (value.is_number_integer()) return fmt::format("{}", value.get<std::int64_t>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) return "NaN";
    // Spelled out here because fmt would write "inf".
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    // Whole floats are shown without a fraction, so 2.0 gives "2"; from 1e21 on the shortest form
    // is used instead of a long row of digits.
    if (d == std::floor(d) && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
    return fmt::format("{}", d);
  }
  return value.dump();
}

std::string formatMessage(std::string_view text, const nlohmann::json& values, std::string_view locale) {
  if (!values.is_object()) return std::string(text);
  return resolvePlaceholders(resolvePlurals(text, values, locale), values);
}

}  // namespace obx::core::i18n
