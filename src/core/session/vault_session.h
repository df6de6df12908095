// The vault session: the one in-memory holder of an unlocked vault's secrets (the vault key, a
// private copy of the raw 32-byte key material, the Vault Key DID key pairs used for signing), its
// vault id and display name, with the idle auto-lock.
//
// unlock() stores the secrets and starts the idle timer; announceVaultUnlock() then claims the
// writer role, runs the unlock steps other features registered, publishes VaultUnlocked and, as
// writer, records "vault_unlocked". Every lock runs the synchronous teardown first (key and
// material overwritten with zeros in place, then released; the registered teardown steps in
// order; the idle timer stopped), then releases the writer role (WriterLockReleased, VaultLocked
// and "vault_locked" as writer) and, unless an unlock happened meanwhile, the registered service
// stops. Locks are serialised: a lock requested while one runs is queued behind it, and a failing
// step never stops the others. Lock reasons: "user", "idle", "unload", "remote".
//
// All calls belong on the engine's strand, like the timers it schedules.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/keys/key_derivation.h"
#include "core/keys/vault_did.h"
#include "core/session/idle_auto_lock.h"
#include "core/events/writer.h"
#include "core/session/timer.h"

namespace obx::core::events {
class SecurityActivityLog;
}

namespace obx::core::session {

using crypto::SecretBytes;
using keys::AesKey;

struct SessionUnlock {
  AesKey vaultKey;
  std::string vaultId;
  std::string displayName;
  // Copied by the session; the caller's buffer stays the caller's to wipe.
  std::optional<ByteView> vaultKeyMaterial;
  // The Vault Key DID key pairs (signing), when the unlock path produced them.
  std::optional<keys::VaultKeyDidKeys> signingKeys;
  // True when the vault was opened without its master password (a passwordless default vault).
  bool unlockedWithBiometric = false;
};

// What screens read: also the payload of the session's change notifications.
struct SessionState {
  bool unlocked = false;
  std::optional<std::string> vaultId;
  std::optional<std::string> displayName;
  bool autoLockWarningVisible = false;
  int autoLockWarningSeconds = 0;
};

class VaultSession {
 public:
  using VaultStep = std::function<void(const std::string& vaultId)>;

  // `writer` is the engine's writer election: an announced unlock claims the role, a lock lets go.
  VaultSession(TimerService& timers, events::WriterElection& writer);
  ~VaultSession();
  VaultSession(const VaultSession&) = delete;
  VaultSession& operator=(const VaultSession&) = delete;

  // Opening a session, whichever way the vault was opened (master password, fast unlock, a new
  // vault, the passwordless default vault): a vault still unlocked is locked fully first, then the
  // secrets are stored and the unlock is announced with `method`. Returns the writer role.
  std::string openSession(SessionUnlock unlock, std::string_view method);

  // The steps of openSession, for tests that look between them.
  void unlock(SessionUnlock unlock);
  // A vault still unlocked is locked fully first (its teardown and writer release), so two vaults'
  // state never mixes.
  void lockBeforeUnlock();
  // Returns the writer role: "writer" or "follower".
  std::string announceVaultUnlock(const std::string& vaultId, const std::string& displayName,
                                  std::string_view method = "password");

  const AesKey* getVaultKey() const;
  std::optional<std::string> getActiveVaultId() const { return activeVaultId_; }
  std::optional<std::string> getDisplayName() const { return displayName_; }
  // A fresh copy, or nothing.
  std::optional<SecretBytes> getSessionVaultKeyMaterial() const;
  const keys::VaultKeyDidKeys* getVaultSigningKeys() const;
  bool unlockedWithBiometric() const { return unlockedWithBiometric_; }
  // The vault now has a master password that this session's user set: it counts as opened with it.
  void markUnlockedWithPassword() { unlockedWithBiometric_ = false; }
  bool vaultIsUnlocked() const { return !vaultKey_.empty(); }
  std::uint64_t unlockCounter() const { return unlockCounter_; }
  SessionState state() const;

  void patchDisplayNameIfActive(const std::string& vaultId, const std::string& name);
  // False when nothing is unlocked, when no check is installed, or on any failure.
  bool sharePassphraseMatchesMasterPassword(std::string_view passphrase) const noexcept;

  void touchActivity();
  // Keeps the session active while a batch the user started runs (an import): no idle countdown
  // until the hold ends (end() or destruction), then the whole idle time from there. A lock ends
  // every hold; ending one after that changes nothing. Without an unlocked vault the hold is empty.
  class ActivityHold {
   public:
    ActivityHold() = default;
    ActivityHold(ActivityHold&& other) noexcept { *this = std::move(other); }
    ActivityHold& operator=(ActivityHold&& other) noexcept;
    ActivityHold(const ActivityHold&) = delete;
    ActivityHold& operator=(const ActivityHold&) = delete;
    ~ActivityHold() { end(); }
    void end();

   private:
    friend class VaultSession;
    std::weak_ptr<IdleAutoLockTimer*> idle_;
    std::uint64_t generation_ = 0;
  };
  ActivityHold holdActivity();
  // Queues a "user" lock when a vault is unlocked.
  void lock();
  void lockVault(std::string_view reason = "user");
  void lockOnPageHide();
  void clearVaultSecretsSync();
  // True when no lock is running or queued.
  bool lockSettled() const { return !lockRunning_ && queuedLocks_.empty(); }
  // The engine's writer election; vault changes check their vault's role with it.
  const events::WriterElection& writer() const { return writer_; }

  bool isAutoLockWarningVisible() const { return idle_.warningVisible(); }
  int getAutoLockWarningSeconds() const { return idle_.warningSecondsLeft(); }

  // Wiring for the engine's other parts. Steps run in registration order.
  void setSecurityLog(events::SecurityActivityLog* log) { securityLog_ = log; }
  // Whether `passphrase` is the master password of `vaultId`.
  void setMasterPasswordCheck(std::function<bool(const std::string& vaultId, std::string_view passphrase)> check) {
    masterPasswordCheck_ = std::move(check);
  }
  // After the writer role is settled in announceVaultUnlock (event bridge, caches of the vault).
  void addUnlockStep(std::function<void(const std::string& vaultId, bool writer)> step);
  // Synchronous teardown, after the secrets are gone; gets the vault that was active (may be none).
  void addTeardownStep(std::function<void(const std::optional<std::string>& vaultId)> step);
  // After the writer release, skipped when a newer unlock happened meanwhile.
  void addLockServiceStep(std::function<void(const std::optional<std::string>& vaultId)> step);
  // Every change of SessionState (unlock, lock, name, warning and its countdown).
  void addStateListener(std::function<void(const SessionState&)> listener);
  // Sees each secret buffer right after it was overwritten and before it is released.
  void setWipeObserver(std::function<void(ByteView wiped)> observer) { wipeObserver_ = std::move(observer); }

 private:
  void runLock(const std::string& reason);
  void wipeSecrets();
  void notify();

  events::WriterElection& writer_;
  IdleAutoLockTimer idle_;
  // Holds reach the timer through it, so that one outliving the session does nothing.
  std::shared_ptr<IdleAutoLockTimer*> idleHandle_ = std::make_shared<IdleAutoLockTimer*>(&idle_);
  AesKey vaultKey_;
  SecretBytes vaultKeyMaterial_;
  std::optional<keys::VaultKeyDidKeys> signingKeys_;
  std::optional<std::string> activeVaultId_;
  std::optional<std::string> displayName_;
  bool unlockedWithBiometric_ = false;
  std::uint64_t unlockCounter_ = 0;
  std::optional<std::string> pendingTeardownVaultId_;
  std::deque<std::string> queuedLocks_;
  bool lockRunning_ = false;

  events::SecurityActivityLog* securityLog_ = nullptr;
  std::function<bool(const std::string&, std::string_view)> masterPasswordCheck_;
  std::vector<std::function<void(const std::string&, bool)>> unlockSteps_;
  std::vector<std::function<void(const std::optional<std::string>&)>> teardownSteps_;
  std::vector<std::function<void(const std::optional<std::string>&)>> lockServiceSteps_;
  std::vector<std::function<void(const SessionState&)>> stateListeners_;
  std::function<void(ByteView)> wipeObserver_;
};

}  // namespace obx::core::session
