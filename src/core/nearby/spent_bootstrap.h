// The device's record of nearby bootstraps already claimed, which makes every bootstrap single-use
// on this device: the responder claims it when it scans the session text, the initiator when the
// first valid HELLO arrives.
//
// A record is {marker, purgeAt, claimedAt}: marker = Base64url(SHA-256(spent label 0x00 ||
// bootstrap hash)), 43 characters, so the stored list never shows which bootstrap it was;
// purgeAt = expiresAtSec x 1000 + 120,000 ms. At most the newest 256 records are kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/util/bytes.h"

namespace obx::core::nearby {

inline constexpr std::size_t kSpentBootstrapsKept = 256;
inline constexpr std::string_view kSpentStorageErrorCode = "spent_storage_failed";

// Throws core::Error with kSpentStorageErrorCode and one of the storage texts.
[[noreturn]] void spentStorageFailure(std::string_view message);

// Where the records live. `transact` is one locked read-modify-write: `update` gets the stored
// list as read (possibly holding malformed entries) and returns the list to store. Failures are
// core::Error with the storage texts ("Failed to open spent-bootstrap storage." and its kin).
class SpentBootstrapStorage {
 public:
  virtual ~SpentBootstrapStorage() = default;
  virtual void transact(const std::function<nlohmann::json(const nlohmann::json& stored)>& update) = 0;
};

std::string spentBootstrapMarker(ByteView wireBytes);

// True when this device had not claimed the bootstrap before (it is claimed now), false when it
// had. A null store is refused with "Device-local spent-bootstrap storage is unavailable.".
bool claimPxpBootstrapSpent(ByteView wireBytes, std::uint32_t expiresAtSec, SpentBootstrapStorage* store,
                            std::int64_t nowMs);

// The list of kept records after purging: well-formed ones only, none past its purgeAt, the newest
// 256 by claimedAt (oldest first).
nlohmann::json keptSpentRecords(const nlohmann::json& stored, std::int64_t nowMs);

// The records as a JSON file {"spent": [...]}, replaced atomically, under an advisory lock on a
// companion "<file>.lock" so that two processes never interleave their claims.
class SpentBootstrapFile final : public SpentBootstrapStorage {
 public:
  explicit SpentBootstrapFile(std::filesystem::path file) : file_(std::move(file)) {}
  void transact(const std::function<nlohmann::json(const nlohmann::json& stored)>& update) override;

 private:
  std::filesystem::path file_;
};

}  // namespace obx::core::nearby
