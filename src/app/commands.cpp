#include "app/commands.h"

#include <string>

namespace obx::app {

namespace {

struct FeatureCommands {
  const char* feature;
  void (*registerCommands)(platform::CommandTable&, std::shared_ptr<Engine>);
};

constexpr FeatureCommands kFeatures[] = {
    {"vaults", registerVaultsCommands},
    {"i18n", registerI18nCommands},
    {"session", registerSessionCommands},
    {"features", registerFeaturesCommands},
};

}  // namespace

void registerAppCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  for (const FeatureCommands& feature : kFeatures) feature.registerCommands(table, engine);
}

std::vector<host::PermissionEntry> appPermissionEntries() {
  std::vector<host::PermissionEntry> entries;
  for (const FeatureCommands& feature : kFeatures) {
    // The registration only records names and handlers; no handler runs here.
    platform::CommandTable scratch;
    feature.registerCommands(scratch, nullptr);
    entries.push_back({std::string("allow-") + feature.feature, scratch.names(), true});
  }
  return entries;
}

}  // namespace obx::app
