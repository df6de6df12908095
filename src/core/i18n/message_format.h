// Puts values into a catalogue text. First each plural construct
// "{count, plural, one {# item} other {# items}}" whose value is given becomes the branch that the
// language's plural rules (ICU) pick for the value ("other" when that branch is missing), with "#"
// replaced by the value; then each "{name}" (letters, digits, underscores) whose value is given
// becomes the value's text. Constructs and placeholders without a value stay as they are.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace obx::core::i18n {

// `values` is a JSON object of texts, numbers or booleans; anything else is treated as no values.
std::string formatMessage(std::string_view text, const nlohmann::json& values, std::string_view locale);

// The plural category ("zero", "one", "two", "few", "many", "other") of a number in a language.
std::string pluralCategory(std::string_view locale, double value);

// The text form of a value, as the interface shows it: texts as they are, integers without a
// fraction, other numbers in their shortest exact form, booleans as true/false.
std::string valueText(const nlohmann::json& value);

}  // namespace obx::core::i18n
