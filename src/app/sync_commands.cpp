// The merge notices of the unlocked vault: the active ones (the panel and the list's badges), the one
// of a record (the pane's banner) and dismissing one (the writer's). Only the vault the session holds
// unlocked is read or changed.
#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "core/events/clock_and_ids.h"
#include "core/i18n/translator.h"
#include "core/sync/merge_notices.h"
#include "core/sync/replica_devices.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;

std::string unlockedVaultOrThrow(Engine& engine) {
  const auto vaultId = engine.unlockedVault();
  if (!vaultId) throw core::i18n::catalogueError("vault_locked", "assets.error.vaultLocked");
  return *vaultId;
}

Json noticesJson(const std::vector<core::sync::MergeNotice>& notices) {
  Json out = Json::array();
  for (const auto& notice : notices) out.push_back(notice.toJson());
  return out;
}

}  // namespace

// Hosting and joining over the local network (lan_sync_commands.cpp).
void registerLanSyncCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);

void registerSyncCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // Active notices, newest first.
  addCoreCommand(table, "sync.listMergeNotices", [engine](Call&) -> Json {
    const std::string vaultId = unlockedVaultOrThrow(*engine);
    return noticesJson(core::sync::listActiveMergeNotices(engine->sqlClient().openVaultDb(vaultId)));
  });
  // The active notice of one record, or null.
  addCoreCommand(table, "sync.getMergeNotice", [engine](Call& call) -> Json {
    const std::string itemId = take(call.args().text("itemId"));
    const std::string vaultId = unlockedVaultOrThrow(*engine);
    const auto notices = core::sync::activeMergeNoticesFor(engine->sqlClient().openVaultDb(vaultId), {itemId});
    return notices.empty() ? Json(nullptr) : notices.front().toJson();
  });
  // The unlocked vault's linked devices with their status, this device first.
  addCoreCommand(table, "sync.listReplicaDevicesForUi", [engine](Call&) -> Json {
    const std::string vaultId = unlockedVaultOrThrow(*engine);
    Json out = Json::array();
    for (const auto& device : core::sync::listReplicaDevicesForUi(engine->replicaDevices(), vaultId))
      out.push_back(device.toJson());
    return out;
  });
  // {deviceReplicaId, label}: the stored row.
  addCoreCommand(table, "sync.renameReplicaDevice", [engine](Call& call) -> Json {
    const std::string deviceId = take(call.args().text("deviceReplicaId"));
    const std::string label = take(call.args().text("label"));
    const std::string vaultId = unlockedVaultOrThrow(*engine);
    return core::sync::replicaDeviceToJson(
        core::sync::renameReplicaDevice(engine->replicaDevices(), vaultId, deviceId, label));
  });
  // {deviceReplicaId}: the revoked row (unchanged when it was revoked already).
  addCoreCommand(table, "sync.revokeReplicaDevice", [engine](Call& call) -> Json {
    const std::string deviceId = take(call.args().text("deviceReplicaId"));
    const std::string vaultId = unlockedVaultOrThrow(*engine);
    return core::sync::replicaDeviceToJson(core::sync::revokeReplicaDevice(engine->replicaDevices(), vaultId, deviceId));
  });
  // Answers whether an active notice was dismissed.
  addCoreCommand(table, "sync.dismissMergeNotice", [engine](Call& call) -> Json {
    const std::string itemId = take(call.args().text("itemId"));
    const std::string vaultId = unlockedVaultOrThrow(*engine);
    engine->writer().assertWritable(vaultId);
    return core::sync::dismissMergeNotice(engine->sqlClient().openVaultDb(vaultId), itemId, core::events::nowMs());
  });
  registerLanSyncCommands(table, engine);
}

}  // namespace obx::app
