// Vault backups for the page (the tray's export and the backup settings): the export hands the
// signed file to the host's save dialog (the bytes never cross the bridge); the import reads a
// file the user chose in the open dialog by its path, or bytes the page read from a file input.
// Both work on the unlocked vault only.
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/sync/backups.h"
#include "core/util/encoding.h"
#include "core/util/error_codes.h"
#include "host/platform_commands.h"
#include "platform/application.h"
#include "platform/save_dialog.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;

// The save dialog with the backup file type; a dialog that cannot be shown fails the export.
core::sync::BackupSaver dialogSaver(platform::Application& app) {
  return [&app](const std::string& fileName, const Bytes& bytes) {
    if (!app.state().has<platform::SaveDialogSlot>()) throw core::Error("save_dialog_unavailable", platform::kNoSaveDialog);
    auto dialog = app.state<platform::SaveDialogSlot>().current();
    platform::SaveDialogRequest request{fileName, platform::SaveFilter{host::kVaultBackupFilterName,
                                                                       {host::kVaultBackupExtension}}};
    auto chosen = dialog->choose(request);
    if (!chosen) throw core::Error("save_dialog_unavailable", chosen.error());
    if (!chosen.value()) return core::sync::BackupSaveOutcome{core::sync::BackupSaveOutcome::Kind::Cancelled, {}};
    const std::string path = *chosen.value();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw core::Error("backup_write_failed", "Could not write the backup file.");
    return core::sync::BackupSaveOutcome{core::sync::BackupSaveOutcome::Kind::Saved, path};
  };
}

}  // namespace

void registerBackupsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // {snapshotKind?: "full" | "delta", handOff?: "download" | "save-as"}
  table.core("backups.exportVaultBackup", [engine](Call& call) -> Result<Json> {
    auto args = call.args();
    auto kind = args.optionalText("snapshotKind");
    if (!kind) return fail(kind.error());
    if (kind.value() && *kind.value() != "full" && *kind.value() != "delta") {
      return fail("invalid args `snapshotKind`: expected \"full\" or \"delta\"");
    }
    auto handOff = args.optionalText("handOff");
    if (!handOff) return fail(handOff.error());
    if (handOff.value() && *handOff.value() != "download" && *handOff.value() != "save-as") {
      return fail("invalid args `handOff`: expected \"download\" or \"save-as\"");
    }
    core::session::VaultSession& session = engine->sessionParts().session();
    session.touchActivity();
    if (!session.vaultIsUnlocked() || !session.getActiveVaultId()) return Json{{"status", "no_vault"}};
    const std::string vaultId = *session.getActiveVaultId();
    const auto snapshot = kind.value() && *kind.value() == "delta" ? core::codec::SnapshotKind::Delta
                                                                   : core::codec::SnapshotKind::Full;
    core::sync::BackupExportContext context{engine->syncServices(), &engine->deviceKv(), "host",
                                            [engine](const std::string& id) { engine->rescheduleBackupReminder(id); }};
    // The screens follow the build ("items", then "attachments") while it runs.
    platform::Application& app = call.app;
    const auto progress = [&app, &vaultId](const core::sync::BackupProgress& step) {
      app.emitTo("main", std::string(kBackupExportProgressEvent),
                 Json{{"vaultId", vaultId}, {"phase", step.phase}, {"done", step.done}, {"total", step.total}});
    };
    try {
      return core::sync::exportVaultBackup(context, vaultId, snapshot, dialogSaver(call.app), progress);
    } catch (const std::exception& e) {
      // Nothing was recorded; the page shows the failure's text.
      const std::string message = e.what();
      return Json{{"status", "error"}, {"message", message.empty() ? "Export failed" : message}};
    }
  });
  // {path} of a file chosen in the open dialog, or {fileName, dataBase64}: {ok, fileName} or
  // {ok: false, messageKey, rawMessage?}.
  table.core("backups.importBackupFile", [engine](Call& call) -> Result<Json> {
    core::session::VaultSession& session = engine->sessionParts().session();
    session.touchActivity();
    if (!session.vaultIsUnlocked() || !session.getActiveVaultId())
      return fail("vault_locked", "Unlock the vault before importing a backup.");
    const std::string vaultId = *session.getActiveVaultId();
    auto args = call.args();
    auto path = args.optionalText("path");
    if (!path) return fail(path.error());
    Bytes bytes;
    std::string fileName;
    if (path.value()) {
      if (!engine->isPickedFile(*path.value()))
        return fail("file_not_picked", "Only a file chosen in the open dialog can be imported.");
      std::ifstream in(*path.value(), std::ios::binary);
      if (!in) return fail("file_unreadable", "Could not read the chosen file.");
      bytes.assign(std::istreambuf_iterator<char>(in), {});
      fileName = std::filesystem::path(*path.value()).filename().string();
    } else {
      auto name = args.text("fileName");
      if (!name) return fail(name.error());
      auto data = args.text("dataBase64");
      if (!data) return fail(data.error());
      try {
        bytes = util::base64Decode(data.value());
      } catch (const std::exception&) {
        return fail("invalid_backup_data", "The file's data is not Base64.");
      }
      fileName = name.value();
    }
    MergeNoticesForScreens screens(*engine, vaultId, "import");
    core::sync::BackupImportUi ui;
    ui.mergeNotices = screens.ui();
    ui.reloadVault = [engine](const std::string& id) {
      engine->vaultIndex().refreshLocalVaultList();
      engine->activeVaultStore().openActiveVault(id);
    };
    auto hold = session.holdActivity();
    Json answer = core::sync::importBackupFileIntoVault(engine->syncServices(), vaultId, bytes, fileName, ui);
    screens.publish();
    return answer;
  });
}

}  // namespace obx::app
