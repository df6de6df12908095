/*
 * Pins down the field rules from two sides: fixed tables of expected outcomes, and agreement with
 * Python libraries used as an oracle. The tables for built-in types go through the registry, so
 * they cover normalisation and rule blocks together, while the generic cases hand small JSON
 * blocks straight to the evaluator or the load-time checks. For the oracle tests, samples go one
 * per line to a Python script that prints a single 0 or 1 for each, and the verdicts are compared
 * by position. These tests need /usr/bin/python3 with the stdnum module, a shell and a writable
 * /tmp.
 */
#include "core/templates/field_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>

#include "core/templates/field_type_registry.h"

namespace obx::core::templates {

// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// FieldValidationResult itself and not in the unnamed one below.
void PrintTo(const FieldValidationResult& r, std::ostream* out) {
  *out << (r.ok ? "ok" : "failed " + r.severity + " " + r.messageKey);
}

namespace {

using nlohmann::json;

// Takes the raw value, since validateFieldValue normalises before it runs the rules. The
// definition pointer is dereferenced unchecked, so the type must be a registered id.
FieldValidationResult check(const std::string& type, const std::string& value) {
  return validateFieldValue(*fieldTypeRegistry().getDefinition(type), value);
}
FieldValidationResult failed(const std::string& severity, const std::string& key) {
  return {false, severity, key};
}
const FieldValidationResult kOk{};

// Runs Debian's python3 (the one that has the distribution's modules) and returns its output.
std::string python(const std::string& program, const std::string& input) {
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's script.
  const std::string script = "/tmp/obx-oracle-" + std::to_string(::getpid()) + ".py";
  {
    // The inner scope closes the file, and so flushes it, before the interpreter is started;
    // without it Python could read an empty or partial script.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(script.c_str(), "w"), std::fclose);
    std::fputs(program.c_str(), file.get());
  }
  // The quoted heredoc delimiter stops the shell from expanding $ or backquotes in the input. The
  // newline before the closing OBX_EOF puts it on a line of its own, as the shell requires.
  const std::string command = "/usr/bin/python3 " + script + " <<'OBX_EOF'\n" + input + "\nOBX_EOF";
  // Captures standard output alone. If the pipe can't be opened or the script dies early, the
  // result is empty or short, which callers detect by comparing its length with the number of
  // samples.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  // The read loop has reached the end of the output by now, so the interpreter no longer needs the
  // script.
  std::remove(script.c_str());
  return out;
}

TEST(FieldRules, BuiltInTypesAsTheCatalogueSays) {
  struct Case {
    const char* type;
    const char* value;
    FieldValidationResult expected;
  };
  const auto portKey = failed("error", "assets.form.fieldRules.portInvalid");
  const auto macKey = failed("error", "assets.form.fieldRules.macInvalid");
  const auto ipKey = failed("warn", "assets.form.fieldRules.ipInvalid");
  const auto ibanKey = failed("error", "assets.form.fieldRules.ibanInvalid");
  const auto vinKey = failed("error", "assets.form.fieldRules.vinInvalid");
  const auto npiKey = failed("error", "assets.form.fieldRules.npiInvalid");
  const auto currencyKey = failed("error", "assets.form.fieldRules.currencyCodeInvalid");
  const auto bicKey = failed("error", "assets.form.fieldRules.swiftBicInvalid");
  // Values are raw input, so some outcomes hinge on normalisation. "80a" passes as a port because
  // it becomes "80", while "aa bb cc dd ee ff" fails because it becomes "AABBCCDDEEFF", which has
  // no separators left. An empty port passes, as a block without "when": "always" lets empty
  // values through. An address that doesn't parse is a warning, unlike the other failures here.
  // The two IBAN rows that differ in letter case show that this type doesn't raise case, whereas
  // the VIN type does.
  const Case cases[] = {
      {"port", "80a", kOk},
      {"port", "65535", kOk},
      {"port", "65536", portKey},
      {"port", "", kOk},
      {"macAddress", "aa bb cc dd ee ff", macKey},
      {"macAddress", "aa:bb:cc:dd:ee:ff", kOk},
      {"macAddress", "aa-bb-cc-dd-ee-ff", kOk},
      {"macAddress", "aabb.ccdd.eeff", kOk},
      {"macAddress", "aabb.ccdd.eef", macKey},
      {"ipAddress", "192.168.1.1", kOk},
      {"ipAddress", "192.168.001.1", ipKey},
      {"ipAddress", "256.1.1.1", ipKey},
      {"ipAddress", "1.2.3", ipKey},
      {"ipAddress", "2001:db8::1", kOk},
      {"ipAddress", "fe80::1", kOk},
      {"ipAddress", "::1", kOk},
      {"ipAddress", "2001:db8::", kOk},
      {"ipAddress", "::ffff:192.0.2.1", kOk},
      {"ipAddress", "1:2", ipKey},
      {"ipAddress", "fe80::1%eth0", ipKey},
      {"ipAddress", "1::2::3", ipKey},
      {"iban", "GB82 WEST 1234 5698 7654 32", kOk},
      {"iban", "gb82 west 1234 5698 7654 32", ibanKey},
      {"iban", "GB8", ibanKey},
      {"vin", "1M8GDM9AXKP042788", kOk},
      {"vin", "1m8gdm9axkp042788", kOk},  // normalised to upper case first
      {"vin", "1M8GDM9A1KP042788", vinKey},
      {"vin", "1M8GDM9AXKP04278O", vinKey},
      {"npiNumber", "1234567893", kOk},
      {"npiNumber", "123-456-7893", kOk},
      {"npiNumber", "1234567890", npiKey},
      {"npiNumber", "12345", npiKey},
      {"currencyCode", "usd", kOk},
      {"currencyCode", "US", currencyKey},
      {"swiftBic", "DEUTDEFF", kOk},
      {"swiftBic", "DEUTDEFF500", kOk},
      {"swiftBic", "DEUTDEF", bicKey},
      {"notes", "anything at all", kOk},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.type, c.value), c.expected) << c.type << " " << c.value;
}

// Checks the normalised text itself, which the validation table above shows only through its
// verdicts.
TEST(FieldRules, Normalisation) {
  const FieldTypeRegistry& registry = fieldTypeRegistry();
  EXPECT_EQ(normalizeFieldValue(*registry.getDefinition("port"), "80a"), "80");
  EXPECT_EQ(normalizeFieldValue(*registry.getDefinition("macAddress"), "aa bb cc dd ee ff"), "AABBCCDDEEFF");
  EXPECT_EQ(normalizeFieldValue(*registry.getDefinition("vin"), " 1m8 gdm9axkp042788 "), "1M8GDM9AXKP042788");
  // A type without normalise ops must hand the text back untouched, outer spaces included.
  EXPECT_EQ(normalizeFieldValue(*registry.getDefinition("notes"), " as is "), " as is ");
  // The unknown op in the list must neither throw nor undo the work of the ops before it.
  EXPECT_EQ(applyNormalizeOps({"lowercase", "trim", "unknownOp"}, "  MiXeD "), "mixed");
  // With nothing but white space between the markers there is no body to wrap, so the text comes
  // back exactly as given.
  EXPECT_EQ(
      applyNormalizeOps({"pemCertificateWrap"}, "-----BEGIN CERTIFICATE-----\n \n-----END CERTIFICATE-----"),
      "-----BEGIN CERTIFICATE-----\n \n-----END CERTIFICATE-----");
  // The 100 characters go in split 30 and 70 by a space, and must come out joined and rewrapped as
  // lines of 64 and 36, with the final newline gone.
  const std::string body(100, 'A');
  EXPECT_EQ(
      applyNormalizeOps({"pemCertificateWrap"}, "-----BEGIN CERTIFICATE-----\n" + body.substr(0, 30) + " " +
                                                    body.substr(30) + "\n-----END CERTIFICATE-----\n"),
      "-----BEGIN CERTIFICATE-----\n" + body.substr(0, 64) + "\n" + body.substr(64) +
          "\n-----END CERTIFICATE-----");
}

TEST(FieldRules, GenericOpsAndBlocks) {
  struct Case {
    json block;
    std::string value;
    FieldValidationResult expected;
  };
  // Wraps one op in a block with neither "when" nor "messageKey", so a failure reports the op's
  // own key.
  const auto rule = [](json op) { return json{{"severity", "error"}, {"rules", {op}}}; };
  // The emoji takes 4 bytes, 1 code point and 2 UTF-16 units, so with min 2 and max 3 it passes
  // only if length counts UTF-16 units. Range reads a leading number and ignores what follows: "
  // 7.5kg" counts as 7.5 and "1e3" as 1000, but "kg" holds no number. A failing "any" reports one
  // key of its own, while "all" passes on the key of the op that failed, here invalidPort for
  // 99999. The two notEmpty rows differ in "when": the empty value is refused under "always" and
  // skipped without it.
  const Case cases[] = {
      {rule({{"op", "regex"}, {"pattern", "^a+$"}}), "aaa", kOk},
      {rule({{"op", "regex"}, {"pattern", "^a+$"}}), "aab", failed("error", "fieldRules.regexMismatch")},
      {rule({{"op", "regex"}, {"pattern", "^A+$"}, {"flags", "i"}}), "aaa", kOk},
      {rule({{"op", "regex"}, {"pattern", "(unclosed"}}), "x", failed("error", "fieldRules.invalidRegex")},
      // A pathological pattern over long input ends as a mismatch, not a hang or a stack overflow.
      {rule({{"op", "regex"}, {"pattern", "^(a+)+$"}}), std::string(5000, 'a') + "b",
       failed("error", "fieldRules.regexMismatch")},
      {rule({{"op", "length"}, {"min", 2}, {"max", 3}}), "\xF0\x9F\x98\x80",
       kOk},  // one emoji: two UTF-16 units
      {rule({{"op", "length"}, {"min", 2}}), "a", failed("error", "fieldRules.minLength")},
      {rule({{"op", "length"}, {"max", 2}}), "abc", failed("error", "fieldRules.maxLength")},
      {rule({{"op", "range"}, {"min", 1}, {"max", 10}}), "  7.5kg", kOk},
      {rule({{"op", "range"}, {"min", 1}}), "0.5", failed("error", "fieldRules.minValue")},
      {rule({{"op", "range"}, {"max", 1}}), "1e3", failed("error", "fieldRules.maxValue")},
      {rule({{"op", "range"}, {"min", 1}}), "kg", failed("error", "fieldRules.notANumber")},
      {rule({{"op", "enum"}, {"values", {"a", "b"}}}), "b", kOk},
      {rule({{"op", "enum"}, {"values", {"a", "b"}}}), "c", failed("error", "fieldRules.invalidEnum")},
      {rule({{"op", "any"}, {"rules", {{{"op", "iso4217"}}, {{"op", "port"}}}}}), "443", kOk},
      {rule({{"op", "any"}, {"rules", {{{"op", "iso4217"}}, {{"op", "port"}}}}}), "x",
       failed("error", "fieldRules.anyRuleFailed")},
      {rule({{"op", "all"}, {"rules", {{{"op", "notEmpty"}}, {{"op", "port"}}}}}), "99999",
       failed("error", "fieldRules.invalidPort")},
      {{{"when", "always"}, {"severity", "warn"}, {"rules", {{{"op", "notEmpty"}}}}},
       "",
       failed("warn", "fieldRules.required")},
      {{{"severity", "warn"}, {"rules", {{{"op", "notEmpty"}}}}}, "", kOk},
      {rule({{"op", "sparkle"}}), "x", failed("error", "fieldRules.unknownOpcode")},
  };
  // The evaluator expects a list of blocks, so each block goes in as a list of one.
  for (const Case& c : cases)
    EXPECT_EQ(evaluateRuleBlocks(json::array({c.block}), c.value), c.expected) << c.block.dump();
}

// Expects whole message lists, in order, so both the wording and the sequence are fixed by this
// test.
TEST(FieldRules, LoadTimeChecks) {
  struct Case {
    json definition;
    std::vector<std::string> errors;
  };
  const auto blocks = [](json block) { return json{{"validate", {block}}}; };
  // Puts one op into an otherwise valid block, so that any message must come from the op itself.
  const auto op = [](json op) { return json{{"validate", {{{"severity", "error"}, {"rules", {op}}}}}}; };
  // The displayFormat case holds three bad ops and expects three messages: checking goes on after
  // the first problem. Nested ops stack their prefixes, so an unknown op inside "any" reads
  // "validate: ", then "rule block contains invalid rule: ", then "any op contains invalid rule:
  // ", then the opcode message. json::array() is written out where an empty list is meant, because
  // bare braces would not make a JSON array.
  const Case cases[] = {
      {{{"normalize", {"trim", "shout"}}}, {"normalize: unknown normalize operation: shout"}},
      {{{"displayFormat",
         {{{"op", "maskLast"}, {"n", -1}}, {{"op", "groupDigits"}, {"size", 0}}, {{"op", "sparkle"}}}}},
       {"displayFormat: maskLast op requires n >= 0", "displayFormat: groupDigits op requires size > 0",
        "displayFormat: unknown display format operation: sparkle"}},
      {blocks({{"when", "sometimes"}, {"severity", "error"}, {"rules", {{{"op", "port"}}}}}),
       {"validate: invalid when value: sometimes"}},
      {blocks({{"severity", "error"}, {"rules", json::array()}}),
       {"validate: rule block requires a non-empty rules array"}},
      {blocks({{"severity", "fatal"}, {"rules", {{{"op", "port"}}}}}), {"validate: invalid severity: fatal"}},
      {op({{"op", "regex"}}),
       {"validate: rule block contains invalid rule: regex op requires a non-empty pattern string"}},
      {op({{"op", "regex"}, {"pattern", "(x"}}),
       {"validate: rule block contains invalid rule: regex op has invalid pattern: (x"}},
      {op({{"op", "length"}, {"min", 3}, {"max", 2}}),
       {"validate: rule block contains invalid rule: length op: min cannot be greater than max"}},
      {op({{"op", "range"}, {"min", 3}, {"max", 2}}),
       {"validate: rule block contains invalid rule: range op: min cannot be greater than max"}},
      {op({{"op", "enum"}, {"values", json::array()}}),
       {"validate: rule block contains invalid rule: enum op requires a non-empty values array"}},
      {op({{"op", "all"}}),
       {"validate: rule block contains invalid rule: all op requires a non-empty rules array"}},
      {op({{"op", "any"}, {"rules", {{{"op", "nope"}}}}}),
       {"validate: rule block contains invalid rule: any op contains invalid rule: unknown opcode: nope"}},
      {op({{"op", "vinChecksum"}}), {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validateFieldTypeRules(c.definition), c.errors) << c.definition.dump();
}

TEST(FieldRules, OptionLists) {
  ASSERT_NE(fieldOptionList("iso4217"), nullptr);
  // Size, first and last entry pin the list without repeating it; adding or dropping a currency
  // means changing the count here as well.
  EXPECT_EQ(fieldOptionList("iso4217")->size(), 179u);
  EXPECT_EQ(fieldOptionList("iso4217")->front(), "AED");
  EXPECT_EQ(fieldOptionList("iso4217")->back(), "ZWL");
  EXPECT_EQ(*fieldOptionList("bloodType"),
            (std::vector<std::string>{"A+", "A-", "B+", "B-", "AB+", "AB-", "O+", "O-"}));
  // Unknown and empty references give null, so callers have to test the pointer before using the
  // list.
  EXPECT_EQ(fieldOptionList("planets"), nullptr);
  EXPECT_EQ(fieldOptionList(""), nullptr);
}

// Agreement with python3-stdnum on the IBAN check digits, Luhn numbers and BIC codes, canonical and
// mutated.
TEST(FieldRules, IbanAndLuhnAgreeWithStdnum) {
  // The fixed seed and plain % arithmetic, in place of a library distribution, give the same
  // samples on every platform, so a failure can be repeated.
  std::mt19937 random(7);
  const std::vector<std::string> ibans = {
      "GB82WEST12345698765432", "DE89370400440532013000", "FR1420041010050500013M02606",
      "NL91ABNA0417164300",     "BE68539007547034",       "CH9300762011623852957"};
  // Ends up with 36 samples: each of the six IBANs followed by five mutations of it.
  std::vector<std::string> samples;
  for (const std::string& iban : ibans) {
    samples.push_back(iban);
    for (int i = 0; i < 5; ++i) {
      std::string mutated = iban;
      // Starting at 4 leaves the country code and check digits alone. For the 22-character GB
      // sample the position falls in 4 to 21.
      const std::size_t at = 4 + random() % (mutated.size() - 4);
      // A digit moves on by 1 to 9 modulo 10, so it can never stay the same: 7 with a random part
      // of 4 gives (7 + 1 + 4) % 10 = 2. A letter becomes Z, which occurs in none of the source
      // IBANs.
      mutated[at] = isdigit(static_cast<unsigned char>(mutated[at]))
                        ? static_cast<char>('0' + (mutated[at] - '0' + 1 + random() % 9) % 10)
                        : 'Z';
      samples.push_back(mutated);
    }
  }
  std::string input;
  for (const auto& s : samples) input += s + "\n";
  // The script moves the first four characters to the end and writes each letter as its base-36
  // value, so W becomes 32, before the mod 97 test. It judges the check digits alone, not the
  // length or layout a country prescribes, which matches what passesIbanMod97 is compared on.
  const std::string verdicts = python(
      "import sys\nfrom stdnum.iso7064 import mod_97_10\n"
      "def digits(s):\n    s = s[4:] + s[:4]\n    return ''.join(str(int(c, 36)) for c in s)\n"
      "for line in sys.stdin.read().split():\n    print(1 if mod_97_10.is_valid(digits(line)) else 0, "
      "end='')\n",
      input);
  // Must stop the test, not just record a failure, because the loop below indexes verdicts by
  // sample number.
  ASSERT_EQ(verdicts.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    EXPECT_EQ(passesIbanMod97(samples[i]), verdicts[i] == '1') << samples[i];

  std::vector<std::string> numbers;
  for (int i = 0; i < 200; ++i) {
    std::string n;
    // Lengths run from 8 to 19 digits, both odd and even, which matters because Luhn doubles
    // alternate digits counted from the right.
    const int length = 8 + random() % 12;
    for (int k = 0; k < length; ++k) n.push_back(static_cast<char>('0' + random() % 10));
    numbers.push_back(n);
  }
  input.clear();
  for (const auto& n : numbers) input += n + "\n";
  const std::string luhn = python(
      "import sys\nfrom stdnum import luhn\nfor line in sys.stdin.read().split():\n    print(1 if "
      "luhn.is_valid(line) else 0, end='')\n",
      input);
  ASSERT_EQ(luhn.size(), numbers.size());
  // Counts the numbers the oracle accepts. Were there none, a luhnValid that returned false for
  // everything would still agree; about one random number in ten should pass.
  int valid = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(luhnValid(numbers[i]), luhn[i] == '1') << numbers[i];
    valid += luhn[i] == '1';
  }
  EXPECT_GT(valid, 0);

  const std::vector<std::string> bics = {"DEUTDEFF", "DEUTDEFF500", "DEUTDEF", "NEDSZAJJXXX",
                                         "1EUTDEFF", "DEUTDEFFX",   "deutdeff"};
  input.clear();
  for (const auto& b : bics) input += b + "\n";
  // stdnum raises the case before checking, so it would accept "deutdeff". The extra comparison
  // with line.upper() turns that into a 0, in line with the swiftBic type, which must refuse lower
  // case.
  const std::string bicVerdicts = python(
      "import sys\nfrom stdnum import bic\nfor line in sys.stdin.read().split():\n    print(1 if "
      "bic.is_valid(line) and line == line.upper() else 0, end='')\n",
      input);
  ASSERT_EQ(bicVerdicts.size(), bics.size());
  // The header offers no single check for BIC codes, so this goes through the registered type,
  // normalisation included.
  for (std::size_t i = 0; i < bics.size(); ++i)
    EXPECT_EQ(check("swiftBic", bics[i]).ok, bicVerdicts[i] == '1') << bics[i];
}

TEST(FieldRules, IpAddressesAgreeWithPythonIpaddress) {
  // No sample may be empty or contain white space: the script splits its input on white space,
  // which would shift the verdicts against the samples.
  const std::vector<std::string> samples = {"0.0.0.0",
                                            "255.255.255.255",
                                            "192.168.1.1",
                                            "192.168.001.1",
                                            "256.0.0.1",
                                            "1.2.3",
                                            "1.2.3.4.5",
                                            "1..2.3",
                                            "01.2.3.4",
                                            "::",
                                            "::1",
                                            "2001:db8::",
                                            "2001:db8::1",
                                            "fe80::1",
                                            "::ffff:192.0.2.1",
                                            "64:ff9b::192.0.2.33",
                                            "1:2",
                                            "1:2:3:4:5:6:7:8",
                                            "1:2:3:4:5:6:7:8:9",
                                            "1::2::3",
                                            "12345::",
                                            "g::1",
                                            "::ffff:1.2.3",
                                            ":1:2:3:4:5:6:7",
                                            "1:2:3:4:5:6:7::",
                                            "fe80::1%eth0"};
  std::string input;
  for (const auto& s : samples) input += s + "\n";
  // An address counts as valid if either class accepts it; the ValueError from the other one
  // leaves ok as it was. Anything with a % is forced to 0, because Python can accept a zone such
  // as %eth0 and the ipAddress type does not.
  const std::string verdicts = python(
      "import sys, ipaddress\n"
      "for line in sys.stdin.read().split():\n"
      "    ok = 0\n"
      "    for kind in (ipaddress.IPv4Address, ipaddress.IPv6Address):\n"
      "        try:\n"
      "            kind(line)\n"
      "            ok = 0 if '%' in line else 1\n"
      "        except ValueError:\n"
      "            pass\n"
      "    print(ok, end='')\n",
      input);
  ASSERT_EQ(verdicts.size(), samples.size());
  // Neither function is asked which family a sample belongs to, so the two are joined with "or",
  // just as the script tries both classes.
  for (std::size_t i = 0; i < samples.size(); ++i)
    EXPECT_EQ(isValidIpv4(samples[i]) || isValidIpv6(samples[i]), verdicts[i] == '1') << samples[i];
}

}  // namespace
}  // namespace obx::core::templates
