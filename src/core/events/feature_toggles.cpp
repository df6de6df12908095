/*
 * Decides which features are on, from a fixed table of definitions, the build environment and two
 * maps of stored toggles, one for the active vault and one for the device. resolveFeatureEnabled
 * holds the decision; FeatureToggles fills the maps through the callbacks in its storage, writes
 * changes back and runs the hooks of the module behind a feature. Call initFeatureToggles at start
 * for the device map, and refreshFeatureToggles when a vault becomes active; until then lookups
 * fall back to the defaults. Module contexts are built on demand and cached for one vault at a
 * time.
 */
#include "core/events/feature_toggles.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "core/data/device_kv_store.h"
#include "core/util/bounded_json.h"
#include "core/util/error.h"

#ifndef OBX_BUILD_ENVIRONMENT
// Used when the build defines no environment. Staging counts as a preview build, so Preview
// features can be switched on in it.
#define OBX_BUILD_ENVIRONMENT "staging"
#endif

namespace obx::core::events {

namespace {

using T = FeatureTier;
using S = FeatureScope;
using L = std::string_view;

// Surface lists.
constexpr L kNavAssets[] = {"assets"};
// Surf only views these arrays and does not copy them, so they need static storage. One array may
// serve several features, as kRouteIssuances does for programIssuance and programVerification.
constexpr L kRouteAssets[] = {"/assets"};
constexpr L kSetBackup[] = {"masterPassword", "recoveryKit", "backup"};
constexpr L kSetDisplay[] = {"display"};
constexpr L kSetIdentity[] = {"identity", "lock", "biometric", "masterPassword"};
constexpr L kNavContacts[] = {"contacts"};
constexpr L kRouteContacts[] = {"/contacts"};
constexpr L kSearchContact[] = {"contact"};
constexpr L kNavInbox[] = {"inbox"};
constexpr L kRouteInbox[] = {"/inbox"};
constexpr L kSearchInbox[] = {"inbox"};
constexpr L kWidgetInbox[] = {"inboxPending"};
constexpr L kNavDashboard[] = {"dashboard"};
constexpr L kRouteDashboard[] = {"/dashboard"};
constexpr L kActionReceive[] = {"receiveHub"};
constexpr L kRouteReceive[] = {"/receive"};
constexpr L kWidgetReceive[] = {"receiveHub"};
constexpr L kActionSend[] = {"sendHub"};
constexpr L kRouteSend[] = {"/send"};
constexpr L kRouteReceiveFile[] = {"/receive/file"};
constexpr L kActionSearch[] = {"globalSearch"};
constexpr L kSetQuickAccess[] = {"quickAccess"};
constexpr L kWidgetQuickAccess[] = {"quickAccess"};
constexpr L kSetTags[] = {"tags"};
constexpr L kRouteTags[] = {"/tags/*"};
constexpr L kWidgetTags[] = {"tagHubPins"};
constexpr L kLandingTags[] = {"browseByTag"};
constexpr L kSetTagSuggestions[] = {"tagSuggestions"};
constexpr L kSetExpiry[] = {"expiryReminders"};
constexpr L kWidgetExpiry[] = {"expirySoon"};
constexpr L kSetDuplicates[] = {"duplicateWarnings"};
constexpr L kSetHealth[] = {"health"};
constexpr L kWidgetHealth[] = {"vaultHealth"};
constexpr L kSetOutbox[] = {"sharingOutbox"};
constexpr L kWidgetOutbox[] = {"sharingOutbox"};
constexpr L kSetLegacy[] = {"legacyEmergency"};
constexpr L kSetActivity[] = {"activityLog"};
constexpr L kSetTravel[] = {"travelMode"};
constexpr L kSetDuress[] = {"duressPin"};
constexpr L kRouteTemplates[] = {"/settings/general/templates/new"};
constexpr L kSetImport[] = {"import"};
constexpr L kRouteCsv[] = {"/import/csv"};
constexpr L kNavIssuances[] = {"issuances"};
constexpr L kRouteIssuances[] = {"/issuances"};
constexpr L kSetMicroApps[] = {"microApps"};
constexpr L kRouteApps[] = {"/apps/*"};
constexpr L kRoutePreview[] = {"/dev/preview-fixture"};
constexpr L kSetDeviceSync[] = {"deviceSync"};
constexpr L kRouteP2p[] = {"/sync/p2p"};
constexpr L kSetProfile[] = {"profile"};

// Lets a table entry name just the lists it has; the rest stay empty spans. Designated
// initialisers must follow the member order here, so .routes comes before .settings.
struct Surf {
  std::span<const L> nav, routes, settings, widgets, actions, entities, landings;
};

// Passes the lists on by position. All seven have one type, so the compiler would not catch two
// that were swapped; keep this order in step with FeatureSurfaces.
constexpr FeatureSurfaces surf(Surf s) {
  return {s.nav, s.routes, s.settings, s.widgets, s.actions, s.entities, s.landings};
}

// Entries begin with id, tier, scope and module. The id is also part of the stored keys and text
// keys, so renaming it loses saved toggles. The module "kernel" means there is nothing to load and
// no hook to run; another module name must also stand in kModules. Features may share a module, as
// tags and tagSuggestions do. Table order sets the order of tier lists and of unlock hooks.
const FeatureDefinition kFeatures[] = {
    {"vaultSession", T::Essential, S::Vault, "kernel", "Vault session", {}},
    {"assets", T::Essential, S::Vault, "kernel", "Assets", surf({.nav = kNavAssets, .routes = kRouteAssets})},
    {"localAttachments", T::Essential, S::Vault, "kernel", "Local attachments", {}},
    {"backupRecovery", T::Essential, S::Vault, "kernel", "Backup & recovery", surf({.settings = kSetBackup})},
    {"displayPreferences", T::Essential, S::Device, "kernel", "Display", surf({.settings = kSetDisplay})},
    {"securityIdentity", T::Essential, S::Vault, "kernel", "Security & identity",
     surf({.settings = kSetIdentity})},
    {"contacts", T::Essential, S::Vault, "kernel", "Contacts",
     surf({.nav = kNavContacts, .routes = kRouteContacts, .entities = kSearchContact})},
    {"inbox", T::Essential, S::Vault, "kernel", "Inbox",
     surf({.nav = kNavInbox, .routes = kRouteInbox, .widgets = kWidgetInbox, .entities = kSearchInbox})},
    {"dashboard", T::Essential, S::Vault, "kernel", "Dashboard",
     surf({.nav = kNavDashboard, .routes = kRouteDashboard})},
    {"receiveHub", T::Essential, S::Vault, "kernel", "Receive",
     surf({.routes = kRouteReceive, .widgets = kWidgetReceive, .actions = kActionReceive})},
    {"sendHub", T::Essential, S::Vault, "kernel", "Send",
     surf({.routes = kRouteSend, .actions = kActionSend})},
    {"receiveHubLocalVault", T::Essential, S::Device, "kernel", "Receive to local vault",
     surf({.routes = kRouteReceiveFile})},
    {"globalSearch", T::Preview, S::Vault, "globalSearch", "Global search", surf({.actions = kActionSearch})},
    {"quickAccess", T::Preview, S::Vault, "quickAccess", "Quick access",
     surf({.settings = kSetQuickAccess, .widgets = kWidgetQuickAccess})},
    {"tags", T::Preview, S::Vault, "tags", "Tags",
     surf({.routes = kRouteTags, .settings = kSetTags, .widgets = kWidgetTags, .landings = kLandingTags})},
    {"tagSuggestions", T::Preview, S::Vault, "tags", "Tag suggestions",
     surf({.settings = kSetTagSuggestions})},
    {"nearbyShare", T::Preview, S::Device, "nearbyShare", "Nearby share", {}},
    {"expiryReminders", T::Preview, S::Vault, "expiryReminders", "Expiry reminders",
     surf({.settings = kSetExpiry, .widgets = kWidgetExpiry})},
    {"duplicateWarnings", T::Preview, S::Vault, "duplicateWarnings", "Duplicate warnings",
     surf({.settings = kSetDuplicates})},
    {"vaultHealth", T::Preview, S::Vault, "vaultHealth", "Vault health",
     surf({.settings = kSetHealth, .widgets = kWidgetHealth})},
    {"sharingOutbox", T::Preview, S::Vault, "sharingOutbox", "Sent shares",
     surf({.settings = kSetOutbox, .widgets = kWidgetOutbox})},
    {"legacyEmergency", T::Preview, S::Vault, "legacyEmergency", "Digital legacy",
     surf({.settings = kSetLegacy})},
    {"activityLog", T::Preview, S::Vault, "activityLog", "Security activity",
     surf({.settings = kSetActivity})},
    {"soundHandoff", T::Preview, S::Device, "soundHandoff", "Sound handoff", {}},
    {"travelMode", T::Preview, S::Vault, "travelMode", "Travel Mode", surf({.settings = kSetTravel})},
    {"duressPin", T::Preview, S::Vault, "duressPin", "Duress PIN", surf({.settings = kSetDuress})},
    {"customTemplates", T::Preview, S::Vault, "customTemplates", "Custom templates",
     surf({.routes = kRouteTemplates})},
    {"csvImport", T::Preview, S::Vault, "csvImport", "Import from CSV",
     surf({.routes = kRouteCsv, .settings = kSetImport})},
    {"programIssuance", T::Preview, S::Vault, "programs", "Program issuance",
     surf({.nav = kNavIssuances, .routes = kRouteIssuances})},
    {"microApps", T::Preview, S::Vault, "kernel", "Micro-apps",
     surf({.routes = kRouteApps, .settings = kSetMicroApps})},
    {"programVerification", T::Preview, S::Vault, "programs", "Program verification",
     surf({.routes = kRouteIssuances})},
    {"examplePreview", T::Preview, S::Vault, "examplePreview", "Preview fixture",
     surf({.routes = kRoutePreview})},
    {"p2pReplicaSync", T::Preview, S::Vault, "kernel", "WebRTC replica sync",
     surf({.routes = kRouteP2p, .settings = kSetDeviceSync})},
    {"contactProfile", T::Preview, S::Vault, "kernel", "Contact profile", surf({.settings = kSetProfile})},
};

// The modules that loadFeatureModule accepts. If a feature's module were absent here, its toggle
// hook would silently do nothing, since runToggleHook swallows the error, while the unlock hooks
// would throw.
constexpr L kModules[] = {"programs",          "csvImport",       "vaultHealth",  "expiryReminders",
                          "sharingOutbox",     "legacyEmergency", "activityLog",  "travelMode",
                          "duressPin",         "customTemplates", "soundHandoff", "nearbyShare",
                          "duplicateWarnings", "examplePreview",  "globalSearch", "tags",
                          "quickAccess"};

// Maps a settings section to the feature that governs it. The names can differ, as in "health" to
// "vaultHealth" or "import" to "csvImport". A section not listed, such as "display", gives no
// feature.
constexpr std::pair<L, L> kSettingsSections[] = {
    {"quickAccess", "quickAccess"},
    {"tagSuggestions", "tagSuggestions"},
    {"expiryReminders", "expiryReminders"},
    {"duplicateWarnings", "duplicateWarnings"},
    {"tags", "tags"},
    {"health", "vaultHealth"},
    {"sharingOutbox", "sharingOutbox"},
    {"legacyEmergency", "legacyEmergency"},
    {"activityLog", "activityLog"},
    {"travelMode", "travelMode"},
    {"duressPin", "duressPin"},
    {"import", "csvImport"},
    {"microApps", "microApps"},
    {"profile", "contactProfile"},
};

// The match is exact and case-sensitive. The pointer goes into the static table, so it stays valid
// while the program runs.
const FeatureDefinition* findFeature(std::string_view id) {
  for (const auto& f : kFeatures) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// Tells whether a user's choice can have an effect. Essential features are fixed on, and Preview
// features are fixed off in production, so setFeatureEnabled ignores requests for both.
bool switchable(const FeatureDefinition& f, BuildEnvironment environment) {
  if (f.tier == FeatureTier::Essential) return false;
  return f.tier != FeatureTier::Preview || isPreviewBuild(environment);
}

}  // namespace

// For the id "tags" this gives "settings.features.tags.title".
std::string FeatureDefinition::titleKey() const { return "settings.features." + std::string(id) + ".title"; }
std::string FeatureDefinition::descriptionKey() const {
  return "settings.features." + std::string(id) + ".description";
}
std::optional<std::string> FeatureDefinition::previewHintKey() const {
  if (tier != FeatureTier::Preview) return std::nullopt;
  return "settings.features." + std::string(id) + ".hint";
}

std::span<const FeatureDefinition> featureDefinitions() { return kFeatures; }
std::span<const std::string_view> featureModuleIds() { return kModules; }

// Throws for an unknown id where findFeature returns null. Use it where the id must be valid, and
// findFeature for ids read from storage.
const FeatureDefinition& getFeatureDefinition(std::string_view id) {
  if (const auto* f = findFeature(id)) return *f;
  throw Error("Unknown feature id: " + std::string(id));
}

// Case and outer whitespace do not matter: " Prod\n" becomes "prod" and gives Production. Text
// that is not recognised, blank text included, gives Development, which counts as a preview build.
BuildEnvironment normalizeBuildEnvironment(std::string_view setting) {
  std::string s;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char c : setting) s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const auto first = s.find_first_not_of(" \t\r\n");
  const auto last = s.find_last_not_of(" \t\r\n");
  // With blank text there is no first character, and substr would throw at npos, so that case is
  // handled apart. For "  prod " first is 2 and last is 5, so 4 characters are kept.
  s = first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
  if (s == "staging") return BuildEnvironment::Staging;
  if (s == "production" || s == "prod") return BuildEnvironment::Production;
  return BuildEnvironment::Development;
}

BuildEnvironment builtEnvironment() { return normalizeBuildEnvironment(OBX_BUILD_ENVIRONMENT); }

bool isPreviewBuild(BuildEnvironment environment) { return environment != BuildEnvironment::Production; }

// The order of the checks is the rule. Essential wins over a stored false, and a production build
// wins over a stored true: "tags" saved as true is still off in Production. Only after that does
// the map for the feature's scope count, and an id not in it takes the default. An unknown id
// throws.
bool resolveFeatureEnabled(std::string_view id, const ToggleMap& vaultToggles, const ToggleMap& deviceToggles,
                           BuildEnvironment environment) {
  const auto& f = getFeatureDefinition(id);
  if (f.tier == FeatureTier::Essential) return true;
  if (f.tier == FeatureTier::Preview && !isPreviewBuild(environment)) return false;
  const ToggleMap& map = f.scope == FeatureScope::Device ? deviceToggles : vaultToggles;
  const auto it = map.find(id);
  return it != map.end() ? it->second : f.defaultEnabled();
}

std::optional<std::string_view> featureIdForSettingsSection(std::string_view sectionId) {
  for (const auto& [section, feature] : kSettingsSections) {
    if (section == sectionId) return feature;
  }
  return std::nullopt;
}

// Keeps the order in which modules first appear and lists each once: tags and tagSuggestions
// together give a single "tags". Kernel features add nothing, and an unknown id throws.
std::vector<std::string_view> featureModulesFor(std::span<const std::string> featureIds) {
  std::vector<std::string_view> modules;
  for (const auto& id : featureIds) {
    const auto& f = getFeatureDefinition(id);
    if (f.module == "kernel") continue;
    if (std::find(modules.begin(), modules.end(), f.module) == modules.end()) modules.push_back(f.module);
  }
  return modules;
}

// Reads leniently: if the parsed value is not an object the result is empty, and members that are
// not booleans are skipped. {"tags":true,"csvImport":"yes"} gives just tags. Ids are not checked
// against the table, which lets setFeatureEnabled carry unknown ones over.
ToggleMap parseVaultToggles(std::string_view featureTogglesJson) {
  ToggleMap toggles;
  const auto parsed = obx::util::parseBoundedJson(featureTogglesJson).value;
  if (!parsed.is_object()) return toggles;
  for (const auto& [key, value] : parsed.items()) {
    if (value.is_boolean()) toggles.emplace(key, value.get<bool>());
  }
  return toggles;
}

// Replaces the two device callbacks and leaves the vault ones as given. The lambdas hold a
// reference to deviceKv, so it must outlive the returned storage and any copies of it.
FeatureToggleStorage withDeviceKvStore(FeatureToggleStorage storage, data::DeviceKvCache& deviceKv) {
  storage.readDeviceValue = [&deviceKv](const std::string& key) { return deviceKv.read(key); };
  storage.writeDeviceValue = [&deviceKv](const std::string& key, const std::string& value) {
    deviceKv.write(key, value);
  };
  return storage;
}

// Reads nothing from storage. Both maps start empty, so lookups give defaults until they are
// loaded.
FeatureToggles::FeatureToggles(FeatureToggleStorage storage, BuildEnvironment environment)
    : storage_(std::move(storage)), environment_(environment) {}

// Part of the stored format: changing the prefix would make saved device toggles unreachable. For
// "nearbyShare" the key is "obx-feature-nearbyShare".
std::string FeatureToggles::deviceKey(std::string_view featureId) {
  return "obx-feature-" + std::string(featureId);
}

bool FeatureToggles::isFeatureEnabled(std::string_view id) const {
  return resolveFeatureEnabled(id, vaultToggles_, deviceToggles_, environment_);
}

// The qualifier is needed because this member hides the free function of the same name.
bool FeatureToggles::isPreviewBuild() const { return events::isPreviewBuild(environment_); }

// In production the Preview list is empty, so a settings page built from it offers nothing that
// setFeatureEnabled would ignore.
std::vector<const FeatureDefinition*> FeatureToggles::listFeaturesByTier(FeatureTier tier) const {
  std::vector<const FeatureDefinition*> out;
  if (tier == FeatureTier::Preview && !isPreviewBuild()) return out;
  for (const auto& f : kFeatures) {
    if (f.tier == tier) out.push_back(&f);
  }
  return out;
}

void FeatureToggles::readDeviceToggles() {
  deviceToggles_.clear();
  for (const auto& f : kFeatures) {
    if (f.scope != FeatureScope::Device) continue;
    std::optional<std::string> stored;
    if (storage_.readDeviceValue) stored = storage_.readDeviceValue(deviceKey(f.id));
    // Only the exact text "true" means on, so a stored "1" or "TRUE" reads as off. The default
    // applies only if no value is stored or no reader is set.
    deviceToggles_[std::string(f.id)] = stored ? *stored == "true" : f.defaultEnabled();
  }
}

// Works once; later calls do nothing. To read the device values again, use resetFeatureToggles or
// refreshFeatureToggles.
void FeatureToggles::initFeatureToggles() {
  if (initialised_) return;
  initialised_ = true;
  readDeviceToggles();
}

// Forgets the vault's choices in memory, so vault features return to their defaults, and leaves
// the stored record alone. Device toggles do not depend on a vault and are read again.
void FeatureToggles::resetFeatureToggles() {
  vaultToggles_.clear();
  readDeviceToggles();
}

// Loads the given vault, or the active one if none is given. With neither, the vault map stays
// empty and defaults apply.
void FeatureToggles::refreshFeatureToggles(std::optional<std::string> vaultId) {
  if (!vaultId && storage_.activeVault) vaultId = storage_.activeVault();
  // Cleared before the read, so one vault's choices cannot remain visible under another.
  vaultToggles_.clear();
  if (vaultId) {
    const auto stored = storage_.readVaultToggles ? storage_.readVaultToggles(*vaultId) : std::nullopt;
    const ToggleMap parsed = stored ? parseVaultToggles(*stored) : ToggleMap();
    for (const auto& f : kFeatures) {
      // Essential features are skipped because resolveFeatureEnabled never looks them up. Stored
      // ids that the table lacks are not loaded either; they stay in the record.
      if (f.scope != FeatureScope::Vault || f.tier == FeatureTier::Essential) continue;
      const auto it = parsed.find(f.id);
      vaultToggles_[std::string(f.id)] = it != parsed.end() ? it->second : f.defaultEnabled();
    }
  }
  readDeviceToggles();
}

// An unknown id throws, but a feature that cannot be switched is ignored without an error. A
// device toggle is saved without a vault; a vault toggle needs an active one and otherwise changes
// nothing.
void FeatureToggles::setFeatureEnabled(std::string_view id, bool enabled) {
  const auto& f = getFeatureDefinition(id);
  if (!switchable(f, environment_)) return;
  if (f.scope == FeatureScope::Device) {
    deviceToggles_[std::string(id)] = enabled;
    // These two texts must match what readDeviceToggles compares with.
    storage_.writeDeviceValue(deviceKey(id), enabled ? "true" : "false");
    runToggleHook(f, enabled);
    return;
  }
  const auto vault = storage_.activeVault ? storage_.activeVault() : std::nullopt;
  if (!vault) return;
  // The stored record is the base, not the map in memory: the map may not be loaded yet (or still be
  // another vault's), and writing it would drop the vault's other toggles. Ids this build does not
  // know stay as they are.
  const auto storedText = storage_.readVaultToggles ? storage_.readVaultToggles(*vault) : std::nullopt;
  ToggleMap merged = storedText ? parseVaultToggles(*storedText) : ToggleMap();
  merged[std::string(id)] = enabled;
  nlohmann::json stored = nlohmann::json::object();
  for (const auto& [featureId, value] : merged) {
    const auto* def = findFeature(featureId);
    // Stores just the differences from the defaults. If a feature is off by default, switching it
    // on stores true, and switching it off again removes the entry. A feature left at its default
    // thus follows the table if that default changes. Ids without a definition have no default to
    // compare with, so they are kept.
    if (!def || value != def->defaultEnabled()) stored[featureId] = value;
  }
  storage_.writeVaultToggles(*vault, stored.dump());
  // Only a stored toggle shows: a failed write leaves the map as it was.
  vaultToggles_[std::string(id)] = enabled;
  runToggleHook(f, enabled);
}

void FeatureToggles::runToggleHook(const FeatureDefinition& feature, bool enabled) {
  if (feature.module == "kernel") return;
  // Hook failures are not the caller's: the toggle itself is stored.
  try {
    // Enabling loads the module if needed, which may run its factory. Disabling looks only in
    // contexts_: a module that was never loaded has nothing to shut down and is not created for
    // it.
    if (enabled) {
      const auto& context = loadFeatureModule(feature.module);
      if (context.onEnable) context.onEnable();
    } else if (const auto it = contexts_.find(feature.module);
               it != contexts_.end() && it->second.onDisable) {
      it->second.onDisable();
    }
  } catch (...) {
  }
}

// Drops the cached context so that the next load uses the new factory. References obtained earlier
// from loadFeatureModule for this module are no longer valid. The id is not checked here but when
// it is loaded.
void FeatureToggles::registerFeatureModule(std::string_view moduleId, FeatureModuleFactory factory) {
  factories_[std::string(moduleId)] = std::move(factory);
  contexts_.erase(std::string(moduleId));
}

// A cached context counts only for the vault it was built for. If one was made for vault A and B
// is now active, the ids differ, so the factory runs again with B and the result replaces the old
// context.
const FeatureModuleContext& FeatureToggles::loadFeatureModule(std::string_view moduleId) {
  const std::string vault = storage_.activeVault ? storage_.activeVault().value_or("") : "";
  if (const auto it = contexts_.find(moduleId); it != contexts_.end() && it->second.vaultId == vault) {
    return it->second;
  }
  if (std::find(std::begin(kModules), std::end(kModules), moduleId) == std::end(kModules)) {
    throw Error("Unknown or unavailable feature module: " + std::string(moduleId));
  }
  FeatureModuleContext context;
  // A known module without a factory gets a context with no hooks, which is why callers test a
  // hook before calling it.
  if (const auto factory = factories_.find(moduleId); factory != factories_.end() && factory->second) {
    context = factory->second(vault);
  }
  // Set after the factory returns, so the cache check compares the right vault whatever the
  // factory put there.
  context.vaultId = vault;
  return contexts_[std::string(moduleId)] = std::move(context);
}

// Needs an active vault, and its toggles should be loaded by refreshFeatureToggles first, or the
// defaults decide which modules run. Unlike runToggleHook, it lets exceptions from loading or from
// a hook reach the caller.
void FeatureToggles::runFeatureModuleUnlockHooks() {
  if (!storage_.activeVault || !storage_.activeVault()) return;
  std::vector<std::string> enabled;
  for (const auto& f : kFeatures) {
    if (f.tier == FeatureTier::Essential) continue;
    if (f.tier == FeatureTier::Preview && !isPreviewBuild()) continue;
    if (isFeatureEnabled(f.id)) enabled.emplace_back(f.id);
  }
  // Going through featureModulesFor makes onUnlock run once for a module, even when several of its
  // features are on.
  for (const auto moduleId : featureModulesFor(enabled)) {
    const auto& context = loadFeatureModule(moduleId);
    if (context.onUnlock) context.onUnlock();
  }
}

}  // namespace obx::core::events
