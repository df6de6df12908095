// The key-value store file service: JSON objects of key -> value kept in files below the
// application-data folder's "obx" folder.
//
// A store is loaded once per path (a missing file is an empty store) and shared by every caller
// that loads that path until released. Changes stay in memory until save, which replaces the file
// atomically, so the file always holds either the previous or the new complete object.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/fs_service.h"

namespace obx::platform {

class KvStore {
 public:
  // Reads `file` (absolute); throws FsError when it exists but is not a JSON object.
  explicit KvStore(std::filesystem::path file);

  std::optional<nlohmann::json> get(const std::string& key) const;
  // Throws FsError for a value nested deeper than the file could hold (kJsonMaxDepth - 1 levels).
  void set(const std::string& key, nlohmann::json value);
  bool remove(const std::string& key);
  std::vector<std::string> keys() const;
  std::vector<std::pair<std::string, nlohmann::json>> entries() const;
  void clear();
  void save() const;  // throws FsError
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable std::mutex saveMutex_;
  std::map<std::string, nlohmann::json> values_;
};

class KvStoreService {
 public:
  explicit KvStoreService(FsService& fs) : fs_(fs) {}

  // `path` is relative to the application-data folder (e.g. "obx/device/prefs.json").
  std::shared_ptr<KvStore> load(std::string_view path);
  std::shared_ptr<KvStore> getStore(std::string_view path) const;  // nullptr when not loaded
  void release(std::string_view path);

 private:
  FsService& fs_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<KvStore>, std::less<>> stores_;
};

}  // namespace obx::platform
