// Enrolment metadata: what a recovery kit or a setup code carries of a threshold vault (identity,
// `threshold` and `did` sections, integrity record), its normal form (the `did` part stripped to
// the DID, the agreement multikey and the wrapped private keys, rebuilt on import) and its binary
// wire form, version 5: big-endian integers, texts as a 16-bit length and UTF-8, blobs as a 32-bit
// length and the bytes (length 0: absent). Decoding is strict: bad versions, missing parts,
// truncation and trailing bytes throw EnrollmentMetaWireError with fixed texts.
#pragma once

#include <string>
#include <string_view>

#include "core/keys/sections.h"
#include "core/keys/shamir.h"
#include "core/codec/cbf.h"

namespace obx::core::keys {

struct EnrollmentIdentity {
  int v = 1;
  std::string saltHex;
  std::string displayName;

  bool operator==(const EnrollmentIdentity&) const = default;
};

struct EnrollmentMeta {
  EnrollmentIdentity identity;
  ThresholdSection threshold;
  DidSection did;
  ThresholdIntegrity thresholdIntegrity;

  bool operator==(const EnrollmentMeta&) const = default;
};

class EnrollmentMetaWireError : public codec::WireBinaryError {
 public:
  using codec::WireBinaryError::WireBinaryError;
  static const char* name() { return "EnrollmentMetaWireError"; }
};

inline constexpr std::uint8_t kEnrollmentMetaWireVersion = 5;

// The `did` part reduced to {v 1, rotationEpoch, keyDid, agreePublicKeyMultibase, wrapped keys}.
EnrollmentMeta stripEnrollmentMetaForExport(const EnrollmentMeta& meta);
// Rebuilds `signPublicKeyMultibase` from the DID and both JWK texts from the multikeys.
EnrollmentMeta rehydrateEnrollmentMetaDid(const EnrollmentMeta& meta);
EnrollmentMeta normalizeEnrollmentMetaPortable(const EnrollmentMeta& meta);

Bytes encodeEnrollmentMetaWire(const EnrollmentMeta& meta);
EnrollmentMeta decodeEnrollmentMetaWire(ByteView bytes);

// A vault display name after trimming, when it has 1 to 64 characters (UTF-16 code units, as the
// web platform counts them); nothing otherwise.
std::optional<std::string> validDisplayName(std::string_view name);
// Trims white space as the web platform's String.prototype.trim does.
std::string trimWhitespace(std::string_view text);

// "<name>.obxrecovery" with every run of characters other than ASCII letters, digits, "-" and "_"
// replaced by one "-", cut to 40 characters, "vault" when nothing is left.
std::string recoveryKitDownloadFilename(std::string_view displayName);
inline constexpr const char* kRecoveryKitMediaType = "application/octet-stream";

// The four sections as stored by the metadata store: identity {v, vaultId, displayName, saltHex,
// createdAt}, threshold, did, threshold.integrity, keyed by store key.
struct PortableSectionsOptions {
  std::string vaultId;
  std::optional<std::string> displayName;
  std::optional<std::int64_t> createdAt;
  // The vault's current flat record when it already exists on this device: an incoming
  // integrity record without MAC then never replaces the current one that has a MAC.
  std::optional<Json> currentMeta;
};
Json enrollmentMetaToPortableSections(const EnrollmentMeta& meta, const PortableSectionsOptions& options,
                                      std::int64_t nowMs);

}  // namespace obx::core::keys
