/*
 * Allocates, moves, compares and erases key buffers, with every release going through wipe() so
 * the bytes are overwritten before the memory is freed.
 */
#include "core/crypto/secret_bytes.h"

#include <openssl/crypto.h>

#include <cstring>

namespace obx::core::crypto {

SecretBytes::SecretBytes(std::size_t size) : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}

SecretBytes::SecretBytes(ByteView bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old key must be erased first: assigning the pointer alone would free its buffer with the
    // bytes still in it.
    wipe();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

void SecretBytes::wipe() {
  if (data_) OPENSSL_cleanse(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

bool SecretBytes::operator==(const SecretBytes& other) const {
  // Sizes are compared first because CRYPTO_memcmp reads size_ bytes from both buffers.
  return size_ == other.size_ && (size_ == 0 || CRYPTO_memcmp(data_.get(), other.data_.get(), size_) == 0);
}

}  // namespace obx::core::crypto
