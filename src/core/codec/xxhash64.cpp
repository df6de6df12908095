/*
 * Computes the 64-bit xxHash of bytes that may arrive in pieces of any size. Full 32-byte stripes
 * are folded into four lanes, and the remainder, at most 31 bytes, waits in buffer_ for the next
 * update. The digest mixes lanes, total length and remainder without changing the state, so more
 * data may follow it. The one-shot hash takes the same path through a temporary object, and all
 * sums and products wrap modulo 2^64.
 */
#include "core/codec/xxhash64.h"

#include <cstring>

namespace obx::core::codec {
namespace {

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t P3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t P4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t P5 = 0x27D4EB2F165667C5ULL;

// r must lie between 1 and 63, since a shift by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline std::uint64_t read64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host
}
inline std::uint32_t read32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t round(std::uint64_t acc, std::uint64_t input) {
  acc += input * P2;
  acc = rotl(acc, 31);
  return acc * P1;
}
inline std::uint64_t mergeRound(std::uint64_t acc, std::uint64_t val) {
  acc ^= round(0, val);
  return acc * P1 + P4;
}

}  // namespace

XxHash64::XxHash64(std::uint64_t seed) : seed_(seed) {
  v_[0] = seed + P1 + P2;
  v_[1] = seed + P2;
  v_[2] = seed;
  v_[3] = seed - P1;
}

void XxHash64::update(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  total_ += size;
  // With 20 bytes waiting, 11 more are just stored; 12 complete a stripe.
  if (buffered_ + size < 32) {
    std::memcpy(buffer_ + buffered_, data, size);
    buffered_ += size;
    return;
  }
  if (buffered_ > 0) {
    std::size_t fill = 32 - buffered_;
    std::memcpy(buffer_ + buffered_, data, fill);
    for (int i = 0; i < 4; ++i) v_[i] = round(v_[i], read64(buffer_ + 8 * i));
    data += fill;
    size -= fill;
    buffered_ = 0;
  }
  std::uint64_t v0 = v_[0], v1 = v_[1], v2 = v_[2], v3 = v_[3];
  while (size >= 32) {
    v0 = round(v0, read64(data));
    v1 = round(v1, read64(data + 8));
    v2 = round(v2, read64(data + 16));
    v3 = round(v3, read64(data + 24));
    data += 32;
    size -= 32;
  }
  v_[0] = v0;
  v_[1] = v1;
  v_[2] = v2;
  v_[3] = v3;
  if (size > 0) {
    std::memcpy(buffer_, data, size);
    buffered_ = size;
  }
}

std::uint64_t XxHash64::digest() const {
  std::uint64_t h;
  // The total decides, not buffered_: exactly 32 bytes leave the buffer empty although the lanes
  // hold data.
  if (total_ >= 32) {
    h = rotl(v_[0], 1) + rotl(v_[1], 7) + rotl(v_[2], 12) + rotl(v_[3], 18);
    for (int i = 0; i < 4; ++i) h = mergeRound(h, v_[i]);
  } else {
    h = seed_ + P5;
  }
  h += total_;
  const std::uint8_t* p = buffer_;
  std::size_t len = buffered_;
  // A tail of 31 bytes is taken as three 8-byte words, one 4-byte word and three single bytes.
  while (len >= 8) {
    h ^= round(0, read64(p));
    h = rotl(h, 27) * P1 + P4;
    p += 8;
    len -= 8;
  }
  if (len >= 4) {
    h ^= static_cast<std::uint64_t>(read32(p)) * P1;
    h = rotl(h, 23) * P2 + P3;
    p += 4;
    len -= 4;
  }
  while (len > 0) {
    h ^= (*p) * P5;
    h = rotl(h, 11) * P1;
    ++p;
    --len;
  }
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}

std::uint64_t XxHash64::hash(const std::uint8_t* data, std::size_t size, std::uint64_t seed) {
  XxHash64 state(seed);
  state.update(data, size);
  return state.digest();
}

}  // namespace obx::core::codec
