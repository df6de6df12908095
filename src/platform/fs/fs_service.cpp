/*
 * Maps caller paths onto the disk below base_ and runs each operation on the result. Every
 * operation calls resolve first, which checks the text of the path and then looks for links, so
 * the system calls that follow work on an absolute path. Failures the methods detect are reported
 * as FsError with the caller's relative path in the text. base_ and scopeRoot_ do not change after
 * construction.
 */
#include "platform/fs/fs_service.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/fs/atomic_file.h"

namespace obx::platform {

namespace fs = std::filesystem;

FsService::FsService(fs::path appDataDir, std::string scopeRoot)
    : base_(std::move(appDataDir)), scopeRoot_(std::move(scopeRoot)) {
  std::error_code ec;
  createPrivateDirectories(base_, ec);
  // weakly_canonical also accepts a path whose last parts do not exist. Links in the base are
  // resolved here because resolve checks only the components it adds below base_. On an error the
  // path stays as given.
  fs::path canonical = fs::weakly_canonical(base_, ec);
  if (!ec) base_ = canonical;
}

fs::path FsService::resolve(std::string_view path, bool allowFinalLink) const {
  auto forbidden = [&]() { return FsError(fmt::format("forbidden path: {}", path)); };
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    throw forbidden();
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound is <= so the last part is handled too: for "obx/a" the parts start at 0 and 4, then
  // start becomes 6 and the loop ends. Empty and "." parts are dropped, so "obx//./a/" gives the
  // same two parts.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (part == "..") throw forbidden();
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  // The first component is compared whole: with the scope root "obx", "obx" itself passes and
  // "obx-old/a" is refused.
  if (parts.empty() || parts.front() != scopeRoot_) throw forbidden();
  fs::path full = base_;
  for (size_t i = 0; i < parts.size(); ++i) {
    full /= fs::path(std::string(parts[i]));
    struct stat st;
    const bool last = i + 1 == parts.size();
    // A component that does not exist fails lstat and passes, which lets callers name files and
    // folders still to be created.
    if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !(last && allowFinalLink)) throw forbidden();
  }
  return full;
}

// Because lstat looks at the link itself, a link whose target is gone still counts as existing. A
// forbidden path throws instead of giving false.
bool FsService::exists(std::string_view path) const {
  struct stat st;
  return ::lstat(resolve(path, true).c_str(), &st) == 0;
}

void FsService::mkdir(std::string_view path, bool recursive) const {
  fs::path full = resolve(path);
  std::error_code ec;
  if (recursive) {
    createPrivateDirectories(full, ec);
  } else if (::mkdir(full.c_str(), 0700) != 0) {
    // Without `recursive`, a folder that is already there is an error; the recursive branch
    // accepts it.
    if (errno == EEXIST) throw FsError(fmt::format("failed to create directory {}: File exists", path));
    ec.assign(errno, std::generic_category());
  }
  if (ec) throw FsError(fmt::format("failed to create directory {}: {}", path, ec.message()));
}

std::vector<uint8_t> FsService::readFile(std::string_view path) const {
  fs::path full = resolve(path);
  std::ifstream in(full, std::ios::binary);
  if (!in) throw FsError(fmt::format("failed to open file at path: {}: No such file or directory", path));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw FsError(fmt::format("failed to read file at path: {}", path));
  return bytes;
}

void FsService::writeFile(std::string_view path, std::string_view bytes) const {
  fs::path full = resolve(path);
  try {
    writeFileAtomic(full, bytes);
  } catch (const std::system_error& e) {
    throw FsError(fmt::format("failed to write file at path: {}: {}", path, e.code().message()));
  }
}

std::vector<FsDirEntry> FsService::readDir(std::string_view path) const {
  fs::path full = resolve(path);
  std::error_code ec;
  fs::directory_iterator it(full, ec);
  if (ec) throw FsError(fmt::format("failed to read directory {}: {}", path, ec.message()));
  std::vector<FsDirEntry> out;
  for (const auto& entry : it) {
    FsDirEntry e;
    e.name = entry.path().filename().string();
    // The link test comes first because is_directory and is_regular_file follow links. A link
    // therefore sets isSymlink alone, and an entry such as a socket leaves all three flags false.
    e.isSymlink = entry.is_symlink(ec);
    e.isDirectory = !e.isSymlink && entry.is_directory(ec);
    e.isFile = !e.isSymlink && entry.is_regular_file(ec);
    out.push_back(std::move(e));
  }
  return out;
}

void FsService::remove(std::string_view path, bool recursive) const {
  fs::path full = resolve(path, true);
  std::error_code ec;
  // Removing nothing without an error means the path was missing, which both branches report
  // themselves. Real errors, such as a plain remove of a folder that is not empty, set ec and
  // reach the check at the end.
  if (recursive) {
    // remove_all does not follow symbolic links inside the tree.
    if (fs::remove_all(full, ec) == 0 && !ec) {
      throw FsError(fmt::format("failed to remove {}: No such file or directory", path));
    }
  } else if (!fs::remove(full, ec) && !ec) {
    throw FsError(fmt::format("failed to remove {}: No such file or directory", path));
  }
  if (ec) throw FsError(fmt::format("failed to remove {}: {}", path, ec.message()));
}

}  // namespace obx::platform
