/*
 * Checks how a merge report turns into vault events: which events go out, in what order and with
 * what metadata, on both sides of the limit of 32 entries. Each test subscribes a recorder to its
 * own bus before it publishes, then reads the envelopes the recorder kept. The tests rely on
 * delivery being finished when the publishing call returns.
 */
#include "core/sync/merge_report.h"

#include <gtest/gtest.h>

#include "core/events/envelope.h"

namespace obx::core::sync {
namespace {

using nlohmann::json;

// The subscription captures `this`, so a recorder must stay where it was built, and the bus must
// outlive it because the destructor unsubscribes.
struct Published {
  explicit Published(events::VaultEventBus& bus)
      : unsubscribe(bus.subscribe([this](const events::VaultEventEnvelope& e) { events.push_back(e); })) {}
  ~Published() { unsubscribe(); }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.type());
    return out;
  }
  // Declared before `unsubscribe`, so the list exists before the subscription that appends to it.
  std::vector<events::VaultEventEnvelope> events;
  events::Unsubscribe unsubscribe;
};

// A report of `n` entries: item creations first, then a tag and a contact deletion.
MergeReport reportOf(std::size_t n) {
  // Two entries are fixed, so `n` must be at least 2 to be the true size: 32 gives 30 items, i2 to
  // i31, plus the tag and the contact. Adding the tag first shows that publication does not follow
  // the order of insertion.
  MergeReport report("v1r", 1700000000000, "corr-1");
  report.add("tags", "changes", {{"kind", "tag_deleted"}, {"tagId", "t1"}});
  report.add("contacts", "deletes", {{"contactId", "c1"}, {"primaryDid", ""}, {"deletedAt", 5}});
  for (std::size_t i = 2; i < n; ++i)
    report.add("items", "changes", {{"kind", "created"}, {"item", {{"id", "i" + std::to_string(i)}, {"category", "note"}}}});
  return report;
}

TEST(MergeReport, ThirtyTwoEntriesPublishOneEventEachInSectionOrder) {
  events::VaultEventBus bus;
  Published published(bus);
  const auto report = reportOf(32);
  ASSERT_EQ(report.size(), 32u);
  publishSyncMergeReport(bus, report);
  const auto types = published.types();
  ASSERT_EQ(types.size(), 32u);
  EXPECT_EQ(types.front(), "AssetItemCreated");
  EXPECT_EQ(types[30], "SecureContactDeleted");  // contacts come before tags
  EXPECT_EQ(types[31], "VaultTagDeleted");
  for (const auto& e : published.events) {
    EXPECT_EQ(e.metadata.origin.kind, "sync-replica");
    EXPECT_EQ(e.metadata.origin.serverTime, 1700000000000.0);
    EXPECT_EQ(e.metadata.correlationId, "corr-1");
    EXPECT_EQ(e.metadata.causationId, "corr-1");
    EXPECT_EQ(e.payload["vaultId"], "v1r");
  }
  EXPECT_EQ(published.events[0].payload["item"]["id"], "i2");
  EXPECT_EQ(published.events[30].payload["contactId"], "c1");
}

TEST(MergeReport, ThirtyThreeEntriesPublishSummariesOnly) {
  events::VaultEventBus bus;
  Published published(bus);
  publishSyncMergeReport(bus, reportOf(33));
  EXPECT_EQ(published.types(), (std::vector<std::string>{"SyncPullMerged", "SyncContactsMerged", "SyncTagsMerged"}));
  // 33 entries less the tag and the contact leave 31 items in one summary.
  EXPECT_EQ(published.events[0].payload["itemsUpserted"].size(), 31u);
  EXPECT_EQ(published.events[0].payload["serverTime"], 1700000000000);
  EXPECT_EQ(published.events[0].metadata.correlationId, "corr-1");
}

TEST(MergeReport, AnEmptyReportPublishesNothingAndReportsCombine) {
  events::VaultEventBus bus;
  Published published(bus);
  MergeReport a("v1r", 10, "first");
  publishSyncMergeReport(bus, a);
  EXPECT_TRUE(published.events.empty());
  a.addChangedStoreKey("prefs.travel");
  MergeReport b("v1r", 20, "second");
  b.addChangedStoreKey("prefs.travel");
  b.addChangedStoreKey("did");
  b.add("metaSections", "sections", {{"storeKey", "did"}, {"updatedAt", 20}});
  a.combine(b);
  // Changed store keys do not count as entries; the one entry is the section added to `b`.
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(a.value()["serverTime"], 20);
  EXPECT_EQ(a.value()["correlationId"], "first");
  // The key both reports hold appears once, and the keys of `a` come first.
  EXPECT_EQ(a.value()["metaSections"]["changedStoreKeys"], (json{"prefs.travel", "did"}));
}

}  // namespace
}  // namespace obx::core::sync
