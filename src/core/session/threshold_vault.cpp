/*
 * Creates password vaults, changes their master password and gives a passwordless vault its first
 * one, all along one path. The vault key material is split into shares; the password share is
 * encrypted under a key derived from the password and the device share is bound through the
 * device-share service. The resulting fields gather in one JSON patch, whose last addition is an
 * integrity record over the merged metadata. The device secret is committed before that patch, so
 * failed writes have a secret to take back. Events, hooks and list refreshes come after the vault
 * is usable.
 */
#include "core/session/threshold_vault.h"


#include "core/events/emitters.h"
#include "core/events/writer.h"
#include "core/vaults/default_vault.h"
#include "core/i18n/translator.h"
#include "core/keys/password_vault.h"
#include "core/keys/sections.h"
#include "core/keys/shamir.h"
#include "core/keys/threshold.h"
#include "core/session/fast_unlock.h"
#include "core/util/error.h"

namespace obx::core::session {
namespace {

using keys::metaInt;
using keys::metaString;

const char* const kMetaNotFound = "Vault metadata not found.";

// Wipes whatever is still in the split's share list when the scope ends, by return or by
// exception. It holds a reference, so it must be declared after the split it guards.
class SplitWiper {
 public:
  explicit SplitWiper(keys::ShareSplit& split) : split_(split) {}
  ~SplitWiper() { keys::zeroize(split_.shares); }
  SplitWiper(const SplitWiper&) = delete;
  SplitWiper& operator=(const SplitWiper&) = delete;

 private:
  keys::ShareSplit& split_;
};

// The shares in plain form, wiped on destruction. Anything that has to outlive this struct, such
// as the recovery share handed to the caller, must be copied out first.
struct ThreeShares {
  keys::ThresholdShare password;
  keys::ThresholdShare device;
  keys::ThresholdShare recovery;
  ~ThreeShares() {
    keys::zeroize(password);
    keys::zeroize(device);
    keys::zeroize(recovery);
  }
};

// Splits a temporary copy of the material, wiped right after the split, and picks the shares by
// index: 1 is the password's, 2 the device's, 3 the recovery share. These indexes are the same for
// new and reshared vaults. If one of the three is not found, the caller's failure text is thrown
// and out keeps its previous content.
void splitInto(ByteView material, int k, int n, const char* failure, ThreeShares& out) {
  Bytes copy(material.begin(), material.end());
  keys::ShareSplit split = keys::splitVaultKey(copy, k, n);
  keys::zeroize(copy);
  SplitWiper wipe(split);
  auto password = keys::findShareByIndex(split.shares, 1);
  auto device = keys::findShareByIndex(split.shares, 2);
  auto recovery = keys::findShareByIndex(split.shares, 3);
  if (!password || !device || !recovery) throw Error(failure);
  out.password = std::move(*password);
  out.device = std::move(*device);
  out.recovery = std::move(*recovery);
}

// Reads a counter from the metadata and treats a missing, zero or negative value as unset. With
// unset = 1, a stored 0 gives 1 and a stored 4 gives 4.
std::int64_t counterOr(const Json& meta, const char* field, std::int64_t unset) {
  const auto value = metaInt(meta, field);
  return value && *value > 0 ? *value : unset;
}

// A record counts only when all three fields are present and non-empty; a partial one is reported
// as no fast unlock.
bool hasCompleteFastUnlock(const Json& meta) {
  for (const char* field : {"pwShareFastUnlockVaultId", "pwShareFastUnlockCiphertextB64", "pwShareFastUnlockIvB64"}) {
    if (metaString(meta, field).value_or("").empty()) return false;
  }
  return true;
}

// The software secret the vault's current binding uses, if it uses one.
std::optional<std::string> currentSoftwareKeyId(const std::string& vaultId, const Json& meta) {
  // Metadata without a method counts as the software binding, so its secret is still found and
  // cleaned up.
  if (metaString(meta, "deviceThresholdMethod").value_or(kShareDevSoftwareLocal) != kShareDevSoftwareLocal) {
    return std::nullopt;
  }
  const auto keyId = metaString(meta, "deviceThresholdSoftwareWrapKeyId");
  // Without a recorded key id, the id derived from the vault id is used.
  return keyId && !keyId->empty() ? *keyId : shareDevSoftwareWrapKeyId(vaultId);
}

// For cleanup inside catch blocks and after a commit, where a failed removal must neither replace
// the original error nor turn a finished change into a failure.
void removeSecretQuietly(vaults::SilentSecretStore& secrets, const std::string& keyId) noexcept {
  try {
    secrets.remove(kShareDevWrapKind, keyId);
  } catch (...) {
  }
}

}  // namespace

ThresholdVaultCreated ThresholdVaults::createThresholdVaultWithPassword(std::string_view displayName,
                                                                        std::string_view masterPassword) {
  // Refused before any key is made or any entry written, so there is nothing to clean up.
  if (masterPassword.empty()) throw i18n::catalogueError("master_password_required", "common.auth.masterPasswordRequired");
  keys::VaultKeyDidKeys didKeys = keys::generateRandomVaultKeyDid();
  // The vault id comes from the key DID, so the DID keys have to exist before the creation can be
  // registered.
  const std::string vaultId = vaults::deriveVaultIdFromKeyDid(didKeys.keyDid);
  // Until completeVaultCreation the vault is a marked, unlisted entry and a database under a
  // temporary name: a stop anywhere before leaves nothing that opens, and start-up removes it.
  const vaults::CreatedVaultRecord record = s_.index.beginVaultCreation(displayName, vaultId);
  // Tells the catch block which device secret to remove. It stays empty while no secret has been
  // handed to the store.
  std::optional<std::string> storedKeyId;
  try {
    crypto::SecretBytes material = keys::generateVaultKeyMaterial();
    ThreeShares shares;
    splitInto(material.view(), 2, 3, kFailedToSplit, shares);

    const Bytes salt = keys::saltFromHex(record.saltHex);
    // One slow derivation feeds two keys: the master KEK encrypts the password share, and a key
    // made from a clone of the same bits encrypts the verifier.
    const crypto::SecretBytes passwordBits = keys::derivePasswordBits(masterPassword, salt);
    const keys::AesKey masterKek = keys::masterKekFromPasswordBits(passwordBits);
    const keys::AesKey passwordKey(passwordBits.clone());

    // The two numbers are the polynomial version and rotation epoch. The section below and the
    // device binding carry the same pair, so change all three together.
    const auto passwordShare = keys::encryptPasswordShareWithKek(masterKek, shares.password, {vaultId, 1, 1});
    // A new vault starts as 2-of-3 with polynomial version 1, rotation epoch 1 and fast-unlock
    // revocation epoch 0.
    Json patch = keys::thresholdSectionToMetaFields(
        keys::ThresholdSection{1, 2, 3, 1, 1, 0, passwordShare.ciphertextB64, passwordShare.ivB64, 1});

    // The update returned here may hold a pending software secret, which goes to the store with
    // the commit further down, once the rest of the patch is complete.
    ShareDevPersistUpdate binding = s_.deviceShare.buildShareDevPersistUpdate(
        vaultId, shares.device, {1, 1}, ShareDevPersistOptions{record.displayName, true, std::nullopt});
    patch.update(binding.metaUpdate);

    keys::AesKey vaultKey = keys::importVaultKey(material);
    // Both private keys are dereferenced below, so a key set with public parts alone has to stop
    // here.
    if (!didKeys.signPrivateKey || !didKeys.agreePrivateKey) throw Error("Expected private key material.");
    const auto sign = keys::wrapPrivateKey(vaultKey, *didKeys.signPrivateKey);
    const auto agree = keys::wrapPrivateKey(vaultKey, *didKeys.agreePrivateKey);
    patch.update(keys::buildVaultKeyDidMetaUpdate(didKeys, {sign.ciphertext, sign.iv, agree.ciphertext, agree.iv}, 1));

    // A known plaintext under the password key, so a password can be tested by decrypting it,
    // without combining shares.
    const auto verifier = keys::encryptString(passwordKey, keys::kVerifierPlaintext);
    patch["verifierCiphertext"] = verifier.ciphertext;
    patch["verifierIv"] = verifier.iv;

    // The entry made by beginVaultCreation already has fields of its own. The integrity record is
    // computed over those merged with the patch, not over the patch alone.
    const auto current = s_.keys.meta.getVaultMeta(vaultId);
    if (!current) throw Error(kMetaNotFound);
    patch.update(keys::computeThresholdIntegrityMetaUpdate(keys::mergedMeta(*current, patch), material, s_.keys.nowMs()));

    // Set before the commit, so a commit that fails partway also has its secret removed.
    if (binding.pendingSoftwareSecret) storedKeyId = binding.softwareWrapKeyId;
    s_.deviceShare.commitShareDevPendingBindings(binding);
    s_.keys.meta.updateVaultMeta(vaultId, patch);

    vaults::LocalVaultIndexEntry listed;
    listed.keyDid = didKeys.keyDid;
    listed.vaultKind = "password";
    // The turning point: from here removeHalfCreatedVault finds the entry in the index and leaves
    // the vault alone.
    s_.index.completeVaultCreation(vaultId, listed);

    // Listed and whole: what follows only tells others, and a failure there must not undo the vault.
    try {
      keys::syncVaultKeyDidSideEffects(s_.keys, vaultId, didKeys);
    } catch (...) {
    }
    // A separate try, so a failure while syncing the DID does not suppress the verifier event.
    try {
      s_.keys.events.vaultPasswordVerifierSet(vaultId, verifier.ciphertext, verifier.iv);
    } catch (...) {
    }

    ThresholdVaultCreated created;
    created.vaultId = vaultId;
    created.saltHex = record.saltHex;
    created.displayName = record.displayName;
    created.vaultKey = std::move(vaultKey);
    created.vaultKeyMaterial = std::move(material);
    created.didKeys = std::move(didKeys);
    // Copied rather than viewed, because the destructor of shares wipes the original on return.
    created.recoveryShare = keys::ThresholdShare{shares.recovery.index, shares.recovery.data};
    created.deviceBindingMethod = binding.method;
    return created;
  } catch (...) {
    // Also reached if something throws after the vault was listed; the index check inside then
    // keeps the vault.
    removeHalfCreatedVault(vaultId, storedKeyId);
    throw;
  }
}

void ThresholdVaults::removeHalfCreatedVault(const std::string& vaultId,
                                             const std::optional<std::string>& softwareWrapKeyId) noexcept {
  // Once listed the vault is whole and stays; only an unfinished creation is taken back.
  try {
    if (s_.index.getLocalVaultIndexEntry(vaultId)) return;
  } catch (...) {
  }
  // The id is noted just before the commit, so it may name a secret that was never stored; the
  // quiet removal tolerates an error from that.
  if (softwareWrapKeyId) removeSecretQuietly(s_.deviceShare.secrets(), *softwareWrapKeyId);
  s_.index.abandonVaultCreation(vaultId);
  try {
    s_.index.refreshLocalVaultList(true);
  } catch (...) {
  }
}

// Replaces the shares and the password's wrapping but not the vault key material, so data under
// the vault key needs no re-encryption. k, n and the salt are kept. Since the split is new, a
// share from before the change does not combine with one from after it.
MasterPasswordChanged ThresholdVaults::changeMasterPassword(const VaultSession& session,
                                                            const ChangeMasterPasswordInput& input) {
  const std::string& vaultId = input.vaultId;
  session.writer().assertWritable(vaultId);
  if (!session.vaultIsUnlocked() || session.getActiveVaultId() != vaultId) throw Error(kMustBeUnlockedToChange);
  // The material comes from the open session, not from the current password; that is why
  // verification can be skipped by flag and the change still works.
  std::optional<crypto::SecretBytes> material = session.getSessionVaultKeyMaterial();
  if (!material || material->size() != keys::kVaultKeyMaterialSize) throw Error(kSessionMissingMaterial);

  const auto meta = s_.keys.meta.getVaultMeta(vaultId);
  if (!meta) throw Error(kMetaNotFound);
  if (!keys::isThresholdVault(*meta)) throw Error(kRotationThresholdOnly);
  // Read from the old metadata, because the patch clears these fields; the caller learns from it
  // that fast unlock was lost.
  const bool hadFastUnlock = hasCompleteFastUnlock(*meta);
  const Bytes salt = keys::saltFromHex(metaString(*meta, "saltHex").value_or(""));

  // A missing or empty current password gives a different error from a wrong one. Both are raised
  // before anything is written.
  if (!input.skipCurrentPasswordVerification) {
    if (!input.currentPassword || input.currentPassword->empty()) throw Error(kCurrentPasswordRequired);
    if (!keys::checkMasterPassword(s_.keys, vaultId, *input.currentPassword, salt)) {
      throw i18n::catalogueError("incorrect_password", "common.auth.incorrectPassword");
    }
  }

  const int k = static_cast<int>(metaInt(*meta, "thresholdK").value_or(2));
  const int n = static_cast<int>(metaInt(*meta, "thresholdN").value_or(3));
  // Each counter goes up by one from its stored or default value. A newly created vault with 1, 1
  // and 0 moves to 2, 2 and 1, and metadata lacking all three gives the same result.
  const std::int64_t polynomialVersion = counterOr(*meta, "thresholdPolynomialVersion", 1) + 1;
  const std::int64_t rotationEpoch = counterOr(*meta, "thresholdRotationEpoch", 1) + 1;
  const std::int64_t revocationEpoch = counterOr(*meta, "thresholdFastUnlockRevocationEpoch", 0) + 1;

  ThreeShares shares;
  splitInto(material->view(), k, n, kFailedToReshare, shares);

  const crypto::SecretBytes passwordBits = keys::derivePasswordBits(input.newPassword, salt);
  const keys::AesKey masterKek = keys::masterKekFromPasswordBits(passwordBits);
  const keys::AesKey passwordKey(passwordBits.clone());
  const auto passwordShare =
      keys::encryptPasswordShareWithKek(masterKek, shares.password, {vaultId, polynomialVersion, rotationEpoch});

  // The new secret gets a key id of its own, so the old binding keeps working until the switch.
  const std::optional<std::string> oldKeyId = currentSoftwareKeyId(vaultId, *meta);
  std::string newKeyId = shareDevSoftwareWrapKeyId(vaultId) + ":" + std::to_string(rotationEpoch);
  // With rotation epoch 2 the id ends in ":2". If the current binding already uses that id, 4
  // random bytes add 8 hex digits; otherwise the commit would write over the secret still in use,
  // and undoing a failed write would delete it.
  if (oldKeyId == newKeyId) newKeyId += ":" + keys::bytesToHex(crypto::randomBytes(4));
  const std::string displayName = metaString(*meta, "displayName").value_or("");
  ShareDevPersistUpdate binding = s_.deviceShare.buildShareDevPersistUpdate(
      vaultId, shares.device, {polynomialVersion, rotationEpoch}, ShareDevPersistOptions{displayName, true, newKeyId});
  const auto verifier = keys::encryptString(passwordKey, keys::kVerifierPlaintext);

  MasterPasswordChanged result;
  result.polynomialVersion = polynomialVersion;
  result.rotationEpoch = rotationEpoch;
  result.k = k;
  result.n = n;
  result.hadBiometricFastUnlock = hadFastUnlock;

  Json patch = keys::thresholdSectionToMetaFields(keys::ThresholdSection{
      1, k, n, polynomialVersion, rotationEpoch, revocationEpoch, passwordShare.ciphertextB64, passwordShare.ivB64, 1});
  // Kept equal to the threshold rotation epoch; enabling a password on a default vault does the
  // same.
  patch["keyDidRotationEpoch"] = rotationEpoch;
  patch.update(binding.metaUpdate);
  patch["verifierCiphertext"] = verifier.ciphertext;
  patch["verifierIv"] = verifier.iv;
  patch.update(clearedFastUnlockFields());
  if (meta->value("syncThresholdPushPending", false) == true) patch["syncThresholdPushPending"] = nullptr;
  // Must stay the last addition: a field put into the patch after this would be written without
  // being covered by the record.
  patch.update(keys::computeThresholdIntegrityMetaUpdate(keys::mergedMeta(*meta, patch), material->view(), s_.keys.nowMs()));

  // Noted before the binding is passed to the commit, so the undo step does not depend on what the
  // commit leaves in it.
  const bool storesSecret = binding.pendingSoftwareSecret.has_value();
  s_.deviceShare.commitShareDevPendingBindings(binding);
  try {
    s_.keys.meta.updateVaultMeta(vaultId, patch);
  } catch (...) {
    if (storesSecret) removeSecretQuietly(s_.deviceShare.secrets(), binding.softwareWrapKeyId);
    throw;
  }

  // Committed: the new password opens the vault. Nothing below may fail the change.
  result.recoveryShare = keys::ThresholdShare{shares.recovery.index, shares.recovery.data};
  // The hook is optional, and calling an empty std::function would throw.
  if (s_.shareRotated) {
    try {
      s_.shareRotated(vaultId, polynomialVersion);
    } catch (...) {
    }
  }
  try {
    s_.keys.events.vaultPasswordVerifierSet(vaultId, verifier.ciphertext, verifier.iv);
  } catch (...) {
  }
  // Removed only now, because until the metadata write the old binding still needed it. The
  // comparison protects the secret just stored when both ids are the same.
  if (oldKeyId && *oldKeyId != binding.softwareWrapKeyId) removeSecretQuietly(s_.deviceShare.secrets(), *oldKeyId);
  try {
    // With no check installed, or when the check throws, the flag stays false.
    result.legacyPlanNeedsReview = s_.legacyPlanNeedsReview && s_.legacyPlanNeedsReview(vaultId);
  } catch (...) {
  }
  if (s_.securityLog != nullptr) s_.securityLog->recordPasswordChanged(vaultId);
  return result;
}

// Gives a passwordless vault its first shares from the material held by the session. As there is
// no earlier split to supersede, the polynomial version is 1 and the rotation epoch is kept, not
// raised: a stored 3 stays 3, a missing one becomes 1.
DefaultVaultMasterPasswordEnabled ThresholdVaults::enableDefaultVaultMasterPassword(const VaultSession& session,
                                                                                   const std::string& vaultId,
                                                                                   std::string_view masterPassword) {
  session.writer().assertWritable(vaultId);
  if (masterPassword.empty()) throw i18n::catalogueError("master_password_required", "common.auth.masterPasswordRequired");
  const auto meta = s_.keys.meta.getVaultMeta(vaultId);
  if (!meta) throw Error(kMetaNotFound);
  if (!vaults::canUnlockWithoutPassword(*meta)) throw Error(kOnlyPasswordlessDefaultVault);
  const std::string keyDid = metaString(*meta, "keyDid").value_or("");
  if (keyDid.empty()) throw Error(kKeyDidNotAvailable);
  std::optional<crypto::SecretBytes> material;
  // Material is taken only when this vault is the session's active one. Another active vault
  // leaves it empty and ends in the same error as a locked session.
  if (session.getActiveVaultId() == vaultId) material = session.getSessionVaultKeyMaterial();
  if (!material || material->size() != keys::kVaultKeyMaterialSize) throw Error(kUnlockBeforeSettingPassword);

  const std::int64_t rotationEpoch = counterOr(*meta, "thresholdRotationEpoch", 1);
  ThreeShares shares;
  splitInto(material->view(), 2, 3, kFailedToSplit, shares);
  const Bytes salt = keys::saltFromHex(metaString(*meta, "saltHex").value_or(""));
  const crypto::SecretBytes passwordBits = keys::derivePasswordBits(masterPassword, salt);
  const keys::AesKey masterKek = keys::masterKekFromPasswordBits(passwordBits);
  const keys::AesKey passwordKey(passwordBits.clone());
  const auto passwordShare = keys::encryptPasswordShareWithKek(masterKek, shares.password, {vaultId, 1, rotationEpoch});
  const std::string displayName = metaString(*meta, "displayName").value_or("");
  ShareDevPersistUpdate binding = s_.deviceShare.buildShareDevPersistUpdate(
      vaultId, shares.device, {1, rotationEpoch}, ShareDevPersistOptions{displayName, true, std::nullopt});
  const auto verifier = keys::encryptString(passwordKey, keys::kVerifierPlaintext);
  const std::int64_t now = s_.keys.nowMs();

  Json patch = keys::thresholdSectionToMetaFields(
      keys::ThresholdSection{1, 2, 3, 1, rotationEpoch, 0, passwordShare.ciphertextB64, passwordShare.ivB64, 1});
  patch["keyDidRotationEpoch"] = rotationEpoch;
  patch.update(binding.metaUpdate);
  patch["verifierCiphertext"] = verifier.ciphertext;
  patch["verifierIv"] = verifier.iv;
  // The default-vault wrap and every biometric field of it go in the same write.
  for (const char* field :
       {"defaultVaultWrapCiphertextB64", "defaultVaultWrapIvB64", "defaultVaultBiometricOfferDismissedAt",
        "defaultVaultBiometricEnabled", "defaultVaultBiometricCredentialIdB64url", "defaultVaultBiometricPrfSaltB64",
        "defaultVaultBiometricNativeKeyRef", "defaultVaultBiometricDeviceSecretCiphertextB64",
        "defaultVaultBiometricDeviceSecretIvB64"}) {
    patch[field] = nullptr;
  }
  // Taken from the old metadata before the patch changes the kind; the index update after the
  // write relies on it too.
  const bool wasDefaultKind = vaults::isDefaultVaultKind(*meta);
  // The time reported in the event. A default-kind vault gets the current time. One already of
  // another kind keeps a positive earlier time, so a stored 500 is reported as 500, while a
  // missing or zero value is replaced by the current time.
  std::int64_t enabledAt = now;
  if (wasDefaultKind) {
    patch["vaultKind"] = "password";
    patch["defaultVaultPasswordEnabledAt"] = now;
  } else if (const auto earlier = metaInt(*meta, "defaultVaultPasswordEnabledAt"); earlier && *earlier > 0) {
    enabledAt = *earlier;
  } else {
    patch["defaultVaultPasswordEnabledAt"] = now;
  }
  // Computed after the default-vault fields were set to null, so the record matches the metadata
  // without the passwordless wrap.
  patch.update(keys::computeThresholdIntegrityMetaUpdate(keys::mergedMeta(*meta, patch), material->view(), now));

  const bool storesSecret = binding.pendingSoftwareSecret.has_value();
  s_.deviceShare.commitShareDevPendingBindings(binding);
  try {
    s_.keys.meta.updateVaultMeta(vaultId, patch);
  } catch (...) {
    if (storesSecret) removeSecretQuietly(s_.deviceShare.secrets(), binding.softwareWrapKeyId);
    throw;
  }

  // Written: the vault opens with the password now; the rest only tidies and tells.
  DefaultVaultMasterPasswordEnabled result;
  result.recoveryShare = keys::ThresholdShare{shares.recovery.index, shares.recovery.data};
  result.rotationEpoch = rotationEpoch;
  result.keyDid = keyDid;
  // Has to follow the write: had the write failed with this secret already gone, the default-vault
  // wrap would remain without its device secret.
  try {
    s_.deviceShare.secrets().remove(vaults::kDefaultVaultSecretKind, vaultId);
  } catch (...) {
  }
  try {
    // The list entry changes only if the kind did; a failure here leaves the written metadata as
    // it is.
    if (wasDefaultKind) {
      s_.index.setLocalVaultIndexKind(vaultId, std::string("password"), std::nullopt);
      s_.index.refreshLocalVaultList(true);
    }
  } catch (...) {
  }
  try {
    s_.keys.events.vaultPasswordVerifierSet(vaultId, verifier.ciphertext, verifier.iv);
    events::emitDefaultVaultMasterPasswordEnabled(s_.index.bus(), vaultId, keyDid, enabledAt);
  } catch (...) {
  }
  return result;
}

}  // namespace obx::core::session
