// The active list's total and category counts kept from each write of the item service, against a
// full recount of the database after every step, in each kind of list view; and the batch creation
// that imports use.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "core/assets/asset_item_service.h"
#include "core/assets/csv_import.h"
#include "core/assets/item_service_test_env.h"
#include "core/data/row_readers.h"
#include "core/events/emitters.h"
#include "core/tags/tag_repository.h"
#include "core/vaults/active_vault_store.h"
#include "core/vaults/asset_list_test_support.h"

namespace obx::core::assets {
namespace {

using testing_support::ServiceEnv;

std::map<std::string, int64_t> withoutZeros(std::map<std::string, int64_t> counts) {
  std::erase_if(counts, [](const auto& entry) { return entry.second == 0; });
  return counts;
}

struct CountsEnv : ServiceEnv {
  vaults::ActiveVaultStore store{data.client};
  // The service as the engine wires it: a category change is announced to the list first.
  AssetItemService counted{AssetItemServiceContext{
      data.client, bus, activity, writer, templates, sync, [this] { return std::optional<std::string>(vaultId); },
      [this]() -> const keys::AesKey* { return &key; }, [this] { return ++now; },
      [this] { return fmt::format("00000000-0000-4000-8000-{:012d}", ++ids); }, {}, nullptr,
      [this](const std::string& vault, const std::string& item, const std::string& from) {
        store.onAssetItemCategoryChanging(vault, item, from);
      }}};

  CountsEnv() { store.bindVaultEvents(bus); }

  void useFreshVault(const std::string& id) {
    vaultId = id;
    data.client.openVaultDb(id);
    writer.acquire(id);
    templates.loadCategoryTemplates(id);
  }

  // Reads of the whole vault (the filtered total or the per-category counts) since the last call.
  size_t fullCounts() {
    size_t n = 0;
    for (const auto& call : data.host.calls)
      if (call.find("GROUP BY cat") != std::string::npos ||
          call.find("SELECT COUNT(*) FROM asset_items WHERE 1=1") != std::string::npos)
        ++n;
    data.host.calls.clear();
    return n;
  }

  void expectCountsAsRecounted(const std::string& step) {
    SCOPED_TRACE(step);
    auto s = session();
    const auto& filters = store.getAssetListFilters();
    EXPECT_EQ(store.getAssetListTotalCount(), vaults::countAssetItems(s, filters));
    auto counts = vaults::countAssetItemsByCategory(s, filters.travelMode);
    counts[std::string(vaults::kProgramCategory)] = vaults::countHolderWalletPrograms(s);
    EXPECT_EQ(withoutZeros(store.getCategoryCounts()), withoutZeros(counts));
  }
};

TEST_F(CountsEnv, CountsFollowEveryWriteWithoutRecountingInEachView) {
  struct View {
    const char* name;
    Json filters;
  };
  const View views[] = {
      {"all", Json::object()},
      {"one category", {{"category", "credential"}}},
      {"archived", {{"lifecycle", "archived"}}},
      {"text", {{"textQuery", "mail"}, {"searchLocale", "en"}}},
      {"tag", {{"tagIds", {"t-work"}}}},
      {"program", {{"category", "program"}}},
  };
  int round = 0;
  for (const auto& view : views) {
    SCOPED_TRACE(view.name);
    useFreshVault(fmt::format("vcounts{}", round++));
    const auto seeded = counted.createAssetItem("credential", "Seed login", {{"username", "seed"}});
    vaults::testing_support::tagItem(data.client, vaultId, "t-work", seeded.id);
    vaults::testing_support::bindHolderWallet(data.client, vaultId, seeded.id);
    store.openActiveVault(vaultId);
    store.resetAndLoadAssetList(vaults::parseAssetListFilterPatch(view.filters));
    expectCountsAsRecounted("opened");
    fullCounts();

    // Steps whose counts come from the change itself: not one read of the whole vault.
    std::vector<AssetItem> made;
    const std::vector<std::pair<const char*, std::function<void()>>> exact = {
        {"creates",
         [&] {
           made.push_back(counted.createAssetItem("credential", "Mail login", {{"username", "a"}}, {"t-work"}));
           made.push_back(counted.createAssetItem("credential", "Router", {{"username", "b"}}));
           made.push_back(counted.createAssetItem("note", "Mail notes", {{"body", "c"}}));
           made.push_back(counted.createAssetItem("note", "Savings", {{"body", "d"}}, {"t-work"}));
         }},
        {"trash", [&] { counted.trashAssetItem(made[0].id); }},
        {"restore", [&] { counted.restoreAssetItem(made[0].id); }},
        {"category change", [&] { counted.changeAssetItemCategory(made[1].id, "note"); }},
        {"category change of a tagged item", [&] { counted.changeAssetItemCategory(made[3].id, "credential"); }},
        {"archive", [&] { counted.archiveAssetItem(made[2].id); }},
        {"archive the program", [&] { counted.archiveAssetItem(seeded.id); }},
        {"trash an archived item", [&] { counted.trashAssetItem(made[2].id); }},
        {"unarchive", [&] { counted.unarchiveAssetItem(seeded.id); }},
        {"trash the program", [&] { counted.trashAssetItem(seeded.id); }},
        {"restore the program", [&] { counted.restoreAssetItem(seeded.id); }},
    };
    for (const auto& [name, write] : exact) {
      write();
      // Under a text or tag filter a category change (a new payload, new search text) is recounted.
      const bool textOrTag = view.filters.contains("textQuery") || view.filters.contains("tagIds");
      if (!(textOrTag && std::string(name).rfind("category change", 0) == 0)) {
        EXPECT_EQ(fullCounts(), 0u) << name;
      }
      expectCountsAsRecounted(name);
      fullCounts();
    }

    // What no single item can settle is recounted: a record gone for good, an edit under a text or
    // tag filter, a merge.
    counted.permanentDeleteAssetItem(made[2].id);
    expectCountsAsRecounted("permanent delete");
    counted.updateAssetItem(made[1].id, {.title = "Mail router"});
    expectCountsAsRecounted("title edit");
    vaults::testing_support::insertItems(data.client, vaultId,
                                         {{"merged-1", "credential", "Merged mail", 9000000000000},
                                          {"merged-2", "note", "Merged note", 9000000000001}});
    session().execute("UPDATE asset_items SET tat = 9000000000002 WHERE id = ?", {made[3].id});
    events::emitSyncPullMerged(bus, vaultId, Json::array(), Json::array({made[3].id}), Json(9000000000003));
    expectCountsAsRecounted("merge");
  }
}

// A batch held as one reaches the listener once; stale counts are read once for a whole burst.
TEST_F(CountsEnv, BurstsAreCoalesced) {
  std::vector<std::function<void()>> deferred;
  store.setDeferral([&](std::chrono::milliseconds delay, std::function<void()> task) {
    EXPECT_EQ(delay, vaults::ActiveVaultStore::kRecountCoalesce);
    deferred.push_back(std::move(task));
  });
  auto runDeferred = [&] {
    auto due = std::move(deferred);
    deferred.clear();
    for (auto& task : due) task();
  };
  int heard = 0;
  store.setChangeListener([&](const vaults::ActiveVaultStore&) { ++heard; });
  store.openActiveVault(vaultId);
  heard = 0;

  {
    auto quiet = store.holdNotifications();
    std::vector<NewAssetItem> batch;
    for (int i = 0; i < 20; ++i) batch.push_back({"credential", fmt::format("Mail {}", i), Json::object()});
    counted.createAssetItems(batch);
    {
      auto nested = store.holdNotifications();
      counted.createAssetItem("credential", "Mail 20", Json::object());
    }
    EXPECT_EQ(heard, 0);
  }
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(store.getAssetListTotalCount(), 21);
  EXPECT_EQ(store.getAssetListRows().front().title, "Mail 20");
  {
    auto quiet = store.holdNotifications();  // nothing changed: nothing to hear
  }
  EXPECT_EQ(heard, 1);

  // Edits under a text filter: the counts are stale until one recount after the burst.
  store.resetAndLoadAssetList(vaults::parseAssetListFilterPatch({{"textQuery", "mail"}, {"searchLocale", "en"}}));
  fullCounts();
  const auto rows = store.getAssetListRows();
  for (int i = 0; i < 5; ++i) counted.updateAssetItem(rows[static_cast<size_t>(i)].id, {.title = "Renamed"});
  EXPECT_TRUE(store.countsStale());
  EXPECT_EQ(fullCounts(), 0u);
  ASSERT_EQ(deferred.size(), 1u);
  runDeferred();
  EXPECT_FALSE(store.countsStale());
  const size_t afterBurst = fullCounts();
  store.recountNow();
  EXPECT_EQ(afterBurst, fullCounts());  // exactly one recount for the five edits
  EXPECT_GT(afterBurst, 0u);
  EXPECT_EQ(store.getAssetListTotalCount(), 16);
  expectCountsAsRecounted("after the burst");
}

TEST_F(ServiceEnv, ABatchOfCreationsIsOneTransactionAndAFailedRecordLeavesNothingOfItself) {
  auto callsStartingWith = [&](const std::string& prefix) {
    return std::count_if(data.host.calls.begin(), data.host.calls.end(),
                         [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  };
  auto savepoints = [&] {
    return std::count_if(data.host.calls.begin(), data.host.calls.end(),
                         [](const std::string& c) { return c.find("SAVEPOINT") != std::string::npos; });
  };
  // A record the database itself refuses, after every check of the service passed.
  session().execute(
      "CREATE TRIGGER refuse_record BEFORE INSERT ON asset_items WHEN NEW.tit = 'Refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the database'); END");
  const std::string tag = "0b9e7c36-5f0a-4d7e-9a4e-1b2c3d4e5f60";
  tags::insertVaultTag(session(), {tag, "Work", "work", std::nullopt, 1, 1});
  data.host.calls.clear();
  const std::vector<NewAssetItem> batch = {
      {"credential", "Mail", {{"username", "a"}}},
      {"credential", "   ", {{"username", "no title"}}},                      // refused by its checks
      {"credential", "Refused", {{"username", "b"}}, {tag}},                  // refused by its writes
      {"note", "Notes", {{"body", "c"}}, {}, {}, {"csv_import", {{"importBatchId", "b1"}}}},
  };
  const auto outcomes = service.createAssetItems(batch);
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_TRUE(outcomes[0].item);
  EXPECT_FALSE(outcomes[1].item);
  EXPECT_EQ(outcomes[1].errorCode, "title_required");
  EXPECT_FALSE(outcomes[2].item);
  EXPECT_EQ(outcomes[2].errorCode, "insert_failed");
  // The database's own text stays in the engine.
  EXPECT_EQ(outcomes[2].errorMessage.find("refused by the database"), std::string::npos) << outcomes[2].errorMessage;
  ASSERT_TRUE(outcomes[3].item);

  // The write that failed sent the batch back for a second pass with each record in a savepoint:
  // one transaction committed.
  EXPECT_EQ(callsStartingWith("tx_commit"), 1);
  auto count = [&](const std::string& sql) { return data::rowInteger(session().query(sql)[0], 0); };
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_items"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_item_origin"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vault_tag_assignments"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_items_search_fts"), 2);
  EXPECT_EQ(std::count(published.begin(), published.end(), "AssetItemCreated"), 2);
  EXPECT_EQ(getAssetItem(session(), outcomes[3].item->id)->title, "Notes");

  // Records that all pass: one transaction, no savepoint per record.
  data.host.calls.clear();
  std::vector<NewAssetItem> clean;
  for (int i = 0; i < 5; ++i) clean.push_back({"credential", fmt::format("Clean {}", i), {{"username", "u"}}});
  for (const auto& outcome : service.createAssetItems(clean)) EXPECT_TRUE(outcome.item);
  EXPECT_EQ(callsStartingWith("tx_begin"), 1);
  EXPECT_EQ(callsStartingWith("tx_commit"), 1);
  EXPECT_EQ(savepoints(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_items"), 7);

  // A locked vault refuses the whole batch before anything is written.
  locked = true;
  EXPECT_THROW(service.createAssetItems(batch), Error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_items"), 7);
}

TEST_F(ServiceEnv, CsvImportWritesOneTransactionPerChunkAndReportsRefusedRows) {
  std::vector<CsvImportDraft> drafts;
  for (int i = 0; i < static_cast<int>(kCsvImportChunk) + 10; ++i) {
    CsvImportDraft draft;
    draft.rowNumber = i + 2;
    draft.category = "credential";
    draft.title = i == 7 ? " " : fmt::format("Row {}", i);
    draft.payload = {{"username", fmt::format("user{}", i)}};
    draft.selected = i != 3;
    drafts.push_back(draft);
  }
  auto batch = startCsvImportBatch("batch-1", "generic-credential");
  data.host.calls.clear();
  std::vector<std::pair<int64_t, int64_t>> progress;
  importCsvDrafts(service, templates, batch, drafts, {}, [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
  EXPECT_EQ(batch.importedCount, static_cast<int64_t>(kCsvImportChunk) + 8);
  EXPECT_EQ(batch.skippedCount, 1);
  ASSERT_EQ(batch.errors.size(), 1u);
  EXPECT_EQ(batch.errors[0].rowNumber, 9);
  const auto total = static_cast<int64_t>(kCsvImportChunk) + 9;
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{static_cast<int64_t>(kCsvImportChunk), total},
                                                                {total, total}}));
  const auto begins = std::count_if(data.host.calls.begin(), data.host.calls.end(),
                                    [](const std::string& c) { return c.rfind("tx_begin", 0) == 0; });
  EXPECT_EQ(begins, 2);
}

}  // namespace
}  // namespace obx::core::assets
