/*
 * Gets a vault's key from its master password and keeps the password's records in the vault
 * metadata. The key material is freshly generated for a new vault and stored as a wrap, encrypted
 * under a key derived from password and salt; a vault without a wrap uses the password bits
 * themselves. Unlocking opens the wrap, or proves the password and then stores one. Separately,
 * setPasswordVerifier stores a known text encrypted with the password key, which later password
 * checks try to match.
 */
#include "core/keys/password_vault.h"

#include "core/keys/sections.h"
#include "core/keys/vault_did.h"
#include "core/util/error.h"
#include "core/util/error_codes.h"

namespace obx::core::keys {
namespace {

using Json = nlohmann::json;

struct Verifier {
  std::string ciphertext;
  std::string iv;
};

// Half a verifier counts as none: if either field is missing or empty the result is nullopt, so
// callers see complete pairs.
std::optional<Verifier> verifierOf(const Json& meta) {
  auto ct = metaString(meta, "verifierCiphertext");
  auto iv = metaString(meta, "verifierIv");
  if (!ct || !iv || ct->empty() || iv->empty()) return std::nullopt;
  return Verifier{*ct, *iv};
}

Json metaOf(KeyServices& services, const std::string& vaultId) {
  auto meta = services.meta.getVaultMeta(vaultId);
  if (!meta) throw Error("Vault metadata not found.");
  return *meta;
}

// A ciphertext opens only with the IV it was made with, so both are handed over in one update.
void writeWrap(KeyServices& services, const std::string& vaultId, const EncryptedText& wrap) {
  services.meta.updateVaultMeta(vaultId, Json{{"wrappedVaultKeyByPasswordCiphertextB64", wrap.ciphertext},
                                              {"wrappedVaultKeyByPasswordIvB64", wrap.iv}});
}

}  // namespace

// The material is wrapped as given, so calling this with another password changes what opens the
// vault key but not the key. Wrapping comes before writing, so a failure there leaves the metadata
// as it was.
EncryptedText storeVaultKeyWrap(KeyServices& services, const std::string& vaultId, std::string_view password,
                                ByteView salt, ByteView material) {
  const auto wrap = wrapVaultKeyMaterial(deriveMasterKek(password, salt), material);
  writeWrap(services, vaultId, wrap);
  return wrap;
}

PasswordVaultKey unlockPasswordVaultKey(KeyServices& services, const std::string& vaultId, std::string_view password,
                                        ByteView salt, const Json& meta, const PasswordUnlockOptions& options) {
  // Set this just for a vault without data: the new material replaces any stored wrap, and with it
  // the way to the earlier key.
  if (options.isNewVault) {
    SecretBytes material = generateVaultKeyMaterial();
    storeVaultKeyWrap(services, vaultId, password, salt, material);
    // Braced initializers are evaluated left to right, so the import reads the material before it
    // is moved away.
    return PasswordVaultKey{importVaultKey(material), std::move(material)};
  }
  const auto wrapCt = metaString(meta, "wrappedVaultKeyByPasswordCiphertextB64").value_or("");
  const auto wrapIv = metaString(meta, "wrappedVaultKeyByPasswordIvB64").value_or("");
  if (!wrapCt.empty() && !wrapIv.empty()) {
    SecretBytes material = unwrapVaultKeyMaterial(deriveMasterKek(password, salt), wrapCt, wrapIv);
    return PasswordVaultKey{importVaultKey(material), std::move(material)};
  }

  // Never unlocked since wraps exist: the password bits are the key material. The wrap makes the
  // password permanent, so it is stored only once the password is proven right.
  SecretBytes bits = derivePasswordBits(password, salt);
  AesKey key = importVaultKey(bits);
  // The first proof available decides alone: verifier, then keyDid, then the caller's callback. A
  // failed verifier is not rescued by a matching keyDid. With none of the three, the key is
  // returned with proven false and no wrap is written.
  bool proven = false;
  if (const auto verifier = verifierOf(meta)) {
    if (!verifierMatches(key, verifier->ciphertext, verifier->iv))
      throw Error(codes::kIncorrectPassword, kIncorrectMasterPassword);
    proven = true;
  } else if (const auto keyDid = metaString(meta, "keyDid"); keyDid && !keyDid->empty()) {
    if (vaultKeyDidFromPasswordBits(bits).keyDid != *keyDid)
      throw Error(codes::kIncorrectPassword, kIncorrectMasterPassword);
    proven = true;
  } else if (options.proveVaultKey) {
    if (!options.proveVaultKey(key)) throw Error(codes::kIncorrectPassword, kIncorrectMasterPassword);
    proven = true;
  }
  // The bits are both the material being wrapped and the source of the wrapping key, which saves a
  // second slow derivation. The next unlock uses deriveMasterKek, so both routes must give the
  // same key.
  if (proven) writeWrap(services, vaultId, wrapVaultKeyMaterial(masterKekFromPasswordBits(bits), bits));
  return PasswordVaultKey{std::move(key), std::move(bits), proven};
}

// Stores nothing and proves nothing: without a wrap, a wrong password gives different bits rather
// than an error.
SecretBytes resolvePasswordVaultKeyMaterial(std::string_view password, ByteView salt, const Json& meta) {
  const auto wrapCt = metaString(meta, "wrappedVaultKeyByPasswordCiphertextB64").value_or("");
  const auto wrapIv = metaString(meta, "wrappedVaultKeyByPasswordIvB64").value_or("");
  if (!wrapCt.empty() && !wrapIv.empty()) return unwrapVaultKeyMaterial(deriveMasterKek(password, salt), wrapCt, wrapIv);
  return derivePasswordBits(password, salt);
}

void setPasswordVerifier(KeyServices& services, const std::string& vaultId, const AesKey& passwordKey) {
  const auto sealed = encryptString(passwordKey, kVerifierPlaintext);
  services.meta.updateVaultMeta(vaultId, Json{{"verifierCiphertext", sealed.ciphertext}, {"verifierIv", sealed.iv}});
  services.events.vaultPasswordVerifierSet(vaultId, sealed.ciphertext, sealed.iv);
}

void verifyMasterPassword(KeyServices& services, const std::string& vaultId, const AesKey* fallbackKey,
                          const VerifyMasterPasswordOptions& options) {
  const auto verifier = verifierOf(metaOf(services, vaultId));
  // With no verifier there is nothing to compare and the call returns normally, while
  // checkMasterPassword answers false in the same case.
  if (!verifier) return;
  if (options.masterPassword && options.salt) {
    if (verifierMatches(derivePasswordKey(*options.masterPassword, *options.salt), verifier->ciphertext, verifier->iv)) {
      return;
    }
    // After a mismatch the fallback key gets a try only if this option allows it. If password or
    // salt was not given, the fallback key alone decides.
    if (!options.allowLegacyOperationalKeyFallback)
      throw Error(codes::kIncorrectPassword, kIncorrectMasterPassword);
  }
  if (fallbackKey == nullptr || !verifierMatches(*fallbackKey, verifier->ciphertext, verifier->iv)) {
    throw Error(codes::kIncorrectPassword, kIncorrectMasterPassword);
  }
}

bool checkMasterPassword(KeyServices& services, const std::string& vaultId, std::string_view password, ByteView salt) {
  const auto verifier = verifierOf(metaOf(services, vaultId));
  if (!verifier) return false;
  return verifierMatches(derivePasswordKey(password, salt), verifier->ciphertext, verifier->iv);
}

}  // namespace obx::core::keys
