/*
 * Turns numbers, texts, UUIDs, record categories and media types into big-endian bytes and back,
 * for two formats that share the helpers below but differ in error type and some limits. Writers
 * test a value against its field and append it to a buffer they own. Readers fetch fields through
 * their `take`, which checks the bounds and advances a cursor over borrowed input. The bytes carry
 * no field names or types, so fields must be read in exactly the order they were written. A read
 * that throws may already have consumed a flag or length, so the cursor does not mark a field
 * boundary afterwards.
 */
#include "core/codec/cbf.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/util/encoding.h"

namespace obx::core::codec {
namespace {

// The order is part of the format: a slug is stored as its index plus one, so "bank" is 2.
// Reordering changes the meaning of stored bytes, and `readCbfCategory` tests for 1 to 5
// literally, so its bound must follow the length of this array.
constexpr std::string_view kBuiltInCategories[] = {"crypto", "bank", "document", "credential", "note"};
// The index is the stored code, and entry 0 is also the fallback in both directions.
constexpr std::string_view kMimeTypes[] = {"application/octet-stream", "image/jpeg", "image/png", "image/webp",
                                           "image/gif", "application/pdf", "text/plain"};

// Appends the low `width` bytes, highest first: 0x1234 with width 2 gives 12 34. It does no range
// test, so narrower callers run `checkWidth` first.
template <typename Error>
void appendBigEndian(Bytes& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

template <typename Error>
void checkWidth(std::uint64_t value, int width, const char* kind) {
  // Any bit left above the field means the value does not fit: for one byte, 256 >> 8 is 1 and
  // throws, while 255 >> 8 is 0. Width 8 is excluded first because shifting a 64-bit value by 64
  // is undefined.
  if (width < 8 && value >> (8 * width) != 0) throw Error(fmt::format("{} value out of range: {}.", kind, value));
}

// Holds at most eight bytes; with more, the first ones would be shifted out. The bytes 12 34 give
// 0x12 << 8 | 0x34, which is 0x1234.
std::uint64_t readBigEndian(ByteView bytes) {
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | b;
  return v;
}

// Parses UUID text into bytes; false when it is not 32 hex digits once hyphens are removed.
bool parseUuid(std::string_view text, Uuid& out) {
  // Hyphens are dropped wherever they stand, so their positions are not checked. `out` is written
  // only after the digits have decoded.
  std::string digits;
  digits.reserve(32);
  for (char c : text)
    if (c != '-') digits.push_back(c);
  if (digits.size() != 32) return false;
  try {
    Bytes b = util::hexDecode(digits);
    std::copy(b.begin(), b.end(), out.begin());
    return true;
  } catch (const core::Error&) {
    return false;
  }
}

// Needs exactly 16 bytes, which callers ensure. The cuts fall at hex digits 8, 12, 16 and 20, two
// digits per byte.
std::string formatUuid(ByteView b) {
  const std::string hex = util::hexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string_view trimAscii(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- CbfWriter ----

void CbfWriter::pushBytes(ByteView bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

void CbfWriter::pushU8(std::uint64_t value) {
  checkWidth<CbfBinaryError>(value, 1, "u8");
  bytes_.push_back(static_cast<std::uint8_t>(value));
}

void CbfWriter::pushU16(std::uint64_t value) {
  checkWidth<CbfBinaryError>(value, 2, "u16");
  appendBigEndian<CbfBinaryError>(bytes_, value, 2);
}

void CbfWriter::pushU32(std::uint64_t value) {
  checkWidth<CbfBinaryError>(value, 4, "u32");
  appendBigEndian<CbfBinaryError>(bytes_, value, 4);
}

void CbfWriter::pushU64(std::uint64_t value) {
  // `readU64` applies the same limit, so whatever is accepted here can be read back.
  if (value > static_cast<std::uint64_t>(kMaxSafeInteger)) throw CbfBinaryError("u64 value exceeds safe integer range.");
  appendBigEndian<CbfBinaryError>(bytes_, value, 8);
}

void CbfWriter::pushI64(std::int64_t value) {
  if (value > kMaxSafeInteger || value < -kMaxSafeInteger) throw CbfBinaryError("i64 value exceeds safe integer range.");
  // The cast keeps the two's complement bits, so -1 is written as eight FF bytes and `readI64`
  // casts it back.
  appendBigEndian<CbfBinaryError>(bytes_, static_cast<std::uint64_t>(value), 8);
}

void CbfWriter::pushUtf8WithU16Len(std::string_view text) {
  // Cleaned before it is measured, because replacing ill-formed bytes can change the length and
  // the prefix must count the bytes really written.
  const std::string utf8 = util::sanitizeUtf8(text);
  if (utf8.size() > 0xFFFF) throw CbfBinaryError(fmt::format("UTF-8 text exceeds 65535 bytes: {}.", utf8.size()));
  pushU16(utf8.size());
  pushBytes(asBytes(utf8));
}

void CbfWriter::pushLengthPrefixedBytesU32(ByteView bytes) {
  if (bytes.size() > 0xFFFFFFFFull) throw CbfBinaryError(fmt::format("Byte string exceeds 4294967295 bytes: {}.", bytes.size()));
  pushU32(bytes.size());
  pushBytes(bytes);
}

void CbfWriter::pushUvarint(std::int64_t value) {
  if (value < 0 || value > kMaxFieldIndex) throw CbfBinaryError(fmt::format("uvarint value out of range: {}.", value));
  auto v = static_cast<std::uint32_t>(value);
  // Seven bits per byte, lowest group first, with the high bit set while more follow. 300 becomes
  // AC 02: the low bits 0x2C with 0x80 added, then 300 >> 7 = 2. The largest allowed value has 20
  // bits and takes three bytes.
  while (v >= 0x80) {
    bytes_.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  bytes_.push_back(static_cast<std::uint8_t>(v));
}

void CbfWriter::pushOptionalUtf8(const std::optional<std::string>& text, Presence mode) {
  // For an empty text, Strict writes the single byte 0, while Lenient writes flag 1 and a zero
  // length.
  const bool present = text.has_value() && (mode == Presence::Lenient || !text->empty());
  pushU8(present ? 1 : 0);
  if (present) pushUtf8WithU16Len(*text);
}

void CbfWriter::pushOptionalI64(const std::optional<std::int64_t>& value) {
  pushU8(value ? 1 : 0);
  if (value) pushI64(*value);
}

void CbfWriter::pushOptionalU8(const std::optional<std::uint64_t>& value) {
  // Tested before the flag goes out, so a refused value leaves the buffer as it was.
  if (value) checkWidth<CbfBinaryError>(*value, 1, "u8");
  pushU8(value ? 1 : 0);
  if (value) pushU8(*value);
}

void CbfWriter::pushOptionalU32(const std::optional<std::uint64_t>& value) {
  if (value) checkWidth<CbfBinaryError>(*value, 4, "u32");
  pushU8(value ? 1 : 0);
  if (value) pushU32(*value);
}

void CbfWriter::pushOptionalUuid(const std::optional<std::string>& uuidText, Presence mode) {
  const bool present = uuidText.has_value() && (mode == Presence::Lenient || !uuidText->empty());
  if (!present) {
    pushU8(0);
    return;
  }
  // Parsed before the flag is written, so a bad UUID appends nothing. In Lenient mode an empty
  // text gets this far and is refused as invalid.
  const Uuid uuid = uuidToBytes(*uuidText);
  pushU8(1);
  pushUuid(uuid);
}

// ---- CbfReader ----

ByteView CbfReader::take(std::size_t count) {
  // Comparing with what remains, rather than adding `count` to the cursor, cannot overflow on a
  // huge length. The cursor moves only on success, and the returned view is valid only as long as
  // the input buffer.
  if (count > remaining()) throw CbfBinaryError("Unexpected end of payload blob.");
  ByteView out = input_.subspan(pos_, count);
  pos_ += count;
  return out;
}

std::uint8_t CbfReader::readU8() { return take(1)[0]; }
std::uint16_t CbfReader::readU16() { return static_cast<std::uint16_t>(readBigEndian(take(2))); }
std::uint32_t CbfReader::readU32() { return static_cast<std::uint32_t>(readBigEndian(take(4))); }

std::uint64_t CbfReader::readU64() {
  const std::uint64_t v = readBigEndian(take(8));
  if (v > static_cast<std::uint64_t>(kMaxSafeInteger)) throw CbfBinaryError("u64 value exceeds safe integer range.");
  return v;
}

std::int64_t CbfReader::readI64() {
  const auto v = static_cast<std::int64_t>(readBigEndian(take(8)));
  if (v > kMaxSafeInteger || v < -kMaxSafeInteger) throw CbfBinaryError("i64 value exceeds safe integer range.");
  return v;
}

ByteView CbfReader::readBytes(std::size_t count) { return take(count); }

std::string CbfReader::readUtf8WithU16Len() {
  const std::uint16_t len = readU16();
  // The length counts raw input bytes, so the cursor moves by `len` even if cleaning changes the
  // size of the returned text.
  return util::sanitizeUtf8(toString(take(len)));
}

// The length comes from the input itself; `take` refuses one larger than the bytes left, and
// nothing is copied.
ByteView CbfReader::readLengthPrefixedBytesU32() { return take(readU32()); }

std::uint32_t CbfReader::readUvarint() {
  // Five groups of seven bits need 35 bits, hence the 64-bit accumulator. AC 02 reads as 0x2C + (2
  // << 7) = 300.
  std::uint64_t value = 0;
  for (int i = 0; i < 5; ++i) {
    const std::uint8_t b = readU8();
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      // The limit is tested once the last byte is in; five bytes that all have the high bit set
      // end in the width error instead.
      if (value > kMaxFieldIndex)
        throw CbfBinaryError(fmt::format("uvarint value exceeds MAX_FIELD_INDEX ({}).", kMaxFieldIndex));
      return static_cast<std::uint32_t>(value);
    }
  }
  throw CbfBinaryError("uvarint exceeds maximum width.");
}

Uuid CbfReader::readUuid() {
  Uuid out;
  ByteView b = take(16);
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// Consumes the flag byte in both modes. On a flag of 2, Strict throws, while Lenient reports
// absent and the next read starts right after the flag. `kind` only fills in the error text.
bool CbfReader::readPresence(Presence mode, const char* kind) {
  const std::uint8_t flag = readU8();
  if (mode == Presence::Lenient) return flag == 1;
  if (flag > 1) throw CbfBinaryError(fmt::format("Invalid optional {} present flag.", kind));
  return flag == 1;
}

std::optional<std::string> CbfReader::readOptionalUtf8(Presence mode) {
  if (!readPresence(mode, "UTF-8")) return std::nullopt;
  // Flag 1 with length 0 yields an empty text, not an absent one, in Strict mode too.
  return readUtf8WithU16Len();
}

std::optional<std::int64_t> CbfReader::readOptionalI64(Presence mode) {
  if (!readPresence(mode, "i64")) return std::nullopt;
  return readI64();
}

std::optional<std::uint8_t> CbfReader::readOptionalU8(Presence mode) {
  if (!readPresence(mode, "u8")) return std::nullopt;
  return readU8();
}

std::optional<std::uint32_t> CbfReader::readOptionalU32(Presence mode) {
  if (!readPresence(mode, "u32")) return std::nullopt;
  return readU32();
}

std::optional<std::string> CbfReader::readOptionalUuid(Presence mode) {
  if (!readPresence(mode, "UUID")) return std::nullopt;
  return uuidFromBytes(take(16));
}

// ---- free functions ----

Uuid uuidToBytes(std::string_view text) {
  Uuid out;
  if (!parseUuid(text, out)) throw CbfBinaryError("Invalid UUID.");
  return out;
}

std::string uuidFromBytes(ByteView bytes) {
  if (bytes.size() != 16) throw CbfBinaryError("Invalid UUID length.");
  return formatUuid(bytes);
}

void writeCbfCategory(CbfWriter& writer, std::optional<std::string_view> slug) {
  if (!slug || slug->empty()) {
    writer.pushU8(0);
    return;
  }
  // The match is exact and case-sensitive, so "Bank" is stored as a custom slug.
  for (std::size_t i = 0; i < std::size(kBuiltInCategories); ++i) {
    if (*slug == kBuiltInCategories[i]) {
      writer.pushU8(i + 1);
      return;
    }
  }
  const std::string utf8 = util::sanitizeUtf8(*slug);
  if (utf8.size() > 255) throw CbfBinaryError(fmt::format("Category slug exceeds 255 bytes: {}.", utf8.size()));
  // "garden-tools" takes 14 bytes: 255, the length 12, then its 12 bytes.
  writer.pushU8(255);
  writer.pushU8(utf8.size());
  writer.pushBytes(asBytes(utf8));
}

std::optional<std::string> readCbfCategory(CbfReader& reader) {
  const std::uint8_t code = reader.readU8();
  if (code >= 1 && code <= 5) return std::string(kBuiltInCategories[code - 1]);
  if (code == 255) {
    const std::uint8_t len = reader.readU8();
    if (len == 0) return std::nullopt;
    return util::sanitizeUtf8(toString(reader.readBytes(len)));
  }
  // Code 0 and the unassigned codes 6 to 254 read as no category, with just the one byte consumed.
  return std::nullopt;
}

std::uint8_t attachmentMimeCode(std::string_view mimeType) {
  // " Image/PNG " is trimmed and lowercased to "image/png", code 2. A type with parameters, such
  // as "text/plain; charset=utf-8", matches no entry and gets 0.
  std::string normal(trimAscii(mimeType));
  for (auto& c : normal)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::size_t i = 0; i < std::size(kMimeTypes); ++i)
    if (normal == kMimeTypes[i]) return static_cast<std::uint8_t>(i);
  return 0;
}

std::string attachmentMimeFromCode(std::uint8_t code) {
  return std::string(code < std::size(kMimeTypes) ? kMimeTypes[code] : kMimeTypes[0]);
}

std::uint8_t byteAt(ByteView bytes, std::size_t offset, std::optional<std::string> message) {
  if (offset >= bytes.size())
    throw CbfBinaryError(message ? *message : fmt::format("Unexpected end of buffer at offset {}.", offset));
  return bytes[offset];
}

void expectMagic(ByteView bytes, ByteView magic, const std::string& message) {
  // The size test must come first, since `std::equal` reads as many bytes from `bytes` as `magic`
  // holds.
  if (bytes.size() < magic.size() || !std::equal(magic.begin(), magic.end(), bytes.begin()))
    throw CbfBinaryError(message);
}

// ---- wire codec ----

void WireWriter::pushU8(std::uint64_t value) {
  checkWidth<WireBinaryError>(value, 1, "u8");
  bytes_.push_back(static_cast<std::uint8_t>(value));
}
void WireWriter::pushU16(std::uint64_t value) {
  checkWidth<WireBinaryError>(value, 2, "u16");
  appendBigEndian<WireBinaryError>(bytes_, value, 2);
}
void WireWriter::pushU32(std::uint64_t value) {
  checkWidth<WireBinaryError>(value, 4, "u32");
  appendBigEndian<WireBinaryError>(bytes_, value, 4);
}
// Takes the full 64-bit range, unlike the CBF writer, so no check is needed.
void WireWriter::pushU64(std::uint64_t value) { appendBigEndian<WireBinaryError>(bytes_, value, 8); }
void WireWriter::pushBytes(ByteView bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

void WireWriter::pushUtf8(std::string_view text) {
  const std::string utf8 = util::sanitizeUtf8(text);
  if (utf8.size() > 0xFFFF) throw WireBinaryError(fmt::format("UTF-8 text exceeds 65535 bytes: {}.", utf8.size()));
  pushU16(utf8.size());
  pushBytes(asBytes(utf8));
}

void WireWriter::pushOptionalUtf8(const std::optional<std::string>& text) {
  // There is no presence byte here: absent and empty both become a zero length, and
  // `readOptionalUtf8` returns absent for either.
  if (!text || text->empty()) {
    pushU16(0);
    return;
  }
  pushUtf8(*text);
}

void WireWriter::pushUuid(std::string_view uuidText) {
  Uuid uuid;
  if (!parseUuid(uuidText, uuid)) throw WireBinaryError("Invalid correlation id.");
  pushBytes(uuid);
}

void WireWriter::pushLengthPrefixedBytes(ByteView bytes) {
  if (bytes.size() > 0xFFFFFFFFull) throw WireBinaryError(fmt::format("Byte string exceeds 4294967295 bytes: {}.", bytes.size()));
  pushU32(bytes.size());
  pushBytes(bytes);
}

// Same bounds and lifetime rules as the CBF cursor, but failures carry the wire error type.
ByteView WireReader::take(std::size_t count) {
  if (count > remaining()) throw WireBinaryError("Unexpected end of wire payload.");
  ByteView out = input_.subspan(pos_, count);
  pos_ += count;
  return out;
}

std::uint8_t WireReader::readU8() { return take(1)[0]; }
std::uint16_t WireReader::readU16() { return static_cast<std::uint16_t>(readBigEndian(take(2))); }
std::uint32_t WireReader::readU32() { return static_cast<std::uint32_t>(readBigEndian(take(4))); }
std::uint64_t WireReader::readU64() { return readBigEndian(take(8)); }
ByteView WireReader::readBytes(std::size_t count) { return take(count); }
std::string WireReader::readUtf8() { return util::sanitizeUtf8(toString(take(readU16()))); }

std::optional<std::string> WireReader::readOptionalUtf8() {
  const std::uint16_t len = readU16();
  if (len == 0) return std::nullopt;
  return util::sanitizeUtf8(toString(take(len)));
}

std::string WireReader::readUuid() { return wireUuidFromBytes(take(16)); }
ByteView WireReader::readLengthPrefixedBytes() { return take(readU32()); }

// A second call returns an empty view, because the first leaves nothing remaining; the CBF
// reader's method of this name keeps its cursor in place.
ByteView WireReader::sliceRemaining() {
  ByteView out = input_.subspan(pos_);
  pos_ = input_.size();
  return out;
}

std::string wireUuidFromBytes(ByteView bytes) {
  if (bytes.size() != 16) throw WireBinaryError("Invalid correlation id length.");
  return formatUuid(bytes);
}

}  // namespace obx::core::codec
