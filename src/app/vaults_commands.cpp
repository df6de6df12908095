// The vault index and registry commands of the entry screens: the local vault list, its start-up
// maintenance and the display-name rename.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/events/emitters.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;

Json profilesJson(const std::vector<core::vaults::LocalVaultIndexEntry>& entries) {
  Json out = Json::array();
  for (const auto& entry : entries) out.push_back(entry.toJson());
  return out;
}

}  // namespace

void registerVaultsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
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
    auto& index = engine->vaultIndex();
    auto before = index.getLocalVaultIndexEntry(vaultId.value());
    std::string renamed = index.renameLocalVaultDisplayName(vaultId.value(), name.value());
    if (before && renamed != before->displayName) {
      // The index changed: tell every listener, and keep the shown list in step.
      if (auto after = index.getLocalVaultIndexEntry(vaultId.value())) {
        core::events::emitLocalVaultIndexEntryUpdated(after->toJson(), Json::array({"displayName"}));
      }
      index.refreshVaultProfiles();
    }
    return Json(renamed);
  });
}

}  // namespace obx::app
