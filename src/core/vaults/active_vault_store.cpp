#include "core/vaults/active_vault_store.h"

#include <algorithm>
#include <exception>

#include "core/crypto/crypto.h"
#include "core/util/error.h"

namespace obx::core::vaults {
namespace {

void decrementFloor(int64_t& value) { value = std::max<int64_t>(0, value - 1); }

bool namesTravelField(const Json& changedFields) {
  if (!changedFields.is_array()) return false;
  return std::any_of(changedFields.begin(), changedFields.end(), [](const Json& f) {
    return f.is_string() && std::find(kTravelMetaFields.begin(), kTravelMetaFields.end(), f.get<std::string>()) !=
                                kTravelMetaFields.end();
  });
}

bool hasTextQuery(const AssetListFilters& filters) {
  return filters.textQuery.find_first_not_of(" \t\n\r\f\v") != std::string::npos;
}

// A text, tag or program filter is decided by the database; the others in memory.
bool filtersNeedDatabase(const AssetListFilters& filters) {
  return !filters.tagIds.empty() || hasTextQuery(filters) || filters.category == kProgramCategory;
}

bool namesStoreKey(const Json& keys, std::string_view key) {
  return keys.is_array() && std::any_of(keys.begin(), keys.end(), [&](const Json& k) { return k == key; });
}

}  // namespace

ActiveVaultStore::TravelFilterSource travelFilterFromMetaStore(VaultMetaStore& meta) {
  return [&meta](const std::string& vaultId) -> Json {
    auto m = meta.getVaultMeta(vaultId);
    return m ? activeTravelModeFilter(*m) : Json(nullptr);
  };
}

ActiveVaultStore::ActiveVaultStore(data::VaultSqlClient& client, TravelFilterSource travelFilter)
    : client_(client), travelFilter_(std::move(travelFilter)) {}

ActiveVaultStore::~ActiveVaultStore() {
  if (unsubscribe_) unsubscribe_();
}

data::VaultDbSession ActiveVaultStore::session() {
  if (!activeVaultId_) throw Error("vault_db_not_open", kVaultDbNotOpen);
  // Reopening is a no-op while this vault is the client's open database; other code (index
  // maintenance, renames) may have opened another vault in between.
  return client_.openVaultDb(*activeVaultId_);
}

Json ActiveVaultStore::travelFilter(const std::string& vaultId) const {
  return travelFilter_ ? travelFilter_(vaultId) : Json(nullptr);
}

void ActiveVaultStore::addResetHook(std::function<void()> hook) { resetHooks_.push_back(std::move(hook)); }

namespace {

// Zeroes a text before its memory goes back to the allocator, so that a title or a search does not
// outlive the list that held it.
void wipeText(std::string& text) {
  crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  text.clear();
  text.shrink_to_fit();
}

}  // namespace

void ActiveVaultStore::resetListState() {
  for (auto& row : window_.rows) {
    wipeText(row.title);
    if (row.listPreview) wipeText(*row.listPreview);
  }
  wipeText(filters_.textQuery);
  window_ = {};
  totalCount_ = 0;
  loadedCount_ = 0;
  filters_ = {};
  loading_ = false;
  loadingMore_ = false;
  hasMore_ = false;
  hydrated_ = false;
  categoryCounts_.clear();
  countsStale_ = false;
  categoryMoves_.clear();
}

void ActiveVaultStore::notify() {
  if (notificationHolds_ > 0) {
    notifyHeld_ = true;
    return;
  }
  deliver();
}

ActiveVaultStore::NotificationHold::~NotificationHold() {
  if (--store_->notificationHolds_ > 0 || !store_->notifyHeld_) return;
  store_->notifyHeld_ = false;
  store_->deliver();
}

void ActiveVaultStore::deliver() {
  if (!changeListener_) return;
  try {
    changeListener_(*this);
  } catch (...) {
    // The UI misses one update; the state itself is whole and the next change carries it.
  }
}

void ActiveVaultStore::openActiveVault(const std::string& vaultId) {
  if (vaultId.empty()) throw Error("invalid_vault_id", "Vault id is required.");
  const bool alreadyReady = activeVaultId_ == vaultId && dbReady_;
  if (activeVaultId_ && *activeVaultId_ != vaultId) {
    // The rows and counts of the vault being left must never show under the new one.
    const AssetListFilters keep = filters_;
    resetListState();
    filters_ = keep;
    filters_.travelMode = nullptr;
  }
  activeVaultId_ = vaultId;
  try {
    client_.openVaultDb(vaultId);
  } catch (...) {
    activeVaultId_.reset();
    dbReady_ = false;
    const AssetListFilters keep = filters_;
    resetListState();
    filters_ = keep;
    notify();
    throw;
  }
  dbReady_ = true;
  notify();
  if (alreadyReady) return;
  std::exception_ptr failure;
  try {
    resetAndLoadAssetList();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    refreshCategoryCounts();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

void ActiveVaultStore::clearVaultData() noexcept {
  resetListState();
  for (const auto& hook : resetHooks_) {
    try {
      hook();
    } catch (...) {
    }
  }
  activeVaultId_.reset();
  dbReady_ = false;
  try {
    client_.closeActiveVaultDb();
  } catch (...) {
  }
  notify();
}

void ActiveVaultStore::refreshAssetItems(const std::optional<std::string>& vaultId) {
  if (!vaultId) {
    resetListState();
    activeVaultId_.reset();
    dbReady_ = false;
    notify();
    return;
  }
  if (activeVaultId_ != vaultId) {
    openActiveVault(*vaultId);
    return;
  }
  resetAndLoadAssetList();
}

void ActiveVaultStore::loadAssetListFirstPage() {
  auto s = session();
  const std::string vaultId = *activeVaultId_;
  loading_ = true;
  notify();
  try {
    AssetListFilters query = filters_;
    query.travelMode = travelFilter(vaultId);
    const int64_t total = countAssetItems(s, query);
    auto page = listAssetItemsPage(s, query, 0, kAssetListPageSize);
    window_.rows = std::move(page);
    window_.windowStart = 0;
    totalCount_ = total;
    loadedCount_ = static_cast<int64_t>(window_.rows.size());
    hasMore_ = loadedCount_ < totalCount_;
    hydrated_ = true;
    filters_.travelMode = query.travelMode;
  } catch (...) {
    loading_ = false;
    notify();
    throw;
  }
  loading_ = false;
  notify();
}

void ActiveVaultStore::loadAssetListNextPage() {
  auto s = session();
  if (!hasMore_ || loading_ || loadingMore_) return;
  loadingMore_ = true;
  notify();
  try {
    const int64_t offset = window_.windowStart + static_cast<int64_t>(window_.rows.size());
    auto page = listAssetItemsPage(s, filters_, offset, kAssetListPageSize);
    const bool reachedEnd = static_cast<int64_t>(page.size()) < kAssetListPageSize;
    appendToListWindow(window_, page, kAssetListWindowMax);
    loadedCount_ = window_.windowStart + static_cast<int64_t>(window_.rows.size());
    // A short page is the end of the list whatever the count said (items may have gone since).
    if (reachedEnd) totalCount_ = loadedCount_;
    hasMore_ = loadedCount_ < totalCount_;
  } catch (...) {
    loadingMore_ = false;
    notify();
    throw;
  }
  loadingMore_ = false;
  notify();
}

void ActiveVaultStore::loadAssetListWindowAt(int64_t offset) {
  auto s = session();
  if (loading_) return;
  // The total is kept current from each change once the list has loaded; counted only before that.
  const int64_t total = hydrated_ ? totalCount_ : countAssetItems(s, filters_);
  const int64_t lastStart = std::max<int64_t>(0, total - kAssetListWindowJump);
  const int64_t start = std::clamp<int64_t>(offset - kAssetListPageSize, 0, lastStart);
  window_.rows = listAssetItemsPage(s, filters_, start, kAssetListWindowJump);
  window_.windowStart = start;
  loadedCount_ = start + static_cast<int64_t>(window_.rows.size());
  totalCount_ = std::max(total, loadedCount_);
  hasMore_ = loadedCount_ < totalCount_;
  notify();
}

void ActiveVaultStore::resetAndLoadAssetList(const std::optional<AssetListFilterPatch>& patch) {
  if (!activeVaultId_) throw Error("vault_db_not_open", kVaultDbNotOpen);
  AssetListFilters merged = patch ? mergeAssetListFilters(filters_, *patch) : filters_;
  merged.travelMode = travelFilter(*activeVaultId_);
  const bool changed = !assetListFiltersEqual(merged, filters_);
  if (patch) filters_ = merged;
  if (changed || window_.rows.empty()) {
    window_ = {};
    loadedCount_ = 0;
    hasMore_ = false;
  }
  loadAssetListFirstPage();
}

void ActiveVaultStore::syncAssetListToFilters(const std::optional<AssetListFilterPatch>& patch) {
  if (!activeVaultId_) throw Error("vault_db_not_open", kVaultDbNotOpen);
  AssetListFilters merged = patch ? mergeAssetListFilters(filters_, *patch) : filters_;
  merged.travelMode = travelFilter(*activeVaultId_);
  if (assetListFiltersEqual(merged, filters_) && (!window_.rows.empty() || hydrated_)) return;
  resetAndLoadAssetList(patch);
}

void ActiveVaultStore::refreshCategoryCounts() {
  if (!activeVaultId_) return;
  auto s = session();
  auto counts = countAssetItemsByCategory(s, travelFilter(*activeVaultId_));
  counts[std::string(kProgramCategory)] = countHolderWalletPrograms(s);
  categoryCounts_ = std::move(counts);
  notify();
}

// Whether a row from an item event belongs in the window: the list filters and the travel filter of
// the rows held. Under "hide_tags" the row's tags are read; when that fails the row stays out.
bool ActiveVaultStore::fitsList(const AssetListRow& row) {
  if (!matchesAssetListFilters(row, filters_)) return false;
  const Json& travel = filters_.travelMode;
  if (!travel.is_object() || travel.value("enabled", false) != true) return true;
  std::vector<std::string> tags;
  if (travel.value("filterMode", std::string()) == "hide_tags") {
    try {
      Json rows = session().queryRows(
          "SELECT tag_id FROM vault_tag_assignments WHERE entity_type = 'asset_item' AND entity_id = ?",
          Json::array({row.id}));
      for (const auto& r : rows) tags.push_back(r.at(0).get<std::string>());
    } catch (const std::exception&) {
      return false;
    }
  }
  return isVisibleInTravelMode(row, travel, tags);
}

bool ActiveVaultStore::visibleInTravel(const AssetListRow& row) {
  const Json& travel = filters_.travelMode;
  if (!travel.is_object() || travel.value("enabled", false) != true) return true;
  std::vector<std::string> tags;
  if (travel.value("filterMode", std::string()) == "hide_tags") {
    Json rows = session().queryRows(
        "SELECT tag_id FROM vault_tag_assignments WHERE entity_type = 'asset_item' AND entity_id = ?",
        Json::array({row.id}));
    for (const auto& r : rows) tags.push_back(r.at(0).get<std::string>());
  }
  return isVisibleInTravelMode(row, travel, tags);
}

bool ActiveVaultStore::passesFiltersIgnoringLifecycle(const AssetListRow& row) {
  if (filtersNeedDatabase(filters_)) return assetItemPassesFiltersIgnoringLifecycle(session(), filters_, row.id);
  if (!filters_.category.empty() && filters_.category != "all" && filters_.category != row.category) return false;
  return visibleInTravel(row);
}

void ActiveVaultStore::countLive(const AssetListRow& row, int delta) {
  if (!visibleInTravel(row)) return;
  auto apply = [delta](int64_t& n) { n = std::max<int64_t>(0, n + delta); };
  apply(categoryCounts_[row.category]);
  const std::string program(kProgramCategory);
  if (categoryCounts_.count(program) && isHolderWalletProgram(session(), row.id)) apply(categoryCounts_[program]);
}

bool ActiveVaultStore::countsFollowChange() {
  if (countFromChange_) return true;
  markCountsStale();
  return false;
}

void ActiveVaultStore::markCountsStale() {
  countsStale_ = true;
  if (!deferral_) {
    reconcileCounts();
    return;
  }
  if (recountPending_) return;
  recountPending_ = true;
  std::weak_ptr<ActiveVaultStore*> weak = self_;
  try {
    deferral_(kRecountCoalesce, [weak] {
      auto self = weak.lock();
      if (!self) return;
      ActiveVaultStore& store = **self;
      store.recountPending_ = false;
      if (!store.countsStale_) return;
      store.recountNow();
    });
  } catch (...) {
    recountPending_ = false;
    reconcileCounts();
  }
}

void ActiveVaultStore::recountNow() {
  reconcileCounts();
  loadedCount_ = window_.windowStart + static_cast<int64_t>(window_.rows.size());
  hasMore_ = loadedCount_ < totalCount_;
  notify();
}

// Each hook changes the counts by what the one item's change did; a point read of that item fills
// in what the event does not say. A read that fails leaves the counts to a recount.
void ActiveVaultStore::onAssetItemCreated(const AssetListRow& row) {
  if (!activeVaultId_) return;
  // New, or restored from the trash: in no view before.
  if (countsFollowChange() && !row.trashedAt) {
    try {
      if (!row.archivedAt) countLive(row, +1);
      if (lifecycleFits(row.archivedAt.has_value()) && passesFiltersIgnoringLifecycle(row)) ++totalCount_;
    } catch (const std::exception&) {
      markCountsStale();
    }
  }
  if (fitsList(row)) prependToListWindow(window_, row, kAssetListWindowMax);
  afterHook();
}

void ActiveVaultStore::onAssetItemCategoryChanging(const std::string& vaultId, const std::string& id,
                                                   const std::string& from) {
  if (activeVaultId_ != vaultId) return;
  categoryMoves_[id] = from;
}

void ActiveVaultStore::onAssetItemUpdated(const AssetListRow& row) {
  if (!activeVaultId_) return;
  std::string from = row.category;
  if (auto move = categoryMoves_.find(row.id); move != categoryMoves_.end()) {
    from = move->second;
    categoryMoves_.erase(move);
  } else if (auto held = std::find_if(window_.rows.begin(), window_.rows.end(),
                                      [&](const AssetListRow& r) { return r.id == row.id; });
             held != window_.rows.end()) {
    from = held->category;
  }
  try {
    if (countsFollowChange() && !row.trashedAt) {
      if (from != row.category) {
        AssetListRow before = row;
        before.category = from;
        if (!row.archivedAt) {
          countLive(before, -1);
          countLive(row, +1);
        }
        if (lifecycleFits(row.archivedAt.has_value())) {
          if (!filters_.tagIds.empty() || hasTextQuery(filters_)) {
            markCountsStale();
          } else if (filters_.category != kProgramCategory) {
            totalCount_ += (passesFiltersIgnoringLifecycle(row) ? 1 : 0) - (passesFiltersIgnoringLifecycle(before) ? 1 : 0);
          }
        }
      } else if (lifecycleFits(row.archivedAt.has_value()) &&
                 (!filters_.tagIds.empty() || hasTextQuery(filters_))) {
        // A new title or new tags may move it in or out of a text or tag filter.
        markCountsStale();
      }
    }
  } catch (const std::exception&) {
    markCountsStale();
  }
  if (fitsList(row))
    prependToListWindow(window_, row, kAssetListWindowMax);
  else
    removeFromListWindow(window_, row.id);
  afterHook();
}

void ActiveVaultStore::onAssetItemDeleted(const std::string& id, const std::optional<std::string>& category) {
  if (!activeVaultId_) return;
  if (countsFollowChange()) {
    try {
      const auto stored = readAssetItemLifecycle(session(), id);
      if (!stored || !category) {
        // Gone for good (from the trash, where nothing counted it, unless a peer removed a live one)
        // or of no known category: only a recount can say.
        markCountsStale();
      } else {
        // Trashed now: it was live or archived before.
        AssetListRow before{id, *category, "", 0, std::nullopt, std::nullopt, std::nullopt};
        if (stored->archived) before.archivedAt = 0;
        if (!stored->archived) countLive(before, -1);
        if (lifecycleFits(stored->archived) && passesFiltersIgnoringLifecycle(before)) decrementFloor(totalCount_);
      }
    } catch (const std::exception&) {
      markCountsStale();
    }
  }
  removeFromListWindow(window_, id);
  afterHook();
}

void ActiveVaultStore::onAssetItemArchived(const std::string& id, const std::string& category, int64_t archivedAt) {
  if (!activeVaultId_) return;
  AssetListRow built{id, category, "", archivedAt, std::nullopt, std::nullopt, archivedAt};
  auto held = std::find_if(window_.rows.begin(), window_.rows.end(), [&](const AssetListRow& r) { return r.id == id; });
  const bool wasHeld = held != window_.rows.end();
  if (wasHeld) {
    built.title = held->title;
    built.listPreview = held->listPreview;
  }
  // A replica's later archive time of an item the window holds as archived already changes no count.
  const bool wasArchived = wasHeld && held->archivedAt.has_value();
  removeFromListWindow(window_, id);
  if (!wasArchived && countsFollowChange()) {
    try {
      AssetListRow live = built;
      live.archivedAt.reset();
      countLive(live, -1);
      if (passesFiltersIgnoringLifecycle(built)) {
        if (filters_.archivedView())
          ++totalCount_;
        else
          decrementFloor(totalCount_);
      }
    } catch (const std::exception&) {
      markCountsStale();
    }
  }
  if (filters_.archivedView() && wasHeld && fitsList(built)) prependToListWindow(window_, built, kAssetListWindowMax);
  afterHook();
}

void ActiveVaultStore::onAssetItemUnarchived(const AssetListRow& row) {
  if (!activeVaultId_) return;
  if (countsFollowChange()) {
    try {
      countLive(row, +1);
      if (passesFiltersIgnoringLifecycle(row)) {
        if (filters_.archivedView())
          decrementFloor(totalCount_);
        else
          ++totalCount_;
      }
    } catch (const std::exception&) {
      markCountsStale();
    }
  }
  if (!filters_.archivedView() && fitsList(row))
    prependToListWindow(window_, row, kAssetListWindowMax);
  else if (filters_.archivedView())
    removeFromListWindow(window_, row.id);
  afterHook();
}

// The whole recount: on demand, after a stale mark, never after an ordinary write. When the read
// fails the counts stand as they were and stay stale.
void ActiveVaultStore::reconcileCounts() {
  if (!activeVaultId_ || !dbReady_) return;
  try {
    auto s = session();
    const int64_t total = countAssetItems(s, filters_);
    // The travel filter of the rows held: a change of it reloads everything anyway.
    auto counts = countAssetItemsByCategory(s, hydrated_ ? filters_.travelMode : travelFilter(*activeVaultId_));
    counts[std::string(kProgramCategory)] = countHolderWalletPrograms(s);
    totalCount_ = total;
    categoryCounts_ = std::move(counts);
    countsStale_ = false;
  } catch (const std::exception&) {
  }
}

void ActiveVaultStore::afterHook() {
  loadedCount_ = window_.windowStart + static_cast<int64_t>(window_.rows.size());
  hasMore_ = loadedCount_ < totalCount_;
  notify();
}

void ActiveVaultStore::bindVaultEvents(events::VaultEventBus& bus) {
  if (unsubscribe_) unsubscribe_();
  unsubscribe_ = bus.subscribe([this](const events::VaultEventEnvelope& e) { handleVaultEvent(e); }, this);
}

void ActiveVaultStore::handleVaultEvent(const events::VaultEventEnvelope& envelope) {
  if (!activeVaultId_ || !dbReady_ || envelope.vaultId != *activeVaultId_) return;
  const std::string_view type = envelope.type();
  const Json& p = envelope.payload;
  auto text = [&](const char* key) { return p.at(key).get<std::string>(); };
  // An item changed by another copy of the vault (a replica's merge) carries its new state only:
  // what it replaced here (trashed, archived, another category, not there at all) is unknown, so
  // its event moves the window and the counts are read again, once for the whole merge.
  const bool countFromChange = envelope.metadata.origin.kind == "local-command";
  countFromChange_ = countFromChange;
  struct Restore {
    bool& flag;
    ~Restore() { flag = true; }
  } restore{countFromChange_};
  if (type == "AssetItemCreated") {
    onAssetItemCreated(assetItemToListRow(p.at("item")));
  } else if (type == "AssetItemUpdated") {
    onAssetItemUpdated(assetItemToListRow(p.at("item")));
  } else if (type == "AssetItemDeleted") {
    std::optional<std::string> category;
    if (p.contains("category") && p["category"].is_string()) category = p["category"].get<std::string>();
    onAssetItemDeleted(text("itemId"), category);
  } else if (type == "AssetItemArchived") {
    onAssetItemArchived(text("itemId"), text("category"), p.at("archivedAt").get<int64_t>());
  } else if (type == "AssetItemUnarchived") {
    onAssetItemUnarchived(assetItemToListRow(p.at("item")));
  } else if (type == "AssetItemsReplaced" || type == "SyncPullMerged" || type == "VaultImported") {
    loadAssetListFirstPage();
    refreshCategoryCounts();
  } else if ((type == "VaultMetaUpdated" && namesTravelField(p.value("changedFields", Json()))) ||
             (type == "SyncMetaSectionsMerged" && namesStoreKey(p.value("changedStoreKeys", Json()), "prefs.travel"))) {
    resetAndLoadAssetList();
    refreshCategoryCounts();
  }
}

Json ActiveVaultStore::toJson() const {
  Json rows = Json::array();
  for (const auto& r : window_.rows) rows.push_back(r.toJson());
  Json counts = Json::object();
  for (const auto& [category, n] : categoryCounts_) counts[category] = n;
  return Json{{"activeVaultId", activeVaultId_ ? Json(*activeVaultId_) : Json(nullptr)},
              {"dbReady", dbReady_},
              {"rows", std::move(rows)},
              {"totalCount", totalCount_},
              {"windowStart", window_.windowStart},
              {"loadedCount", loadedCount_},
              {"filters", filters_.toJson()},
              {"loading", loading_},
              {"loadingMore", loadingMore_},
              {"hasMore", hasMore_},
              {"hydrated", hydrated_},
              {"categoryCounts", std::move(counts)},
              {"revision", ++revision_}};
}

}  // namespace obx::core::vaults
