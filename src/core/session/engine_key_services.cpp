#include "core/session/engine_key_services.h"

#include "core/events/emitters.h"

namespace obx::core::session {

std::optional<std::string> IndexForKeys::keyDid(const std::string& vaultId) {
  auto entry = index_.getLocalVaultIndexEntry(vaultId);
  if (!entry) return std::nullopt;
  return entry->keyDid;
}

void BusKeyEvents::vaultPasswordVerifierSet(const std::string& vaultId, const std::string& verifierCiphertext,
                                            const std::string& verifierIv) {
  events::emitVaultPasswordVerifierSet(vaultId, verifierCiphertext, verifierIv);
}

void BusKeyEvents::vaultKeyDidMaterialUpdated(const nlohmann::json& payload) {
  nlohmann::json material = payload;
  const std::string vaultId = material.value("vaultId", "");
  material.erase("vaultId");
  events::emitVaultKeyDidMaterialUpdated(vaultId, material);
}

}  // namespace obx::core::session
