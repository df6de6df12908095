// The file-system host service, scoped to the application-data folder's "obx" folder.
//
// Paths are relative to the application-data folder and must lie in "obx" or below: absolute
// paths, "..", backslashes, NUL characters and any symbolic link on the way are refused with
// "forbidden path: {path}", before any file is touched (exists and remove accept a link as the
// last component and never follow it). Writes replace files atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace obx::platform {

class FsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FsDirEntry {
  std::string name;
  bool isDirectory = false;
  bool isFile = false;
  bool isSymlink = false;
};

class FsService {
 public:
  // `appDataDir` is the application's data folder; "obx" is made inside it on demand.
  explicit FsService(std::filesystem::path appDataDir, std::string scopeRoot = "obx");

  const std::filesystem::path& baseDir() const { return base_; }

  // All throw FsError.
  bool exists(std::string_view path) const;
  void mkdir(std::string_view path, bool recursive) const;
  std::vector<uint8_t> readFile(std::string_view path) const;
  void writeFile(std::string_view path, std::string_view bytes) const;
  std::vector<FsDirEntry> readDir(std::string_view path) const;
  void remove(std::string_view path, bool recursive) const;

  // The absolute path for `path`, after the scope checks. Throws FsError. `allowFinalLink` lets
  // the last component be a symbolic link (for exists and remove, which never follow it).
  std::filesystem::path resolve(std::string_view path, bool allowFinalLink = false) const;

 private:
  std::filesystem::path base_;
  std::string scopeRoot_;
};

}  // namespace obx::platform
