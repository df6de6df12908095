/*
 * Drives InboxListStore with an in-memory reader and, for the event cases, a VaultEventBus, and
 * checks the rows, the totals and which reads took place. FakeInbox filters through
 * inboxRowMatches, so its answers agree by construction with the store's own judgement of event
 * rows; the last test checks that function by itself. The reader's lambdas point at the fake and
 * the store's subscription belongs to the bus, so each test declares those before the store and
 * they outlive it.
 */
#include "core/inbox/inbox_list_state.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/events/emitters.h"

namespace obx::core::inbox {
namespace {

using Json = nlohmann::json;

// Messages m000, m001, ... newest first; every third is an opened asset share, the others pending
// sign requests. The reader filters by list filter and text (contained in the sender DID) and logs
// its calls in order.
struct FakeInbox {
  // Can be raised between two reads to stand for messages that arrived in the meantime.
  int messages = 0;
  // Makes count and page throw. The sweeps and the pending count go on working, so a failed load
  // stops at count.
  bool fail = false;
  // The text of the thrown error; it may be empty, to reach the store's fallback message.
  std::string failure;
  std::vector<std::string> calls;

  std::vector<VaultInboxMessageListRow> matching(const InboxListFilters& filters) const {
    std::vector<VaultInboxMessageListRow> out;
    for (int i = 0; i < messages; ++i) {
      char id[16];
      // Three digits keep the ids the same length, so the text "m00" picks m000 to m009 and
      // nothing above.
      std::snprintf(id, sizeof id, "m%03d", i);
      // receivedAt falls as i grows (1000, 999, 998), so index order is already newest first and
      // no sort is needed.
      VaultInboxMessageListRow row{id, i % 3 == 0 ? std::string(kTypeAssetShare) : std::string(kTypeSignRequest),
                                   i % 3 == 0 ? std::string(kStatusOpened) : std::string(kStatusPending),
                                   std::string("did:key:z") + id, 1000 - i, std::nullopt};
      if (inboxRowMatches(row, filters)) out.push_back(row);
    }
    return out;
  }

  // The lambdas fill InboxListReader by position: count, page, pendingCount, expireStale,
  // pruneHistory. They capture this, so the fake must stay where it is while a store uses the
  // reader.
  InboxListReader reader() {
    return {[this](const std::string&, const InboxListFilters& f) {
              calls.push_back("count");
              if (fail) throw std::runtime_error(failure);
              return static_cast<int64_t>(matching(f).size());
            },
            [this](const std::string&, const InboxListFilters& f, int64_t limit, int64_t offset) {
              calls.push_back("page");
              if (fail) throw std::runtime_error(failure);
              auto all = matching(f);
              // Both ends are clamped to the number of matches. With 260 matches, offset 250 and
              // limit 50 the range is 250 to 260, a short last page of ten rows.
              const auto begin = std::min<std::size_t>(all.size(), static_cast<std::size_t>(offset));
              const auto end = std::min<std::size_t>(all.size(), begin + static_cast<std::size_t>(limit));
              return std::vector<VaultInboxMessageListRow>(all.begin() + begin, all.begin() + end);
            },
            [this](const std::string&) {
              calls.push_back("pending");
              // Ignores the list's filters, as the badge does: it counts the pending messages of
              // the whole inbox.
              return static_cast<int64_t>(matching({"pending", "", {}, "any"}).size());
            },
            [this](const std::string&) { calls.push_back("expire"); },
            [this](const std::string&) { calls.push_back("prune"); }};
  }
};

// tagMatch keeps the default of InboxListFilters.
InboxListFilters withFilter(std::string filter, std::string text = "", std::vector<std::string> tags = {}) {
  InboxListFilters f;
  f.filter = std::move(filter);
  f.textQuery = std::move(text);
  f.tagIds = std::move(tags);
  return f;
}

// A full message whose toJson() serves as the payload of a created event. Its receivedAt of 5000
// is newer than the 1000 and below of the fake's rows, so the first place is also its place by
// date.
VaultInboxMessage listMessage(const std::string& id, std::string_view type, std::string_view status) {
  VaultInboxMessage m;
  m.id = id;
  m.messageType = std::string(type);
  m.status = std::string(status);
  m.senderDid = "did:key:z" + id;
  m.recipientDid = "did:key:zme";
  m.receivedAt = 5000;
  m.transportKind = "share_file";
  return m;
}

TEST(InboxListState, AFirstPageSweepsBeforeItReadsAndPagesIntoABoundedWindow) {
  FakeInbox fake{260};
  InboxListStore store(fake.reader());
  store.syncToFilters("vault-a", withFilter("all"));
  // The exact order matters: both sweeps come before count and page, so neither the total nor the
  // rows include what the sweeps took away.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"expire", "prune", "count", "page", "pending"}));
  EXPECT_TRUE(store.hydrated());
  EXPECT_TRUE(store.active());
  EXPECT_EQ(store.list().rows().size(), 50u);
  EXPECT_EQ(store.list().totalCount(), 260);
  // Of 260 messages, those at 0, 3, ... 258 are asset shares, which makes 87; the other 173 are
  // pending.
  EXPECT_EQ(store.pendingCount(), 173);
  // Four more pages bring the loaded end to 250. The window holds 200 rows, so the first 50 have
  // been dropped and it starts at m050.
  for (int i = 0; i < 4; ++i) store.loadNextPage();
  EXPECT_EQ(store.list().rows().size(), 200u);
  EXPECT_EQ(store.list().windowStart(), 50);
  EXPECT_EQ(store.list().rows().front().id, "m050");
  // The fifth page brings the last ten rows. After that there is nothing more to load, and a
  // further call must not reach the reader.
  store.loadNextPage();
  EXPECT_FALSE(store.list().hasMore());
  const auto calls = fake.calls.size();
  store.loadNextPage();
  EXPECT_EQ(fake.calls.size(), calls);
}

TEST(InboxListState, SyncReadsAgainOnlyWhenTheVaultOrTheFiltersDiffer) {
  FakeInbox fake{10};
  InboxListStore store(fake.reader());
  // The cases below run in turn on this one store, so each is compared with the vault and filters
  // that the case before it left behind.
  store.syncToFilters("vault-a", withFilter("all", "m00"));
  struct Case {
    std::string vault;
    InboxListFilters filters;
    bool reads;
  };
  // Spaces around the text and the order of the tags make no difference. Another list filter,
  // added tags or another vault each cause a read.
  for (const Case& c : {Case{"vault-a", withFilter("all", "  m00 "), false},
                        Case{"vault-a", withFilter("pending", "m00"), true},
                        Case{"vault-a", withFilter("pending", "m00", {"t2", "t1"}), true},
                        Case{"vault-a", withFilter("pending", "m00", {"t1", "t2"}), false},
                        Case{"vault-b", withFilter("pending", "m00", {"t1", "t2"}), true}}) {
    const auto before = fake.calls.size();
    store.syncToFilters(c.vault, c.filters);
    // Any logged call counts as a read, because a sync that finds its rows in place does not touch
    // the reader at all.
    EXPECT_EQ(fake.calls.size() > before, c.reads) << c.vault << " " << inboxFiltersKey(c.filters);
  }
  // An action reads again whatever is held.
  const auto before = fake.calls.size();
  // Passes the very filters the store holds, which syncToFilters would have answered without a
  // read.
  store.loadList("vault-b", store.filters());
  EXPECT_GT(fake.calls.size(), before);
}

TEST(InboxListState, FollowsTheEventsOfItsVaultWithoutAQuery) {
  struct Case {
    const char* name;
    InboxListFilters filters;
    std::function<void(events::VaultEventBus&)> emit;
    std::vector<std::string> firstIds;  // the first rows after the event
    int64_t total;
  };
  // With six messages, m000 and m003 are opened asset shares and m001, m002, m004 and m005 are
  // pending sign requests. The fake ignores tags, so a tag filter still starts from all six rows.
  const std::vector<Case> cases = {
      {"new message first", withFilter("all"),
       [](auto& bus) { events::emitInboxMessageCreated(bus, "vault-a", listMessage("new", kTypeAssetShare, kStatusPending).toJson()); },
       {"new", "m000"}, 7},
      {"new message outside the filter", withFilter("sign_request"),
       [](auto& bus) { events::emitInboxMessageCreated(bus, "vault-a", listMessage("new", kTypeAssetShare, kStatusPending).toJson()); },
       {"m001", "m002"}, 4},
      {"new message under a tag filter", withFilter("all", "", {"t1"}),
       [](auto& bus) { events::emitInboxMessageCreated(bus, "vault-a", listMessage("new", kTypeAssetShare, kStatusPending).toJson()); },
       {"m000", "m001"}, 6},
      {"new message of another vault", withFilter("all"),
       [](auto& bus) { events::emitInboxMessageCreated(bus, "vault-b", listMessage("new", kTypeAssetShare, kStatusPending).toJson()); },
       {"m000", "m001"}, 6},
      {"accepted leaves the pending filter", withFilter("pending"),
       [](auto& bus) {
         // Under "pending" the list starts with four rows. m001 no longer matches once accepted,
         // which leaves three, with m002 and m004 in front.
         events::emitInboxMessageStatusChanged(bus, "vault-a", Json("m001"), Json("accepted"), Json("pending"), Json(9));
       },
       {"m002", "m004"}, 3},
      {"declined stays under all", withFilter("all"),
       [](auto& bus) {
         // The "all" filter accepts every status, so the row keeps its place and the total stays
         // at six.
         events::emitInboxMessageStatusChanged(bus, "vault-a", Json("m001"), Json("declined"), Json("pending"), Json(9));
       },
       {"m000", "m001"}, 6},
      {"expired ones go", withFilter("all"),
       [](auto& bus) { events::emitInboxMessagesExpired(bus, "vault-a", Json::array({"m000", "m002"}), Json(9)); },
       {"m001", "m003"}, 4},
  };
  for (const auto& c : cases) {
    FakeInbox fake{6};
    events::VaultEventBus bus;
    InboxListStore store(fake.reader());
    store.bindVaultEvents(bus);
    store.syncToFilters("vault-a", c.filters);
    // Only page and count are counted. The handled events do ask for the pending count again, and
    // that is allowed.
    const auto reads = std::count_if(fake.calls.begin(), fake.calls.end(), [](auto& s) { return s == "page" || s == "count"; });
    c.emit(bus);
    // Stops the test here if rows are missing, since the loop below indexes them directly.
    ASSERT_GE(store.list().rows().size(), c.firstIds.size()) << c.name;
    for (std::size_t i = 0; i < c.firstIds.size(); ++i) EXPECT_EQ(store.list().rows()[i].id, c.firstIds[i]) << c.name;
    EXPECT_EQ(store.list().totalCount(), c.total) << c.name;
    EXPECT_EQ(std::count_if(fake.calls.begin(), fake.calls.end(), [](auto& s) { return s == "page" || s == "count"; }), reads)
        << c.name;
  }
}

TEST(InboxListState, OpenedPatchesTheRowAndTheBadgeFollows) {
  FakeInbox fake{3};
  events::VaultEventBus bus;
  InboxListStore store(fake.reader());
  store.bindVaultEvents(bus);
  int pushes = 0;
  store.setChangeListener([&](const InboxListStore&) { ++pushes; });
  store.syncToFilters("vault-a", withFilter("all"));
  EXPECT_EQ(store.list().rows()[1].status, "pending");
  // Forgets the pushes of the first load, so that what is counted below comes from the event.
  pushes = 0;
  events::emitInboxMessageOpened(bus, "vault-a", Json("m001"), Json(7));
  EXPECT_EQ(store.list().rows()[1].status, "opened");
  EXPECT_GT(pushes, 0);
}

TEST(InboxListState, AnInboxMergeReadsAgainOnlyOnceTheScreenShowedTheList) {
  FakeInbox fake{3};
  events::VaultEventBus bus;
  InboxListStore store(fake.reader());
  store.bindVaultEvents(bus);
  store.syncToFilters("vault-a", withFilter("all"));
  // The two new messages are unknown to the store until the merge event makes it read again.
  fake.messages = 5;
  events::emitSyncInboxMerged(bus, "vault-a", Json(5));
  EXPECT_EQ(store.list().totalCount(), 5);
  store.clear();
  EXPECT_FALSE(store.active());
  // After clear() the store has no vault, so the same event must not even cause a read of the
  // pending count.
  const auto calls = fake.calls.size();
  events::emitSyncInboxMerged(bus, "vault-a", Json(5));
  EXPECT_EQ(fake.calls.size(), calls);
}

TEST(InboxListState, AFailedFirstPageLeavesAnEmptyListWithItsError) {
  for (const auto& [failure, shown] : {std::pair{std::string(), std::string(kInboxListLoadFailed)},
                                       std::pair{std::string("Vault database is not open."), std::string("Vault database is not open.")}}) {
    FakeInbox fake{3};
    InboxListStore store(fake.reader());
    // A first load that succeeds puts rows in the list, so the failing one has something to
    // remove.
    store.syncToFilters("vault-a", withFilter("all"));
    fake.fail = true;
    fake.failure = failure;
    // The filter has to differ from the one held; with the same one the sync would return before
    // reading and nothing would fail.
    store.syncToFilters("vault-a", withFilter("pending"));
    EXPECT_FALSE(store.hydrated());
    EXPECT_TRUE(store.list().rows().empty());
    EXPECT_EQ(store.list().totalCount(), 0);
    ASSERT_TRUE(store.error());
    EXPECT_EQ(*store.error(), shown);
    // The loading flag must come down on the failure path too.
    EXPECT_FALSE(store.toJson()["loading"].get<bool>());
  }
}

TEST(InboxListState, IngestFeedbackBelongsToTheListsVaultAndALockClearsEverything) {
  FakeInbox fake{3};
  InboxListStore store(fake.reader());
  store.syncToFilters("vault-a", withFilter("pending", "m0"));
  // The list belongs to vault-a by now, so feedback for vault-b is ignored.
  store.setIngestFeedback("vault-b", InboxFeedback{"inbox.ingest.added"}, std::nullopt);
  EXPECT_FALSE(store.ingestNotice());
  store.setIngestFeedback("vault-a", std::nullopt, InboxFeedback{"inbox.error.addMessage", {{"code", "expired"}}});
  ASSERT_TRUE(store.ingestError());
  EXPECT_EQ(store.toJson()["ingestError"], (Json{{"key", "inbox.error.addMessage"}, {"params", {{"code", "expired"}}}}));
  store.clearIngestFeedback();
  EXPECT_TRUE(store.toJson()["ingestError"].is_null());
  // Set once more so that clear() has feedback to take away.
  store.setIngestFeedback("vault-a", InboxFeedback{"inbox.ingest.added"}, std::nullopt);
  store.clear();
  const Json cleared = store.toJson();
  EXPECT_TRUE(cleared["ingestNotice"].is_null());
  EXPECT_TRUE(cleared["vaultId"].is_null());
  EXPECT_EQ(cleared["pendingCount"], 0);
  // Both the list filter and the text are back at their defaults, though the load used "pending"
  // and "m0".
  EXPECT_EQ(cleared["filters"]["filter"], "all");
  EXPECT_EQ(cleared["filters"]["textQuery"], "");
  EXPECT_TRUE(cleared["rows"].empty());
}

TEST(InboxListState, RowsMatchTheFiltersAsTheStoredQueryDoes) {
  // "accepted" counts as finished, so this row is in the history; the capitals in the sender DID
  // are there to test the folding of case.
  VaultInboxMessageListRow share{"a", std::string(kTypeAssetShare), "accepted", "did:key:zAbC", 1, std::nullopt};
  InboxMessagePreview preview;
  preview.titleHint = "Bank Login";
  // Has no sender, so a text can only match through the preview.
  VaultInboxMessageListRow sign{"b", std::string(kTypeSignRequest), "pending", std::nullopt, 1, preview};
  struct Case {
    const VaultInboxMessageListRow* row;
    InboxListFilters filters;
    bool matches;
  };
  // " ABC " is trimmed and folded to "abc" and found in "did:key:zabc"; "bank login" is found in
  // the folded JSON text of the other row's preview.
  for (const Case& c : {Case{&share, withFilter("all"), true}, Case{&share, withFilter("history"), true},
                        Case{&share, withFilter("pending"), false}, Case{&share, withFilter("asset_share"), true},
                        Case{&share, withFilter("sign_request"), false}, Case{&share, withFilter("all", " ABC "), true},
                        Case{&share, withFilter("all", "bank"), false}, Case{&sign, withFilter("all", "bank login"), true},
                        Case{&sign, withFilter("pending", "BANK"), true}, Case{&sign, withFilter("history"), false},
                        Case{&sign, withFilter("legacy_release"), false}}) {
    EXPECT_EQ(inboxRowMatches(*c.row, c.filters), c.matches) << c.row->id << " " << inboxFiltersKey(c.filters);
  }
}

}  // namespace
}  // namespace obx::core::inbox
