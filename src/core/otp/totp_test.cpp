/*
 * Checks the code generator against fixed vectors, step boundaries, refused input and an
 * independent tool. Times go in as milliseconds, and the counter is the whole number of periods
 * since the epoch. The oathtool comparison writes all its calls into one script, runs that once
 * and matches the output lines to the cases by position, so both must keep the same order.
 */
#include "core/otp/totp.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "core/otp/base32.h"
#include "core/otp/otp_test_support.h"
#include "core/util/error.h"

namespace obx::core::otp {
namespace {

// RFC 6238 Appendix B, SHA-1 rows: the key is the ASCII text "12345678901234567890".
TEST(Totp, ReproducesTheRfcSha1Vectors) {
  const Bytes key = toBytes("12345678901234567890");
  const struct {
    std::int64_t seconds;
    std::string code;
    // The counter is seconds / 30 rounded down: 59 gives 1. The times 1111111109 and 1111111111
    // lie on either side of the boundary at 1111111110, so their counters differ by one.
    std::int64_t counter;
  } rows[] = {{59, "94287082", 0x1},          {1111111109, "07081804", 0x23523EC}, {1111111111, "14050471", 0x23523ED},
              {1234567890, "89005924", 0x273EF07}, {2000000000, "69279037", 0x3F940AA}, {20000000000, "65353130", 0x27BC86AA}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seconds);
    const TotpResult eight = generateTotp(key, row.seconds * 1000, {.digits = 8});
    EXPECT_EQ(eight.code, row.code);
    EXPECT_EQ(eight.counter, row.counter);
    // Both lengths are the same number reduced modulo a power of ten, so six digits are the last
    // six of eight: 94287082 gives 287082. Leading zeros are kept, as in 081804.
    EXPECT_EQ(generateTotp(key, row.seconds * 1000).code, row.code.substr(2));
    EXPECT_EQ(generateTotpFromBase32(encodeBase32(key), row.seconds * 1000, {.digits = 8}).code, row.code);
  }
}

// The time left is the period minus the seconds already spent in it, so a boundary gives 30 and
// not 0. Milliseconds are rounded down: 89999 is second 89, leaving 1. Before the epoch too, -1 ms
// is second -1 in step -1, where truncation would give step 0.
TEST(Totp, CountsTheSecondsLeftInTheStep) {
  const Bytes key = toBytes("12345678901234567890");
  const struct {
    std::int64_t ms;
    std::uint64_t period;
    std::uint64_t remaining;
    std::int64_t counter;
  } cases[] = {{60000, 30, 30, 2}, {89000, 30, 1, 2}, {89999, 30, 1, 2}, {90000, 30, 30, 3},
               {0, 1, 1, 0},       {59999, 60, 1, 0}, {-1, 30, 1, -1},    {-30000, 30, 30, -1}};
  for (const auto& c : cases) {
    const TotpResult result = generateTotp(key, c.ms, {.period = c.period});
    EXPECT_EQ(result.secondsRemaining, c.remaining) << c.ms;
    EXPECT_EQ(result.counter, c.counter) << c.ms;
  }
}

// Gives the message of the Error that `run` throws, or an empty text when it throws nothing.
// `code` is written only when an Error is caught; other exception types pass through.
std::string failureOf(const std::function<void()>& run, std::string* code = nullptr) {
  try {
    run();
  } catch (const Error& error) {
    if (code) *code = error.code();
    return error.what();
  }
  return "";
}

TEST(Totp, RefusesWhatItCannotCompute) {
  const Bytes key = toBytes("12345678901234567890");
  std::string code;
  EXPECT_EQ(failureOf([&] { generateTotp(key, 0, {.algorithm = "SHA256"}); }, &code), kOnlySha1Supported);
  EXPECT_EQ(code, kUnsupportedTotpAlgorithmCode);
  // The algorithm is checked before the secret is decoded, so the bad Base32 text goes unreported.
  EXPECT_EQ(failureOf([&] { generateTotpFromBase32("not base32!", 0, {.algorithm = "SHA512"}); }), kOnlySha1Supported);
  EXPECT_EQ(failureOf([&] { generateTotp(key, 0, {.algorithm = "sha1"}); }), "");
  EXPECT_EQ(failureOf([&] { generateTotp({}, 0); }, &code), kTotpSecretEmpty);
  EXPECT_EQ(code, kInvalidTotpSecretCode);
  // One Base32 character decodes to no byte.
  EXPECT_EQ(failureOf([&] { generateTotpFromBase32("A", 0); }), kTotpSecretEmpty);
  EXPECT_EQ(failureOf([&] { generateTotpFromBase32("AB1", 0); }), kTotpSecretInvalidCharacters);
  // The values just outside each range: periods 0 and kMaxTotpPeriod + 1, digits 5 and 9.
  for (const TotpOptions& options : {TotpOptions{.period = 0}, TotpOptions{.period = kMaxTotpPeriod + 1},
                                     TotpOptions{.digits = 5}, TotpOptions{.digits = 9}}) {
    failureOf([&] { generateTotp(key, 0, options); }, &code);
    EXPECT_EQ(code, kInvalidTotpSettingsCode);
  }
}

// oathtool, an independent implementation, gives the same codes for random secrets, times, periods
// and digit counts.
TEST(Totp, AgreesWithOathtool) {
  // A fixed seed makes every run use the same cases.
  std::mt19937_64 random(20240229);
  struct Case {
    std::string secret;
    std::int64_t seconds;
    std::uint64_t period;
    int digits;
  };
  std::vector<Case> cases;
  std::ostringstream script;
  // Without this, a failing call would print no code and the later answers would move up a row,
  // against the wrong cases.
  script << "set -e\n";
  for (int i = 0; i < 80; ++i) {
    // One to 40 bytes, never empty because an empty key is refused. The varied lengths also
    // exercise Base32 texts whose last group is incomplete.
    Bytes key(random() % 40 + 1);
    for (auto& b : key) b = static_cast<std::uint8_t>(random());
    const std::uint64_t periods[] = {30, 60, 1, 15, 90, 3600, random() % 500 + 1};
    Case c{encodeBase32(key), static_cast<std::int64_t>(random() % 4000000000ULL), periods[random() % 7],
           static_cast<int>(6 + random() % 3)};
    script << "oathtool --totp -b -N @" << c.seconds << " -s " << c.period << "s -d " << c.digits << " "
           << c.secret << "\n";
    cases.push_back(c);
  }
  std::istringstream answers(testing::runScript("sh", script.str(), ".sh"));
  for (const Case& c : cases) {
    std::string expected;
    std::getline(answers, expected);
    // Adds up to 999 ms, which must not change the code because only whole seconds count.
    const std::int64_t ms = c.seconds * 1000 + static_cast<std::int64_t>(random() % 1000);
    EXPECT_EQ(generateTotpFromBase32(c.secret, ms, {.period = c.period, .digits = c.digits}).code, expected)
        << c.secret << " at " << c.seconds << " period " << c.period << " digits " << c.digits;
  }
}

}  // namespace
}  // namespace obx::core::otp
