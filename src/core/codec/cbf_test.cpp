/*
 * Pins the byte layout and the exact error texts of the CBF codec, with a shorter check of the
 * wire codec, whose similar calls follow different rules. Round trips push values through a writer
 * and read them back in the same order, since the stream carries no field names or types to
 * resynchronise on. Hex literals fix the encoding itself, so a writer and reader that drift
 * together are still caught. Failure cases go through errorOf, which turns an exception into its
 * message for comparison.
 */
#include "core/codec/cbf.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/util/encoding.h"

namespace obx::core::codec {
namespace {

using util::hexDecode;
using util::hexEncode;

// Runs `fn` and returns the CbfBinaryError text, or "" when nothing was thrown.
template <typename E = CbfBinaryError>
std::string errorOf(const std::function<void()>& fn) {
  // Only exceptions matching E are turned into text. An unrelated type passes through and gtest
  // reports it as a failure, so a test cannot pass on the wrong kind of error.
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  // Refusal tests expect a non-empty message, so a call that wrongly succeeds shows up as a
  // mismatch against "".
  return "";
}

// Each byte holds seven value bits, lowest group first, and the high bit says another byte
// follows. So ffff3f is 127 + 127*128 + 63*16384 = 1048575, the largest value accepted, and 808040
// is 64*16384 = 1048576, one too many. A fifth byte may end the number but not continue it, which
// is why ffffffffff fails on width while ffffffff7f fails on value.
TEST(Cbf, UvarintReading) {
  const struct {
    std::string hex;
    std::int64_t value;  // -1: expect `error`
    std::string error;
  } kCases[] = {
      {"00", 0, ""},
      {"7f", 127, ""},
      {"8001", 128, ""},
      {"80808000", 0, ""},  // non-minimal form accepted
      {"ffff3f", 1048575, ""},
      {"808040", -1, "uvarint value exceeds MAX_FIELD_INDEX (1048575)."},
      {"ffffffffff", -1, "uvarint exceeds maximum width."},
      {"ffffffff7f", -1, "uvarint value exceeds MAX_FIELD_INDEX (1048575)."},
      {"80", -1, "Unexpected end of payload blob."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hex);
    const Bytes input = hexDecode(c.hex);
    CbfReader reader(input);
    if (c.value >= 0) {
      EXPECT_EQ(reader.readUvarint(), c.value);
      // A non-minimal form must be consumed whole: 80808000 yields 0 but still uses four bytes, or
      // the next field would start in the wrong place.
      EXPECT_EQ(reader.remaining(), 0u);
    } else {
      EXPECT_EQ(errorOf([&] { reader.readUvarint(); }), c.error);
    }
  }
}

// The reader tolerates padded forms, but the writer must give one spelling per value. For 300 the
// low seven bits are 0x2c, stored as ac with the continuation bit, and the remaining 2 follows as
// 02.
TEST(Cbf, UvarintWritingIsMinimalAndBounded) {
  const struct {
    std::int64_t value;
    std::string hex;
  } kCases[] = {{0, "00"}, {127, "7f"}, {128, "8001"}, {300, "ac02"}, {1048575, "ffff3f"}};
  for (const auto& c : kCases) {
    CbfWriter w;
    w.pushUvarint(c.value);
    EXPECT_EQ(hexEncode(w.build()), c.hex);
  }
  CbfWriter w;
  EXPECT_EQ(errorOf([&] { w.pushUvarint(1048576); }), "uvarint value out of range: 1048576.");
  EXPECT_EQ(errorOf([&] { w.pushUvarint(-1); }), "uvarint value out of range: -1.");
  // A refused value must leave the writer untouched, so the range test has to come before the
  // first byte is appended.
  EXPECT_EQ(w.length(), 0u);
}

TEST(Cbf, FixedWidthIntegersAreBigEndianAndRangeChecked) {
  CbfWriter w;
  w.pushU8(0xAB);
  w.pushU16(0x0102);
  w.pushU32(0x03040506);
  w.pushU64(9007199254740991);
  w.pushI64(-2);
  // The literal is split for reading only, not at field borders: the u64 2^53 - 1 begins with the
  // 00 that closes the first piece, and the last piece is -2 in two's complement.
  EXPECT_EQ(hexEncode(w.build()), "ab01020304050600" "1fffffffffffff" "fffffffffffffffe");
  const Bytes bytes = w.build();
  CbfReader r(bytes);
  EXPECT_EQ(r.readU8(), 0xAB);
  EXPECT_EQ(r.readU16(), 0x0102);
  EXPECT_EQ(r.readU32(), 0x03040506u);
  EXPECT_EQ(r.readU64(), 9007199254740991u);
  EXPECT_EQ(r.readI64(), -2);
  EXPECT_EQ(r.position(), bytes.size());

  // 64-bit values are limited to magnitudes up to 2^53 - 1, the range a double holds exactly.
  // 0020000000000000 is 2^53 and ffe0000000000000 is -2^53, each the first value outside. The
  // limit applies in both directions, so nothing can be written that the reader would then refuse.
  const struct {
    const char* what;
    std::function<void()> fn;
    std::string error;
  } kRefused[] = {
      {"u64 2^53", [] { const Bytes b = hexDecode("0020000000000000"); CbfReader(b).readU64(); },
       "u64 value exceeds safe integer range."},
      {"i64 -2^53", [] { const Bytes b = hexDecode("ffe0000000000000"); CbfReader(b).readI64(); },
       "i64 value exceeds safe integer range."},
      {"i64 2^53", [] { const Bytes b = hexDecode("0020000000000000"); CbfReader(b).readI64(); },
       "i64 value exceeds safe integer range."},
      {"short u32", [] { const Bytes b = hexDecode("010203"); CbfReader(b).readU32(); }, "Unexpected end of payload blob."},
      {"write u64", [] { CbfWriter().pushU64(9007199254740992ull); }, "u64 value exceeds safe integer range."},
      {"write i64", [] { CbfWriter().pushI64(-9007199254740992ll); }, "i64 value exceeds safe integer range."},
      // Writers refuse what does not fit instead of keeping the low bits.
      {"write u8", [] { CbfWriter().pushU8(256); }, "u8 value out of range: 256."},
      {"write u16", [] { CbfWriter().pushU16(65536); }, "u16 value out of range: 65536."},
      {"write u32", [] { CbfWriter().pushU32(4294967296ull); }, "u32 value out of range: 4294967296."},
      {"long text", [] { CbfWriter().pushUtf8WithU16Len(std::string(65536, 'x')); },
       "UTF-8 text exceeds 65535 bytes: 65536."},
  };
  for (const auto& c : kRefused) EXPECT_EQ(errorOf(c.fn), c.error) << c.what;
}

// Text carries a u16 length and byte strings a u32 length, both counting bytes rather than
// characters: "h\xc3\xa9" is two characters but has length 3. The 65535-byte text is the longest a
// u16 prefix can describe.
TEST(Cbf, TextsAndByteStrings) {
  CbfWriter w;
  w.pushUtf8WithU16Len("");
  w.pushUtf8WithU16Len("h\xc3\xa9");
  w.pushLengthPrefixedBytesU32(Bytes{9, 8});
  w.pushUtf8WithU16Len(std::string(65535, 'a'));
  const Bytes bytes = w.build();
  EXPECT_EQ(hexEncode(ByteView(bytes).first(17)), "0000" "000368c3a9" "000000020908" "ffff" "6161");
  CbfReader r(bytes);
  EXPECT_EQ(r.readUtf8WithU16Len(), "");
  EXPECT_EQ(r.readUtf8WithU16Len(), "h\xc3\xa9");
  ByteView view = r.readLengthPrefixedBytesU32();
  EXPECT_EQ(Bytes(view.begin(), view.end()), (Bytes{9, 8}));
  // Offset 11 is 2 for the empty text, 5 for the second text and 4 for the u32 length. Because the
  // view points into the input, that buffer must outlive every view taken from it.
  EXPECT_EQ(view.data(), bytes.data() + 11);  // a view, not a copy
  // The last text is still unread here, so the rest is its 2 length bytes plus 65535 characters.
  EXPECT_EQ(r.sliceRemaining().size(), 2u + 65535u);
  EXPECT_EQ(r.position(), 13u);  // sliceRemaining does not move
  EXPECT_EQ(r.readUtf8WithU16Len().size(), 65535u);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(errorOf([&] { r.readU8(); }), "Unexpected end of payload blob.");

  // A length prefix must be checked against the bytes that are really left. Here it promises 5
  // bytes with 3 present, and below 4294967295 with 1 present.
  const Bytes lying = hexDecode("0005616263");
  EXPECT_EQ(errorOf([&] { CbfReader(lying).readUtf8WithU16Len(); }), "Unexpected end of payload blob.");
  const Bytes lyingBytes = hexDecode("ffffffff00");
  EXPECT_EQ(errorOf([&] { CbfReader(lyingBytes).readLengthPrefixedBytesU32(); }), "Unexpected end of payload blob.");
}

// Parsing accepts either letter case, with or without hyphens, while formatting gives one
// lower-case hyphenated form. Text may therefore change in a round trip although the 16 bytes do
// not, so compare ids as bytes or after normalising. The refused inputs are one digit short and
// one non-hex letter.
TEST(Cbf, Uuids) {
  const Bytes expected = hexDecode("0123456789abcdef0123456789abcdef");
  const Uuid fromPlain = uuidToBytes("0123456789ABCDEF0123456789abcdef");
  const Uuid fromHyphens = uuidToBytes("01234567-89ab-CDEF-0123-456789abcdef");
  EXPECT_EQ(Bytes(fromPlain.begin(), fromPlain.end()), expected);
  EXPECT_EQ(fromHyphens, fromPlain);
  EXPECT_EQ(uuidFromBytes(expected), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(errorOf([] { uuidToBytes("0123456789abcdef0123456789abcde"); }), "Invalid UUID.");
  EXPECT_EQ(errorOf([] { uuidToBytes("0123456789abcdef0123456789abcdeg"); }), "Invalid UUID.");
  EXPECT_EQ(errorOf([] { uuidFromBytes(Bytes(15, 0)); }), "Invalid UUID length.");
}

// Known slugs shrink to a single code byte. Others are written as ff, a one-byte length and the
// text, so "travel" becomes ff, 06 and six letters. An empty slug shares code 00 with an absent
// one and reads back as absent.
TEST(Cbf, CategoryCodes) {
  const struct {
    std::optional<std::string> slug;
    std::string hex;
    std::optional<std::string> readBack;
  } kCases[] = {
      {std::nullopt, "00", std::nullopt}, {"", "00", std::nullopt},      {"crypto", "01", "crypto"},
      {"bank", "02", "bank"},             {"document", "03", "document"}, {"credential", "04", "credential"},
      {"note", "05", "note"},             {"travel", "ff0674726176656c", "travel"},
  };
  for (const auto& c : kCases) {
    CbfWriter w;
    // The string_view borrows from c.slug, which lives for the whole loop iteration.
    writeCbfCategory(w, c.slug ? std::optional<std::string_view>(*c.slug) : std::nullopt);
    const Bytes bytes = w.build();
    EXPECT_EQ(hexEncode(bytes), c.hex);
    CbfReader r(bytes);
    EXPECT_EQ(readCbfCategory(r), c.readBack);
    EXPECT_EQ(r.remaining(), 0u);
  }
  const struct {
    std::string hex;
    std::size_t consumed;
  } kReserved[] = {{"09", 1}, {"06", 1}, {"fe", 1}, {"ff00", 2}};
  // Unassigned codes and an ff entry of length zero read as no category instead of failing. The
  // appended aa stands for the next field: the position shows that the reader stops just before
  // it, after one byte, or two for ff00.
  for (const auto& c : kReserved) {
    const Bytes bytes = hexDecode(c.hex + "aa");
    CbfReader r(bytes);
    EXPECT_EQ(readCbfCategory(r), std::nullopt) << c.hex;
    EXPECT_EQ(r.position(), c.consumed) << c.hex;
  }
  CbfWriter w;
  // The inline form has a one-byte length, so 255 is the longest slug it can describe.
  EXPECT_EQ(errorOf([&] { writeCbfCategory(w, std::string(256, 'a')); }), "Category slug exceeds 255 bytes: 256.");
}

// Matching ignores case and surrounding spaces. Types without a code become 0, which is lossy:
// video/mp4 comes back as application/octet-stream. Codes beyond the table decode to that same
// fallback rather than raising an error.
TEST(Cbf, AttachmentMediaTypes) {
  const struct {
    std::string type;
    std::uint8_t code;
    std::string readBack;
  } kCases[] = {
      {"", 0, "application/octet-stream"},        {"image/jpeg", 1, "image/jpeg"},
      {" IMAGE/PNG  ", 2, "image/png"},           {"image/webp", 3, "image/webp"},
      {"image/gif", 4, "image/gif"},              {"Application/PDF", 5, "application/pdf"},
      {"text/plain", 6, "text/plain"},            {"video/mp4", 0, "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(attachmentMimeCode(c.type), c.code) << c.type;
    EXPECT_EQ(attachmentMimeFromCode(c.code), c.readBack);
  }
  EXPECT_EQ(attachmentMimeFromCode(7), "application/octet-stream");
  EXPECT_EQ(attachmentMimeFromCode(255), "application/octet-stream");
}

// An optional is a flag byte, followed by the value only when the flag is 1. Strict and Lenient
// differ on two points: whether an empty string counts as present when written, and whether an
// unexpected flag is an error when read.
TEST(Cbf, OptionalValues) {
  CbfWriter strict;
  strict.pushOptionalUtf8(std::string(""), Presence::Strict);  // empty is absent
  strict.pushOptionalUtf8(std::string("x"), Presence::Strict);
  strict.pushOptionalI64(std::nullopt);
  strict.pushOptionalI64(-5);
  strict.pushOptionalU8(7);
  strict.pushOptionalU32(std::nullopt);
  strict.pushOptionalUuid(std::string(""), Presence::Strict);
  strict.pushOptionalUuid(std::string("0123456789abcdef0123456789abcdef"), Presence::Strict);
  const Bytes s = strict.build();
  CbfReader r(s);
  EXPECT_EQ(r.readOptionalUtf8(Presence::Strict), std::nullopt);
  EXPECT_EQ(r.readOptionalUtf8(Presence::Strict), "x");
  EXPECT_EQ(r.readOptionalI64(Presence::Strict), std::nullopt);
  EXPECT_EQ(r.readOptionalI64(Presence::Strict), -5);
  EXPECT_EQ(r.readOptionalU8(Presence::Strict), 7);
  EXPECT_EQ(r.readOptionalU32(Presence::Strict), std::nullopt);
  EXPECT_EQ(r.readOptionalUuid(Presence::Strict), std::nullopt);
  EXPECT_EQ(r.readOptionalUuid(Presence::Strict), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(r.remaining(), 0u);

  CbfWriter lenient;
  lenient.pushOptionalUtf8(std::string(""), Presence::Lenient);  // empty is present
  // One flag byte, then a u16 length of zero.
  EXPECT_EQ(hexEncode(lenient.build()), "010000");

  const struct {
    std::function<void(CbfReader&)> read;
    std::string error;
  } kBadFlags[] = {
      {[](CbfReader& x) { x.readOptionalUtf8(Presence::Strict); }, "Invalid optional UTF-8 present flag."},
      {[](CbfReader& x) { x.readOptionalI64(Presence::Strict); }, "Invalid optional i64 present flag."},
      {[](CbfReader& x) { x.readOptionalU8(Presence::Strict); }, "Invalid optional u8 present flag."},
      {[](CbfReader& x) { x.readOptionalU32(Presence::Strict); }, "Invalid optional u32 present flag."},
      {[](CbfReader& x) { x.readOptionalUuid(Presence::Strict); }, "Invalid optional UUID present flag."},
  };
  // The flag 2 is neither absent nor present. The strict readers must name their own type in the
  // error, before looking at any value bytes.
  const Bytes two = {2, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const auto& c : kBadFlags) {
    CbfReader x(two);
    EXPECT_EQ(errorOf([&] { c.read(x); }), c.error);
    CbfReader y(two);
    EXPECT_EQ(y.readOptionalU8(Presence::Lenient), std::nullopt);  // lenient: any byte but 1 is absent
  }
}

// Both helpers bound-check before reading. Offset 3 is the first one past a three-byte buffer, and
// a caller may supply its own message. The magic is compared as a prefix, so trailing bytes are
// fine, and a buffer shorter than the magic gives the same error as a mismatch.
TEST(Cbf, ByteAtAndMagic) {
  const Bytes b = {1, 2, 3};
  EXPECT_EQ(byteAt(b, 2), 3);
  EXPECT_EQ(errorOf([&] { byteAt(b, 3); }), "Unexpected end of buffer at offset 3.");
  EXPECT_EQ(errorOf([&] { byteAt(b, 9, std::string("Header truncated.")); }), "Header truncated.");
  EXPECT_NO_THROW(expectMagic(b, Bytes{1, 2}, "bad"));
  EXPECT_EQ(errorOf([&] { expectMagic(b, Bytes{1, 3}, "Bad magic."); }), "Bad magic.");
  EXPECT_EQ(errorOf([&] { expectMagic(b, Bytes{1, 2, 3, 4}, "Bad magic."); }), "Bad magic.");
}

TEST(WireCodec, DiffersWhereDocumented) {
  WireWriter w;
  w.pushU8(1);
  w.pushU64(0xFFFFFFFFFFFFFFFFull);  // no range test on the wire
  w.pushUtf8("");
  w.pushOptionalUtf8(std::string(""));
  w.pushOptionalUtf8(std::string("ab"));
  w.pushUuid("01234567-89AB-cdef-0123-456789abcdef");
  w.pushLengthPrefixedBytes(Bytes{7});
  w.pushBytes(Bytes{0xEE, 0xFF});
  const Bytes bytes = w.build();
  WireReader r(bytes);
  EXPECT_EQ(r.readU8(), 1);
  EXPECT_EQ(r.readU64(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(r.readUtf8(), "");
  // On the wire an empty optional text comes back as absent, without a Presence argument to choose
  // otherwise.
  EXPECT_EQ(r.readOptionalUtf8(), std::nullopt);
  EXPECT_EQ(r.readOptionalUtf8(), "ab");
  EXPECT_EQ(r.readUuid(), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(r.readLengthPrefixedBytes().size(), 1u);
  // These two bytes were pushed raw, without a length, so they can only be recovered as whatever
  // follows the last field.
  EXPECT_EQ(r.sliceRemaining().size(), 2u);
  EXPECT_EQ(r.remaining(), 0u);  // sliceRemaining moves to the end

  // The error type is named explicitly because errorOf catches CbfBinaryError by default.
  EXPECT_EQ(errorOf<WireBinaryError>([&] { r.readU8(); }), "Unexpected end of wire payload.");
  EXPECT_EQ(errorOf<WireBinaryError>([] { WireWriter().pushUuid("not-a-uuid"); }), "Invalid correlation id.");
  EXPECT_EQ(errorOf<WireBinaryError>([] { wireUuidFromBytes(Bytes(8, 0)); }), "Invalid correlation id length.");
  EXPECT_EQ(errorOf<WireBinaryError>([] { WireWriter().pushU16(70000); }), "u16 value out of range: 70000.");
}

}  // namespace
}  // namespace obx::core::codec
