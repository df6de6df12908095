// The micro-app bridge's dispatch cost: ITEMS_LIST (a 50-row page of 10,000 notes) and
// FEED_ENTRIES_LIST (20 entries of the vault's feed table, each read again and decrypted with the
// feed's content key, as the feeds service does) through the bridge's envelope check, dispatch,
// permission check and answer shaping, against the same repository reads and the same decryptions
// called directly, in the same run. Last line: "sdk bridge dispatch ratio vs direct service calls: X.XX" (the larger of the two
// ratios of medians, bridge / direct).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/assets/asset_repository.h"
#include "core/crypto/crypto.h"
#include "core/data/sql_host.h"
#include "core/data/vault_sql_client.h"
#include "core/feeds/feed_repositories.h"
#include "core/feeds/feed_wire.h"
#include "core/microapps/sdk_bridge.h"
#include "core/microapps/sdk_feeds.h"
#include "platform/fs/fs_service.h"
#include "platform/sql/sql_service.h"
#include "platform/sql/sql_transactions.h"

namespace {

namespace fs = std::filesystem;
using namespace obx::core;
using microapps::Json;

// Builds a throwaway vault in a temporary folder, then times two page requests through the bridge
// and as plain calls. Fixture owns the storage stack, the seeded rows, the ports and the bridge. A
// bridged request goes from handle() into Ports, which reads the same session the direct methods
// use, so both sides work on the same data. main first runs the registered benchmarks through a
// global fixture pointer, then takes its own alternating samples, and the final ratio comes from
// those. The fixture must be complete before anything is timed, and its parts are torn down in a
// set order.
constexpr int kNotes = 10000;
constexpr int kEntries = 20;
constexpr int kSamples = 301;
constexpr const char* kVault = "v1sdkbench";

// Members initialise in declaration order, and the later ones are built from references to the
// earlier: transactions needs service, host needs both, and client needs host and layout.
// Reordering these declarations would hand a constructor something not yet built. Destruction runs
// the other way, so client goes first.
struct Rig {
  explicit Rig(const fs::path& dir) : service(dir), files(dir) {}
  obx::platform::SqlService service;
  obx::platform::SqlTransactions transactions{service};
  data::PlatformSqlHost host{service, transactions};
  obx::platform::FsService files;
  data::AppDataLayout layout{files};
  data::VaultSqlClient client{host, layout};
};

void fill(data::VaultDbSession& session) {
  // Ten transactions of 1,000 rows rather than one commit per row. The inner loop runs a full
  // 1,000 whatever is left, so kNotes has to stay a multiple of 1,000: with 10,500 the last batch
  // would write up to 10,999.
  for (int base = 0; base < kNotes; base += 1000) {
    session.withTransaction([&] {
      for (int i = base; i < base + 1000; ++i) {
        assets::AssetItem item;
        // The index is zero-padded to twelve digits, so ids are unique and sort in insertion
        // order: 42 ends in 000000000042.
        item.id = fmt::format("3c7c1e4a-0000-4000-8000-{:012d}", i);
        item.category = "note";
        item.title = fmt::format("Note {}", i);
        item.encryptedPayload = std::string(480, 'Q');
        item.iv = "aXYxMjM0NTY3ODk=";
        item.payloadCekWrapCiphertext = std::string(64, 'W');
        item.payloadCekWrapIv = "d3JhcGl2MTIz";
        // One millisecond apart, so no two notes tie on their update time.
        item.updatedAt = 1734300000000LL + i;
        assets::insertAssetItemInSession(session, item, assets::ItemProjection{"note", std::nullopt});
      }
    });
  }
}

struct Fixture;

// The repository and the decryption behind the bridge's ports.
struct Ports : microapps::SdkVaultPort, microapps::SdkFeedsPort {
  explicit Ports(Fixture& f) : f(f) {}
  Fixture& f;
  std::optional<std::string> unlockedVaultId() override { return std::string(kVault); }
  std::string displayName() override { return "Bench"; }
  bool isWriter() override { return true; }
  void assertVaultWritable() override {}
  std::vector<microapps::SdkItemRow> listItems(std::string_view category, std::int64_t offset, std::int64_t limit) override;
  std::optional<microapps::SdkItem> readItem(std::string_view) override { return std::nullopt; }
  microapps::SdkItemRow createItem(std::string_view, std::string_view, const Json&) override { return {}; }
  void updateItemPayload(std::string_view, const Json&) override {}
  std::optional<std::string> itemCategory(std::string_view) override { return std::nullopt; }
  void shareText(std::string_view) override {}
  std::function<void()> subscribeVaultEvents(std::function<void(const Json&)>) override { return [] {}; }

  std::vector<microapps::SdkFeedRow> listFeedsByRole(std::string_view) override { return {}; }
  std::optional<microapps::SdkFeedRow> getFeed(std::string_view feedId) override {
    // No feed row is seeded, so this answer stands in for one and echoes whatever id was asked
    // for.
    return microapps::SdkFeedRow{std::string(feedId), "publisher", "Bench", "did:key:zBench", "active", ""};
  }
  std::optional<std::string> vaultKeyDid() override { return "did:key:zBench"; }
  std::optional<std::string> subscriptionStatus(std::string_view, std::string_view) override { return std::nullopt; }
  std::vector<microapps::SdkFeedEntryRow> listEntries(std::string_view, std::int64_t offset, std::int64_t limit) override;
  std::optional<microapps::SdkFeedEntryRow> getEntry(std::string_view, std::string_view) override { return std::nullopt; }
  obx::Bytes decryptEntry(const microapps::SdkFeedEntryRow& entry) override;
  void setEntryRead(std::string_view, std::string_view, std::optional<std::int64_t>) override {}
  void setEntryPinned(std::string_view, std::string_view, std::optional<std::int64_t>) override {}
  bool vaultKeysPresent() override { return true; }
  bool audienceValid(const Json&) override { return true; }
  microapps::SdkPublishedEntry publishEntry(std::string_view, const obx::Bytes&, const std::optional<std::string>&) override {
    return {};
  }
  std::string createFeed(std::string_view, const Json&, std::string_view) override { return {}; }
  void archiveFeed(std::string_view) override {}
};

struct Fixture {
  // The process id keeps two simultaneous runs in separate folders; the removal that follows
  // clears what an earlier process with the same id may have left.
  Fixture() : dir(fs::temp_directory_path() / fmt::format("obx-sdk-bench-{}", ::getpid())) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    rig.emplace(dir);
    session.emplace(rig->client.openVaultDb(kVault));
    fill(*session);
    // Parentheses matter: this is 32 bytes of value 7, where braces would give a two-byte list. It
    // has to be set before the entries below are encrypted with it.
    key = obx::Bytes(32, 7);
    session->withTransaction([&] {
      // One entry more than a page, 21 in all, so that a page of 20 has a further row behind it.
      for (int i = 0; i < kEntries + 1; ++i) {
        feeds::FeedEntry entry;
        entry.feedId = "feed";
        entry.entryId = fmt::format("entry-{}", i);
        entry.publisherKeyDid = "did:key:zBench";
        entry.encryptedPayload =
            feeds::encryptFeedEntryPayload(key, obx::Bytes(600, static_cast<std::uint8_t>('a' + i % 26)));
        // Times fall from 1000 for entry-0 to 980 for entry-20, so no two entries tie.
        entry.publishedAt = 1000 - i;
        entry.createdAt = entry.updatedAt = 1000;
        feeds::upsertFeedEntry(*session, entry);
      }
    });
    // The same category filter that listItems builds for the bridged request, so both ways run the
    // same query.
    filters.category = "note";
    // One Ports object serves as both the vault port and the feeds port. The bridge is given its
    // address, so ports must outlive the bridge and the fixture must stay where it was built.
    bridge.emplace(microapps::SdkBridgePorts{&ports, &ports, nullptr, [] { return std::int64_t{1}; },
                                             [] { return std::string("bench"); }});
    // The two grants match the two requests being timed, and the returned binding is passed with
    // every handle() call below. The last callback discards what it receives.
    binding = bridge->bind(kVault, "bench", {"items:list:note", "feed:read"}, [](const std::string&, const Json&) {});
  }
  ~Fixture() {
    // Users go before what they use: the bridge before the session, the session before its
    // database is closed, and the whole rig before its folder is deleted. Leaving this to the
    // member destructors would be too late, as they run after this body and so after remove_all.
    bridge.reset();
    session.reset();
    rig->client.closeActiveVaultDb();
    rig.reset();
    fs::remove_all(dir);
  }

  // The row read again and its payload decrypted, as the feeds service decrypts an entry.
  obx::Bytes decrypt(const std::string& entryId) const {
    // entryId has to name a seeded entry, since the result is dereferenced directly. The ids
    // passed in come from rows that listEntries has just returned.
    const auto entry = feeds::getFeedEntry(*session, "feed", entryId);
    return feeds::decryptFeedEntryPayload(key, entry->encryptedPayload);
  }

  std::size_t bridgeList() {
    // The cursor "5000" starts the page at the same place as the numeric offset 5000 in
    // directList, in the middle of the notes. No page size is sent, so the bridge's default has to
    // give the 50 rows that main expects.
    const Json answer = *bridge->handle(binding, Json{{"protocolVersion", 1}, {"id", "l"}, {"type", "ITEMS_LIST"},
                                                      {"category", "note"}, {"cursor", "5000"}});
    return answer["payload"]["rows"].size();
  }
  std::size_t directList() { return assets::listAssetItemsPage(*session, filters, 5000, 50).size(); }
  std::size_t bridgeEntries() {
    const Json answer = *bridge->handle(binding, Json{{"protocolVersion", 1}, {"id", "e"}, {"type", "FEED_ENTRIES_LIST"},
                                                      {"feedId", "feed"}, {"pageSize", kEntries}});
    return answer["payload"]["items"].size();
  }
  // The calls the handler makes, without the bridge: the page read (one row more, to know whether a
  // next page exists) and the decryption of each entry shown.
  std::size_t directEntries() {
    const auto rows = ports.listEntries("feed", 0, kEntries + 1);
    std::size_t bytes = 0;
    // Summing the sizes makes use of every decrypted payload. The 21st row is read but not
    // decrypted, and the return value is the entry count rather than the bytes, so that it can be
    // compared with bridgeEntries.
    for (int i = 0; i < kEntries; ++i) bytes += ports.decryptEntry(rows[static_cast<std::size_t>(i)]).size();
    return bytes == 0 ? 0 : kEntries;
  }

  fs::path dir;
  std::optional<Rig> rig;
  std::optional<data::VaultDbSession> session;
  assets::AssetListFilters filters;
  obx::Bytes key;
  // Passing *this while Fixture is still under construction works because Ports merely stores the
  // reference and reads through it later.
  Ports ports{*this};
  std::optional<microapps::SdkHostBridge> bridge;
  std::string binding;
};

std::vector<microapps::SdkItemRow> Ports::listItems(std::string_view category, std::int64_t offset, std::int64_t limit) {
  assets::AssetListFilters filters;
  filters.category = std::string(category);
  std::vector<microapps::SdkItemRow> rows;
  for (auto& row : assets::listAssetItemsPage(*f.session, filters, offset, limit))
    rows.push_back(microapps::SdkItemRow{std::move(row.id), std::move(row.title), std::move(row.category)});
  return rows;
}
std::vector<microapps::SdkFeedEntryRow> Ports::listEntries(std::string_view feedId, std::int64_t offset, std::int64_t limit) {
  std::vector<microapps::SdkFeedEntryRow> out;
  // The repository takes limit before offset, the reverse of this method's own parameters. Both
  // are integers of the same type, so a swap would compile and read the wrong page.
  for (auto& e : feeds::listFeedEntriesByFeed(*f.session, std::string(feedId), limit, offset))
    out.push_back(microapps::SdkFeedEntryRow{std::move(e.feedId), std::move(e.entryId), std::move(e.publisherKeyDid),
                                             e.publishedAt, e.readAt, e.pinnedAt, e.revokedAt});
  return out;
}
// The listed row carries no payload, so the entry is looked up again by its id; this second read
// is part of both the bridged and the direct time.
obx::Bytes Ports::decryptEntry(const microapps::SdkFeedEntryRow& entry) { return f.decrypt(entry.entryId); }

double micros(const std::function<std::size_t()>& fn, std::size_t expect) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t got = fn();
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  // Checked after the clock has stopped, so the comparison costs no measured time. A call that
  // returned a short or empty page would look fast, and the exception ends the run instead of
  // letting it into the median.
  if (got != expect) throw std::runtime_error("a call read the wrong number of rows");
  return took.count();
}

// Takes its own copy because nth_element reorders it. With 301 samples the result is the element
// at index 150, with 150 on either side; an even count would give the upper of the two middle
// values. There must be at least one sample.
double median(std::vector<double> samples) {
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
  return samples[samples.size() / 2];
}

// Medians of the two ways, sampled in turn, so that both see the same load of the machine.
std::pair<double, double> interleavedMedians(const std::function<std::size_t()>& bridged,
                                             const std::function<std::size_t()>& direct, std::size_t expect) {
  std::vector<double> a;
  std::vector<double> b;
  for (int i = 0; i < kSamples; ++i) {
    a.push_back(micros(bridged, expect));
    b.push_back(micros(direct, expect));
  }
  return {median(std::move(a)), median(std::move(b))};
}

// Benchmarks are registered before main starts and take no argument of their own, so they reach
// the fixture through this pointer. It must be set before RunSpecifiedBenchmarks.
Fixture* fixture = nullptr;

void BM_ItemsListBridge(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fixture->bridgeList());
}
void BM_ItemsListDirect(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fixture->directList());
}
void BM_FeedEntriesBridge(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fixture->bridgeEntries());
}
void BM_FeedEntriesDirect(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fixture->directEntries());
}
BENCHMARK(BM_ItemsListBridge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ItemsListDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FeedEntriesBridge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FeedEntriesDirect)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  Fixture rig;
  fixture = &rig;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Sampled apart from the library's run, so a command-line filter that skips benchmarks doesn't
  // change the final line. 50 and kEntries are the row counts both ways must return.
  const auto [list, listDirect] = interleavedMedians([&] { return rig.bridgeList(); }, [&] { return rig.directList(); }, 50);
  const auto [entries, entriesDirect] =
      interleavedMedians([&] { return rig.bridgeEntries(); }, [&] { return rig.directEntries(); }, kEntries);
  fmt::print("ITEMS_LIST 50 of {} notes p50: bridge {:.1f} us, direct {:.1f} us\n", kNotes, list, listDirect);
  fmt::print("FEED_ENTRIES_LIST {} entries p50: bridge {:.1f} us, direct {:.1f} us\n", kEntries, entries, entriesDirect);
  // The worse of the two is reported: with 120 against 100 us for the list (1.20) and 330 against
  // 300 us for the entries (1.10), it prints 1.20.
  fmt::print("sdk bridge dispatch ratio vs direct service calls: {:.2f}\n",
             std::max(list / listDirect, entries / entriesDirect));
  fixture = nullptr;
  return 0;
}
