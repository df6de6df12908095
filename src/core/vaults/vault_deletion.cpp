/*
 * Removes vaults from this device and settles what an interrupted deletion or creation left
 * behind. A single deletion and the start-up recovery both end in removeVaultStorage, whose order
 * (mark, files, secrets, preferences, index entry) lets a later start repeat the work from the
 * mark. Recovery sends each pending entry either there or to takeBackUnfinishedCreation. The
 * install wipe marks the listed vaults and then removes whole trees and stores instead of going
 * vault by vault. Steps wrapped in ignoringFailure may fail without stopping the ones after them.
 */
#include "core/vaults/vault_deletion.h"

#include <algorithm>

#include "core/data/app_data_layout.h"
#include "core/events/emitters.h"
#include "core/util/error.h"

namespace obx::core::vaults {

namespace {

// The catch-all lets the noexcept methods below call services that throw; an exception escaping
// one of them would end the program. A variable the step would have assigned keeps its earlier
// value, so callers choose the starting value as the answer for failure.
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
  // Checked outside ignoringFailure and before any other step, so a refused id throws while
  // nothing has been touched.
  data::assertSafeVaultId(vaultId);
  DeleteLocalVaultResult result;
  // If the session cannot answer, wasActive stays false and the lock below is skipped.
  ignoringFailure([&] { result.wasActive = s_.session.getActiveVaultId() == vaultId; });
  s_.storage.releaseActiveVaultSql();
  // The session goes first: nothing of the vault may stay unlocked while its files disappear.
  if (result.wasActive) ignoringFailure([&] { s_.session.lockVault("user"); });

  const Json now = s_.nowMs();
  ignoringFailure([&] { events::emitVaultDeleted(s_.index.bus(), vaultId, now); });
  ignoringFailure([&] { events::emitLocalVaultIndexEntryRemoved(s_.index.bus(), vaultId, now); });

  // The secrets' key ids are read while the database still names them, and kept in the mark.
  const std::vector<std::string> keyIds = secretKeyIdsOf(vaultId);
  // Asking for the key ids can open the database again, so it is released once more before its
  // file is deleted.
  s_.storage.releaseActiveVaultSql();
  removeVaultStorage(vaultId, keyIds);
  ignoringFailure([&] { s_.index.refreshLocalVaultList(true); });

  if (options.skipEmptyDeviceFollowUp) return result;
  // Zero is also what remains when listing throws, so a failed listing still leads to an attempt
  // to provision a default vault.
  std::size_t remaining = 0;
  ignoringFailure([&] { remaining = s_.index.listLocalVaultIndex().size(); });
  if (remaining == 0) ignoringFailure([&] { result.reprovisioned = s_.defaultVaults.ensureDefaultVaultProvision("/"); });
  return result;
}

std::vector<std::string> LocalVaultDeletion::secretKeyIdsOf(const std::string& vaultId) noexcept {
  try {
    if (s_.deviceSecretKeyIds) return s_.deviceSecretKeyIds(vaultId);
  } catch (...) {
  }
  return {};
}

void LocalVaultDeletion::removeVaultStorage(const std::string& vaultId,
                                            const std::vector<std::string>& secretKeyIds) noexcept {
  // The mark carries the key ids because the database that names them is deleted two steps later;
  // a repeated run can then still find the secrets.
  ignoringFailure([&] { s_.index.markVaultDeletion(vaultId, secretKeyIds); });
  ignoringFailure([&] { s_.storage.getBlobStore()->deleteBlobDatabase(vaultId); });
  ignoringFailure([&] { s_.storage.getVaultSqlClient()->deleteVaultDatabase(vaultId); });
  for (const auto& keyId : secretKeyIds) ignoringFailure([&] { s_.secrets.remove(kShareDevSecretKind, keyId); });
  s_.defaultVaults.forgetDefaultVaultDeviceSecret(vaultId);
  ignoringFailure([&] { removeDeviceKvKeysForVault(vaultId); });
  // The entry goes last: until then its mark is what finishInterruptedVaultOperations looks for.
  ignoringFailure([&] { s_.index.removeLocalVaultIndex(vaultId); });
}

void LocalVaultDeletion::takeBackUnfinishedCreation(const std::string& vaultId) noexcept {
  // Starting as true means that a failed settle removes nothing; only a clear false from the index
  // leads on to the removal.
  bool whole = true;
  ignoringFailure([&] { whole = s_.index.settleInterruptedCreation(vaultId); });
  if (whole) return;
  // Secrets before the mark: a stop in between finds the mark again at the next start.
  for (const auto& keyId : secretKeyIdsOf(vaultId)) ignoringFailure([&] { s_.secrets.remove(kShareDevSecretKind, keyId); });
  s_.defaultVaults.forgetDefaultVaultDeviceSecret(vaultId);
  s_.index.abandonVaultCreation(vaultId);
}

int LocalVaultDeletion::finishInterruptedVaultOperations() noexcept {
  int settled = 0;
  std::vector<LocalVaultIndexEntry> pending;
  ignoringFailure([&] { pending = s_.index.listPendingVaultOperations(); });
  for (const auto& entry : pending) {
    if (entry.pendingOperation == kPendingDelete) {
      std::vector<std::string> keyIds = entry.pendingSecretKeyIds;
      // Joins the marked ids with those the database still names, without repeats: marked {a, b}
      // and found {b, c} give {a, b, c}.
      for (auto& keyId : secretKeyIdsOf(entry.id))
        if (std::find(keyIds.begin(), keyIds.end(), keyId) == keyIds.end()) keyIds.push_back(std::move(keyId));
      removeVaultStorage(entry.id, keyIds);
    } else {
      takeBackUnfinishedCreation(entry.id);
    }
    ++settled;
  }
  // Temporary databases whose mark never reached the index file.
  std::vector<std::string> staged;
  // Listed after the loop above, so a staged database that the loop already removed is not counted
  // twice.
  ignoringFailure([&] { staged = s_.storage.getVaultSqlClient()->listStagedVaultDbIds(); });
  for (const auto& id : staged) {
    takeBackUnfinishedCreation(id);
    ++settled;
  }
  s_.storage.releaseActiveVaultSql();
  if (settled > 0) ignoringFailure([&] { s_.index.refreshLocalVaultList(true); });
  return settled;
}

void LocalVaultDeletion::removeDeviceKvKeysForVault(const std::string& vaultId) {
  if (s_.deviceKv) {
    s_.deviceKv->removeKeysForVault(vaultId);
    return;
  }
  // Without the in-memory copy, keys are matched by containing the id: "backup-path:v1work" goes
  // with the vault v1work, "obx-lock-on-hide" stays.
  auto store = s_.storage.getDeviceKvStore();
  for (const auto& [key, value] : store->entries())
    if (key.find(vaultId) != std::string::npos) store->remove(key);
}

Json LocalVaultDeletion::getLocalDeleteWarningFlags(const std::string& vaultId) {
  try {
    const auto entries = s_.index.listLocalVaultIndex();
    // True only when this vault is the single listed one: entries {v1work} asked about v1work give
    // true, a second entry makes it false.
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
  // Every vault is marked before anything goes, so that a stop part-way is finished at the next
  // start; the vault files go before the secrets that open them.
  std::vector<LocalVaultIndexEntry> entries;
  ignoringFailure([&] { entries = s_.index.listLocalVaultIndex(); });
  for (const auto& entry : entries) {
    const auto keyIds = secretKeyIdsOf(entry.id);
    ignoringFailure([&] { s_.index.markVaultDeletion(entry.id, keyIds); });
  }
  s_.storage.releaseActiveVaultSql();
  ignoringFailure([&] { s_.storage.layout().removeHostVaultsAppDataTree(); });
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
