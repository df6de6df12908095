// Single-writer election. Only the writer may change a vault: every write of the vault services calls
// WriterElection::assertWritable first. One engine serves every window, so within the process there is one role;
// between processes of the program an advisory lock (flock) on a file beside the vault database
// decides: the first process to unlock a vault becomes its writer, a later one a read-only follower
// that may ask to take over once the writer has let go. Lock requests never wait.
//
// The lock file is "<vault database path>-writer-lock" rather than the database itself: opening and
// closing a second descriptor on a SQLite file would drop the POSIX locks SQLite holds on it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/error.h"

namespace obx::core::events {

enum class WriterRole { None, Writer, Follower };

// "none", "writer" or "follower".
std::string_view writerRoleName(WriterRole role);

inline constexpr std::string_view kVaultReadOnlyMessage = "This vault is open for editing in another tab.";

class VaultReadOnlyError : public obx::core::Error {
 public:
  explicit VaultReadOnlyError(const std::string& message = std::string(kVaultReadOnlyMessage))
      : Error("vault_read_only", message) {}
};

// This engine's tab id: a random version-4 UUID drawn once per process. It marks the events the
// engine publishes and the session events.
const std::string& getTabId();

// The lock file of a vault database.
std::string writerLockPathFor(std::string_view databasePath);

class SecurityActivityLog;
class VaultEventBus;

// One engine's writer role: owned by the engine, publishing on the engine's bus. Two engines in one
// process are two holders, like two processes: their locks on the same vault exclude each other.
class WriterElection {
 public:
  explicit WriterElection(VaultEventBus& bus);
  ~WriterElection();
  WriterElection(const WriterElection&) = delete;
  WriterElection& operator=(const WriterElection&) = delete;

  VaultEventBus& bus() { return bus_; }

  // Where each vault's database lives; the writer lock sits beside it. Must be set (by the storage
  // layer) before the first acquire.
  void setVaultDatabasePathResolver(std::function<std::string(std::string_view vaultId)> resolver);
  // Where a writer's lock release is recorded as "vault_locked"; may stay null.
  void setSecurityLog(SecurityActivityLog* log) { log_ = log; }

  // Becomes the vault's writer when no other holder has its lock (publishing WriterLockAcquired), a
  // follower otherwise. A role held for another vault is given up first, without events. Asking
  // again for the held vault returns the role it has and publishes nothing. Fails with an Error when
  // the lock file cannot be opened.
  WriterRole acquire(std::string_view vaultId);

  // Lets go of the vault. As writer: publishes WriterLockReleased, then VaultLocked with `reason`
  // ("user", "idle" or "unload"), and records vault_locked in the security activity log. Then ends
  // the file lock and sets the role to none.
  void release(std::string_view vaultId, std::string_view reason = "user");

  // Forgets role, vault and lock (ending the lock if one is still held), without events.
  void reset();

  // True when this engine now is the vault's writer. A writer stays one (nothing published); a
  // follower tries the lock again and, when it gets it, publishes WriterLockTransferred.
  bool promote(std::string_view vaultId);

  // Whether another holder has the vault's writer lock.
  bool isHeldElsewhere(std::string_view vaultId);

  bool isWriter() const { return role_ == WriterRole::Writer; }
  bool isFollower() const { return role_ == WriterRole::Follower; }
  WriterRole role() const { return role_; }
  // The vault the role belongs to, if any.
  std::optional<std::string> vault() const { return vault_; }

  // Returns when this engine is the writer (of `vaultId`, when given); otherwise throws
  // VaultReadOnlyError with "This vault is open for editing in another tab.".
  void assertWritable() const;
  void assertWritable(std::string_view vaultId) const;

 private:
  bool holds(std::string_view vaultId) const { return vault_ && *vault_ == vaultId; }
  std::string lockPathForVault(std::string_view vaultId) const;
  void giveUp(std::string_view vaultId, std::string_view reason, bool publish);

  VaultEventBus& bus_;
  SecurityActivityLog* log_ = nullptr;
  std::function<std::string(std::string_view)> resolver_;
  WriterRole role_ = WriterRole::None;
  std::optional<std::string> vault_;
  int lockFd_ = -1;
};

}  // namespace obx::core::events
