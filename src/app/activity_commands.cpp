// The security activity settings over the vault's own log (SecurityActivityLog): the opening view
// (retention, total and first page), further pages, every row for the export, clearing and the
// retention. Only the vault the session holds unlocked is read or changed; clearing and the
// retention need the writer role. Rows carry their description (message key and parameters), so
// the page shows them without a second call.
#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "core/i18n/translator.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;

constexpr std::int64_t kPageSize = 50;
// The retention choices the settings offer; the log itself stores any number of days.
constexpr std::array<std::int64_t, 3> kRetentionDayOptions = {30, 90, 365};

std::string unlockedVaultArg(Engine& engine, Call& call) {
  const std::string vaultId = take(call.args().text("vaultId"));
  if (engine.unlockedVault() != vaultId) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
  return vaultId;
}

Json entryJson(const core::events::SecurityActivityEntry& entry) {
  Json out{{"id", entry.id}, {"occurredAt", entry.occurredAt}, {"eventType", entry.eventType}};
  if (entry.detailJson) out["detailJson"] = *entry.detailJson;
  return out;
}

Json activityRowsJson(const std::vector<core::events::SecurityActivityEntry>& entries, bool described) {
  Json out = Json::array();
  for (const auto& entry : entries) {
    Json row = entryJson(entry);
    if (described) {
      auto description = core::events::describeSecurityActivityEntry(entry);
      row["messageKey"] = description.messageKey;
      row["params"] = std::move(description.params);
    }
    out.push_back(std::move(row));
  }
  return out;
}

Json retentionJson(const core::events::SecurityLogRetention& retention) {
  return Json{{"retentionDays", retention.retentionDays}, {"maxRows", retention.maxRows}};
}

}  // namespace

void registerActivityCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  addCoreCommand(table, "activity.openSecurityActivity", [engine](Call& call) -> Json {
    const std::string vaultId = unlockedVaultArg(*engine, call);
    auto& log = engine->activityLog();
    return Json{{"retention", retentionJson(log.getSecurityLogRetention(vaultId))},
                {"total", log.countSecurityActivity(vaultId)},
                {"rows", activityRowsJson(log.listSecurityActivity(vaultId, 0, kPageSize), true)}};
  });
  // The page at `offset` (the rows the page holds), newest first.
  addCoreCommand(table, "activity.listSecurityActivity", [engine](Call& call) -> Json {
    const std::string vaultId = unlockedVaultArg(*engine, call);
    const std::uint64_t offset = take(call.args().optionalU64("offset")).value_or(0);
    const std::uint64_t limit = std::min<std::uint64_t>(take(call.args().optionalU64("limit")).value_or(kPageSize), 500);
    return activityRowsJson(engine->activityLog().listSecurityActivity(vaultId, static_cast<std::int64_t>(offset),
                                                                 static_cast<std::int64_t>(limit)),
                    true);
  });
  addCoreCommand(table, "activity.countSecurityActivity", [engine](Call& call) -> Json {
    return engine->activityLog().countSecurityActivity(unlockedVaultArg(*engine, call));
  });
  // Every row as stored, for the export file.
  addCoreCommand(table, "activity.listAllSecurityActivity", [engine](Call& call) -> Json {
    return activityRowsJson(engine->activityLog().listAllSecurityActivity(unlockedVaultArg(*engine, call)), false);
  });
  addCoreCommand(table, "activity.clearSecurityActivity", [engine](Call& call) -> Json {
    engine->activityLog().clearSecurityActivity(unlockedVaultArg(*engine, call));
    return nullptr;
  });
  // Stores 30, 90 or 365 days; any other value leaves the retention as it was. Answers the retention.
  addCoreCommand(table, "activity.setSecurityLogRetentionDays", [engine](Call& call) -> Json {
    const std::string vaultId = unlockedVaultArg(*engine, call);
    const Json days = take(call.args().any("days"));
    auto& log = engine->activityLog();
    if (days.is_number_integer() &&
        std::find(kRetentionDayOptions.begin(), kRetentionDayOptions.end(), days.get<std::int64_t>()) !=
            kRetentionDayOptions.end()) {
      log.setSecurityLogRetentionDays(vaultId, days.get<double>());
    }
    return retentionJson(log.getSecurityLogRetention(vaultId));
  });
}

}  // namespace obx::app
