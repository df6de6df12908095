// The delegated manifest of a hosted share whose stored files (and possibly the record's whole
// payload) stay on the share relay as separately encrypted blobs: one entry per uploaded chunk with
// its content key wrapped under the share key, and optionally the payload's sidecar blob. Its JSON
// form travels inside the sealed share; the reader refuses anything it cannot use. Also the guard that
// keeps the names of threshold secrets out of anything that leaves the vault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/error.h"

namespace obx::core::sharing {

inline constexpr const char* kDelegatedManifestKindName = "delegated_share_v1";
inline constexpr const char* kDelegatedManifestLabel = "Delegated share manifest";
inline constexpr const char* kInvalidDelegatedManifestCode = "invalid_delegated_manifest";
inline constexpr const char* kThresholdSecretsFoundCode = "legacy_package_unsafe";
// At most this many chunk entries are read from a manifest.
inline constexpr std::size_t kDelegatedManifestMaxEntries = 4096;

struct AttachmentDelegation {
  std::string attachmentId;
  std::string refId;
  std::string fileName;
  std::string mimeType;
  int64_t sizeBytes = 0;
  std::string plaintextSha256;
  std::string blobIv;  // empty: each chunk frame carries its own
  int64_t chunkSize = 0;
  int64_t chunkCount = 0;
  int64_t chunkIndex = 0;
  std::string blobRelayId;
  std::string cekWrapCiphertext;
  std::string cekWrapIv;
  bool operator==(const AttachmentDelegation&) const = default;
};

struct ItemPayloadDelegation {
  std::string fullPayloadSidecarRelayId;
  std::string itemCekWrapCiphertext;
  std::string itemCekWrapIv;
  std::string payloadPlaintextSha256;
  bool operator==(const ItemPayloadDelegation&) const = default;
};

struct DelegatedManifest {
  nlohmann::json itemSnapshot = nlohmann::json::object();
  std::vector<AttachmentDelegation> attachmentDelegations;
  std::optional<ItemPayloadDelegation> itemPayloadDelegation;
  bool operator==(const DelegatedManifest&) const = default;
};

nlohmann::json delegatedManifestToJson(const DelegatedManifest& manifest);
// "Invalid delegated share manifest." (code invalid_delegated_manifest) unless `kind` is
// delegated_share_v1, `itemSnapshot` an object and every entry has each member with its type: texts,
// non-negative integers, a chunk index below the chunk count, at most 4096 entries; a present
// `itemPayloadDelegation` must be complete.
DelegatedManifest parseDelegatedManifest(const nlohmann::json& value);
// The same from JSON text (bounded parse).
DelegatedManifest parseDelegatedManifestText(std::string_view text);

// Fails with "<label> must not contain threshold secrets (found: <names>)." (names sorted, joined
// with ", ") when a member name of the threshold-secret list occurs at any depth of the JSON text;
// "<label> is not valid JSON." when it does not parse.
void assertNoThresholdSecrets(std::string_view jsonText, std::string_view label);
// The member names of the list that occur in `value`, sorted.
std::vector<std::string> thresholdSecretNamesIn(const nlohmann::json& value);

}  // namespace obx::core::sharing
