/*
 * Hands a vault opened without a password to the session, moving its keys over and passing on the
 * unlock method.
 */
#include "core/session/session_port.h"

namespace obx::core::session {

std::string SessionPort::unlockWithoutPassword(vaults::UnlockedVault vault, std::string_view method) {
  SessionUnlock unlock;
  unlock.vaultKey = std::move(vault.vaultKey);
  unlock.vaultId = vault.vaultId;
  unlock.displayName = vault.displayName;
  // This view reads the by-value parameter, which outlives the call below.
  if (!vault.vaultKeyMaterial.empty()) unlock.vaultKeyMaterial = vault.vaultKeyMaterial.view();
  unlock.signingKeys = std::move(vault.didKeys);
  unlock.unlockedWithBiometric = true;
  session_.openSession(std::move(unlock), method);
  return "ok";
}

}  // namespace obx::core::session
