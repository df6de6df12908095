// The engine's commands for the UI. Each feature registers its "<feature>.<function>" commands in
// its own file, <feature>_commands.cpp (the function part is the core function's name), and is
// listed once in commands.cpp. Every command runs on the core strand, reads its arguments through
// platform::Args (whose texts are the bridge's argument errors) and answers JSON; a core failure
// is answered as {code, message}.
//
// The commands of a feature that the page calls are granted to window "main" through one permission
// entry "allow-<feature>", which the host merges into its grants (host::resolveGrants).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine.h"
#include "core/sync/merge_notices.h"
#include "core/util/error.h"
#include "host/capabilities.h"
#include "platform/command.h"

namespace obx::app {

// The value of an argument read (or of a core call) for a command; a failure without a code of its
// own answers as "invalid_args".
template <typename T>
T argValue(Result<T> result) {
  if (!result) throw core::Error(result.errorCode().empty() ? "invalid_args" : result.errorCode(), result.error());
  return std::move(result.value());
}

// The unlocked vault's id; "Vault is locked." (code vault_locked) when none is.
std::string requireUnlockedVault(Engine& engine);
// Whether this engine may write the vault now (it holds the writer role).
bool vaultWritable(Engine& engine, const std::string& vaultId);

// What a merge noticed, gathered for the screens (kMergeNoticesEvent): the vault's active notices and,
// by the merge's source, the import summary or the sync toast. Hand `ui()` to the merge, then
// `publish()`; nothing is told when the merge noticed nothing.
class MergeNoticesForScreens {
 public:
  MergeNoticesForScreens(const Engine& engine, const std::string& vaultId, const std::string& source);
  core::sync::MergeNoticeUi ui();
  void publish() const;

 private:
  const Engine& engine_;
  nlohmann::json payload_;
};

void registerAppCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);

// One entry per feature the page calls, listing the commands of it that the page calls.
std::vector<host::PermissionEntry> appPermissionEntries();

// Of a comma-separated list, the names that are registered engine commands ("<feature>.<function>");
// anything else (host commands, host services, unknown names) is dropped. For test harnesses that
// drive commands the page does not call yet.
std::vector<std::string> testOnlyEngineGrants(std::string_view list);

// The features' registrations (one per <feature>_commands.cpp).
void registerVaultsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerI18nCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerSessionCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerFeaturesCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerDeviceCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerBackupsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerAssetsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerDraftsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerTemplatesCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerTagsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerQuickAccessCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerContactsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerLinksCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerAttachmentsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerOtpCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerUserTemplatesCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerCsvImportCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerExpiryCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerHealthCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerDuplicatesCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerActivityCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerMicroAppsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerSharingCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
// Links and the share relay's outbox (share_relay_commands.cpp), registered with the sharing commands.
void registerShareRelayCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
// The share sheet's plans and creations (item_share_commands.cpp), registered with the share relay commands.
void registerItemShareCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerSyncCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
// Hosting and joining over the local network (lan_sync_commands.cpp), registered with the sync commands.
void registerLanSyncCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
// Cloud sync and its runtime (cloud_sync_commands.cpp), registered with the sync commands.
void registerCloudSyncCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerP2pSyncCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerInboxCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerLegacyCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
// The legacy heartbeat after each unlock in which this engine writes the vault (needs the program's
// strand for its relay work).
void startLegacyHeartbeats(std::shared_ptr<Engine> engine, platform::Application& app);
void registerProgramsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerFeedsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerProfileCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
// Opening, accepting and declining inbox messages, and hand-offs to the device's other vaults.
void registerInboxActionCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerSupportCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerDevCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerPresentationCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerOnboardingCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);
void registerNearbyCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine);

}  // namespace obx::app
