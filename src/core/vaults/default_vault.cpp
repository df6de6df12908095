/*
 * Creates, unlocks and protects a vault that needs no password. Each unlock follows one chain: the
 * device secret and vault id give the wrap key, that opens the key material, and the imported
 * vault key opens the DID private keys. The secret comes from the credential store or, with
 * biometric protection on, from a sealed copy in the metadata. Provisioning enters through
 * `ensureDefaultVaultProvision`, where concurrent callers share one run, then checks the index,
 * creates with a retry and hands the result to the session. Steps that move the secret write its
 * new place before clearing the old one.
 */
#include "core/vaults/default_vault.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/crypto/crypto.h"
#include "core/data/vault_sql_client.h"
#include "core/util/error.h"
#include "core/util/error_codes.h"
#include "core/vaults/storage_errors.h"

namespace obx::core::vaults {

namespace {

// The ciphertext and IV are one pair: they are written in one patch, cleared in one patch, and
// unwrapping refuses when either is empty.
constexpr const char* kWrapCiphertext = "defaultVaultWrapCiphertextB64";
constexpr const char* kWrapIv = "defaultVaultWrapIvB64";
// Decides where the device secret is looked for. When true, `getDefaultVaultDeviceSecret` refuses
// and the secret has to come through the authenticator.
constexpr const char* kBiometricEnabled = "defaultVaultBiometricEnabled";
constexpr const char* kBiometricCredentialId = "defaultVaultBiometricCredentialIdB64url";
constexpr const char* kBiometricPrfSalt = "defaultVaultBiometricPrfSaltB64";
constexpr const char* kBiometricSecretCiphertext = "defaultVaultBiometricDeviceSecretCiphertextB64";
constexpr const char* kBiometricSecretIv = "defaultVaultBiometricDeviceSecretIvB64";
constexpr const char* kBiometricNativeKeyRef = "defaultVaultBiometricNativeKeyRef";
constexpr const char* kBiometricOfferDismissedAt = "defaultVaultBiometricOfferDismissedAt";

// Counts all tries, the first included, so 2 means a single retry.
constexpr int kCreateAttempts = 2;

// A missing field, a null and a value of another type all come back as an empty string, so callers
// need only one test for "absent".
std::string metaText(const VaultMeta& meta, const char* field) {
  if (!meta.is_object() || !meta.contains(field) || !meta[field].is_string()) return {};
  return meta[field].get<std::string>();
}

// Only a JSON boolean true passes; the number 1 or the text "true" does not.
bool metaTrue(const VaultMeta& meta, const char* field) {
  return meta.is_object() && meta.contains(field) && meta[field] == true;
}


// The path of a page address ("obx://localhost/create?x" → "/create"); a bare path stays itself.
std::string_view pathOf(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const auto slash = url.find('/');
    url = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  }
  // Cuts the query and fragment. With neither present the search yields npos, and substr then
  // keeps the whole path.
  return url.substr(0, url.find_first_of("?#"));
}

// Every biometric field cleared (a null in a patch removes the field).
Json clearedBiometricFields() {
  Json patch = Json::object();
  // The offer-dismissed stamp is not in this list, so a dismissed offer stays dismissed after
  // protection is turned off or the wrap is cleared.
  for (const char* f : {kBiometricEnabled, kBiometricCredentialId, kBiometricPrfSalt, kBiometricSecretCiphertext,
                        kBiometricSecretIv, kBiometricNativeKeyRef})
    patch[f] = nullptr;
  return patch;
}

}  // namespace

bool isDefaultVaultKind(const VaultMeta& meta) { return metaText(meta, "vaultKind") == "default"; }

// The default kind alone is enough here, even when the wrap is missing; that case only surfaces as
// an error on unwrapping. A vault of another kind needs both wrap fields.
bool canUnlockWithoutPassword(const VaultMeta& meta) {
  return isDefaultVaultKind(meta) || (!metaText(meta, kWrapCiphertext).empty() && !metaText(meta, kWrapIv).empty());
}

// The kind test must come first: it is false for metadata that is not an object, so the lookups
// after it run on an object only. A null stamp counts as not dismissed.
bool shouldOfferDefaultVaultBiometric(const VaultMeta& meta) {
  return isDefaultVaultKind(meta) && !(meta.contains(kBiometricOfferDismissedAt) && !meta[kBiometricOfferDismissedAt].is_null());
}

bool isDefaultVaultBiometricEnabled(const VaultMeta& meta) { return metaTrue(meta, kBiometricEnabled); }

bool isDefaultVaultProvisionExcludedPath(std::string_view pathOrUrl) {
  const std::string_view path = pathOf(pathOrUrl);
  // The first three match exactly, while `rfind` at position 0 is a prefix test: "/restore/abc" is
  // excluded, "/restore" is not.
  return path == "/create" || path == "/link" || path == "/recover" || path.rfind("/restore/", 0) == 0;
}

// Compares names as written, without percent-decoding. For "/p?a=1&m#x" the query is "a=1&m"; "a"
// fails, then "m" matches although it has no value.
bool urlHasQueryParameter(std::string_view url, std::string_view name) {
  const auto question = url.find('?');
  if (question == std::string_view::npos) return false;
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, pair.find('=')) == name) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// Must derive its key from the same inputs as `unwrapDefaultVaultKeyMaterial`; a change on one
// side alone would leave existing wraps unopenable.
keys::EncryptedText wrapDefaultVaultKey(ByteView deviceSecret, std::string_view vaultId, ByteView material) {
  return keys::wrapVaultKeyMaterial(keys::deriveDefaultVaultWrapKey(deviceSecret, vaultId), material);
}

crypto::SecretBytes unwrapDefaultVaultKeyMaterial(std::string_view vaultId, const VaultMeta& meta,
                                                  ByteView deviceSecret) {
  const std::string ciphertext = metaText(meta, kWrapCiphertext);
  const std::string iv = metaText(meta, kWrapIv);
  // Checked before any decryption, so a vault without a wrap is told apart from a secret that does
  // not fit.
  if (ciphertext.empty() || iv.empty()) throw Error(kDefaultVaultWrapMissing);
  return keys::unwrapVaultKeyMaterial(keys::deriveDefaultVaultWrapKey(deviceSecret, vaultId), ciphertext, iv);
}

// `keyServices_` is built from `s_`, not from the moved-from parameter. This relies on `s_` being
// declared first in the class, since members are initialized in declaration order.
DefaultVaultProvisioning::DefaultVaultProvisioning(Services services)
    : s_(std::move(services)), keyServices_(s_.meta, s_.index, s_.nowMs) {}

std::optional<ProvisionedDefaultVault> DefaultVaultProvisioning::ensureDefaultVaultProvision(std::string_view pageUrl,
                                                                                             bool deferOnboarding) {
  if (isDefaultVaultProvisionExcludedPath(pageUrl)) return std::nullopt;
  std::promise<std::optional<ProvisionedDefaultVault>> promise;
  std::shared_future<std::optional<ProvisionedDefaultVault>> result;
  bool runsHere = false;
  {
    // The lock covers only joining or registering a run. Provisioning itself runs without it, so
    // later callers can pick up the future and wait. Those who join get the first caller's result,
    // and their own `deferOnboarding` and page address have no effect on it.
    std::lock_guard lock(flightMutex_);
    if (inFlight_) {
      result = *inFlight_;
    } else {
      result = promise.get_future().share();
      inFlight_ = result;
      runsHere = true;
    }
  }
  if (runsHere) {
    try {
      promise.set_value(provisionDefaultVault(pageUrl, deferOnboarding));
    } catch (...) {
      // A failure has to reach the promise too: waiting callers then see the same exception, and
      // the code below still clears the flight.
      promise.set_exception(std::current_exception());
    }
    // Cleared only after the promise is settled, so a caller arriving in between gets the finished
    // result. Results are not kept: the next call starts a new run, which returns nothing once a
    // vault exists.
    std::lock_guard lock(flightMutex_);
    inFlight_.reset();
  }
  return result.get();
}

std::optional<ProvisionedDefaultVault> DefaultVaultProvisioning::provisionDefaultVault(std::string_view pageUrl,
                                                                                       bool deferOnboarding) {
  auto& index = s_.index;
  index.refreshLocalVaultList(true);
  // Read before pruning, because pruning can empty the list.
  const bool hadEntries = !index.listLocalVaultIndex().empty();
  if (index.pruneUnreadableLocalVaultIndexEntries() > 0 && hadEntries) index.refreshLocalVaultList(true);
  if (!index.getVaultProfiles().empty()) return std::nullopt;
  // Entries that remain without a profile also stop provisioning; `createDefaultVault` would
  // refuse a non-empty index anyway.
  if (!index.listLocalVaultIndex().empty()) {
    index.refreshLocalVaultList(true);
    return std::nullopt;
  }

  // Database files without index entries: list the ones that still hold a vault. Files that cannot
  // be opened stay where they are (they may be recoverable); the new vault is made beside them.
  if (!index.listHostVaultDbIds().empty()) {
    index.healLocalVaultIndexFromHostVaultFiles();
    // Pruned again so that entries added by the healing step count as vaults only if they can be
    // read.
    index.pruneUnreadableLocalVaultIndexEntries();
    index.refreshLocalVaultList(true);
    if (!index.getVaultProfiles().empty()) return std::nullopt;
  }

  CreateDefaultVaultOptions options;
  options.onboardingGuideStatus = deferOnboarding || urlHasQueryParameter(pageUrl, "m") ? "skipped" : "pending";
  auto created = createWithRetry(options);
  // Empty means the index gained an entry after the checks above. The list is refreshed to show it
  // and no second vault is made.
  if (!created) {
    index.refreshLocalVaultList(true);
    return std::nullopt;
  }
  // Copied out first, because the next line moves the vault, keys included, into the session.
  ProvisionedDefaultVault provisioned{created->vaultId, created->displayName, created->didKeys.keyDid};
  // A refusal only empties the result; the vault just created stays listed.
  if (completeDefaultVaultUnlock(std::move(*created)) == "blocked") return std::nullopt;
  index.refreshLocalVaultList(true);
  return provisioned;
}

// Retries disk I/O errors only. If the first try fails that way, attempt 1 is below 2 and the loop
// goes on; a second failure is rethrown. Each try starts clean, as `createDefaultVault` takes back
// its partial work and generates a new DID.
std::optional<UnlockedVault> DefaultVaultProvisioning::createWithRetry(const CreateDefaultVaultOptions& options) {
  for (int attempt = 1;; ++attempt) {
    try {
      return createDefaultVault(options);
    } catch (const Error& e) {
      if (e.code() == codes::kDefaultVaultProvisionAborted) return std::nullopt;
      if (attempt >= kCreateAttempts || !isDiskIoError(e.code())) throw;
    }
  }
}

UnlockedVault DefaultVaultProvisioning::createDefaultVault(const CreateDefaultVaultOptions& options) {
  // Tested again at the point of creation, since the index may have changed after the caller
  // looked. The retry loop turns this error into an empty result.
  if (!s_.index.listLocalVaultIndex().empty())
    throw Error(codes::kDefaultVaultProvisionAborted, kDefaultVaultProvisionAborted);
  keys::VaultKeyDidKeys did = keys::generateRandomVaultKeyDid();
  // The id follows from the random DID, so a retry works under a different id from the failed try.
  const std::string vaultId = deriveVaultIdFromKeyDid(did.keyDid);
  // The entry is listed only once the database holds the wrap and the secret that opens it is
  // stored; until then a stop leaves a marked entry and a temporary file that start-up removes.
  const auto record = s_.index.beginVaultCreation(options.displayName.value_or(kDefaultVaultDisplayName), vaultId,
                                                  CreateVaultOptions{.skipOnboardingMeta = true});
  try {
    crypto::SecretBytes material = keys::generateVaultKeyMaterial();
    // Stored before the wrap is written. A stop in between leaves a secret without a wrap, not a
    // wrap that nothing can open.
    crypto::SecretBytes secret = getOrCreateDefaultVaultDeviceSecret(vaultId);
    keys::AesKey vaultKey = keys::importVaultKey(material);
    const keys::EncryptedText wrap = wrapDefaultVaultKey(secret, vaultId, material);
    // Two layers: the device secret protects the key material, and the vault key made from that
    // material protects the DID private keys. Changing where the secret is kept therefore never
    // touches these two.
    const keys::EncryptedText sign = keys::wrapPrivateKey(vaultKey, *did.signPrivateKey);
    const keys::EncryptedText agree = keys::wrapPrivateKey(vaultKey, *did.agreePrivateKey);

    Json patch = keys::buildVaultKeyDidMetaUpdate(did, {sign.ciphertext, sign.iv, agree.ciphertext, agree.iv});
    patch[kWrapCiphertext] = wrap.ciphertext;
    patch[kWrapIv] = wrap.iv;
    patch["vaultKind"] = "default";
    patch["onboardingGuideStatus"] = options.onboardingGuideStatus;
    patch["onboardingGuideUpdatedAt"] = s_.nowMs();
    // Wrap, DID keys and vault kind go in as one patch, and before the entry is completed below.
    s_.meta.updateVaultMeta(vaultId, patch);

    LocalVaultIndexEntry listed;
    listed.keyDid = did.keyDid;
    listed.vaultKind = "default";
    listed.defaultVaultBiometricEnabled = false;
    s_.index.completeVaultCreation(vaultId, listed, true);
    try {
      auto services = keyServices_.services();
      keys::syncVaultKeyDidSideEffects(services, vaultId, did);
    } catch (...) {
      // Listed and whole: the announcement of its DID does not undo the vault.
    }
    return UnlockedVault{vaultId, record.displayName, std::move(vaultKey), std::move(material), std::move(did)};
  } catch (...) {
    discardPartialVault(vaultId);
    throw;
  }
}

void DefaultVaultProvisioning::discardPartialVault(const std::string& vaultId) noexcept {
  try {
    // An entry found here ends the clean-up, so a listed vault keeps its secret. A lookup that
    // throws is treated like no entry.
    if (s_.index.getLocalVaultIndexEntry(vaultId)) return;
  } catch (...) {
  }
  s_.index.abandonVaultCreation(vaultId);
  // Uses the variant that swallows errors, so the caller rethrows the failure that stopped the
  // creation and not one from the clean-up.
  forgetDefaultVaultDeviceSecret(vaultId);
}

// For a vault under biometric protection this throws "biometric_required", raised while fetching
// the secret; such a vault opens through `unlockDefaultVaultWithBiometric`.
UnlockedVault DefaultVaultProvisioning::unlockPasswordlessDefaultVault(const std::string& vaultId) {
  const auto meta = s_.meta.getVaultMeta(vaultId);
  if (!meta || !isDefaultVaultKind(*meta)) throw Error(kNotPasswordlessDefaultVault);
  crypto::SecretBytes secret = getDefaultVaultDeviceSecret(vaultId);
  crypto::SecretBytes material = unwrapDefaultVaultKeyMaterial(vaultId, *meta, secret);
  keys::AesKey vaultKey = keys::importVaultKey(material);
  keys::VaultKeyDidKeys did = keys::unwrapVaultKeyDidPrivateKeys(vaultKey, *meta);
  return UnlockedVault{vaultId, metaText(*meta, "displayName"), std::move(vaultKey), std::move(material),
                       std::move(did)};
}

// Takes the vault by value and moves it on, so the session ends up with the keys. The label
// "webauthn" is fixed and is also passed for a vault provisioning has just made.
std::string DefaultVaultProvisioning::completeDefaultVaultUnlock(UnlockedVault vault) {
  return s_.session.unlockWithoutPassword(std::move(vault), "webauthn");
}

crypto::SecretBytes DefaultVaultProvisioning::getOrCreateDefaultVaultDeviceSecret(const std::string& vaultId) {
  // A stored secret is reused, never replaced: an existing wrap opens only with the secret it was
  // made under.
  if (auto stored = s_.secrets.get(kDefaultVaultSecretKind, vaultId)) return std::move(*stored);
  crypto::SecretBytes secret(crypto::randomBytes(kDefaultVaultDeviceSecretBytes));
  // Stored before it is returned, so if storing throws, the caller has no secret to wrap a key
  // with.
  s_.secrets.set(kDefaultVaultSecretKind, vaultId, secret);
  return secret;
}

crypto::SecretBytes DefaultVaultProvisioning::getDefaultVaultDeviceSecret(const std::string& vaultId) {
  const auto meta = s_.meta.getVaultMeta(vaultId);
  if (meta && isDefaultVaultBiometricEnabled(*meta))
    throw Error("biometric_required", kBiometricUnlockRequired);
  auto stored = s_.secrets.get(kDefaultVaultSecretKind, vaultId);
  // A missing or empty secret is an error here, unlike in the get-or-create method, because a new
  // one could not open the existing wrap.
  if (!stored || stored->empty()) throw Error(kDefaultVaultSecretUnavailable);
  return std::move(*stored);
}

void DefaultVaultProvisioning::deleteDefaultVaultDeviceSecret(const std::string& vaultId) {
  s_.secrets.remove(kDefaultVaultSecretKind, vaultId);
}

// For clean-up paths: a secret that cannot be removed is left behind without an error.
void DefaultVaultProvisioning::forgetDefaultVaultDeviceSecret(const std::string& vaultId) noexcept {
  try {
    deleteDefaultVaultDeviceSecret(vaultId);
  } catch (...) {
  }
}

// Gives the key and its material without opening the DID keys. It does not check the vault kind,
// so it also serves other vaults that carry the wrap pair. The wrap is read from the `meta` passed
// in, while the biometric check reads the stored metadata.
DefaultVaultKey DefaultVaultProvisioning::unlockDefaultVaultKey(const std::string& vaultId, const VaultMeta& meta) {
  crypto::SecretBytes secret = getDefaultVaultDeviceSecret(vaultId);
  crypto::SecretBytes material = unwrapDefaultVaultKeyMaterial(vaultId, meta, secret);
  keys::AesKey key = keys::importVaultKey(material);
  return DefaultVaultKey{std::move(key), std::move(material)};
}

// Changes metadata only. A device secret in the credential store stays until
// `deleteDefaultVaultDeviceSecret` is called.
void DefaultVaultProvisioning::clearDefaultVaultWrap(const std::string& vaultId) {
  Json patch = clearedBiometricFields();
  patch[kWrapCiphertext] = nullptr;
  patch[kWrapIv] = nullptr;
  s_.meta.updateVaultMeta(vaultId, patch);
}

void DefaultVaultProvisioning::enableDefaultVaultBiometric(const std::string& vaultId, const std::string& displayName) {
  const auto meta = s_.meta.getVaultMeta(vaultId);
  if (!meta || !isDefaultVaultKind(*meta))
    throw Error(codes::kBiometricNotAvailable, kBiometricOnlyForDefaultVaults);
  // Already protected: the plain secret is gone, and a fresh one would not open the wrap.
  if (isDefaultVaultBiometricEnabled(*meta)) return;
  // The secret must open the wrap before it leaves the credential store, or the vault would be
  // locked behind a secret that cannot open it.
  crypto::SecretBytes secret = getDefaultVaultDeviceSecret(vaultId);
  // The returned material is dropped; the call is made only because it throws when the secret does
  // not fit.
  unwrapDefaultVaultKeyMaterial(vaultId, *meta, secret);

  const std::string existing = metaText(*meta, kBiometricCredentialId);
  // An empty stored id is passed as no id, which asks for a new credential; otherwise the known
  // one is offered for reuse.
  PrfCredential credential = s_.authenticator.createOrReuseCredential(
      vaultId, displayName, existing.empty() ? std::nullopt : std::optional<std::string>(existing));
  // Only the device secret is sealed again. The key wrap stays as it is, so both ways of unlocking
  // end in the same unwrap step.
  const keys::EncryptedText sealed =
      keys::encryptBytesToBase64(keys::deriveWebauthnUnlockKey(credential.prfOutput), secret);
  s_.meta.updateVaultMeta(vaultId, Json{{kBiometricEnabled, true},
                                        {kBiometricCredentialId, credential.credentialIdB64url},
                                        {kBiometricPrfSalt, credential.prfSaltB64},
                                        {kBiometricSecretCiphertext, sealed.ciphertext},
                                        {kBiometricSecretIv, sealed.iv}});
  // Must come after the metadata update: if that update throws, the plain secret is still there
  // and the vault still opens. In the reverse order the secret could be lost from both places.
  s_.secrets.remove(kDefaultVaultSecretKind, vaultId);
  // The index holds its own copy of the biometric flag, which has to follow the metadata.
  s_.index.setLocalVaultIndexKind(vaultId, "default", true);
  s_.index.refreshLocalVaultList(true);
}

crypto::SecretBytes DefaultVaultProvisioning::releaseBiometricDeviceSecret(const VaultMeta& meta) {
  const std::string credentialId = metaText(meta, kBiometricCredentialId);
  const std::string salt = metaText(meta, kBiometricPrfSalt);
  const std::string ciphertext = metaText(meta, kBiometricSecretCiphertext);
  const std::string iv = metaText(meta, kBiometricSecretIv);
  // All four fields are needed, so a gap is reported before the authenticator is asked for
  // anything.
  if (credentialId.empty() || salt.empty() || ciphertext.empty() || iv.empty()) throw Error(kDefaultVaultSecretUnavailable);
  crypto::SecretBytes prf = s_.authenticator.getPrfOutput(credentialId, salt);
  Bytes plain = keys::decryptBytes(keys::deriveWebauthnUnlockKey(prf), ciphertext, iv);
  crypto::SecretBytes secret(plain);
  // The secret has been copied into `secret`, so the ordinary buffer is overwritten before it is
  // released.
  std::fill(plain.begin(), plain.end(), 0);
  return secret;
}

// Differs from the silent unlock only in where the secret comes from: the authenticator's output
// decrypts the sealed copy, and the usual chain follows.
UnlockedVault DefaultVaultProvisioning::unlockDefaultVaultWithBiometric(const std::string& vaultId) {
  const auto meta = s_.meta.getVaultMeta(vaultId);
  if (!meta || !isDefaultVaultKind(*meta)) throw Error(kNotPasswordlessDefaultVault);
  if (!isDefaultVaultBiometricEnabled(*meta)) throw Error(codes::kBiometricNotEnabled, kBiometricNotEnabled);
  crypto::SecretBytes secret = releaseBiometricDeviceSecret(*meta);
  crypto::SecretBytes material = unwrapDefaultVaultKeyMaterial(vaultId, *meta, secret);
  keys::AesKey vaultKey = keys::importVaultKey(material);
  keys::VaultKeyDidKeys did = keys::unwrapVaultKeyDidPrivateKeys(vaultKey, *meta);
  return UnlockedVault{vaultId, metaText(*meta, "displayName"), std::move(vaultKey), std::move(material),
                       std::move(did)};
}

void DefaultVaultProvisioning::disableDefaultVaultBiometric(const std::string& vaultId) {
  const auto meta = s_.meta.getVaultMeta(vaultId);
  if (!meta || !isDefaultVaultBiometricEnabled(*meta)) return;
  // If the authenticator fails or is cancelled, this throws before anything has changed and
  // protection stays on.
  crypto::SecretBytes secret = releaseBiometricDeviceSecret(*meta);
  // The mirror of enabling: the plain secret is back in the store before the sealed copy is
  // cleared, so at least one copy exists throughout.
  s_.secrets.set(kDefaultVaultSecretKind, vaultId, secret);
  // The store has been given the secret, so the local copy is wiped now and not held through the
  // updates below.
  secret.wipe();
  s_.meta.updateVaultMeta(vaultId, clearedBiometricFields());
  s_.index.setLocalVaultIndexKind(vaultId, "default", false);
  s_.index.refreshLocalVaultList(true);
}

// Any stamp that is not null makes `shouldOfferDefaultVaultBiometric` return false, so the time
// itself does not matter to that test.
void DefaultVaultProvisioning::dismissDefaultVaultBiometricOffer(const std::string& vaultId) {
  s_.meta.updateVaultMeta(vaultId, Json{{kBiometricOfferDismissedAt, s_.nowMs()}});
}

bool DefaultVaultProvisioning::isBiometricUnlockAvailable() { return s_.authenticator.isWebauthnPrfSupported(); }

// Stands in where no PRF authenticator exists. Enabling protection then fails here, before the
// metadata is changed or the stored secret removed.
PrfCredential UnsupportedPrfAuthenticator::createOrReuseCredential(const std::string&, const std::string&,
                                                                   const std::optional<std::string>&) {
  throw Error(codes::kPrfUnsupported, kPrfUnsupported);
}

// Reports a different code from the method above, so reading a protected secret can be told apart
// from a failed set-up.
crypto::SecretBytes UnsupportedPrfAuthenticator::getPrfOutput(const std::string&, const std::string&) {
  throw Error(codes::kBiometricUnsupported, kBiometricUnsupported);
}

}  // namespace obx::core::vaults
