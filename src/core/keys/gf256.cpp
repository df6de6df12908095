/*
 * Multiplies and divides field elements by adding and subtracting their logarithms modulo 255,
 * using tables built at compile time by stepping through the powers of 3.
 */
#include "core/keys/gf256.h"

#include <array>

#include "core/util/error.h"

namespace obx::core::keys::gf256 {
namespace {

struct Tables {
  std::array<std::uint8_t, 255> exp{};
  std::array<std::uint8_t, 256> log{};
};

constexpr Tables buildTables() {
  Tables t;
  std::uint8_t x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    t.exp[i] = x;
    t.log[x] = static_cast<std::uint8_t>(i);
    // x *= 3, i.e. x ^ (x * 2), with the reduction byte 0x1B after the shift.
    std::uint8_t doubled = static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
    x = static_cast<std::uint8_t>(x ^ doubled);
  }
  return t;
}

constexpr Tables kTables = buildTables();

}  // namespace

std::uint8_t mul(std::uint8_t a, std::uint8_t b) {
  // Zero has no logarithm; its table entry stays 0, like that of 1, so without this test 0 would
  // act as 1.
  if (a == 0 || b == 0) return 0;
  return kTables.exp[(kTables.log[a] + kTables.log[b]) % 255];
}

std::uint8_t div(std::uint8_t a, std::uint8_t b) {
  if (b == 0) throw Error("GF division by zero.");
  if (a == 0) return 0;
  // The added 255 keeps the difference from going negative: 1 / 3 gives (0 + 255 - 1) % 255 = 254.
  return kTables.exp[(kTables.log[a] + 255 - kTables.log[b]) % 255];
}

std::uint8_t exp(unsigned i) { return kTables.exp[i % 255]; }
std::uint8_t log(std::uint8_t a) { return kTables.log[a]; }

}  // namespace obx::core::keys::gf256
