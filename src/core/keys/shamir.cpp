/*
 * Splits key material into shares and rebuilds it, treating each of the 32 byte positions as its
 * own polynomial over GF(256) whose constant term is the secret byte. splitSecret evaluates these
 * polynomials at x = 1..n; interpolate recovers their value at another point, with 0 giving the
 * material and a share index giving that share. Both public callers run checkShares first, because
 * interpolate relies on distinct indexes and full-length data.
 */
#include "core/keys/shamir.h"

#include <string.h>

#include <set>
#include <string>

#include "core/keys/gf256.h"
#include "core/crypto/crypto.h"
#include "core/util/error.h"

namespace obx::core::keys {
namespace {

void checkShares(const std::vector<ThresholdShare>& shares, int maxIndex) {
  std::set<int> seen;
  for (const auto& share : shares) {
    // Two equal indexes would make a denominator in interpolate zero, so duplicates are refused
    // before the range is looked at.
    if (!seen.insert(share.index).second) throw Error("Duplicate share index.");
    if (share.index < 1 || share.index > maxIndex) throw Error("Invalid share index: " + std::to_string(share.index));
    if (share.data.size() != kVaultKeyMaterialSize) throw Error("Invalid share data length.");
  }
}

// Lagrange interpolation at t over the first `count` shares, byte position by byte position.
Bytes interpolate(const std::vector<ThresholdShare>& shares, std::size_t count, std::uint8_t t) {
  Bytes out(kVaultKeyMaterialSize, 0);
  std::vector<std::uint8_t> basis(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto xi = static_cast<std::uint8_t>(shares[i].index);
    std::uint8_t num = 1;
    std::uint8_t den = 1;
    for (std::size_t j = 0; j < count; ++j) {
      if (j == i) continue;
      const auto xj = static_cast<std::uint8_t>(shares[j].index);
      num = gf256::mul(num, gf256::sub(t, xj));
      den = gf256::mul(den, gf256::sub(xi, xj));
    }
    // The weights depend on the indexes alone and serve all byte positions. For shares 1 and 2 at
    // t = 0 they are 2/3 and 1/3 in field arithmetic, where subtraction is XOR and 1 - 2 is 3.
    basis[i] = gf256::div(num, den);
  }
  for (std::size_t pos = 0; pos < kVaultKeyMaterialSize; ++pos) {
    std::uint8_t acc = 0;
    for (std::size_t i = 0; i < count; ++i) acc = gf256::add(acc, gf256::mul(shares[i].data[pos], basis[i]));
    out[pos] = acc;
  }
  return out;
}

}  // namespace

ShareSplit splitSecret(const Bytes& material, int k, int n, const RandomFill& random) {
  if (material.size() != kVaultKeyMaterialSize) throw Error("Vault key material must be 32 bytes.");
  // With n above 255 an index of 256 would wrap to x = 0 when cast to a byte, and that share would
  // be the secret itself.
  if (k < 2 || n < k || n > 255) throw Error("Invalid threshold parameters.");
  const std::size_t higher = static_cast<std::size_t>(k - 1);
  Bytes coefficients(kVaultKeyMaterialSize * higher);
  if (random) {
    random(coefficients.data(), coefficients.size());
  } else {
    crypto::fillRandom(std::span<std::uint8_t>(coefficients.data(), coefficients.size()));
  }
  ShareSplit split;
  split.k = k;
  split.n = n;
  for (int x = 1; x <= n; ++x) {
    ThresholdShare share{x, Bytes(kVaultKeyMaterialSize)};
    const auto xb = static_cast<std::uint8_t>(x);
    for (std::size_t pos = 0; pos < kVaultKeyMaterialSize; ++pos) {
      // Horner: a_{k-1} x^{k-1} + ... + a_1 x + secret.
      std::uint8_t acc = 0;
      // Coefficients lie k - 1 in a row per byte position, with entry c - 1 belonging to x^c. For
      // k = 2 this runs once and leaves acc = a_1. The unsigned counter must stop at 1, since c >=
      // 0 would always hold.
      for (std::size_t c = higher; c >= 1; --c) {
        acc = gf256::add(gf256::mul(acc, xb), coefficients[pos * higher + (c - 1)]);
      }
      share.data[pos] = gf256::add(gf256::mul(acc, xb), material[pos]);
    }
    split.shares.push_back(std::move(share));
  }
  // Together with a single share the coefficients give away the material, so they are wiped before
  // returning.
  zeroize(coefficients);
  return split;
}

ShareSplit splitVaultKey(const Bytes& material, int k, int n, const RandomFill& random) {
  return splitSecret(material, k, n, random);
}

Bytes reconstructVaultKeyMaterial(const std::vector<ThresholdShare>& shares) {
  if (shares.size() < 2) throw Error("Insufficient shares to reconstruct vault key material.");
  checkShares(shares, kMaxShareIndex);
  // Two points fix a polynomial of degree 1, so this rebuilds material that was split with k = 2.
  return interpolate(shares, 2, 0);
}

ThresholdShare evaluateShareAtIndex(const std::vector<ThresholdShare>& shares, int targetIndex, int k, int n) {
  if (k < 1 || shares.size() < static_cast<std::size_t>(k)) {
    throw Error("Insufficient shares to evaluate target share.");
  }
  // Keeping the target at 1 or above matters: at 0 the result would be the material, not a share.
  if (targetIndex < 1 || targetIndex > n || targetIndex > 255) {
    throw Error("Invalid share index: " + std::to_string(targetIndex));
  }
  checkShares(shares, n);
  return ThresholdShare{targetIndex,
                        interpolate(shares, static_cast<std::size_t>(k), static_cast<std::uint8_t>(targetIndex))};
}

std::optional<ThresholdShare> findShareByIndex(const std::vector<ThresholdShare>& shares, int index) {
  for (const auto& share : shares) {
    if (share.index == index) return share;
  }
  return std::nullopt;
}

Bytes encodeThresholdShare(const ThresholdShare& share) {
  Bytes out;
  out.reserve(1 + share.data.size());
  out.push_back(static_cast<std::uint8_t>(share.index));
  out.insert(out.end(), share.data.begin(), share.data.end());
  return out;
}

// Checks only that an index and some data are present. The index range and the 32-byte length are
// checked later, when the share is used for interpolation.
ThresholdShare decodeThresholdShare(const Bytes& bytes) {
  if (bytes.size() < 2) throw Error("Invalid share payload.");
  return ThresholdShare{bytes[0], Bytes(bytes.begin() + 1, bytes.end())};
}

// The overloads below all end here. They overwrite the data but keep its length and leave the
// share index as it is.
void zeroize(std::uint8_t* data, std::size_t size) {
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}
void zeroize(Bytes& bytes) { zeroize(bytes.data(), bytes.size()); }
void zeroize(ThresholdShare& share) { zeroize(share.data); }
void zeroize(std::vector<ThresholdShare>& shares) {
  for (auto& share : shares) zeroize(share);
}

}  // namespace obx::core::keys
