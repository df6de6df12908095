/*
 * Holds one vault's inbox rows in memory, fills them through the reader's callbacks and then moves
 * them along with the vault's events. loadFirstPage is the path that replaces the rows: loadList
 * always goes there, syncToFilters only when the vault or filters differ, reloadIfActive after a
 * merge. The vault id it stores decides which events and feedback are accepted, and loading_ turns
 * events away during that read. Changes to the rows, the count or the feedback end in changed(),
 * which hands the whole store to the listener.
 */
#include "core/inbox/inbox_list_state.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

namespace obx::core::inbox {

namespace {

// Blank text gives an empty string, which the filters take as no text at all. For "  m00 " first
// is 2 and last is 4, so three characters are kept.
std::string trimmedListText(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// ASCII only, as SQLite's lower() that the stored filter uses.
std::string asciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Sorts a copy, so the caller's order stays. Duplicates stay too: {t1, t1} is not equal to {t1}.
std::vector<std::string> sortedTagIds(std::vector<std::string> tags) {
  std::sort(tags.begin(), tags.end());
  return tags;
}

bool sameInboxFilters(const InboxListFilters& a, const InboxListFilters& b) {
  return a.filter == b.filter && trimmedListText(a.textQuery) == trimmedListText(b.textQuery) &&
         sortedTagIds(a.tagIds) == sortedTagIds(b.tagIds) && a.tagMatch == b.tagMatch;
}

// An exception with an empty message falls back to the general text, so a failed load never shows
// a blank error.
std::string inboxFailureText(const std::exception& failure) {
  const std::string message = failure.what();
  return message.empty() ? std::string(kInboxListLoadFailed) : message;
}

nlohmann::json feedbackJson(const std::optional<InboxFeedback>& feedback) {
  if (!feedback) return nullptr;
  return {{"key", feedback->key}, {"params", feedback->params}};
}

}  // namespace

// " m00 " under "all" with tags {t2, t1} and match "any" gives "all:m00:t1,t2:any", the same key
// as the trimmed text with the tags the other way round.
std::string inboxFiltersKey(const InboxListFilters& filters) {
  std::string tags;
  for (const auto& tag : sortedTagIds(filters.tagIds)) tags += (tags.empty() ? "" : ",") + tag;
  return fmt::format("{}:{}:{}:{}", filters.filter, trimmedListText(filters.textQuery), tags, filters.tagMatch);
}

bool inboxRowMatches(const VaultInboxMessageListRow& row, const InboxListFilters& filters) {
  const std::string text = asciiLowered(trimmedListText(filters.textQuery));
  if (!text.empty()) {
    const std::string sender = asciiLowered(row.senderDid.value_or(""));
    // The preview is searched as its JSON text, so key names and punctuation can match as well as
    // values, as in the stored query's LIKE over preview_json.
    const std::string preview = row.preview ? asciiLowered(row.preview->toJson().dump()) : std::string();
    if (sender.find(text) == std::string::npos && preview.find(text) == std::string::npos) return false;
  }
  const std::string_view filter = filters.filter;
  if (filter == "pending") return row.status == kStatusPending;
  if (filter == "asset_share") return row.messageType == kTypeAssetShare;
  if (filter == "sign_request") return row.messageType == kTypeSignRequest;
  if (filter == "legacy_release") return row.messageType == kTypeLegacyRelease;
  if (filter == "history") return isInboxTerminalStatus(row.status);
  // "all" ends here, and so does a name not listed above: it lets the row through rather than
  // failing.
  return true;
}

InboxListStore::InboxListStore(InboxListReader reader) : reader_(std::move(reader)) {}

InboxListStore::~InboxListStore() {
  // The subscribed callback holds this, so it has to be gone before the store is.
  if (unsubscribe_) unsubscribe_();
}

void InboxListStore::changed() {
  if (listener_) listener_(*this);
}

void InboxListStore::loadFirstPage(const std::string& vaultId) {
  // Feedback survives a reload of the same vault but does not carry over to another one.
  if (vaultId_ && *vaultId_ != vaultId) {
    ingestNotice_.reset();
    ingestError_.reset();
  }
  vaultId_ = vaultId;
  // Set before the read, so a first page that fails still counts as shown and a later merge tries
  // again.
  active_ = true;
  loading_ = true;
  error_.reset();
  changed();
  try {
    // The sweeps publish their events while `loading_` holds them off: the page read below has them.
    if (reader_.expireStale) reader_.expireStale(vaultId);
    if (reader_.pruneHistory) reader_.pruneHistory(vaultId);
    const int64_t total = reader_.count(vaultId, filters_);
    auto rows = reader_.page(vaultId, filters_, vaults::kListPageSize, 0);
    list_.setFirstPage(std::move(rows), total);
    pendingCount_ = reader_.pendingCount(vaultId);
    // Reached only when all the reads above succeeded. The pending count is one of them, so its
    // failure also empties the list.
    hydrated_ = true;
    filtersKey_ = inboxFiltersKey(filters_);
  } catch (const std::exception& failure) {
    error_ = inboxFailureText(failure);
    list_.clear();
    // Without hydrated_ the next syncToFilters reads again even with unchanged filters, so a
    // failed load can be retried that way.
    hydrated_ = false;
    filtersKey_.clear();
  }
  loading_ = false;
  changed();
}

void InboxListStore::loadList(const std::string& vaultId, const InboxListFilters& filters) {
  filters_ = filters;
  loadFirstPage(vaultId);
}

void InboxListStore::syncToFilters(const std::string& vaultId, const InboxListFilters& filters) {
  active_ = true;
  // The key alone can collide: tag ids {"a,b"} and {"a", "b"} both join to "a,b". Comparing the
  // fields as well tells them apart.
  if (hydrated_ && vaultId_ == vaultId && filtersKey_ == inboxFiltersKey(filters) && sameInboxFilters(filters_, filters)) {
    return;
  }
  filters_ = filters;
  loadFirstPage(vaultId);
}

void InboxListStore::loadNextPage() {
  if (!list_.hasMore() || loading_ || loadingMore_ || !vaultId_) return;
  loadingMore_ = true;
  changed();
  try {
    // The offset is the end of what was loaded, not the number of rows held. With rows 50 to 249
    // in the window it is 250, though only 200 are held.
    list_.appendPage(reader_.page(*vaultId_, filters_, vaults::kListPageSize, list_.loadedEnd()));
  } catch (const std::exception&) {
    // The flag is lowered before the exception goes on, since the guard at the top would otherwise
    // refuse every later page.
    loadingMore_ = false;
    changed();
    throw;
  }
  loadingMore_ = false;
  changed();
}

void InboxListStore::reloadIfActive() {
  if (active_ && vaultId_) loadFirstPage(*vaultId_);
}

void InboxListStore::refreshPendingCount() {
  if (!vaultId_) return;
  try {
    pendingCount_ = reader_.pendingCount(*vaultId_);
  } catch (const std::exception&) {
    // Keeps the last known count. This runs inside event handling, where a failed badge read
    // should not stop the event.
    return;
  }
  changed();
}

void InboxListStore::upsert(const VaultInboxMessageListRow& row) {
  // A row does not carry its tags, so under a tag filter nobody here can tell whether it belongs,
  // and the list is left as it is.
  if (!filters_.tagIds.empty() || !inboxRowMatches(row, filters_)) return;
  list_.upsertFirst(row);
  changed();
}

void InboxListStore::remove(std::string_view messageId) {
  if (list_.remove(messageId)) changed();
}

void InboxListStore::patchStatus(std::string_view messageId, std::string_view status) {
  if (!filters_.tagIds.empty()) return;
  // The row gets its new status first and is then tested against the filters. Under "pending", a
  // row turned "accepted" leaves the list.
  const bool held = list_.patch(
      messageId, [&](VaultInboxMessageListRow& row) { row.status = std::string(status); },
      [this](const VaultInboxMessageListRow& row) { return inboxRowMatches(row, filters_); });
  if (held) changed();
}

void InboxListStore::setIngestFeedback(const std::string& vaultId, std::optional<InboxFeedback> notice,
                                       std::optional<InboxFeedback> error) {
  if (vaultId_ && *vaultId_ != vaultId) return;
  ingestNotice_ = std::move(notice);
  ingestError_ = std::move(error);
  changed();
}

void InboxListStore::clearIngestFeedback() {
  if (!ingestNotice_ && !ingestError_) return;
  ingestNotice_.reset();
  ingestError_.reset();
  changed();
}

// The listener and the bus subscription stay. With vaultId_ gone, handleVaultEvent ignores events
// until the next load names a vault.
void InboxListStore::clear() {
  list_.clear();
  filters_ = {};
  vaultId_.reset();
  filtersKey_.clear();
  error_.reset();
  ingestNotice_.reset();
  ingestError_.reset();
  pendingCount_ = 0;
  loading_ = loadingMore_ = hydrated_ = active_ = false;
  changed();
}

void InboxListStore::bindVaultEvents(events::VaultEventBus& bus) {
  // Binding again replaces the old subscription; keeping both would handle each event twice.
  if (unsubscribe_) unsubscribe_();
  unsubscribe_ = bus.subscribe([this](const events::VaultEventEnvelope& e) { handleVaultEvent(e); }, this);
}

void InboxListStore::handleVaultEvent(const events::VaultEventEnvelope& envelope) {
  // Events that arrive during a first page read are dropped, not queued.
  if (!vaultId_ || envelope.vaultId != *vaultId_ || loading_) return;
  const std::string_view type = envelope.type();
  const auto& p = envelope.payload;
  if (type == "InboxMessageCreated") {
    // "message" and "id" are required and at() throws without them. The other fields have
    // fallbacks, such as "pending" for a missing status.
    const auto& m = p.at("message");
    VaultInboxMessageListRow row;
    row.id = m.at("id").get<std::string>();
    row.messageType = m.value("messageType", std::string());
    row.status = m.value("status", std::string(kStatusPending));
    // A message without a sender carries JSON null here, which get<std::string>() would throw on.
    if (m.contains("senderDid") && m["senderDid"].is_string()) row.senderDid = m["senderDid"].get<std::string>();
    row.receivedAt = m.value("receivedAt", int64_t{0});
    if (m.contains("preview")) row.preview = parseInboxPreview(m["preview"]);
    upsert(row);
    // Read even if the row was not taken into the list, because the badge counts the whole vault
    // and not the current filters.
    refreshPendingCount();
  } else if (type == "InboxMessageStatusChanged") {
    patchStatus(p.at("messageId").get<std::string>(), p.at("status").get<std::string>());
    refreshPendingCount();
  } else if (type == "InboxMessageOpened") {
    patchStatus(p.at("messageId").get<std::string>(), kStatusOpened);
    refreshPendingCount();
  } else if (type == "InboxMessagesExpired") {
    for (const auto& id : p.at("messageIds")) remove(id.get<std::string>());
    refreshPendingCount();
  } else if (type == "SyncInboxMerged") {
    if (active_) reloadIfActive();
    else refreshPendingCount();
  }
}

nlohmann::json InboxListStore::toJson() const {
  // Starts as an array so that an empty list is written as [] and not as null.
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& row : list_.rows()) rows.push_back(row.toJson());
  return {{"vaultId", vaultId_ ? nlohmann::json(*vaultId_) : nlohmann::json(nullptr)},
          {"rows", std::move(rows)},
          {"totalCount", list_.totalCount()},
          {"windowStart", list_.windowStart()},
          {"loadedEnd", list_.loadedEnd()},
          {"hasMore", list_.hasMore()},
          {"loading", loading_},
          {"loadingMore", loadingMore_},
          {"hydrated", hydrated_},
          {"active", active_},
          {"pendingCount", pendingCount_},
          {"error", error_ ? nlohmann::json(*error_) : nlohmann::json(nullptr)},
          {"ingestNotice", feedbackJson(ingestNotice_)},
          {"ingestError", feedbackJson(ingestError_)},
          {"filters",
           {{"filter", filters_.filter},
            {"textQuery", filters_.textQuery},
            {"tagIds", filters_.tagIds},
            {"tagMatch", filters_.tagMatch}}}};
}

}  // namespace obx::core::inbox
