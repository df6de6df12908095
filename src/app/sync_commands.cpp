// Replica batches and merge notices of the unlocked vault: a signed batch of its rows (what a
// carrier sends), the merge of a signed batch from another device of the vault (what a carrier or a
// backup import receives) with its outcome told to the screens, the active notices (the panel and the
// list's badges), the one of a record (the pane's banner) and dismissing one (the writer's). Only the
// vault the session holds unlocked is read or changed.
#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/commands.h"
#include "app/link_origin.h"
#include "app/session_parts.h"
#include "core/events/clock_and_ids.h"
#include "core/i18n/translator.h"
#include "core/sync/merge_notices.h"
#include "core/sync/replica_devices.h"
#include "core/sync/replica_sync.h"
#include "core/util/encoding.h"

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

void tellMergeCompleted(Engine& engine, const core::sync::SyncServices& services, const std::string& vaultId,
                        const core::sync::MergeNoticeCounts& counts, const std::string& source) {
  MergeNoticesForScreens screens(engine, vaultId, source);
  core::sync::handleMergeCompleted(services, vaultId, counts, source, screens.ui());
  screens.publish();
}

}  // namespace

MergeNoticesForScreens::MergeNoticesForScreens(const Engine& engine, const std::string& vaultId,
                                               const std::string& source)
    : engine_(engine), payload_({{"vaultId", vaultId}, {"source", source}}) {}

core::sync::MergeNoticeUi MergeNoticesForScreens::ui() {
  core::sync::MergeNoticeUi ui;
  ui.noticesReloaded = [this](const std::vector<core::sync::MergeNotice>& notices) {
    payload_["notices"] = noticesJson(notices);
  };
  ui.showImportSummary = [this](const core::sync::MergeNoticeCounts& shown) {
    payload_["importSummary"] = shown.toJson();
  };
  ui.showSyncToast = [this](int64_t count) { payload_["syncToast"] = {{"count", count}}; };
  return ui;
}

void MergeNoticesForScreens::publish() const {
  if (payload_.contains("notices")) engine_.publishMergeNotices(payload_);
}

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
  // {origin?} -> {link}: the unlocked vault's hand-off link (its Key DID, salt, name and sync flag; no
  // key material), with which another device opens an older password vault from its password.
  addCoreCommand(table, "sync.buildReplicaHandoffLink", [engine](Call& call) -> Json {
    const std::string origin = linkOriginArg(call);
    const std::string vaultId = unlockedVaultOrThrow(*engine);
    return Json{{"link", core::sync::buildReplicaHandoffDeepLink(engine->vaultIndex(), engine->vaultMeta(), vaultId,
                                                                 origin, core::events::nowMs())}};
  });
  // The vault's rows as a signed batch (Base64 of the container): every row, or with
  // `sinceWatermark` the rows changed after it and the pending deletions; attachment frames inside.
  addCoreCommand(table, "sync.exportReplicaBatch", [engine](Call& call) -> Json {
    const auto since = take(call.args().optionalU64("sinceWatermark"));
    const std::string vaultId = unlockedVaultOrThrow(*engine);
    const core::sync::SyncServices& services = engine->syncServices();
    core::sync::BuildOptions options;
    options.sinceWatermark = static_cast<int64_t>(since.value_or(0));
    const auto batch = core::sync::buildReplicaBatch(services, vaultId, options);
    const auto frames = core::sync::collectAttachmentChunksForSync(engine->blobs(), vaultId, batch.attachments);
    const Bytes signedBytes =
        core::sync::signReplicaBatch(services, vaultId, core::sync::encodeReplicaBatch(batch, &frames));
    return {{"batch", util::base64Encode(signedBytes)},
            {"watermark", batch.watermark},
            {"hasChanges", core::sync::replicaBatchHasChanges(batch)}};
  });
  // Merges a signed batch of this vault (Base64 of the container) from `source` "sync" (another
  // device) or "import" (a backup): verified before it is read, merged as this vault's writer, then
  // the screens hear what it noticed.
  addCoreCommand(table, "sync.mergeReplicaBatch", [engine](Call& call) -> Json {
    const std::string text = take(call.args().text("batch"));
    const std::string source = take(call.args().optionalText("source")).value_or("sync");
    if (source != "sync" && source != "import")
      throw core::Error("invalid_merge_source", "Unknown merge source \"" + source + "\".");
    const std::string vaultId = unlockedVaultOrThrow(*engine);
    Bytes signedBytes;
    try {
      signedBytes = util::base64Decode(text);
    } catch (const std::exception&) {
      throw core::Error("backup_invalid", "The batch is not Base64 text.");
    }
    const core::sync::SyncServices& services = engine->syncServices();
    const auto batch = core::sync::openSignedReplicaBatch(services, vaultId, signedBytes);
    core::sync::MergeOptions options;
    options.mergeSource = source;
    const auto result = core::sync::mergeReplicaBatch(services, vaultId, batch, options);
    // The engine's registry reads the templates the merge may have written.
    if (!batch.categoryTemplates.empty() || !batch.templateDisplayPresets.empty()) engine->templates().reload(vaultId);
    tellMergeCompleted(*engine, services, vaultId, result.mergeNoticeCounts, source);
    return {{"upsertedItems", result.upsertedItems},
            {"deletedItems", result.deletedItems},
            {"mergeNoticeCounts", result.mergeNoticeCounts.toJson()}};
  });
  // Answers whether an active notice was dismissed.
  addCoreCommand(table, "sync.dismissMergeNotice", [engine](Call& call) -> Json {
    const std::string itemId = take(call.args().text("itemId"));
    const std::string vaultId = unlockedVaultOrThrow(*engine);
    engine->writer().assertWritable(vaultId);
    return core::sync::dismissMergeNotice(engine->sqlClient().openVaultDb(vaultId), itemId, core::events::nowMs());
  });
  registerLanSyncCommands(table, engine);
  registerCloudSyncCommands(table, engine);
  registerP2pSyncCommands(table, engine);
}

}  // namespace obx::app
