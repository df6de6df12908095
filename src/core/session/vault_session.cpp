/*
 * Lock requests end in lockVault(), whose outermost call drains queuedLocks_ through runLock().
 * That clears the session with clearVaultSecretsSync(), then releases the writer role and runs the
 * service steps. pendingTeardownVaultId_ carries the vault id from the clearing to the release,
 * because activeVaultId_ is empty by then, and unlockCounter_ tells runLock() that a new session
 * began underneath it. Listeners and lock-side steps run inside catch-all blocks, while an unlock
 * step that throws makes the whole unlock fail.
 */
#include "core/session/vault_session.h"

#include "core/events/activity_log.h"
#include "core/events/emitters.h"
#include "core/events/writer.h"
#include "core/keys/shamir.h"

namespace obx::core::session {

VaultSession::VaultSession(TimerService& timers, events::WriterElection& writer)
    : writer_(writer), idle_(timers, [this] { notify(); }, [this] { lockVault("idle"); }) {}

VaultSession::~VaultSession() { wipeSecrets(); }

void VaultSession::unlock(SessionUnlock unlock) {
  // Old secrets go first, so when the timer reset below throws, no key is held and
  // vaultIsUnlocked() is false.
  wipeSecrets();
  // Without a running idle timer no vault is opened.
  idle_.reset();
  vaultKey_ = std::move(unlock.vaultKey);
  vaultKeyMaterial_ = unlock.vaultKeyMaterial ? SecretBytes(*unlock.vaultKeyMaterial) : SecretBytes();
  signingKeys_ = std::move(unlock.signingKeys);
  activeVaultId_ = std::move(unlock.vaultId);
  displayName_ = std::move(unlock.displayName);
  unlockedWithBiometric_ = unlock.unlockedWithBiometric;
  ++unlockCounter_;
  notify();
}

std::string VaultSession::announceVaultUnlock(const std::string& vaultId, const std::string& displayName,
                                              std::string_view method) {
  const events::WriterRole role = writer_.acquire(vaultId);
  const bool writer = role == events::WriterRole::Writer;
  try {
    // Followers run these steps too, with false. They come before the event, so a step that throws
    // leaves no VaultUnlocked published.
    for (const auto& step : unlockSteps_) step(vaultId, writer);
  } catch (...) {
    // A vault whose data cannot be opened is not left unlocked.
    lockVault("user");
    throw;
  }
  events::emitVaultUnlocked(writer_.bus(), vaultId, displayName, events::getTabId());
  if (writer && securityLog_ != nullptr) securityLog_->recordVaultUnlocked(vaultId, method, events::getTabId());
  return std::string(events::writerRoleName(role));
}

std::string VaultSession::openSession(SessionUnlock opening, std::string_view method) {
  lockBeforeUnlock();
  // Both are copied because unlock() moves them out of the argument before the announcement needs
  // them.
  const std::string vaultId = opening.vaultId;
  const std::string displayName = opening.displayName;
  unlock(std::move(opening));
  return announceVaultUnlock(vaultId, displayName, method);
}

void VaultSession::lockBeforeUnlock() {
  if (vaultIsUnlocked() || activeVaultId_) lockVault("user");
}

const AesKey* VaultSession::getVaultKey() const { return vaultKey_.empty() ? nullptr : &vaultKey_; }

std::optional<SecretBytes> VaultSession::getSessionVaultKeyMaterial() const {
  if (vaultKeyMaterial_.empty()) return std::nullopt;
  return vaultKeyMaterial_.clone();
}

const keys::VaultKeyDidKeys* VaultSession::getVaultSigningKeys() const {
  return signingKeys_ ? &*signingKeys_ : nullptr;
}

SessionState VaultSession::state() const {
  return SessionState{vaultIsUnlocked(), activeVaultId_, displayName_, idle_.warningVisible(),
                      idle_.warningSecondsLeft()};
}

void VaultSession::patchDisplayNameIfActive(const std::string& vaultId, const std::string& name) {
  // An empty activeVaultId_ differs from every string, so a locked session is left alone too.
  if (activeVaultId_ != vaultId) return;
  displayName_ = name;
  notify();
}

bool VaultSession::sharePassphraseMatchesMasterPassword(std::string_view passphrase) const noexcept {
  if (!vaultIsUnlocked() || !activeVaultId_ || !masterPasswordCheck_) return false;
  try {
    return masterPasswordCheck_(*activeVaultId_, passphrase);
  } catch (...) {
    return false;
  }
}

void VaultSession::touchActivity() {
  // Without this check, activity on a locked session would start a countdown with nothing to lock.
  if (!vaultIsUnlocked()) return;
  idle_.reset();
}

VaultSession::ActivityHold VaultSession::holdActivity() {
  ActivityHold hold;
  if (!vaultIsUnlocked()) return hold;
  hold.generation_ = idle_.hold();
  hold.idle_ = idleHandle_;
  return hold;
}

VaultSession::ActivityHold& VaultSession::ActivityHold::operator=(ActivityHold&& other) noexcept {
  if (this != &other) {
    // The hold this object already has must end before its handle is replaced, or nothing could
    // release it later.
    end();
    idle_ = std::move(other.idle_);
    generation_ = other.generation_;
    other.idle_.reset();
  }
  return *this;
}

void VaultSession::ActivityHold::end() {
  // The handle expires with the session, and is emptied here, so a second end() does nothing.
  if (auto idle = idle_.lock()) (*idle)->release(generation_);
  idle_.reset();
}

void VaultSession::lock() {
  if (vaultIsUnlocked()) lockVault("user");
}

void VaultSession::lockVault(std::string_view reason) {
  // Queued before the check: a step that calls lockVault() during a lock returns at once, and the
  // outer loop runs its request after the current one.
  queuedLocks_.emplace_back(reason);
  if (lockRunning_) return;
  lockRunning_ = true;
  while (!queuedLocks_.empty()) {
    const std::string next = std::move(queuedLocks_.front());
    queuedLocks_.pop_front();
    try {
      runLock(next);
    } catch (...) {
      // The secrets are already gone; a failing release must not stop the locks queued behind it.
    }
  }
  lockRunning_ = false;
}

void VaultSession::lockOnPageHide() {
  // Clearing does not wait for the queue, so the secrets go now even if a lock is already running
  // and the next call can only queue.
  clearVaultSecretsSync();
  lockVault("unload");
}

void VaultSession::clearVaultSecretsSync() {
  // Nothing is active, as on the second pass after lockOnPageHide(). The steps still run, without
  // an id, and pendingTeardownVaultId_ keeps what an earlier clearing left for the release.
  if (!vaultIsUnlocked() && !activeVaultId_) {
    for (const auto& step : teardownSteps_) {
      try {
        step(std::nullopt);
      } catch (...) {
      }
    }
    return;
  }
  const std::optional<std::string> vaultId = activeVaultId_;
  wipeSecrets();
  activeVaultId_.reset();
  displayName_.reset();
  unlockedWithBiometric_ = false;
  for (const auto& step : teardownSteps_) {
    try {
      step(vaultId);
    } catch (...) {
    }
  }
  idle_.clear();
  pendingTeardownVaultId_ = vaultId;
  notify();
}

void VaultSession::runLock(const std::string& reason) {
  // Read before the teardown, so an unlock made by any later callback shows. If it was 1 and a
  // callback unlocks, it is 2 at the check below, and the new session keeps its role and services.
  const std::uint64_t counter = unlockCounter_;
  clearVaultSecretsSync();
  // Taking the id out means a repeated lock finds none and releases nothing twice.
  const std::optional<std::string> vaultId = std::exchange(pendingTeardownVaultId_, std::nullopt);
  if (vaultId) {
    try {
      writer_.release(*vaultId, reason);
    } catch (...) {
    }
  }
  if (counter != unlockCounter_) return;
  writer_.reset();
  for (const auto& step : lockServiceSteps_) {
    try {
      step(vaultId);
    } catch (...) {
    }
  }
}

void VaultSession::wipeSecrets() {
  if (!vaultKey_.empty()) {
    // The order matters: the observer must see the zeroed buffer while it still exists, before the
    // assignment drops it.
    vaultKey_.overwriteWithZeros();
    if (wipeObserver_) wipeObserver_(vaultKey_.bytes());
    vaultKey_ = AesKey();
  }
  if (!vaultKeyMaterial_.empty()) {
    keys::zeroize(vaultKeyMaterial_.data(), vaultKeyMaterial_.size());
    if (wipeObserver_) wipeObserver_(vaultKeyMaterial_.view());
    vaultKeyMaterial_.wipe();
  }
  signingKeys_.reset();
}

void VaultSession::notify() {
  // One snapshot serves the whole round, so a listener that changes the session does not alter
  // what later listeners get from this call.
  const SessionState current = state();
  for (const auto& listener : stateListeners_) {
    try {
      listener(current);
    } catch (...) {
    }
  }
}

void VaultSession::addUnlockStep(std::function<void(const std::string&, bool)> step) {
  unlockSteps_.push_back(std::move(step));
}
void VaultSession::addTeardownStep(std::function<void(const std::optional<std::string>&)> step) {
  teardownSteps_.push_back(std::move(step));
}
void VaultSession::addLockServiceStep(std::function<void(const std::optional<std::string>&)> step) {
  lockServiceSteps_.push_back(std::move(step));
}
void VaultSession::addStateListener(std::function<void(const SessionState&)> listener) {
  stateListeners_.push_back(std::move(listener));
}

}  // namespace obx::core::session
