/*
 * Turns the outcome of a non-waiting flock into the engine's role for one vault. acquire tries the
 * lock through a local LockFile; when it is granted, the descriptor moves into lockFd_, and when
 * it is refused the engine becomes a follower that owns no descriptor. reset ends the lock and
 * clears vault and role together, and giveUp, which release, promote and acquire use, finishes
 * with it. The path resolver must be set before any of these needs a lock path, or
 * lockPathForVault throws.
 */
#include "core/events/writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/events/activity_log.h"
#include "core/events/bus.h"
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
    // With O_CLOEXEC a program started from this process does not inherit the descriptor, which
    // would share the lock and could keep it alive after this process has ended.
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
      // errno is saved first because close may overwrite it.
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
  // Hands the held descriptor over (the lock stays held).
  int release_fd() {
    // Clearing fd_ keeps the destructor from unlocking the descriptor that the caller now owns.
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Ends the lock of a descriptor handed over earlier (-1: none).
  static void releaseFd(int fd) {
    if (fd < 0) return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }

 private:
  int fd_ = -1;
};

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

std::string writerLockPathFor(std::string_view databasePath) {
  return std::string(databasePath) + "-writer-lock";
}

WriterElection::WriterElection(VaultEventBus& bus) : bus_(bus) {}

WriterElection::~WriterElection() { reset(); }

void WriterElection::setVaultDatabasePathResolver(std::function<std::string(std::string_view)> resolver) {
  resolver_ = std::move(resolver);
}

std::string WriterElection::lockPathForVault(std::string_view vaultId) const {
  if (!resolver_) throw Error("writer_lock_unavailable", "The vault database location is not known yet.");
  return writerLockPathFor(resolver_(vaultId));
}

void WriterElection::giveUp(std::string_view vaultId, std::string_view reason, bool publish) {
  if (!holds(vaultId)) return;
  if (role_ == WriterRole::Writer && publish) {
    const std::string vault(vaultId);
    emitWriterLockReleased(bus_, vault, getTabId());
    emitVaultLocked(bus_, vault, getTabId(), reason);
    if (log_ != nullptr) log_->recordVaultLocked(vault, reason);
  }
  reset();
}

WriterRole WriterElection::acquire(std::string_view vaultId) {
  if (holds(vaultId) && role_ != WriterRole::None) return role_;
  if (vault_) {
    // A copy is needed: giveUp ends in reset, which clears vault_ while a view into it would still
    // be in use.
    const std::string previous = *vault_;
    giveUp(previous, "promotion", false);
  }
  LockFile lock;
  const bool granted = lock.tryAcquire(lockPathForVault(vaultId));
  // Set only after tryAcquire has returned, so when the path lookup or the lock attempt throws, no
  // vault is held and the role stays None.
  vault_ = std::string(vaultId);
  if (!granted) {
    role_ = WriterRole::Follower;
    return role_;
  }
  lockFd_ = lock.release_fd();
  role_ = WriterRole::Writer;
  emitWriterLockAcquired(bus_, vaultId, getTabId());
  return role_;
}

void WriterElection::release(std::string_view vaultId, std::string_view reason) { giveUp(vaultId, reason, true); }

void WriterElection::reset() {
  LockFile::releaseFd(lockFd_);
  lockFd_ = -1;
  vault_.reset();
  role_ = WriterRole::None;
}

bool WriterElection::promote(std::string_view vaultId) {
  if (!holds(vaultId)) return false;
  if (role_ == WriterRole::Writer) return true;
  // Forgetting the follower role first is what makes acquire try the lock again; otherwise it
  // would return Follower at once. If the lock is still refused, acquire makes this engine a
  // follower again.
  giveUp(vaultId, "promotion", false);
  if (acquire(vaultId) != WriterRole::Writer) return false;
  emitWriterLockTransferred(bus_, vaultId, getTabId(), getTabId());
  return true;
}

bool WriterElection::isHeldElsewhere(std::string_view vaultId) {
  // A writer must answer before probing, since its own lock would refuse the probe's separate
  // descriptor.
  if (holds(vaultId) && role_ == WriterRole::Writer) return false;
  // A free lock is taken for a moment here and let go by the probe's destructor on return.
  LockFile probe;
  return !probe.tryAcquire(lockPathForVault(vaultId));
}

void WriterElection::assertWritable() const {
  if (role_ != WriterRole::Writer) throw VaultReadOnlyError();
}

void WriterElection::assertWritable(std::string_view vaultId) const {
  if (role_ != WriterRole::Writer || !holds(vaultId)) throw VaultReadOnlyError();
}

}  // namespace obx::core::events
