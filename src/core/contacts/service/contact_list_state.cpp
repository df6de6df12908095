/*
 * Holds the contact rows of one vault together with the vault and filters they were read under,
 * and tells a listener about changes. First pages replace the rows, later pages are appended, and
 * vault events either edit the rows in place or start a new first page. The stored vault id gates
 * both paging and events: it is set before a read and dropped when that read fails or the list is
 * cleared. The listener runs inside the call that made the change, so it also sees the state in
 * the middle of a load.
 */
#include "core/contacts/service/contact_list_state.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include <fmt/format.h>


namespace obx::core::contacts {

namespace {

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Blank text has no first character to keep; returning here avoids computing a range from npos.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string lowered(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which a plain char can hold, so each byte
  // passes through unsigned char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Works on its own copy, so the caller's tag order stays as it was while comparisons ignore it.
std::vector<std::string> sortedTags(std::vector<std::string> tags) {
  std::sort(tags.begin(), tags.end());
  return tags;
}

bool sameFilters(const ContactListFilters& a, const ContactListFilters& b) {
  return trimmed(a.textQuery) == trimmed(b.textQuery) && sortedTags(a.tagIds) == sortedTags(b.tagIds) &&
         a.tagMatch == b.tagMatch;
}

// A failure's own message, or the list's text when it has none.
std::string failureText(const std::exception& failure) {
  const std::string message = failure.what();
  return message.empty() ? std::string(kContactListLoadFailed) : message;
}

}  // namespace

// Both functions keep a reference to the client, so it must outlive the reader and a store built
// on it. The database is looked up by vault id at each read.
ContactListReader contactListReaderOf(data::VaultSqlClient& sql) {
  return {[&sql](const std::string& vaultId, const ContactListFilters& filters) {
            return countContacts(sql.openVaultDb(vaultId), filters);
          },
          [&sql](const std::string& vaultId, const ContactListFilters& filters, int64_t limit, int64_t offset) {
            return listContactsPage(sql.openVaultDb(vaultId), filters, limit, offset);
          }};
}

std::string contactFiltersKey(const ContactListFilters& filters) {
  std::string tags;
  // The comma is added once there is text before it, so the tags b and a give "a,b".
  for (const auto& tag : sortedTags(filters.tagIds)) tags += (tags.empty() ? "" : ",") + tag;
  return fmt::format("{}:{}:{}", trimmed(filters.textQuery), tags, filters.tagMatch);
}

ContactListStore::ContactListStore(ContactListReader reader) : reader_(std::move(reader)) {}

ContactListStore::~ContactListStore() {
  // The subscribed callback holds this store's address and must be gone before the store is. The
  // bus therefore has to outlive the store.
  if (unsubscribe_) unsubscribe_();
}

void ContactListStore::changed() {
  if (listener_) listener_(*this);
}

void ContactListStore::loadFirstPage(const std::string& vaultId) {
  vaultId_ = vaultId;
  loading_ = true;
  error_.reset();
  // Pushed before the read, so the listener sees loading set while the earlier rows are still
  // held.
  changed();
  try {
    const int64_t total = reader_.count(vaultId, filters_);
    auto rows = reader_.page(vaultId, filters_, vaults::kListPageSize, 0);
    list_.setFirstPage(std::move(rows), total);
    hydrated_ = true;
    // Recorded after both reads succeeded, so the key describes rows that are really held.
    filtersKey_ = contactFiltersKey(filters_);
  } catch (const std::exception& failure) {
    error_ = failureText(failure);
    list_.clear();
    hydrated_ = false;
    // Forgetting the vault and the key makes the next syncToFilters read again even with unchanged
    // arguments. On a reload from an event, the vaultId parameter refers to this very member, so
    // nothing below may read it.
    vaultId_.reset();
    filtersKey_.clear();
  }
  loading_ = false;
  changed();
}

void ContactListStore::resetAndLoad(const std::string& vaultId, const std::optional<ContactTagFilter>& tagFilter) {
  // Without a tag filter the tags of the previous load stay in force; the text stays in either
  // case.
  if (tagFilter) {
    filters_.tagIds = tagFilter->tagIds;
    filters_.tagMatch = tagFilter->tagMatch;
  }
  loadFirstPage(vaultId);
}

void ContactListStore::syncToFilters(const std::string& vaultId, const ContactListFilters& filters) {
  // The key joins its parts without escaping, so different filters could share one; the comparison
  // field by field tells them apart.
  if (hydrated_ && vaultId_ == vaultId && filtersKey_ == contactFiltersKey(filters) && sameFilters(filters_, filters)) {
    return;
  }
  filters_ = filters;
  loadFirstPage(vaultId);
}

void ContactListStore::loadNextPage() {
  // The loading flags also stop a listener that asks for another page from inside changed().
  if (!list_.hasMore() || loading_ || loadingMore_ || !vaultId_) return;
  loadingMore_ = true;
  changed();
  try {
    // The offset counts from the start of the whole result, not of the window: with 200 rows held
    // from position 50, the next page starts at 250.
    const int64_t offset = list_.loadedEnd();
    list_.appendPage(reader_.page(*vaultId_, filters_, vaults::kListPageSize, offset));
  } catch (const std::exception&) {
    // Lowered before the exception goes on to the caller, or later calls would return at the guard
    // above.
    loadingMore_ = false;
    changed();
    throw;
  }
  loadingMore_ = false;
  changed();
}

// Decides in memory whether a changed contact belongs under the current text: the name or the
// primary DID must contain it, ignoring case.
bool ContactListStore::matchesText(const SecureContactListRow& row) const {
  const std::string text = lowered(trimmed(filters_.textQuery));
  if (text.empty()) return true;
  return lowered(row.displayName).find(text) != std::string::npos ||
         (row.primaryDid && lowered(*row.primaryDid).find(text) != std::string::npos);
}

void ContactListStore::upsert(const SecureContact& contact) {
  if (!filters_.tagIds.empty()) return;
  const auto row = secureContactToListRow(contact);
  if (!matchesText(row)) return;
  list_.upsertFirst(row);
  changed();
}

void ContactListStore::remove(const std::string& contactId) {
  if (list_.remove(contactId)) changed();
}

// The reader, the listener and the event subscription survive, so the store can load again
// afterwards.
void ContactListStore::clear() {
  list_.clear();
  filters_ = {};
  vaultId_.reset();
  filtersKey_.clear();
  error_.reset();
  loading_ = loadingMore_ = hydrated_ = false;
  changed();
}

void ContactListStore::bindVaultEvents(events::VaultEventBus& bus) {
  // Drops an earlier subscription first; otherwise a second bind would handle events twice.
  if (unsubscribe_) unsubscribe_();
  unsubscribe_ = bus.subscribe([this](const events::VaultEventEnvelope& e) { handleVaultEvent(e); }, this);
}

void ContactListStore::handleVaultEvent(const events::VaultEventEnvelope& envelope) {
  // With no vault held, after clear() or a failed load, events are ignored until the next load.
  if (!vaultId_ || envelope.vaultId != *vaultId_) return;
  const std::string_view type = envelope.type();
  const auto& p = envelope.payload;
  if (type == "SecureContactCreated" || type == "SecureContactUpdated") {
    upsert(SecureContact::fromJson(p.at("contact")));
  } else if (type == "SecureContactDeleted") {
    remove(p.at("contactId").get<std::string>());
  } else if (type == "SecureContactTrustStateChanged" || type == "SyncContactsMerged") {
    resetAndLoad(*vaultId_);
  }
}

nlohmann::json ContactListStore::toJson() const {
  // Starts as an explicit array so that an empty list is written as [] and not as null.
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
          {"error", error_ ? nlohmann::json(*error_) : nlohmann::json(nullptr)},
          {"filters", {{"textQuery", filters_.textQuery}, {"tagIds", filters_.tagIds}, {"tagMatch", filters_.tagMatch}}}};
}

}  // namespace obx::core::contacts
