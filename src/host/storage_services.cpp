#include "host/storage_services.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

namespace obx::host {

using platform::Call;
using platform::FsError;
using platform::Json;

namespace {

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

bool flag(const Json& options, const char* key, bool fallback) {
  auto found = options.find(key);
  return found != options.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// The path of a command, with its base folder checked.
Result<std::string> pathOf(const Call& call, const Json& options) {
  auto path = call.args().text("path");
  if (!path) return path;
  auto baseDir = options.find("baseDir");
  if (baseDir != options.end() && !baseDir->is_null() && *baseDir != kAppDataBaseDirectory) {
    return fail(fmt::format("forbidden path: {}", path.value()));
  }
  return path;
}

Result<std::string> bytesOf(const Json& data, const std::string& command) {
  std::string bytes;
  if (!data.is_array()) return fail(fmt::format("invalid args `data` for command `{}`: {}", command,
                                                platform::describeMismatch(data, "a sequence of bytes")));
  bytes.reserve(data.size());
  for (const Json& value : data) {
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
  service.commands().sync(name, [work](Call& call) -> Result<Json> {
    auto options = optionsOf(call.args());
    if (!options) return fail(options.error());
    auto path = pathOf(call, options.value());
    if (!path) return fail(path.error());
    return answer([&] { return work(call, path.value(), options.value()); });
  });
}

// The page's handles of loaded stores.
class StoreHandles {
 public:
  struct Handle {
    std::string path;
    std::shared_ptr<platform::KvStore> store;
    Json defaults;
    bool autoSave = true;
  };

  explicit StoreHandles(std::shared_ptr<platform::KvStoreService> stores) : stores_(std::move(stores)) {}

  std::uint64_t load(const std::string& path, const Json& options) {
    std::lock_guard lock(mutex_);
    if (auto found = byPath_.find(path); found != byPath_.end()) return found->second;
    Handle handle{path, stores_->load(path), options.value("defaults", Json::object()), flag(options, "autoSave", true)};
    if (!handle.defaults.is_object()) handle.defaults = Json::object();
    if (handle.store->keys().empty()) {
      for (const auto& [key, value] : handle.defaults.items()) handle.store->set(key, value);
    }
    const std::uint64_t rid = nextRid_++;
    byPath_[path] = rid;
    handles_[rid] = std::move(handle);
    return rid;
  }

  std::optional<std::uint64_t> find(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = byPath_.find(path);
    if (found == byPath_.end()) return std::nullopt;
    return found->second;
  }

  Result<Handle> get(std::uint64_t rid) const {
    std::lock_guard lock(mutex_);
    auto found = handles_.find(rid);
    if (found == handles_.end()) return fail("resource id " + std::to_string(rid) + " is invalid");
    return found->second;
  }

 private:
  std::shared_ptr<platform::KvStoreService> stores_;
  mutable std::mutex mutex_;
  std::uint64_t nextRid_ = 1;
  std::map<std::string, std::uint64_t> byPath_;
  std::map<std::uint64_t, Handle> handles_;
};

void reloadFromFile(platform::KvStore& store) {
  platform::KvStore fresh(store.file());
  store.clear();
  for (auto& [key, value] : fresh.entries()) store.set(key, std::move(value));
}

}  // namespace

std::unique_ptr<platform::HostService> fsHostService(std::shared_ptr<platform::FsService> files) {
  auto service = std::make_unique<platform::HostService>("fs");
  addPathCommand(*service, "exists", [files](Call&, const std::string& path, const Json&) {
    return Json(files->exists(path));
  });
  addPathCommand(*service, "mkdir", [files](Call&, const std::string& path, const Json& options) {
    files->mkdir(path, flag(options, "recursive", false));
    return Json(nullptr);
  });
  addPathCommand(*service, "read_file", [files](Call&, const std::string& path, const Json&) {
    return Json(files->readFile(path));
  });
  addPathCommand(*service, "write_file", [files](Call& call, const std::string& path, const Json&) -> Json {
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
    const auto millis = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
    return Json{{"isFile", S_ISREG(info.st_mode)},
                {"isDirectory", S_ISDIR(info.st_mode)},
                {"isSymlink", false},
                {"size", static_cast<std::uint64_t>(info.st_size)},
                {"mtime", millis(info.st_mtim)},
                {"atime", millis(info.st_atim)},
                {"readonly", (info.st_mode & S_IWUSR) == 0}};
  });
  return service;
}

std::unique_ptr<platform::HostService> storeHostService(std::shared_ptr<platform::KvStoreService> stores) {
  auto service = std::make_unique<platform::HostService>("store");
  auto handles = std::make_shared<StoreHandles>(stores);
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
    auto rid = handles->find(path.value());
    return rid ? Json(*rid) : Json(nullptr);
  });

  // Commands on a loaded store: `change` marks those that modify it (saved at once unless autoSave is off).
  using Work = std::function<Result<Json>(Call&, StoreHandles::Handle&)>;
  const auto onStore = [&table, handles](const char* name, bool change, Work work) {
    table.sync(name, [handles, change, work](Call& call) -> Result<Json> {
      auto rid = call.args().u64("rid");
      if (!rid) return fail(rid.error());
      auto handle = handles->get(rid.value());
      if (!handle) return fail(handle.error());
      return answer([&]() -> Result<Json> {
        auto result = work(call, handle.value());
        if (result && change && handle.value().autoSave) handle.value().store->save();
        return result;
      });
    });
  };
  const auto keyOf = [](Call& call) { return call.args().text("key"); };

  onStore("set", true, [keyOf](Call& call, StoreHandles::Handle& handle) -> Result<Json> {
    auto key = keyOf(call);
    if (!key) return fail(key.error());
    auto value = call.args().optionalAny("value");
    if (!value) return fail(value.error());
    handle.store->set(key.value(), value.value().value_or(Json(nullptr)));
    return Json(nullptr);
  });
  onStore("get", false, [keyOf](Call& call, StoreHandles::Handle& handle) -> Result<Json> {
    auto key = keyOf(call);
    if (!key) return fail(key.error());
    auto value = handle.store->get(key.value());
    return Json::array({value.value_or(Json(nullptr)), value.has_value()});
  });
  onStore("has", false, [keyOf](Call& call, StoreHandles::Handle& handle) -> Result<Json> {
    auto key = keyOf(call);
    if (!key) return fail(key.error());
    return Json(handle.store->get(key.value()).has_value());
  });
  onStore("delete", true, [keyOf](Call& call, StoreHandles::Handle& handle) -> Result<Json> {
    auto key = keyOf(call);
    if (!key) return fail(key.error());
    return Json(handle.store->remove(key.value()));
  });
  onStore("clear", true, [](Call&, StoreHandles::Handle& handle) -> Result<Json> {
    handle.store->clear();
    return Json(nullptr);
  });
  onStore("reset", true, [](Call&, StoreHandles::Handle& handle) -> Result<Json> {
    handle.store->clear();
    for (const auto& [key, value] : handle.defaults.items()) handle.store->set(key, value);
    return Json(nullptr);
  });
  onStore("reload", false, [](Call&, StoreHandles::Handle& handle) -> Result<Json> {
    reloadFromFile(*handle.store);
    return Json(nullptr);
  });
  onStore("save", false, [](Call&, StoreHandles::Handle& handle) -> Result<Json> {
    handle.store->save();
    return Json(nullptr);
  });
  onStore("keys", false, [](Call&, StoreHandles::Handle& handle) -> Result<Json> { return Json(handle.store->keys()); });
  onStore("values", false, [](Call&, StoreHandles::Handle& handle) -> Result<Json> {
    Json values = Json::array();
    for (auto& [key, value] : handle.store->entries()) values.push_back(std::move(value));
    return values;
  });
  onStore("entries", false, [](Call&, StoreHandles::Handle& handle) -> Result<Json> {
    Json entries = Json::array();
    for (auto& [key, value] : handle.store->entries()) entries.push_back(Json::array({key, std::move(value)}));
    return entries;
  });
  onStore("length", false, [](Call&, StoreHandles::Handle& handle) -> Result<Json> {
    return Json(handle.store->keys().size());
  });
  return service;
}

}  // namespace obx::host
