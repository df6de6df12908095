// The vault index and registry commands of the entry screens (the local vault list, its start-up
// maintenance and the display-name rename) and the active vault's asset list: its state, pages,
// filters and category counts. List changes reach the page as the event "obx-active-vault-state".
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/i18n/translator.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;

Json profilesJson(const std::vector<core::vaults::LocalVaultIndexEntry>& entries) {
  Json out = Json::array();
  for (const auto& entry : entries) out.push_back(entry.toJson());
  return out;
}

Json rowsJson(const std::vector<core::vaults::AssetListRow>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(row.toJson());
  return out;
}

Json countsJson(const std::map<std::string, int64_t>& counts) {
  Json out = Json::object();
  for (const auto& [category, n] : counts) out[category] = n;
  return out;
}

// The optional `filters` argument: a partial filter set (checked before anything reads it).
Result<std::optional<core::vaults::AssetListFilterPatch>> filtersArg(Call& call) {
  auto filters = call.args().optionalAny("filters");
  if (!filters) return fail(filters.error());
  if (!filters.value()) return std::optional<core::vaults::AssetListFilterPatch>();
  return std::optional<core::vaults::AssetListFilterPatch>(core::vaults::parseAssetListFilterPatch(*filters.value()));
}

// Only the vault the session holds unlocked may become the active one from the page: opening a
// vault reads its item titles.
void requireUnlocked(Engine& engine, const std::string& vaultId) {
  if (engine.unlockedVault() != vaultId) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
}

void registerAssetListCommands(platform::CommandTable& table, const std::shared_ptr<Engine>& engine) {
  table.core("vaults.getAssetListState", [engine](Call&) -> Result<Json> {
    return engine->activeVaultStore().toJson();
  });
  table.core("vaults.getAssetListRows", [engine](Call&) -> Result<Json> {
    return rowsJson(engine->activeVaultStore().getAssetListRows());
  });
  table.core("vaults.getAssetListFilters", [engine](Call&) -> Result<Json> {
    return engine->activeVaultStore().getAssetListFilters().toJson();
  });
  table.core("vaults.getCategoryCounts", [engine](Call&) -> Result<Json> {
    return countsJson(engine->activeVaultStore().getCategoryCounts());
  });
  table.core("vaults.isActiveVaultDbReady", [engine](Call&) -> Result<Json> {
    return Json(engine->activeVaultStore().isActiveVaultDbReady());
  });
  table.core("vaults.openActiveVault", [engine](Call& call) -> Result<Json> {
    auto vaultId = call.args().text("vaultId");
    if (!vaultId) return fail(vaultId.error());
    requireUnlocked(*engine, vaultId.value());
    engine->activeVaultStore().openActiveVault(vaultId.value());
    return engine->activeVaultStore().toJson();
  });
  table.core("vaults.refreshAssetItems", [engine](Call& call) -> Result<Json> {
    auto vaultId = call.args().optionalText("vaultId");
    if (!vaultId) return fail(vaultId.error());
    if (vaultId.value()) requireUnlocked(*engine, *vaultId.value());
    engine->activeVaultStore().refreshAssetItems(vaultId.value());
    return engine->activeVaultStore().toJson();
  });
  table.core("vaults.loadAssetListFirstPage", [engine](Call&) -> Result<Json> {
    engine->activeVaultStore().loadAssetListFirstPage();
    return engine->activeVaultStore().toJson();
  });
  table.core("vaults.loadAssetListNextPage", [engine](Call&) -> Result<Json> {
    engine->activeVaultStore().loadAssetListNextPage();
    return engine->activeVaultStore().toJson();
  });
  table.core("vaults.resetAndLoadAssetList", [engine](Call& call) -> Result<Json> {
    auto filters = filtersArg(call);
    if (!filters) return fail(filters.error());
    engine->activeVaultStore().resetAndLoadAssetList(filters.value());
    return engine->activeVaultStore().toJson();
  });
  table.core("vaults.syncAssetListToFilters", [engine](Call& call) -> Result<Json> {
    auto filters = filtersArg(call);
    if (!filters) return fail(filters.error());
    engine->activeVaultStore().syncAssetListToFilters(filters.value());
    return engine->activeVaultStore().toJson();
  });
  table.core("vaults.refreshCategoryCounts", [engine](Call&) -> Result<Json> {
    engine->activeVaultStore().refreshCategoryCounts();
    return countsJson(engine->activeVaultStore().getCategoryCounts());
  });
}

}  // namespace

void registerVaultsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  registerAssetListCommands(table, engine);
  table.core("vaults.getVaultProfiles", [engine](Call&) -> Result<Json> {
    return profilesJson(engine->vaultIndex().getVaultProfiles());
  });
  table.core("vaults.refreshVaultProfiles", [engine](Call&) -> Result<Json> {
    engine->vaultIndex().refreshVaultProfiles();
    return profilesJson(engine->vaultIndex().getVaultProfiles());
  });
  table.core("vaults.initVaultRegistry", [engine](Call&) -> Result<Json> {
    engine->vaultIndex().initVaultRegistry();
    return Json(nullptr);
  });
  table.core("vaults.areProfilesReady", [engine](Call&) -> Result<Json> {
    return Json(engine->vaultIndex().areProfilesReady());
  });
  table.core("vaults.isVaultStorageBootDone", [engine](Call&) -> Result<Json> {
    return Json(engine->vaultIndex().isVaultStorageBootDone());
  });
  table.core("vaults.markVaultStorageBootDone", [engine](Call&) -> Result<Json> {
    engine->vaultIndex().markVaultStorageBootDone();
    return Json(nullptr);
  });
  table.core("vaults.healLocalVaultIndexFromHostVaultFiles", [engine](Call&) -> Result<Json> {
    engine->vaultIndex().healLocalVaultIndexFromHostVaultFiles();
    return Json(nullptr);
  });
  table.core("vaults.pruneUnreadableLocalVaultIndexEntries", [engine](Call&) -> Result<Json> {
    return Json(engine->vaultIndex().pruneUnreadableLocalVaultIndexEntries());
  });
  table.core("vaults.renameLocalVaultDisplayName", [engine](Call& call) -> Result<Json> {
    auto args = call.args();
    auto vaultId = args.text("vaultId");
    if (!vaultId) return fail(vaultId.error());
    auto name = args.text("name");
    if (!name) return fail(name.error());
    // The index publishes the change and refreshes the shown list itself.
    return Json(engine->vaultIndex().renameLocalVaultDisplayName(vaultId.value(), name.value()));
  });
}

}  // namespace obx::app
