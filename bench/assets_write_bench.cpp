// Writing records as the vault grows: the median creation of one record through the item service
// (payload sealed, row, origin, search text, events, the active list following them and its state
// serialised for the page) into a vault of 100,000 records against the same into a vault of 1,000,
// in the same run; and a 10,000-row CSV file taken through the import's steps (read, drafts with
// duplicate warnings, drafts sent 50 at a time as the page sends them, finish) into a fresh vault.
// The two seeded vaults are filled through the batch creation.
// Last lines: "csv import records per second at 10k: N", then
// "asset create p50 ratio at 100k vs at 1k records: X.XX".
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/assets/asset_item_service.h"
#include "core/assets/csv_import.h"
#include "core/crypto/crypto.h"
#include "core/data/sql_host.h"
#include "core/data/vault_sql_client.h"
#include "core/events/activity_log.h"
#include "core/events/bus.h"
#include "core/events/clock_and_ids.h"
#include "core/events/writer.h"
#include "core/imports/csv_import.h"
#include "core/templates/category_template_store.h"
#include "core/vaults/active_vault_store.h"
#include "platform/fs/fs_service.h"
#include "platform/sql/sql_service.h"
#include "platform/sql/sql_transactions.h"

namespace {

namespace fs = std::filesystem;
using namespace obx::core;
using nlohmann::json;

constexpr int kSmall = 1000;
constexpr int kLarge = 100000;
constexpr int kSeedBatch = 1000;
constexpr int kRounds = 5;
constexpr int kCreatesPerRound = 60;
constexpr int kCsvRows = 10000;
constexpr std::size_t kPageBatch = 50;
constexpr const char* kSmallVault = "v1writebenchsmall";
constexpr const char* kLargeVault = "v1writebenchlarge";
constexpr const char* kCsvVault = "v1writebenchcsv";

constexpr std::array<const char*, 8> kFirst = {"Main", "Home", "Travel", "Office", "Family", "Backup", "Old", "Work"};
constexpr std::array<const char*, 8> kSecond = {"bank", "email", "router", "wallet", "server", "card", "phone", "notes"};


// The engine's pieces a record's creation goes through.
struct Rig {
  explicit Rig(const fs::path& dir) : service(dir), files(dir) {
    writer.setVaultDatabasePathResolver([dir](std::string_view id) {
      return (dir / "obx" / "vaults" / (std::string(id) + ".db")).string();
    });
    store.bindVaultEvents(bus);
    // As the engine does: the page hears the list's whole state after each change.
    store.setChangeListener([this](const vaults::ActiveVaultStore& s) { pushedBytes += s.toJson().dump().size(); });
  }

  void use(const std::string& vaultId) {
    active = vaultId;
    client.openVaultDb(vaultId);
    writer.acquire(vaultId);
    templates.loadCategoryTemplates(vaultId);
  }

  obx::platform::SqlService service;
  obx::platform::SqlTransactions transactions{service};
  data::PlatformSqlHost host{service, transactions};
  obx::platform::FsService files;
  data::AppDataLayout layout{files};
  data::VaultSqlClient client{host, layout};
  events::VaultEventBus bus;
  events::WriterElection writer{bus};
  std::string active;
  events::SecurityActivityLog activity{[this](const std::string& id) { return client.openVaultDb(id); },
                                       [this] { return std::optional<std::string>(active); }, writer};
  templates::CategoryTemplateStore templates{client};
  // The bookkeeping a record's creation writes in its transaction, with no carrier to schedule.
  sync::SyncRecorder sync{[this] { return clock; }};
  keys::AesKey key{crypto::randomSecret(32)};
  int64_t clock = 1734300000000LL;
  vaults::ActiveVaultStore store{client};
  std::size_t pushedBytes = 0;
  assets::AssetItemService items{assets::AssetItemServiceContext{
      client, bus, activity, writer, templates, sync, [this] { return std::optional<std::string>(active); },
      [this]() -> const keys::AesKey* { return &key; }, [this] { return ++clock; }, [] { return events::newUuidV4(); },
      {}, nullptr,
      [this](const std::string& vaultId, const std::string& itemId, const std::string& from) {
        store.onAssetItemCategoryChanging(vaultId, itemId, from);
      }}};
};

json loginPayload(int i) {
  return json{{"username", fmt::format("user{}@example.org", i)},
              {"password", fmt::format("Pw-{}-correct-horse", i * 7919)},
              {"url", fmt::format("https://{}.example.org/login", kSecond[static_cast<size_t>(i) % kSecond.size()])}};
}

std::string title(int i) {
  return fmt::format("{} {} {}", kFirst[static_cast<size_t>(i) % kFirst.size()],
                     kSecond[static_cast<size_t>(i / 7) % kSecond.size()], i);
}

void seed(Rig& rig, const std::string& vaultId, int records) {
  rig.use(vaultId);
  for (int base = 0; base < records; base += kSeedBatch) {
    std::vector<assets::NewAssetItem> batch;
    for (int i = base; i < std::min(records, base + kSeedBatch); ++i)
      batch.push_back(assets::NewAssetItem{i % 5 == 0 ? "note" : "credential", title(i),
                                           i % 5 == 0 ? json{{"body", title(i)}} : loginPayload(i)});
    for (const auto& outcome : rig.items.createAssetItems(batch))
      if (!outcome.item) throw std::runtime_error("seeding failed: " + outcome.errorMessage);
  }
}

// Opens the vault as an unlock does: its list and counts are read once, outside the timing of the
// creations. Answers how long the list's opening took.
double unlock(Rig& rig, const std::string& vaultId) {
  rig.store.clearVaultData();
  rig.use(vaultId);
  const auto start = std::chrono::steady_clock::now();
  rig.store.openActiveVault(vaultId);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

double createMicros(Rig& rig, int n) {
  const auto start = std::chrono::steady_clock::now();
  rig.items.createAssetItem("credential", title(n), loginPayload(n));
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

double median(std::vector<double> samples) {
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
  return samples[samples.size() / 2];
}

std::string csvText() {
  std::string text = "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n";
  for (int i = 0; i < kCsvRows; ++i)
    text += fmt::format(",,login,{},imported row {},,0,https://{}.example.org,user{}@example.org,Pw-{}-x,\n", title(i), i,
                        kSecond[static_cast<size_t>(i) % kSecond.size()], i, i * 31);
  return text;
}

// The import's steps as the commands take them, the drafts crossing the bridge as JSON.
double csvImportRecordsPerSecond(Rig& rig) {
  const std::string text = csvText();
  unlock(rig, kCsvVault);
  const auto start = std::chrono::steady_clock::now();
  const auto parsed = imports::parseCsvText(text);
  const std::string preset = imports::detectCsvPreset(parsed.headers).value_or("generic-credential");
  const auto mapping = imports::defaultCsvMapping(preset, parsed.headers);
  auto drafts = assets::addCsvDuplicateWarnings(rig.client.openVaultDb(kCsvVault),
                                                imports::buildCsvDrafts(parsed.rows, preset, mapping, true));
  std::vector<json> sent;
  for (const auto& draft : drafts) sent.push_back(imports::draftToJson(draft));
  auto batch = assets::startCsvImportBatch(events::newUuidV4(), preset);
  for (std::size_t from = 0; from < sent.size(); from += kPageBatch) {
    std::vector<imports::CsvImportDraft> call;
    for (std::size_t i = from; i < std::min(sent.size(), from + kPageBatch); ++i)
      call.push_back(imports::draftFromJson(sent[i]));
    auto quiet = rig.store.holdNotifications();
    assets::importCsvDrafts(rig.items, rig.templates, batch, call);
  }
  const auto result = assets::finishCsvImport(rig.items, rig.activity, batch, false);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (result.importedCount != kCsvRows)
    throw std::runtime_error(fmt::format("the import stored {} of {} rows", result.importedCount, kCsvRows));
  return kCsvRows / took.count();
}

struct Fixture {
  Fixture() : dir(fs::temp_directory_path() / fmt::format("obx-assets-write-bench-{}", ::getpid())) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    rig.emplace(dir);
    seed(*rig, kSmallVault, kSmall);
    seed(*rig, kLargeVault, kLarge);
  }
  ~Fixture() {
    rig->store.clearVaultData();
    rig->writer.reset();
    rig.reset();
    fs::remove_all(dir);
  }
  fs::path dir;
  std::optional<Rig> rig;
  int next = kLarge;
};

Fixture* fixture = nullptr;

void createIn(benchmark::State& state, const char* vaultId) {
  unlock(*fixture->rig, vaultId);
  for (auto _ : state) benchmark::DoNotOptimize(createMicros(*fixture->rig, ++fixture->next));
}
void BM_CreateInto1k(benchmark::State& state) { createIn(state, kSmallVault); }
void BM_CreateInto100k(benchmark::State& state) { createIn(state, kLargeVault); }
BENCHMARK(BM_CreateInto1k)->Unit(benchmark::kMicrosecond)->Iterations(100);
BENCHMARK(BM_CreateInto100k)->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace

int main(int argc, char** argv) {
  Fixture rig;
  fixture = &rig;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Rounds alternate between the vaults so that neither gets a warmer cache or a fuller disk.
  std::vector<double> small, large, smallOpen, largeOpen;
  for (int round = 0; round < kRounds; ++round) {
    smallOpen.push_back(unlock(*rig.rig, kSmallVault));
    for (int i = 0; i < kCreatesPerRound; ++i) small.push_back(createMicros(*rig.rig, ++rig.next));
    largeOpen.push_back(unlock(*rig.rig, kLargeVault));
    for (int i = 0; i < kCreatesPerRound; ++i) large.push_back(createMicros(*rig.rig, ++rig.next));
  }
  const double smallP50 = median(small), largeP50 = median(large);
  fmt::print("list open at unlock p50: {:.1f} ms at {} records, {:.1f} ms at {} records\n", median(smallOpen), kSmall,
             median(largeOpen), kLarge);
  const double perSecond = csvImportRecordsPerSecond(*rig.rig);
  fmt::print("asset create p50: {:.1f} us into {} records, {:.1f} us into {} records\n", smallP50, kSmall, largeP50,
             kLarge);
  fmt::print("csv import records per second at 10k: {:.0f}\n", perSecond);
  fmt::print("asset create p50 ratio at 100k vs at 1k records: {:.2f}\n", largeP50 / smallP50);
  fixture = nullptr;
  return 0;
}
