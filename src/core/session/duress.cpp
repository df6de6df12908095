#include "core/session/duress.h"

#include "core/i18n/translator.h"
#include "core/keys/password_vault.h"
#include "core/keys/sections.h"
#include "core/keys/threshold.h"
#include "core/session/vault_removal.h"
#include "core/util/error_codes.h"

namespace obx::core::session {
namespace {

using keys::metaString;
using Json = nlohmann::json;

const char* const kDuressMetaNotFound = "Vault metadata not found.";

Bytes saltOf(const Json& meta) { return keys::saltFromHex(metaString(meta, "saltHex").value_or("")); }

Json verifierPatch(std::string_view password, ByteView salt) {
  const auto verifier = keys::encryptString(keys::derivePasswordKey(password, salt), keys::kVerifierPlaintext);
  return Json{{"verifierCiphertext", verifier.ciphertext}, {"verifierIv", verifier.iv}};
}

}  // namespace

DuressSettings duressSettingsFromMeta(const std::optional<Json>& meta) {
  DuressSettings out;
  if (!meta || !meta->is_object()) return out;
  out.enabled = meta->value("duressPinEnabled", false) == true;
  out.verifierCiphertext = metaString(*meta, "duressVerifierCiphertext").value_or("");
  out.verifierIv = metaString(*meta, "duressVerifierIv").value_or("");
  if (auto decoy = metaString(*meta, "duressDecoyVaultId"); decoy && !decoy->empty()) out.decoyVaultId = *decoy;
  return out;
}

bool isDuressPinConfigured(const DuressSettings& settings) {
  return settings.enabled && !settings.verifierCiphertext.empty() && !settings.verifierIv.empty();
}

std::optional<std::string> validateDuressPinInput(std::string_view pin, std::string_view confirmation,
                                                  std::string_view masterPassword) {
  // Characters, not bytes: a PIN of six accented letters is six characters long.
  std::size_t characters = 0;
  for (const unsigned char c : pin) characters += (c & 0xC0) != 0x80;
  if (characters < kDuressPinMinLength) return "too_short";
  if (pin != confirmation) return "mismatch";
  if (pin == masterPassword) return "same_as_master";
  return std::nullopt;
}

Error duressPinRuleError(const std::string& code) {
  if (code == "too_short") return i18n::catalogueError(code, "settings.security.duressPin.errorTooShort");
  if (code == "mismatch") return i18n::catalogueError(code, "settings.security.duressPin.errorMismatch");
  if (code == "same_as_master") return i18n::catalogueError(code, "settings.security.duressPin.errorSameAsMaster");
  return i18n::catalogueError(code, "settings.security.duressPin.errorIncorrectOldPin");
}

bool tryVerifyDuressPin(const Json& meta, std::string_view text, ByteView realSalt) noexcept {
  try {
    const DuressSettings settings = duressSettingsFromMeta(meta);
    if (!isDuressPinConfigured(settings) || text.empty()) return false;
    const keys::AesKey key = keys::derivePasswordKey(text, realSalt);
    return keys::decryptString(key, settings.verifierCiphertext, settings.verifierIv) == kDuressVerifierPlaintext;
  } catch (...) {
    return false;
  }
}

DuressUnlock DuressPin::resolveDuressUnlock(const std::string& realVaultId, const Json& meta, std::string_view pin,
                                            ByteView realSalt) {
  (void)realVaultId;
  if (!tryVerifyDuressPin(meta, pin, realSalt)) throw Error("duress_pin_mismatch", kDuressPinDidNotMatch);
  DuressUnlock out;
  const DuressSettings settings = duressSettingsFromMeta(meta);
  if (!settings.decoyVaultId || !s_.index.localVaultExists(*settings.decoyVaultId)) return out;
  const std::string& decoyId = *settings.decoyVaultId;
  const auto decoyMeta = s_.keys.meta.getVaultMeta(decoyId);
  if (!decoyMeta) return out;
  const std::string saltHex = metaString(*decoyMeta, "saltHex").value_or("");
  const Bytes salt = keys::saltFromHex(saltHex);
  keys::PasswordVaultKey opened = keys::unlockPasswordVaultKey(s_.keys, decoyId, pin, salt, *decoyMeta);
  if (!opened.passwordProven) throw Error(codes::kIncorrectPassword, keys::kIncorrectMasterPassword);
  keys::VerifyMasterPasswordOptions options;
  options.masterPassword = std::string(pin);
  options.salt = salt;
  options.allowLegacyOperationalKeyFallback = true;
  keys::verifyMasterPassword(s_.keys, decoyId, &opened.vaultKey, options);
  out.kind = DuressUnlock::Kind::Decoy;
  out.vaultId = decoyId;
  out.label = metaString(*decoyMeta, "displayName").value_or("");
  out.vaultKey = std::move(opened.vaultKey);
  out.vaultKeyMaterial = std::move(opened.vaultKeyMaterial);
  out.saltHex = saltHex;
  out.didKeys = keys::derivePasswordVaultKeyDid(pin, saltHex);
  return out;
}

std::optional<std::string> DuressPin::getValidDecoyVaultId(const std::string& vaultId) {
  const auto meta = s_.keys.meta.getVaultMeta(vaultId);
  const DuressSettings settings = duressSettingsFromMeta(meta);
  if (!settings.decoyVaultId) return std::nullopt;
  if (s_.index.localVaultExists(*settings.decoyVaultId)) return settings.decoyVaultId;
  // A reader of the vault (another tab holds it) leaves the stale link for the writer to drop.
  if (s_.writer.isWriter() && s_.writer.vault() == vaultId) {
    s_.keys.meta.updateVaultMeta(vaultId, Json{{"duressDecoyVaultId", nullptr}});
  }
  return std::nullopt;
}

Json DuressPin::verifyRealMasterPassword(const std::string& vaultId, std::string_view password) {
  const auto meta = s_.keys.meta.getVaultMeta(vaultId);
  if (!meta) throw Error(kDuressMetaNotFound);
  proveVaultMasterPassword(s_.keys, vaultId, password, *meta);
  return *meta;
}

std::string DuressPin::createDecoyVault(std::string_view pin, std::string_view name) {
  const std::string decoyId = vaults::generateRandomVaultId();
  // Marked and staged until listed: a stop or failure before leaves no half-made decoy behind.
  const vaults::CreatedVaultRecord record = s_.index.beginVaultCreation(name, decoyId);
  try {
    const Bytes salt = keys::saltFromHex(record.saltHex);
    const crypto::SecretBytes material = keys::generateVaultKeyMaterial();
    const auto wrap = keys::wrapVaultKeyMaterial(keys::deriveMasterKek(pin, salt), material.view());
    Json patch = verifierPatch(pin, salt);
    patch["wrappedVaultKeyByPasswordCiphertextB64"] = wrap.ciphertext;
    patch["wrappedVaultKeyByPasswordIvB64"] = wrap.iv;
    if (!s_.keys.meta.getVaultMeta(decoyId)) throw Error(kDecoyMetaNotFound);
    s_.keys.meta.updateVaultMeta(decoyId, patch);
    vaults::LocalVaultIndexEntry listed;
    listed.vaultKind = "password";
    s_.index.completeVaultCreation(decoyId, listed);
    try {
      s_.keys.events.vaultPasswordVerifierSet(decoyId, patch["verifierCiphertext"], patch["verifierIv"]);
    } catch (...) {
    }
  } catch (...) {
    bool listed = false;
    try {
      listed = s_.index.getLocalVaultIndexEntry(decoyId).has_value();
    } catch (...) {
    }
    if (!listed) s_.index.abandonVaultCreation(decoyId);
    throw;
  }
  return decoyId;
}

void DuressPin::setDuressPinVerifier(const std::string& vaultId, std::string_view pin, ByteView realSalt, Json extra) {
  const auto sealed = keys::encryptString(keys::derivePasswordKey(pin, realSalt), kDuressVerifierPlaintext);
  Json patch{{"duressPinEnabled", true}, {"duressVerifierCiphertext", sealed.ciphertext}, {"duressVerifierIv", sealed.iv}};
  patch.update(extra);
  s_.keys.meta.updateVaultMeta(vaultId, patch);
}

std::optional<std::string> DuressPin::setUpDuressPin(const SetUp& in) {
  s_.writer.assertWritable(in.realVaultId);
  if (auto rule = validateDuressPinInput(in.duressPin, in.confirmDuressPin, in.masterPassword)) {
    throw duressPinRuleError(*rule);
  }
  const Json meta = verifyRealMasterPassword(in.realVaultId, in.masterPassword);
  std::optional<std::string> decoyId;
  if (in.createDecoy) {
    std::string name = in.decoyDisplayName;
    const auto first = name.find_first_not_of(" \t\r\n");
    name = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of(" \t\r\n") - first + 1);
    decoyId = createDecoyVault(in.duressPin, name.empty() ? kDefaultDecoyVaultName : name);
  }
  setDuressPinVerifier(in.realVaultId, in.duressPin, saltOf(meta),
                       Json{{"duressDecoyVaultId", decoyId ? Json(*decoyId) : Json(nullptr)}});
  return decoyId;
}

void DuressPin::changeDuressPin(const Change& in) {
  s_.writer.assertWritable(in.realVaultId);
  const auto current = s_.keys.meta.getVaultMeta(in.realVaultId);
  if (!current) throw Error(kDuressMetaNotFound);
  if (!duressSettingsFromMeta(current).enabled) throw Error("duress_not_enabled", kDuressPinNotEnabled);
  if (auto rule = validateDuressPinInput(in.newDuressPin, in.confirmDuressPin, in.masterPassword)) {
    throw duressPinRuleError(*rule);
  }
  const Json meta = verifyRealMasterPassword(in.realVaultId, in.masterPassword);
  const Bytes realSalt = saltOf(meta);
  if (!tryVerifyDuressPin(meta, in.oldDuressPin, realSalt)) throw duressPinRuleError("incorrect_old_duress_pin");

  if (const auto decoyId = getValidDecoyVaultId(in.realVaultId)) {
    const auto decoyMeta = s_.keys.meta.getVaultMeta(*decoyId);
    if (!decoyMeta) throw Error(kDecoyMetaNotFound);
    const Bytes decoySalt = saltOf(*decoyMeta);
    const crypto::SecretBytes material = keys::resolvePasswordVaultKeyMaterial(in.oldDuressPin, decoySalt, *decoyMeta);
    const auto wrap = keys::wrapVaultKeyMaterial(keys::deriveMasterKek(in.newDuressPin, decoySalt), material.view());
    Json patch = verifierPatch(in.newDuressPin, decoySalt);
    patch["wrappedVaultKeyByPasswordCiphertextB64"] = wrap.ciphertext;
    patch["wrappedVaultKeyByPasswordIvB64"] = wrap.iv;
    s_.keys.meta.updateVaultMeta(*decoyId, patch);
    try {
      s_.keys.events.vaultPasswordVerifierSet(*decoyId, patch["verifierCiphertext"], patch["verifierIv"]);
    } catch (...) {
    }
  }
  setDuressPinVerifier(in.realVaultId, in.newDuressPin, realSalt);
}

void DuressPin::disableDuressPin(const std::string& realVaultId, std::string_view masterPassword) {
  s_.writer.assertWritable(realVaultId);
  if (!duressSettingsFromMeta(s_.keys.meta.getVaultMeta(realVaultId)).enabled) return;
  verifyRealMasterPassword(realVaultId, masterPassword);
  s_.keys.meta.updateVaultMeta(realVaultId, Json{{"duressPinEnabled", false},
                                                 {"duressVerifierCiphertext", nullptr},
                                                 {"duressVerifierIv", nullptr},
                                                 {"duressDecoyVaultId", nullptr}});
}

}  // namespace obx::core::session
