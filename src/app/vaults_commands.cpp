// The vault index and registry commands of the entry screens (the local vault list, its start-up
// maintenance and the display-name rename) and the active vault's asset list: its state, pages,
// filters and category counts. List changes reach the page as the event "obx-active-vault-state".
// Also the passwordless default vault (provisioning and opening), removing a local vault (with its
// master password from the settings) and wiping the install.
#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "core/i18n/translator.h"
#include "core/session/vault_removal.h"
#include "core/util/outside_text_error.h"
#include "core/vaults/storage_errors.h"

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
  table.core("vaults.loadAssetListWindowAt", [engine](Call& call) -> Result<Json> {
    auto offset = call.args().u64("offset");
    if (!offset) return fail(offset.error());
    engine->activeVaultStore().loadAssetListWindowAt(static_cast<int64_t>(
        std::min<std::uint64_t>(offset.value(), static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max()))));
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

// An optional boolean argument (false when absent).
Result<bool> optionalFlag(Call& call, std::string_view key) {
  auto value = call.args().optionalAny(key);
  if (!value) return fail(value.error());
  if (!value.value()) return false;
  if (!value.value()->is_boolean())
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, call.request->command,
                            platform::describeMismatch(*value.value(), "a boolean")));
  return value.value()->get<bool>();
}

// Runs an opening or provisioning step; a failure the screens know (a wrong secret, local storage
// that cannot be opened) carries its catalogue text in the current language.
template <typename F>
auto withStorageErrorTexts(F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const core::Error& error) {
    std::string shown = core::vaults::localizedStorageErrorMessage(error);
    // Without a catalogue text of its own, a text from outside stays inside.
    if (dynamic_cast<const core::OutsideTextError*>(&error) != nullptr && shown == error.what())
      throw core::OutsideTextError(error.code(), shown);
    throw core::Error(error.code(), std::move(shown));
  }
}

// Hands an opened default vault to the session; answers with the new session state, like every way
// into a session.
Json openedJson(Engine& engine, core::vaults::UnlockedVault vault) {
  const std::string vaultId = vault.vaultId;
  const std::string displayName = vault.displayName;
  const std::string result = engine.defaultVaults().completeDefaultVaultUnlock(std::move(vault));
  return Json{{"result", result},
              {"vaultId", vaultId},
              {"displayName", displayName},
              {"session", engine.sessionParts().stateJson()}};
}

Json deletionJson(const core::vaults::DeleteLocalVaultResult& result) {
  Json reprovisioned = nullptr;
  if (result.reprovisioned)
    reprovisioned = Json{{"vaultId", result.reprovisioned->vaultId},
                         {"displayName", result.reprovisioned->displayName},
                         {"keyDid", result.reprovisioned->keyDid}};
  return Json{{"wasActive", result.wasActive}, {"reprovisioned", reprovisioned}};
}

}  // namespace

void registerVaultsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  registerAssetListCommands(table, engine);
  // Travel mode of the unlocked vault: its settings view, and a patch of its flat fields answering
  // the view after it (null without an unlocked vault).
  table.core("vaults.getTravelModeSettings", [engine](Call&) -> Result<Json> {
    const auto vaultId = engine->unlockedVault();
    if (!vaultId) return Json(nullptr);
    return core::vaults::readTravelModeSettings(engine->vaultMeta().getVaultMeta(*vaultId));
  });
  table.core("vaults.updateTravelPrefs", [engine](Call& call) -> Result<Json> {
    auto patch = call.args().any("patch");
    if (!patch) return fail(patch.error());
    const auto settings = engine->travelMode().updateTravelPrefs(engine->unlockedVault(), patch.value());
    return settings ? *settings : Json(nullptr);
  });
  // The decoy picker of the travel settings: the chosen records and the records a query finds, each
  // as {id, title, category} (null without an unlocked vault).
  table.core("vaults.getTravelDecoyItems", [engine](Call&) -> Result<Json> {
    const auto vaultId = engine->unlockedVault();
    if (!vaultId) return Json(nullptr);
    const auto settings = core::vaults::readTravelModeSettings(engine->vaultMeta().getVaultMeta(*vaultId));
    return core::vaults::travelDecoyChoices(engine->sqlClient().openVaultDb(*vaultId), settings["decoyItemIds"]);
  });
  table.core("vaults.searchTravelDecoyCandidates", [engine](Call& call) -> Result<Json> {
    auto query = call.args().optionalText("query");
    if (!query) return fail(query.error());
    const auto vaultId = engine->unlockedVault();
    if (!vaultId) return Json(nullptr);
    return core::vaults::travelDecoyCandidates(engine->sqlClient().openVaultDb(*vaultId), query.value().value_or(""));
  });
  table.core("vaults.getVaultProfiles", [engine](Call&) -> Result<Json> {
    // The engine loads the list at start; a list that could not be read then is tried again here, so
    // that the page hears why.
    if (!engine->vaultIndex().areProfilesReady()) engine->vaultIndex().initVaultRegistry();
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

  // The passwordless default vault, removing local vaults and wiping the install. The unlocked
  // vault's keys stay in the engine: opening answers only which vault was opened.
  table.core("vaults.ensureDefaultVaultProvision", [engine](Call& call) -> Result<Json> {
    auto pageUrl = call.args().optionalText("url");
    if (!pageUrl) return fail(pageUrl.error());
    auto defer = optionalFlag(call, "deferOnboarding");
    if (!defer) return fail(defer.error());
    auto provisioned = withStorageErrorTexts([&] {
      return engine->defaultVaults().ensureDefaultVaultProvision(pageUrl.value().value_or("/"), defer.value());
    });
    if (!provisioned) return Json(nullptr);
    return Json{{"vaultId", provisioned->vaultId},
                {"displayName", provisioned->displayName},
                {"keyDid", provisioned->keyDid},
                {"session", engine->sessionParts().stateJson()}};
  });
  // The entry screen's "Open vault": the passwordless unlock, then its hand-over to the session.
  table.core("vaults.openDefaultVault", [engine](Call& call) -> Result<Json> {
    auto vaultId = call.args().text("vaultId");
    if (!vaultId) return fail(vaultId.error());
    engine->requireListedVault(vaultId.value());
    return withStorageErrorTexts([&] {
      return openedJson(*engine, engine->defaultVaults().unlockPasswordlessDefaultVault(vaultId.value()));
    });
  });
  table.core("vaults.unlockDefaultVaultWithBiometric", [engine](Call& call) -> Result<Json> {
    auto vaultId = call.args().text("vaultId");
    if (!vaultId) return fail(vaultId.error());
    return withStorageErrorTexts([&] {
      return openedJson(*engine, engine->defaultVaults().unlockDefaultVaultWithBiometric(vaultId.value()));
    });
  });
  table.core("vaults.enableDefaultVaultBiometric", [engine](Call& call) -> Result<Json> {
    auto args = call.args();
    auto vaultId = args.text("vaultId");
    if (!vaultId) return fail(vaultId.error());
    auto displayName = args.text("displayName");
    if (!displayName) return fail(displayName.error());
    engine->defaultVaults().enableDefaultVaultBiometric(vaultId.value(), displayName.value());
    return Json(nullptr);
  });
  table.core("vaults.disableDefaultVaultBiometric", [engine](Call& call) -> Result<Json> {
    auto vaultId = call.args().text("vaultId");
    if (!vaultId) return fail(vaultId.error());
    engine->defaultVaults().disableDefaultVaultBiometric(vaultId.value());
    return Json(nullptr);
  });
  table.core("vaults.dismissDefaultVaultBiometricOffer", [engine](Call& call) -> Result<Json> {
    auto vaultId = call.args().text("vaultId");
    if (!vaultId) return fail(vaultId.error());
    engine->defaultVaults().dismissDefaultVaultBiometricOffer(vaultId.value());
    return Json(nullptr);
  });
  table.core("vaults.isBiometricUnlockAvailable", [engine](Call&) -> Result<Json> {
    return Json(engine->defaultVaults().isBiometricUnlockAvailable());
  });
  table.core("vaults.deleteLocalVault", [engine](Call& call) -> Result<Json> {
    auto vaultId = call.args().text("vaultId");
    if (!vaultId) return fail(vaultId.error());
    auto skip = optionalFlag(call, "skipEmptyDeviceFollowUp");
    if (!skip) return fail(skip.error());
    return deletionJson(engine->localVaultDeletion().deleteLocalVault(vaultId.value(), {skip.value()}));
  });
  // The settings' "Delete this vault": the master password is proven in the engine before the
  // vault goes; the page derives nothing.
  addCoreCommand(table, "vaults.deleteVaultWithMasterPassword", [engine](Call& call) -> Json {
    const std::string vaultId = take(call.args().text("vaultId"));
    const std::string password = take(call.args().optionalText("masterPassword")).value_or("");
    core::session::VaultRemovalServices services{
        engine->sessionParts().keyServices(), engine->vaultIndex(), engine->localVaultDeletion(),
        [engine](const std::string& id) { engine->sqlClient().openVaultDb(id); }};
    return deletionJson(core::session::deleteLocalVaultWithMasterPassword(services, vaultId, password));
  });
  table.core("vaults.getLocalDeleteWarningFlags", [engine](Call& call) -> Result<Json> {
    auto vaultId = call.args().text("vaultId");
    if (!vaultId) return fail(vaultId.error());
    engine->requireListedVault(vaultId.value());
    return engine->localVaultDeletion().getLocalDeleteWarningFlags(vaultId.value());
  });
  table.core("vaults.clearLocalVaultInstallStorage", [engine](Call&) -> Result<Json> {
    engine->localVaultDeletion().clearLocalVaultInstallStorage();
    return Json(nullptr);
  });
  // Both take an error value as the page received it ({code, message}); the code decides.
  table.core("vaults.localizedStorageErrorMessage", [](Call& call) -> Result<Json> {
    auto args = call.args();
    auto code = args.optionalText("code");
    if (!code) return code.failure();
    auto message = args.optionalText("message");
    if (!message) return message.failure();
    auto locale = args.optionalText("locale");
    if (!locale) return locale.failure();
    return Json(core::vaults::localizedStorageErrorMessage(code.value().value_or(""), message.value().value_or(""),
                                                           locale.value()));
  });
  table.core("vaults.isLocalVaultStorageRecoveryError", [](Call& call) -> Result<Json> {
    auto code = call.args().optionalText("code");
    if (!code) return code.failure();
    return Json(core::vaults::isLocalVaultStorageRecoveryError(code.value().value_or("")));
  });
}

}  // namespace obx::app
