/*
 * Turns a bootstrap's wire bytes into a hashed marker and answers, within one storage transaction,
 * whether that marker was already recorded. The claim hands the store a callback that filters the
 * stored list, searches it and returns the list to write back. The filter runs before the search
 * and again after an insertion, which keeps the written list inside the cap.
 */
#include "core/nearby/spent_bootstrap.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/crypto/crypto.h"
#include "core/nearby/bootstrap.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::nearby {

namespace {

// The explicit length keeps the closing zero byte: 26 characters plus one. A view built from the
// bare literal would end before it.
constexpr std::string_view kSpentLabel{"obx:pxp:v2/spent-bootstrap\0", 27};
// A 32-byte digest is 256 bits, and at 6 bits per character that takes 43 characters without
// padding.
constexpr std::size_t kMarkerChars = 43;
constexpr std::int64_t kPurgeGraceMs = 120'000;
bool isMarker(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == kMarkerChars && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
         });
}

// A NaN claimedAt would break the strict ordering std::stable_sort needs, so a non-finite number
// makes the record malformed.
bool isFiniteNumber(const nlohmann::json& value) {
  return value.is_number() && std::isfinite(value.get<double>());
}

bool isWellFormed(const nlohmann::json& record) {
  return record.is_object() && record.contains("marker") && isMarker(record["marker"]) &&
         record.contains("purgeAt") && isFiniteNumber(record["purgeAt"]) && record.contains("claimedAt") &&
         isFiniteNumber(record["claimedAt"]);
}

}  // namespace

void spentStorageFailure(std::string_view message) {
  throw core::Error(std::string(kSpentStorageErrorCode), std::string(message));
}

std::string spentBootstrapMarker(ByteView wireBytes) {
  Bytes hash = pxpBootstrapHash(wireBytes);
  Bytes input(kSpentLabel.begin(), kSpentLabel.end());
  input.insert(input.end(), hash.begin(), hash.end());
  crypto::wipe(hash);
  std::string marker = util::base64UrlEncode(crypto::sha256(input));
  crypto::wipe(input);
  return marker;
}

nlohmann::json keptSpentRecords(const nlohmann::json& stored, std::int64_t nowMs) {
  std::vector<nlohmann::json> kept;
  if (stored.is_array()) {
    for (const auto& record : stored) {
      if (!isWellFormed(record)) continue;
      if (record["purgeAt"].get<double>() < static_cast<double>(nowMs)) continue;
      kept.push_back(
          {{"marker", record["marker"]}, {"purgeAt", record["purgeAt"]}, {"claimedAt", record["claimedAt"]}});
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a["claimedAt"].get<double>() < b["claimedAt"].get<double>();
  });
  if (kept.size() > kSpentBootstrapsKept) kept.erase(kept.begin(), kept.end() - kSpentBootstrapsKept);
  return nlohmann::json(std::move(kept));
}

bool claimPxpBootstrapSpent(ByteView wireBytes, std::uint32_t expiresAtSec, SpentBootstrapStorage* store,
                            std::int64_t nowMs) {
  if (store == nullptr) spentStorageFailure("Device-local spent-bootstrap storage is unavailable.");
  const std::string marker = spentBootstrapMarker(wireBytes);
  // Widening comes before the multiplication because seconds times 1000 overflows 32 bits:
  // 1,760,000,300 s gives 1,760,000,300,000 ms, and 1,760,000,420,000 with the grace.
  const std::int64_t purgeAt = std::int64_t{expiresAtSec} * 1000 + kPurgeGraceMs;
  bool claimed = false;
  store->transact([&](const nlohmann::json& stored) {
    nlohmann::json kept = keptSpentRecords(stored, nowMs);
    const bool seen = std::any_of(kept.begin(), kept.end(),
                                  [&](const nlohmann::json& record) { return record["marker"] == marker; });
    if (seen) {
      claimed = false;
      // A repeat claim still writes the purged list back, with the first claim's claimedAt
      // unchanged.
      return kept;
    }
    kept.push_back({{"marker", marker}, {"purgeAt", purgeAt}, {"claimedAt", nowMs}});
    claimed = true;
    return keptSpentRecords(kept, nowMs);
  });
  // A transact that throws skips this line, so a storage failure gives the caller neither true nor
  // false.
  return claimed;
}

}  // namespace obx::core::nearby
