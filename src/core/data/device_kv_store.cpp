/*
 * Keeps text values in a JSON store file and serves them from memory. DeviceKvStore loads the
 * store on first use and saves after each change, while DeviceKvCache answers reads from its own
 * map and hands writes to one worker thread, which calls the backend in queue order. The cache
 * uses two locks: mutex_ guards the map and queueMutex_ guards the queue and its flags, so readers
 * do not wait for file writes. Call hydrate to bring the file's values into the map, and flush
 * before relying on what the file holds.
 */
#include "core/data/device_kv_store.h"

#include "core/util/error.h"

namespace obx::core::data {

namespace {
// Strings come back without JSON quotes and other values as their JSON text, so a stored false
// reads as "false".
std::string asText(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Turns a file-system error into this layer's Error, so callers handle one type; other exceptions
// pass through unchanged.
template <typename F>
auto storeCall(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const obx::platform::FsError& e) {
    throw Error(e.what());
  }
}
}  // namespace

// The load runs under the lock, so two first callers cannot both load. If it throws, store_ stays
// empty and the next call tries again.
std::shared_ptr<obx::platform::KvStore> DeviceKvStore::store() {
  std::lock_guard lock(mutex_);
  if (!store_) store_ = storeCall([&] { return service_.load(kDeviceKvStorePath); });
  return store_;
}

std::optional<std::string> DeviceKvStore::get(const std::string& key) {
  auto v = store()->get(key);
  // A stored JSON null counts as no value, and entries() skips it for the same reason.
  if (!v || v->is_null()) return std::nullopt;
  return asText(*v);
}

void DeviceKvStore::set(const std::string& key, const std::string& value) {
  auto s = store();
  s->set(key, value);
  storeCall([&] { s->save(); });
}

void DeviceKvStore::remove(const std::string& key) {
  auto s = store();
  s->remove(key);
  storeCall([&] { s->save(); });
}

void DeviceKvStore::removeByPrefix(std::string_view prefix) {
  auto s = store();
  bool any = false;
  for (const auto& key : s->keys()) {
    // The remove call stands left of the ||; the other way round, the first success would
    // short-circuit the later removals.
    if (key.compare(0, prefix.size(), prefix) == 0) any = s->remove(key) || any;
  }
  // One save covers all the removed keys, and nothing is written when no key matched.
  if (any) storeCall([&] { s->save(); });
}

std::vector<std::pair<std::string, std::string>> DeviceKvStore::entries() {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [k, v] : store()->entries()) {
    if (!v.is_null()) out.emplace_back(k, asText(v));
  }
  return out;
}

// Each stage has its own try block, so a failed clear or save does not stop the handle from being
// released and forgotten. The next store() call then loads afresh.
void DeviceKvStore::purgeForInstallWipe() noexcept {
  try {
    std::shared_ptr<obx::platform::KvStore> s;
    {
      std::lock_guard lock(mutex_);
      s = store_ ? store_ : service_.getStore(kDeviceKvStorePath);
    }
    if (!s) s = service_.load(kDeviceKvStorePath);
    s->clear();
    s->save();
  } catch (...) {
  }
  try {
    service_.release(kDeviceKvStorePath);
  } catch (...) {
  }
  std::lock_guard lock(mutex_);
  store_.reset();
}

// ---- cache ----

DeviceKvCache::DeviceKvCache(DeviceKvStore& backend) : backend_(backend), worker_([this] { run(); }) {}

// The worker checks stopping_ only together with an empty queue, so tasks already queued still run
// before join returns.
DeviceKvCache::~DeviceKvCache() {
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queueChanged_.notify_all();
  worker_.join();
}

void DeviceKvCache::run() {
  std::unique_lock lock(queueMutex_);
  for (;;) {
    queueChanged_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Set before the lock is dropped: the queue may already be empty while its last task runs, and
    // flush must not take that for finished.
    busy_ = true;
    // The task runs unlocked so that enqueue is not held up by a file write.
    lock.unlock();
    try {
      task();
    } catch (...) {
      // dropped: the copy keeps the new value for this run
    }
    lock.lock();
    busy_ = false;
    queueChanged_.notify_all();
  }
}

void DeviceKvCache::enqueue(std::function<void()> task) {
  {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(std::move(task));
  }
  queueChanged_.notify_all();
}

// The file is read before mutex_ is taken, and a failed read leaves the copy as it was. Values
// already held win: with k=1 in the file and k=2 in the copy, k stays 2.
void DeviceKvCache::hydrate() {
  std::map<std::string, std::string> loaded;
  for (auto& [k, v] : backend_.entries()) loaded[k] = std::move(v);
  std::lock_guard lock(mutex_);
  if (copy_) {
    for (auto& [k, v] : *copy_) loaded[k] = v;
  }
  copy_ = std::move(loaded);
}

std::optional<std::string> DeviceKvCache::read(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (!copy_) return std::nullopt;
  auto it = copy_->find(key);
  if (it == copy_->end()) return std::nullopt;
  return it->second;
}

void DeviceKvCache::write(const std::string& key, const std::string& value) {
  {
    std::lock_guard lock(mutex_);
    // A write before hydration starts the copy, so that key is readable at once while the file's
    // other keys stay unseen until hydrate.
    if (!copy_) copy_.emplace();
    (*copy_)[key] = value;
  }
  enqueue([this, key, value] { backend_.set(key, value); });
}

void DeviceKvCache::remove(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    if (!copy_) copy_.emplace();
    copy_->erase(key);
  }
  enqueue([this, key] { backend_.remove(key); });
}

bool DeviceKvCache::readBoolean(const std::string& key, bool fallback) const {
  auto v = read(key);
  if (!v) return fallback;
  // Only the exact text "true" is true; any other stored text gives false, and the fallback serves
  // missing keys alone.
  return *v == "true";
}

void DeviceKvCache::writeBoolean(const std::string& key, bool value) { write(key, value ? "true" : "false"); }

void DeviceKvCache::flush() {
  std::unique_lock lock(queueMutex_);
  queueChanged_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void DeviceKvCache::removeKeysForVault(const std::string& vaultId) {
  if (vaultId.empty()) return;  // every key would match
  flush();                      // the file must hold every write made so far before we read it
  for (const auto& [key, value] : backend_.entries()) {
    if (key.find(vaultId) == std::string::npos) continue;
    // Goes straight to the backend on the calling thread, so a failure reaches the caller instead
    // of being dropped by the worker. The copy's entry is erased only after the file change
    // succeeded.
    backend_.remove(key);
    std::lock_guard lock(mutex_);
    if (copy_) copy_->erase(key);
  }
}

std::vector<std::pair<std::string, std::string>> DeviceKvCache::entriesWithPrefix(std::string_view prefix) const {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard lock(mutex_);
  if (!copy_) return out;
  // The map is sorted, so matching keys sit side by side: start at the first key not below the
  // prefix and stop at the first mismatch. An empty prefix returns every entry.
  for (auto it = copy_->lower_bound(std::string(prefix)); it != copy_->end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.emplace_back(it->first, it->second);
  }
  return out;
}

void DeviceKvCache::reset() {
  std::lock_guard lock(mutex_);
  copy_.reset();
}

}  // namespace obx::core::data
