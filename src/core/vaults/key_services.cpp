/*
 * Forwards the key operations' metadata, event and index calls to this folder's stores and the
 * event bus. The adapters keep no state of their own, so a change made through them goes directly
 * to the store behind them.
 */
#include "core/vaults/key_services.h"

#include "core/events/emitters.h"

namespace obx::core::vaults {

// The bus comes from the index, so key events go out on the same bus the index uses.
VaultKeyServices::VaultKeyServices(VaultMetaStore& meta, LocalVaultIndex& index, std::function<std::int64_t()> nowMs)
    : meta_(meta), events_(index.bus()), index_(index), now_(std::move(nowMs)) {}

std::optional<nlohmann::json> VaultKeyServices::Meta::getVaultMeta(const std::string& vaultId) {
  return store_.getVaultMeta(vaultId);
}

void VaultKeyServices::Meta::updateVaultMeta(const std::string& vaultId, const nlohmann::json& patch) {
  store_.updateVaultMeta(vaultId, patch);
}

void VaultKeyServices::Events::vaultPasswordVerifierSet(const std::string& vaultId,
                                                        const std::string& verifierCiphertext,
                                                        const std::string& verifierIv) {
  events::emitVaultPasswordVerifierSet(bus_, vaultId, verifierCiphertext, verifierIv);
}

void VaultKeyServices::Events::vaultKeyDidMaterialUpdated(const nlohmann::json& payload) {
  // A payload without a "vaultId" is still emitted, under an empty id.
  events::emitVaultKeyDidMaterialUpdated(bus_, payload.value("vaultId", std::string()), payload);
}

std::optional<std::string> VaultKeyServices::Index::keyDid(const std::string& vaultId) {
  auto entry = index_.getLocalVaultIndexEntry(vaultId);
  // A vault the index does not list gives an empty optional, not an error.
  if (!entry) return std::nullopt;
  return entry->keyDid;
}

void VaultKeyServices::Index::setLocalVaultIndexKeyDid(const std::string& vaultId, const std::string& keyDid) {
  index_.setLocalVaultIndexKeyDid(vaultId, keyDid);
}

}  // namespace obx::core::vaults
