// The vault backup export for the page (tray action and backup settings).
//
// The backup container is not built by this program yet. The export therefore answers honestly: no
// active vault gives {status: "no_vault"}; otherwise a coded error (`backup_export_unavailable`),
// never a placeholder file, so the page shows its export failure.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/util/error_codes.h"

namespace obx::app {

void registerBackupsCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  // {snapshotKind?: "full" | "delta", handOff?: "download" | "save-as"}
  table.core("backups.exportVaultBackup", [engine](platform::Call& call) -> Result<platform::Json> {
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
    if (!session.vaultIsUnlocked() || !session.getActiveVaultId()) return platform::Json{{"status", "no_vault"}};
    return fail(codes::kBackupExportUnavailable, "Vault backups cannot be exported in this version.");
  });
}

}  // namespace obx::app
