// Fixed-width integers in the nearby formats, which mix byte orders field by field.
#pragma once

#include <cstdint>

#include "core/util/bytes.h"

namespace obx::core::nearby {

// Appends the low `bytes` bytes and drops higher bits; 72 in two bytes gives 0, 72. `bytes` may be
// at most 8, as a larger shift is undefined.
inline void putBigEndian(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline void putLittleEndian(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline std::uint64_t readBigEndian(ByteView bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}
inline std::uint64_t readLittleEndian(ByteView bytes) {
  std::uint64_t value = 0;
  // The test happens before the decrement, so the unsigned index stops at 0 and an empty view
  // yields 0.
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace obx::core::nearby
