// The contacts screen's list: a window of at most 200 rows read in pages of 50 (sorted by name),
// the total under the filters, the load error, and the vault and filters the rows belong to. It
// follows the contact events of its vault without a query (a created or renamed contact comes first,
// a removed one goes), reads the list again after a trust change or a sync merge, and is cleared when
// the vault locks. Each change goes to the change listener (the program pushes it to the page).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contacts/service/contact_store.h"
#include "core/events/bus.h"
#include "core/vaults/list_window.h"

namespace obx::core::contacts {

inline constexpr const char* kContactListStateEvent = "obx-contact-list-state";
inline constexpr const char* kContactListLoadFailed = "Could not load contacts.";

// How the list reads a vault's contacts; the program's reads go to the vault database.
struct ContactListReader {
  std::function<int64_t(const std::string& vaultId, const ContactListFilters&)> count;
  std::function<std::vector<SecureContactListRow>(const std::string& vaultId, const ContactListFilters&,
                                                  int64_t limit, int64_t offset)>
      page;
};
ContactListReader contactListReaderOf(data::VaultSqlClient& sql);

// Trimmed text, sorted tag ids joined by commas and the tag match, joined by colons.
std::string contactFiltersKey(const ContactListFilters& filters);

class ContactListStore {
 public:
  using ChangeListener = std::function<void(const ContactListStore&)>;

  explicit ContactListStore(ContactListReader reader);
  ~ContactListStore();
  ContactListStore(const ContactListStore&) = delete;
  ContactListStore& operator=(const ContactListStore&) = delete;

  // Reads the first page for the vault with the current text and the tag filter when given.
  void resetAndLoad(const std::string& vaultId, const std::optional<ContactTagFilter>& tagFilter = std::nullopt);
  // Reads the first page only when the vault or the filters differ from those of the rows held.
  void syncToFilters(const std::string& vaultId, const ContactListFilters& filters);
  // Nothing unless more rows match and nothing is loading; a failure keeps the rows.
  void loadNextPage();
  void upsert(const SecureContact& contact);
  void remove(const std::string& contactId);
  void clear();

  void bindVaultEvents(events::VaultEventBus& bus);
  void handleVaultEvent(const events::VaultEventEnvelope& envelope);
  void setChangeListener(ChangeListener listener) { listener_ = std::move(listener); }

  const vaults::WindowedList<SecureContactListRow>& list() const { return list_; }
  const ContactListFilters& filters() const { return filters_; }
  const std::optional<std::string>& error() const { return error_; }
  bool hydrated() const { return hydrated_; }
  bool loading() const { return loading_; }
  const std::optional<std::string>& vaultId() const { return vaultId_; }
  nlohmann::json toJson() const;

 private:
  void loadFirstPage(const std::string& vaultId);
  bool matchesText(const SecureContactListRow& row) const;
  void changed();

  ContactListReader reader_;
  vaults::WindowedList<SecureContactListRow> list_;
  ContactListFilters filters_;
  std::optional<std::string> vaultId_;
  std::string filtersKey_;
  std::optional<std::string> error_;
  bool loading_ = false;
  bool loadingMore_ = false;
  bool hydrated_ = false;
  ChangeListener listener_;
  events::Unsubscribe unsubscribe_;
};

}  // namespace obx::core::contacts
