// The inbox screen's list: a window of at most 200 rows read in pages of 50 (newest first), the
// total under the filters, the pending count of the badge, the feedback of the last ingest (a
// catalogue key with its parameters), and the vault and filters the rows belong to. A first page
// expires stale messages and prunes the history before it reads. The list follows the inbox events
// of its vault without a query (a new message first, a status change patched in place or dropped
// when it no longer matches the filters, expired ones gone; nothing while a tag filter is set),
// reads again after an inbox merge once the screen showed it, and is cleared when the vault locks.
// Each change goes to the change listener (the program pushes it to the page).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events/bus.h"
#include "core/inbox/inbox_store.h"
#include "core/vaults/list_window.h"

namespace obx::core::inbox {

inline constexpr const char* kInboxListStateEvent = "obx-inbox-list-state";
// The pending count of the unlocked vault for the chrome's badge: {vaultId, count}.
inline constexpr const char* kInboxPendingCountEvent = "obx-inbox-pending-count";
inline constexpr const char* kInboxListLoadFailed = "Could not load inbox.";

// How the list reads and tidies a vault's inbox; the program's go to the vault database and the
// inbox service (whose sweeps publish their own events).
struct InboxListReader {
  std::function<int64_t(const std::string& vaultId, const InboxListFilters&)> count;
  std::function<std::vector<VaultInboxMessageListRow>(const std::string& vaultId, const InboxListFilters&,
                                                      int64_t limit, int64_t offset)>
      page;
  std::function<int64_t(const std::string& vaultId)> pendingCount;
  std::function<void(const std::string& vaultId)> expireStale;   // may be unset
  std::function<void(const std::string& vaultId)> pruneHistory;  // may be unset
};

// A catalogue text: the key and its parameters (an object, possibly empty).
struct InboxFeedback {
  std::string key;
  nlohmann::json params = nlohmann::json::object();
  bool operator==(const InboxFeedback&) const = default;
};

// The filter, the trimmed text, the sorted tag ids joined by commas and the tag match, joined by colons.
std::string inboxFiltersKey(const InboxListFilters& filters);
// Whether a row belongs to the filters' text and list filter (tags are not looked at): the lower-cased
// trimmed text inside the lower-cased sender DID or the preview's JSON text; the filter by status or type.
bool inboxRowMatches(const VaultInboxMessageListRow& row, const InboxListFilters& filters);

class InboxListStore {
 public:
  using ChangeListener = std::function<void(const InboxListStore&)>;

  explicit InboxListStore(InboxListReader reader);
  ~InboxListStore();
  InboxListStore(const InboxListStore&) = delete;
  InboxListStore& operator=(const InboxListStore&) = delete;

  // Reads the first page with these filters whatever is held (after an action, a forced refresh).
  void loadList(const std::string& vaultId, const InboxListFilters& filters);
  // Reads the first page only when the vault or the filters differ from those of the rows held.
  void syncToFilters(const std::string& vaultId, const InboxListFilters& filters);
  // Nothing unless more rows match and nothing is loading; a failure keeps the rows and passes on.
  void loadNextPage();
  // The list again with its filters, when the screen showed it since the last lock.
  void reloadIfActive();
  void refreshPendingCount();

  void upsert(const VaultInboxMessageListRow& row);
  void remove(std::string_view messageId);
  void patchStatus(std::string_view messageId, std::string_view status);

  // Only for the vault the list belongs to (or, before any load, any vault): the feedback replaces
  // the previous one.
  void setIngestFeedback(const std::string& vaultId, std::optional<InboxFeedback> notice,
                         std::optional<InboxFeedback> error);
  void clearIngestFeedback();
  void clear();

  void bindVaultEvents(events::VaultEventBus& bus);
  void handleVaultEvent(const events::VaultEventEnvelope& envelope);
  void setChangeListener(ChangeListener listener) { listener_ = std::move(listener); }

  const vaults::WindowedList<VaultInboxMessageListRow>& list() const { return list_; }
  const InboxListFilters& filters() const { return filters_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<InboxFeedback>& ingestNotice() const { return ingestNotice_; }
  const std::optional<InboxFeedback>& ingestError() const { return ingestError_; }
  int64_t pendingCount() const { return pendingCount_; }
  bool hydrated() const { return hydrated_; }
  bool active() const { return active_; }
  const std::optional<std::string>& vaultId() const { return vaultId_; }
  nlohmann::json toJson() const;

 private:
  void loadFirstPage(const std::string& vaultId);
  void changed();

  InboxListReader reader_;
  vaults::WindowedList<VaultInboxMessageListRow> list_;
  InboxListFilters filters_;
  std::optional<std::string> vaultId_;
  std::string filtersKey_;
  std::optional<std::string> error_;
  std::optional<InboxFeedback> ingestNotice_;
  std::optional<InboxFeedback> ingestError_;
  int64_t pendingCount_ = 0;
  bool loading_ = false;
  bool loadingMore_ = false;
  bool hydrated_ = false;
  bool active_ = false;
  ChangeListener listener_;
  events::Unsubscribe unsubscribe_;
};

}  // namespace obx::core::inbox
