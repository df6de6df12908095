/*
 * Tests the GF(256) arithmetic first and then the secret sharing built on it. The field tests
 * compare the table results with published products and with a separate bitwise multiplication.
 * The sharing tests split fixed patterns with real randomness and check the relations between
 * shares, while the distribution test injects a fixed fill in order to walk through each
 * coefficient value. Error cases are compared by their exact text, so rewording a message in the
 * implementation breaks them.
 */
#include "core/keys/shamir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>

#include "core/keys/gf256.h"
#include "core/util/error.h"
#include "core/keys/keys_test_support.h"

namespace obx::core::keys {
namespace {

// Carry-less multiply with reduction by 0x11B, independent of the tables.
std::uint8_t slowMul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t p = 0;
  while (b) {
    if (b & 1) p ^= a;
    // When the top bit is set, the cast drops the ninth bit of the shift and 0x1B folds it back
    // in. Doubling 0xAE gives 0x15C, cut to 0x5C, and 0x5C ^ 0x1B is 0x47, the product expected
    // below for 0x57 and 0x04.
    a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return p;
}

// The step of 11 is odd, so the 32 bytes all differ modulo 256 and a mix-up of byte positions
// would show. Seed 1 gives 37, 48, 59 and so on.
Bytes pattern(std::uint8_t seed) {
  Bytes b(32);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed * 37 + i * 11);
  return b;
}

TEST(Gf256, ProductsOfTheAesField) {
  struct Case {
    std::uint8_t a, b, product;
  };
  // FIPS-197 section 4.2 and 4.2.1.
  const Case cases[] = {{0x57, 0x83, 0xC1}, {0x57, 0x13, 0xFE}, {0x57, 0x02, 0xAE}, {0x57, 0x04, 0x47},
                        {0x57, 0x08, 0x8E}, {0x57, 0x10, 0x07}, {0x00, 0x83, 0x00}, {0x01, 0xFF, 0xFF}};
  for (const auto& c : cases) {
    EXPECT_EQ(gf256::mul(c.a, c.b), c.product) << int(c.a) << "*" << int(c.b);
    EXPECT_EQ(gf256::mul(c.b, c.a), c.product);
  }
}

TEST(Gf256, TablesAgreeWithCarryLessMultiplicationAndDivisionInverts) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const auto p = gf256::mul(std::uint8_t(a), std::uint8_t(b));
      ASSERT_EQ(p, slowMul(std::uint8_t(a), std::uint8_t(b))) << a << "*" << b;
      // Division by zero throws, so it is left out here and tested on its own at the end.
      if (b != 0) {
        ASSERT_EQ(gf256::div(p, std::uint8_t(b)), a);
      }
    }
  }
  // 3 generates the multiplicative group: 255 distinct powers.
  std::array<bool, 256> seen{};
  // The loop stops at 254 because the group has 255 elements and the 255th power would be 1 again,
  // a repeat of the power 0.
  for (unsigned i = 0; i < 255; ++i) {
    auto v = gf256::exp(i);
    EXPECT_FALSE(seen[v]);
    seen[v] = true;
  }
  EXPECT_EQ(errorText([] { gf256::div(5, 0); }), "GF division by zero.");
}

TEST(Shamir, EveryPairRebuildsInEitherOrderAndRederivesTheThird) {
  // All-zero and all-0xFF material cover the extreme byte values; the pattern has different bytes
  // in different positions.
  for (const Bytes& material : {Bytes(32, 0), pattern(1), Bytes(32, 0xFF)}) {
    const auto split = splitVaultKey(material);
    ASSERT_EQ(split.shares.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(split.shares[i].index, i + 1);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        if (i == j) continue;
        EXPECT_EQ(reconstructVaultKeyMaterial({split.shares[i], split.shares[j]}), material);
        // The three indexes add up to 6, so subtracting the two in use leaves the missing one: i =
        // 0 and j = 2 stand for shares 1 and 3, and 6 - 1 - 3 is 2.
        const int third = 6 - (i + 1) - (j + 1);
        const auto rederived = evaluateShareAtIndex({split.shares[i], split.shares[j]}, third);
        EXPECT_EQ(rederived.index, third);
        EXPECT_EQ(rederived.data, split.shares[third - 1].data);
      }
    }
    // Three shares: only the first two are used, so a broken third changes nothing.
    auto broken = split.shares[2];
    // The flipped bit keeps index and length valid, so the share passes the checks and the test
    // shows that its data is not used.
    broken.data[0] ^= 1;
    EXPECT_EQ(reconstructVaultKeyMaterial({split.shares[0], split.shares[1], broken}), material);
  }
}

TEST(Shamir, NewSplitsOfTheSameMaterialAreUnrelated) {
  const auto material = pattern(9);
  const auto a = splitVaultKey(material);
  const auto b = splitVaultKey(material);
  // Equal shares would need all 32 random coefficients to match, a chance of 1 in 2^256, so this
  // does not fail at random in practice.
  EXPECT_NE(a.shares[0].data, b.shares[0].data);
  // Mixing shares of different splits gives wrong material without an error.
  EXPECT_NE(reconstructVaultKeyMaterial({a.shares[0], b.shares[1]}), material);
}

TEST(Shamir, OneShareAloneRevealsNothing) {
  // With k = 2 each byte of share x is secret + a * x for one random coefficient a. For every
  // secret value and every index, the 256 possible coefficients give each share value exactly
  // once: the share is uniformly distributed whatever the secret.
  for (int secret : {0x00, 0x01, 0x5A, 0xFF}) {
    for (int index = 1; index <= 3; ++index) {
      std::array<int, 256> count{};
      for (int coefficient = 0; coefficient < 256; ++coefficient) {
        // With k = 2 one coefficient is drawn per byte position, so the fill sets all 32 to the
        // same value.
        const RandomFill fixed = [&](std::uint8_t* out, std::size_t n) {
          std::fill(out, out + n, std::uint8_t(coefficient));
        };
        const auto split = splitSecret(Bytes(32, std::uint8_t(secret)), 2, 3, fixed);
        // Looking at byte 0 is enough, as material and coefficients are the same in all positions.
        // Each value turns up once because multiplying by a nonzero index is reversible in the
        // field, so different coefficients give different share bytes.
        count[split.shares[index - 1].data[0]]++;
      }
      EXPECT_TRUE(std::all_of(count.begin(), count.end(), [](int c) { return c == 1; }))
          << "secret " << secret << " index " << index;
    }
  }
}

TEST(Shamir, RefusesBadInputWithItsTexts) {
  const auto split = splitVaultKey(pattern(3));
  const auto& s = split.shares;
  auto shortShare = s[1];
  shortShare.data.pop_back();
  // Valid apart from its index, so the index check is what refuses it: reconstruction allows
  // indexes up to 3.
  const ThresholdShare four{4, pattern(4)};
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string text;
  };
  // Each case breaks one rule and keeps the others intact, because the checks run in a fixed order
  // and the first failure decides the text. The short share, for example, has the valid and unused
  // index 2.
  const Case cases[] = {
      {"material 31 bytes", [] { splitVaultKey(Bytes(31)); }, "Vault key material must be 32 bytes."},
      {"k 1", [] { splitSecret(Bytes(32), 1, 3); }, "Invalid threshold parameters."},
      {"n below k", [] { splitSecret(Bytes(32), 3, 2); }, "Invalid threshold parameters."},
      {"one share", [&] { reconstructVaultKeyMaterial({s[0]}); },
       "Insufficient shares to reconstruct vault key material."},
      {"duplicate", [&] { reconstructVaultKeyMaterial({s[0], s[0]}); }, "Duplicate share index."},
      {"index 4", [&] { reconstructVaultKeyMaterial({s[0], four}); }, "Invalid share index: 4"},
      {"index 0", [&] { reconstructVaultKeyMaterial({ThresholdShare{0, pattern(0)}, s[0]}); },
       "Invalid share index: 0"},
      {"short data", [&] { reconstructVaultKeyMaterial({s[0], shortShare}); }, "Invalid share data length."},
      {"evaluate one", [&] { evaluateShareAtIndex({s[0]}, 3); }, "Insufficient shares to evaluate target share."},
      {"evaluate target 4", [&] { evaluateShareAtIndex({s[0], s[1]}, 4); }, "Invalid share index: 4"},
      {"decode 1 byte", [] { decodeThresholdShare(Bytes{1}); }, "Invalid share payload."},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(c.run), c.text) << c.name;
}

TEST(Shamir, ShareBytesRoundTripAndZeroize) {
  auto split = splitVaultKey(pattern(5));
  const auto bytes = encodeThresholdShare(split.shares[2]);
  ASSERT_EQ(bytes.size(), 33u);
  EXPECT_EQ(bytes[0], 3);
  const auto back = decodeThresholdShare(bytes);
  EXPECT_EQ(back.index, 3);
  EXPECT_EQ(back.data, split.shares[2].data);
  // The lookup goes by share index, not by position, so index 2 is found at position 1.
  EXPECT_EQ(findShareByIndex(split.shares, 2)->data, split.shares[1].data);
  EXPECT_FALSE(findShareByIndex(split.shares, 7).has_value());
  zeroize(split.shares);
  // Comparing with 32 zeros also shows that wiping keeps the length instead of emptying the
  // buffer.
  for (const auto& s : split.shares) EXPECT_EQ(s.data, Bytes(32, 0));
}

}  // namespace
}  // namespace obx::core::keys
