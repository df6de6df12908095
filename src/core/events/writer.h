// Single-writer election. Only the writer may change a vault: every write of the vault services calls
// assertVaultWritable first. One engine serves every window, so within the process there is one role;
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

// Tells the election where each vault's database lives; the writer lock sits beside it. Must be set
// (by the storage layer) before the first acquire.
void setVaultDatabasePathResolver(std::function<std::string(std::string_view vaultId)> resolver);

// The lock file of a vault database.
std::string writerLockPathFor(std::string_view databasePath);

// Becomes the vault's writer when no other process holds its lock (publishing WriterLockAcquired),
// a follower otherwise. A role held for another vault is given up first, without events. Asking again
// for the held vault returns the role it has and publishes nothing. Fails with an Error when the lock
// file cannot be opened.
WriterRole acquireVaultWriterLock(std::string_view vaultId);

// Lets go of the vault. As writer: publishes WriterLockReleased, then VaultLocked with `reason`
// ("user", "idle" or "unload"), and records vault_locked in the security activity log. Then ends the
// file lock and sets the role to none.
void releaseVaultWriterLock(std::string_view vaultId, std::string_view reason = "user");

// Forgets role, vault and lock (ending the lock if one is still held), without events.
void resetWriterState();

// True when this engine now is the vault's writer. A writer stays one (nothing published); a follower
// tries the lock again and, when it gets it, publishes WriterLockTransferred; otherwise false.
bool promoteToVaultWriter(std::string_view vaultId);

// Whether another process holds the vault's writer lock.
bool isWriterLockHeldElsewhere(std::string_view vaultId);

bool isWriterTab();
bool isFollowerTab();
WriterRole getWriterState();
// The vault the role belongs to, if any.
std::optional<std::string> getWriterVault();

// Returns when this engine is the writer (of `vaultId`, when given); otherwise throws
// VaultReadOnlyError with "This vault is open for editing in another tab.".
void assertVaultWritable();
void assertVaultWritable(std::string_view vaultId);

}  // namespace obx::core::events
