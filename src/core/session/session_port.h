// The vault session as the vault folder's operations see it (default vault provisioning and
// opening, vault deletion): a passwordless unlock hands the vault to the session and announces it.
#pragma once

#include "core/session/vault_session.h"
#include "core/vaults/unlock_ports.h"

namespace obx::core::session {

class SessionPort : public vaults::VaultSessionPort {
 public:
  explicit SessionPort(VaultSession& session) : session_(session) {}
  std::optional<std::string> getActiveVaultId() override { return session_.getActiveVaultId(); }
  // Always "ok" here: one engine serves every window, so no other holder can block the role.
  std::string unlockWithoutPassword(vaults::UnlockedVault vault, std::string_view method) override;
  void lockVault(std::string_view reason) override { session_.lockVault(reason); }

 private:
  VaultSession& session_;
};

}  // namespace obx::core::session
