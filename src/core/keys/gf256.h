// Arithmetic in GF(2^8) as AES uses it: bytes are polynomials over GF(2) reduced by
// x^8 + x^4 + x^3 + x + 1. Addition is XOR; multiplication and division go through exponent and
// logarithm tables of the generator 3. Division by zero throws "GF division by zero.".
#pragma once

#include <cstdint>

namespace obx::core::keys::gf256 {

inline std::uint8_t add(std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a ^ b); }
inline std::uint8_t sub(std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a ^ b); }
std::uint8_t mul(std::uint8_t a, std::uint8_t b);
std::uint8_t div(std::uint8_t a, std::uint8_t b);

// Table access for tests: exp(i) = 3^i for i in 0..254, log(a) for a != 0.
std::uint8_t exp(unsigned i);
std::uint8_t log(std::uint8_t a);

}  // namespace obx::core::keys::gf256
