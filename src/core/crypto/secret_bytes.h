// SecretBytes: key material that is wiped (OPENSSL_cleanse) when its owner lets it go.
// Move-only; the buffer is sized once and never reallocated, so no stray copies are left behind.
// Copy out with clone() only where a second owner really needs the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/util/bytes.h"

namespace obx::core::crypto {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(ByteView bytes);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes clone() const { return SecretBytes(view()); }
  void wipe();  // zeroes and releases now

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return ByteView(data_.get(), size_); }
  std::span<std::uint8_t> span() { return std::span<std::uint8_t>(data_.get(), size_); }
  operator ByteView() const { return view(); }

  bool operator==(const SecretBytes& other) const;

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace obx::core::crypto
