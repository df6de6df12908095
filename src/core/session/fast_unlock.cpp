#include "core/session/fast_unlock.h"

#include <algorithm>
#include <array>

#include "core/events/writer.h"
#include "core/keys/sections.h"
#include "core/keys/shamir.h"
#include "core/keys/threshold.h"
#include "core/keys/vault_did.h"
#include "core/util/error.h"
#include "core/util/outside_text_error.h"
#include "core/util/error_codes.h"

namespace obx::core::session {
namespace {

using keys::metaInt;
using keys::metaString;

const char* const kDomain = "pw_share_fast_unlock";

std::optional<std::string> nonEmptyField(const Json& meta, const char* field) {
  auto value = metaString(meta, field);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

Json clearedFastUnlockFields() {
  Json patch = Json::object();
  for (const char* field :
       {"pwShareFastUnlockVaultId", "pwShareFastUnlockPolynomialVersion", "pwShareFastUnlockRevocationEpoch",
        "pwShareFastUnlockWebauthnCredentialIdB64url", "pwShareFastUnlockPrfSaltB64", "pwShareFastUnlockNativeKeyRef",
        "pwShareFastUnlockCiphertextB64", "pwShareFastUnlockIvB64", "pwShareFastUnlockCipherFormat",
        "pwShareFastUnlockPasswordReentryRequiredAt", "pwShareFastUnlockEnrolledAt"}) {
    patch[field] = nullptr;
  }
  return patch;
}

std::optional<std::string> biometricErrorMessageKey(std::string_view code) {
  static const std::array<std::pair<std::string_view, std::string_view>, 14> byCode = {{
      {"webauthn_browser_only", "entry.biometric.errors.browserOnly"},
      {"native_biometric_only", "entry.biometric.errors.nativeMobileOnly"},
      {codes::kBiometricCancelled, "entry.biometric.cancelled"},
      {codes::kBiometricUnsupported, "entry.biometric.unsupported"},
      {codes::kPrfUnsupported, "entry.biometric.errors.prfUnsupported"},
      {"credential_create_failed", "entry.biometric.errors.createFailed"},
      {"key_did_required", "settings.biometric.needKeyDid"},
      {codes::kBiometricNotEnabled, "entry.biometric.notEnabled"},
      {codes::kBiometricFailed, "entry.biometric.errors.failed"},
      {"biometric_enable_failed", "settings.biometric.enableFailed"},
      {"keychain_unavailable", "entry.biometric.errors.keychainEntitlement"},
      {codes::kBiometricNotAllowed, "entry.biometric.errors.webauthnNotAllowed"},
      {codes::kIncorrectPassword, "common.auth.incorrectPassword"},
      {codes::kBiometricReset, "entry.biometric.reset"},
  }};
  for (const auto& [known, key] : byCode) {
    if (!code.empty() && code == known) return std::string(key);
  }
  return std::nullopt;
}

bool isBiometricCancelled(std::string_view code) { return code == codes::kBiometricCancelled; }

FastUnlock::FastUnlock(keys::KeyServices services, DeviceShareBindings& deviceShare,
                       vaults::PrfAuthenticator& authenticator, events::SecurityActivityLog* securityLog,
                       const events::WriterElection& writer)
    : services_(std::move(services)), deviceShare_(deviceShare), authenticator_(authenticator),
      securityLog_(securityLog), writer_(writer) {}

bool FastUnlock::isPwShareFastUnlockSupported() noexcept { return deviceShare_.isWebauthnPrfSupported(); }

std::string FastUnlock::pwShareFastUnlockMethod(const Json& meta) {
  return nonEmptyField(meta, "pwShareFastUnlockNativeKeyRef") ? "native_biometric" : "webauthn";
}

bool FastUnlock::sharesFastUnlockCredential(const Json& meta) {
  if (nonEmptyField(meta, "pwShareFastUnlockNativeKeyRef")) return false;
  const auto fast = nonEmptyField(meta, "pwShareFastUnlockWebauthnCredentialIdB64url");
  const auto device = nonEmptyField(meta, "deviceThresholdCredentialIdB64url");
  return fast && nonEmptyField(meta, "pwShareFastUnlockPrfSaltB64") &&
         metaString(meta, "deviceThresholdMethod").value_or("") == kShareDevWebauthnPrf && device &&
         nonEmptyField(meta, "deviceThresholdPrfSaltB64") && *fast == *device;
}

bool FastUnlock::isPwShareFastUnlockUsable(const std::string& vaultId, const Json& meta) {
  if (!nonEmptyField(meta, "pwShareFastUnlockCiphertextB64") || !nonEmptyField(meta, "pwShareFastUnlockIvB64") ||
      !nonEmptyField(meta, "pwShareFastUnlockVaultId")) {
    return false;
  }
  if (metaInt(meta, "pwShareFastUnlockPasswordReentryRequiredAt").value_or(0) <= services_.nowMs()) return false;
  if (metaInt(meta, "pwShareFastUnlockPolynomialVersion").value_or(0) !=
          metaInt(meta, "thresholdPolynomialVersion").value_or(0) ||
      metaInt(meta, "pwShareFastUnlockRevocationEpoch").value_or(0) !=
          metaInt(meta, "thresholdFastUnlockRevocationEpoch").value_or(0)) {
    if (securityLog_ != nullptr) securityLog_->recordFastUnlockEpochMismatch(vaultId);
    return false;
  }
  return true;
}

void FastUnlock::enrollPwShareFastUnlock(const std::string& vaultId, const std::string& displayName,
                                         std::string_view masterPassword) {
  writer_.assertWritable(vaultId);
  const auto meta = services_.meta.getVaultMeta(vaultId);
  if (!meta || !keys::isThresholdVault(*meta))
    throw Error("fast_unlock_threshold_only", kFastUnlockThresholdOnly);
  const Bytes salt = keys::saltFromHex(metaString(*meta, "saltHex").value_or(""));
  const keys::ShareAadContext context = keys::storedShareContext(vaultId, *meta);
  const auto formatField = meta->find("thresholdPasswordShareCipherFormat");
  keys::ThresholdShare share = keys::decryptPasswordShare(
      masterPassword, salt,
      {metaString(*meta, "thresholdPasswordShareCiphertextB64").value_or(""),
       metaString(*meta, "thresholdPasswordShareIvB64").value_or(""),
       formatField == meta->end() ? Json(nullptr) : *formatField},
      context);
  Bytes encoded = keys::encodeThresholdShare(share);
  keys::zeroize(share);

  const std::int64_t now = services_.nowMs();
  const std::int64_t days = metaInt(*meta, "pwShareFastUnlockDays").value_or(kDefaultFastUnlockDays);
  try {
    const vaults::PrfCredential credential =
        deviceShare_.reuseOrCreateWebauthnPrfCredential(vaultId, displayName, *meta);
    const Bytes aad = keys::shareAadBytes(kDomain, "pw", context);
    const auto sealed = keys::encryptBytesToBase64(keys::deriveWebauthnUnlockKey(credential.prfOutput), encoded,
                                                   ByteView(aad));
    keys::zeroize(encoded);
    Json patch = clearedFastUnlockFields();
    patch.update(Json{{"pwShareFastUnlockVaultId", vaultId},
                      {"pwShareFastUnlockPolynomialVersion", metaInt(*meta, "thresholdPolynomialVersion").value_or(1)},
                      {"pwShareFastUnlockRevocationEpoch",
                       metaInt(*meta, "thresholdFastUnlockRevocationEpoch").value_or(0)},
                      {"pwShareFastUnlockWebauthnCredentialIdB64url", credential.credentialIdB64url},
                      {"pwShareFastUnlockPrfSaltB64", credential.prfSaltB64},
                      {"pwShareFastUnlockCiphertextB64", sealed.ciphertext},
                      {"pwShareFastUnlockIvB64", sealed.iv},
                      {"pwShareFastUnlockCipherFormat", 1},
                      {"pwShareFastUnlockPasswordReentryRequiredAt", now + days * 86400000},
                      {"pwShareFastUnlockEnrolledAt", now}});
    services_.meta.updateVaultMeta(vaultId, patch);
  } catch (...) {
    keys::zeroize(encoded);
    throw;
  }
}

void FastUnlock::disablePwShareFastUnlock(const std::string& vaultId) {
  writer_.assertWritable(vaultId);
  services_.meta.updateVaultMeta(vaultId, clearedFastUnlockFields());
}

keys::ThresholdShare FastUnlock::openPasswordShareCopy(const std::string& vaultId, const Json& meta,
                                                       ByteView prfOutput) {
  const keys::AesKey key = keys::deriveWebauthnUnlockKey(prfOutput);
  const auto formatField = meta.find("pwShareFastUnlockCipherFormat");
  const int format = keys::normalizeShareCipherFormat(formatField == meta.end() ? Json(nullptr) : *formatField);
  const Bytes aad = keys::shareAadBytes(kDomain, "pw", keys::storedShareContext(vaultId, meta));
  const std::string ciphertext = metaString(meta, "pwShareFastUnlockCiphertextB64").value_or("");
  const std::string iv = metaString(meta, "pwShareFastUnlockIvB64").value_or("");
  Bytes plain = format == 1 ? keys::decryptBytes(key, ciphertext, iv, ByteView(aad)) : keys::decryptBytes(key, ciphertext, iv);
  keys::ThresholdShare share = keys::decodeThresholdShare(plain);
  if (format == 0) {
    const auto sealed = keys::encryptBytesToBase64(key, plain, ByteView(aad));
    services_.meta.updateVaultMeta(vaultId, Json{{"pwShareFastUnlockCiphertextB64", sealed.ciphertext},
                                                 {"pwShareFastUnlockIvB64", sealed.iv},
                                                 {"pwShareFastUnlockCipherFormat", 1}});
  }
  keys::zeroize(plain);
  return share;
}

keys::ThresholdUnlocked FastUnlock::unlockWithPwShareFastUnlock(const std::string& vaultId) {
  const auto meta = services_.meta.getVaultMeta(vaultId);
  if (!meta || !keys::isThresholdVault(*meta))
    throw Error(codes::kBiometricNotAvailable, kBiometricNotAvailableForVault);
  if (!isPwShareFastUnlockUsable(vaultId, *meta)) throw Error(codes::kFastUnlockExpired, kFastUnlockExpired);
  keys::assertThresholdMetaConsistent(*meta);

  keys::ThresholdShare passwordShare;
  keys::ThresholdShare deviceShare;
  try {
    const std::string credentialId = metaString(*meta, "pwShareFastUnlockWebauthnCredentialIdB64url").value_or("");
    const crypto::SecretBytes fastOutput =
        deviceShare_.getWebauthnPrfOutput(credentialId, metaString(*meta, "pwShareFastUnlockPrfSaltB64").value_or(""));
    passwordShare = openPasswordShareCopy(vaultId, *meta, fastOutput);
    if (sharesFastUnlockCredential(*meta)) {
      const crypto::SecretBytes deviceOutput = deviceShare_.getWebauthnPrfOutput(
          credentialId, metaString(*meta, "deviceThresholdPrfSaltB64").value_or(""));
      deviceShare = deviceShare_.releaseShareDevFromDevice(vaultId, *meta, deviceOutput.view());
    } else {
      deviceShare = deviceShare_.releaseShareDevFromDevice(vaultId, *meta);
    }
  } catch (const Error& e) {
    keys::zeroize(passwordShare);
    // A prompt the user dismissed keeps the record; any other failure means it no longer opens.
    if (e.code() == codes::kBiometricCancelled || e.code() == codes::kBiometricNotAllowed ||
        e.code() == codes::kBiometricTimedOut) {
      throw;
    }
    try {
      services_.meta.updateVaultMeta(vaultId, clearedFastUnlockFields());
    } catch (...) {
    }
    throw Error(codes::kBiometricReset, pageText(e) + kFastUnlockResetSuffix);
  }

  keys::VaultKeyPair combined = keys::combineSharesToVaultKey({passwordShare, deviceShare});
  keys::zeroize(passwordShare);
  keys::zeroize(deviceShare);
  Json current = *meta;
  if (auto upgrade = keys::verifyOrUpgradeThresholdIntegrity(current, combined.vaultKeyMaterial, services_.nowMs())) {
    services_.meta.updateVaultMeta(vaultId, *upgrade);
    for (auto it = upgrade->begin(); it != upgrade->end(); ++it) current[it.key()] = *it;
  }
  keys::VaultKeyDidKeys didKeys = keys::unwrapVaultKeyDidPrivateKeys(combined.vaultKey, current);
  return keys::ThresholdUnlocked{std::move(combined.vaultKey), std::move(combined.vaultKeyMaterial), std::move(didKeys)};
}

std::int64_t FastUnlock::revokeFastUnlockEverywhere(const VaultSession& session, const std::string& vaultId) {
  writer_.assertWritable(vaultId);
  const auto meta = services_.meta.getVaultMeta(vaultId);
  if (!meta) throw Error("vault_not_found", kFastUnlockVaultNotFound);
  const std::int64_t epoch = std::max<std::int64_t>(0, metaInt(*meta, "thresholdFastUnlockRevocationEpoch").value_or(0)) + 1;
  std::optional<crypto::SecretBytes> material;
  if (session.getActiveVaultId() == vaultId) material = session.getSessionVaultKeyMaterial();
  if (!material || material->size() != keys::kVaultKeyMaterialSize) {
    throw Error("Vault session is missing key material. Lock and unlock again.");
  }
  Json patch = clearedFastUnlockFields();
  patch["thresholdFastUnlockRevocationEpoch"] = epoch;
  patch.update(keys::computeThresholdIntegrityMetaUpdate(keys::mergedMeta(*meta, patch), material->view(),
                                                         services_.nowMs()));
  services_.meta.updateVaultMeta(vaultId, patch);
  // A native key reference would name a secret of a mobile keychain; this desktop never makes one.
  if (securityLog_ != nullptr) securityLog_->recordFastUnlockGlobalRevoked(vaultId);
  return epoch;
}

}  // namespace obx::core::session
