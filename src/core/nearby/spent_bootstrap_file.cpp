/*
 * Stores the spent list in a JSON file and lets one process at a time read, change and replace it.
 * The lock is taken before the file is read and stays held until transact returns or throws, so
 * the callback works on a list that no other process using the same lock can change meanwhile.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/nearby/spent_bootstrap.h"
#include "core/util/bounded_json.h"
#include "platform/fs/atomic_file.h"

namespace obx::core::nearby {

namespace {

// An fd that is closed (and its lock released) on every path out.
struct LockFile {
  int fd = -1;
  ~LockFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void SpentBootstrapFile::transact(const std::function<nlohmann::json(const nlohmann::json& stored)>& update) {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) spentStorageFailure("Failed to open spent-bootstrap storage.");
  LockFile lock;
  // The lock sits on a companion file because an atomic replacement gives the data file a new
  // inode, and a lock on the old one would not exclude a process that opens the new one.
  const std::string lockPath = file_.string() + ".lock";
  lock.fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0)
    spentStorageFailure("Failed to open spent-bootstrap storage.");

  // With no file yet, the callback gets an empty list.
  nlohmann::json stored = nlohmann::json::array();
  if (std::filesystem::exists(file_, ec)) {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) spentStorageFailure("Failed to read spent-bootstrap storage.");
    // The list is kept whole or not at all: a file that does not read as ours is never replaced.
    const nlohmann::json document = obx::util::parseBoundedJson(text.str()).value;
    if (document.is_discarded() || !document.is_object() || !document.contains("spent") ||
        !document["spent"].is_array())
      spentStorageFailure("Failed to read spent-bootstrap storage.");
    stored = document["spent"];
  } else if (ec) {
    spentStorageFailure("Failed to read spent-bootstrap storage.");
  }

  nlohmann::json next;
  try {
    // An exception from the callback is replaced by one fixed text, and nothing has been written
    // at this point.
    next = update(stored);
  } catch (const std::exception&) {
    spentStorageFailure("Spent-bootstrap transaction was aborted.");
  }
  try {
    platform::writeFileAtomic(file_, nlohmann::json{{"spent", std::move(next)}}.dump());
  } catch (const std::exception&) {
    spentStorageFailure("Failed to update spent-bootstrap storage.");
  }
}

}  // namespace obx::core::nearby
