// Removing one vault from this device on the strength of its master password, and the proof of a
// master password that opens no session.
//
// The removal opens the vault's database, reads its metadata and proves the password before
// anything is deleted; a wrong password keeps the vault. Only storage that no retry will ever read
// (an outdated, too new or foreign database) is removed without the proof, since nothing could
// check a password against it. A failure that may pass (a time-out, a database file that could not
// be opened this time, a busy database) keeps the vault and reaches the caller with its code and
// the text the screens show for it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/keys/services.h"
#include "core/vaults/local_vault_index.h"
#include "core/vaults/vault_deletion.h"

namespace obx::core::session {

// Threshold vaults by their verifier; older password vaults by opening the key the way their
// unlock does, with the verifier of the operational key accepted. Writes nothing to a threshold
// vault. Throws the catalogue error `common.auth.incorrectPassword` (code incorrect_password) for
// a wrong or empty password.
void proveVaultMasterPassword(keys::KeyServices& keys, const std::string& vaultId, std::string_view password,
                              const nlohmann::json& meta);

struct VaultRemovalServices {
  keys::KeyServices& keys;
  vaults::LocalVaultIndex& index;
  vaults::LocalVaultDeletion& deletion;
  // Opens the vault's database as the open one (the schema check runs there).
  std::function<void(const std::string& vaultId)> openVaultDatabase;
};

// Errors: `common.auth.masterPasswordRequired` for an empty password, `entry.error.noLocalVault`
// for a vault not on this device (nothing is opened or created for it), `entry.error.metadataMissing`,
// the incorrect-password error, and storage failures as above.
vaults::DeleteLocalVaultResult deleteLocalVaultWithMasterPassword(VaultRemovalServices& services,
                                                                  const std::string& vaultId,
                                                                  std::string_view masterPassword);

}  // namespace obx::core::session
