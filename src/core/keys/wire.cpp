/*
 * Encodes and decodes binary key payloads. Integers and the length prefixes of texts and blobs go
 * through a bigEndian helper on either side, and the reader keeps its place in pos_. Fields carry
 * no tags, so they must be read in the order and types in which they were written.
 */
#include "core/keys/wire.h"

namespace obx::core::keys {

void WireWriter::bigEndian(std::uint64_t value, int size) {
  // Refuses a value that does not fit: 300 as u8 leaves 1 after the shift by 8. Size 8 skips the
  // test, since shifting a 64-bit value by 64 is undefined.
  if (size < 8 && (value >> (8 * size)) != 0) throw WireBinaryError("Wire value out of range.");
  for (int i = size - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void WireWriter::u8(std::uint64_t value) { bigEndian(value, 1); }
void WireWriter::u16(std::uint64_t value) { bigEndian(value, 2); }
void WireWriter::u32(std::uint64_t value) { bigEndian(value, 4); }
void WireWriter::u64(std::uint64_t value) { bigEndian(value, 8); }
void WireWriter::raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
void WireWriter::text(std::string_view value) {
  if (value.size() > 0xFFFF) throw WireBinaryError("Wire text too long.");
  u16(value.size());
  raw(obx::asBytes(value));
}
void WireWriter::blob(ByteView bytes) {
  if (bytes.size() > 0xFFFFFFFFull) throw WireBinaryError("Wire blob too long.");
  u32(bytes.size());
  raw(bytes);
}

// Called before pos_ moves, so pos_ stays within the data and remaining cannot wrap below zero.
void WireReader::need(std::size_t size) const {
  if (remaining() < size) throw WireBinaryError("Unexpected end of wire payload.");
}
std::uint64_t WireReader::bigEndian(int size) {
  need(static_cast<std::size_t>(size));
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | bytes_[pos_++];
  return value;
}
std::uint8_t WireReader::u8() { return static_cast<std::uint8_t>(bigEndian(1)); }
std::uint16_t WireReader::u16() { return static_cast<std::uint16_t>(bigEndian(2)); }
std::uint32_t WireReader::u32() { return static_cast<std::uint32_t>(bigEndian(4)); }
std::uint64_t WireReader::u64() { return bigEndian(8); }
Bytes WireReader::raw(std::size_t size) {
  need(size);
  Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + size));
  pos_ += size;
  return out;
}
std::string WireReader::text() {
  const std::size_t size = u16();
  need(size);
  std::string out(reinterpret_cast<const char*>(bytes_.data() + pos_), size);
  pos_ += size;
  return out;
}
Bytes WireReader::blob() { return raw(u32()); }

}  // namespace obx::core::keys
