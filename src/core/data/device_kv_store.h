// The device key-value store: per-device text values under text keys, in the key-value store file
// "obx/device/prefs.json".
//
// DeviceKvStore is the backend (each change saves the whole file). DeviceKvCache is what the
// program reads from: an in-memory copy filled once by hydrate, read synchronously; writes change
// the copy at once and reach the file on a background writer, in order; a write made before
// hydration wins over the file's value. Background write failures are dropped (the file keeps the
// old value).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/store/kv_store.h"

namespace obx::core::data {

inline constexpr std::string_view kDeviceKvStorePath = "obx/device/prefs.json";

class DeviceKvStore {
 public:
  explicit DeviceKvStore(obx::platform::KvStoreService& service) : service_(service) {}

  // All throw on a store or file failure.
  std::optional<std::string> get(const std::string& key);
  void set(const std::string& key, const std::string& value);
  void remove(const std::string& key);
  void removeByPrefix(std::string_view prefix);
  std::vector<std::pair<std::string, std::string>> entries();

  // Clears and saves the store file and forgets the handle; never fails.
  void purgeForInstallWipe() noexcept;

 private:
  std::shared_ptr<obx::platform::KvStore> store();
  obx::platform::KvStoreService& service_;
  std::mutex mutex_;
  std::shared_ptr<obx::platform::KvStore> store_;
};

class DeviceKvCache {
 public:
  explicit DeviceKvCache(DeviceKvStore& backend);
  ~DeviceKvCache();  // finishes the pending writes

  void hydrate();  // throws when the file cannot be read
  std::optional<std::string> read(const std::string& key) const;
  void write(const std::string& key, const std::string& value);
  void remove(const std::string& key);
  bool readBoolean(const std::string& key, bool fallback) const;
  void writeBoolean(const std::string& key, bool value);
  void flush();  // returns when no background write is pending
  void removeKeysForVault(const std::string& vaultId);
  // The held entries whose key starts with `prefix`, in key order (none before hydrate).
  std::vector<std::pair<std::string, std::string>> entriesWithPrefix(std::string_view prefix) const;
  void reset();  // drops the copy; pending writes still finish but are forgotten

 private:
  void enqueue(std::function<void()> task);
  void run();

  DeviceKvStore& backend_;
  mutable std::mutex mutex_;
  std::optional<std::map<std::string, std::string>> copy_;

  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace obx::core::data
