/*
 * Runs evaluateItemChecks over tables of small payloads and compares its three results: blocking
 * checks, warnings and the rewritten payload. Most rules appear as a pair, one value that passes
 * and one that fails, or the same bad value in a category where the rule does not apply. Expected
 * results are whole maps and sets, so an unexpected extra finding fails a case just as a missing
 * one does.
 */
#include "core/templates/item_checks.h"

#include <gtest/gtest.h>

namespace obx::core::templates {
namespace {

using nlohmann::json;

// A 24-word phrase with a matching checksum, written in mixed case with double spaces so that it
// passes only if case and spacing are ignored.
std::string abandonArt() {
  std::string phrase;
  for (int i = 0; i < 23; ++i) phrase += "ABANDON  ";
  return phrase + "Art";
}

struct BlockingCase {
  const char* name;
  std::string category;
  // nlohmann::json reads a braced list of string-keyed pairs as an object. The case without fields
  // says json::object(), because empty braces would give null.
  json payload;
  // Check id to message key, as in the report; empty when nothing should block.
  std::map<std::string, std::string> expected;
};

TEST(ItemChecks, BlockingChecksByCategory) {
  // Bad values differ from good ones as little as possible: the IBAN ends in 33 instead of 32 and
  // the VIN in 9 instead of 8, so only the checksum can tell them apart. The spaced IBAN shows
  // that grouping is accepted. "several at once" shows that one failure does not stop the later
  // checks.
  const std::vector<BlockingCase> cases = {
      {"valid bank", "bank", {{"iban", "GB82 WEST 1234 5698 7654 32"}, {"swiftBic", "DEUTDEFF500"}}, {}},
      {"bad iban checksum", "bank", {{"iban", "GB82WEST12345698765433"}}, {{"bankIban", "assets.form.bank.invalidIban"}}},
      {"nine letter bic", "bank", {{"swiftBic", "DEUTDEFFX"}}, {{"bankSwiftBic", "assets.form.bank.invalidSwiftBic"}}},
      {"bank rules only on bank", "credential", {{"iban", "GB82WEST12345698765433"}, {"swiftBic", "X"}}, {}},
      {"blank values pass", "bank", {{"iban", "   "}, {"swiftBic", ""}, {"ipAddress", " "}}, {}},
      {"phrase word count", "crypto", {{"mnemonic", "abandon abandon"}},
       {{"cryptoMnemonic", "assets.form.crypto.invalidMnemonicWordCount"}}},
      {"phrase in capitals passes", "crypto", {{"mnemonic", abandonArt()}}, {}},
      {"ipv6 loopback", "server", {{"ipAddress", "::1"}}, {}},
      {"octet above 255", "server", {{"ipAddress", "10.0.0.256"}}, {{"ipAddress", "assets.form.fieldRules.ipInvalid"}}},
      {"port range", "server", {{"port", "70000"}}, {{"port", "assets.form.fieldRules.portInvalid"}}},
      {"mac", "server", {{"macAddress", "AA:BB:CC"}}, {{"macAddress", "assets.form.fieldRules.macInvalid"}}},
      {"member id required", "health-insurance-card", {{"insuranceMemberId", "  "}},
       {{"memberId", "assets.form.medical.insuranceMemberIdRequired"}}},
      {"member id not text", "health-insurance-card", {{"insuranceMemberId", 12}},
       {{"memberId", "assets.form.medical.insuranceMemberIdRequired"}}},
      {"member id elsewhere", "credential", json::object(), {}},
      {"vin on vehicle", "vehicle-title", {{"vin", "1M8GDM9AXKP042789"}}, {{"vin", "assets.form.automotive.vinInvalid"}}},
      {"valid vin", "fleet-vehicle", {{"vin", "1M8GDM9AXKP042788"}}, {}},
      {"vin elsewhere", "credential", {{"vin", "nope"}}, {}},
      {"several at once", "bank", {{"iban", "XX"}, {"port", "x"}, {"ipAddress", "1.2.3"}},
       {{"bankIban", "assets.form.bank.invalidIban"},
        {"port", "assets.form.fieldRules.portInvalid"},
        {"ipAddress", "assets.form.fieldRules.ipInvalid"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluateItemChecks(c.category, c.payload).blocking, c.expected) << c.name;
}

struct WarningCase {
  const char* name;
  std::string category;
  json payload;
  std::set<std::string> expected;
};

TEST(ItemChecks, SoftWarningsByCategory) {
  // Values sit next to the limits: tax year 1899 against 2100, 21 store number characters against
  // a limit of 20, five merchant digits against a minimum of 6. " eur " and "ab+" raise nothing
  // because they are put in capitals before the format tests. "luhn and currency" expects two
  // kinds from one payload.
  const std::vector<WarningCase> cases = {
      {"luhn fails", "payment-card", {{"pan", "4111 1111 1111 1112"}}, {"paymentCardLuhn"}},
      {"luhn passes", "payment-card", {{"pan", "4111 1111 1111 1111"}}, {}},
      {"one digit fails", "payment-card", {{"pan", "0"}}, {"paymentCardLuhn"}},
      {"luhn only on cards", "credential", {{"pan", "4111111111111112"}}, {}},
      {"luhn and currency", "payment-card", {{"pan", "1234"}, {"currencyCode", "EURO"}},
       {"paymentCardLuhn", "financialFieldFormat"}},
      {"currency lower case", "bank", {{"currencyCode", " eur "}}, {}},
      {"tax year range", "tax-record", {{"taxYear", "1899"}}, {"financialFieldFormat"}},
      {"tax year ok", "tax-record", {{"taxYear", "2100"}}, {}},
      {"amount with commas", "invoice", {{"monetaryAmount", "-1,234.50"}}, {}},
      {"amount trailing dot", "invoice", {{"monetaryAmount", "12."}}, {"financialFieldFormat"}},
      {"npi length", "provider", {{"npiNumber", "123456789"}}, {"medicalFieldFormat"}},
      {"blood type", "medical", {{"bloodType", "ab+"}}, {}},
      {"blood type odd", "medical", {{"bloodType", "C+"}}, {"medicalFieldFormat"}},
      {"store number on retail", "retail-location", {{"storeNumber", std::string(21, '7')}}, {"retailFieldFormat"}},
      {"store number on bank", "bank", {{"storeNumber", std::string(21, '7')}}, {}},
      {"merchant digits", "merchant-account", {{"merchantId", "M-12345"}}, {"retailFieldFormat"}},
      {"terminal text", "supplier-profile", {{"terminalId", "T 1"}}, {"retailFieldFormat"}},
  };
  // The case name is printed on failure, since the loop itself does not show which row was at
  // fault.
  for (const auto& c : cases) EXPECT_EQ(evaluateItemChecks(c.category, c.payload).warnings, c.expected) << c.name;
}

TEST(ItemChecks, NormalisationsRewriteThePayload) {
  // The category decides about the phrase, while tickerSymbol is trimmed and put in capitals for
  // any category.
  const auto crypto = evaluateItemChecks("crypto", {{"mnemonic", abandonArt()}, {"tickerSymbol", " btc "}});
  std::string expected;
  // Single spaces and lower case, in contrast to the double spaces and capitals that abandonArt()
  // supplies.
  for (int i = 0; i < 23; ++i) expected += "abandon ";
  EXPECT_EQ(crypto.payload["mnemonic"], expected + "art");
  EXPECT_EQ(crypto.payload["tickerSymbol"], "BTC");
  // The blank currency code must stay an empty string and the blood type must lose its outer
  // spaces.
  const auto other = evaluateItemChecks("medical", {{"bloodType", " o- "}, {"currencyCode", ""}, {"mnemonic", "A B"}});
  EXPECT_EQ(other.payload["bloodType"], "O-");
  EXPECT_EQ(other.payload["currencyCode"], "");
  EXPECT_EQ(other.payload["mnemonic"], "A B");  // phrases are normalised on wallet records only
}

}  // namespace
}  // namespace obx::core::templates
