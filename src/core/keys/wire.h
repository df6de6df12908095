// Big-endian binary writer and reader for the key payloads: unsigned 8/16/32/64-bit integers, raw
// bytes, texts (16-bit length + UTF-8) and blobs (32-bit length + bytes). Reading past the end
// throws WireBinaryError "Unexpected end of wire payload.".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/bytes.h"
#include "core/util/error.h"

namespace obx::core::keys {

using obx::ByteView;
using obx::Bytes;

class WireBinaryError : public Error {
 public:
  using Error::Error;
};

class WireWriter {
 public:
  void u8(std::uint64_t value);
  void u16(std::uint64_t value);
  void u32(std::uint64_t value);
  void u64(std::uint64_t value);
  void raw(ByteView bytes);
  void text(std::string_view value);  // 16-bit length
  void blob(ByteView bytes);          // 32-bit length
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void bigEndian(std::uint64_t value, int size);
  Bytes out_;
};

class WireReader {
 public:
  explicit WireReader(ByteView bytes) : bytes_(bytes) {}
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  Bytes raw(std::size_t size);
  std::string text();
  Bytes blob();
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::uint64_t bigEndian(int size);
  void need(std::size_t size) const;
  ByteView bytes_;
  std::size_t pos_ = 0;
};

}  // namespace obx::core::keys
