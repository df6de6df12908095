/*
 * Serves the page's file, store and resource-closing commands by translating JSON arguments into
 * calls on the shared file and store services. A path command has its options read and its base
 * folder checked before its work runs, and exceptions from that work become failed replies. Opened
 * files and loaded stores are put in a table that hands out numeric ids, and later commands find
 * them again by id and kind. The three services must be given the same table, or closing an id
 * could not reach what the other two opened.
 */
#include "host/storage_services.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace obx::host {

// Owns what the page has open, whatever its type. Entries are held as shared_ptr<void>, which
// still runs the destructor of the original type, so dropping an OpenFile entry closes its
// descriptor. All access goes through one mutex.
class PageResources {
 public:
  // Ids count up from 1 and are not given out again after a close, so an old id cannot come to
  // mean a newer resource.
  std::uint64_t add(std::string kind, std::shared_ptr<void> resource) {
    std::lock_guard lock(mutex_);
    const std::uint64_t rid = nextRid_++;
    entries_[rid] = {std::move(kind), std::move(resource)};
    return rid;
  }
  // The resource under `rid` when it is of `kind`; null otherwise.
  template <typename T>
  std::shared_ptr<T> get(std::uint64_t rid, std::string_view kind) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(rid);
    // The kind has to be checked before the cast, because a void pointer carries no type to check.
    // A store's id passed to the file "write" command ends here with null. Each kind string must
    // therefore go with one type only.
    if (found == entries_.end() || found->second.kind != kind) return nullptr;
    return std::static_pointer_cast<T>(found->second.resource);
  }
  bool close(std::uint64_t rid) {
    // Declared before the lock so that it is destroyed after it: the resource's destructor, which
    // may close a file, then runs with the mutex free. A command that still holds its own pointer
    // keeps the resource alive until it finishes.
    std::shared_ptr<void> closing;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto found = entries_.find(rid);
    if (found == entries_.end()) return false;
    closing = std::move(found->second.resource);
    entries_.erase(found);
    return true;
  }

 private:
  struct Entry {
    std::string kind;
    std::shared_ptr<void> resource;
  };
  mutable std::mutex mutex_;
  // Guarded by mutex_, like entries_.
  std::uint64_t nextRid_ = 1;
  std::map<std::uint64_t, Entry> entries_;
};

std::shared_ptr<PageResources> makePageResources() { return std::make_shared<PageResources>(); }

void PickedFiles::remember(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  for (const std::string& path : paths) {
    // The empty check comes first because front() on an empty string is undefined.
    if (!path.empty() && path.front() == '/') paths_.insert(path);
  }
}

// Compares the text exactly, with no normalising: after "/d/a" was remembered, "/d/./a" is not
// found even though it names the same file.
bool PickedFiles::picked(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return paths_.find(path) != paths_.end();
}

using platform::Call;
using platform::FsError;
using platform::Json;

namespace {

// Turns the two expected kinds of exception, file-system errors and JSON type errors, into failed
// results carrying their message. Other exceptions pass through to the caller.
template <typename F>
Result<Json> answer(F&& work) {
  try {
    return work();
  } catch (const FsError& error) {
    return fail(error.what());
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

// The options object of a command; absent reads as empty.
Result<Json> optionsOf(const platform::Args& args) {
  auto options = args.optionalAny("options");
  if (!options) return fail(options.error());
  if (!options.value()) return Json::object();
  return *options.value();
}

// A value that is not a boolean counts as absent: {"recursive": 1} gives the fallback, not true.
bool flag(const Json& options, const char* key, bool fallback) {
  auto found = options.find(key);
  return found != options.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// The path of a command, with its base folder checked.
Result<std::string> pathOf(const Call& call, const Json& options) {
  // Checks only the base folder; whether the path itself lies in the allowed scope is decided
  // later by the file service. A missing or null baseDir is accepted, 14 is accepted, and 11 is
  // refused with the same message as a path out of scope.
  auto path = call.args().text("path");
  if (!path) return path;
  auto baseDir = options.find("baseDir");
  if (baseDir != options.end() && !baseDir->is_null() && *baseDir != kAppDataBaseDirectory) {
    return fail(fmt::format("forbidden path: {}", path.value()));
  }
  return path;
}

// Converts a JSON array of numbers into raw bytes held in a string. One bad element fails the
// whole call, so a caller never gets part of the data.
Result<std::string> bytesOf(const Json& data, const std::string& command) {
  std::string bytes;
  if (!data.is_array()) return fail(fmt::format("invalid args `data` for command `{}`: {}", command,
                                                platform::describeMismatch(data, "a sequence of bytes")));
  bytes.reserve(data.size());
  for (const Json& value : data) {
    // The range is tested on the wide type, since narrowing first would turn 256 into 0 and let it
    // through. Floating-point numbers are refused as well, even whole ones such as 1.0.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 255) {
      return fail(fmt::format("invalid args `data` for command `{}`: {}", command,
                              platform::describeMismatch(value, "a byte")));
    }
    bytes.push_back(static_cast<char>(value.get<std::uint8_t>()));
  }
  return bytes;
}

// Adds a command whose work needs the options and the checked path.
template <typename Work>
void addPathCommand(platform::HostService& service, const char* name, Work work) {
  // The command keeps its own copy of work, which is needed because it runs long after this
  // function has returned. Options and path are settled first, so work sees only checked input and
  // may throw FsError to report a failure.
  service.commands().sync(name, [work](Call& call) -> Result<Json> {
    auto options = optionsOf(call.args());
    if (!options) return fail(options.error());
    auto path = pathOf(call, options.value());
    if (!path) return fail(path.error());
    return answer([&] { return work(call, path.value(), options.value()); });
  });
}

// A file the user picked, read where the dialog found it (a regular file only).
std::vector<std::uint8_t> readPickedFile(const std::string& path) {
  // Opened first and examined through the descriptor, so the check and the reads concern the same
  // file even if the path is replaced in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FsError(fmt::format("failed to open file at path: {}: {}", path, std::strerror(errno)));
  std::vector<std::uint8_t> bytes;
  struct stat info;
  // If fstat fails, info is not looked at and the file counts as not regular.
  bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char buffer[64 * 1024];
  ssize_t count = 0;
  // Ends with count 0 at the end of the file or -1 on a read error. A read interrupted by a signal
  // is tried again and loses nothing.
  while (regular && (count = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (count < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
  ::close(fd);
  // Both checks come after the descriptor has been closed, so throwing does not leak it. A file
  // that is not regular was never read and still has count 0, so it needs its own check.
  if (!regular) throw FsError(fmt::format("failed to read file at path: {}: not a regular file", path));
  if (count < 0) throw FsError(fmt::format("failed to read file at path: {}", path));
  return bytes;
}

// One text for an id that was never issued, was closed, or belongs to another kind of resource.
std::string invalidRid(std::uint64_t rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

// A loaded store as the page holds it.
struct StoreHandle {
  std::string path;
  std::shared_ptr<platform::KvStore> store;
  // Kept after loading because "reset" writes them back.
  Json defaults;
  bool autoSave = true;
};
constexpr std::string_view kStoreKind = "store";

// The page's store handles: one resource id per loaded path until it is closed.
class StoreHandles {
 public:
  StoreHandles(std::shared_ptr<platform::KvStoreService> stores, std::shared_ptr<PageResources> resources)
      : stores_(std::move(stores)), resources_(std::move(resources)) {}

  // The lock covers both lookup and insertion, so two loads of one path cannot create two handles.
  // If the path already has a live handle, its id is returned and the options of the new call are
  // ignored.
  std::uint64_t load(const std::string& path, const Json& options) {
    std::lock_guard lock(mutex_);
    if (auto rid = findLocked(path)) return *rid;
    auto handle = std::make_shared<StoreHandle>(
        StoreHandle{path, stores_->load(path), options.value("defaults", Json::object()), flag(options, "autoSave", true)});
    // Anything but an object, such as null or a list, is treated as no defaults, because the loops
    // here and in "reset" need key and value pairs.
    if (!handle->defaults.is_object()) handle->defaults = Json::object();
    // Defaults fill only an empty store and are not merged. With defaults {"a": 1}, a file holding
    // {"b": 2} loads as just b, and a appears only after "reset". Nothing is saved at this point.
    if (handle->store->keys().empty()) {
      for (const auto& [key, value] : handle->defaults.items()) handle->store->set(key, value);
    }
    const std::uint64_t rid = resources_->add(std::string(kStoreKind), handle);
    byPath_[path] = rid;
    return rid;
  }

  std::optional<std::uint64_t> find(const std::string& path) {
    std::lock_guard lock(mutex_);
    return findLocked(path);
  }

  // Needs no lock of its own: it does not touch byPath_, and the resource table does its own
  // locking.
  Result<std::shared_ptr<StoreHandle>> get(std::uint64_t rid) const {
    auto handle = resources_->get<StoreHandle>(rid, kStoreKind);
    if (!handle) return fail(invalidRid(rid));
    return handle;
  }

 private:
  // The caller must hold mutex_. The resource table's lock is taken inside it, and that class
  // never calls back here, so the two locks are always taken in the same order.
  std::optional<std::uint64_t> findLocked(const std::string& path) {
    auto found = byPath_.find(path);
    if (found == byPath_.end()) return std::nullopt;
    if (!resources_->get<StoreHandle>(found->second, kStoreKind)) {
      byPath_.erase(found);  // closed by the page
      return std::nullopt;
    }
    return found->second;
  }

  std::shared_ptr<platform::KvStoreService> stores_;
  std::shared_ptr<PageResources> resources_;
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> byPath_;
};

// A file the page opened; closed when its resource goes.
struct OpenFile {
  // -1 means nothing is open, which is also what a failed open leaves, so the destructor then
  // closes nothing.
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};
constexpr std::string_view kFileKind = "file";

// Refills the existing store instead of replacing it, so other holders of the same store see the
// new content. The fresh one is built before the clear, so if building it throws, the current
// entries stay.
void reloadFromFile(platform::KvStore& store) {
  platform::KvStore fresh(store.file());
  store.clear();
  for (auto& [key, value] : fresh.entries()) store.set(key, std::move(value));
}

}  // namespace

std::unique_ptr<platform::HostService> fsHostService(std::shared_ptr<platform::FsService> files,
                                                     std::shared_ptr<PageResources> resources,
                                                     std::shared_ptr<const PickedFiles> picked) {
  auto service = std::make_unique<platform::HostService>("fs");
  addPathCommand(*service, "exists", [files](Call&, const std::string& path, const Json&) {
    return Json(files->exists(path));
  });
  addPathCommand(*service, "mkdir", [files](Call&, const std::string& path, const Json& options) {
    files->mkdir(path, flag(options, "recursive", false));
    return Json(nullptr);
  });
  addPathCommand(*service, "read_file", [files, picked](Call&, const std::string& path, const Json&) {
    if (!picked) return Json(files->readFile(path));
    // The page reads only what the user picked, never the engine's own files under "obx".
    if (!picked->picked(path)) throw FsError(fmt::format("forbidden path: {}", path));
    // Read directly and not through the file service, whose scope refuses absolute paths such as
    // those the dialog returns.
    return Json(readPickedFile(path));
  });
  addPathCommand(*service, "write_file", [files](Call& call, const std::string& path, const Json&) -> Json {
    // Called only for the exception it throws: a path out of scope is reported before the data is
    // looked at.
    files->resolve(path);
    auto data = call.args().any("data");
    if (!data) throw FsError(data.error());
    auto bytes = bytesOf(data.value(), call.request->command);
    if (!bytes) throw FsError(bytes.error());
    files->writeFile(path, bytes.value());
    return nullptr;
  });
  addPathCommand(*service, "read_dir", [files](Call&, const std::string& path, const Json&) {
    Json entries = Json::array();
    for (const auto& entry : files->readDir(path)) {
      entries.push_back({{"name", entry.name},
                         {"isDirectory", entry.isDirectory},
                         {"isFile", entry.isFile},
                         {"isSymlink", entry.isSymlink}});
    }
    return entries;
  });
  addPathCommand(*service, "remove", [files](Call&, const std::string& path, const Json& options) {
    files->remove(path, flag(options, "recursive", false));
    return Json(nullptr);
  });
  addPathCommand(*service, "stat", [files](Call&, const std::string& path, const Json&) {
    struct stat info;
    if (::stat(files->resolve(path).c_str(), &info) != 0) {
      throw FsError(fmt::format("failed to get metadata of path: {}: No such file or directory", path));
    }
    // Whole milliseconds: 2 s and 500000000 ns give 2 * 1000 + 500 = 2500. The seconds are widened
    // before the multiplication so that it cannot overflow a narrower time type.
    const auto millis = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
    return Json{{"isFile", S_ISREG(info.st_mode)},
                {"isDirectory", S_ISDIR(info.st_mode)},
                {"isSymlink", false},
                {"size", static_cast<std::uint64_t>(info.st_size)},
                {"mtime", millis(info.st_mtim)},
                {"atime", millis(info.st_atim)},
                {"readonly", (info.st_mode & S_IWUSR) == 0}};
  });
  addPathCommand(*service, "open", [files, resources](Call&, const std::string& path, const Json& options) {
    const bool append = flag(options, "append", false);
    // Append implies write, and read is on by default only when writing is off. So {} opens
    // read-only, {"append": true} gives O_WRONLY with O_APPEND, and read together with write gives
    // O_RDWR.
    const bool write = flag(options, "write", false) || append;
    const bool read = flag(options, "read", !write);
    int mode = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (append) mode |= O_APPEND;
    // Truncating and creating take effect only when the file is opened for writing; on a read-only
    // open these options are ignored.
    if (write && flag(options, "truncate", false)) mode |= O_TRUNC;
    // createNew wins over create: O_EXCL makes the open fail if the file already exists.
    if (write && flag(options, "createNew", false)) {
      mode |= O_CREAT | O_EXCL;
    } else if (write && flag(options, "create", false)) {
      mode |= O_CREAT;
    }
    // O_NOFOLLOW: a link put in place after the scope check is not followed either.
    auto file = std::make_shared<OpenFile>();
    // A file created here is readable and writable by its owner only. The descriptor goes straight
    // into its owner object, so it is closed even if adding it to the table throws.
    file->fd = ::open(files->resolve(path).c_str(), mode | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file->fd < 0) throw FsError(fmt::format("failed to open file at path: {} with error: {}", path, std::strerror(errno)));
    return Json(resources->add(std::string(kFileKind), std::move(file)));
  });
  service->commands().sync("write", [resources](Call& call) -> Result<Json> {
    auto rid = call.args().u64("rid");
    if (!rid) return fail(rid.error());
    auto data = call.args().any("data");
    if (!data) return fail(data.error());
    auto bytes = bytesOf(data.value(), call.request->command);
    if (!bytes) return fail(bytes.error());
    // This pointer keeps the descriptor open until the command ends, even if the page closes the
    // id meanwhile.
    auto file = resources->get<OpenFile>(rid.value(), kFileKind);
    if (!file) return fail(invalidRid(rid.value()));
    std::string_view rest = bytes.value();
    // A write may take only part of the data: if 4 of 10 bytes are accepted, the next round sends
    // the remaining 6. The view points into bytes, which must stay unchanged until the loop ends.
    while (!rest.empty()) {
      const ssize_t written = ::write(file->fd, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return fail(fmt::format("failed to write to file: {}", std::strerror(errno)));
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // The full size, since the loop is left normally only when everything has been written.
    return Json(bytes.value().size());
  });
  return service;
}

std::unique_ptr<platform::HostService> resourcesHostService(std::shared_ptr<PageResources> resources) {
  auto service = std::make_unique<platform::HostService>("resources");
  // Works for a file and a store alike, since the table does not ask for the kind here. Closing
  // the same id twice fails the second time.
  service->commands().sync("close", [resources](Call& call) -> Result<Json> {
    auto rid = call.args().u64("rid");
    if (!rid) return fail(rid.error());
    if (!resources->close(rid.value())) return fail(invalidRid(rid.value()));
    return Json(nullptr);
  });
  return service;
}

std::unique_ptr<platform::HostService> storeHostService(std::shared_ptr<platform::KvStoreService> stores,
                                                        std::shared_ptr<PageResources> resources) {
  auto service = std::make_unique<platform::HostService>("store");
  // Shared by all the commands below, so "get_store" sees what "load" registered.
  auto handles = std::make_shared<StoreHandles>(stores, std::move(resources));
  auto& table = service->commands();

  table.sync("load", [handles](Call& call) -> Result<Json> {
    auto options = optionsOf(call.args());
    if (!options) return fail(options.error());
    auto path = pathOf(call, options.value());
    if (!path) return fail(path.error());
    return answer([&] { return Json(handles->load(path.value(), options.value())); });
  });
  table.sync("get_store", [handles](Call& call) -> Result<Json> {
    auto path = call.args().text("path");
    if (!path) return fail(path.error());
    // Only looks the path up and loads nothing, so a path that is not loaded, or whose handle was
    // closed, answers null and is no error.
    auto rid = handles->find(path.value());
    return rid ? Json(*rid) : Json(nullptr);
  });

  // Commands on a loaded store: `change` marks those that modify it (saved at once unless autoSave is off).
  using Work = std::function<Result<Json>(Call&, StoreHandle&)>;
  // Captures the command table by reference, which is fine only because it is called within this
  // function. The command it registers outlives the function and so copies the handles, the flag
  // and the work.
  const auto onStore = [&table, handles](const char* name, bool change, Work work) {
    table.sync(name, [handles, change, work](Call& call) -> Result<Json> {
      auto rid = call.args().u64("rid");
      if (!rid) return fail(rid.error());
      auto handle = handles->get(rid.value());
      if (!handle) return fail(handle.error());
      return answer([&]() -> Result<Json> {
        auto result = work(call, *handle.value());
        // Saves only after the work succeeded: a "set" without a key fails before it changes
        // anything and writes no file. Saving happens inside answer, so an FsError from it becomes
        // a failed reply too.
        if (result && change && handle.value()->autoSave) handle.value()->store->save();
        return result;
      });
    });
  };
  const auto keyOf = [](Call& call) { return call.args().text("key"); };

  onStore("set", true, [keyOf](Call& call, StoreHandle& handle) -> Result<Json> {
    auto key = keyOf(call);
    if (!key) return fail(key.error());
    auto value = call.args().optionalAny("value");
    if (!value) return fail(value.error());
    // A missing value is stored as null, so the key exists afterwards.
    handle.store->set(key.value(), value.value().value_or(Json(nullptr)));
    return Json(nullptr);
  });
  onStore("get", false, [keyOf](Call& call, StoreHandle& handle) -> Result<Json> {
    auto key = keyOf(call);
    if (!key) return fail(key.error());
    auto value = handle.store->get(key.value());
    // The second element tells a stored null from a missing key: [null, true] against [null,
    // false].
    return Json::array({value.value_or(Json(nullptr)), value.has_value()});
  });
  onStore("has", false, [keyOf](Call& call, StoreHandle& handle) -> Result<Json> {
    auto key = keyOf(call);
    if (!key) return fail(key.error());
    return Json(handle.store->get(key.value()).has_value());
  });
  onStore("delete", true, [keyOf](Call& call, StoreHandle& handle) -> Result<Json> {
    auto key = keyOf(call);
    if (!key) return fail(key.error());
    return Json(handle.store->remove(key.value()));
  });
  onStore("clear", true, [](Call&, StoreHandle& handle) -> Result<Json> {
    handle.store->clear();
    return Json(nullptr);
  });
  onStore("reset", true, [](Call&, StoreHandle& handle) -> Result<Json> {
    handle.store->clear();
    // Uses the defaults from the load that created this handle; without any, this leaves the store
    // empty.
    for (const auto& [key, value] : handle.defaults.items()) handle.store->set(key, value);
    return Json(nullptr);
  });
  // Not marked as a change, because the content has just come from the file and need not be
  // written back.
  onStore("reload", false, [](Call&, StoreHandle& handle) -> Result<Json> {
    reloadFromFile(*handle.store);
    return Json(nullptr);
  });
  // Saves by itself whatever autoSave says, and is the way to write a store that was loaded with
  // it off.
  onStore("save", false, [](Call&, StoreHandle& handle) -> Result<Json> {
    handle.store->save();
    return Json(nullptr);
  });
  onStore("keys", false, [](Call&, StoreHandle& handle) -> Result<Json> { return Json(handle.store->keys()); });
  onStore("values", false, [](Call&, StoreHandle& handle) -> Result<Json> {
    Json values = Json::array();
    for (auto& [key, value] : handle.store->entries()) values.push_back(std::move(value));
    return values;
  });
  onStore("entries", false, [](Call&, StoreHandle& handle) -> Result<Json> {
    Json entries = Json::array();
    for (auto& [key, value] : handle.store->entries()) entries.push_back(Json::array({key, std::move(value)}));
    return entries;
  });
  onStore("length", false, [](Call&, StoreHandle& handle) -> Result<Json> {
    return Json(handle.store->keys().size());
  });
  return service;
}

}  // namespace obx::host
