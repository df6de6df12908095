// The vault health scan of the unlocked vault: its held state (result, running flag, progress, error)
// with the findings the travel mode hides left out, starting and cancelling a scan, dismissals, and
// the settings in the vault's metadata. A scan runs in turns on the engine strand; the page reads the
// state again after each "VaultHealthScanCompleted" or while `scanning` is true.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/travel_visibility.h"
#include "core/assets/health_scan.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace assets = core::assets;

Json stateJson(Engine& engine) {
  const std::string vaultId = requireUnlockedVault(engine);
  auto& health = engine.assets().health();
  Json result = nullptr;
  if (health.result()) {
    result = health.result()->toJson();
    const Json travel = engine.travelFilter(vaultId);
    if (!travel.is_null()) {
      auto session = engine.sqlClient().openVaultDb(vaultId);
      Json visible = Json::array();
      for (const auto& finding : result["findings"])
        if (visibleInTravelMode(session, travel, finding["assetItemId"], finding["category"], finding["title"]))
          visible.push_back(finding);
      result["findings"] = std::move(visible);
    }
  }
  Json progress = nullptr;
  if (auto p = health.progress()) progress = {{"phase", "decrypting"}, {"done", p->done}, {"total", p->total}};
  return {{"featureOn", engine.featureToggles().isFeatureEnabled("vaultHealth")},
          {"canWrite", vaultWritable(engine, vaultId)},
          {"prefs", health.loadHealthPrefs().toJson()},
          {"result", std::move(result)},
          {"scanning", health.scanning()},
          {"progress", std::move(progress)},
          {"error", health.error() ? Json(*health.error()) : Json(nullptr)}};
}

}  // namespace

void registerHealthCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  table.core("health.getHealthState", [engine](Call&) -> Result<Json> { return stateJson(*engine); });
  table.core("health.startHealthScan", [engine](Call&) -> Result<Json> {
    engine->assets().health().startHealthScan();
    return stateJson(*engine);
  });
  table.core("health.autoScanHealthOnOpen", [engine](Call&) -> Result<Json> {
    engine->assets().health().autoScanHealthOnOpen();
    return stateJson(*engine);
  });
  table.core("health.cancelHealthScan", [engine](Call&) -> Result<Json> {
    engine->assets().health().cancelHealthScan();
    return stateJson(*engine);
  });
  table.core("health.dismissHealthFinding", [engine](Call& call) -> Result<Json> {
    engine->assets().health().dismissHealthFinding(argValue(call.args().text("assetItemId")),
                                                   argValue(call.args().text("findingKind")));
    return stateJson(*engine);
  });
  table.core("health.clearHealthFindingDismissals", [engine](Call&) -> Result<Json> {
    engine->assets().health().clearHealthFindingDismissals();
    return Json(nullptr);
  });
  table.core("health.updateHealthPrefs", [engine](Call& call) -> Result<Json> {
    return engine->assets().health().updateHealthPrefs(argValue(call.args().any("patch"))).toJson();
  });
  table.core("health.isWeakPassword", [engine](Call& call) -> Result<Json> {
    return Json(assets::isWeakPassword(argValue(call.args().text("password"))));
  });
}

}  // namespace obx::app
