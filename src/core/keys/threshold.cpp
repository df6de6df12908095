/*
 * Seals and opens the password share of a threshold vault, keeps the integrity record over its
 * metadata sections, and runs the password unlock that ties these together. Unlock checks the
 * metadata first, derives the master KEK, opens the password share, has the device share released
 * and combines the two into the vault key. Only then can the record's MAC be checked, because its
 * key comes from the combined key material. Records without a MAC and shares sealed without
 * additional data are rewritten in the current form along the way, so an unlock may write
 * metadata.
 */
#include "core/keys/threshold.h"

#include "core/util/encoding.h"
#include "core/util/error.h"
#include "core/util/error_codes.h"

namespace obx::core::keys {
namespace {

using Json = nlohmann::json;

const char* const kIncomplete = "Threshold vault metadata is incomplete.";

// Overwrites the shares it watches when the operation ends, however it ends.
class ShareWiper {
 public:
  // Holds bare pointers, so the watched shares must be declared before the wiper and outlive it.
  explicit ShareWiper(std::vector<ThresholdShare*> shares) : shares_(std::move(shares)) {}
  ~ShareWiper() {
    for (auto* share : shares_) zeroize(*share);
  }
  ShareWiper(const ShareWiper&) = delete;
  ShareWiper& operator=(const ShareWiper&) = delete;

 private:
  std::vector<ThresholdShare*> shares_;
};


// Absent strings become empty and an absent format becomes JSON null, which
// normalizeShareCipherFormat reads as format 0.
PasswordShareRecord passwordShareRecordFromMeta(const Json& meta) {
  auto it = meta.find("thresholdPasswordShareCipherFormat");
  return PasswordShareRecord{metaString(meta, "thresholdPasswordShareCiphertextB64").value_or(""),
                             metaString(meta, "thresholdPasswordShareIvB64").value_or(""),
                             it == meta.end() ? Json(nullptr) : *it};
}


}  // namespace

// An absent counter counts as 0, which shareAadBytes accepts. The result must equal the context
// used at sealing, or a format 1 share does not open.
ShareAadContext storedShareContext(const std::string& vaultId, const Json& meta) {
  return ShareAadContext{vaultId, metaInt(meta, "thresholdPolynomialVersion").value_or(0),
                         metaInt(meta, "thresholdRotationEpoch").value_or(0)};
}

// Works on its own copy of `meta`, so the caller's object stays as it was. A null in the patch
// removes the key instead of storing a null.
Json mergedMeta(Json meta, const Json& patch) {
  for (auto field = patch.begin(); field != patch.end(); ++field) {
    if (field->is_null()) {
      meta.erase(field.key());
    } else {
      meta[field.key()] = *field;
    }
  }
  return meta;
}

// Zero counters are allowed; only negative ones and an empty vault id are refused. The text is
// part of what a stored format 1 share was sealed with, so changing its layout would make existing
// shares unreadable.
Bytes shareAadBytes(std::string_view domain, std::string_view role, const ShareAadContext& context) {
  if (context.vaultId.empty()) throw Error("Invalid vaultId for share AAD.");
  if (context.polynomialVersion < 0) throw Error("Invalid polynomialVersion for share AAD.");
  if (context.rotationEpoch < 0) throw Error("Invalid rotationEpoch for share AAD.");
  const std::string text = std::string(kShareAadPrefix) + "|" + std::string(domain) + "|" + context.vaultId + "|" +
                           std::string(role) + "|" + std::to_string(context.polynomialVersion) + "|" +
                           std::to_string(context.rotationEpoch);
  return obx::toBytes(text);
}

int normalizeShareCipherFormat(const Json& value) {
  if (value.is_null()) return 0;
  if (value.is_number()) {
    // Comparing as a double lets 1.0 count as 1 while 0.5 falls through to the error. Strings and
    // booleans are not JSON numbers, so "1" and true are refused too.
    const double d = value.get<double>();
    if (d == 0) return 0;
    if (d == 1) return 1;
  }
  throw Error(codes::kUnknownShareFormat, "Unknown share cipher format.");
}

EncryptedShare encryptPasswordShareWithKek(const AesKey& masterKek, ThresholdShare share, const ShareAadContext& context) {
  // `share` was passed by value, so this wipes the local copy and leaves the caller's share
  // usable.
  ShareWiper wipe({&share});
  const Bytes aad = passwordShareAad(context);
  Bytes bytes = encodeThresholdShare(share);
  auto sealed = encryptBytesToBase64(masterKek, bytes, ByteView(aad));
  zeroize(bytes);
  // Format 1 records that additional data was used. It must be stored with the ciphertext, because
  // decryption picks its path by it.
  return EncryptedShare{sealed.ciphertext, sealed.iv, 1};
}

EncryptedShare encryptPasswordShare(std::string_view password, ByteView salt, ThresholdShare share,
                                    const ShareAadContext& context) {
  passwordShareAad(context);  // refuse a bad context before the costly derivation
  return encryptPasswordShareWithKek(deriveMasterKek(password, salt), std::move(share), context);
}

ThresholdShare decryptPasswordShareWithKek(const AesKey& masterKek, const PasswordShareRecord& record,
                                           const ShareAadContext& context) {
  // Normalized outside the try block so that an unknown format keeps its own error instead of
  // being reported as a wrong password.
  const int format = normalizeShareCipherFormat(record.passwordShareCipherFormat);
  try {
    Bytes plain;
    if (format == 1) {
      const Bytes aad = passwordShareAad(context);
      plain = decryptBytes(masterKek, record.passwordShareCiphertextB64, record.passwordShareIvB64, ByteView(aad));
    } else {
      plain = decryptBytes(masterKek, record.passwordShareCiphertextB64, record.passwordShareIvB64);
    }
    ThresholdShare share = decodeThresholdShare(plain);
    zeroize(plain);
    return share;
  } catch (const Error&) {
    // Any Error raised while opening or decoding the share, including one for an invalid context,
    // ends up as this single message.
    throw Error(codes::kIncorrectPassword, kIncorrectMasterPassword);
  }
}

ThresholdShare decryptPasswordShare(std::string_view password, ByteView salt, const PasswordShareRecord& record,
                                    const ShareAadContext& context) {
  // The result is dropped on purpose: an unknown format is refused here before the costly key
  // derivation.
  normalizeShareCipherFormat(record.passwordShareCipherFormat);
  return decryptPasswordShareWithKek(deriveMasterKek(password, salt), record, context);
}

VaultKeyPair combineSharesToVaultKey(const std::vector<ThresholdShare>& shares) {
  Bytes material = reconstructVaultKeyMaterial(shares);
  VaultKeyPair out{importVaultKey(material), SecretBytes(material)};
  zeroize(material);
  return out;
}

// Hashing the canonical form makes the result depend on the section's content and not on the order
// in which its fields were set.
std::string sectionHashB64(const Json& section) {
  return util::base64Encode(crypto::sha256(obx::asBytes(canonicalJson(section))));
}

// Covers the counters and both section hashes, but not `computedAt`, so the timestamp can differ
// without affecting the MAC.
std::string thresholdIntegrityMacInput(const ThresholdIntegrity& r) {
  return canonicalJson(Json{{"v", 2},
                            {"rotationEpoch", r.rotationEpoch},
                            {"polynomialVersion", r.polynomialVersion},
                            {"thresholdHashB64", r.thresholdHashB64},
                            {"didHashB64", r.didHashB64}});
}

ThresholdIntegrity computeThresholdIntegrity(const ThresholdSection& threshold, const DidSection& did,
                                             ByteView material, std::int64_t nowMs) {
  ThresholdIntegrity r;
  r.v = 2;
  r.rotationEpoch = threshold.rotationEpoch;
  r.polynomialVersion = threshold.polynomialVersion;
  r.thresholdHashB64 = sectionHashB64(thresholdSectionJson(threshold));
  r.didHashB64 = sectionHashB64(didSectionJson(did));
  const SecretBytes macKey = deriveThresholdIntegrityMacKey(material);
  // The counters and hashes must be filled in before this line, since the MAC input is read from
  // `r`.
  r.macB64 = util::base64Encode(crypto::hmacSha256(macKey, obx::asBytes(thresholdIntegrityMacInput(r))));
  r.computedAt = nowMs;
  return r;
}

// Reads both sections out of `meta`, so a pending change to either must be merged in first or the
// new hashes describe the old content.
Json computeThresholdIntegrityMetaUpdate(const Json& meta, ByteView material, std::int64_t nowMs) {
  return thresholdIntegrityToMetaFields(
      computeThresholdIntegrity(thresholdSectionFromMeta(meta), didSectionFromMeta(meta), material, nowMs));
}

void assertThresholdIntegrityStructure(const std::optional<ThresholdIntegrity>& r) {
  // A version 1 record may lack a MAC; a version 2 record without one is refused, as is a
  // timestamp of zero or less.
  if (!r || (r->v != 1 && r->v != 2) || r->thresholdHashB64.empty() || r->didHashB64.empty() || r->computedAt <= 0 ||
      (r->v == 2 && r->macB64.empty())) {
    throw Error(kIntegrityFailed);
  }
}

void assertThresholdMetaConsistent(const Json& meta) {
  const ThresholdSection threshold = thresholdSectionFromMeta(meta);
  const DidSection did = didSectionFromMeta(meta);
  // Both sides fall back on the threshold's polynomial version. With a threshold rotation epoch of
  // 0 and polynomial version 1 the effective epoch is 1, so a did epoch of 1 passes and 2 fails.
  if (effectiveRotationEpoch(threshold.rotationEpoch, threshold.polynomialVersion) !=
      effectiveRotationEpoch(did.rotationEpoch, threshold.polynomialVersion)) {
    throw Error(kIdentityOutOfDate);
  }
  const auto record = thresholdIntegrityFromMeta(meta);
  assertThresholdIntegrityStructure(record);
  if (record->rotationEpoch != threshold.rotationEpoch || record->polynomialVersion != threshold.polynomialVersion ||
      record->thresholdHashB64 != sectionHashB64(thresholdSectionJson(threshold)) ||
      record->didHashB64 != sectionHashB64(didSectionJson(did))) {
    throw Error(kIntegrityFailed);
  }
}

// Does not compare the hashes with the sections; unlock has done that through
// assertThresholdMetaConsistent before calling this. A returned patch is not yet stored: the
// caller has to write it.
std::optional<Json> verifyOrUpgradeThresholdIntegrity(const Json& meta, ByteView material, std::int64_t nowMs) {
  const auto record = thresholdIntegrityFromMeta(meta);
  assertThresholdIntegrityStructure(record);
  if (record->v == 1) return computeThresholdIntegrityMetaUpdate(meta, material, nowMs);
  Bytes mac;
  try {
    mac = util::base64Decode(normalizeBase64(record->macB64));
  } catch (const Error&) {
    throw Error(kIntegrityFailed);
  }
  const SecretBytes macKey = deriveThresholdIntegrityMacKey(material);
  const Bytes expected = crypto::hmacSha256(macKey, obx::asBytes(thresholdIntegrityMacInput(*record)));
  // Compared in constant time so that the duration does not tell how many leading bytes match.
  if (!crypto::constantTimeEqual(mac, expected)) throw Error(kIntegrityFailed);
  return std::nullopt;
}

// Equal epochs are not enough: a kit at polynomial version 1, epoch 2 is outdated for a vault at
// version 2, epoch 2.
void assertRecoveryKitCurrent(const ThresholdSection& kit, const ThresholdSection& vault) {
  if (effectiveRotationEpoch(kit.rotationEpoch, kit.polynomialVersion) !=
          effectiveRotationEpoch(vault.rotationEpoch, vault.polynomialVersion) ||
      kit.polynomialVersion != vault.polynomialVersion) {
    throw Error(kRecoveryKitOutdated);
  }
}

bool isThresholdVault(const Json& meta) {
  return !metaString(meta, "thresholdPasswordShareCiphertextB64").value_or("").empty() &&
         !metaString(meta, "thresholdPasswordShareIvB64").value_or("").empty();
}

ThresholdUnlocked unlockThresholdVault(KeyServices& services, DeviceShareBinding& deviceShare,
                                       const ThresholdUnlockInput& input) {
  const Json& meta = input.meta;
  if (!isThresholdVault(meta)) throw Error(kIncomplete);
  // Runs before the key derivation, so inconsistent metadata is refused whatever the password and
  // without releasing the device share.
  assertThresholdMetaConsistent(meta);

  const PasswordShareRecord record = passwordShareRecordFromMeta(meta);
  const int format = normalizeShareCipherFormat(record.passwordShareCipherFormat);
  const ShareAadContext context = storedShareContext(input.vaultId, meta);
  const AesKey masterKek = deriveMasterKek(input.masterPassword, input.salt);
  ThresholdShare passwordShare = decryptPasswordShareWithKek(masterKek, record, context);
  ThresholdShare device;
  // Takes the address of `device` while it is still empty, so the share assigned to it later is
  // wiped as well, also when a later step throws.
  ShareWiper wipe({&passwordShare, &device});

  if (metaString(meta, "deviceThresholdShareDevCiphertextB64").value_or("").empty() ||
      metaString(meta, "deviceThresholdShareDevIvB64").value_or("").empty()) {
    throw Error(codes::kRecoveryShareRequired, "Import a recovery kit (.obxrecovery) to unlock on this device.");
  }
  const std::int64_t devicePolynomialVersion = metaInt(meta, "deviceThresholdPolynomialVersion").value_or(0);
  // Shares of different polynomials do not combine to the vault key, so a mismatch is reported to
  // the binding and refused before any release.
  if (devicePolynomialVersion != context.polynomialVersion) {
    deviceShare.staleReplicaDeviceReenrollRequired(input.vaultId, devicePolynomialVersion, context.polynomialVersion);
    throw Error("Device share is outdated. Import a current recovery kit or rotate on the original device.");
  }
  device = deviceShare.releaseDeviceShare(input.vaultId, meta);

  VaultKeyPair combined = combineSharesToVaultKey({passwordShare, device});

  // Tracks the metadata as written so far, so that the share migration below builds on an upgraded
  // record.
  Json current = meta;
  if (auto upgrade = verifyOrUpgradeThresholdIntegrity(current, combined.vaultKeyMaterial, services.nowMs())) {
    services.meta.updateVaultMeta(input.vaultId, *upgrade);
    current = mergedMeta(current, *upgrade);
  }
  if (format == 0) {
    const EncryptedShare migrated = encryptPasswordShareWithKek(masterKek, passwordShare, context);
    Json patch{{"thresholdPasswordShareCiphertextB64", migrated.ciphertextB64},
               {"thresholdPasswordShareIvB64", migrated.ivB64},
               {"thresholdPasswordShareCipherFormat", 1}};
    // The threshold hash covers the share's ciphertext, IV and format, so the new share is merged
    // before the record is recomputed. Both then go out in one update and stay in step.
    current = mergedMeta(current, patch);
    patch.update(computeThresholdIntegrityMetaUpdate(current, combined.vaultKeyMaterial, services.nowMs()));
    services.meta.updateVaultMeta(input.vaultId, patch);
  }
  VaultKeyDidKeys didKeys = unwrapVaultKeyDidPrivateKeys(combined.vaultKey, current);
  return ThresholdUnlocked{std::move(combined.vaultKey), std::move(combined.vaultKeyMaterial), std::move(didKeys)};
}

}  // namespace obx::core::keys
