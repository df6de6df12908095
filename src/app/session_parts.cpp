/*
 * Builds the pieces a vault session needs over one set of shared services and runs the entry flows
 * that end in an open session. A flow gets the vault key from a core helper, and either that
 * helper or the code here hands it to the session; the answer then carries stateJson(), read after
 * the opening. A flow that makes a new recovery share passes it to keepRecoveryKit, which holds
 * one pending kit until it is acknowledged or replaced. The host's secret store, which reports
 * failure in its results, is adapted here to an interface that throws, and one-shot timers are run
 * on a strand.
 */
#include "app/session_parts.h"

#include "core/util/error_codes.h"

#include "core/keys/enrollment.h"
#include "core/keys/password_vault.h"
#include "core/keys/recovery_kit.h"
#include "core/keys/sections.h"
#include "core/keys/vault_did.h"
#include "core/i18n/translator.h"
#include "core/util/error.h"

namespace obx::app {

namespace {

using core::Error;

// A failed result leaves as an exception with its code and text kept; a success returns quietly,
// so the caller may read the value straight after.
void orThrow(const Result<nlohmann::json>& result) {
  if (!result.ok()) throw Error(result.errorCode(), result.error());
}

}  // namespace

// The device secrets work on *store_, so the store must not be null and store_ has to stay
// declared before secrets_. Holding the shared pointer keeps the store alive as long as they use
// it.
HostSilentSecrets::HostSilentSecrets(std::shared_ptr<host::SecretStore> store, std::string identifier,
                                     std::filesystem::path dataDir)
    : store_(std::move(store)), secrets_(*store_, std::move(identifier), std::move(dataDir)) {}

std::optional<core::crypto::SecretBytes> HostSilentSecrets::get(const std::string& kind, const std::string& vaultId) {
  auto answer = secrets_.get(kind, vaultId);
  orThrow(answer);
  // Failure has already thrown above, so an answer without text here means that no secret is
  // stored, and the caller gets nullopt.
  const auto& text = answer.value()["secretB64"];
  if (!text.is_string()) return std::nullopt;
  // Text that does not decode is an error and not nullopt, so a damaged entry is never taken for
  // an absent one.
  auto bytes = host::decodeCanonicalBase64(text.get<std::string>());
  if (!bytes.ok()) throw Error(bytes.error());
  core::crypto::SecretBytes secret(ByteView(bytes.value()));
  // Wiped only after the secret has taken its bytes from this plain buffer; the other way round it
  // would hold zeros.
  core::keys::zeroize(bytes.value());
  return secret;
}

void HostSilentSecrets::set(const std::string& kind, const std::string& vaultId, ByteView secret) {
  std::string text = core::keys::bytesToBase64(secret);
  auto answer = secrets_.set(kind, vaultId, text);
  // The encoded text is wiped before the answer is checked, because orThrow may leave the function
  // and skip whatever follows.
  core::keys::zeroize(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  orThrow(answer);
}

void HostSilentSecrets::remove(const std::string& kind, const std::string& vaultId) {
  orThrow(secrets_.remove(kind, vaultId));
}

void HostSilentSecrets::removeAll() { orThrow(secrets_.removeAll()); }

// Cancelling cannot call back a handler whose wait has already completed and is only queued.
// Emptying the map stops that one, since a handler runs its callback only if it still finds its
// handle there.
StrandTimers::~StrandTimers() {
  for (auto& [handle, timer] : *pending_) timer->cancel();
  pending_->clear();
}

core::session::TimerService::Handle StrandTimers::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
  // Handles count up from 1, so a late cancel for a timer that has fired finds nothing instead of
  // stopping a newer one.
  const Handle handle = next_++;
  // The timer takes the strand as its executor, which is what makes the handler below run there.
  auto timer = std::make_shared<platform::asio::steady_timer>(strand_, delay);
  (*pending_)[handle] = timer;
  // A weak pointer lets a handler that outlives this object notice that the map is gone, where a
  // strong one would keep the map alive.
  std::weak_ptr<Pending> pending = pending_;
  timer->async_wait([pending, handle, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (ec) return;
    const auto live = pending.lock();
    if (!live) return;
    const auto it = live->find(handle);
    if (it == live->end()) return;
    // The entry goes before the callback runs, so the callback may schedule or cancel timers, even
    // under its own handle, without disturbing an iterator in use.
    live->erase(it);
    fn();
  });
  return handle;
}

// An unknown or fired handle is ignored. Both steps are needed: if timer 7 has expired and its
// handler is queued, cancel() comes too late, but with the entry erased the handler finds no 7 and
// returns.
void StrandTimers::cancel(Handle handle) {
  const auto it = pending_->find(handle);
  if (it == pending_->end()) return;
  it->second->cancel();
  pending_->erase(it);
}

// Members are built in the order the class declares them, and later ones take references to
// earlier ones: deviceShare_ needs keys_, secrets_ and authenticator_. Reordering the declarations
// would hand out references to unbuilt objects. The services passed by reference must outlive this
// object, and s.secrets must not be null.
SessionParts::SessionParts(Services s)
    : session_(timers_, s.writer),
      port_(session_),
      keyServices_(s.meta, s.index, s.nowMs),
      keys_(keyServices_.services()),
      secrets_(std::move(s.secrets)),
      deviceShare_(keys_, *secrets_, authenticator_),
      thresholdVaults_({keys_, s.index, s.sql, deviceShare_, &s.securityLog, {}, {}}),
      passwordUnlock_{keys_, s.index, deviceShare_, &s.securityLog},
      fastUnlock_(keys_, deviceShare_, authenticator_, &s.securityLog, s.writer),
      duress_({keys_, s.index, s.writer}),
      replicaEnrollment_({keys_, s.meta, s.index, deviceShare_, session_, {}}),
      index_(s.index),
      securityLog_(s.securityLog) {
  // Linked here because duress_ is declared after passwordUnlock_ and does not exist yet when that
  // one is built.
  passwordUnlock_.duress = &duress_;
  session_.setSecurityLog(&s.securityLog);
  deviceShare_.setSecurityLog(&s.securityLog);
  // The session gets a callback so that it can check a password without knowing the key services.
  // A vault without metadata answers false and does not throw.
  session_.setMasterPasswordCheck([this](const std::string& vaultId, std::string_view passphrase) {
    const auto meta = keys_.meta.getVaultMeta(vaultId);
    if (!meta) return false;
    const Bytes salt = core::keys::saltFromHex(core::keys::metaString(*meta, "saltHex").value_or(""));
    return core::keys::checkMasterPassword(keys_, vaultId, passphrase, salt);
  });
}

namespace {

// May throw, which keepRecoveryKit relies on catching. The share field of the result stays empty,
// since the finished kit bytes already contain the share.
PendingRecoveryKit buildKit(core::keys::KeyServices& keys, const std::string& vaultId,
                            const core::keys::ThresholdShare& share, ByteView material) {
  const core::keys::EnrollmentMeta enrollment = core::keys::buildEnrollmentMetaFromVault(keys, vaultId);
  Bytes kit = core::keys::buildRecoveryKitBytes({share, enrollment, material, std::nullopt}, keys.nowMs());
  const auto meta = keys.meta.getVaultMeta(vaultId);
  const std::string displayName = meta ? core::keys::metaString(*meta, "displayName").value_or("") : "";
  PendingRecoveryKit out{vaultId, core::keys::recoveryKitDownloadFilename(displayName),
                         core::crypto::SecretBytes(ByteView(kit)), {}};
  core::keys::zeroize(kit);
  return out;
}

}  // namespace

// Called when the vault already exists or its password has already changed, so an exception here
// would lose the only copy of the new share. The share passed in must not be the pending kit's
// own, because that one is wiped first.
void SessionParts::keepRecoveryKit(const std::string& vaultId, const core::keys::ThresholdShare& share,
                                   ByteView material, bool replacesEarlierKit) noexcept {
  acknowledgeRecoveryKit();
  try {
    pendingKit_ = buildKit(keys_, vaultId, share, material);
  } catch (...) {
    // Empty bytes mark a kit still to be built, which recoveryKitForSaving looks for. The share is
    // copied because callers wipe theirs as soon as this returns.
    pendingKit_ = PendingRecoveryKit{vaultId, "", {}, core::keys::ThresholdShare{share.index, share.data}};
  }
  pendingKit_->replacesEarlierKit = replacesEarlierKit;
}

// The reference points into the pending kit and is good only until that is acknowledged or
// replaced. A kit built here is stored, so a second call returns it without needing the vault
// unlocked.
const PendingRecoveryKit& SessionParts::recoveryKitForSaving() {
  if (!pendingKit_) throw Error("no_recovery_kit", "No recovery kit is waiting to be saved.");
  if (pendingKit_->bytes.empty()) {
    auto material = session_.getSessionVaultKeyMaterial();
    // Key material of another open vault would not belong to this share, so the active vault must
    // be the one the kit was kept for.
    if (!material || session_.getActiveVaultId() != pendingKit_->vaultId) {
      throw Error("vault_locked", "Unlock the vault to save its recovery kit.");
    }
    PendingRecoveryKit built = buildKit(keys_, pendingKit_->vaultId, pendingKit_->share, material->view());
    built.replacesEarlierKit = pendingKit_->replacesEarlierKit;
    // Wiped only once the build has succeeded; if buildKit throws, the share is still there for
    // the next attempt.
    core::keys::zeroize(pendingKit_->share);
    pendingKit_ = std::move(built);
  }
  return *pendingKit_;
}

// Harmless when nothing is pending. The share is wiped by hand before the reset, which would
// merely destroy it.
void SessionParts::acknowledgeRecoveryKit() {
  if (pendingKit_) core::keys::zeroize(pendingKit_->share);
  pendingKit_.reset();
}

nlohmann::json SessionParts::stateJson() const {
  const core::session::SessionState state = session_.state();
  return nlohmann::json{{"unlocked", state.unlocked},
                        {"vaultId", state.vaultId ? nlohmann::json(*state.vaultId) : nlohmann::json(nullptr)},
                        {"displayName", state.displayName ? nlohmann::json(*state.displayName) : nlohmann::json(nullptr)},
                        {"autoLockWarningVisible", state.autoLockWarningVisible},
                        {"autoLockWarningSeconds", state.autoLockWarningSeconds},
                        {"recoveryKitPending", recoveryKitPending()}};
}

nlohmann::json SessionParts::unlockWithMasterPassword(const std::string& vaultId, const std::string& masterPassword) {
  const auto unlocked = core::session::unlockWithMasterPassword(passwordUnlock_, session_, vaultId, masterPassword);
  return nlohmann::json{
      {"vaultId", unlocked.vaultId}, {"displayName", unlocked.displayName}, {"role", unlocked.role}, {"session", stateJson()}};
}

nlohmann::json SessionParts::createThresholdVaultWithPassword(const std::string& displayName,
                                                              const std::string& masterPassword) {
  core::session::ThresholdVaultCreated created =
      thresholdVaults_.createThresholdVaultWithPassword(displayName, masterPassword);
  // The kit is kept before the session opens, so a failure in openSession still leaves the new
  // vault's recovery kit to be saved.
  keepRecoveryKit(created.vaultId, created.recoveryShare, created.vaultKeyMaterial.view());
  core::keys::zeroize(created.recoveryShare);
  index_.refreshVaultProfiles();

  core::session::SessionUnlock unlock;
  unlock.vaultKey = std::move(created.vaultKey);
  unlock.vaultId = created.vaultId;
  unlock.displayName = created.displayName;
  unlock.vaultKeyMaterial = created.vaultKeyMaterial.view();
  // Copied now, because the next statement moves the keys away and the answer still needs the
  // identifier.
  const std::string keyDid = created.didKeys.keyDid;
  unlock.signingKeys = std::move(created.didKeys);
  const std::string role = session_.openSession(std::move(unlock), "password");
  return nlohmann::json{{"vaultId", created.vaultId},
                        {"displayName", created.displayName},
                        {"saltHex", created.saltHex},
                        {"keyDid", keyDid},
                        {"deviceBindingMethod", created.deviceBindingMethod},
                        {"deviceBindingStrength", core::session::shareDevBindingStrength(created.deviceBindingMethod)},
                        {"polynomialVersion", created.polynomialVersion},
                        {"rotationEpoch", created.rotationEpoch},
                        {"k", created.k},
                        {"n", created.n},
                        {"role", role},
                        {"session", stateJson()}};
}

nlohmann::json SessionParts::enrollReplicaFromKitFile(ByteView fileBytes, const std::string& masterPassword,
                                                      const std::string& displayName) {
  const auto enrolled = replicaEnrollment_.enrollThresholdReplicaFromRecoveryKitFile(fileBytes, masterPassword, displayName);
  index_.refreshVaultProfiles();
  return nlohmann::json{{"vaultId", enrolled.vaultId},       {"displayName", enrolled.displayName},
                        {"isNewReplica", enrolled.isNewReplica}, {"role", enrolled.role},
                        {"session", stateJson()}};
}

nlohmann::json SessionParts::enrollReplicaFromSetupCode(ByteView cbfBoxBytes, std::optional<std::int64_t> expiresAt,
                                                        const std::string& masterPassword,
                                                        const std::string& displayName) {
  auto bundle = core::session::ReplicaEnrollment::replicaEnrollToBundle(cbfBoxBytes, masterPassword, displayName, expiresAt);
  const auto enrolled = replicaEnrollment_.enrollThresholdReplicaFromBundle(bundle);
  index_.refreshVaultProfiles();
  return nlohmann::json{{"vaultId", enrolled.vaultId},       {"displayName", enrolled.displayName},
                        {"isNewReplica", enrolled.isNewReplica}, {"role", enrolled.role},
                        {"session", stateJson()}};
}

nlohmann::json SessionParts::unlockFromReplicaHandoff(core::session::ReplicaHandoff& handoff) {
  std::optional<core::session::ReplicaHandoffUnlocked> opened;
  // The hand-off can fail after the vault has been stored and opened, so the profiles are
  // refreshed on both paths before the original exception goes on.
  try {
    opened = replicaEnrollment_.unlockVaultFromReplicaHandoff(handoff);
  } catch (...) {
    index_.refreshVaultProfiles();
    throw;
  }
  index_.refreshVaultProfiles();
  return nlohmann::json{{"vaultId", opened->vaultId},          {"displayName", opened->displayName},
                        {"existingVault", opened->existingVault}, {"role", opened->role},
                        {"session", stateJson()}};
}

nlohmann::json SessionParts::resetMasterPasswordWithKit(const std::string& vaultId, ByteView kitBytes,
                                                        const std::string& newPassword) {
  if (newPassword.empty()) throw core::i18n::catalogueError("master_password_required", "common.auth.masterPasswordRequired");
  core::keys::RecoveryKit kit = core::keys::parseRecoveryKitBytes(kitBytes);
  // An optional lets the result outlive the try block, whose handler exists so that the kit's
  // share is wiped on failure as well as on success.
  std::optional<core::session::RecoveredVaultKey> held;
  try {
    held.emplace(replicaEnrollment_.recoverVaultKeyWithDeviceAndKit(vaultId, kit));
  } catch (...) {
    core::keys::zeroize(kit.recoveryShare);
    throw;
  }
  core::keys::zeroize(kit.recoveryShare);
  core::session::RecoveredVaultKey& recovered = *held;
  const auto meta = keys_.meta.getVaultMeta(vaultId);
  if (!meta) throw core::i18n::catalogueError("metadata_missing", "entry.error.metadataMissing");
  core::session::SessionUnlock unlock;
  // Cloned and not moved, since the recovered key is used again below to unwrap the signing keys.
  unlock.vaultKey = recovered.vaultKey.clone();
  unlock.vaultId = vaultId;
  unlock.displayName = core::keys::metaString(*meta, "displayName").value_or("");
  unlock.vaultKeyMaterial = recovered.vaultKeyMaterial.view();
  unlock.signingKeys = core::keys::unwrapVaultKeyDidPrivateKeys(recovered.vaultKey, *meta);
  const std::string displayName = unlock.displayName;
  const std::string role = session_.openSession(std::move(unlock), "password");
  // Only the writer may go on to change the password. Any other role locks the session again and
  // stops here, before the password or the shares have been touched.
  if (role != "writer") {
    session_.lock();
    throw Error("blocked_other_tab", "Another tab is using this vault. Close it and try again.");
  }
  core::session::MasterPasswordChanged changed =
      thresholdVaults_.changeMasterPassword(session_, {vaultId, newPassword, std::nullopt, true});
  // The password change made a new split, so the kit just used no longer fits; true records that
  // for the kit sheet.
  keepRecoveryKit(vaultId, changed.recoveryShare, recovered.vaultKeyMaterial.view(), true);
  core::keys::zeroize(changed.recoveryShare);
  return nlohmann::json{{"vaultId", vaultId}, {"displayName", displayName}, {"recoveryKitPending", true},
                        {"session", stateJson()}};
}

nlohmann::json SessionParts::unlockWithPwShareFastUnlock(const std::string& vaultId) {
  const auto meta = keys_.meta.getVaultMeta(vaultId);
  // Settled before the attempt, so that a failed unlock and an opened session are recorded under
  // the same method.
  const std::string method = meta ? core::session::FastUnlock::pwShareFastUnlockMethod(*meta) : "webauthn";
  core::keys::ThresholdUnlocked opened;
  try {
    opened = fastUnlock_.unlockWithPwShareFastUnlock(vaultId);
  } catch (const Error& e) {
    // Only a wrong password share counts as a failed unlock in the security log; other errors pass
    // on unrecorded.
    if (e.code() == codes::kIncorrectPassword) {
      securityLog_.recordUnlockFailed(vaultId, method, "unlock");
    }
    throw;
  }
  const std::string displayName = meta ? core::keys::metaString(*meta, "displayName").value_or("") : "";
  core::session::SessionUnlock unlock;
  unlock.vaultKey = std::move(opened.vaultKey);
  unlock.vaultId = vaultId;
  unlock.displayName = displayName;
  unlock.vaultKeyMaterial = opened.vaultKeyMaterial.view();
  unlock.signingKeys = std::move(opened.didKeys);
  const std::string role = session_.openSession(std::move(unlock), method);
  return nlohmann::json{{"vaultId", vaultId}, {"displayName", displayName}, {"role", role}, {"session", stateJson()}};
}

}  // namespace obx::app
