/*
 * Checks the feature rules first as free functions (resolution, build setting, table lookups, JSON
 * parsing) and then as the stateful toggle object running over in-memory stores. A test plays an
 * unlock by assigning the fake's active vault and then calling refreshFeatureToggles, because
 * changing the active vault does not by itself load anything. Assertions look at both sides: what
 * the object resolves, and what text ended up in the store. The storage callbacks point back into
 * the fake, so the fake is declared before each toggle object that uses it and must not be moved.
 * One test swaps the device half for the real key-value store.
 */
#include "core/events/feature_toggles.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/data/data_test_support.h"
#include "core/data/device_kv_store.h"
#include "core/util/error.h"

namespace obx::core::events {
namespace {

// In-memory stand-ins for the vault metadata and the device key-value store.
struct FakeStores {
  std::map<std::string, std::string> vaultToggles;  // vault id -> featureTogglesJson
  // Consulted by the write callback only: reading an unlisted vault gives no toggles, while
  // writing to one throws.
  std::set<std::string> vaultsWithMeta{"vault-a", "vault-b"};
  // Keyed by the full storage key, prefix included, such as "obx-feature-nearbyShare".
  std::map<std::string, std::string> device;
  // No value means that no vault is unlocked. Tests assign it directly, so the toggle object
  // learns of a change when it next asks.
  std::optional<std::string> active;

  // The callbacks are matched to the struct's members by position. The vault reader and the device
  // reader have the same signature, so swapping them would still compile; keep the order of
  // FeatureToggleStorage.
  FeatureToggleStorage storage() {
    return {
        [this](const std::string& v) -> std::optional<std::string> {
          const auto it = vaultToggles.find(v);
          return it == vaultToggles.end() ? std::nullopt : std::optional(it->second);
        },
        [this](const std::string& v, const std::string& json) {
          // Throws before the map is touched, so a refused write leaves no record behind.
          if (!vaultsWithMeta.contains(v)) throw Error("Vault metadata not found.");
          vaultToggles[v] = json;
        },
        [this](const std::string& k) -> std::optional<std::string> {
          const auto it = device.find(k);
          return it == device.end() ? std::nullopt : std::optional(it->second);
        },
        [this](const std::string& k, const std::string& value) { device[k] = value; },
        [this] { return active; },
    };
  }
};

TEST(FeatureResolutionTest, PerBuildEnvironmentAndScope) {
  // The two maps disagree on "tags" (true here, false in the device map), so a lookup in the wrong
  // map changes the result of the tags rows.
  const ToggleMap vaultOn{{"tags", true}, {"assets", false}, {"nearbyShare", true}};
  const ToggleMap deviceOn{{"nearbyShare", true}, {"tags", false}, {"displayPreferences", false}};
  struct Case {
    const char* feature;
    BuildEnvironment env;
    // Pointers let a row pass the maps in swapped positions without copying them.
    const ToggleMap* vault;
    const ToggleMap* device;
    bool expected;
  } cases[] = {
      {"assets", BuildEnvironment::Production, &vaultOn, &deviceOn,
       true},  // essential despite a stored false
      {"displayPreferences", BuildEnvironment::Staging, &vaultOn, &deviceOn, true},
      {"tags", BuildEnvironment::Staging, &vaultOn, &deviceOn, true},  // vault scope reads the vault map
      {"tags", BuildEnvironment::Development, &vaultOn, &deviceOn, true},
      {"tags", BuildEnvironment::Production, &vaultOn, &deviceOn, false},
      {"tagSuggestions", BuildEnvironment::Staging, &vaultOn, &deviceOn, false},  // absent: default off
      {"nearbyShare", BuildEnvironment::Staging, &deviceOn, &vaultOn, true},
      {"nearbyShare", BuildEnvironment::Staging, &vaultOn, &deviceOn,
       true},  // device scope reads the device map
      {"nearbyShare", BuildEnvironment::Staging, &deviceOn, &deviceOn, true},
      {"nearbyShare", BuildEnvironment::Production, &deviceOn, &deviceOn, false},
      {"soundHandoff", BuildEnvironment::Staging, &vaultOn, &deviceOn, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveFeatureEnabled(c.feature, *c.vault, *c.device, c.env), c.expected) << c.feature;
  }
  // Both shared maps hold nearbyShare as true, so the table cannot tell which one was read. Here
  // the entry is in the vault map alone and the device map is empty: a device feature must ignore
  // it and fall back to its default, off.
  EXPECT_FALSE(resolveFeatureEnabled("nearbyShare", {{"nearbyShare", true}}, {}, BuildEnvironment::Staging));
  try {
    // The environment is left to the built one, since an unknown id has to fail in whichever build
    // runs the test.
    resolveFeatureEnabled("teleport", {}, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Unknown feature id: teleport");
  }
}

TEST(FeatureResolutionTest, BuildEnvironmentSetting) {
  // The rows cover trimming (" Staging\n"), letter case ("PROD") and the fallback. A near miss
  // such as "prodution" is not matched to the closest word but falls through like any other text.
  const std::pair<const char*, BuildEnvironment> cases[] = {
      {"staging", BuildEnvironment::Staging},       {" Staging\n", BuildEnvironment::Staging},
      {"production", BuildEnvironment::Production}, {"PROD", BuildEnvironment::Production},
      {"dev", BuildEnvironment::Development},       {"", BuildEnvironment::Development},
      {"prodution", BuildEnvironment::Development},
  };
  for (const auto& [text, env] : cases) EXPECT_EQ(normalizeBuildEnvironment(text), env) << text;
  // The build setting reaches the engine as configured.
  EXPECT_EQ(builtEnvironment(), normalizeBuildEnvironment(OBX_BUILD_ENVIRONMENT));
  EXPECT_TRUE(isPreviewBuild(BuildEnvironment::Staging));
  EXPECT_TRUE(isPreviewBuild(BuildEnvironment::Development));
  EXPECT_FALSE(isPreviewBuild(BuildEnvironment::Production));
}

TEST(FeatureTableTest, LookupsAndModules) {
  // Section ids and feature ids are separate names: "import" leads to "csvImport". A section
  // without a feature, such as "display", gives no value rather than an error.
  EXPECT_EQ(featureIdForSettingsSection("health"), "vaultHealth");
  EXPECT_EQ(featureIdForSettingsSection("import"), "csvImport");
  EXPECT_EQ(featureIdForSettingsSection("profile"), "contactProfile");
  EXPECT_FALSE(featureIdForSettingsSection("display"));
  const std::vector<std::string> ids{"programIssuance", "programVerification", "tags", "microApps",
                                     "tagSuggestions"};
  // Five ids shrink to two modules: both program features share "programs", "tags" and
  // "tagSuggestions" share "tags", and "microApps" adds none. The order is that of first
  // appearance.
  EXPECT_EQ(featureModulesFor(ids), (std::vector<std::string_view>{"programs", "tags"}));
  const auto& tags = getFeatureDefinition("tags");
  EXPECT_EQ(tags.titleKey(), "settings.features.tags.title");
  EXPECT_EQ(tags.previewHintKey(), "settings.features.tags.hint");
  EXPECT_FALSE(getFeatureDefinition("assets").previewHintKey());
  // Walks the whole table, so a new row is checked without editing this test. A row whose module
  // is neither "kernel" nor listed in featureModuleIds fails here.
  for (const auto& f : featureDefinitions()) {
    EXPECT_EQ(f.defaultEnabled(), f.tier == FeatureTier::Essential) << f.id;
    if (f.module != "kernel") {
      EXPECT_NE(std::find(featureModuleIds().begin(), featureModuleIds().end(), f.module),
                featureModuleIds().end());
    }
  }
  // The string "yes" is dropped, not read as true, while an explicit false is kept as an entry of
  // its own.
  EXPECT_EQ(parseVaultToggles(R"({"tags":true,"quickAccess":"yes","vaultHealth":false})"),
            (ToggleMap{{"tags", true}, {"vaultHealth", false}}));
  EXPECT_TRUE(parseVaultToggles("").empty());
  EXPECT_TRUE(parseVaultToggles("{not json").empty());
  // Valid JSON that is not an object also counts as no toggles.
  EXPECT_TRUE(parseVaultToggles("[true]").empty());
}

TEST(FeatureTogglesTest, ListingByTierFollowsTheBuild) {
  FakeStores stores;
  FeatureToggles staging(stores.storage(), BuildEnvironment::Staging);
  FeatureToggles production(stores.storage(), BuildEnvironment::Production);
  // The exact count and the first preview id below pin the feature table, so adding an essential
  // feature or reordering the previews means updating these lines.
  EXPECT_EQ(staging.listFeaturesByTier(FeatureTier::Essential).size(), 12u);
  EXPECT_EQ(staging.listFeaturesByTier(FeatureTier::Preview).front()->id, "globalSearch");
  // An empty result because the table has no feature of this tier; the production list below is
  // empty because of the build.
  EXPECT_TRUE(staging.listFeaturesByTier(FeatureTier::Optional).empty());
  EXPECT_TRUE(production.listFeaturesByTier(FeatureTier::Preview).empty());
}

TEST(FeatureTogglesTest, VaultTogglesStoreOnlyWhatDiffersFromTheDefault) {
  FakeStores stores;
  stores.active = "vault-a";
  FeatureToggles toggles(stores.storage(), BuildEnvironment::Staging);
  // Without an argument the vault comes from the active one, here vault-a.
  toggles.refreshFeatureToggles();
  EXPECT_FALSE(toggles.isFeatureEnabled("tags"));
  toggles.setFeatureEnabled("tags", true);
  EXPECT_TRUE(toggles.isFeatureEnabled("tags"));
  EXPECT_EQ(nlohmann::json::parse(stores.vaultToggles["vault-a"]), (nlohmann::json{{"tags", true}}));
  toggles.setFeatureEnabled("quickAccess", true);
  // Off is the default for tags, so its entry is removed instead of being stored as false:
  // {"tags":true} grows to hold quickAccess as well, then shrinks to {"quickAccess":true}.
  toggles.setFeatureEnabled("tags", false);
  EXPECT_EQ(nlohmann::json::parse(stores.vaultToggles["vault-a"]), (nlohmann::json{{"quickAccess", true}}));

  toggles.setFeatureEnabled("assets", false);  // essential: nothing happens
  EXPECT_TRUE(toggles.isFeatureEnabled("assets"));
  EXPECT_EQ(nlohmann::json::parse(stores.vaultToggles["vault-a"]), (nlohmann::json{{"quickAccess", true}}));

  // The toggles belong to the vault: another vault resolves to its own, a lock empties them.
  stores.active = "vault-b";
  toggles.refreshFeatureToggles();
  EXPECT_FALSE(toggles.isFeatureEnabled("quickAccess"));
  // A vault id passed in takes precedence over the active vault, which is still vault-b here.
  toggles.refreshFeatureToggles("vault-a");
  EXPECT_TRUE(toggles.isFeatureEnabled("quickAccess"));
  // Empties the map in memory; vault-a's stored text stays as it was and would load again on the
  // next refresh.
  toggles.resetFeatureToggles();
  EXPECT_FALSE(toggles.isFeatureEnabled("quickAccess"));
}

TEST(FeatureTogglesTest, VaultTogglesNeedAnActiveVaultWithMetadata) {
  FakeStores stores;
  FeatureToggles toggles(stores.storage(), BuildEnvironment::Staging);
  // With no active vault the call returns quietly and writes nothing, unlike the case below, where
  // a vault is active but the store refuses the write and the error reaches the caller.
  toggles.setFeatureEnabled("tags", true);
  EXPECT_FALSE(toggles.isFeatureEnabled("tags"));
  EXPECT_TRUE(stores.vaultToggles.empty());
  stores.active = "vault-gone";
  try {
    toggles.setFeatureEnabled("tags", true);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Vault metadata not found.");
  }
  EXPECT_FALSE(toggles.isFeatureEnabled("tags")) << "a toggle that was not stored does not show";
}

TEST(FeatureTogglesTest, AVaultToggleKeepsTheVaultsOtherStoredToggles) {
  FakeStores stores;
  // The record mixes a valid toggle, an id this build does not know and a value that is not a
  // boolean. The first two must survive a write, and "yes" is replaced by true, so the writer has
  // to start from the stored text and not from the parsed, known toggles.
  stores.vaultToggles["vault-a"] = R"({"quickAccess": true, "featureOfANewerVersion": true, "tags": "yes"})";
  stores.active = "vault-a";
  FeatureToggles toggles(stores.storage(), BuildEnvironment::Staging);
  // Written before the vault's toggles were loaded into memory.
  toggles.setFeatureEnabled("tags", true);
  EXPECT_EQ(nlohmann::json::parse(stores.vaultToggles["vault-a"]),
            (nlohmann::json{{"quickAccess", true}, {"featureOfANewerVersion", true}, {"tags", true}}));
  // Loaded for one vault, written for another: the other vault's record is the base.
  stores.vaultToggles["vault-b"] = R"({"tagSuggestions": true})";
  stores.active = "vault-b";
  // The result joins vault-b's own tagSuggestions with tags. quickAccess, which belongs to
  // vault-a, must not leak into it.
  toggles.setFeatureEnabled("tags", true);
  EXPECT_EQ(nlohmann::json::parse(stores.vaultToggles["vault-b"]),
            (nlohmann::json{{"tagSuggestions", true}, {"tags", true}}));
}

TEST(FeatureTogglesTest, DeviceTogglesLiveInTheDeviceStore) {
  FakeStores stores;
  stores.device["obx-feature-soundHandoff"] = "true";
  stores.device["obx-feature-nearbyShare"] = "yes";  // anything but "true" is off
  FeatureToggles toggles(stores.storage(), BuildEnvironment::Staging);
  toggles.initFeatureToggles();
  EXPECT_TRUE(toggles.isFeatureEnabled("soundHandoff"));
  EXPECT_FALSE(toggles.isFeatureEnabled("nearbyShare"));
  // No vault is active in this test: device toggles can be switched without one.
  toggles.setFeatureEnabled("nearbyShare", true);
  EXPECT_EQ(stores.device["obx-feature-nearbyShare"], "true");
  // Switching off writes "false" under the key, whereas a vault toggle that returns to its default
  // is removed from the record.
  toggles.setFeatureEnabled("nearbyShare", false);
  EXPECT_EQ(stores.device["obx-feature-nearbyShare"], "false");
  EXPECT_FALSE(toggles.isFeatureEnabled("nearbyShare"));
  EXPECT_TRUE(stores.vaultToggles.empty()) << "device toggles never touch the vault";

  // Shares the stores used above. The attempt to switch nearbyShare on leaves the "false" written
  // earlier, and soundHandoff resolves to off although "true" is stored for it.
  FeatureToggles production(stores.storage(), BuildEnvironment::Production);
  production.initFeatureToggles();
  production.setFeatureEnabled("nearbyShare", true);
  EXPECT_EQ(stores.device["obx-feature-nearbyShare"], "false");
  EXPECT_FALSE(production.isFeatureEnabled("soundHandoff"));
}

TEST(FeatureTogglesTest, DeviceTogglesThroughTheDeviceKeyValueStore) {
  // Each object here is built on the one before it, so the declaration order matters: locals are
  // destroyed in reverse, and the toggle objects, which use the cache, go first.
  data::testing_support::DataEnv env;
  obx::platform::KvStoreService stores(env.fs);
  data::DeviceKvStore backend(stores);
  data::DeviceKvCache cache(backend);
  cache.hydrate();
  FakeStores vaults;
  // Vault callbacks still come from the fake; the device callbacks are replaced. The fake's device
  // map staying empty below shows that the replacement took effect.
  FeatureToggles toggles(withDeviceKvStore(vaults.storage(), cache), BuildEnvironment::Staging);
  toggles.initFeatureToggles();
  EXPECT_FALSE(toggles.isFeatureEnabled("soundHandoff"));
  toggles.setFeatureEnabled("soundHandoff", true);
  EXPECT_EQ(cache.read("obx-feature-soundHandoff"), "true");
  EXPECT_TRUE(vaults.device.empty());

  // A second object on the same cache stands for the next start: it has no memory of the toggle
  // and must find it through the store.
  FeatureToggles nextStart(withDeviceKvStore(vaults.storage(), cache), BuildEnvironment::Staging);
  nextStart.initFeatureToggles();
  EXPECT_TRUE(nextStart.isFeatureEnabled("soundHandoff"));
}

TEST(FeatureTogglesTest, ModuleHooks) {
  FakeStores stores;
  std::vector<std::string> calls;
  FeatureToggles toggles(stores.storage(), BuildEnvironment::Staging);
  for (const char* module : {"quickAccess", "tags", "travelMode"}) {
    // The hooks record into `calls` by reference, so that vector is declared before the toggle
    // object. The vault id is captured by value because the hooks run after the factory has
    // returned and its parameter is gone.
    toggles.registerFeatureModule(module, [&calls, module](const std::string& vault) {
      FeatureModuleContext c;
      c.onUnlock = [&calls, module, vault] { calls.push_back(std::string(module) + ":unlock:" + vault); };
      c.onEnable = [&calls, module, vault] { calls.push_back(std::string(module) + ":enable:" + vault); };
      c.onDisable = [&calls, module, vault] { calls.push_back(std::string(module) + ":disable:" + vault); };
      return c;
    });
  }
  toggles.runFeatureModuleUnlockHooks();
  EXPECT_TRUE(calls.empty()) << "no active vault";

  stores.active = "vault-a";
  stores.vaultToggles["vault-a"] = R"({"quickAccess":true,"travelMode":true})";
  stores.vaultToggles["vault-b"] = R"({"quickAccess":true})";
  toggles.refreshFeatureToggles();
  // Tags has a factory as well, but it is off in vault-a, so its hook is not run.
  toggles.runFeatureModuleUnlockHooks();
  EXPECT_EQ(calls, (std::vector<std::string>{"quickAccess:unlock:vault-a", "travelMode:unlock:vault-a"}));

  calls.clear();
  // The unlock run above has already loaded the travelMode context, which is the condition for its
  // onDisable hook. The tags context was not needed until now and is made when the feature is
  // switched on.
  toggles.setFeatureEnabled("travelMode", false);
  toggles.setFeatureEnabled("tags", true);
  EXPECT_EQ(calls, (std::vector<std::string>{"travelMode:disable:vault-a", "tags:enable:vault-a"}));

  // A context made for one vault is never used for another.
  calls.clear();
  // Follows the order of a real change of vault: reset on lock, new active vault, refresh, then
  // the unlock hooks. The hooks need the refreshed map to know which features are on.
  toggles.resetFeatureToggles();
  stores.active = "vault-b";
  toggles.refreshFeatureToggles();
  toggles.runFeatureModuleUnlockHooks();
  EXPECT_EQ(calls, (std::vector<std::string>{"quickAccess:unlock:vault-b"}));

  // No factory was registered for "programs", yet loading it succeeds and gives a context bound to
  // the active vault. "kernel" is refused because it is not a feature module.
  EXPECT_EQ(toggles.loadFeatureModule("programs").vaultId, "vault-b");
  try {
    toggles.loadFeatureModule("kernel");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Unknown or unavailable feature module: kernel");
  }
}

TEST(FeatureTogglesTest, AFailingEnableHookDoesNotFailTheToggle) {
  FakeStores stores;
  stores.active = "vault-a";
  FeatureToggles toggles(stores.storage(), BuildEnvironment::Staging);
  // The factory itself throws, so the failure comes before any hook exists. The return type is
  // spelled out because a body that only throws would be deduced as void and would not fit the
  // factory type.
  toggles.registerFeatureModule("tags", [](const std::string&) -> FeatureModuleContext {
    throw std::runtime_error("tag store unavailable");
  });
  toggles.refreshFeatureToggles();
  // The toggle takes effect even though its module could not be loaded. The unlock run differs:
  // there failures reach the caller.
  EXPECT_NO_THROW(toggles.setFeatureEnabled("tags", true));
  EXPECT_TRUE(toggles.isFeatureEnabled("tags"));
}

}  // namespace
}  // namespace obx::core::events
