// Shamir secret sharing of the 32-byte vault key material over GF(256): a split into n shares of
// which any k rebuild the material (the vault uses k = 2, n = 3: password share 1, device share 2,
// recovery share 3), re-derivation of one share from k others, and the 33-byte share encoding
// (index byte, then the 32 data bytes). Failures throw obx::core::Error with the fixed texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/util/bytes.h"

namespace obx::core::keys {

using obx::ByteView;
using obx::Bytes;

// Fills a buffer with secure random bytes.
using RandomFill = std::function<void(std::uint8_t* out, std::size_t size)>;

struct ThresholdShare {
  int index = 0;  // 1..n
  Bytes data;     // 32 bytes
};

struct ShareSplit {
  std::vector<ThresholdShare> shares;  // indexes 1..n in order
  int k = 2;
  int n = 3;
};

inline constexpr std::size_t kVaultKeyMaterialSize = 32;
inline constexpr int kMaxShareIndex = 3;

// Splits 32 bytes of material. Every call draws fresh coefficients from `random`
// (the secure generator by default), so two splits of the same material are unrelated.
ShareSplit splitSecret(const Bytes& material, int k = 2, int n = 3, const RandomFill& random = {});
ShareSplit splitVaultKey(const Bytes& material, int k = 2, int n = 3, const RandomFill& random = {});

// Rebuilds the material from the first two shares (all given shares are checked).
Bytes reconstructVaultKeyMaterial(const std::vector<ThresholdShare>& shares);

// The share of `targetIndex`, interpolated from the first k shares.
ThresholdShare evaluateShareAtIndex(const std::vector<ThresholdShare>& shares, int targetIndex, int k = 2,
                                    int n = 3);

std::optional<ThresholdShare> findShareByIndex(const std::vector<ThresholdShare>& shares, int index);

Bytes encodeThresholdShare(const ThresholdShare& share);
ThresholdShare decodeThresholdShare(const Bytes& bytes);

// Overwrites with zeros in a way the optimiser keeps.
void zeroize(Bytes& bytes);
void zeroize(std::uint8_t* data, std::size_t size);
void zeroize(ThresholdShare& share);
void zeroize(std::vector<ThresholdShare>& shares);

}  // namespace obx::core::keys
