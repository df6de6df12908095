/*
 * Reads a JSON object file into a sorted map once, answers reads and changes from that map, and
 * writes the whole map back on save. mutex_ guards the map and saveMutex_ queues whole saves; save
 * takes saveMutex_ first, and no code here takes the two in the other order. KvStoreService hands
 * out one shared store per path text, so callers that load the same text see each other's unsaved
 * changes.
 */
#include "platform/store/kv_store.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/util/bounded_json.h"
#include "platform/fs/atomic_file.h"

namespace obx::platform {

KvStore::KvStore(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;  // a missing file is an empty store
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  util::JsonParse parsed = util::parseBoundedJson(text);
  // Text that parses but has another root, such as [1], is refused too, because the loop below
  // needs key and value pairs.
  if (!parsed || !parsed.value.is_object()) {
    throw FsError(fmt::format("failed to parse store file {}", file_.filename().string()));
  }
  for (auto& [key, value] : parsed.value.items()) values_[key] = std::move(value);
}

std::optional<nlohmann::json> KvStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void KvStore::set(const std::string& key, nlohmann::json value) {
  // The file nests every value one level down: what is accepted here can always be saved and read again.
  constexpr std::size_t kMaxValueDepth = util::kJsonMaxDepth - 1;
  // Checked before locking, since value still belongs to this call alone; a refused value leaves
  // the map as it was.
  if (util::jsonValueDepth(value, kMaxValueDepth) > kMaxValueDepth) {
    throw FsError(fmt::format("failed to set a value in store file {}: {}", file_.filename().string(),
                              util::jsonFaultText(util::JsonFault::too_deep, kMaxValueDepth)));
  }
  std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
}

bool KvStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  return values_.erase(key) > 0;
}

std::vector<std::string> KvStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : values_) out.push_back(k);
  return out;
}

std::vector<std::pair<std::string, nlohmann::json>> KvStore::entries() const {
  std::lock_guard lock(mutex_);
  return {values_.begin(), values_.end()};
}

void KvStore::clear() {
  std::lock_guard lock(mutex_);
  values_.clear();
}

void KvStore::save() const {
  // One save at a time, each writing a snapshot taken inside it: the file ends with the last state.
  std::lock_guard saving(saveMutex_);
  std::string text;
  {
    // Held for the copy and the dump only, so get and set need not wait for the disk write below.
    std::lock_guard lock(mutex_);
    nlohmann::json object(nlohmann::json::value_t::object);
    for (const auto& [k, v] : values_) object[k] = v;
    Result<std::string> dumped = util::dumpBoundedJson(object, 2);
    // Thrown before the file is touched, so a failed dump leaves the old file in place.
    if (!dumped) throw FsError(fmt::format("failed to save store file {}: {}", file_.filename().string(), dumped.error()));
    text = std::move(dumped).value();
  }
  try {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    writeFileAtomic(file_, text);
  } catch (const std::system_error& e) {
    throw FsError(fmt::format("failed to save store file {}: {}", file_.filename().string(), e.code().message()));
  }
}

std::shared_ptr<KvStore> KvStoreService::load(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (auto it = stores_.find(path); it != stores_.end()) return it->second;
  // The constructor may throw; as the entry is added only afterwards, a failed load leaves none
  // and the next call tries again. Holding the lock throughout stops two threads from building
  // separate stores for one path.
  auto store = std::make_shared<KvStore>(fs_.resolve(path));
  stores_.emplace(std::string(path), store);
  return store;
}

std::shared_ptr<KvStore> KvStoreService::getStore(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto it = stores_.find(path);
  return it == stores_.end() ? nullptr : it->second;
}

// Drops only the service's reference and saves nothing. Callers that still hold the store keep
// using it, while a later load reads the file into a separate one.
void KvStoreService::release(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (auto it = stores_.find(path); it != stores_.end()) stores_.erase(it);
}

}  // namespace obx::platform
