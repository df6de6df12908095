// The page's file-system service "fs" and key-value store service "store", over the managed
// platform::FsService and platform::KvStoreService that the engine uses too.
//
// "fs": every path is relative to the application-data folder and lies in "obx" or below (the
// FsService scope: "..", absolute paths, backslashes and symbolic links are refused with
// "forbidden path: <path>" before anything is touched). `options.baseDir`, when given, must be the
// application-data folder (14). Commands, with their arguments:
//   exists {path} -> bool            read_file {path} -> [byte, ...]
//   mkdir {path, options.recursive}   write_file {path, data: [byte, ...]} (replaces the file atomically)
//   read_dir {path} -> [{name, isDirectory, isFile, isSymlink}]
//   remove {path, options.recursive}  stat {path} -> {isFile, isDirectory, isSymlink, size, mtime, readonly}
//   open {path, options: {read, write, append, truncate, create, createNew}} -> rid (a file handle;
//     the last component may not be a link either)
//   write {rid, data: [byte, ...]} -> the count of bytes written
// "store": stores are named by their file's path (same rules) and handled through resource ids.
//   load {path, options.defaults?, options.autoSave?} -> rid (one rid per path); get_store {path} -> rid | null
//   set {rid, key, value}  get {rid, key} -> [value, exists]  has, delete {rid, key} -> bool
//   clear, reset (back to the defaults), reload (from the file), save {rid}
//   keys, values, entries ([[key, value], ...]), length {rid}
// A change is saved at once unless the store was loaded with `autoSave` false; a store file that is
// not a JSON object is refused and left as it is.
// read_file is the page's one file-system command, and in the program (given PickedFiles) it reads only
// the files the user picked in the open dialog during this run ("plugin:dialog|open"), at exactly the
// path the dialog answered; every other path, a sibling of a picked file or a file under "obx" (the
// engine's storage), is refused with "forbidden path: <path>". Without PickedFiles it reads in "obx".
// "resources": close {rid} forgets a file handle (closing the file) or a store handle (the store
// itself stays loaded for its other users). Resource ids are shared by both services and never reused.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fs_service.h"
#include "platform/host_service.h"
#include "platform/store/kv_store.h"

namespace obx::host {

inline constexpr int kAppDataBaseDirectory = 14;

// The page's open handles, by resource id.
class PageResources;

// The files the user chose in the open dialog during this run. Only the user's choice lets the page
// read a file outside the application's own folder, so the dialog service records each chosen path and
// the file service reads those paths and no other.
class PickedFiles {
 public:
  // Only absolute paths are kept: a relative one would be read against the working folder.
  void remember(const std::vector<std::string>& paths);
  bool picked(std::string_view path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> paths_;
};

std::shared_ptr<PageResources> makePageResources();
std::unique_ptr<platform::HostService> fsHostService(std::shared_ptr<platform::FsService> files,
                                                     std::shared_ptr<PageResources> resources = makePageResources(),
                                                     std::shared_ptr<const PickedFiles> picked = nullptr);
std::unique_ptr<platform::HostService> storeHostService(std::shared_ptr<platform::KvStoreService> stores,
                                                        std::shared_ptr<PageResources> resources = makePageResources());
std::unique_ptr<platform::HostService> resourcesHostService(std::shared_ptr<PageResources> resources);

}  // namespace obx::host
