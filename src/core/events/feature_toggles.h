// Feature toggles. The program is divided into named features: essential ones are always on; preview
// ones can be switched only in development and staging builds (off by default, always off in
// production builds). A switchable feature is stored per vault (in the vault's "prefs.featureToggles"
// metadata, so it follows the vault to its other devices) or per device (the device key-value store,
// "obx-feature-<featureId>" = "true" / "false"). Features that own a module get the module's hooks run
// after an unlock and when they are switched on.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace obx::core::data {
class DeviceKvCache;
}

namespace obx::core::events {

enum class FeatureTier { Essential, Optional, Preview };
enum class FeatureScope { Vault, Device };
enum class BuildEnvironment { Development, Staging, Production };

struct FeatureSurfaces {
  std::span<const std::string_view> navIds;
  std::span<const std::string_view> routes;
  std::span<const std::string_view> settingsSectionIds;
  std::span<const std::string_view> dashboardWidgetIds;
  std::span<const std::string_view> appBarActionIds;
  std::span<const std::string_view> globalSearchEntities;
  std::span<const std::string_view> globalSearchLandingIds;
};

struct FeatureDefinition {
  std::string_view id;
  FeatureTier tier;
  FeatureScope scope;
  std::string_view module;  // "kernel": part of the core, no module of its own
  std::string_view englishTitle;
  FeatureSurfaces surfaces;

  bool defaultEnabled() const { return tier == FeatureTier::Essential; }
  std::string titleKey() const;                       // "settings.features.<id>.title"
  std::string descriptionKey() const;                 // "settings.features.<id>.description"
  std::optional<std::string> previewHintKey() const;  // "settings.features.<id>.hint" for previews
};

// Every feature, in table order.
std::span<const FeatureDefinition> featureDefinitions();
// The 17 feature modules.
std::span<const std::string_view> featureModuleIds();

// Fails with "Unknown feature id: <id>".
const FeatureDefinition& getFeatureDefinition(std::string_view id);

// "staging" → Staging; "production" or "prod" → Production; anything else → Development (letter case
// and surrounding spaces ignored).
BuildEnvironment normalizeBuildEnvironment(std::string_view setting);
// The environment this program was built for (the build setting OBX_BUILD_ENVIRONMENT).
BuildEnvironment builtEnvironment();
bool isPreviewBuild(BuildEnvironment environment);

using ToggleMap = std::map<std::string, bool, std::less<>>;

// The resolution rule: unknown ids fail; essential features are on; preview features are off outside
// preview builds; otherwise the map of the feature's scope decides, else its default.
bool resolveFeatureEnabled(std::string_view id, const ToggleMap& vaultToggles, const ToggleMap& deviceToggles,
                           BuildEnvironment environment = builtEnvironment());

// The feature a settings section stands for, if any ("health" → "vaultHealth").
std::optional<std::string_view> featureIdForSettingsSection(std::string_view sectionId);

// The distinct modules the features need, in first-seen order, without "kernel".
std::vector<std::string_view> featureModulesFor(std::span<const std::string> featureIds);

// Parses a vault's featureTogglesJson: an empty or unreadable text is no toggles, entries that are
// not true or false are ignored.
ToggleMap parseVaultToggles(std::string_view featureTogglesJson);

// What a feature module offers for one vault.
struct FeatureModuleContext {
  std::string vaultId;
  std::function<void()> onUnlock;
  std::function<void()> onEnable;
  // Run when a feature of the module is switched off while its context is loaded (travel mode stops
  // its geofence watcher).
  std::function<void()> onDisable;
};
using FeatureModuleFactory = std::function<FeatureModuleContext(const std::string& vaultId)>;

// Where the toggles live. The storage layer supplies these.
struct FeatureToggleStorage {
  // The vault's featureTogglesJson, or nullopt when it has none.
  std::function<std::optional<std::string>(const std::string& vaultId)> readVaultToggles;
  // Stores the vault's featureTogglesJson; throws "Vault metadata not found." when the vault has none.
  std::function<void(const std::string& vaultId, const std::string& featureTogglesJson)> writeVaultToggles;
  std::function<std::optional<std::string>(const std::string& key)> readDeviceValue;
  std::function<void(const std::string& key, const std::string& value)> writeDeviceValue;
  // The unlocked vault, if any.
  std::function<std::optional<std::string>()> activeVault;
};

// `storage` with its device values read from and written to the device key-value store.
FeatureToggleStorage withDeviceKvStore(FeatureToggleStorage storage, data::DeviceKvCache& deviceKv);

// The engine's toggle state: the active vault's toggles and this device's toggles, and the loaded
// module contexts. Call on the engine's strand.
class FeatureToggles {
 public:
  explicit FeatureToggles(FeatureToggleStorage storage, BuildEnvironment environment = builtEnvironment());

  bool isFeatureEnabled(std::string_view id) const;
  // Stores the toggle and runs the module's toggle hook; changes nothing for essential features,
  // for preview features outside preview builds, and for vault features while no vault is active.
  void setFeatureEnabled(std::string_view id, bool enabled);
  // Reloads both maps; without a vault (given or active) the vault map is emptied.
  void refreshFeatureToggles(std::optional<std::string> vaultId = std::nullopt);
  // Reads the device toggles once.
  void initFeatureToggles();
  // On lock: empties the vault map and re-reads the device map.
  void resetFeatureToggles();

  bool isPreviewBuild() const;
  std::vector<const FeatureDefinition*> listFeaturesByTier(FeatureTier tier) const;

  // Supplies a module's contexts (a module without a factory has no hooks).
  void registerFeatureModule(std::string_view moduleId, FeatureModuleFactory factory);
  // The module's context for the active vault; fails with "Unknown or unavailable feature module: <id>".
  const FeatureModuleContext& loadFeatureModule(std::string_view moduleId);
  // Runs the onUnlock hooks of the modules of the enabled switchable features; failures reach the caller.
  void runFeatureModuleUnlockHooks();

  const ToggleMap& vaultToggles() const { return vaultToggles_; }
  const ToggleMap& deviceToggles() const { return deviceToggles_; }

  static std::string deviceKey(std::string_view featureId);  // "obx-feature-<featureId>"

 private:
  void readDeviceToggles();
  void runToggleHook(const FeatureDefinition& feature, bool enabled);

  FeatureToggleStorage storage_;
  BuildEnvironment environment_;
  ToggleMap vaultToggles_;
  ToggleMap deviceToggles_;
  bool initialised_ = false;
  std::map<std::string, FeatureModuleFactory, std::less<>> factories_;
  std::map<std::string, FeatureModuleContext, std::less<>> contexts_;
};

}  // namespace obx::core::events
