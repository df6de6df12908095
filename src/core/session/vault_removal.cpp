/*
 * Proves a master password against a vault's stored metadata without opening a session, and
 * deletes a local vault on the strength of that proof. The deletion checks its input, opens the
 * database, reads the metadata the proof needs and only then calls the deletion service. Failures
 * on the way are rethrown with a localized text, except for storage codes that count as
 * unreadable, which lead on to the deletion.
 */
#include "core/session/vault_removal.h"

#include "core/i18n/translator.h"
#include "core/keys/password_vault.h"
#include "core/keys/sections.h"
#include "core/keys/threshold.h"
#include "core/util/error_codes.h"
#include "core/vaults/storage_errors.h"

namespace obx::core::session {
namespace {

Error incorrectMasterPassword() {
  return i18n::catalogueError(codes::kIncorrectPassword, "common.auth.incorrectPassword");
}

}  // namespace

void proveVaultMasterPassword(keys::KeyServices& keys, const std::string& vaultId, std::string_view password,
                              const nlohmann::json& meta) {
  if (password.empty()) throw incorrectMasterPassword();
  const Bytes salt = keys::saltFromHex(keys::metaString(meta, "saltHex").value_or(""));
  if (keys::isThresholdVault(meta)) {
    // Opening the key the older vaults' way would store a wrap of the password bits, which on a
    // threshold vault are not its key.
    if (!keys::checkMasterPassword(keys, vaultId, password, salt)) throw incorrectMasterPassword();
    return;
  }
  try {
    keys::PasswordVaultKey opened = keys::unlockPasswordVaultKey(keys, vaultId, password, salt, meta);
    // Some key can come out of a wrong password too, so the opening counts only when stored data
    // confirmed it.
    if (!opened.passwordProven) throw incorrectMasterPassword();
    keys::VerifyMasterPasswordOptions options;
    options.masterPassword = std::string(password);
    options.salt = salt;
    options.allowLegacyOperationalKeyFallback = true;
    keys::verifyMasterPassword(keys, vaultId, &opened.vaultKey, options);
  } catch (const Error& e) {
    // A wrong key shows itself as a failed decryption, so both codes become one error; others pass
    // unchanged.
    if (e.code() == codes::kIncorrectPassword || e.code() == codes::kDecryptionFailed) throw incorrectMasterPassword();
    throw;
  }
}

vaults::DeleteLocalVaultResult deleteLocalVaultWithMasterPassword(VaultRemovalServices& s, const std::string& vaultId,
                                                                  std::string_view masterPassword) {
  if (masterPassword.empty()) {
    throw i18n::catalogueError("master_password_required", "common.auth.masterPasswordRequired");
  }
  if (!s.index.localVaultExists(vaultId)) throw i18n::catalogueError("no_local_vault", "entry.error.noLocalVault");
  try {
    s.openVaultDatabase(vaultId);
    const auto meta = s.keys.meta.getVaultMeta(vaultId);
    if (!meta) throw i18n::catalogueError("metadata_missing", "entry.error.metadataMissing");
    proveVaultMasterPassword(s.keys, vaultId, masterPassword, *meta);
  } catch (const Error& failure) {
    // An error not rethrown here ends in the deletion below, so a wrong password must never carry
    // a code this check accepts.
    if (!vaults::isUnreadableVaultStorageError(failure.code())) {
      throw Error(failure.code(), vaults::localizedStorageErrorMessage(failure));
    }
  }
  return s.deletion.deleteLocalVault(vaultId);
}

}  // namespace obx::core::session
