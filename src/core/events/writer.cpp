#include "core/events/writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/events/activity_log.h"
#include "core/events/clock_and_ids.h"
#include "core/events/emitters.h"

namespace obx::core::events {

namespace {

// An advisory exclusive lock held through one open file description.
class LockFile {
 public:
  LockFile() = default;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { release(); }

  // True when the lock was granted; false when another holder has it. Throws when the file cannot be
  // opened or locked for another reason.
  bool tryAcquire(const std::string& path) {
    release();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      throw Error("writer_lock_unavailable",
                  fmt::format("Could not open the vault's writer lock: {}", std::strerror(errno)));
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return false;
      throw Error("writer_lock_unavailable",
                  fmt::format("Could not take the vault's writer lock: {}", std::strerror(error)));
    }
    fd_ = fd;
    return true;
  }

  void release() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
      fd_ = -1;
    }
  }

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct WriterState {
  WriterRole role = WriterRole::None;
  std::optional<std::string> vault;
  LockFile lock;
  std::function<std::string(std::string_view)> resolver;
};

WriterState& state() {
  static auto* s = new WriterState();
  return *s;
}

std::string lockPathForVault(std::string_view vaultId) {
  auto& s = state();
  if (!s.resolver) {
    throw Error("writer_lock_unavailable", "The vault database location is not known yet.");
  }
  return writerLockPathFor(s.resolver(vaultId));
}

bool holds(std::string_view vaultId) { return state().vault && *state().vault == vaultId; }

void giveUp(std::string_view vaultId, std::string_view reason, bool publish) {
  auto& s = state();
  if (!holds(vaultId)) return;
  if (s.role == WriterRole::Writer && publish) {
    const std::string vault(vaultId);
    emitWriterLockReleased(vault, getTabId());
    emitVaultLocked(vault, getTabId(), reason);
    if (auto* log = installedSecurityActivityLog()) log->recordVaultLocked(vault, reason);
  }
  s.lock.release();
  s.vault.reset();
  s.role = WriterRole::None;
}

}  // namespace

std::string_view writerRoleName(WriterRole role) {
  switch (role) {
    case WriterRole::Writer:
      return "writer";
    case WriterRole::Follower:
      return "follower";
    case WriterRole::None:
      break;
  }
  return "none";
}

const std::string& getTabId() {
  static const std::string id = newUuidV4();
  return id;
}

void setVaultDatabasePathResolver(std::function<std::string(std::string_view)> resolver) {
  state().resolver = std::move(resolver);
}

std::string writerLockPathFor(std::string_view databasePath) {
  return std::string(databasePath) + "-writer-lock";
}

WriterRole acquireVaultWriterLock(std::string_view vaultId) {
  auto& s = state();
  if (holds(vaultId) && s.role != WriterRole::None) return s.role;
  if (s.vault) {
    const std::string previous = *s.vault;
    giveUp(previous, "promotion", false);
  }
  const std::string path = lockPathForVault(vaultId);
  const bool granted = s.lock.tryAcquire(path);
  s.vault = std::string(vaultId);
  if (!granted) {
    s.role = WriterRole::Follower;
    return s.role;
  }
  s.role = WriterRole::Writer;
  emitWriterLockAcquired(vaultId, getTabId());
  return s.role;
}

void releaseVaultWriterLock(std::string_view vaultId, std::string_view reason) {
  giveUp(vaultId, reason, true);
}

void resetWriterState() {
  auto& s = state();
  s.lock.release();
  s.vault.reset();
  s.role = WriterRole::None;
}

bool promoteToVaultWriter(std::string_view vaultId) {
  auto& s = state();
  if (!holds(vaultId)) return false;
  if (s.role == WriterRole::Writer) return true;
  giveUp(vaultId, "promotion", false);
  if (acquireVaultWriterLock(vaultId) != WriterRole::Writer) return false;
  emitWriterLockTransferred(vaultId, getTabId(), getTabId());
  return true;
}

bool isWriterLockHeldElsewhere(std::string_view vaultId) {
  auto& s = state();
  if (holds(vaultId) && s.role == WriterRole::Writer) return false;
  LockFile probe;
  return !probe.tryAcquire(lockPathForVault(vaultId));
}

bool isWriterTab() { return state().role == WriterRole::Writer; }
bool isFollowerTab() { return state().role == WriterRole::Follower; }
WriterRole getWriterState() { return state().role; }
std::optional<std::string> getWriterVault() { return state().vault; }

void assertVaultWritable() {
  if (state().role != WriterRole::Writer) throw VaultReadOnlyError();
}

void assertVaultWritable(std::string_view vaultId) {
  if (state().role != WriterRole::Writer || !holds(vaultId)) throw VaultReadOnlyError();
}

}  // namespace obx::core::events
