/*
 * Checks Base32 in both directions: hand-written variants of one secret, refused texts with their
 * exact messages, published vectors and a random round trip.
 */
#include "core/otp/base32.h"

#include <gtest/gtest.h>

#include <random>

#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::otp {
namespace {

// An empty result means the text was decoded, so it cannot match one of the expected messages.
std::string errorOf(const std::string& text) {
  try {
    decodeBase32(text);
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), kInvalidTotpSecretCode);
    return error.what();
  }
  return "";
}

TEST(Base32, ReadsSecretsAsPeopleWriteThem) {
  // Ten bytes are 80 bits and fill exactly 16 characters, so this sample has no leftover bits and
  // the variants differ only in case, spacing and padding.
  const Bytes hello = toBytes("Hello!\xde\xad\xbe\xef");
  const std::string canonical = "JBSWY3DPEHPK3PXP";
  ASSERT_EQ(encodeBase32(hello), canonical);
  const std::string variants[] = {
      canonical,
      "jbswy3dpehpk3pxp",
      "jbsw y3dp ehpk 3pxp",
      "JBSW\tY3DP\nEHPK\r3PXP====",
      "=JBSW=Y3DP\xe3\x80\x80" "EHPK\xc2\xa0" "3PXP=",  // ideographic space and NBSP count as spaces
  };
  for (const std::string& text : variants) EXPECT_EQ(decodeBase32(text), hello) << text;

  // Bits that do not fill a byte are dropped; one character fills none.
  EXPECT_EQ(decodeBase32("MZXW6"), toBytes("foo"));
  // Six characters carry 30 bits: three bytes and 6 bits dropped. The five characters above carry
  // 25 and drop 1.
  EXPECT_EQ(decodeBase32("MZXW6Y"), toBytes("foo"));
  EXPECT_EQ(decodeBase32("A"), Bytes{});
}

TEST(Base32, RefusesWhatIsNotBase32) {
  const struct {
    std::string text, message;
  } cases[] = {
      {"", kTotpSecretEmpty},
      {" = \t==", kTotpSecretEmpty},
      {"JBSWY3DP0", kTotpSecretInvalidCharacters},
      {"JBSWY3DP1", kTotpSecretInvalidCharacters},
      {"JBSWY3DP8", kTotpSecretInvalidCharacters},
      {"JBSWY3DP9", kTotpSecretInvalidCharacters},
      {"JBSW-Y3DP", kTotpSecretInvalidCharacters},
      {"JBSW\xc3\xa9", kTotpSecretInvalidCharacters},  // é
      {"\xc5\xbf", kTotpSecretInvalidCharacters},      // long s: only ASCII letters are letters here
      {"JBSW\xe2\x80\x8bY3DP", kTotpSecretInvalidCharacters},  // zero-width space is not white space
  };
  // The failure message shows the input in hex because several cases hold bytes that do not print,
  // or look like ordinary letters.
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.message) << util::hexEncode(asBytes(c.text));
}

TEST(Base32, EncodingRoundTripsAndMatchesTheRfc) {
  // RFC 4648 section 10, without padding.
  const std::pair<std::string, std::string> vectors[] = {{"", ""},           {"f", "MY"},         {"fo", "MZXQ"},
                                                          {"foo", "MZXW6"},  {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"},
                                                          {"foobar", "MZXW6YTBOI"}};
  for (const auto& [plain, encoded] : vectors) EXPECT_EQ(encodeBase32(asBytes(plain)), encoded);
  // A fixed seed makes a failing round repeatable.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 1 to 64. Zero is left out because it encodes to an empty text, which the
    // decoder refuses.
    Bytes bytes(random() % 64 + 1);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    EXPECT_EQ(decodeBase32(encodeBase32(bytes)), bytes);
  }
}

}  // namespace
}  // namespace obx::core::otp
