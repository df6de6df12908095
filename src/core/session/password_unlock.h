// Unlocking a vault with its master password, the whole of it: the input checks, opening the key
// (a threshold vault through its password share and this device's share; an older password vault
// through its password), the session, the announcement, and on a wrong password the
// "unlock_failed" entry in that vault's security log. Failures carry the interface's texts:
// "Master password is required.", "Incorrect master password." and the other entry texts.
//
// Before the master password, the entered text is tried as the vault's duress PIN (when configured
// and its feature is on): it opens the decoy vault instead, or, without a decoy, fails with
// `entry.unlock.emptyVault`; the real vault is neither opened nor written.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/events/activity_log.h"
#include "core/keys/services.h"
#include "core/session/device_share.h"
#include "core/session/duress.h"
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
  // The duress PIN, honoured only while the vault's "duressPin" feature is on (decided from the
  // locked vault's own toggles and this device's). Both null: no duress check.
  DuressPin* duress = nullptr;
  std::function<bool(const std::string& vaultId, const nlohmann::json& meta)> duressFeatureEnabled;
};

// The error a user sees for a failure to open the key: a wrong password (or a key that does not
// decrypt) and a missing recovery share become their catalogue errors; nothing for any other failure,
// which passes unchanged. Decided by the failure's code alone.
std::optional<Error> unlockFailureForUser(const Error& failure);

PasswordUnlocked unlockWithMasterPassword(PasswordUnlockServices& services, VaultSession& session,
                                          const std::string& vaultId, const std::string& masterPassword);

}  // namespace obx::core::session
