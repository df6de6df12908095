// The vault session's commands for the entry screens and the shell: the session state and its
// activity ping, lock, the master-password unlock, threshold vault creation, the master-password
// change and the recovery kit that waits to be saved. Session changes reach the page as the event
// "obx-session-state".
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/i18n/translator.h"
#include "core/keys/sections.h"
#include "core/util/encoding.h"
#include "core/util/error.h"
#include "core/util/error_codes.h"
#include "core/vaults/vault_meta_store.h"

namespace obx::app {

namespace {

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
    parts.keepRecoveryKit(vaultId.value(), changed.recoveryShare, material->view());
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
    const auto meta = engine->vaultMeta().getVaultMeta(vaultId);
    return Json{{"isThresholdVault", meta.has_value() && core::vaults::isThresholdVault(*meta)}};
  });

  // Settings: the passwordless default vault gains a master password (and a recovery kit).
  table.core("session.enableDefaultVaultMasterPassword", [engine](Call& call) -> Result<Json> {
    const std::string vaultId = vaultIdArg(call);
    auto password = call.args().optionalText("masterPassword");
    if (!password) return fail(password.error());
    SessionParts& parts = engine->sessionParts();
    auto material = parts.session().getSessionVaultKeyMaterial();
    core::session::DefaultVaultMasterPasswordEnabled enabled =
        parts.thresholdVaults().enableDefaultVaultMasterPassword(parts.session(), vaultId, password.value().value_or(""));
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

  table.core("session.buildRecoveryKitBytes", [engine](Call&) -> Result<Json> {
    const PendingRecoveryKit& kit = engine->sessionParts().recoveryKitForSaving();
    return Json{{"vaultId", kit.vaultId}, {"fileName", kit.fileName}, {"kitB64", obx::util::base64Encode(kit.bytes.view())}};
  });
  table.core("session.acknowledgeRecoveryKit", [engine](Call&) -> Result<Json> {
    engine->sessionParts().acknowledgeRecoveryKit();
    return engine->sessionParts().stateJson();
  });
}

}  // namespace obx::app
