// Recovery kits (".obxrecovery") and setup codes: the recovery share and the vault's enrolment
// metadata in a RecoveryEnrollBundle, sealed in a plain (unencrypted, unsigned) sealed box of
// payload kind 6, inside the kit file: "OBXR", version 1, export time in whole seconds (u32), the
// box bytes. A kit opens nothing alone: the enrolment metadata carries the password share
// encrypted under the master KEK and the DID keys encrypted under the vault key.
#pragma once

#include <optional>
#include <string>

#include "core/keys/enrollment.h"
#include "core/keys/services.h"
#include "core/keys/shamir.h"
#include "core/keys/threshold.h"

namespace obx::core::keys {

inline constexpr std::uint8_t kRecoveryKitFileVersion = 1;
inline constexpr const char* kInvalidRecoveryKitFile = "Invalid recovery kit file.";

struct RecoveryEnrollBundle {
  std::uint8_t shareIndex = 0;
  Bytes shareData;
  Bytes enrollmentMetaBytes;
};
struct DecodedRecoveryEnrollBundle {
  Bytes sharePayload;  // index byte + share data
  Bytes enrollmentMetaBytes;
};
Bytes encodeRecoveryEnrollBundle(const RecoveryEnrollBundle& bundle);
DecodedRecoveryEnrollBundle decodeRecoveryEnrollBundle(ByteView bytes);

struct RecoveryKitFile {
  std::uint32_t exportedAtSec = 0;
  Bytes cbfBoxBytes;
};
Bytes encodeRecoveryKitFile(const RecoveryKitFile& file);
RecoveryKitFile decodeRecoveryKitFile(ByteView bytes);
Bytes recoveryKitCbfBoxBytes(ByteView fileBytes);

struct RecoveryKit {
  ThresholdShare recoveryShare;
  EnrollmentMeta enrollmentMeta;
  std::int64_t exportedAtSec = 0;
};
struct ReplicaEnroll {
  ThresholdShare recoveryShare;
  EnrollmentMeta enrollmentMeta;
};

// Normal form with a fresh version 2 integrity record computed over it.
EnrollmentMeta prepareEnrollmentMetaForExport(const EnrollmentMeta& meta, ByteView vaultKeyMaterial, std::int64_t nowMs);
// Normal form, then the integrity structure, counters and hashes against the normalised sections.
EnrollmentMeta validateEnrollmentMetaForEnroll(const EnrollmentMeta& meta);
EnrollmentMeta buildEnrollmentMetaFromVault(KeyServices& services, const std::string& vaultId);

struct RecoveryKitInput {
  ThresholdShare recoveryShare;
  EnrollmentMeta enrollmentMeta;
  ByteView vaultKeyMaterial;
  std::optional<std::int64_t> exportedAtMs;  // default now
};
Bytes buildRecoveryKitBytes(const RecoveryKitInput& input, std::int64_t nowMs);
Bytes buildRecoveryEnrollWirePayload(const RecoveryKitInput& input, std::int64_t nowMs);
RecoveryKit parseRecoveryKitBytes(ByteView bytes);
ReplicaEnroll decodeReplicaEnrollFromCbfBox(ByteView cbfBoxBytes);

struct RederivedRecoveryShare {
  ThresholdShare recoveryShare;
  SecretBytes vaultKeyMaterial;
};
RederivedRecoveryShare rederiveRecoveryShare(KeyServices& services, DeviceShareBinding& deviceShare,
                                             const std::string& vaultId, std::string_view masterPassword);
Bytes buildRecoveryKitFromPassword(KeyServices& services, DeviceShareBinding& deviceShare, const std::string& vaultId,
                                   std::string_view masterPassword);

}  // namespace obx::core::keys
