#include "core/otp/password_generator.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "core/util/error.h"

namespace obx::core::otp {
namespace {

// Hands out a fixed byte sequence and records how many bytes each draw asked for.
struct ScriptedBytes {
  std::deque<std::uint8_t> bytes;
  std::vector<std::size_t> draws;
  RandomFill fill() {
    return [this](std::span<std::uint8_t> out) {
      draws.push_back(out.size());
      for (auto& b : out) {
        if (bytes.empty()) throw std::runtime_error("script exhausted");
        b = bytes.front();
        bytes.pop_front();
      }
    };
  }
};

TEST(PasswordGenerator, NeverUsesTheBytesThatWouldFavourSomeCharacters) {
  // Every byte value once, in order: 0..221 give 222 characters, three rounds of the alphabet;
  // 222..255 must all be drawn again.
  ScriptedBytes script;
  for (int b = 0; b < 256; ++b) script.bytes.push_back(static_cast<std::uint8_t>(b));
  std::string all;
  // 222 accepted bytes fill 18 passwords of 12 and 6 characters of a 19th, which then needs bytes
  // added to the script.
  for (int i = 0; i < 18; ++i) all += generateFieldPassword(12, script.fill());
  script.bytes.insert(script.bytes.end(), {0, 1, 2, 73, 74, 147});
  all += generateFieldPassword(12, script.fill());
  ASSERT_TRUE(script.bytes.empty());
  ASSERT_EQ(all.size(), 19u * 12u);
  std::string expected;
  for (int b = 0; b < 222; ++b) expected += kPasswordAlphabet[b % 74];
  expected += "abc+a+";  // 0, 1, 2, 73, 74 and 147 map to the first three and the last, twice
  EXPECT_EQ(all, expected);
  // The last password took bytes 216..227 (six rejected), drew 6 again four times (228..251, all
  // rejected), then 252..255, 0, 1 (two accepted) and finally the four it still missed.
  const std::vector<std::size_t> lastDraws(script.draws.end() - 7, script.draws.end());
  EXPECT_EQ(lastDraws, (std::vector<std::size_t>{12, 6, 6, 6, 6, 6, 4}));
}

TEST(PasswordGenerator, ReachesEveryCharacterAndDrawsAgainAfterRejections) {
  ScriptedBytes script;
  // Rejected bytes between accepted ones.
  for (int b = 0; b < 74; ++b) {
    script.bytes.push_back(static_cast<std::uint8_t>(255 - b % 34));
    script.bytes.push_back(static_cast<std::uint8_t>(b + 148));  // 148..221, the third round
  }
  std::string password = generateFieldPassword(37, script.fill());
  password += generateFieldPassword(37, script.fill());
  EXPECT_TRUE(script.bytes.empty());
  EXPECT_EQ(password, kPasswordAlphabet);
}

TEST(PasswordGenerator, LengthsOutsideTheRangeAreRefused) {
  EXPECT_EQ(generateFieldPassword().size(), 20u);
  EXPECT_EQ(generateFieldPassword(12).size(), 12u);
  EXPECT_EQ(generateFieldPassword(64).size(), 64u);
  EXPECT_NE(generateFieldPassword(), generateFieldPassword());
  for (int length : {11, 65, 0, -1}) {
    try {
      generateFieldPassword(length);
      ADD_FAILURE() << length;
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), kInvalidPasswordLengthCode);
      EXPECT_STREQ(error.what(), kInvalidPasswordLength);
    }
  }
}

}  // namespace
}  // namespace obx::core::otp
