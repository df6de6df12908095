// The older password vault, whose key material is the PBKDF2 output of its master password and
// which, once unlocked, also keeps that material wrapped under the master KEK (`vault_key_wrap`);
// and the password verifier that every vault with a master password carries in `identity`.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/keys/key_derivation.h"
#include "core/keys/services.h"

namespace obx::core::keys {

struct PasswordVaultKey {
  AesKey vaultKey;
  SecretBytes vaultKeyMaterial;
  // False only when nothing could tell a right password from a typo (no wrap, verifier, Vault Key
  // DID or proof): then nothing was stored, and the caller must not pin the password by
  // provisioning the Vault Key DID either.
  bool passwordProven = true;
};

struct PasswordUnlockOptions {
  bool isNewVault = false;
  // A decryption check of something the vault holds under its key (an item or a contact note):
  // true when `candidate` opens it. Used to prove a password of a vault that has neither a
  // verifier nor a Vault Key DID before its key wrap is stored.
  std::function<bool(const AesKey& candidate)> proveVaultKey;
};

EncryptedText storeVaultKeyWrap(KeyServices& services, const std::string& vaultId, std::string_view password,
                                ByteView salt, ByteView material);

PasswordVaultKey unlockPasswordVaultKey(KeyServices& services, const std::string& vaultId, std::string_view password,
                                        ByteView salt, const nlohmann::json& meta,
                                        const PasswordUnlockOptions& options = {});

SecretBytes resolvePasswordVaultKeyMaterial(std::string_view password, ByteView salt, const nlohmann::json& meta);

void setPasswordVerifier(KeyServices& services, const std::string& vaultId, const AesKey& passwordKey);

struct VerifyMasterPasswordOptions {
  std::optional<std::string> masterPassword;
  std::optional<Bytes> salt;
  bool allowLegacyOperationalKeyFallback = false;
};
void verifyMasterPassword(KeyServices& services, const std::string& vaultId, const AesKey* fallbackKey,
                          const VerifyMasterPasswordOptions& options = {});
bool checkMasterPassword(KeyServices& services, const std::string& vaultId, std::string_view password, ByteView salt);

}  // namespace obx::core::keys
