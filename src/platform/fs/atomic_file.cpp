/*
 * Replaces a file by writing a temporary one beside it, flushing it and renaming it over the
 * target, so readers find either the old content or the new, whole. It also creates folder chains
 * that only the owner can enter.
 */
#include "platform/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace obx::platform {

namespace {
[[noreturn]] void throwFileError(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}
}  // namespace

void writeFileAtomic(const std::filesystem::path& target, std::string_view content) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // In the target's own folder, because rename cannot cross file systems.
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throwFileError("cannot create a temporary file beside", target);
  auto cleanup = [&](const char* what) {
    // Closing and unlinking may overwrite errno, which throwFileError reads.
    int saved = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    errno = saved;
    throwFileError(what, target);
  };
  const char* p = content.data();
  size_t left = content.size();
  // A write may take fewer bytes than asked, so the rest is sent again.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      cleanup("cannot write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) cleanup("cannot set the mode of");
  if (::fsync(fd) != 0) cleanup("cannot flush");
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    throwFileError("cannot close", target);
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmpl.c_str());
    errno = saved;
    throwFileError("cannot rename onto", target);
  }
  // Flushing the folder makes the rename itself durable. A failure from here on throws although
  // the target already has its new content.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) throwFileError("cannot open the folder of", target);
  int rc = ::fsync(dfd);
  ::close(dfd);
  if (rc != 0) throwFileError("cannot flush the folder of", target);
}

void createPrivateDirectories(const std::filesystem::path& folder, std::error_code& error) {
  error.clear();
  std::filesystem::path made;
  // For "/a/b" this tries "/", "/a" and "/a/b"; folders that exist keep their mode.
  for (const std::filesystem::path& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) == 0 || errno == EEXIST) continue;
    error.assign(errno, std::generic_category());
    return;
  }
  // EEXIST is also the answer for a plain file, so the end result is checked.
  if (!std::filesystem::is_directory(folder, error) && !error) error = std::make_error_code(std::errc::not_a_directory);
}

}  // namespace obx::platform
