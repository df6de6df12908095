/*
 * Builds the table that connects command names to handlers for open intents, device secrets,
 * saving, screen capture and storage usage, and passes it to two helpers that add further entries.
 * A handler reads its arguments in turn, returns the first error, and only then hands the values
 * to the function that does the work. The handlers capture nothing: they fetch shared state and
 * the identifier from the call, so the table can be built before an application exists.
 */
#include "host/dispatcher.h"

#include "host/device_secrets.h"
#include "host/lan_sync/lan_sync.h"
#include "host/open_intents.h"
#include "host/sql_tx.h"
#include "host/platform_commands.h"
#include "platform/application.h"
#include "platform/save_dialog.h"

namespace obx::host {

using platform::Call;
using platform::Json;

namespace {

// Builds a new DeviceSecrets for one call from the registered SecretStore, the application
// identifier and the data directory derived from it, so the four secret commands work on the same
// store and directory.
DeviceSecrets deviceSecrets(Call& call) {
  const std::string& identifier = call.app.context().identifier;
  return DeviceSecrets(call.app.state<SecretStore>(), identifier, platform::appDataDir(identifier));
}

Result<Json> saveWithFilter(Call& call, const std::string& filterName, const std::vector<std::string>& extensions) {
  auto args = call.args();
  auto defaultName = args.text("defaultName");
  if (!defaultName) return fail(defaultName.error());
  auto contents = args.text("contents");
  if (!contents) return fail(contents.error());
  // Fetched only after both arguments have been read, so a bad argument returns before any dialog
  // is involved.
  auto dialog = call.app.state<platform::SaveDialogSlot>().current();
  return saveBytesFile(*dialog, defaultName.value(), filterName, extensions, contents.value());
}

}  // namespace

platform::CommandTable ownCommands() {
  platform::CommandTable table;
  table.sync("drain_pending_open_intents", [](Call& call) -> Result<Json> {
    return drainPendingOpenIntents(call.app.state<OpenIntentQueue>());
  });
  table.sync("read_open_intent_file", [](Call& call) -> Result<Json> {
    auto path = call.args().text("path");
    if (!path) return fail(path.error());
    auto contents = readOpenIntentFile(call.app.state<OpenIntentQueue>(), path.value());
    if (!contents) return fail(contents.error());
    return Json(std::move(contents).value());
  });
  // Both helpers write into this same table, so their names share one namespace with the ones
  // registered here.
  addSqlTxCommands(table);
  lan_sync::addLanSyncCommands(table);

  table.sync("silent_device_secret_get", [](Call& call) -> Result<Json> {
    auto args = call.args();
    auto kind = args.text("kind");
    if (!kind) return fail(kind.error());
    auto vaultId = args.text("vaultId");
    if (!vaultId) return fail(vaultId.error());
    return deviceSecrets(call).get(kind.value(), vaultId.value());
  });
  table.sync("silent_device_secret_set", [](Call& call) -> Result<Json> {
    auto args = call.args();
    auto kind = args.text("kind");
    if (!kind) return fail(kind.error());
    auto vaultId = args.text("vaultId");
    if (!vaultId) return fail(vaultId.error());
    // The secret is passed on as the text received; nothing in this handler decodes it.
    auto secretB64 = args.text("secretB64");
    if (!secretB64) return fail(secretB64.error());
    return deviceSecrets(call).set(kind.value(), vaultId.value(), secretB64.value());
  });
  table.sync("silent_device_secret_delete", [](Call& call) -> Result<Json> {
    auto args = call.args();
    auto kind = args.text("kind");
    if (!kind) return fail(kind.error());
    auto vaultId = args.text("vaultId");
    if (!vaultId) return fail(vaultId.error());
    return deviceSecrets(call).remove(kind.value(), vaultId.value());
  });
  table.sync("silent_device_secret_delete_all",
             [](Call& call) -> Result<Json> { return deviceSecrets(call).removeAll(); });

  table.sync("set_screen_capture_protection", [](Call& call) -> Result<Json> {
    auto enabled = call.args().boolean("enabled");
    if (!enabled) return fail(enabled.error());
    return setScreenCaptureProtection(call.app.hasWindow("main"), enabled.value());
  });
  table.sync("save_bytes_file", [](Call& call) -> Result<Json> {
    auto args = call.args();
    // Read in the order of the command's arguments so the first bad one is the one reported.
    auto defaultName = args.text("defaultName");
    // saveWithFilter reads this value again; here only its error counts. A call lacking both
    // `defaultName` and `filterName` is therefore answered about `defaultName`.
    if (!defaultName) return fail(defaultName.error());
    auto filterName = args.text("filterName");
    if (!filterName) return fail(filterName.error());
    auto extensions = args.textList("extensions");
    if (!extensions) return fail(extensions.error());
    return saveWithFilter(call, filterName.value(), extensions.value());
  });
  table.sync("save_vault_backup", [](Call& call) -> Result<Json> {
    // The filter is fixed, so `defaultName` and `contents` are the only arguments read.
    return saveWithFilter(call, kVaultBackupFilterName, {kVaultBackupExtension});
  });
  table.sync("get_host_storage_usage", [](Call& call) -> Result<Json> {
    return hostStorageUsage(platform::appDataDir(call.app.context().identifier));
  });
  return table;
}

}  // namespace obx::host
