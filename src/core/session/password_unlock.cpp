/*
 * Turns an entered password into an open session: it checks the input, loads the vault's metadata,
 * tries the text as a duress PIN and only then opens the real key through openVault. The decoy and
 * the real path both end in session.openSession, which supplies the role that is returned. Only
 * failures of openVault are translated for the user and logged; errors from the duress path leave
 * as they are.
 */
#include "core/session/password_unlock.h"

#include "core/i18n/translator.h"
#include "core/keys/password_vault.h"
#include "core/keys/sections.h"
#include "core/keys/threshold.h"
#include "core/keys/vault_did.h"
#include "core/util/error.h"
#include "core/util/error_codes.h"

namespace obx::core::session {
namespace {

// The common result of both vault kinds, so the caller need not tell them apart. `material` may be
// empty and `didKeys` absent.
struct OpenedVault {
  keys::AesKey vaultKey;
  crypto::SecretBytes material;
  std::optional<keys::VaultKeyDidKeys> didKeys;
};

OpenedVault openVault(PasswordUnlockServices& s, const std::string& vaultId, const std::string& password,
                      const Bytes& salt, const std::string& saltHex, const nlohmann::json& meta) {
  if (keys::isThresholdVault(meta)) {
    keys::ThresholdUnlocked opened =
        keys::unlockThresholdVault(s.keys, s.deviceShare, keys::ThresholdUnlockInput{vaultId, password, salt, meta});
    return OpenedVault{std::move(opened.vaultKey), std::move(opened.vaultKeyMaterial), std::move(opened.didKeys)};
  }
  keys::PasswordVaultKey opened = keys::unlockPasswordVaultKey(s.keys, vaultId, password, salt, meta);
  // Nothing in the vault (verifier, key wrap, Vault Key DID) could tell this password from any
  // other: a half-made or stripped vault would open with every password. It stays shut.
  if (!opened.passwordProven) throw Error("incorrect_password", keys::kIncorrectMasterPassword);
  keys::VerifyMasterPasswordOptions options;
  options.masterPassword = password;
  options.salt = salt;
  options.allowLegacyOperationalKeyFallback = true;
  // Takes a pointer to the key, so it has to run before the return below moves the key out.
  keys::verifyMasterPassword(s.keys, vaultId, &opened.vaultKey, options);
  return OpenedVault{std::move(opened.vaultKey), std::move(opened.vaultKeyMaterial),
                     keys::derivePasswordVaultKeyDid(password, saltHex)};
}

}  // namespace

std::optional<Error> unlockFailureForUser(const Error& failure) {
  // A key derived from a wrong password may show itself only as a failed decryption, so both codes
  // give the user the same error.
  if (failure.code() == codes::kIncorrectPassword || failure.code() == codes::kDecryptionFailed) {
    return i18n::catalogueError(codes::kIncorrectPassword, "common.auth.incorrectPassword");
  }
  if (failure.code() == codes::kRecoveryShareRequired) {
    return i18n::catalogueError(codes::kRecoveryShareRequired, "entry.error.recoveryShareRequired");
  }
  return std::nullopt;
}

PasswordUnlocked unlockWithMasterPassword(PasswordUnlockServices& s, VaultSession& session,
                                          const std::string& vaultId, const std::string& masterPassword) {
  if (masterPassword.empty()) throw i18n::catalogueError("master_password_required", "common.auth.masterPasswordRequired");
  if (vaultId.empty()) throw i18n::catalogueError("no_vault_selected", "entry.error.selectOrRestore");
  if (!s.index.localVaultExists(vaultId)) throw i18n::catalogueError("no_local_vault", "entry.error.noLocalVault");
  const auto meta = s.keys.meta.getVaultMeta(vaultId);
  if (!meta) throw i18n::catalogueError("metadata_missing", "entry.error.metadataMissing");
  const std::string saltHex = keys::metaString(*meta, "saltHex").value_or("");
  const Bytes salt = keys::saltFromHex(saltHex);
  std::string displayName = keys::metaString(*meta, "displayName").value_or("");

  // The order of the tests matters: calling an empty std::function would throw, so its presence is
  // checked before the call at the end. The result is kept because it also labels a failed attempt
  // in the log below.
  const bool duressArmed = s.duress != nullptr && s.duressFeatureEnabled &&
                           isDuressPinConfigured(duressSettingsFromMeta(*meta)) && s.duressFeatureEnabled(vaultId, *meta);
  if (duressArmed && tryVerifyDuressPin(*meta, masterPassword, salt)) {
    DuressUnlock decoy = s.duress->resolveDuressUnlock(vaultId, *meta, masterPassword, salt);
    if (decoy.kind == DuressUnlock::Kind::NoDecoy) throw i18n::catalogueError("vault_empty", "entry.unlock.emptyVault");
    SessionUnlock unlock;
    unlock.vaultKey = std::move(decoy.vaultKey);
    unlock.vaultId = decoy.vaultId;
    unlock.displayName = decoy.label;
    // Only a view, so `decoy` must stay alive until openSession returns.
    unlock.vaultKeyMaterial = decoy.vaultKeyMaterial.view();
    unlock.signingKeys = std::move(decoy.didKeys);
    const std::string role = session.openSession(std::move(unlock), "password");
    // The session is already open here, so a failed list refresh is swallowed; letting it out
    // would report a failed unlock while the vault is open.
    try {
      s.index.refreshLocalVaultList(true);
    } catch (...) {
    }
    return PasswordUnlocked{decoy.vaultId, decoy.label, role};
  }

  OpenedVault opened;
  try {
    opened = openVault(s, vaultId, masterPassword, salt, saltHex, *meta);
  } catch (const Error& e) {
    auto shown = unlockFailureForUser(e);
    // Only a wrong password is logged, not a missing recovery share.
    if (shown && shown->code() == codes::kIncorrectPassword && s.securityLog != nullptr) {
      // With a duress PIN armed, the text has failed as PIN and as password, and the entry is
      // recorded under "duress".
      s.securityLog->recordUnlockFailed(vaultId, duressArmed ? "duress" : "password", "unlock");
    }
    if (shown) throw *shown;
    // Rethrows the original exception for failures that have no user-facing translation.
    throw;
  }

  SessionUnlock unlock;
  unlock.vaultKey = std::move(opened.vaultKey);
  unlock.vaultId = vaultId;
  unlock.displayName = displayName;
  // Empty material is passed as absent, not as a zero-length view. Otherwise the view points into
  // `opened`, which lives past openSession.
  unlock.vaultKeyMaterial = opened.material.empty() ? std::nullopt : std::optional<ByteView>(opened.material.view());
  unlock.signingKeys = std::move(opened.didKeys);
  const std::string role = session.openSession(std::move(unlock), "password");
  return PasswordUnlocked{vaultId, std::move(displayName), role};
}

}  // namespace obx::core::session
