// Normalisation and validation of field values, and the option lists of select fields.
//
// A field type carries normalise ops ("trim", "uppercase", "lowercase", "stripSpaces",
// "digitsOnly", "pemCertificateWrap", "currencyCode") and rule blocks {when, severity, rules,
// messageKey?}. Evaluation normalises the value, then runs the blocks in order; the first failing
// op ends it with the block's severity and the block's message key (else the op's own key).
// Regular expressions run through PCRE2 with bounded match effort, never by recursion per
// character.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace obx::core::templates {

struct FieldValidationResult {
  bool ok = true;
  std::string severity;    // "error" or "warn" when not ok
  std::string messageKey;  // catalogue key when not ok
  bool operator==(const FieldValidationResult&) const = default;
};

// Load-time checks: nothing when well-formed, else the message (e.g. "unknown opcode: x").
std::optional<std::string> validateRuleOp(const nlohmann::json& op);
std::optional<std::string> validateRuleBlock(const nlohmann::json& block);
// Every problem of one definition's normalize, displayFormat and validate lists, each prefixed
// "normalize: ", "displayFormat: " or "validate: ".
std::vector<std::string> validateFieldTypeRules(const nlohmann::json& definition);

// `ops` in order; unknown ops leave the value as it is.
std::string applyNormalizeOps(const std::vector<std::string>& ops, std::string value);
// Runs `blocks` over an already normalised value.
FieldValidationResult evaluateRuleBlocks(const nlohmann::json& blocks, const std::string& normalized);

// The option list of a select field ("iso4217", "bloodType"), or null.
const std::vector<std::string>* fieldOptionList(std::string_view optionsRef);

// The single checks, for callers that need one of them alone.
bool isValidIpv4(std::string_view text);
bool isValidIpv6(std::string_view text);
bool isValidNpi(std::string_view digits);
bool passesIbanMod97(std::string_view text);
bool luhnValid(std::string_view digits);

}  // namespace obx::core::templates
