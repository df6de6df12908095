// What the backup container, the replica batch section and the signature code share: a writer that
// names the field a refused value belongs to, a reader of optional numbers, and the step that gives
// an uncoded format error the container's code.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/codec/cbf.h"
#include "core/codec/cbf_box.h"
#include "core/codec/replica_batch.h"
#include "core/util/encoding.h"

namespace obx::core::codec::backup_format {

// Runs `fn`; a CbfBinaryError or CbfBoxError without a code comes back out with `code` and its text.
template <typename Fn>
decltype(auto) withCode(const char* code, Fn&& fn) {
  try {
    return fn();
  } catch (const CbfBinaryError& e) {
    if (!e.code().empty()) throw;
    throw CbfBinaryError(code, e.what());
  } catch (const CbfBoxError& e) {
    if (!e.code().empty()) throw;
    throw CbfBoxError(code, e.what());
  }
}

// Appends values and refuses, naming the field, any value that does not fit: nothing is truncated.
class FieldWriter {
 public:
  explicit FieldWriter(CbfWriter& out) : out_(out) {}

  void u8(std::uint64_t value, std::string_view field) {
    if (value > 0xFF) outOfRange(field);
    out_.pushU8(value);
  }
  void u16(std::uint64_t value, std::string_view field) {
    if (value > 0xFFFF) outOfRange(field);
    out_.pushU16(value);
  }
  void u32(std::uint64_t value, std::string_view field) {
    if (value > 0xFFFFFFFFull) outOfRange(field);
    out_.pushU32(value);
  }
  void u64(std::int64_t value, std::string_view field) {
    if (value < 0 || value > kMaxSafeInteger) outOfRange(field);
    out_.pushU64(static_cast<std::uint64_t>(value));
  }
  void optU64(const std::optional<std::int64_t>& value, std::string_view field) {
    out_.pushU8(value ? 1 : 0);
    if (value) u64(*value, field);
  }
  void text(std::string_view value, std::string_view field) {
    // Sanitising never shortens a text, so the first test refuses most long ones without a copy.
    if (value.size() > 0xFFFF || (!util::isValidUtf8(value) && util::sanitizeUtf8(value).size() > 0xFFFF))
      tooLong(field);
    out_.pushUtf8WithU16Len(value);
  }
  void optText(const std::optional<std::string>& value, std::string_view field) {
    out_.pushU8(value ? 1 : 0);
    if (value) text(*value, field);
  }
  void uuid(std::string_view value, std::string_view field) {
    Uuid bytes;
    try {
      bytes = uuidToBytes(value);
    } catch (const CbfBinaryError&) {
      throw CbfBoxError(kBackupInvalid, fmt::format("Invalid UUID in {}.", field));
    }
    out_.pushUuid(bytes);
  }
  // A text that may outgrow 65,535 bytes (JSON documents): uint32 length and UTF-8.
  void text32(std::string_view value, std::string_view field) {
    const std::string sanitized = util::isValidUtf8(value) ? std::string(value) : util::sanitizeUtf8(value);
    bytes32(ByteView(reinterpret_cast<const std::uint8_t*>(sanitized.data()), sanitized.size()), field);
  }
  void bytes32(ByteView value, std::string_view field) {
    if (value.size() > 0xFFFFFFFFull) tooLong(field);
    out_.pushLengthPrefixedBytesU32(value);
  }
  void base64Bytes32(std::string_view base64, std::string_view field) {
    Bytes decoded;
    try {
      decoded = util::base64Decode(base64);
    } catch (const core::Error&) {
      throw CbfBoxError(kBackupInvalid, fmt::format("{} is not Base64.", field));
    }
    bytes32(decoded, field);
  }
  void category(std::string_view slug, std::string_view field) {
    if (slug.empty()) throw CbfBoxError(kBackupInvalid, fmt::format("{} missing category.", field));
    if (slug.size() > 0xFF || (!util::isValidUtf8(slug) && util::sanitizeUtf8(slug).size() > 0xFF))
      tooLong(std::string(field) + " category");
    writeCbfCategory(out_, slug);
  }

  [[noreturn]] static void tooLong(std::string_view field) {
    throw CbfBoxError(kBackupValueTooLong, fmt::format("{} too long.", field));
  }
  [[noreturn]] static void outOfRange(std::string_view field) {
    throw CbfBoxError(kBackupInvalid, fmt::format("{} out of range.", field));
  }

 private:
  CbfWriter& out_;
};

// The lenient optional uint64 of the batch records: present only when the flag byte is 1.
inline std::optional<std::int64_t> readOptU64(CbfReader& in) {
  if (in.readU8() != 1) return std::nullopt;
  return static_cast<std::int64_t>(in.readU64());
}

inline std::int64_t readTime(CbfReader& in) { return static_cast<std::int64_t>(in.readU64()); }

}  // namespace obx::core::codec::backup_format
