// The active list's total and category counts after a replica batch merge, against a full recount:
// a merge small enough to arrive as one event per item and one that arrives as a summary, in the
// list views that count differently.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "core/sync/replica_sync_test_support.h"
#include "core/vaults/active_vault_store.h"

namespace obx::core::sync {
namespace {

using testing_support::Device;
using testing_support::TwoDevices;

codec::ReplicaItem remoteRecord(const std::string& id, const std::string& category, int64_t updatedAt,
                                std::optional<int64_t> archivedAt = std::nullopt,
                                std::optional<int64_t> trashedAt = std::nullopt) {
  codec::ReplicaItem row;
  row.id = id;
  row.category = category;
  row.title = "Remote " + id;
  row.iv = "aXY=";
  row.encryptedPayload = "cmVtb3Rl";
  row.updatedAt = updatedAt;
  row.archivedAt = archivedAt;
  row.trashedAt = trashedAt;
  return row;
}

std::map<std::string, int64_t> nonZeroCounts(std::map<std::string, int64_t> counts) {
  std::erase_if(counts, [](const auto& entry) { return entry.second == 0; });
  return counts;
}

TEST_F(TwoDevices, ActiveListCountsAfterAMergeEqualAFullRecount) {
  // What this device holds before the merge: live, archived and trashed records of two categories.
  auto seed = [](Device& d) {
    d.putItem("live-note", 100, std::nullopt, std::nullopt, "c2VhbGVk", "note");
    d.putItem("live-login", 101, std::nullopt, std::nullopt, "c2VhbGVk", "credential");
    d.putItem("archived-note", 102, 102, std::nullopt, "c2VhbGVk", "note");
    d.putItem("trashed-login", 103, std::nullopt, 103, "c2VhbGVk", "credential");
    d.putItem("gone-login", 104, std::nullopt, std::nullopt, "c2VhbGVk", "credential");
    d.putItem("to-archive", 105, std::nullopt, std::nullopt, "c2VhbGVk", "note");
  };
  // What the other copy did, one merge after another: new records in each state, a trash, a restore,
  // a category change, an unarchive, an archive, a deletion for good, and a merge large enough to
  // arrive as one summary event.
  auto gone = remoteRecord("gone-login", "credential", 209);
  gone.deletedAt = 209;
  std::vector<codec::ReplicaItem> bulk;
  for (int i = 0; i < static_cast<int>(kMergeReportEventLimit); ++i)
    bulk.push_back(remoteRecord(fmt::format("bulk-{}", i), i % 2 ? "note" : "credential", 300 + i));
  bulk.push_back(remoteRecord("new-note", "note", 400, std::nullopt, 400));
  const std::vector<std::pair<const char*, std::vector<codec::ReplicaItem>>> merges = {
      {"new records", {remoteRecord("new-note", "note", 200), remoteRecord("new-login", "credential", 201)}},
      {"a new archived record", {remoteRecord("new-archived", "credential", 202, 202)}},
      {"a new trashed record", {remoteRecord("new-trashed", "note", 203, std::nullopt, 203)}},
      {"trashed there", {remoteRecord("live-note", "note", 204, std::nullopt, 204)}},
      {"restored there", {remoteRecord("trashed-login", "credential", 205)}},
      {"another category there", {remoteRecord("live-login", "note", 206)}},
      {"unarchived there", {remoteRecord("archived-note", "note", 207)}},
      {"archived there", {remoteRecord("to-archive", "note", 208, 208)}},
      {"deleted for good there", {gone}},
      {"a summary", bulk},
  };
  struct View {
    const char* name;
    nlohmann::json filters;
  };
  const View views[] = {
      {"all", nlohmann::json::object()},
      {"credential", {{"category", "credential"}}},
      {"note", {{"category", "note"}}},
      {"archived", {{"lifecycle", "archived"}}},
  };

  for (const auto& view : views) {
    SCOPED_TRACE(fmt::format("{} view", view.name));
    Device device{identity, vaultId};
    seed(device);
    vaults::ActiveVaultStore store{device.data.client};
    std::vector<std::function<void()>> deferred;
    store.setDeferral([&](std::chrono::milliseconds, std::function<void()> task) { deferred.push_back(std::move(task)); });
    store.bindVaultEvents(device.bus);
    store.openActiveVault(vaultId);
    store.resetAndLoadAssetList(vaults::parseAssetListFilterPatch(view.filters));

    for (const auto& [name, rows] : merges) {
      SCOPED_TRACE(name);
      codec::ReplicaBatch batch;
      batch.exportedAt = 1700000000000;
      batch.items = rows;
      mergeReplicaBatch(device.services, vaultId, batch);
      // The whole merge is read again at most once, after it.
      EXPECT_LE(deferred.size(), 1u);
      for (auto& task : std::exchange(deferred, {})) task();

      auto s = device.session();
      const auto& filters = store.getAssetListFilters();
      EXPECT_EQ(store.getAssetListTotalCount(), vaults::countAssetItems(s, filters));
      auto counts = vaults::countAssetItemsByCategory(s, filters.travelMode);
      counts[std::string(vaults::kProgramCategory)] = vaults::countHolderWalletPrograms(s);
      EXPECT_EQ(nonZeroCounts(store.getCategoryCounts()), nonZeroCounts(counts));
      EXPECT_FALSE(store.countsStale());
      // The window holds only what the view shows.
      for (const auto& row : store.getAssetListRows()) {
        EXPECT_FALSE(row.trashedAt) << row.id;
        EXPECT_EQ(row.archivedAt.has_value(), filters.archivedView()) << row.id;
        if (view.filters.contains("category")) EXPECT_EQ(row.category, view.filters["category"]) << row.id;
      }
    }
  }
}

}  // namespace
}  // namespace obx::core::sync
