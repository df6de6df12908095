/*
 * Drives the list store against an in-memory set of contacts whose reads are counted and can be
 * made to fail. The counter shows whether a call went back to the reader or was answered from the
 * rows already held. The tests cover paging, failed loads, repeated filters, vault events sent
 * over a real bus, and direct upserts. In each test the fake is declared before the store, because
 * the store's reader points back into it.
 */
#include "core/contacts/service/contact_list_state.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/events/envelope.h"
#include "core/events/emitters.h"

namespace obx::core::contacts {
namespace {

// Contacts named c000, c001, ... in name order; the reader filters by text (contained in the name)
// and counts its calls.
struct FakeContacts {
  int contacts = 0;
  // The count and the page call each add one, so a successful first page adds 2.
  int reads = 0;
  bool fail = false;
  // May stay empty, which makes the store fall back to its own message.
  std::string failure;

  std::vector<SecureContactListRow> matching(const ContactListFilters& filters) const {
    std::vector<SecureContactListRow> out;
    for (int i = 0; i < contacts; ++i) {
      char name[16];
      // Padding to three digits makes number order and name order the same up to 999.
      std::snprintf(name, sizeof name, "c%03d", i);
      if (!filters.textQuery.empty() && std::string(name).find(filters.textQuery) == std::string::npos) continue;
      // Ids start with "id-", so events that mean a loaded contact must use the full form, such as
      // "id-c002".
      out.push_back({std::string("id-") + name, name, std::string("did:key:z") + name, "unverified", 1});
    }
    return out;
  }

  // The functions capture this, so the fake must stay in place and outlive the store that uses
  // them.
  ContactListReader reader() {
    return {[this](const std::string&, const ContactListFilters& f) {
              ++reads;
              if (fail) throw std::runtime_error(failure);
              return static_cast<int64_t>(matching(f).size());
            },
            [this](const std::string&, const ContactListFilters& f, int64_t limit, int64_t offset) {
              ++reads;
              if (fail) throw std::runtime_error(failure);
              auto all = matching(f);
              // Both ends are cut to the number of matches: with 260 contacts, offset 250 and
              // limit 50 give the rows 250 to 259 instead of running past the end.
              const auto begin = std::min<std::size_t>(all.size(), static_cast<std::size_t>(offset));
              const auto end = std::min<std::size_t>(all.size(), begin + static_cast<std::size_t>(limit));
              return std::vector<SecureContactListRow>(all.begin() + begin, all.begin() + end);
            }};
  }
};

// Fills the id, the name and a DID built from the id; the DID matters because the store's text
// match looks at it too.
SecureContact contact(const std::string& id, const std::string& name) {
  SecureContact c;
  c.id = id;
  c.displayName = name;
  c.primaryDid = "did:key:z" + id;
  return c;
}

TEST(ContactListState, PagesIntoABoundedWindow) {
  FakeContacts fake{260};
  ContactListStore store(fake.reader());
  store.resetAndLoad("vault-a");
  EXPECT_TRUE(store.hydrated());
  EXPECT_EQ(store.list().rows().size(), 50u);
  EXPECT_EQ(store.list().totalCount(), 260);
  // With the first page this makes 250 rows read. The window keeps 200, so the first 50 drop out
  // and c050 becomes the front row.
  for (int i = 0; i < 4; ++i) store.loadNextPage();
  EXPECT_EQ(store.list().rows().size(), 200u);
  EXPECT_EQ(store.list().windowStart(), 50);
  EXPECT_EQ(store.list().rows().front().displayName, "c050");
  // The sixth page brings the last 10 rows and reaches the total of 260, so the call after it must
  // not touch the reader.
  store.loadNextPage();
  EXPECT_FALSE(store.list().hasMore());
  const int reads = fake.reads;
  store.loadNextPage();
  EXPECT_EQ(fake.reads, reads);
}

TEST(ContactListState, AFailedFirstPageLeavesAnEmptyListWithItsError) {
  struct Case {
    std::string failure;
    std::string shown;
  };
  for (const Case& c : {Case{"", kContactListLoadFailed}, Case{"Vault database is not open.", "Vault database is not open."}}) {
    FakeContacts fake{10};
    ContactListStore store(fake.reader());
    store.resetAndLoad("vault-a");
    // A good load comes first, so the checks below show that a failure removes rows that were
    // there.
    ASSERT_EQ(store.list().totalCount(), 10);
    fake.fail = true;
    fake.failure = c.failure;
    // The text differs from the one loaded, which forces the read that fails.
    store.syncToFilters("vault-a", {"c00", {}, "any"});
    EXPECT_EQ(store.error(), c.shown);
    EXPECT_TRUE(store.list().rows().empty());
    EXPECT_EQ(store.list().totalCount(), 0);
    EXPECT_FALSE(store.hydrated());
    EXPECT_FALSE(store.list().hasMore());
    EXPECT_FALSE(store.vaultId().has_value());
    EXPECT_FALSE(store.loading());
    // The next try reads again and clears the error.
    fake.fail = false;
    store.syncToFilters("vault-a", {"c00", {}, "any"});
    EXPECT_FALSE(store.error().has_value());
    // All ten names, c000 to c009, contain "c00", so the filtered total is again 10.
    EXPECT_EQ(store.list().totalCount(), 10);
  }
}

TEST(ContactListState, ReadsAgainOnlyWhenTheVaultOrTheFiltersChange) {
  FakeContacts fake{5};
  ContactListStore store(fake.reader());
  store.syncToFilters("vault-a", {"c00", {}, "any"});
  const int reads = fake.reads;
  // Spaces around the text do not count as a change of filter.
  store.syncToFilters("vault-a", {"  c00 ", {}, "any"});
  EXPECT_EQ(fake.reads, reads);
  store.syncToFilters("vault-b", {"c00", {}, "any"});
  EXPECT_GT(fake.reads, reads);
  const int again = fake.reads;
  // The fake ignores tags, so this checks when the store reads and not which rows it gets. Adding
  // tags must cause a read; the same tags in another order must not.
  store.syncToFilters("vault-b", {"c00", {"t2", "t1"}, "any"});
  EXPECT_GT(fake.reads, again);
  const int tagged = fake.reads;
  store.syncToFilters("vault-b", {"c00", {"t1", "t2"}, "any"});
  EXPECT_EQ(fake.reads, tagged);
  EXPECT_EQ(contactFiltersKey({" x ", {"b", "a"}, "all"}), "x:a,b:all");
}

TEST(ContactListState, FollowsContactEventsWithoutReading) {
  FakeContacts fake{3};
  // Declared first and therefore destroyed last.
  events::VaultEventBus bus;  // outlives the store, which unsubscribes when destroyed
  ContactListStore store(fake.reader());
  store.bindVaultEvents(bus);
  int pushes = 0;
  store.setChangeListener([&](const ContactListStore&) { ++pushes; });
  store.resetAndLoad("vault-a");
  const int reads = fake.reads;

  // The contact is not in the list yet, so it goes to the front and the total grows from 3 to 4.
  events::emitSecureContactCreated(bus, "vault-a", contact("new", "Zed").toJson());
  EXPECT_EQ(store.list().rows().front().id, "new");
  EXPECT_EQ(store.list().totalCount(), 4);
  // A rename of a loaded contact moves it first without changing the total.
  events::emitSecureContactUpdated(bus, "vault-a", contact("id-c002", "Renamed").toJson(), Json(1), Json::array({"displayName"}));
  EXPECT_EQ(store.list().rows().front().displayName, "Renamed");
  EXPECT_EQ(store.list().totalCount(), 4);
  // Removing a loaded contact lowers the total from 4 to 3 without a read.
  events::emitSecureContactDeleted(bus, "vault-a", Json("id-c000"), Json("did:key:zc000"), Json(5));
  EXPECT_EQ(store.list().totalCount(), 3);
  // Another vault's contact changes nothing.
  events::emitSecureContactCreated(bus, "vault-b", contact("other", "Other").toJson());
  EXPECT_FALSE(store.list().holds("other"));
  // Compared before the trust change below, which is the one event here that is expected to read.
  EXPECT_EQ(fake.reads, reads);
  EXPECT_GT(pushes, 0);
  // A trust change reads the list again.
  events::emitSecureContactTrustStateChanged(bus, "vault-a", Json("id-c001"), Json("blocked"), Json("unverified"), Json(6));
  EXPECT_GT(fake.reads, reads);
}

TEST(ContactListState, UpsertsSkipATagFilterAndTextsTheyDoNotMatch) {
  FakeContacts fake{3};
  ContactListStore store(fake.reader());
  // The fake returns its three contacts despite the tag, so an unchanged total shows that the
  // upsert was skipped.
  store.syncToFilters("vault-a", {"", {"tag-1"}, "any"});
  const auto total = store.list().totalCount();
  store.upsert(contact("new", "Anyone"));
  EXPECT_FALSE(store.list().holds("new"));
  EXPECT_EQ(store.list().totalCount(), total);

  // No fake name contains "ALI", so the list is empty but loaded. "Bob" fails the text in both
  // name and DID; "Alice" matches because both sides are lowered.
  store.syncToFilters("vault-a", {"ALI", {}, "any"});
  store.upsert(contact("bob", "Bob"));
  EXPECT_FALSE(store.list().holds("bob"));
  store.upsert(contact("ali", "Alice"));
  EXPECT_TRUE(store.list().holds("ali"));

  // Clearing drops the text filter as well as the rows, so a later load does not inherit it.
  store.clear();
  EXPECT_TRUE(store.list().rows().empty());
  EXPECT_FALSE(store.hydrated());
  EXPECT_TRUE(store.filters().textQuery.empty());
}

}  // namespace
}  // namespace obx::core::contacts
