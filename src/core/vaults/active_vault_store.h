// The active vault and its asset list: which vault's database the screens work on, and the list
// the main screen shows for it, read page by page (50 rows, newest change first) into a window of at
// most 200 rows, with the total count for the current filters and the live count per category.
//
// The engine holds this state; the UI reads it through the getters and follows it through the
// change listener, which receives the whole state after every change. Bound to the event bus, the
// store follows the item events of the active vault (created, updated, deleted, archived,
// unarchived) without a reload, and reloads the first page and the counts after a bulk replacement,
// a sync pull, an import, or a change of the travel-mode settings.
//
// The counts follow each item event from the change itself: the event's item, and where it cannot
// tell (the state an item had before it was trashed, whether it passes a text or tag filter) a point
// read of that one item, so a write costs the same in a vault of any size. Only what no single-item
// read can settle (an edit under a text or tag filter, a record gone for good that the store never
// saw, any item a replica's merge changed) marks the counts stale; a stale mark schedules one
// recount for the whole burst (on the deferral, the engine's strand timers). A batch inside one command (an import's chunk) holds the
// change listener back and it hears the state once, at the batch's end.
//
// Lifecycle, as the vault session drives it:
//   unlock / switch / create / restore  -> openActiveVault(vaultId)
//   lock                               -> clearVaultData()
// All calls belong on the engine's strand.
#pragma once

#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"
#include "core/events/bus.h"
#include "core/vaults/asset_list_query.h"
#include "core/vaults/vault_meta_store.h"

namespace obx::core::vaults {

inline constexpr int64_t kAssetListPageSize = 50;
inline constexpr std::size_t kAssetListWindowMax = kListWindowMax;
// Rows read by a jump of the window: the page above the position asked for and two pages from it.
inline constexpr int64_t kAssetListWindowJump = 3 * kAssetListPageSize;
inline constexpr const char* kVaultDbNotOpen = "Vault database is not open.";
// The UI event that carries the store's state (its toJson) after each change.
inline constexpr const char* kActiveVaultStateEvent = "obx-active-vault-state";
// Metadata fields whose change reloads the list.
inline const std::vector<std::string> kTravelMetaFields = {"travelModeEnabled", "travelModeFilterMode",
                                                           "travelHiddenCategories", "travelHiddenTagIds",
                                                           "travelDecoyItemIds"};

class ActiveVaultStore {
 public:
  // The travel-mode filter in force for a vault (activeTravelModeFilter of its metadata), or null.
  using TravelFilterSource = std::function<Json(const std::string& vaultId)>;
  using ChangeListener = std::function<void(const ActiveVaultStore&)>;
  // Runs `task` once after `delay` on the caller's strand.
  using Deferral = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;
  // How long a burst of changes gathers before a stale count is read.
  static constexpr std::chrono::milliseconds kRecountCoalesce{250};

  explicit ActiveVaultStore(data::VaultSqlClient& client, TravelFilterSource travelFilter = {});
  ~ActiveVaultStore();
  ActiveVaultStore(const ActiveVaultStore&) = delete;
  ActiveVaultStore& operator=(const ActiveVaultStore&) = delete;

  // --- the vault session's interface -------------------------------------------------------
  // Makes the vault active and opens its database; unless it was already active and ready, the
  // list and the category counts are read afresh. A failure to open leaves no vault active and no
  // rows (a switched-away vault's rows are never shown under another vault) and is rethrown.
  void openActiveVault(const std::string& vaultId);
  void ensureActiveVaultDb(const std::string& vaultId) { openActiveVault(vaultId); }
  // Resets all of this state (filters included), runs the reset hooks of the stores that live with
  // the unlocked vault, and closes the open database; never fails.
  void clearVaultData() noexcept;
  bool isActiveVaultDbReady() const { return dbReady_; }
  const std::optional<std::string>& activeVaultId() const { return activeVaultId_; }
  // Stores whose state must go with the vault's (pins and recents, tags, the tag hub).
  void addResetHook(std::function<void()> hook);

  // --- list operations -----------------------------------------------------------------------
  // No id: resets the list and forgets the active vault. Another vault: openActiveVault. The
  // active one: resetAndLoadAssetList.
  void refreshAssetItems(const std::optional<std::string>& vaultId = std::nullopt);
  // All three throw kVaultDbNotOpen without an active vault; a failed read leaves the rows as they were.
  void loadAssetListFirstPage();
  void loadAssetListNextPage();
  // Moves the window to a position of the list that it does not hold (the list was scrolled there
  // in one jump: a key, the scroll bar): the window is read afresh from one page above `offset` for
  // kAssetListWindowJump rows, with the total counted again, so that the rows around `offset` can be
  // drawn at once whatever the window held before. An offset beyond the end reads the last rows.
  void loadAssetListWindowAt(int64_t offset);
  void resetAndLoadAssetList(const std::optional<AssetListFilterPatch>& patch = std::nullopt);
  void syncAssetListToFilters(const std::optional<AssetListFilterPatch>& patch = std::nullopt);
  void refreshCategoryCounts();

  // --- item hooks (rows built from the events' items) ---------------------------------------
  void onAssetItemCreated(const AssetListRow& row);
  void onAssetItemUpdated(const AssetListRow& row);
  void onAssetItemDeleted(const std::string& id, const std::optional<std::string>& category);
  void onAssetItemArchived(const std::string& id, const std::string& category, int64_t archivedAt);
  void onAssetItemUnarchived(const AssetListRow& row);
  // Told by the item service before the AssetItemUpdated of a category change (which names only the
  // new category): the category the item leaves.
  void onAssetItemCategoryChanging(const std::string& vaultId, const std::string& id, const std::string& from);
  // Reads the total and the category counts afresh now (the stale mark goes).
  void recountNow();
  bool countsStale() const { return countsStale_; }

  // --- events ---------------------------------------------------------------------------------
  // Follows the bus's events for the active vault until destroyed (or bound again). A failure while
  // following an event is reported by the bus and leaves the state as it was.
  void bindVaultEvents(events::VaultEventBus& bus);
  void handleVaultEvent(const events::VaultEventEnvelope& envelope);
  void setChangeListener(ChangeListener listener) { changeListener_ = std::move(listener); }
  // Without a deferral a stale count is read at once.
  void setDeferral(Deferral deferral) { deferral_ = std::move(deferral); }
  // While one is held the listener is not called; the last one ended calls it once when anything
  // changed meanwhile. Ends at destruction.
  class NotificationHold {
   public:
    explicit NotificationHold(ActiveVaultStore& store) : store_(&store) { ++store.notificationHolds_; }
    NotificationHold(const NotificationHold&) = delete;
    NotificationHold& operator=(const NotificationHold&) = delete;
    ~NotificationHold();

   private:
    ActiveVaultStore* store_;
  };
  NotificationHold holdNotifications() { return NotificationHold(*this); }

  // --- getters --------------------------------------------------------------------------------
  const std::vector<AssetListRow>& getAssetListRows() const { return window_.rows; }
  int64_t getAssetListWindowStart() const { return window_.windowStart; }
  int64_t getAssetListLoadedCount() const { return loadedCount_; }
  int64_t getAssetListTotalCount() const { return totalCount_; }
  const AssetListFilters& getAssetListFilters() const { return filters_; }
  bool getAssetListLoading() const { return loading_; }
  bool getAssetListLoadingMore() const { return loadingMore_; }
  bool getAssetListHasMore() const { return hasMore_; }
  bool getAssetListHydrated() const { return hydrated_; }
  // Category → live items, plus "program" (holder-wallet programs) once counted.
  const std::map<std::string, int64_t>& getCategoryCounts() const { return categoryCounts_; }
  // {activeVaultId, dbReady, rows, totalCount, windowStart, loadedCount, filters, loading,
  //  loadingMore, hasMore, hydrated, categoryCounts, revision}. `revision` grows with every state
  // written out: answers and pushes reach the page over two channels, so a command's answer can
  // arrive after a newer push, and the page keeps whichever state has the higher revision.
  Json toJson() const;

 private:
  data::VaultDbSession session();
  Json travelFilter(const std::string& vaultId) const;
  void resetListState();
  bool fitsList(const AssetListRow& row);
  bool visibleInTravel(const AssetListRow& row);
  // Whether the item passes every list filter but the lifecycle; in memory unless a text or tag
  // filter asks for the database.
  bool passesFiltersIgnoringLifecycle(const AssetListRow& row);
  bool lifecycleFits(bool archived) const { return filters_.archivedView() == archived; }
  // One live item more (+1) or less (-1) under its category (and "program" when it is one).
  void countLive(const AssetListRow& row, int delta);
  void markCountsStale();
  // False (and the counts marked stale) while the change being followed is not one of this
  // engine's own writes.
  bool countsFollowChange();
  void afterHook();
  void reconcileCounts();
  void notify();
  void deliver();

  mutable std::atomic<std::uint64_t> revision_{0};
  data::VaultSqlClient& client_;
  TravelFilterSource travelFilter_;
  ChangeListener changeListener_;
  Deferral deferral_;
  // Deferred tasks hold it weakly: one that fires after the store went does nothing.
  std::shared_ptr<ActiveVaultStore*> self_ = std::make_shared<ActiveVaultStore*>(this);
  int notificationHolds_ = 0;
  bool notifyHeld_ = false;
  bool recountPending_ = false;
  bool countsStale_ = false;
  bool countFromChange_ = true;
  std::map<std::string, std::string> categoryMoves_;
  std::vector<std::function<void()>> resetHooks_;
  events::Unsubscribe unsubscribe_;

  std::optional<std::string> activeVaultId_;
  bool dbReady_ = false;
  ListWindow window_;
  int64_t totalCount_ = 0;
  int64_t loadedCount_ = 0;
  AssetListFilters filters_;
  bool loading_ = false;
  bool loadingMore_ = false;
  bool hasMore_ = false;
  bool hydrated_ = false;
  std::map<std::string, int64_t> categoryCounts_;
};

// The travel filter of a vault read from its metadata at every call.
ActiveVaultStore::TravelFilterSource travelFilterFromMetaStore(VaultMetaStore& meta);

}  // namespace obx::core::vaults
