// The developer tools of non-production builds ("dev.*"): seeding the unlocked vault with records,
// contacts and inbox messages, and timing the record list's search. Each refuses a production build
// first (whatever the page shows), then a bad count, then a locked or read-only vault.
//
// "dev.seedManyAssets" {count, tagsPerItem?, linksPerItem?} -> {count}: writes 50 records per
// transaction and hands the core strand back between batches, so commands sent meanwhile are answered
// during the run; after each batch the page gets "dev-seed-progress" {kind "assets", done, total}. A
// lock or a lost writer role stops the run after the batch in hand.
// "dev.seedManyContacts" / "dev.seedManyInboxMessages" {count, prefix?} -> {count}. The rows are written
// past the services, which publish no event for them: the contact or inbox list the engine holds for
// that vault reads again afterwards, and the chrome gets the new pending inbox count, as neither would
// see them otherwise.
// "dev.benchAssetSearch" {textQuery} -> {textQuery, countMs, listMs, totalCount, pageSize}.
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/core_strand_call.h"
#include "core/contacts/service/contact_list_state.h"
#include "core/dev/dev_seeders.h"
#include "core/events/clock_and_ids.h"
#include "core/inbox/inbox_list_state.h"
#include "core/util/encoding.h"
#include "core/vaults/asset_list_query.h"
#include "platform/application.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace asio = platform::asio;
namespace dev = core::dev;

constexpr const char* kSeedProgressEvent = "dev-seed-progress";
constexpr int64_t kBenchPageSize = 50;
constexpr std::size_t kMaxPrefixLength = 64;
constexpr std::size_t kMaxBenchQueryLength = 512;

dev::SeedClock seedClock() { return {[] { return core::events::nowMs(); }, [] { return core::events::newUuidV4(); }}; }

// The count as the page sent it: a whole number, checked against the seeder's range.
int64_t seedCountArg(Call& call, int64_t max) {
  const Json value = take(call.args().optionalAny("count")).value_or(Json(nullptr));
  if (value.is_number_integer()) {
    const int64_t count = value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(max)
                              ? max + 1
                              : value.get<int64_t>();
    dev::requireSeedCount(count, max);
    return count;
  }
  dev::requireSeedCount(0, max);
  return 0;
}

int64_t optionalIntArg(Call& call, const char* key, int64_t fallback) {
  const auto value = take(call.args().optionalAny(key));
  if (!value) return fallback;
  if (!value->is_number_integer()) throw core::Error("invalid_arguments", std::string(key) + " must be a whole number.");
  return value->is_number_unsigned() ? 1000 : value->get<int64_t>();
}

std::string prefixArg(Call& call, const char* fallback) {
  std::string prefix = take(call.args().optionalText("prefix")).value_or(fallback);
  if (prefix.empty() || prefix.size() > kMaxPrefixLength) {
    throw core::Error("invalid_arguments", "prefix must be a text of 1 to 64 characters.");
  }
  return prefix;
}

// The unlocked vault this engine may write.
std::string requireWritableVault(Engine& engine) {
  const std::string vaultId = requireUnlockedVault(engine);
  engine.writer().assertWritable(vaultId);
  return vaultId;
}

struct AssetSeeding {
  std::string vaultId;
  std::unique_ptr<dev::AssetSeedRun> run;
};

asio::awaitable<Json> seedAssets(platform::Application& app, std::shared_ptr<Engine> engine, int64_t count,
                                 dev::AssetSeedOptions options) {
  Engine& e = *engine;
  dev::requireNonProductionBuild(e.buildEnvironment(), "seedManyAssets");
  dev::requireSeedCount(count, dev::kMaxSeedAssets);
  AssetSeeding seeding;
  seeding.vaultId = requireWritableVault(e);
  const auto* key = e.sessionParts().session().getVaultKey();
  if (key == nullptr) throw core::Error("vault_locked", "Vault is locked.");
  e.templates().ensureLoaded(seeding.vaultId);
  seeding.run = std::make_unique<dev::AssetSeedRun>(e.sqlClient().openVaultDb(seeding.vaultId), e.templates(), *key, count,
                                                    options, e.buildEnvironment(), seedClock());
  while (true) {
    const bool more = seeding.run->writeNextBatch();
    app.emit(kSeedProgressEvent, Json{{"kind", "assets"}, {"done", seeding.run->done()}, {"total", seeding.run->total()}});
    if (!more) break;
    // Other commands queued on the strand run before the next batch.
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    if (e.unlockedVault() != seeding.vaultId) throw core::Error("vault_locked", "Vault is locked.");
    e.writer().assertWritable(seeding.vaultId);
  }
  co_return Json{{"count", seeding.run->done()}};
}

// Runs a strand coroutine for an asynchronous command; a core failure answers {code, message}.
asio::awaitable<Result<Json>> runOnCore(platform::Application& app, asio::awaitable<Json> work) {
  return awaitOnCoreStrand(app, std::move(work), OtherFailure::Text);
}

double elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

void registerDevCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  table.async("dev.seedManyAssets", [engine](Call call) -> asio::awaitable<Result<Json>> {
    int64_t count = 0;
    dev::AssetSeedOptions options;
    try {
      // The build is refused before any argument is read.
      dev::requireNonProductionBuild(engine->buildEnvironment(), "seedManyAssets");
      count = seedCountArg(call, dev::kMaxSeedAssets);
      options.tagsPerItem = optionalIntArg(call, "tagsPerItem", options.tagsPerItem);
      options.linksPerItem = optionalIntArg(call, "linksPerItem", options.linksPerItem);
    } catch (const ArgumentFailure& failure) {
      co_return failure.error;
    } catch (const core::Error& error) {
      co_return fail(error.code(), error.what());
    }
    auto work = seedAssets(call.app, engine, count, options);
    co_return co_await runOnCore(call.app, std::move(work));
  });
  addCoreCommand(table, "dev.seedManyContacts", [engine](Call& call) {
    dev::requireNonProductionBuild(engine->buildEnvironment(), "seedManyContacts");
    const int64_t count = seedCountArg(call, dev::kMaxSeedContacts);
    const std::string prefix = prefixArg(call, "Dev-Contact");
    const std::string vaultId = requireWritableVault(*engine);
    const int64_t made = dev::seedManyContacts(engine->sqlClient().openVaultDb(vaultId), count, prefix,
                                               engine->buildEnvironment(), seedClock());
    auto& list = engine->contactList();
    if (list.vaultId() == vaultId) list.resetAndLoad(vaultId);
    return Json{{"count", made}};
  });
  addCoreCommand(table, "dev.seedManyInboxMessages", [engine](Call& call) {
    dev::requireNonProductionBuild(engine->buildEnvironment(), "seedManyInboxMessages");
    const int64_t count = seedCountArg(call, dev::kMaxSeedInboxMessages);
    const std::string prefix = prefixArg(call, "Dev-Inbox");
    const std::string vaultId = requireWritableVault(*engine);
    std::string keyDid;
    if (const auto meta = engine->vaultMeta().getVaultMeta(vaultId); meta && meta->is_object()) {
      if (const auto did = meta->find("keyDid"); did != meta->end() && did->is_string()) keyDid = did->get<std::string>();
    }
    const int64_t made = dev::seedManyInboxMessages(engine->sqlClient().openVaultDb(vaultId), count, prefix, keyDid,
                                                    engine->buildEnvironment(), seedClock());
    auto& list = engine->inboxList();
    if (list.vaultId() == vaultId) {
      if (list.active()) list.reloadIfActive();
      else list.refreshPendingCount();
    }
    const int64_t pending = core::inbox::countPendingInboxMessages(engine->sqlClient().openVaultDb(vaultId));
    call.app.emitTo("main", core::inbox::kInboxPendingCountEvent, Json{{"vaultId", vaultId}, {"count", pending}});
    return Json{{"count", made}};
  });
  addCoreCommand(table, "dev.benchAssetSearch", [engine](Call& call) {
    dev::requireNonProductionBuild(engine->buildEnvironment(), "benchAssetSearch");
    std::string query = take(call.args().optionalText("textQuery")).value_or("");
    if (query.size() > kMaxBenchQueryLength) throw core::Error("invalid_arguments", "textQuery is too long.");
    const std::string vaultId = requireUnlockedVault(*engine);
    core::vaults::AssetListFilters filters;
    filters.textQuery = std::string(util::trimJsWhiteSpace(query));
    filters.travelMode = engine->travelFilter(vaultId);
    const auto session = engine->sqlClient().openVaultDb(vaultId);
    const auto countStart = std::chrono::steady_clock::now();
    const int64_t total = core::vaults::countAssetItems(session, filters);
    const double countMs = elapsedMs(countStart);
    const auto listStart = std::chrono::steady_clock::now();
    (void)core::vaults::listAssetItemsPage(session, filters, 0, kBenchPageSize);
    const double listMs = elapsedMs(listStart);
    return Json{{"textQuery", filters.textQuery},
                {"countMs", countMs},
                {"listMs", listMs},
                {"totalCount", total},
                {"pageSize", kBenchPageSize}};
  });
}

}  // namespace obx::app
