// XXH64, the 64-bit xxHash, one-shot and streaming; the Zstandard content checksum is its low 32 bits
// with seed 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace obx::core::codec {

class XxHash64 {
 public:
  explicit XxHash64(std::uint64_t seed = 0);
  void update(const std::uint8_t* data, std::size_t size);
  std::uint64_t digest() const;

  static std::uint64_t hash(const std::uint8_t* data, std::size_t size, std::uint64_t seed = 0);

 private:
  std::uint64_t v_[4];
  std::uint8_t buffer_[32];
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t seed_;
};

}  // namespace obx::core::codec
