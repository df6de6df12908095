// The vault session's commands for the entry screens and the shell: the session state and its
// activity ping, lock, the master-password unlock, threshold vault creation, the master-password
// change and the recovery kit that waits to be saved. Session changes reach the page as the event
// "obx-session-state".
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "core/sync/replica_devices.h"
#include "app/link_origin.h"
#include "core/codec/message_wire.h"
#include "core/codec/universal_link.h"
#include "core/assets/health_scan.h"
#include "core/keys/enrollment.h"
#include "core/keys/password_vault.h"
#include "core/keys/recovery_kit.h"
#include "core/vaults/default_vault.h"
#include "core/i18n/translator.h"
#include "core/keys/sections.h"
#include "core/util/encoding.h"
#include "core/util/error.h"
#include "core/util/error_codes.h"
#include "core/sync/backups.h"
#include "core/events/clock_and_ids.h"
#include "core/vaults/vault_meta_store.h"

namespace obx::app {

namespace {

using core::Error;
using platform::Call;
using platform::Json;

// An authenticator failure as the screens show it: its catalogue text where one is defined.
core::Error biometricError(const core::Error& error) {
  const std::string message = error.what();
  const auto key = core::session::biometricErrorMessageKey(error.code());
  if (!key) return error;
  if (*key == "entry.biometric.reset") {
    const std::size_t cut = message.find(core::session::kFastUnlockResetSuffix);
    return core::i18n::catalogueError("biometric_reset", *key, {{"message", message.substr(0, cut)}});
  }
  return core::i18n::catalogueError(error.code(), *key);
}

std::string vaultIdArg(Call& call) {
  auto vaultId = call.args().text("vaultId");
  if (!vaultId) throw core::Error(vaultId.error());
  return vaultId.value();
}

// The backup section's bookkeeping of the vault (device-local "prefs.backup"), with its creation time.
Json backupBookkeeping(const std::optional<Json>& meta) {
  Json out = Json::object();
  if (!meta) return out;
  for (const char* field : {"createdAt", "lastBackupExportAt", "lastBackupItemCount", "lastBackupAttachmentCount",
                            "lastBackupSha256Hex", "backupRemindersEnabled", "backupReminderIntervalDays"}) {
    if (auto it = meta->find(field); it != meta->end()) out[field] = *it;
  }
  out["hasDeltaWatermark"] = meta->contains("lastReplicaExportWatermark");
  // Due and due soon are the engine's rules; the section shows this answer.
  out["reminder"] = core::sync::backupReminderState(*meta, core::events::nowMs()).toJson();
  return out;
}

// What the security and recovery settings show of a vault, read from its metadata and the session:
// identities, kinds, flags, counters and dates. Key material, wraps and ciphertexts stay here.
Json securityOverview(Engine& engine, const std::string& vaultId) {
  using core::keys::metaInt;
  using core::keys::metaString;
  SessionParts& parts = engine.sessionParts();
  const auto meta = engine.vaultMeta().getVaultMeta(vaultId);
  std::optional<std::string> keyDid;
  if (const auto* signing = parts.session().getVaultSigningKeys();
      signing != nullptr && parts.session().getActiveVaultId() == vaultId && !signing->keyDid.empty()) {
    keyDid = signing->keyDid;
  } else if (meta) {
    std::string stored = metaString(*meta, "keyDid").value_or("");
    const auto first = stored.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) keyDid = stored.substr(first, stored.find_last_not_of(" \t\r\n") - first + 1);
  }
  const bool threshold = meta && core::vaults::isThresholdVault(*meta);
  auto& fast = parts.fastUnlock();
  const bool fastSupported = fast.isPwShareFastUnlockSupported();
  const bool fastEnabled = meta && !metaString(*meta, "pwShareFastUnlockCiphertextB64").value_or("").empty();
  const auto renewal = meta ? metaInt(*meta, "pwShareFastUnlockPasswordReentryRequiredAt") : std::nullopt;
  const std::string bindingMethod = meta ? metaString(*meta, "deviceThresholdMethod").value_or("") : "";
  const std::string vaultKind = meta ? metaString(*meta, "vaultKind").value_or("") : "";
  return Json{
      {"vaultId", vaultId},
      {"hasMetadata", meta.has_value()},
      {"keyDid", keyDid ? Json(*keyDid) : Json(nullptr)},
      {"displayName", meta ? Json(metaString(*meta, "displayName").value_or("")) : Json(nullptr)},
      {"vaultKind", vaultKind.empty() ? Json(nullptr) : Json(vaultKind)},
      {"isThresholdVault", threshold},
      {"canUnlockWithoutPassword", meta.has_value() && core::vaults::canUnlockWithoutPassword(*meta)},
      {"deviceBindingMethod", bindingMethod.empty() ? Json(nullptr) : Json(bindingMethod)},
      {"defaultVaultBiometricEnabled", meta && meta->value("defaultVaultBiometricEnabled", false) == true},
      {"polynomialVersion", meta ? metaInt(*meta, "thresholdPolynomialVersion").value_or(threshold ? 1 : 0) : 0},
      {"fastUnlock",
       {{"supported", fastSupported},
        {"enabled", fastEnabled},
        {"usable", fastEnabled && meta && fast.isPwShareFastUnlockUsable(vaultId, *meta)},
        {"renewalAt", renewal ? Json(*renewal) : Json(nullptr)},
        {"days", meta ? metaInt(*meta, "pwShareFastUnlockDays").value_or(core::session::kDefaultFastUnlockDays)
                      : core::session::kDefaultFastUnlockDays}}},
      {"canWrite", engine.writer().isWriter() && engine.writer().vault() == vaultId},
      {"backup", backupBookkeeping(meta)},
  };
}

struct VaultWithPassword {
  std::string vaultId;
  std::string password;
  Json meta;
};

// The arguments of an action that needs the master password: the vault (it must have metadata)
// and a password that is not empty.
VaultWithPassword vaultWithPassword(Engine& engine, Call& call) {
  std::string vaultId = vaultIdArg(call);
  std::string password = take(call.args().optionalText("masterPassword")).value_or("");
  if (password.empty()) throw core::i18n::catalogueError("master_password_required", "common.auth.masterPasswordRequired");
  auto meta = engine.vaultMeta().getVaultMeta(vaultId);
  if (!meta) throw core::Error("vault_not_found", core::session::kFastUnlockVaultNotFound);
  return {std::move(vaultId), std::move(password), std::move(*meta)};
}

// The duress section's view: whether a PIN is set and which decoy it opens (a link to a decoy that
// is gone is dropped on the way).
Json duressView(Engine& engine, const std::string& vaultId) {
  SessionParts& parts = engine.sessionParts();
  const auto decoy = parts.duress().getValidDecoyVaultId(vaultId);
  const auto settings = core::session::duressSettingsFromMeta(engine.vaultMeta().getVaultMeta(vaultId));
  Json out{{"enabled", settings.enabled},
           {"configured", core::session::isDuressPinConfigured(settings)},
           {"decoyVaultId", decoy ? Json(*decoy) : Json(nullptr)},
           {"decoyDisplayName", nullptr}};
  if (decoy) {
    if (const auto entry = engine.vaultIndex().getLocalVaultIndexEntry(*decoy)) out["decoyDisplayName"] = entry->displayName;
  }
  return out;
}

// A kit's bytes: {kitB64} read by the page, or {path} of a file the user chose in the open dialog.
Bytes kitBytesArg(Engine& engine, const Call& call) {
  const auto path = take(call.args().optionalText("path"));
  if (path) {
    if (!engine.isPickedFile(*path)) throw Error("file_not_picked", "Only a file chosen in the open dialog can be read.");
    std::ifstream in(*path, std::ios::binary);
    if (!in) throw Error("file_unreadable", "Could not read the chosen file.");
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  try {
    return obx::util::base64Decode(take(call.args().text("kitB64")));
  } catch (const Error&) {
    throw;
  } catch (const std::exception&) {
    throw Error("invalid_recovery_kit", core::keys::kInvalidRecoveryKitFile);
  }
}

}  // namespace

void registerSessionCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  table.core("session.getSessionState", [engine](Call&) -> Result<Json> {
    return engine->sessionParts().stateJson();
  });
  table.core("session.touchActivity", [engine](Call&) -> Result<Json> {
    engine->sessionParts().session().touchActivity();
    return Json(nullptr);
  });
  table.core("session.lock", [engine](Call&) -> Result<Json> {
    engine->sessionParts().session().lock();
    return engine->sessionParts().stateJson();
  });
  table.core("session.lockOnPageHide", [engine](Call&) -> Result<Json> {
    // A new vault's recovery kit not yet acknowledged would be lost with the lock: the vault stays
    // open until the kit is saved.
    if (!engine->sessionParts().recoveryKitPending()) engine->sessionParts().session().lockOnPageHide();
    return engine->sessionParts().stateJson();
  });
  table.core("session.resolveShareDevBindingMethod", [engine](Call&) -> Result<Json> {
    const std::string method = engine->sessionParts().deviceShare().resolveShareDevBindingMethod();
    return Json{{"method", method}, {"strength", core::session::shareDevBindingStrength(method)}};
  });

  // The entry screens' ways into a session: one command each, answering with the new session state.
  table.core("session.unlockThresholdVault", [engine](Call& call) -> Result<Json> {
    auto args = call.args();
    auto vaultId = args.optionalText("vaultId");
    if (!vaultId) return fail(vaultId.error());
    auto password = args.optionalText("masterPassword");
    if (!password) return fail(password.error());
    return engine->sessionParts().unlockWithMasterPassword(vaultId.value().value_or(""), password.value().value_or(""));
  });
  table.core("session.createThresholdVaultWithPassword", [engine](Call& call) -> Result<Json> {
    auto args = call.args();
    auto displayName = args.text("displayName");
    if (!displayName) return fail(displayName.error());
    auto password = args.optionalText("masterPassword");
    if (!password) return fail(password.error());
    return engine->sessionParts().createThresholdVaultWithPassword(displayName.value(), password.value().value_or(""));
  });

  // The settings screen's change: the current password is always checked here.
  table.core("session.changeMasterPassword", [engine](Call& call) -> Result<Json> {
    auto args = call.args();
    auto vaultId = args.text("vaultId");
    if (!vaultId) return fail(vaultId.error());
    auto newPassword = args.optionalText("newPassword");
    if (!newPassword) return fail(newPassword.error());
    auto currentPassword = args.optionalText("currentPassword");
    if (!currentPassword) return fail(currentPassword.error());
    if (newPassword.value().value_or("").empty()) {
      throw core::i18n::catalogueError("master_password_required", "common.auth.masterPasswordRequired");
    }
    SessionParts& parts = engine->sessionParts();
    auto material = parts.session().getSessionVaultKeyMaterial();
    core::session::MasterPasswordChanged changed = parts.thresholdVaults().changeMasterPassword(
        parts.session(), {vaultId.value(), *newPassword.value(), currentPassword.value(), false});
    parts.keepRecoveryKit(vaultId.value(), changed.recoveryShare, material->view(), true);
    core::keys::zeroize(changed.recoveryShare);
    return Json{{"polynomialVersion", changed.polynomialVersion},
                {"rotationEpoch", changed.rotationEpoch},
                {"k", changed.k},
                {"n", changed.n},
                {"hadBiometricFastUnlock", changed.hadBiometricFastUnlock},
                {"legacyPlanNeedsReview", changed.legacyPlanNeedsReview},
                {"recoveryKitPending", true}};
  });

  // What the settings screens need to know about a vault, as flags only: the metadata itself holds
  // wrapped keys and never goes to the page. A vault without metadata has no flags set.
  table.core("session.getVaultFlags", [engine](Call& call) -> Result<Json> {
    const std::string vaultId = vaultIdArg(call);
    engine->requireListedVault(vaultId);
    const auto meta = engine->vaultMeta().getVaultMeta(vaultId);
    return Json{{"isThresholdVault", meta.has_value() && core::vaults::isThresholdVault(*meta)},
                {"hasDeviceShare", meta.has_value() && core::session::hasDeviceThresholdShare(*meta)}};
  });

  // Settings: the passwordless default vault gains a master password (and a recovery kit).
  table.core("session.enableDefaultVaultMasterPassword", [engine](Call& call) -> Result<Json> {
    const std::string vaultId = vaultIdArg(call);
    auto password = call.args().optionalText("masterPassword");
    if (!password) return fail(password.error());
    // The dialog's second entry, when given, must repeat the first before anything is touched.
    auto confirmation = call.args().optionalText("confirmPassword");
    if (!confirmation) return fail(confirmation.error());
    if (!password.value().value_or("").empty() && confirmation.value() &&
        *confirmation.value() != *password.value()) {
      throw core::i18n::catalogueError("password_mismatch", "entry.create.passwordMismatch");
    }
    SessionParts& parts = engine->sessionParts();
    auto material = parts.session().getSessionVaultKeyMaterial();
    core::session::DefaultVaultMasterPasswordEnabled enabled =
        parts.thresholdVaults().enableDefaultVaultMasterPassword(parts.session(), vaultId, password.value().value_or(""));
    parts.session().markUnlockedWithPassword();
    if (material) parts.keepRecoveryKit(vaultId, enabled.recoveryShare, material->view());
    core::keys::zeroize(enabled.recoveryShare);
    return Json{{"polynomialVersion", enabled.polynomialVersion},
                {"rotationEpoch", enabled.rotationEpoch},
                {"k", enabled.k},
                {"n", enabled.n},
                {"keyDid", enabled.keyDid},
                {"recoveryKitPending", parts.recoveryKitPending()}};
  });

  // Fast unlock of the password share (needs a platform authenticator with PRF; not on this desktop).
  table.core("session.isPwShareFastUnlockSupported", [engine](Call&) -> Result<Json> {
    return Json(engine->sessionParts().fastUnlock().isPwShareFastUnlockSupported());
  });
  table.core("session.isPwShareFastUnlockUsable", [engine](Call& call) -> Result<Json> {
    const std::string vaultId = vaultIdArg(call);
    const auto meta = engine->vaultMeta().getVaultMeta(vaultId);
    return Json(meta.has_value() && engine->sessionParts().fastUnlock().isPwShareFastUnlockUsable(vaultId, *meta));
  });
  table.core("session.enrollPwShareFastUnlock", [engine](Call& call) -> Result<Json> {
    const std::string vaultId = vaultIdArg(call);
    auto password = call.args().text("masterPassword");
    if (!password) return fail(password.error());
    SessionParts& parts = engine->sessionParts();
    try {
      parts.fastUnlock().enrollPwShareFastUnlock(vaultId, parts.session().getDisplayName().value_or(""), password.value());
    } catch (const core::Error& e) {
      throw biometricError(e);
    }
    return Json(nullptr);
  });
  table.core("session.disablePwShareFastUnlock", [engine](Call& call) -> Result<Json> {
    engine->sessionParts().fastUnlock().disablePwShareFastUnlock(vaultIdArg(call));
    return Json(nullptr);
  });
  table.core("session.unlockWithPwShareFastUnlock", [engine](Call& call) -> Result<Json> {
    const std::string vaultId = vaultIdArg(call);
    try {
      return engine->sessionParts().unlockWithPwShareFastUnlock(vaultId);
    } catch (const core::Error& e) {
      throw biometricError(e);
    }
  });

  // The vault health rule for a new master password; the screen warns and asks for an override.
  table.core("session.isWeakPassword", [engine](Call& call) -> Result<Json> {
    auto password = call.args().optionalText("password");
    if (!password) return fail(password.error());
    return Json(core::assets::isWeakPassword(password.value().value_or("")));
  });
  // The backup reminder's two settings; an interval other than 7, 14, 30 or 90 days is ignored.
  addCoreCommand(table, "session.setBackupReminderPrefs", [engine](Call& call) -> Json {
    const std::string vaultId = vaultIdArg(call);
    engine->writer().assertWritable(vaultId);
    Json patch = Json::object();
    if (const auto enabled = take(call.args().optionalAny("enabled")); enabled && enabled->is_boolean()) {
      patch["backupRemindersEnabled"] = *enabled;
    }
    if (const auto days = take(call.args().optionalAny("intervalDays")); days && days->is_number_integer()) {
      const auto& allowed = core::vaults::kBackupReminderIntervalDays;
      if (std::find(allowed.begin(), allowed.end(), days->get<int>()) != allowed.end()) {
        patch["backupReminderIntervalDays"] = *days;
      }
    }
    if (!patch.empty()) engine->vaultMeta().updateVaultMeta(vaultId, patch);
    engine->rescheduleBackupReminder(vaultId);
    return backupBookkeeping(engine->vaultMeta().getVaultMeta(vaultId));
  });
  table.core("session.getSecurityOverview", [engine](Call& call) -> Result<Json> {
    const std::string vaultId = vaultIdArg(call);
    engine->requireListedVault(vaultId);
    return securityOverview(*engine, vaultId);
  });

  // One action of the settings: the master password is checked against the verifier, then fast
  // unlock is revoked on every device. A wrong password leaves the epoch as it was.
  addCoreCommand(table, "session.revokeFastUnlockEverywhere", [engine](Call& call) -> Json {
    const auto [vaultId, password, meta] = vaultWithPassword(*engine, call);
    SessionParts& parts = engine->sessionParts();
    const Bytes salt = core::keys::saltFromHex(core::keys::metaString(meta, "saltHex").value_or(""));
    if (!core::keys::checkMasterPassword(parts.keyServices(), vaultId, password, salt)) {
      throw core::i18n::catalogueError(codes::kIncorrectPassword, "common.auth.incorrectPassword");
    }
    const std::int64_t epoch = parts.fastUnlock().revokeFastUnlockEverywhere(parts.session(), vaultId);
    return Json{{"revocationEpoch", epoch}};
  });

  // The kit of the vault's current split, rebuilt from the master password and this device's share.
  addCoreCommand(table, "session.exportRecoveryKit", [engine](Call& call) -> Json {
    const auto [vaultId, password, meta] = vaultWithPassword(*engine, call);
    SessionParts& parts = engine->sessionParts();
    Bytes kit;
    try {
      kit = core::keys::buildRecoveryKitFromPassword(parts.keyServices(), parts.deviceShare(), vaultId, password);
    } catch (const core::Error& e) {
      if (auto shown = core::session::unlockFailureForUser(e)) throw *shown;
      throw;
    }
    Json out{{"vaultId", vaultId},
             {"fileName", core::keys::recoveryKitDownloadFilename(core::keys::metaString(meta, "displayName").value_or(""))},
             {"kitB64", obx::util::base64Encode(kit)}};
    core::keys::zeroize(kit);
    return out;
  });

  // The duress PIN's settings: the view (which also drops a link to a decoy that is gone) and the
  // three operations, each answering the new view.
  table.core("session.getDuressPinSettings", [engine](Call& call) -> Result<Json> {
    const std::string vaultId = vaultIdArg(call);
    engine->requireListedVault(vaultId);
    return duressView(*engine, vaultId);
  });
  addCoreCommand(table, "session.setUpDuressPin", [engine](Call& call) -> Json {
    auto args = call.args();
    core::session::DuressPin::SetUp input;
    input.realVaultId = vaultIdArg(call);
    input.masterPassword = take(args.optionalText("masterPassword")).value_or("");
    input.duressPin = take(args.optionalText("duressPin")).value_or("");
    input.confirmDuressPin = take(args.optionalText("confirmDuressPin")).value_or("");
    const auto createDecoy = take(args.optionalAny("createDecoy"));
    input.createDecoy = createDecoy && *createDecoy == true;
    input.decoyDisplayName = take(args.optionalText("decoyDisplayName")).value_or("");
    engine->sessionParts().duress().setUpDuressPin(input);
    return duressView(*engine, input.realVaultId);
  });
  addCoreCommand(table, "session.changeDuressPin", [engine](Call& call) -> Json {
    auto args = call.args();
    core::session::DuressPin::Change input;
    input.realVaultId = vaultIdArg(call);
    input.masterPassword = take(args.optionalText("masterPassword")).value_or("");
    input.oldDuressPin = take(args.optionalText("oldDuressPin")).value_or("");
    input.newDuressPin = take(args.optionalText("newDuressPin")).value_or("");
    input.confirmDuressPin = take(args.optionalText("confirmDuressPin")).value_or("");
    engine->sessionParts().duress().changeDuressPin(input);
    return duressView(*engine, input.realVaultId);
  });
  addCoreCommand(table, "session.disableDuressPin", [engine](Call& call) -> Json {
    const std::string vaultId = vaultIdArg(call);
    engine->sessionParts().duress().disableDuressPin(vaultId,
                                                     take(call.args().optionalText("masterPassword")).value_or(""));
    return duressView(*engine, vaultId);
  });

  // What a kit file says of itself, read by the engine's kit reader (for the recovery screens):
  // the share's index and the vault it belongs to; the share itself stays here.
  addCoreCommand(table, "session.inspectRecoveryKit", [](Call& call) -> Json {
    const std::string text = take(call.args().text("kitB64"));
    Bytes bytes = obx::util::base64Decode(text);
    core::keys::RecoveryKit kit = core::keys::parseRecoveryKitBytes(bytes);
    core::keys::zeroize(bytes);
    Json out{{"recoveryShareIndex", kit.recoveryShare.index},
             {"displayName", kit.enrollmentMeta.identity.displayName},
             {"keyDid", kit.enrollmentMeta.did.keyDid ? Json(*kit.enrollmentMeta.did.keyDid) : Json(nullptr)},
             {"polynomialVersion", kit.enrollmentMeta.threshold.polynomialVersion}};
    core::keys::zeroize(kit.recoveryShare);
    return out;
  });

  // Linking this device: a recovery kit ({kitB64} read by the page, or {path} of a file chosen in
  // the open dialog) or a setup link ({link}), with {masterPassword, displayName}.
  addCoreCommand(table, "session.enrollThresholdReplicaFromRecoveryKitFile", [engine](Call& call) -> Json {
    Bytes bytes = kitBytesArg(*engine, call);
    const std::string password = take(call.args().text("masterPassword"));
    const std::string displayName = take(call.args().text("displayName"));
    try {
      Json out = engine->sessionParts().enrollReplicaFromKitFile(bytes, password, displayName);
      core::keys::zeroize(bytes);
      return out;
    } catch (...) {
      core::keys::zeroize(bytes);
      throw;
    }
  });
  addCoreCommand(table, "session.enrollThresholdReplicaFromSetupLink", [engine](Call& call) -> Json {
    const std::string link = take(call.args().text("link"));
    const std::string password = take(call.args().text("masterPassword"));
    const std::string displayName = take(call.args().text("displayName"));
    const auto scanned = core::codec::classifyScannedPayload(link);
    const core::codec::ReplicaEnrollPayload* enroll =
        scanned.envelope ? core::codec::replicaEnrollFromPayload(scanned.envelope->action, scanned.envelope->payload)
                         : nullptr;
    if (scanned.kind != core::codec::ScannedPayloadKind::VaultReplicaEnroll || enroll == nullptr ||
        enroll->cbfBoxBytes.empty())
      throw Error("invalid_setup_code", "Replica enroll is missing CbfBox bytes.");
    std::optional<std::int64_t> expiresAt;
    if (scanned.envelope->expiresAt) expiresAt = static_cast<std::int64_t>(*scanned.envelope->expiresAt);
    return engine->sessionParts().enrollReplicaFromSetupCode(enroll->cbfBoxBytes, expiresAt, password, displayName);
  });
  // An older password vault from its hand-off link, as "links.classifyScannedPayload" read it:
  // {keyDid, saltHex, displayName, syncEnabled, masterPassword, expiresAt?}. No key material travels:
  // the Key DID must be the one the password derives with the salt.
  addCoreCommand(table, "session.unlockVaultFromReplicaHandoff", [engine](Call& call) -> Json {
    auto args = call.args();
    core::session::ReplicaHandoff handoff;
    handoff.keyDid = take(args.text("keyDid"));
    handoff.saltHex = take(args.text("saltHex"));
    handoff.displayName = take(args.text("displayName"));
    handoff.syncEnabled = take(args.boolean("syncEnabled"));
    handoff.masterPassword = take(args.optionalText("masterPassword")).value_or("");
    if (const auto expiresAt = take(args.optionalU64("expiresAt")))
      handoff.expiresAt = static_cast<std::int64_t>(std::min<std::uint64_t>(*expiresAt, std::numeric_limits<std::int64_t>::max()));
    return engine->sessionParts().unlockFromReplicaHandoff(handoff);
  });
  // Enrolment from a setup code kept from an earlier link ({cbfBoxBytesB64, expiresAt?, masterPassword,
  // displayName}): the same as from the link itself.
  addCoreCommand(table, "session.enrollThresholdReplicaFromSetupCode", [engine](Call& call) -> Json {
    auto args = call.args();
    Bytes box;
    try {
      box = obx::util::base64Decode(take(args.text("cbfBoxBytesB64")));
    } catch (const Error&) {
      throw;
    } catch (const std::exception&) {
      throw Error("invalid_setup_code", "Replica enroll is missing CbfBox bytes.");
    }
    if (box.empty()) throw Error("invalid_setup_code", "Replica enroll is missing CbfBox bytes.");
    std::optional<std::int64_t> expiresAt;
    if (const auto at = take(args.optionalU64("expiresAt")))
      expiresAt = static_cast<std::int64_t>(std::min<std::uint64_t>(*at, std::numeric_limits<std::int64_t>::max()));
    const std::string password = take(args.text("masterPassword"));
    const std::string displayName = take(args.text("displayName"));
    try {
      Json out = engine->sessionParts().enrollReplicaFromSetupCode(box, expiresAt, password, displayName);
      core::keys::zeroize(box);
      return out;
    } catch (...) {
      core::keys::zeroize(box);
      throw;
    }
  });
  // The enrolment sheet: {masterPassword, origin?} -> {link}, the unlocked threshold vault's enrolment link
  // (its sealed box carries the recovery share rebuilt from the password and this device's share).
  addCoreCommand(table, "session.buildReplicaEnrollLink", [engine](Call& call) -> Json {
    const std::string password = take(call.args().text("masterPassword"));
    const std::string origin = linkOriginArg(call);
    const std::string vaultId = requireUnlockedVault(*engine);
    if (!vaultWritable(*engine, vaultId)) throw Error("vault_read_only", "This window cannot change the vault.");
    auto& parts = engine->sessionParts();
    return Json{{"link", core::sync::buildReplicaEnrollDeepLink(parts.keyServices(), parts.deviceShare(), vaultId,
                                                                 password, origin, core::events::nowMs())}};
  });
  // The /recover screen: {vaultId, kitB64 | path, newPassword}.
  addCoreCommand(table, "session.resetMasterPasswordWithDeviceAndKit", [engine](Call& call) -> Json {
    const std::string vaultId = take(call.args().text("vaultId"));
    engine->requireListedVault(vaultId);
    Bytes bytes = kitBytesArg(*engine, call);
    const std::string password = take(call.args().text("newPassword"));
    try {
      Json out = engine->sessionParts().resetMasterPasswordWithKit(vaultId, bytes, password);
      core::keys::zeroize(bytes);
      return out;
    } catch (...) {
      core::keys::zeroize(bytes);
      throw;
    }
  });

  table.core("session.buildRecoveryKitBytes", [engine](Call&) -> Result<Json> {
    const PendingRecoveryKit& kit = engine->sessionParts().recoveryKitForSaving();
    return Json{{"vaultId", kit.vaultId},
                {"fileName", kit.fileName},
                {"kitB64", obx::util::base64Encode(kit.bytes.view())},
                {"replacesEarlierKit", kit.replacesEarlierKit}};
  });
  table.core("session.acknowledgeRecoveryKit", [engine](Call&) -> Result<Json> {
    engine->sessionParts().acknowledgeRecoveryKit();
    return engine->sessionParts().stateJson();
  });
}

}  // namespace obx::app
