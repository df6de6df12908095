/*
 * Checks the otpauth link reader in two ways: tables of fixed links with their exact fields or
 * errors, and 400 generated links whose query pairs must equal what node's URL class reads. The
 * parse helper turns a thrown error into data, so accepted and refused links are compared alike.
 * The generated test needs a node program on the machine, and runScript throws when it cannot run
 * one.
 */
#include "core/otp/otpauth.h"

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "core/otp/otp_test_support.h"
#include "core/otp/totp.h"
#include "core/util/error.h"

namespace obx::core::otp {
namespace {

// One result of either kind. After an error params keeps its defaults, so it means something only
// when error is empty.
struct Outcome {
  std::string error;  // empty when the link was read
  std::string code;
  OtpauthParams params;
};

Outcome parse(const std::string& text) {
  Outcome outcome;
  try {
    outcome.params = parseOtpauthUrl(text);
  } catch (const Error& error) {
    outcome.error = error.what();
    outcome.code = error.code();
  }
  return outcome;
}

TEST(Otpauth, ReadsTheSecretPeriodAndDigits) {
  const std::string base = "otpauth://totp/Example:alice@example.com?";
  // Values are decoded before they are interpreted. In period=+6e1 the plus becomes a space and
  // the remaining 6e1 reads as 60, while %2B in a secret becomes a real plus. The encoded spaces
  // around JBSW are trimmed only after decoding.
  const struct {
    std::string url, secret;
    std::optional<std::uint64_t> period;
    std::optional<int> digits;
  } cases[] = {
      {base + "secret=JBFHX9CSUMMI2IFV&issuer=Example", "JBFHX9CSUMMI2IFV", {}, {}},
      {"OTPAUTH://TOTP/x?secret=jbsw", "jbsw", {}, {}},  // scheme and type in capitals
      {"  \n" + base + "secret=%20JBSW%20&period=60&digits=8 \t", "JBSW", 60, 8},
      {base + "secret=AB%2BC&x=1", "AB+C", {}, {}},
      {base + "secret=AB+C", "AB C", {}, {}},
      {base + "period=&digits=&secret=ABC", "ABC", {}, {}},  // an empty parameter is absent
      {base + "secret=ABC&period=30&digits=6", "ABC", 30, 6},
      {base + "secret=ABC&period=0x3C&digits=7.0", "ABC", 60, 7},  // numbers are read as the page reads them
      {base + "secret=ABC&period=+6e1", "ABC", 60, {}},
      {base + "secret=ABC&secret=DEF", "ABC", {}, {}},  // the first value counts
      {base + "secret=ABC&algorithm=SHA1", "ABC", {}, {}},
      {base + "secret=ABC&algorithm=sha1&issuer=x", "ABC", {}, {}},
      {base + "secret=ABC&algorithm=", "ABC", {}, {}},
      {base + "secret=A%09B\tC", "A\tBC", {}, {}},  // a raw tab is dropped, an encoded one kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Outcome outcome = parse(c.url);
    // A refused link ends the test here, since its params would hold only defaults.
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.params.secret, c.secret);
    EXPECT_EQ(outcome.params.period, c.period);
    EXPECT_EQ(outcome.params.digits, c.digits);
  }
}

TEST(Otpauth, RefusesWithTheParsersTexts) {
  // The base already has a usable secret, so the rows built on it get past the secret check and
  // reach the parameter they are about.
  const std::string base = "otpauth://totp/Label?secret=ABC";
  const struct {
    std::string url, error, code;
  } cases[] = {
      {"otpauth://hotp/Label?secret=ABC&counter=1", kExpectedOtpauthTotp, kInvalidOtpauthUrlCode},
      {"https://example.com/?secret=ABC", kExpectedOtpauthTotp, kInvalidOtpauthUrlCode},
      {"otpauth://totp?secret=ABC", kExpectedOtpauthTotp, kInvalidOtpauthUrlCode},
      {"", kExpectedOtpauthTotp, kInvalidOtpauthUrlCode},
      {"otpauth://totp/Label\xff?secret=ABC", kInvalidOtpauthUrl, kInvalidOtpauthUrlCode},
      {"otpauth://totp/Label", kOtpauthMissingSecret, kInvalidOtpauthUrlCode},
      {"otpauth://totp/Label?secret=", kOtpauthMissingSecret, kInvalidOtpauthUrlCode},
      {"otpauth://totp/Label?secret=+%20+", kOtpauthMissingSecret, kInvalidOtpauthUrlCode},
      {"otpauth://totp/Label?secret=&secret=ABC", kOtpauthMissingSecret, kInvalidOtpauthUrlCode},
      {"otpauth://totp/Label#?secret=ABC", kOtpauthMissingSecret, kInvalidOtpauthUrlCode},
      {base + "&period=0", kInvalidOtpauthPeriod, kInvalidOtpauthUrlCode},
      {base + "&period=1.5", kInvalidOtpauthPeriod, kInvalidOtpauthUrlCode},
      {base + "&period=-30", kInvalidOtpauthPeriod, kInvalidOtpauthUrlCode},
      {base + "&period=thirty", kInvalidOtpauthPeriod, kInvalidOtpauthUrlCode},
      {base + "&period=%20", kInvalidOtpauthPeriod, kInvalidOtpauthUrlCode},  // white space is not empty
      {base + "&period=1e400", kInvalidOtpauthPeriod, kInvalidOtpauthUrlCode},
      {base + "&period=9007199254740992", kInvalidOtpauthPeriod, kInvalidOtpauthUrlCode},
      {base + "&digits=5", kInvalidOtpauthDigits, kInvalidOtpauthUrlCode},
      {base + "&digits=9", kInvalidOtpauthDigits, kInvalidOtpauthUrlCode},
      {base + "&digits=6.5", kInvalidOtpauthDigits, kInvalidOtpauthUrlCode},
      {base + "&algorithm=SHA256", kOnlySha1Supported, kUnsupportedTotpAlgorithmCode},
      {base + "&algorithm=sha512", kOnlySha1Supported, kUnsupportedTotpAlgorithmCode},
      {base + "&algorithm=MD5&digits=6", kOnlySha1Supported, kUnsupportedTotpAlgorithmCode},
      {base + "&algorithm=SHA-1", kOnlySha1Supported, kUnsupportedTotpAlgorithmCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Outcome outcome = parse(c.url);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.code, c.code);
  }
}

// node's URL reads the same query values from the same text, for texts built from the pieces that
// make query reading tricky (percent signs with and without hex digits, "+", separators, tabs and
// line breaks, controls at the end, non-ASCII letters, encoded ill-formed UTF-8).
TEST(Otpauth, ReadsQueriesAsNodesUrlDoes) {
  // Raw non-ASCII pieces are whole characters, because the JSON dump sent to node throws on
  // ill-formed UTF-8. Broken sequences therefore appear only percent-encoded, as in %ff and %C3.
  const std::vector<std::string> pieces = {
      "secret", "period", "digits", "=",   "&",     "&&",     "+",   "%",  "%2",        "%41",  "%2B", "%26",
      "%3D",    "%e2%82%ac",        "%ff", "%C3",   "%C3%A9", "#",   "?",  "\t",        "\n",   "\r",  " ",
      "\xc3\xa9", "\xe2\x82\xac",   "\xf0\x9f\x98\x80",    "a",      "Z",   "3",  "JBSWY3DP", ";",    "/",   "%%",
      "\x01",   "\x7f",   "\\",     "'",   "\"",    "<",      "`"};
  // The fixed seed gives the same 400 links for a given piece list, so adding or moving a piece
  // changes most of them.
  std::mt19937 random(99);
  nlohmann::json urls = nlohmann::json::array();
  for (int i = 0; i < 400; ++i) {
    std::string url = i % 3 == 0 ? "OTPAUTH://TOTP/" : "otpauth://totp/";
    const int count = static_cast<int>(random() % 16);
    for (int k = 0; k < count; ++k) url += pieces[random() % pieces.size()];
    // The search from index 10 skips the two slashes after the scheme and finds the one at index
    // 14, so "label?" lands right behind the prefix. Even-numbered links thus have a query for
    // certain, while odd ones depend on drawing a "?" before any "#".
    if (i % 2 == 0) url.insert(url.find('/', 10) + 1, "label?");
    urls.push_back(url);
  }
  // Node reads the links from standard input as JSON, which spares them shell quoting. get returns
  // the first secret or null, and trim matches the trimming the parser does.
  const std::string program = R"(
const urls = JSON.parse(require('fs').readFileSync(0, 'utf8'));
process.stdout.write(JSON.stringify(urls.map((u) => {
  const params = new URL(u).searchParams;
  const secret = params.get('secret');
  return { pairs: [...params], secret: secret === null ? null : secret.trim() };
})));
)";
  const std::string answer = testing::runScript("node", program, ".cjs", urls.dump());
  const nlohmann::json expected = nlohmann::json::parse(answer);
  // The size must match before the loop indexes both arrays by the same i.
  ASSERT_EQ(expected.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string url = urls[i];
    // The JSON form shows tabs and line breaks as escapes in the failure message.
    SCOPED_TRACE(nlohmann::json(url).dump());
    nlohmann::json pairs = nlohmann::json::array();
    // A name and a value become a two-element array, the same shape that spreading searchParams
    // gives in the script.
    for (const auto& [name, value] : urlQueryParameters(url)) pairs.push_back({name, value});
    EXPECT_EQ(pairs, expected[i]["pairs"]);
    const Outcome outcome = parse(url);
    const nlohmann::json& secret = expected[i]["secret"];
    // A secret that is absent, empty or only white space must give the missing-secret error. The
    // parser checks the secret before the other parameters, so a bad period or digits value in the
    // same link cannot take its place.
    if (secret.is_null() || secret == "") {
      EXPECT_EQ(outcome.error, kOtpauthMissingSecret);
    } else if (outcome.error.empty()) {
      EXPECT_EQ(outcome.params.secret, secret.get<std::string>());
    } else {
      // Only a later parameter may refuse a link whose secret node reads.
      EXPECT_NE(outcome.error, kOtpauthMissingSecret);
    }
  }
}

}  // namespace
}  // namespace obx::core::otp
