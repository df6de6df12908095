/*
 * Normalises a copy of the form's payload, then runs the blocking checks and the soft warnings
 * over that copy and returns all three in one report. The order matters: the checks read the
 * rewritten text, so a lower-case currency code is judged in capitals. Rules for IBAN, BIC, IP
 * address, port, MAC address and VIN come from the field type registry, the wallet phrase is
 * judged by the mnemonic functions, and the remaining formats are tested by the small predicates
 * here. Blank values pass everywhere except for the member id of a health insurance card.
 */
#include "core/templates/item_checks.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "core/templates/field_rules.h"
#include "core/templates/field_type_registry.h"
#include "core/templates/mnemonic.h"
#include "core/util/encoding.h"

namespace obx::core::templates {
namespace {

using nlohmann::json;

// A value that is not text counts as empty.
std::string textOf(const json& payload, const char* key) {
  if (!payload.is_object()) return {};
  const auto found = payload.find(key);
  return found != payload.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Copies the trimmed text before the temporary from textOf ends, so the result owns its
// characters. A number such as 12 comes back empty, like a missing key.
std::string trimmedTextOf(const json& payload, const char* key) {
  return std::string(util::trimJsWhiteSpace(textOf(payload, key)));
}

// Takes unsigned char because std::toupper is undefined for negative values, which bytes above 127
// can be where char is signed.
std::string upperAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

int asciiDigit(int c) { return c >= '0' && c <= '9' ? 1 : 0; }

// True for empty text, so callers that need at least one character test for that first.
bool allOf(std::string_view text, int (*pred)(int)) {
  return std::all_of(text.begin(), text.end(), [pred](unsigned char c) { return pred(c) != 0; });
}

// The type's validation groups alone, over the untrimmed value, when its trimmed text is not empty;
// the type's normalisation is not applied and a group of severity warn fails too.
bool failsTypeGroups(const json& payload, const char* key, const char* typeId) {
  const std::string value = textOf(payload, key);
  if (util::trimJsWhiteSpace(value).empty()) return false;
  const FieldTypeDef* type = fieldTypeRegistry().getDefinition(typeId);
  // A type id the registry does not hold counts as no failure.
  if (!type) return false;
  return !evaluateRuleBlocks(type->validate, value).ok;
}

bool isThreeLetterCode(std::string_view text) {
  return text.size() == 3 && allOf(text, [](int c) { return c >= 'A' && c <= 'Z' ? 1 : 0; });
}

bool isTaxYear(std::string_view text) {
  // Length and digits are settled before std::stoi, so it cannot throw or overflow. Both ends of
  // the range count: 1900 and 2100 pass, 1899 does not.
  if (text.size() != 4 || !allOf(text, asciiDigit)) return false;
  const int year = std::stoi(std::string(text));
  return year >= 1900 && year <= 2100;
}

// An optional minus, digits, and an optional dot followed by digits; commas are ignored.
bool isMonetaryAmount(std::string text) {
  // "-1,234.50" becomes "-1234.50", then whole part "1234" and fraction "50". Comma positions are
  // not checked, so "1,2,3" reads as 123.
  text.erase(std::remove(text.begin(), text.end(), ','), text.end());
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
  const auto dot = rest.find('.');
  // Without a dot, find gives npos and substr takes the whole rest. ".5" fails on an empty whole
  // part and "12." on an empty fraction.
  const std::string_view whole = rest.substr(0, dot);
  if (whole.empty() || !allOf(whole, asciiDigit)) return false;
  if (dot == std::string_view::npos) return true;
  const std::string_view fraction = rest.substr(dot + 1);
  return !fraction.empty() && allOf(fraction, asciiDigit);
}

// Splits off the last character as the sign and compares what is left: "AB-" gives "AB". Letters
// must already be capitals, as the caller ensures.
bool isBloodType(std::string_view text) {
  if (text.size() < 2) return false;
  const char sign = text.back();
  if (sign != '+' && sign != '-') return false;
  const std::string_view group = text.substr(0, text.size() - 1);
  return group == "A" || group == "B" || group == "AB" || group == "O";
}

std::size_t digitCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](unsigned char c) { return asciiDigit(c) != 0; }));
}

// Separators are dropped first, so "4111 1111 1111 1111" is judged as 16 digits. Fewer than two
// digits fail, so a lone "0" does not pass.
bool passesLuhn(std::string_view text) {
  std::string digits;
  for (const char c : text)
    if (asciiDigit(static_cast<unsigned char>(c))) digits.push_back(c);
  return digits.size() >= 2 && luhnValid(digits);
}

bool isRetailCategory(const std::string& category) {
  return category == "merchant-account" || category == "retail-location" || category == "commercial-lease" ||
         category == "supplier-profile";
}

bool isVehicleCategory(const std::string& category) {
  return category == "vehicle-registration" || category == "vehicle-title" || category == "fleet-vehicle";
}

// Trims and upper-cases a non-empty text value in place.
void upperTrimmed(json& payload, const char* key) {
  // Blank, missing or non-text values are left as they are; writing only when text remains also
  // avoids creating the key.
  const std::string trimmed = trimmedTextOf(payload, key);
  if (!trimmed.empty()) payload[key] = upperAscii(trimmed);
}

}  // namespace

ItemCheckReport evaluateItemChecks(const std::string& category, const json& input) {
  ItemCheckReport report;
  // Input that is not an object is treated as an empty form, so the writes below have an object to
  // work on.
  json payload = input.is_object() ? input : json::object();
  // Must come before checkMnemonicField, and only wallet records have their phrase rewritten.
  if (category == "crypto") payload = normalizeMnemonicInPayload(payload);
  upperTrimmed(payload, "currencyCode");
  upperTrimmed(payload, "tickerSymbol");
  upperTrimmed(payload, "bloodType");

  auto& blocking = report.blocking;
  if (category == "bank") {
    if (failsTypeGroups(payload, "iban", "iban")) blocking["bankIban"] = "assets.form.bank.invalidIban";
    if (failsTypeGroups(payload, "swiftBic", "swiftBic")) blocking["bankSwiftBic"] = "assets.form.bank.invalidSwiftBic";
  }
  // checkMnemonicField answers nothing for both a valid phrase and an absent one, so neither
  // blocks.
  if (category == "crypto")
    if (auto key = checkMnemonicField(payload)) blocking["cryptoMnemonic"] = *key;
  // These three apply in any category, unlike the bank, wallet and vehicle checks.
  if (failsTypeGroups(payload, "ipAddress", "ipAddress")) blocking["ipAddress"] = "assets.form.fieldRules.ipInvalid";
  if (failsTypeGroups(payload, "port", "port")) blocking["port"] = "assets.form.fieldRules.portInvalid";
  if (failsTypeGroups(payload, "macAddress", "macAddress")) blocking["macAddress"] = "assets.form.fieldRules.macInvalid";
  if (category == "health-insurance-card" && trimmedTextOf(payload, "insuranceMemberId").empty())
    blocking["memberId"] = "assets.form.medical.insuranceMemberIdRequired";
  if (isVehicleCategory(category) && failsTypeGroups(payload, "vin", "vin"))
    blocking["vin"] = "assets.form.automotive.vinInvalid";

  auto& warnings = report.warnings;
  if (category == "payment-card") {
    const std::string pan = trimmedTextOf(payload, "pan");
    if (!pan.empty() && !passesLuhn(pan)) warnings.insert("paymentCardLuhn");
  }
  const std::string currency = upperAscii(trimmedTextOf(payload, "currencyCode"));
  const std::string taxYear = trimmedTextOf(payload, "taxYear");
  const std::string amount = trimmedTextOf(payload, "monetaryAmount");
  // One warning kind covers three fields, so it does not tell which of them is malformed.
  if ((!currency.empty() && !isThreeLetterCode(currency)) || (!taxYear.empty() && !isTaxYear(taxYear)) ||
      (!amount.empty() && !isMonetaryAmount(amount)))
    warnings.insert("financialFieldFormat");
  const std::string npi = trimmedTextOf(payload, "npiNumber");
  const std::string bloodType = upperAscii(trimmedTextOf(payload, "bloodType"));
  // An NPI must be exactly ten digits with no separators: "123456789" has nine and warns.
  if ((!npi.empty() && (npi.size() != 10 || !allOf(npi, asciiDigit))) || (!bloodType.empty() && !isBloodType(bloodType)))
    warnings.insert("medicalFieldFormat");
  if (isRetailCategory(category)) {
    const std::string merchant = trimmedTextOf(payload, "merchantId");
    const std::string terminal = trimmedTextOf(payload, "terminalId");
    const std::string store = trimmedTextOf(payload, "storeNumber");
    const std::size_t merchantDigits = digitCount(merchant);
    const bool terminalOk = allOf(terminal, [](int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ? 1 : 0; });
    // The merchant id is judged by its digits alone, from 6 to 15, so "M-12345" warns with five.
    // The store number may have 20 UTF-16 units; a character outside the basic plane takes two of
    // them.
    if ((!merchant.empty() && (merchantDigits < 6 || merchantDigits > 15)) || (!terminal.empty() && !terminalOk) ||
        (!store.empty() && util::utf8ToUtf16(store).size() > 20))
      warnings.insert("retailFieldFormat");
  }
  // Moved last, since the checks above still read `payload`.
  report.payload = std::move(payload);
  return report;
}

}  // namespace obx::core::templates
