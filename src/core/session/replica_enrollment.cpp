/*
 * Brings a vault onto this device or rebuilds its key. The recovery-kit entry points wrap their
 * input in a bundle and hand it to enrollThresholdReplicaFromBundle, which also takes bundles
 * decoded from setup codes. That method stores the portable metadata, reads it back to decrypt the
 * password share, joins this with the kit's share, computes and binds the device share, and opens
 * the session last. The hand-off path has no shares: it derives the identity from password and
 * salt and compares it with the link before touching the index. Recovery joins the stored device
 * share with a kit and writes no metadata itself.
 */
#include "core/session/replica_enrollment.h"

#include "core/events/event_types.h"
#include "core/i18n/translator.h"
#include "core/keys/key_derivation.h"
#include "core/keys/password_vault.h"
#include "core/keys/sections.h"
#include "core/keys/shamir.h"
#include "core/keys/threshold.h"
#include "core/keys/vault_did.h"
#include "core/util/error.h"
#include "core/util/error_codes.h"

namespace obx::core::session {

namespace {

// Wipes every share it names when it goes out of scope, whatever happened before.
struct Wipe {
  // These pointers do not own anything. A share must be declared before the Wipe that names it,
  // because locals are destroyed in reverse order and the destructor writes through the pointer.
  std::vector<keys::ThresholdShare*> shares;
  std::vector<std::vector<keys::ThresholdShare>*> lists = {};
  ~Wipe() {
    for (auto* share : shares) keys::zeroize(*share);
    for (auto* list : lists) keys::zeroize(*list);
  }
};

// Nothing is refused here: an absent text field becomes an empty string and an absent cipher
// format becomes JSON null, so an incomplete record only shows up when decryptPasswordShare gets
// it.
keys::PasswordShareRecord passwordShareRecord(const Json& meta) {
  keys::PasswordShareRecord record;
  record.passwordShareCiphertextB64 = keys::metaString(meta, "thresholdPasswordShareCiphertextB64").value_or("");
  record.passwordShareIvB64 = keys::metaString(meta, "thresholdPasswordShareIvB64").value_or("");
  const auto it = meta.find("thresholdPasswordShareCipherFormat");
  record.passwordShareCipherFormat = it == meta.end() ? Json(nullptr) : *it;
  return record;
}

// The volatile pointer keeps the compiler from dropping these stores as dead writes just before
// the string is destroyed. Only the size() bytes in use are overwritten, and the length stays as
// it was.
void wipeText(std::string& text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
}

}  // namespace

// Clears the share and the password only; the name and the enrollment metadata just go through
// their own destructors.
ReplicaEnrollBundle::~ReplicaEnrollBundle() {
  keys::zeroize(recoveryShare);
  wipeText(masterPassword);
}

ReplicaHandoff::~ReplicaHandoff() { wipeText(masterPassword); }

// Only decodes and packs. Expiry, metadata and password are checked later, in
// enrollThresholdReplicaFromBundle.
ReplicaEnrollBundle ReplicaEnrollment::replicaEnrollToBundle(ByteView cbfBoxBytes, std::string masterPassword,
                                                             std::string displayName,
                                                             std::optional<std::int64_t> expiresAt) {
  keys::ReplicaEnroll decoded = keys::decodeReplicaEnrollFromCbfBox(cbfBoxBytes);
  ReplicaEnrollBundle bundle;
  bundle.masterPassword = std::move(masterPassword);
  bundle.displayName = std::move(displayName);
  bundle.recoveryShare = decoded.recoveryShare;
  bundle.enrollmentMeta = std::move(decoded.enrollmentMeta);
  bundle.expiresAt = expiresAt;
  // The assignment above copied the share, so the decoded copy needs its own wipe; the bundle's
  // copy is cleared by its destructor.
  keys::zeroize(decoded.recoveryShare);
  return bundle;
}

// Returns true when it created the vault and false when it refreshed one already here. displayName
// is input and output: a new vault changes it to the name the index recorded.
bool ReplicaEnrollment::prepareLocalVault(const std::string& vaultId, const ReplicaEnrollBundle& bundle,
                                          std::string& displayName) {
  const keys::EnrollmentMeta& meta = bundle.enrollmentMeta;
  const std::string keyDid = meta.did.keyDid.value_or("");
  const std::int64_t now = s_.keys.nowMs();
  // A vault that already has a device share is refused before any write. One without a share is
  // what an attempt with a wrong password leaves behind, so its sections are imported again and
  // enrolment goes on.
  if (s_.index.localVaultExists(vaultId)) {
    const auto current = s_.meta.getVaultMeta(vaultId);
    if (current && hasDeviceThresholdShare(*current)) throw Error("replica_already_enrolled", kAlreadyEnrolled);
    keys::PortableSectionsOptions options{vaultId, displayName, std::nullopt, current};
    s_.meta.importPortableMetaSections(vaultId, keys::enrollmentMetaToPortableSections(meta, options, now));
    s_.index.setLocalVaultIndexKeyDid(vaultId, keyDid);
    return false;
  }
  vaults::CreateVaultOptions create;
  create.onboardingGuideStatus = "skipped";
  create.onboardingGuideUpdatedAt = now;
  const vaults::CreatedVaultRecord record = s_.index.beginVaultCreation(displayName, vaultId, create);
  try {
    // Name and creation time come from the index's record, so the imported sections agree with it.
    keys::PortableSectionsOptions options{vaultId, record.displayName, record.createdAt, std::nullopt};
    s_.meta.importPortableMetaSections(vaultId, keys::enrollmentMetaToPortableSections(meta, options, now));
    vaults::LocalVaultIndexEntry listed;
    listed.keyDid = keyDid;
    listed.vaultKind = "password";
    // Completion comes after the import, so a vault is not completed without its metadata.
    // Anything thrown between begin and complete abandons the creation and passes on unchanged.
    s_.index.completeVaultCreation(vaultId, listed);
  } catch (...) {
    s_.index.abandonVaultCreation(vaultId);
    throw;
  }
  displayName = record.displayName;
  return true;
}

// The call uses up the bundle: its recovery share is zeroed on return and on throw, so another
// attempt needs a new bundle.
ReplicaEnrolled ReplicaEnrollment::enrollThresholdReplicaFromBundle(ReplicaEnrollBundle& bundle) {
  keys::ThresholdShare passwordShare;
  keys::ThresholdShare deviceShare;
  // Set up before the first check, so that even an expired code has its recovery share cleared.
  Wipe wipe{{&bundle.recoveryShare, &passwordShare, &deviceShare}};

  // The comparison is strict: a code with expiresAt 1000 is still taken at 1000 and refused at
  // 1001. Nothing has been written at this point.
  if (bundle.expiresAt && *bundle.expiresAt < s_.keys.nowMs()) throw Error("setup_link_expired", kSetupLinkExpired);
  const keys::EnrollmentMeta meta = keys::validateEnrollmentMetaForEnroll(bundle.enrollmentMeta);
  // The id follows from the Key DID, so a repeated attempt with the same kit finds the same local
  // vault.
  const std::string vaultId = vaults::deriveVaultIdFromKeyDid(meta.did.keyDid.value_or(""));
  std::string displayName = s_.index.assertUniqueLocalVaultDisplayName(bundle.displayName, vaultId);
  ReplicaEnrollBundle& source = bundle;
  // The validated metadata replaces what the caller passed, so prepareLocalVault stores exactly
  // what was checked.
  source.enrollmentMeta = meta;
  const bool isNew = prepareLocalVault(vaultId, source, displayName);

  // Salt, password-share record and rotation epoch are taken from the stored metadata, not from
  // the bundle; only the polynomial version and the split's k and n still come from the validated
  // bundle.
  const auto stored = s_.meta.getVaultMeta(vaultId);
  if (!stored) throw Error(vaults::kVaultMetaNotFound);
  if (!keys::isThresholdVault(*stored)) throw Error(kThresholdMetaIncomplete);
  const Bytes salt = keys::saltFromHex(keys::metaString(*stored, "saltHex").value_or(""));
  const std::int64_t polynomialVersion = meta.threshold.polynomialVersion;
  const std::int64_t rotationEpoch = keys::metaInt(*stored, "thresholdRotationEpoch").value_or(0);
  try {
    passwordShare = keys::decryptPasswordShare(bundle.masterPassword, salt, passwordShareRecord(*stored),
                                               {vaultId, polynomialVersion, rotationEpoch});
  } catch (const Error&) {
    // Each Error from the decryption is reported as a wrong password. The vault stays listed
    // without a device share, and the next attempt takes the existing-vault branch of
    // prepareLocalVault.
    throw Error(codes::kIncorrectPassword, keys::kIncorrectMasterPassword);
  }

  keys::VaultKeyPair combined;
  keys::VaultKeyDidKeys didKeys;
  // The vector holds copies that the first guard does not reach, so it gets a guard of its own.
  std::vector<keys::ThresholdShare> pair{passwordShare, bundle.recoveryShare};
  Wipe wipePair{{}, {&pair}};
  try {
    // Two points fix a line, so the device share at index 2 can be computed here and need not
    // travel. In plain integers, the line through (1, 10) and (3, 16) has 13 at 2, and its value
    // at 0, the secret, is 7.
    deviceShare = keys::evaluateShareAtIndex(pair, 2, meta.threshold.k, meta.threshold.n);
    combined = keys::combineSharesToVaultKey(pair);
    // A kit of another split gives other key material: its integrity MAC and the DID keys' wraps
    // refuse it before anything is bound to this device.
    if (auto upgrade = keys::verifyOrUpgradeThresholdIntegrity(*stored, combined.vaultKeyMaterial, s_.keys.nowMs()))
      s_.meta.updateVaultMeta(vaultId, *upgrade);
    didKeys = keys::unwrapVaultKeyDidPrivateKeys(combined.vaultKey, *stored);
  } catch (const std::exception&) {
    throw Error("incorrect_password_or_kit", kIncorrectPasswordOrKit);
  }

  // The share is bound only after the combined key has passed the checks above, because once it is
  // stored prepareLocalVault refuses any further enrolment of this vault.
  s_.deviceShare.persistShareDev(vaultId, deviceShare, {polynomialVersion, rotationEpoch},
                                 ShareDevPersistOptions{displayName, true, std::nullopt});
  // The hook may be unset, and calling an empty std::function would throw. Its failure is
  // swallowed because the share is already bound and enrolment could not simply be run again.
  if (s_.registerDevice) {
    try {
      s_.registerDevice(vaultId);
    } catch (...) {
    }
  }
  // A fixed text encrypted under the password key is stored as the verifier. It uses the same salt
  // as the password share, so one salt serves both.
  const keys::AesKey passwordKey(keys::derivePasswordBits(bundle.masterPassword, salt));
  const auto verifier = keys::encryptString(passwordKey, keys::kVerifierPlaintext);
  s_.meta.updateVaultMeta(vaultId, {{"verifierCiphertext", verifier.ciphertext}, {"verifierIv", verifier.iv}});
  // The verifier is already stored, so a failing event does not undo or stop the enrolment.
  try {
    s_.keys.events.vaultPasswordVerifierSet(vaultId, verifier.ciphertext, verifier.iv);
  } catch (...) {
  }

  SessionUnlock unlock;
  unlock.vaultKey = std::move(combined.vaultKey);
  unlock.vaultId = vaultId;
  unlock.displayName = displayName;
  // Set from a view of combined, which therefore has to stay alive until openSession has returned.
  unlock.vaultKeyMaterial = combined.vaultKeyMaterial.view();
  unlock.signingKeys = std::move(didKeys);
  const std::string role = s_.session.openSession(std::move(unlock), "password");
  return ReplicaEnrolled{vaultId, displayName, isNew, role};
}

// A kit brings no expiry, so expiresAt stays empty and the expiry check is skipped. The share is
// copied out of the const kit; wiping the kit itself is left to the caller.
ReplicaEnrolled ReplicaEnrollment::enrollThresholdReplicaFromRecoveryKit(const keys::RecoveryKit& kit,
                                                                         std::string masterPassword,
                                                                         std::string displayName) {
  ReplicaEnrollBundle bundle;
  bundle.masterPassword = std::move(masterPassword);
  bundle.displayName = std::move(displayName);
  bundle.recoveryShare = kit.recoveryShare;
  bundle.enrollmentMeta = kit.enrollmentMeta;
  return enrollThresholdReplicaFromBundle(bundle);
}

ReplicaEnrolled ReplicaEnrollment::enrollThresholdReplicaFromRecoveryKitFile(ByteView fileBytes,
                                                                             std::string masterPassword,
                                                                             std::string displayName) {
  keys::RecoveryKit kit = keys::parseRecoveryKitBytes(fileBytes);
  // The enrolment wipes only its own copy of the share, so the parsed kit is cleared here.
  Wipe wipe{{&kit.recoveryShare}};
  return enrollThresholdReplicaFromRecoveryKit(kit, std::move(masterPassword), std::move(displayName));
}

ReplicaHandoffUnlocked ReplicaEnrollment::unlockVaultFromReplicaHandoff(const ReplicaHandoff& handoff) {
  if (handoff.expiresAt && *handoff.expiresAt < s_.keys.nowMs()) throw Error("setup_link_expired", kHandoffLinkExpired);
  // The normalized form is used from here on, both for the comparison with the derived DID and for
  // the vault id.
  const auto normalized = events::normalizeDidKey(handoff.keyDid);
  if (!normalized) throw Error("invalid_key_did", kHandoffInvalidKeyDid);
  const std::string keyDid(*normalized);
  std::string displayName = vaults::validateVaultDisplayName(handoff.displayName);
  if (handoff.masterPassword.empty()) {
    throw i18n::catalogueError("master_password_required", "common.auth.masterPasswordRequired");
  }
  const Bytes linkSalt = keys::saltFromHex(handoff.saltHex);
  keys::VaultKeyDidKeys derived = keys::derivePasswordVaultKeyDid(handoff.masterPassword, handoff.saltHex);
  // A wrong password and a wrong salt both derive another Key DID, so this one comparison catches
  // either before the index is touched.
  if (derived.keyDid != keyDid) throw Error("handoff_identity_mismatch", kHandoffIdentityMismatch);

  const std::string vaultId = vaults::deriveVaultIdFromKeyDid(keyDid);
  const bool existing = s_.index.localVaultExists(vaultId);
  if (existing) {
    displayName = s_.index.getLocalVaultDisplayName(vaultId);
  } else {
    // The material carries the Key DID, the salt and public keys. The signing keys for the session
    // are derived later by provisionPasswordVaultKeyDid.
    const nlohmann::json material{{"keyDid", keyDid},
                                  {"saltHex", handoff.saltHex},
                                  {"syncEnabled", handoff.syncEnabled},
                                  {"didKeys",
                                   {{"signPublicKeyMultibase", derived.signPublicKeyMultibase},
                                    {"agreePublicKeyMultibase", derived.agreePublicKeyMultibase},
                                    {"signPublicKeyJwk", derived.signPublicKeyJwk},
                                    {"agreePublicKeyJwk", derived.agreePublicKeyJwk}}}};
    s_.index.createVaultFromKeyMaterial(displayName, material);
    displayName = s_.index.getLocalVaultDisplayName(vaultId);
  }
  const auto meta = s_.meta.getVaultMeta(vaultId);
  if (!meta) throw Error(vaults::kVaultMetaNotFound);
  const std::string saltHex = keys::metaString(*meta, "saltHex").value_or("");
  const Bytes salt = keys::saltFromHex(saltHex);
  // The link's Key DID proves the password only for the link's salt: a vault of that Key DID here
  // that keeps another salt is opened only when its own records prove the password.
  keys::PasswordVaultKey opened = keys::unlockPasswordVaultKey(s_.keys, vaultId, handoff.masterPassword, salt, *meta);
  // Refuses only when both conditions fail: a proven password is enough with any salt, and an
  // unproven one is enough when the vault keeps the link's salt.
  if (!opened.passwordProven && salt != linkSalt) throw Error(codes::kIncorrectPassword, keys::kIncorrectMasterPassword);
  // A vault that was already here is checked against its own records; one just created gets its
  // first verifier.
  if (existing) {
    keys::VerifyMasterPasswordOptions options;
    options.masterPassword = handoff.masterPassword;
    options.salt = salt;
    options.allowLegacyOperationalKeyFallback = true;
    keys::verifyMasterPassword(s_.keys, vaultId, &opened.vaultKey, options);
  } else {
    keys::setPasswordVerifier(s_.keys, vaultId, keys::derivePasswordKey(handoff.masterPassword, salt));
  }
  // Uses the vault's stored salt, which for an existing vault may differ from the link's.
  keys::VaultKeyDidKeys signing = keys::provisionPasswordVaultKeyDid(s_.keys, vaultId, handoff.masterPassword, saltHex);

  SessionUnlock unlock;
  unlock.vaultKey = std::move(opened.vaultKey);
  unlock.vaultId = vaultId;
  unlock.displayName = displayName;
  unlock.vaultKeyMaterial = opened.vaultKeyMaterial.view();
  unlock.signingKeys = std::move(signing);
  const std::string role = s_.session.openSession(std::move(unlock), "password");

  const auto sync = meta->find("syncEnabled");
  // The type is tested before get<bool>(), which throws on a value that is not a boolean; such a
  // value counts as sync off.
  if (handoff.syncEnabled || (sync != meta->end() && sync->is_boolean() && sync->get<bool>())) {
    throw Error("cloud_sync_not_configured", kCloudSyncNotConfigured);
  }
  return ReplicaHandoffUnlocked{vaultId, displayName, existing, role};
}

RecoveredVaultKey ReplicaEnrollment::recoverVaultKeyWithDeviceAndKit(const std::string& vaultId,
                                                                     const keys::RecoveryKit& kit) {
  const auto meta = s_.meta.getVaultMeta(vaultId);
  if (!meta || !keys::isThresholdVault(*meta)) throw Error("not_threshold_vault", kShareRecoveryThresholdOnly);
  if (!hasDeviceThresholdShare(*meta)) throw Error("device_share_missing", kNoDeviceFactor);
  const std::string keyDid = keys::metaString(*meta, "keyDid").value_or("");
  if (keyDid.empty()) throw Error("key_did_missing", kKeyDidMissing);
  if (kit.enrollmentMeta.did.keyDid.value_or("") != keyDid) throw Error("recovery_kit_mismatch", kKitDoesNotMatch);
  // Absent fields count as a 2-of-3 split at version 0 and epoch 0, and the kit is compared with
  // these values.
  keys::ThresholdSection current;
  current.k = static_cast<int>(keys::metaInt(*meta, "thresholdK").value_or(2));
  current.n = static_cast<int>(keys::metaInt(*meta, "thresholdN").value_or(3));
  current.polynomialVersion = keys::metaInt(*meta, "thresholdPolynomialVersion").value_or(0);
  current.rotationEpoch = keys::metaInt(*meta, "thresholdRotationEpoch").value_or(0);
  try {
    keys::assertRecoveryKitCurrent(kit.enrollmentMeta.threshold, current);
  } catch (const Error& e) {
    throw Error("recovery_kit_outdated", e.what());
  }
  // The device share is released only after the kit has passed the checks above, so a kit of
  // another vault or an outdated one never gets that far.
  std::vector<keys::ThresholdShare> pair{s_.deviceShare.releaseShareDevFromDevice(vaultId, *meta), kit.recoveryShare};
  Wipe wipe{{}, {&pair}};
  keys::VaultKeyPair combined = keys::combineSharesToVaultKey(pair);
  return RecoveredVaultKey{std::move(combined.vaultKey), std::move(combined.vaultKeyMaterial)};
}

}  // namespace obx::core::session
