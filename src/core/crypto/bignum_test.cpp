/*
 * Checks each operation with small numbers modulo 11 that can be worked by hand, then a 256-bit
 * reduction and the two error cases.
 */
#include "core/crypto/bignum.h"

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/util/encoding.h"

namespace obx::core::crypto::bignum {
namespace {

Bytes hex(const char* text) { return util::hexDecode(text); }

TEST(Bignum, ModularOperationsPadToWidth) {
  const Bytes m = hex("0b");  // 11
  EXPECT_EQ(modReduce(hex("64"), m, 2), hex("0001"));     // 100 mod 11
  // 10 + 5 = 15, and 15 - 11 = 4.
  EXPECT_EQ(modAdd(hex("0a"), hex("05"), m, 1), hex("04"));
  // 2 - 5 = -3, and adding 11 gives 8.
  EXPECT_EQ(modSub(hex("02"), hex("05"), m, 1), hex("08"));  // non-negative result
  EXPECT_EQ(modMul(hex("07"), hex("08"), m, 1), hex("01"));  // 56 mod 11
  // 2^10 = 1024 = 93 * 11 + 1.
  EXPECT_EQ(modExp(hex("02"), hex("0a"), m, 1), hex("01"));  // Fermat
  // 2^256 - 1 reduced by the P-256 prime p: 2^256 - 1 - p.
  const Bytes p = hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  EXPECT_EQ(util::hexEncode(modReduce(Bytes(32, 0xff), p, 32)),
            "00000000fffffffeffffffffffffffffffffffff000000000000000000000000");
  // A zero modulus is refused before the division.
  EXPECT_THROW(modReduce(hex("0100"), hex("00"), 1), CryptoError);
  EXPECT_THROW(modReduce(hex("0100"), hex("0101"), 1), CryptoError);  // 256 does not fit one byte
}

}  // namespace
}  // namespace obx::core::crypto::bignum
