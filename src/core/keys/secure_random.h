// Secure random bytes for key material, salts and share coefficients.
#pragma once

#include <cstddef>
#include <cstdint>

namespace obx::core::keys {

void fillSecureRandom(std::uint8_t* out, std::size_t size);

}  // namespace obx::core::keys
