// Feature toggles for the page: the resolved state of every feature for the active vault and this
// device, and switching one. Vault-scope toggles are stored in the vault's metadata, device-scope
// ones in the device key-value store (see Engine). Every switch is pushed to the main window as
// "obx-feature-toggles" {vaultId, state}, so screens follow a switch made elsewhere than their own
// settings list.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "platform/application.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
using core::events::FeatureTier;

const char* tierName(FeatureTier tier) {
  switch (tier) {
    case FeatureTier::Essential:
      return "essential";
    case FeatureTier::Optional:
      return "optional";
    case FeatureTier::Preview:
      return "preview";
  }
  return "";
}

Json mapJson(const core::events::ToggleMap& toggles) {
  Json out = Json::object();
  for (const auto& [id, enabled] : toggles) out[id] = enabled;
  return out;
}

// {previewBuild, enabled: {featureId: bool, ...}, vaultToggles, deviceToggles}
Json togglesJson(const core::events::FeatureToggles& toggles) {
  Json enabled = Json::object();
  for (const auto& feature : core::events::featureDefinitions()) {
    enabled[std::string(feature.id)] = toggles.isFeatureEnabled(feature.id);
  }
  return Json{{"previewBuild", toggles.isPreviewBuild()},
              {"enabled", std::move(enabled)},
              {"vaultToggles", mapJson(toggles.vaultToggles())},
              {"deviceToggles", mapJson(toggles.deviceToggles())}};
}

// The feature id argument, known to the table ("Unknown feature id: <id>" otherwise).
Result<std::string> featureIdArg(const Call& call) {
  auto id = call.args().text("featureId");
  if (!id) return id;
  core::events::getFeatureDefinition(id.value());
  return id;
}

}  // namespace

void registerFeaturesCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  table.core("features.getFeatureToggles", [engine](Call&) -> Result<Json> {
    return togglesJson(engine->featureToggles());
  });
  table.core("features.isFeatureEnabled", [engine](Call& call) -> Result<Json> {
    auto id = featureIdArg(call);
    if (!id) return fail(id.error());
    return Json(engine->featureToggles().isFeatureEnabled(id.value()));
  });
  table.core("features.setFeatureEnabled", [engine](Call& call) -> Result<Json> {
    auto id = featureIdArg(call);
    if (!id) return fail(id.error());
    auto enabled = call.args().boolean("enabled");
    if (!enabled) return fail(enabled.error());
    engine->featureToggles().setFeatureEnabled(id.value(), enabled.value());
    Json state = togglesJson(engine->featureToggles());
    const auto vault = engine->unlockedVault();
    call.app.emitTo("main", std::string(kFeatureTogglesEvent), Json{{"vaultId", vault ? Json(*vault) : Json()}, {"state", state}});
    return state;
  });
  table.core("features.refreshFeatureToggles", [engine](Call& call) -> Result<Json> {
    auto vaultId = call.args().optionalText("vaultId");
    if (!vaultId) return fail(vaultId.error());
    if (vaultId.value()) engine->requireListedVault(*vaultId.value());
    engine->featureToggles().refreshFeatureToggles(vaultId.value());
    return togglesJson(engine->featureToggles());
  });
  table.core("features.listFeaturesByTier", [engine](Call& call) -> Result<Json> {
    auto tier = call.args().text("tier");
    if (!tier) return fail(tier.error());
    for (FeatureTier candidate : {FeatureTier::Essential, FeatureTier::Optional, FeatureTier::Preview}) {
      if (tier.value() != tierName(candidate)) continue;
      Json out = Json::array();
      for (const auto* feature : engine->featureToggles().listFeaturesByTier(candidate)) {
        out.push_back({{"id", feature->id},
                       {"scope", feature->scope == core::events::FeatureScope::Vault ? "vault" : "device"},
                       {"module", feature->module},
                       {"titleKey", feature->titleKey()},
                       {"descriptionKey", feature->descriptionKey()},
                       {"previewHintKey", feature->previewHintKey() ? Json(*feature->previewHintKey()) : Json()}});
      }
      return out;
    }
    return fail("invalid args `tier` for command `features.listFeaturesByTier`: unknown variant `" + tier.value() +
                "`, expected one of `essential`, `optional`, `preview`");
  });
  table.core("features.runFeatureModuleUnlockHooks", [engine](Call&) -> Result<Json> {
    engine->featureToggles().runFeatureModuleUnlockHooks();
    return Json(nullptr);
  });
}

}  // namespace obx::app
