// CBF: the vault's compact big-endian byte encoding, and the smaller wire codec under the message
// wire frame. `CbfWriter` appends primitives and hands the bytes out once; `CbfReader` reads with a
// cursor and returns views into its input (callers copy what they keep). Every CBF failure throws
// CbfBinaryError, every wire failure WireBinaryError, with fixed English texts.
//
// Writers refuse values that do not fit their field (a count above 255 for a uint8, a text above
// 65,535 UTF-8 bytes, ...) instead of keeping the low bits, so nothing is ever written corrupt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/util/bytes.h"
#include "core/util/error.h"

namespace obx::core::codec {

// Errors carry their class name in `name()` as the readers of these formats expect it.
class CbfBinaryError : public core::Error {
 public:
  explicit CbfBinaryError(const std::string& message) : core::Error(message) {}
  CbfBinaryError(std::string code, const std::string& message) : core::Error(std::move(code), message) {}
  static const char* name() { return "CbfBinaryError"; }
};

class WireBinaryError : public core::Error {
 public:
  explicit WireBinaryError(const std::string& message) : core::Error(message) {}
  static const char* name() { return "WireBinaryError"; }
};

inline constexpr std::uint32_t kMaxFieldIndex = 1048575;  // MAX_FIELD_INDEX, 2^20 - 1
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

using Uuid = std::array<std::uint8_t, 16>;

// Optional-value conventions. Strict: writers treat an empty text or UUID as absent and readers
// refuse a presence byte other than 0 or 1. Lenient: only a missing value is absent and readers
// treat any byte but 1 as absent.
enum class Presence { Strict, Lenient };

class CbfWriter {
 public:
  void pushBytes(ByteView bytes);
  void pushU8(std::uint64_t value);
  void pushU16(std::uint64_t value);
  void pushU32(std::uint64_t value);
  void pushU64(std::uint64_t value);  // at most 2^53 - 1
  void pushI64(std::int64_t value);   // within ±(2^53 - 1)
  void pushUtf8WithU16Len(std::string_view text);
  void pushLengthPrefixedBytesU32(ByteView bytes);
  void pushUvarint(std::int64_t value);  // 0 to kMaxFieldIndex, minimal form
  void pushUuid(const Uuid& uuid) { pushBytes(uuid); }

  void pushOptionalUtf8(const std::optional<std::string>& text, Presence mode);
  void pushOptionalI64(const std::optional<std::int64_t>& value);
  void pushOptionalU8(const std::optional<std::uint64_t>& value);
  void pushOptionalU32(const std::optional<std::uint64_t>& value);
  void pushOptionalUuid(const std::optional<std::string>& uuidText, Presence mode);

  std::size_t length() const { return bytes_.size(); }
  void reserve(std::size_t capacity) { bytes_.reserve(capacity); }
  Bytes build() const { return bytes_; }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

class CbfReader {
 public:
  explicit CbfReader(ByteView input) : input_(input) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return input_.size() - pos_; }

  std::uint8_t readU8();
  std::uint16_t readU16();
  std::uint32_t readU32();
  std::uint64_t readU64();  // fails above 2^53 - 1
  std::int64_t readI64();   // fails outside ±(2^53 - 1)
  ByteView readBytes(std::size_t count);
  std::string readUtf8WithU16Len();  // ill-formed UTF-8 reads as U+FFFD, as the web platform does
  ByteView readLengthPrefixedBytesU32();
  std::uint32_t readUvarint();
  Uuid readUuid();
  ByteView sliceRemaining() const { return input_.subspan(pos_); }

  std::optional<std::string> readOptionalUtf8(Presence mode);
  std::optional<std::int64_t> readOptionalI64(Presence mode);
  std::optional<std::uint8_t> readOptionalU8(Presence mode);
  std::optional<std::uint32_t> readOptionalU32(Presence mode);
  std::optional<std::string> readOptionalUuid(Presence mode);  // canonical text

 private:
  bool readPresence(Presence mode, const char* kind);
  ByteView take(std::size_t count);
  ByteView input_;
  std::size_t pos_ = 0;
};

// UUID text (hyphens optional, any case) to 16 bytes: "Invalid UUID." otherwise.
Uuid uuidToBytes(std::string_view text);
// 16 bytes to the lower-case 8-4-4-4-12 form: "Invalid UUID length." for another length.
std::string uuidFromBytes(ByteView bytes);

// Category of a record: 0 none, 1..5 the built-in slugs, 255 + uint8 length + slug.
void writeCbfCategory(CbfWriter& writer, std::optional<std::string_view> slug);
std::optional<std::string> readCbfCategory(CbfReader& reader);

// Media type of an attachment as one byte; unknown types become "application/octet-stream".
std::uint8_t attachmentMimeCode(std::string_view mimeType);
std::string attachmentMimeFromCode(std::uint8_t code);

// The byte at `offset`, or CbfBinaryError(message) (default "Unexpected end of buffer at offset {offset}.").
std::uint8_t byteAt(ByteView bytes, std::size_t offset, std::optional<std::string> message = std::nullopt);
// Fails with CbfBinaryError(message) unless `bytes` begins with `magic`.
void expectMagic(ByteView bytes, ByteView magic, const std::string& message);

// ---- the wire codec ----

class WireWriter {
 public:
  void pushU8(std::uint64_t value);
  void pushU16(std::uint64_t value);
  void pushU32(std::uint64_t value);
  void pushU64(std::uint64_t value);
  void pushBytes(ByteView bytes);
  void pushUtf8(std::string_view text);
  void pushOptionalUtf8(const std::optional<std::string>& text);  // absent or empty: length 0
  void pushUuid(std::string_view uuidText);  // "Invalid correlation id."
  void pushLengthPrefixedBytes(ByteView bytes);

  std::size_t length() const { return bytes_.size(); }
  Bytes build() const { return bytes_; }

 private:
  Bytes bytes_;
};

class WireReader {
 public:
  explicit WireReader(ByteView input) : input_(input) {}
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return input_.size() - pos_; }

  std::uint8_t readU8();
  std::uint16_t readU16();
  std::uint32_t readU32();
  std::uint64_t readU64();  // no range test
  ByteView readBytes(std::size_t count);
  std::string readUtf8();
  std::optional<std::string> readOptionalUtf8();  // length 0 reads as absent
  std::string readUuid();
  ByteView readLengthPrefixedBytes();
  ByteView sliceRemaining();  // moves the cursor to the end

 private:
  ByteView take(std::size_t count);
  ByteView input_;
  std::size_t pos_ = 0;
};

// 16 bytes to canonical text for the wire codec: "Invalid correlation id length." otherwise.
std::string wireUuidFromBytes(ByteView bytes);

}  // namespace obx::core::codec
