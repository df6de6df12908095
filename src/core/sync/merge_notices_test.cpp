/*
 * Checks the outcome mapping on plain values, then recording, dismissal and pruning against a real
 * vault database. The fixture writes through a session and reads the raw rows back with the sqlite
 * tool, so rows that the list functions hide can be checked too. Times are passed in as small
 * fixed numbers, which makes order and expiry exact.
 */
#include "core/sync/merge_notices.h"

#include <gtest/gtest.h>

#include "core/data/data_test_support.h"
#include "core/sync/sync_test_support.h"

namespace obx::core::sync {
namespace {

TEST(MergeNotices, OutcomesMapToNoticeKinds) {
  struct Case {
    std::string_view outcome;
    bool trashed, archived;
    std::optional<std::string> kind;
  };
  // Covers the precedence as well: both flags on a remote win give the deleted kind, and both on a
  // local win still give none.
  const Case cases[] = {
      {kOutcomeRemoteWon, false, false, "remote_updated"}, {kOutcomeRemoteWon, true, true, "remote_deleted"},
      {kOutcomeRemoteWon, false, true, "remote_archived"}, {kOutcomeImportWon, false, false, "import_updated"},
      {kOutcomeImportWon, true, false, "remote_deleted"},  {kOutcomeImportWon, false, true, "remote_archived"},
      {kOutcomeRemoteTombstone, false, false, "remote_deleted"}, {kOutcomeLocalWon, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    ItemMergeOutcome o;
    o.kind = std::string(c.outcome);
    o.remoteTrashed = c.trashed;
    o.remoteArchived = c.archived;
    EXPECT_EQ(noticeKindOf(o), c.kind) << c.outcome << c.trashed << c.archived;
  }
}

struct NoticesEnv : ::testing::Test {
  data::testing_support::DataEnv data;
  data::VaultDbSession session() { return data.client.openVaultDb("v1notices"); }
  std::string sqlite(const std::string& sql) {
    return testing_support::sqliteTool(data.dbFile("v1notices").string(), sql);
  }
  // Sets 7 as the remote time and leaves both flags false, so the kind of outcome alone decides
  // the notice.
  static ItemMergeOutcome won(const std::string& id, std::string_view kind = kOutcomeRemoteWon) {
    return {std::string(kind), id, 7, "T " + id, "note", false, false};
  }
};

TEST_F(NoticesEnv, RecordingCountsReplacesAndDismissingHides) {
  auto s = session();
  const auto counts = recordMergeNotices(
      s, {won("a"), won("b", kOutcomeRemoteTombstone), won("c", kOutcomeImportWon), won("d", kOutcomeLocalWon)}, 1000);
  // Order is updated, deleted, archived, importUpdated; the local win of "d" is in none of them.
  EXPECT_EQ(counts, (MergeNoticeCounts{1, 1, 0, 1}));
  EXPECT_TRUE(dismissMergeNotice(s, "a", 1100));
  EXPECT_FALSE(dismissMergeNotice(s, "a", 1200));  // already dismissed
  EXPECT_FALSE(dismissMergeNotice(s, "d", 1200));  // never noticed
  EXPECT_EQ(sqlite("SELECT item_id, kind, noticed_at, dismissed_at FROM merge_notices ORDER BY item_id"),
            "a|remote_updated|1000|1100\nb|remote_deleted|1000|\nc|import_updated|1000|\n");
  // A new notice for a dismissed record replaces it and shows again.
  recordMergeNotices(s, {won("a")}, 2000);
  const auto active = listActiveMergeNotices(s);
  ASSERT_EQ(active.size(), 3u);
  // "a" was noticed again at 2000 and the other two at 1000, so it leads the list.
  EXPECT_EQ(active[0].itemId, "a");
  EXPECT_EQ(active[0].dismissedAt, std::nullopt);
  EXPECT_EQ(activeMergeNoticesFor(s, {"b", "zz"}).size(), 1u);
}

TEST_F(NoticesEnv, PruningKeepsFiftyActiveAndForgetsOldDismissals) {
  auto s = session();
  std::vector<ItemMergeOutcome> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(won("n" + std::to_string(100 + i)));
  recordMergeNotices(s, fifty, 1000);
  recordMergeNotices(s, {won("old")}, 500);  // noticed earlier than the others: the oldest
  // With 51 active rows the limit of 50 drops the one noticed at 500, although it was inserted
  // last: age goes by `noticed_at` first.
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM merge_notices WHERE dismissed_at IS NULL;"
                   " SELECT item_id, dismissed_at FROM merge_notices WHERE dismissed_at IS NOT NULL"),
            "50\nold|500\n");
  // The cutoff becomes 501, and 500 < 501 removes the row. One millisecond earlier the cutoff
  // would be 500 and the strict comparison would keep it.
  const int64_t later = 500 + kDismissedNoticeKeepMs + 1;  // 30 days and a millisecond after
  recordMergeNotices(s, {}, later);
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM merge_notices WHERE item_id = 'old'"), "0\n");
  // The 51st active notice again pushes one out, this time among rows that all have time 1000, so
  // the lowest rowid goes.
  recordMergeNotices(s, {won("newest")}, later);
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM merge_notices WHERE dismissed_at IS NULL"), "50\n");
  EXPECT_EQ(listActiveMergeNotices(s).front().itemId, "newest");
}

}  // namespace
}  // namespace obx::core::sync
