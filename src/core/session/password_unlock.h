// Unlocking a vault with its master password, the whole of it: the input checks, opening the key
// (a threshold vault through its password share and this device's share; an older password vault
// through its password), the session, the announcement, and on a wrong password the
// "unlock_failed" entry in that vault's security log. Failures carry the interface's texts:
// "Master password is required.", "Incorrect master password." and the other entry texts.
#pragma once

#include <optional>
#include <string>

#include "core/events/activity_log.h"
#include "core/keys/services.h"
#include "core/session/device_share.h"
#include "core/session/vault_session.h"
#include "core/util/error.h"
#include "core/vaults/local_vault_index.h"

namespace obx::core::session {

struct PasswordUnlocked {
  std::string vaultId;
  std::string displayName;
  std::string role;  // "writer" or "follower"
};

struct PasswordUnlockServices {
  keys::KeyServices& keys;
  vaults::LocalVaultIndex& index;
  DeviceShareBindings& deviceShare;
  events::SecurityActivityLog* securityLog = nullptr;
};

// The error a user sees for a failure to open the key: a wrong password (or a key that does not
// decrypt) and a missing recovery share become their catalogue errors; nothing for any other failure,
// which passes unchanged. Decided by the failure's code alone.
std::optional<Error> unlockFailureForUser(const Error& failure);

PasswordUnlocked unlockWithMasterPassword(PasswordUnlockServices& services, VaultSession& session,
                                          const std::string& vaultId, const std::string& masterPassword);

}  // namespace obx::core::session
