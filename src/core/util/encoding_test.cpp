/*
 * Checks the encoders and decoders against fixed tables of inputs and expected texts, then the
 * Unicode helpers against hand-written byte sequences. Table rows are looped over with
 * SCOPED_TRACE, so a failure names its row. A failed EXPECT does not stop the remaining rows.
 */
#include "core/util/encoding.h"

#include <gtest/gtest.h>

#include "core/util/error.h"

namespace obx::util {
namespace {

// bytes holds the raw input in a string, which may contain zero bytes; a row that has them gives
// the length explicitly, as a plain literal would stop at the first zero.
struct TextCase {
  std::string bytes;
  std::string b64;
  std::string b64url;
  std::string hex;
  std::string b58;
};

// RFC 4648 §10 vectors plus bytes that exercise the URL-safe letters and leading zeros.
const TextCase kCases[] = {
    {"", "", "", "", ""},
    {"f", "Zg==", "Zg", "66", "2m"},
    {"fo", "Zm8=", "Zm8", "666f", "8o8"},
    {"foo", "Zm9v", "Zm9v", "666f6f", "bQbp"},
    {"foob", "Zm9vYg==", "Zm9vYg", "666f6f62", "3csAg9"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "666f6f6261", "CZJRhmz"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "666f6f626172", "t1Zv2yaZ"},
    {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_", "fbffbf", "2TeLW"},
    {std::string("\0\0\x01", 3), "AAAB", "AAAB", "000001", "112"},
    {"Hello World!", "SGVsbG8gV29ybGQh", "SGVsbG8gV29ybGQh", "48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},
};

TEST(Encoding, RoundTripsKnownForms) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hex);
    const Bytes raw = toBytes(c.bytes);
    EXPECT_EQ(base64Encode(raw), c.b64);
    EXPECT_EQ(base64UrlEncode(raw), c.b64url);
    EXPECT_EQ(hexEncode(raw), c.hex);
    EXPECT_EQ(base58btcEncode(raw), c.b58);
    EXPECT_EQ(base64Decode(c.b64), raw);
    EXPECT_EQ(base64UrlDecode(c.b64url), raw);
    EXPECT_EQ(hexDecode(c.hex), raw);
    EXPECT_EQ(base58btcDecode(c.b58), raw);
  }
}

// Each pair joins a decoder to a text it must refuse. "Zm9vY" leaves one character over, "Zh=="
// and "Zm9=" carry non-zero left-over bits, and "-_-_" and "+/+/" are given to the decoder of the
// other alphabet.
TEST(Encoding, DecodersRefuseMalformedText) {
  const std::pair<Bytes (*)(std::string_view), std::string> kBad[] = {
      {base64Decode, "Zg="},      {base64Decode, "Z"},       {base64Decode, "Zm9v YmFy"},
      {base64Decode, "-_-_"},     {base64Decode, "Zh=="},    {base64UrlDecode, "+/+/"},
      {base64UrlDecode, "Zm9vY"}, {hexDecode, "abc"},        {hexDecode, "zz"},
      {base58btcDecode, "0OIl"},  {base58btcDecode, "abc+"},
      // Left-over bits of a two- and a three-character tail, and a stray character in a later group.
      {base64Decode, "Zm9vZh"},   {base64Decode, "Zm9="},    {base64Decode, "Zm9vYm*y"},
  };
  for (const auto& [decode, text] : kBad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(decode(text), core::Error);
  }
  EXPECT_EQ(base64UrlDecode("Zg=="), toBytes("f"));  // padding tolerated
  EXPECT_EQ(hexDecode("ABcd"), (Bytes{0xab, 0xcd}));
}

TEST(Encoding, Utf8AndUtf16FollowTheWebPlatform) {
  // Holds one character each of one, two, three and four bytes; the last needs a surrogate pair,
  // so the five units below stand for four characters.
  const std::string mixed = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a é € 😀
  EXPECT_TRUE(isValidUtf8(mixed));
  EXPECT_EQ(utf8ToUtf16(mixed), (std::u16string{u'a', 0xe9, 0x20ac, 0xd83d, 0xde00}));
  EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(mixed)), mixed);

  // In order: an overlong "/", the surrogate U+D800, a value above U+10FFFF, a sequence cut short
  // and a lone continuation byte.
  const std::string kIllFormed[] = {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"};
  for (const auto& bad : kIllFormed) {
    EXPECT_FALSE(isValidUtf8(bad));
    EXPECT_THROW(utf8ToUtf16(bad), core::Error);
  }
  // E2 82 is the start of a valid sequence, so both bytes share one U+FFFD and the z survives; C0
  // can start nothing, so C0 AF gives two.
  EXPECT_EQ(sanitizeUtf8("a\xe2\x82z"), "a\xef\xbf\xbdz");
  EXPECT_EQ(sanitizeUtf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(utf16ToUtf8(std::u16string{u'x', 0xd800, u'y'}), "x\xef\xbf\xbdy");
}

TEST(Encoding, WhiteSpaceIsThePagesSet) {
  // NBSP, ideographic space, line separator and BOM count; U+200B (zero width) and U+0085 do not.
  const std::string nbsp = "\xc2\xa0", ideographic = "\xe3\x80\x80", lineSep = "\xe2\x80\xa8", bom = "\xef\xbb\xbf";
  const std::string zeroWidth = "\xe2\x80\x8b", nel = "\xc2\x85";
  struct Case {
    std::string text, trimmed, removed;
  };
  const Case cases[] = {
      {" \t\n\v\f\ra b\r\n", "a b", "ab"},
      {nbsp + ideographic + "x" + lineSep + "y" + bom, "x" + lineSep + "y", "xy"},
      {zeroWidth + "x" + nel, zeroWidth + "x" + nel, zeroWidth + "x" + nel},
      {"\xe3\x80" + std::string("x \x80"), "\xe3\x80x \x80", "\xe3\x80x\x80"},  // ill-formed bytes stay
      {" " + ideographic, "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // The trace shows hex because some of these texts hold invisible characters or ill-formed
    // bytes.
    SCOPED_TRACE(hexEncode(asBytes(c.text)));
    EXPECT_EQ(trimJsWhiteSpace(c.text), c.trimmed);
    EXPECT_EQ(removeJsWhiteSpace(c.text), c.removed);
  }
}

}  // namespace
}  // namespace obx::util
