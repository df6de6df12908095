#include "core/vaults/list_window.h"

#include <string>

#include <gtest/gtest.h>

namespace obx::core::vaults {
namespace {

struct Row {
  std::string id;
  std::string status;
};

std::vector<Row> rowsFrom(int first, int count) {
  std::vector<Row> out;
  for (int i = first; i < first + count; ++i) out.push_back({"r" + std::to_string(i), "pending"});
  return out;
}

TEST(ListWindow, AppendingPastTheLimitDropsFromTheFrontAndAdvancesTheStart) {
  BasicListWindow<Row> window{rowsFrom(0, 180), 0};
  appendToListWindow(window, rowsFrom(180, 50));
  ASSERT_EQ(window.rows.size(), kListWindowMax);
  EXPECT_EQ(window.windowStart, 30);
  EXPECT_EQ(window.rows.front().id, "r30");
  EXPECT_EQ(window.rows.back().id, "r229");
  appendToListWindow(window, {});
  EXPECT_EQ(window.windowStart, 30);
}

TEST(ListWindow, PrependingToAFullWindowDropsItsLastRowAndKeepsItsStart) {
  BasicListWindow<Row> window{rowsFrom(40, 200), 40};
  prependToListWindow(window, {"new", "pending"});
  ASSERT_EQ(window.rows.size(), kListWindowMax);
  EXPECT_EQ(window.windowStart, 40);
  EXPECT_EQ(window.rows.front().id, "new");
  EXPECT_EQ(window.rows.back().id, "r238");
  // A row already held moves to the front without a copy.
  prependToListWindow(window, {"r100", "opened"});
  EXPECT_EQ(window.rows.size(), kListWindowMax);
  EXPECT_EQ(window.rows.front().status, "opened");
  EXPECT_EQ(std::count_if(window.rows.begin(), window.rows.end(), [](const Row& r) { return r.id == "r100"; }), 1);
}

TEST(WindowedList, TotalFollowsUpsertsRemovalsAndPatches) {
  WindowedList<Row> list;
  list.setFirstPage(rowsFrom(0, 50), 120);
  EXPECT_TRUE(list.hasMore());
  list.upsertFirst({"r3", "opened"});  // loaded: the total stays
  EXPECT_EQ(list.totalCount(), 120);
  list.upsertFirst({"fresh", "pending"});
  EXPECT_EQ(list.totalCount(), 121);
  EXPECT_EQ(list.loadedEnd(), 51);

  const auto pendingOnly = [](const Row& r) { return r.status == "pending"; };
  // A status change that leaves the filter drops the row and lowers the total.
  EXPECT_TRUE(list.patch("r7", [](Row& r) { r.status = "accepted"; }, pendingOnly));
  EXPECT_FALSE(list.holds("r7"));
  EXPECT_EQ(list.totalCount(), 120);
  // One that still matches replaces the row in place.
  EXPECT_TRUE(list.patch("r8", [](Row& r) { r.status = "pending"; }, pendingOnly));
  EXPECT_TRUE(list.holds("r8"));
  // A row not loaded is not patched and leaves the total alone.
  EXPECT_FALSE(list.patch("r99", [](Row& r) { r.status = "accepted"; }, pendingOnly));
  EXPECT_EQ(list.totalCount(), 120);

  EXPECT_FALSE(list.remove("r99"));
  EXPECT_EQ(list.totalCount(), 120);
  WindowedList<Row> small;
  small.setFirstPage(rowsFrom(0, 1), 0);  // a total read before a row arrived
  EXPECT_TRUE(small.remove("r0"));
  EXPECT_EQ(small.totalCount(), 0);
}

}  // namespace
}  // namespace obx::core::vaults
