#include "core/vaults/vault_deletion.h"

#include "core/data/app_data_layout.h"
#include "core/events/emitters.h"
#include "core/util/error.h"

namespace obx::core::vaults {

namespace {

template <typename F>
void ignoringFailure(F&& step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

}  // namespace

LocalVaultDeletion::LocalVaultDeletion(Services services) : s_(std::move(services)) {}

DeleteLocalVaultResult LocalVaultDeletion::deleteLocalVault(const std::string& vaultId,
                                                            const DeleteLocalVaultOptions& options) {
  data::assertSafeVaultId(vaultId);
  DeleteLocalVaultResult result;
  ignoringFailure([&] { result.wasActive = s_.session.getActiveVaultId() == vaultId; });
  s_.storage.releaseActiveVaultSql();
  // The session goes first: nothing of the vault may stay unlocked while its files disappear.
  if (result.wasActive) ignoringFailure([&] { s_.session.lockVault("user"); });

  const Json now = s_.nowMs();
  ignoringFailure([&] { events::emitVaultDeleted(s_.index.bus(), vaultId, now); });
  ignoringFailure([&] { events::emitLocalVaultIndexEntryRemoved(s_.index.bus(), vaultId, now); });

  if (s_.clearShareDevBindings) ignoringFailure([&] { s_.clearShareDevBindings(vaultId); });
  ignoringFailure([&] { s_.storage.getBlobStore()->deleteBlobDatabase(vaultId); });
  ignoringFailure([&] { s_.storage.getVaultSqlClient()->deleteVaultDatabase(vaultId); });
  s_.defaultVaults.forgetDefaultVaultDeviceSecret(vaultId);
  ignoringFailure([&] { removeDeviceKvKeysForVault(vaultId); });
  ignoringFailure([&] { s_.index.removeLocalVaultIndex(vaultId); });

  ignoringFailure([&] {
    s_.index.removeLocalVaultIndex(vaultId);
    s_.index.refreshLocalVaultList(true);
  });

  if (options.skipEmptyDeviceFollowUp) return result;
  std::size_t remaining = 0;
  ignoringFailure([&] { remaining = s_.index.listLocalVaultIndex().size(); });
  if (remaining == 0) ignoringFailure([&] { result.reprovisioned = s_.defaultVaults.ensureDefaultVaultProvision("/"); });
  return result;
}

void LocalVaultDeletion::removeDeviceKvKeysForVault(const std::string& vaultId) {
  if (s_.deviceKv) {
    s_.deviceKv->removeKeysForVault(vaultId);
    return;
  }
  auto store = s_.storage.getDeviceKvStore();
  for (const auto& [key, value] : store->entries())
    if (key.find(vaultId) != std::string::npos) store->remove(key);
}

Json LocalVaultDeletion::getLocalDeleteWarningFlags(const std::string& vaultId) {
  try {
    const auto entries = s_.index.listLocalVaultIndex();
    const bool willReprovisionDefault = entries.size() == 1 && entries.front().id == vaultId;
    std::optional<VaultMeta> meta;
    try {
      meta = s_.meta.getVaultMeta(vaultId);
    } catch (const std::exception&) {
    }
    if (!meta) return Json{{"willReprovisionDefault", willReprovisionDefault}};
    return Json{{"syncEnabled", meta->value("syncEnabled", false) == true},
                {"cloudRegistered", meta->contains("cloudRegisteredAt") && !(*meta)["cloudRegisteredAt"].is_null()},
                {"willReprovisionDefault", willReprovisionDefault}};
  } catch (const std::exception&) {
    return Json::object();
  }
}

void LocalVaultDeletion::clearLocalVaultInstallStorage() {
  s_.storage.releaseActiveVaultSql();
  ignoringFailure([&] { s_.session.lockVault("user"); });
  // The lock may have written to the vault (its security log) and so opened it again.
  s_.storage.releaseActiveVaultSql();
  // The secrets are found through their index file, which lives in the folder removed below.
  ignoringFailure([&] { s_.secrets.removeAll(); });
  s_.index.purgeForInstallWipe();
  ignoringFailure([&] { s_.storage.getDeviceKvStore()->purgeForInstallWipe(); });
  if (s_.deviceKv) ignoringFailure([&] { s_.deviceKv->reset(); });
  ignoringFailure([&] { s_.index.clearLocalVaultListState(); });
  s_.storage.layout().removeHostAppDataRoot();
  ignoringFailure([&] { s_.index.refreshLocalVaultList(true); });
}

}  // namespace obx::core::vaults
