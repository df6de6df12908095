/*
 * Encrypts a vault's device share under a key tied to this device, describes the result as flat
 * metadata fields, and later turns those fields back into the share. Persisting picks a method,
 * builds the whole update in memory, stores a software secret if the update carries one and then
 * writes the metadata. Release reads the same fields, derives the key again and decrypts. The two
 * halves meet in the additional data: each computes it from the vault id and two counters, so a
 * change to either side must be matched on the other.
 */
#include "core/session/device_share.h"

#include <algorithm>

#include "core/events/activity_log.h"
#include "core/keys/sections.h"
#include "core/keys/shamir.h"
#include "core/util/error.h"
#include "core/util/error_codes.h"

namespace obx::core::session {
namespace {

using keys::metaInt;
using keys::metaString;

// Empty text counts as absent.
std::optional<std::string> nonEmpty(const Json& meta, const char* field) {
  auto value = metaString(meta, field);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Seals the encoded share and returns ciphertext and IV as base64 text, ready to go into metadata.
// The encoded form is the share in plain bytes, so it is zeroed as soon as it has been sealed. The
// two returned values belong together and must be written in the same update.
keys::EncryptedText encryptShare(const keys::AesKey& key, const keys::ThresholdShare& share, ByteView aad) {
  Bytes encoded = keys::encodeThresholdShare(share);
  auto sealed = keys::encryptBytesToBase64(key, encoded, aad);
  keys::zeroize(encoded);
  return sealed;
}

// Nulls for the fields that tie a share to one particular binding. An update applies these first
// and its own fields second, so switching from PRF to software, for example, drops the old
// credential id and salt instead of leaving them beside the new key id.
Json clearedBindingFields() {
  return Json{{"deviceThresholdCredentialIdB64url", nullptr},
              {"deviceThresholdPrfSaltB64", nullptr},
              {"deviceThresholdNativeKeyRef", nullptr},
              {"deviceThresholdSoftwareWrapKeyId", nullptr}};
}

}  // namespace

std::string shareDevSoftwareWrapKeyId(std::string_view vaultId) { return "share-dev:" + std::string(vaultId); }

// Collects candidate ids without asking the store which exist, so a caller must expect some of
// them to hold nothing. With epoch 3 and the stored id "share-dev:v:3" the result is
// "share-dev:v", "share-dev:v:3", "share-dev:v:2", "share-dev:v:4": the loop runs from 2 to 4 and
// skips 3 because it was already added.
std::vector<std::string> shareDevSoftwareWrapKeyIds(std::string_view vaultId, const std::optional<Json>& meta) {
  const std::string base = shareDevSoftwareWrapKeyId(vaultId);
  std::vector<std::string> out{base};
  if (!meta) return out;
  const std::string stored = metaString(*meta, "deviceThresholdSoftwareWrapKeyId").value_or("");
  if (!stored.empty() && stored != base) out.push_back(stored);
  // A missing epoch counts as 1, which still yields the ":2" id. The clamp keeps a damaged or huge
  // value from growing the list past 4096 numbered ids, and keeps epoch + 1 from overflowing.
  const std::int64_t epoch = std::clamp<std::int64_t>(metaInt(*meta, "thresholdRotationEpoch").value_or(1), 1, 4096);
  for (std::int64_t e = 2; e <= epoch + 1; ++e) {
    std::string keyId = base + ":" + std::to_string(e);
    if (keyId != stored) out.push_back(std::move(keyId));
  }
  return out;
}
// Spelled with an underscore where the software key id has a hyphen: for vault v1 the two are
// "share_dev:v1" and "share-dev:v1".
std::string shareDevNativeKeyRef(std::string_view vaultId) { return "share_dev:" + std::string(vaultId); }

// Tests for the one degraded method, so any other text, an unknown method included, yields
// "secure".
std::string_view shareDevBindingStrength(std::string_view method) {
  return method == kShareDevSoftwareLocal ? "degraded" : "secure";
}

// Looks only at the two encrypted fields. A true result does not promise a release: the method may
// be unsupported here, or the wrap secret may be gone from the store.
bool hasDeviceThresholdShare(const Json& meta) {
  return nonEmpty(meta, "deviceThresholdShareDevCiphertextB64") && nonEmpty(meta, "deviceThresholdShareDevIvB64");
}

// Compares codes rather than messages, so a translated prompt text does not change the outcome.
// buildShareDevPersistUpdate relies on this to tell a user's refusal from a technical failure.
bool isDeviceBindingCancelledError(std::string_view code) {
  return code == codes::kBiometricCancelled || code == codes::kBiometricNotAllowed;
}

// The store and the authenticator are held by reference and must outlive this object; the services
// are held by value.
DeviceShareBindings::DeviceShareBindings(keys::KeyServices services, vaults::SilentSecretStore& secrets,
                                         vaults::PrfAuthenticator& authenticator)
    : services_(std::move(services)), secrets_(secrets), authenticator_(authenticator) {}

// A probe that throws counts as no support, which steers resolveShareDevBindingMethod to the
// software method instead of failing the caller.
bool DeviceShareBindings::isWebauthnPrfSupported() noexcept {
  try {
    return authenticator_.isWebauthnPrfSupported();
  } catch (...) {
    return false;
  }
}

std::string DeviceShareBindings::resolveShareDevBindingMethod() {
  return isWebauthnPrfSupported() ? kShareDevWebauthnPrf : kShareDevSoftwareLocal;
}

// The length is checked before a key is derived from the output. When this runs inside a release,
// the unsupported code is replaced there by the general release failure.
crypto::SecretBytes DeviceShareBindings::getWebauthnPrfOutput(const std::string& credentialIdB64url,
                                                              const std::string& saltB64) {
  crypto::SecretBytes output = authenticator_.getPrfOutput(credentialIdB64url, saltB64);
  if (output.size() != 32) throw Error(codes::kBiometricUnsupported, vaults::kBiometricUnsupported);
  return output;
}

vaults::PrfCredential DeviceShareBindings::reuseOrCreateWebauthnPrfCredential(const std::string& vaultId,
                                                                              const std::string& displayName,
                                                                              const Json& meta) {
  if (!isWebauthnPrfSupported()) throw Error(codes::kPrfUnsupported, vaults::kPrfUnsupported);
  std::optional<std::string> existing;
  // The device share's own credential id counts only while the recorded method is webauthn-prf.
  // Empty ids are treated as absent at each step, so the search moves on to the next field.
  if (metaString(meta, "deviceThresholdMethod").value_or("") == kShareDevWebauthnPrf) {
    existing = nonEmpty(meta, "deviceThresholdCredentialIdB64url");
  }
  if (!existing) existing = nonEmpty(meta, "pwShareFastUnlockWebauthnCredentialIdB64url");
  if (!existing) existing = nonEmpty(meta, "defaultVaultBiometricCredentialIdB64url");
  vaults::PrfCredential credential = authenticator_.createOrReuseCredential(vaultId, displayName, existing);
  // Without an id the metadata could not name the credential, and a later release would stop at
  // its missing-credential check. Both checks run before anything is encrypted with the output.
  if (credential.credentialIdB64url.empty())
    throw Error("credential_create_failed", "Could not create biometric credential.");
  if (credential.prfOutput.size() != 32)
    throw Error(codes::kBiometricUnsupported, vaults::kBiometricUnsupported);
  return credential;
}

// Prepares a binding without storing the secret or writing metadata itself, though the PRF path
// may prompt. Tries PRF first when it is supported and falls through to the software path on
// failure, if the options allow that. The caller must commit the returned secret and write
// metaUpdate; until then the new ciphertext is not recorded.
ShareDevPersistUpdate DeviceShareBindings::buildShareDevPersistUpdate(const std::string& vaultId,
                                                                      const keys::ThresholdShare& share,
                                                                      const ShareDevCounters& counters,
                                                                      const ShareDevPersistOptions& options) {
  const std::string method = resolveShareDevBindingMethod();
  // Refuses before any prompt is shown or secret generated.
  if (method == kShareDevSoftwareLocal && !options.allowSoftwareLocal) throw Error(kSecureBindingUnavailable);
  // The polynomial version goes into the update below, but the rotation epoch does not: release
  // takes it from the vault's thresholdRotationEpoch, or 0 when that is absent. The caller must
  // pass the epoch that will stand there, since AES-GCM rejects a share whose additional data
  // differs. With counters {1, 0} and no stored epoch, both sides use 1 and 0.
  const Bytes aad =
      keys::shareAadBytes("share_dev", "dev", {vaultId, counters.polynomialVersion, counters.rotationEpoch});
  Json common{{"deviceThresholdPolynomialVersion", counters.polynomialVersion},
              {"deviceThresholdShareDevCipherFormat", 1}};

  if (method == kShareDevWebauthnPrf) {
    try {
      const Json meta = services_.meta.getVaultMeta(vaultId).value_or(Json::object());
      const vaults::PrfCredential credential = reuseOrCreateWebauthnPrfCredential(vaultId, options.displayName, meta);
      const auto sealed = encryptShare(keys::deriveShareDevWebauthnKey(credential.prfOutput), share, aad);
      ShareDevPersistUpdate update{kShareDevWebauthnPrf, common, "", std::nullopt};
      // Order matters: the nulls go in first, so the credential id and salt set by the next update
      // survive.
      update.metaUpdate.update(clearedBindingFields());
      update.metaUpdate.update(Json{{"deviceThresholdMethod", kShareDevWebauthnPrf},
                                    {"deviceThresholdShareDevCiphertextB64", sealed.ciphertext},
                                    {"deviceThresholdShareDevIvB64", sealed.iv},
                                    {"deviceThresholdCredentialIdB64url", credential.credentialIdB64url},
                                    {"deviceThresholdPrfSaltB64", credential.prfSaltB64}});
      return update;
    } catch (const Error& e) {
      // A cancelled or refused prompt is passed on even when software is allowed, so saying no
      // never leads to the weaker binding. Other errors continue below when software is allowed.
      // Exceptions that are not Error are not caught here and leave the method.
      if (!options.allowSoftwareLocal || isDeviceBindingCancelledError(e.code())) throw;
    }
  }

  // Each build draws a new secret, so the ciphertext made here can be opened only with the secret
  // in this same update. The key is derived before the secret is moved into the update.
  crypto::SecretBytes secret = crypto::randomSecret(32);
  const std::string keyId = options.softwareWrapKeyId.value_or(shareDevSoftwareWrapKeyId(vaultId));
  const auto sealed = encryptShare(keys::deriveShareDevSoftwareKey(secret), share, aad);
  ShareDevPersistUpdate update{kShareDevSoftwareLocal, common, keyId, std::move(secret)};
  update.metaUpdate.update(clearedBindingFields());
  update.metaUpdate.update(Json{{"deviceThresholdMethod", kShareDevSoftwareLocal},
                                {"deviceThresholdShareDevCiphertextB64", sealed.ciphertext},
                                {"deviceThresholdShareDevIvB64", sealed.iv},
                                {"deviceThresholdSoftwareWrapKeyId", keyId}});
  return update;
}

// Does nothing for a PRF update or on a second call, because the pending secret is reset once
// stored. If the store throws, the secret stays in the update, neither wiped nor reset.
void DeviceShareBindings::commitShareDevPendingBindings(ShareDevPersistUpdate& update) {
  if (!update.pendingSoftwareSecret) return;
  secrets_.set(kShareDevWrapKind, update.softwareWrapKeyId, update.pendingSoftwareSecret->view());
  update.pendingSoftwareSecret->wipe();
  update.pendingSoftwareSecret.reset();
}

std::string DeviceShareBindings::persistShareDev(const std::string& vaultId, const keys::ThresholdShare& share,
                                                 const ShareDevCounters& counters,
                                                 const ShareDevPersistOptions& options) {
  ShareDevPersistUpdate update = buildShareDevPersistUpdate(vaultId, share, counters, options);
  // Must be read before the commit, which empties pendingSoftwareSecret.
  const bool storesSecret = update.pendingSoftwareSecret.has_value();
  commitShareDevPendingBindings(update);
  try {
    services_.meta.updateVaultMeta(vaultId, update.metaUpdate);
  } catch (...) {
    if (storesSecret) {
      // A failing removal is swallowed so that the caller sees the metadata error that caused the
      // rollback; the throw below rethrows that first error.
      try {
        secrets_.remove(kShareDevWrapKind, update.softwareWrapKeyId);
      } catch (...) {
      }
    }
    throw;
  }
  return update.method;
}

// Checks that a share is present, derives the key by the recorded method, decrypts, and upgrades
// format 0 on the way. Failures inside the try keep their code only for an unavailable share or an
// unknown format; everything else, such as a wrong key, a store error or a cancelled prompt,
// becomes the one general release failure.
keys::ThresholdShare DeviceShareBindings::releaseShareDevFromDevice(const std::string& vaultId, const Json& meta,
                                                                    std::optional<ByteView> webauthnPrfOutput) {
  const auto ciphertext = nonEmpty(meta, "deviceThresholdShareDevCiphertextB64");
  const auto iv = nonEmpty(meta, "deviceThresholdShareDevIvB64");
  if (!ciphertext || !iv) throw Error(codes::kDeviceShareUnavailable, kDeviceShareNotAvailable);
  // The share's own polynomial version wins over the vault-wide one, so a share from an older
  // split is still checked against the version it was sealed with. Counters that are missing
  // altogether count as 0.
  const keys::ShareAadContext context{
      vaultId,
      metaInt(meta, "deviceThresholdPolynomialVersion").value_or(metaInt(meta, "thresholdPolynomialVersion").value_or(0)),
      metaInt(meta, "thresholdRotationEpoch").value_or(0)};
  // Metadata with a ciphertext but no method is read as a software binding.
  const std::string method = metaString(meta, "deviceThresholdMethod").value_or(kShareDevSoftwareLocal);
  try {
    const auto formatField = meta.find("deviceThresholdShareDevCipherFormat");
    const int format = keys::normalizeShareCipherFormat(formatField == meta.end() ? Json(nullptr) : *formatField);
    keys::AesKey key;
    if (method == kShareDevWebauthnPrf) {
      const auto credentialId = nonEmpty(meta, "deviceThresholdCredentialIdB64url");
      const auto salt = nonEmpty(meta, "deviceThresholdPrfSaltB64");
      if (!credentialId || !salt) throw Error(codes::kDeviceShareUnavailable, kDeviceShareCredentialMissing);
      // An output the caller already holds spares the user a second prompt. The credential id and
      // salt are required in either case.
      if (webauthnPrfOutput) {
        key = keys::deriveShareDevWebauthnKey(*webauthnPrfOutput);
      } else {
        const crypto::SecretBytes output = getWebauthnPrfOutput(*credentialId, *salt);
        key = keys::deriveShareDevWebauthnKey(output);
      }
    } else if (method == kShareDevSoftwareLocal) {
      // Metadata that names no key id falls back to the default id for the vault.
      const std::string keyId =
          nonEmpty(meta, "deviceThresholdSoftwareWrapKeyId").value_or(shareDevSoftwareWrapKeyId(vaultId));
      auto secret = secrets_.get(kShareDevWrapKind, keyId);
      if (!secret || secret->empty())
        throw Error(codes::kDeviceShareUnavailable, kDeviceShareSoftwareKeyMissing);
      key = keys::deriveShareDevSoftwareKey(*secret);
    } else {
      throw Error(codes::kDeviceShareUnavailable,
                  "Device share method \"" + method + "\" is not supported on this device.");
    }
    const Bytes aad = keys::shareAadBytes("share_dev", "dev", context);
    // Only format 1 was sealed with additional data; passing it for format 0 would make the
    // decryption fail.
    Bytes plain = format == 1 ? keys::decryptBytes(key, *ciphertext, *iv, ByteView(aad))
                              : keys::decryptBytes(key, *ciphertext, *iv);
    keys::ThresholdShare share = keys::decodeThresholdShare(plain);
    keys::zeroize(plain);
    // Reseals under the same key with the additional data added. Ciphertext, IV and format change
    // in a single update, because the format decides how the other two are read.
    if (format == 0) {
      const auto sealed = encryptShare(key, share, aad);
      services_.meta.updateVaultMeta(vaultId, Json{{"deviceThresholdShareDevCiphertextB64", sealed.ciphertext},
                                                   {"deviceThresholdShareDevIvB64", sealed.iv},
                                                   {"deviceThresholdShareDevCipherFormat", 1}});
    }
    return share;
  } catch (const Error& e) {
    if (e.code() == codes::kDeviceShareUnavailable || e.code() == codes::kUnknownShareFormat) throw;
    throw Error(codes::kDeviceShareReleaseFailed, kCouldNotReleaseDeviceShare);
  } catch (...) {
    throw Error(codes::kDeviceShareReleaseFailed, kCouldNotReleaseDeviceShare);
  }
}

// Tries up to three ids, which may coincide, and guards each removal separately so that one
// failure does not stop the rest. If the metadata cannot be read, the default id and the given one
// are still tried. Call it while the metadata still exists, or the stored id is lost to it.
void DeviceShareBindings::clearShareDevExternalBindingsForVault(
    const std::string& vaultId, const std::optional<std::string>& softwareWrapKeyId) noexcept {
  std::string stored;
  try {
    if (const auto meta = services_.meta.getVaultMeta(vaultId)) {
      stored = metaString(*meta, "deviceThresholdSoftwareWrapKeyId").value_or("");
    }
  } catch (...) {
  }
  for (const std::string& keyId : {shareDevSoftwareWrapKeyId(vaultId), softwareWrapKeyId.value_or(""), stored}) {
    if (keyId.empty()) continue;
    try {
      secrets_.remove(kShareDevWrapKind, keyId);
    } catch (...) {
    }
  }
}

// Entry point through the keys interface. It passes no PRF output, so a webauthn-prf share goes to
// the authenticator for one.
keys::ThresholdShare DeviceShareBindings::releaseDeviceShare(const std::string& vaultId, const Json& meta) {
  return releaseShareDevFromDevice(vaultId, meta);
}

// Only records the event and changes no binding. With no log set it returns before reading
// metadata; a vault without metadata or sync device id is logged with an empty device id.
void DeviceShareBindings::staleReplicaDeviceReenrollRequired(const std::string& vaultId,
                                                             std::int64_t devicePolynomialVersion,
                                                             std::int64_t vaultPolynomialVersion) {
  auto* log = securityLog_;
  if (log == nullptr) return;
  std::string deviceId;
  if (auto meta = services_.meta.getVaultMeta(vaultId)) deviceId = metaString(*meta, "syncDeviceId").value_or("");
  log->recordReplicaDeviceReenrollRequired(vaultId, deviceId, static_cast<double>(devicePolynomialVersion),
                                           static_cast<double>(vaultPolynomialVersion));
}

}  // namespace obx::core::session
