// The batch signature: section 11 of a backup container. It holds a manifest (canonical JSON of the
// header values, the signer's Key DID and device, and the SHA-256 of every other section), the
// signature suite (1: ECDSA P-256 with SHA-256), the Key DID and the 64-byte r||s signature over
// the manifest's UTF-8 bytes.
//
// Layout: version uint8 (1; 0 is read too), manifest JSON (uint16 length), sigSuite uint8, keyDid
// (uint16 length), signature (uint16 length). Nothing may follow.
//
// Every signature failure is a BatchSignatureError: code "batch_signature_verify_failed", a reason
// (the constants below) and a detail text. A container is verified before any of its sections is
// decoded (openSignedBackupContainer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec/backup_container.h"
#include "core/crypto/keys.h"
#include "core/util/bytes.h"
#include "core/util/error.h"

namespace obx::core::codec {

inline constexpr const char* kBatchSignatureVerifyFailed = "batch_signature_verify_failed";

// Reasons.
inline constexpr const char* kSigInvalidManifestJson = "invalid_manifest_json";
inline constexpr const char* kSigUnsupportedManifestVersion = "unsupported_manifest_version";
inline constexpr const char* kSigUnsupportedSigSuite = "unsupported_sig_suite";
inline constexpr const char* kSigManifestHeaderMismatch = "manifest_header_mismatch";
inline constexpr const char* kSigManifestSectionNotInContainer = "manifest_section_not_in_container";
inline constexpr const char* kSigSectionHashMismatch = "section_hash_mismatch";
inline constexpr const char* kSigContainerSectionNotInManifest = "container_section_not_in_manifest";
inline constexpr const char* kSigBatchSignatureMissing = "batch_signature_missing";
inline constexpr const char* kSigKeyDidMismatch = "key_did_mismatch";
inline constexpr const char* kSigSignatureInvalid = "signature_invalid";

class BatchSignatureError : public core::Error {
 public:
  // The message is the detail text, or the reason itself when there is none.
  BatchSignatureError(std::string reason, const std::string& detail = "")
      : core::Error(kBatchSignatureVerifyFailed, detail.empty() ? reason : detail), reason_(std::move(reason)) {}
  static const char* name() { return "BatchSignatureError"; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

inline constexpr std::uint8_t kBackupSignatureVersion = 1;
inline constexpr std::uint8_t kSigSuiteEcdsaP256Sha256 = 1;

struct BackupSectionHash {
  std::int64_t id = 0;
  std::string sha256;  // lower-case hex
  bool operator==(const BackupSectionHash&) const = default;
};

struct BackupManifest {
  std::string keyDid;
  SnapshotKind snapshotKind = SnapshotKind::Full;
  std::int64_t sinceWatermark = 0;
  std::int64_t batchWatermark = 0;
  std::int64_t exportedAt = 0;  // header seconds x 1000
  std::string originDeviceReplicaId;
  std::vector<BackupSectionHash> sectionHashes;
  bool operator==(const BackupManifest&) const = default;
};

// The sorted {id, sha256} of every section of the container except 11.
std::vector<BackupSectionHash> hashBackupSections(ByteView container, const BackupContainerHeader& header);

// The canonical text: {"v":1,"keyDid",…,"sectionHashes":[{"id","sha256"}…]}, members in that
// order, no spaces, texts escaped as JSON.stringify escapes them.
std::string backupManifestJson(const BackupManifest& manifest);

struct BackupSigner {
  // The vault's P-256 signing key; null while the vault is locked, which fails with reason
  // kSigBatchSignatureMissing ("Vault is locked.").
  const crypto::PrivateKey* signingKey = nullptr;
  std::string keyDid;
  std::string originDeviceReplicaId;
};

// Appends section 11 to an unsigned container built by encodeBackupContainer. A container that
// already holds a section 11 is refused (CbfBoxError kBackupInvalid).
Bytes signBackupContainer(ByteView container, const BackupSigner& signer);

struct BackupSignature {
  std::uint8_t version = 0;
  std::string manifestBytes;  // the stored JSON text
  BackupManifest manifest;
  std::uint8_t sigSuite = 0;
  std::string keyDid;
  Bytes sigBytes;
};

// Section 11 of the container, or nothing when it has none.
std::optional<BackupSignature> readBackupSignature(ByteView container);

// Throws BatchSignatureError unless the manifest agrees with the header and the recomputed hashes.
void checkBackupManifest(const BackupManifest& manifest, const BackupContainerHeader& header,
                         const std::vector<BackupSectionHash>& recomputed);

struct VerifiedBackup {
  std::string keyDid;
  std::string originDeviceReplicaId;
};

// Verifies a signed container against the vault's Key DID and its signing public key as a JWK:
// Key DID empty (no vault metadata): kSigKeyDidMismatch "Vault metadata not found."; JWK null or
// empty: kSigSignatureInvalid "Missing sign public JWK."; no section 11: kSigBatchSignatureMissing;
// the manifest check; the manifest's Key DID against the vault's (kSigKeyDidMismatch); the JWK must
// be an EC P-256 key with x and y (kSigSignatureInvalid "Invalid sign public JWK."); the signature
// over the canonical manifest text (kSigSignatureInvalid). Decodes nothing.
VerifiedBackup verifyBackupContainer(ByteView container, std::string_view vaultKeyDid,
                                     const nlohmann::json& signPublicKeyJwk);

struct OpenedBackup {
  VerifiedBackup signer;
  DecodedBackupContainer decoded;
};

// Verification, then decoding: a container that fails verification is never decoded.
OpenedBackup openSignedBackupContainer(ByteView container, std::string_view vaultKeyDid,
                                       const nlohmann::json& signPublicKeyJwk);

}  // namespace obx::core::codec
