// The key sections of the vault metadata that this library owns, as typed records, with their
// canonical JSON (keys in ascending order, no white space) and their mapping to and from the flat
// `VaultMeta` record of the metadata store (a JSON object; absent fields are missing keys).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace obx::core::keys {

using Json = nlohmann::json;

// `threshold` section.
struct ThresholdSection {
  int v = 1;
  int k = 2;
  int n = 3;
  std::int64_t polynomialVersion = 0;
  std::int64_t rotationEpoch = 0;
  std::int64_t fastUnlockRevocationEpoch = 0;
  std::string passwordShareCiphertextB64;
  std::string passwordShareIvB64;
  std::int64_t passwordShareCipherFormat = 0;

  bool operator==(const ThresholdSection&) const = default;
};

// `did` section. Text fields may be absent (null in the canonical JSON).
struct DidSection {
  int v = 1;
  std::int64_t rotationEpoch = 0;
  std::optional<std::string> keyDid;
  std::optional<std::string> signPublicKeyMultibase;
  std::optional<std::string> agreePublicKeyMultibase;
  std::optional<std::string> signPublicKeyJwkJson;
  std::optional<std::string> agreePublicKeyJwkJson;
  std::optional<std::string> signWrappedPrivateKey;
  std::optional<std::string> signWrappedPrivateKeyIv;
  std::optional<std::string> agreeWrappedPrivateKey;
  std::optional<std::string> agreeWrappedPrivateKeyIv;

  bool operator==(const DidSection&) const = default;
};

// `threshold.integrity` record, version 1 (no MAC) or 2 (with `macB64`).
struct ThresholdIntegrity {
  int v = 2;
  std::int64_t rotationEpoch = 0;
  std::int64_t polynomialVersion = 0;
  std::string thresholdHashB64;
  std::string didHashB64;
  std::string macB64;  // empty for version 1
  std::int64_t computedAt = 0;

  bool operator==(const ThresholdIntegrity&) const = default;
};

// Canonical JSON of a JSON object: top-level keys in ascending code-unit order, no white space.
std::string canonicalJson(const Json& object);

Json thresholdSectionJson(const ThresholdSection& section);
Json didSectionJson(const DidSection& section);
Json thresholdIntegrityJson(const ThresholdIntegrity& record);

// Sections rebuilt from a flat `VaultMeta` (absent numbers 0, absent k/n 2/3, absent share texts
// empty; absent DID texts stay absent).
ThresholdSection thresholdSectionFromMeta(const Json& meta);
DidSection didSectionFromMeta(const Json& meta);
// The integrity record of a flat `VaultMeta`: absent when it carries none; version 2 when it has a
// MAC, else version 1.
std::optional<ThresholdIntegrity> thresholdIntegrityFromMeta(const Json& meta);

// Flat fields of each section (for `updateVaultMeta` patches).
Json thresholdSectionToMetaFields(const ThresholdSection& section);
Json didSectionToMetaFields(const DidSection& section);
Json thresholdIntegrityToMetaFields(const ThresholdIntegrity& record);

// Whether an integrity record arriving from elsewhere (a backup, a replica batch, a kit) may
// replace the one the vault holds: a record without MAC (version 1) never replaces one with a MAC
// (version 2), so a stripped record cannot downgrade the check. Genuine version 1 records are
// still read and upgraded at the next unlock.
bool thresholdIntegrityMayReplace(const std::optional<ThresholdIntegrity>& current,
                                  const ThresholdIntegrity& incoming);
// Drops the integrity fields from an incoming flat patch when they would downgrade the current
// record; returns whether it dropped them.
bool dropIntegrityDowngrade(const Json& currentMeta, Json& incomingPatch);

// Effective epoch: rotationEpoch when above 0, else 1 when polynomialVersion is above 0, else 0.
std::int64_t effectiveRotationEpoch(std::int64_t rotationEpoch, std::int64_t polynomialVersion);

// Reads a field of a flat record: a string, or a finite number (integers only for counters).
std::optional<std::string> metaString(const Json& meta, const char* field);
std::optional<std::int64_t> metaInt(const Json& meta, const char* field);

}  // namespace obx::core::keys
