/*
 * Works on POSIX descriptors directly, so that failures carry the system's own reason and links
 * inside the measured tree are not followed. saveBytesFile decodes first, asks the dialog second
 * and touches the disk last. hostStorageUsage goes through folderSize to the recursive sumFolder,
 * which hands open folder descriptors down the tree, and then adds the hint from storagePathHint.
 * No state is kept between calls.
 */
#include "host/platform_commands.h"

#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <cstring>

#include "core/util/encoding.h"
#include "core/util/error_codes.h"
#include "host/device_secrets.h"

namespace obx::host {

namespace {

using Json = nlohmann::json;

std::string osError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Sums the folder open at `fd` (taken over). `where` names it in error texts.
Result<std::uint64_t> sumFolder(int fd, const std::string& where) {
  DIR* raw = ::fdopendir(fd);
  if (raw == nullptr) {
    // errno is saved because close() may overwrite it. The descriptor is still ours here:
    // fdopendir() takes it over only on success, after which closedir() closes it.
    const int error = errno;
    ::close(fd);
    return fail(osError(where, error));
  }
  std::unique_ptr<DIR, DirCloser> dir(raw);
  std::uint64_t total = 0;
  for (;;) {
    // readdir() returns null both at the end and on an error, and only a changed errno tells them
    // apart, so it has to be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(osError(where, errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = where + "/" + name;
    struct stat info {};
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the listing was read: nothing to count.
      if (errno == ENOENT) continue;
      return fail(osError(path, errno));
    }
    if (S_ISLNK(info.st_mode)) continue;
    std::uint64_t size = 0;
    if (S_ISDIR(info.st_mode)) {
      // The child is opened relative to this folder's descriptor, so a renamed parent does not
      // matter. If the entry was swapped for a link since fstatat(), O_NOFOLLOW makes the open
      // fail instead of leaving the tree. The recursive call owns and closes the descriptor.
      const int child = ::openat(::dirfd(dir.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (errno == ENOENT) continue;
        return fail(osError(path, errno));
      }
      auto sub = sumFolder(child, path);
      if (!sub) return sub;
      size = sub.value();
    } else {
      size = static_cast<std::uint64_t>(info.st_size);
    }
    // Compared by subtraction because the sum itself could wrap: with total at UINT64_MAX - 10, a
    // size of 10 still fits and 11 is refused.
    if (size > UINT64_MAX - total) return fail(kStorageUsageOverflow);
    total += size;
  }
  return total;
}

}  // namespace

Result<Json> setScreenCaptureProtection(bool mainWindowExists, bool enabled) {
  if (!mainWindowExists) return fail(kMainWindowNotFound);
  if (enabled) return fail(codes::kScreenCaptureUnsupported, kScreenCaptureUnsupported);
  return Json(nullptr);
}

Result<Json> saveBytesFile(platform::SaveDialog& dialog, const std::string& defaultName, const std::string& filterName,
                           const std::vector<std::string>& extensions, const std::string& contents) {
  auto decoded = decodeCanonicalBase64(contents);
  if (!decoded) return fail("Invalid export payload: " + decoded.error());

  platform::SaveDialogRequest request{defaultName, std::nullopt};
  if (!extensions.empty()) request.filter = platform::SaveFilter{filterName, extensions};
  auto chosen = dialog.choose(request);
  if (!chosen) return fail(chosen.error());
  // Two layers: a failed result is the dialog's error, while a successful one without a path means
  // the user cancelled.
  if (!chosen.value()) return Json(nullptr);
  const std::string& path = *chosen.value();
  if (path.empty()) return fail("The chosen file path is empty.");

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(osError(path, errno));
  const Bytes& bytes = decoded.value();
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write() may take fewer bytes than offered, so the loop continues from the count so far. An
    // empty payload skips the loop and leaves an empty file.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(osError(path, error));
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is not answered before this
  // check.
  if (::close(fd) != 0) return fail(osError(path, errno));
  // Linux paths are arbitrary bytes but JSON text must be UTF-8. Only the answer is sanitised; the
  // file was opened under the raw path.
  return Json(util::sanitizeUtf8(path));
}

Result<std::uint64_t> folderSize(const std::filesystem::path& folder) {
  struct stat info {};
  // Any lstat() failure counts as 0, which covers a fresh installation without the folder. A
  // folder that exists but cannot be opened is an error instead.
  if (::lstat(folder.c_str(), &info) != 0) return std::uint64_t{0};
  if (S_ISLNK(info.st_mode)) return std::uint64_t{0};
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(osError(folder.string(), errno));
  return sumFolder(fd, folder.string());
}

Result<Json> hostStorageUsage(const std::filesystem::path& dataDir) {
  if (dataDir.empty() || !dataDir.is_absolute()) {
    return fail("The application data directory could not be resolved.");
  }
  auto size = folderSize(dataDir / "obx");
  if (!size) return fail(size.error());
  Json out{{"usage_bytes", size.value()}};
  const char* home = std::getenv("HOME");
  if (auto hint = storagePathHint(dataDir, home ? home : "")) out["path_hint"] = util::sanitizeUtf8(*hint);
  return out;
}

namespace {

// Normalised, without a trailing separator.
std::filesystem::path folderPath(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  // A normalised "/home/ada/" has an empty filename, and its parent_path() is "/home/ada". The
  // root "/" has no relative part and is left alone.
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

}  // namespace

std::optional<std::string> storagePathHint(const std::filesystem::path& dataDir, const std::string& home) {
  const std::filesystem::path homeDir = folderPath(home);
  if (home.empty() || !homeDir.is_absolute() || !homeDir.has_relative_path()) return std::nullopt;
  // The comparison goes by path component, not by text: "/home/adam/data" seen from "/home/ada" is
  // "../adam/data" and gets no hint, although the strings share a prefix. Links are not resolved.
  const std::filesystem::path relative = folderPath(dataDir).lexically_relative(homeDir);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative == "." ? std::string("~") : "~/" + relative.string();
}

}  // namespace obx::host
