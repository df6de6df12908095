// The key operations' services over the engine's own parts: the vault metadata store, the local
// vault index and the vault event bus.
#pragma once

#include <functional>

#include "core/keys/services.h"
#include "core/vaults/local_vault_index.h"
#include "core/vaults/vault_meta_store.h"

namespace obx::core::session {

class MetaStoreForKeys : public keys::VaultMetaStore {
 public:
  explicit MetaStoreForKeys(vaults::VaultMetaStore& store) : store_(store) {}
  std::optional<nlohmann::json> getVaultMeta(const std::string& vaultId) override { return store_.getVaultMeta(vaultId); }
  void updateVaultMeta(const std::string& vaultId, const nlohmann::json& patch) override {
    store_.updateVaultMeta(vaultId, patch);
  }

 private:
  vaults::VaultMetaStore& store_;
};

class IndexForKeys : public keys::LocalVaultIndex {
 public:
  explicit IndexForKeys(vaults::LocalVaultIndex& index) : index_(index) {}
  std::optional<std::string> keyDid(const std::string& vaultId) override;
  void setLocalVaultIndexKeyDid(const std::string& vaultId, const std::string& keyDid) override {
    index_.setLocalVaultIndexKeyDid(vaultId, keyDid);
  }

 private:
  vaults::LocalVaultIndex& index_;
};

// Publishes on the engine's vault event bus.
class BusKeyEvents : public keys::KeyEvents {
 public:
  void vaultPasswordVerifierSet(const std::string& vaultId, const std::string& verifierCiphertext,
                                const std::string& verifierIv) override;
  void vaultKeyDidMaterialUpdated(const nlohmann::json& payload) override;
};

struct EngineKeyServices {
  EngineKeyServices(vaults::VaultMetaStore& meta, vaults::LocalVaultIndex& index, std::function<std::int64_t()> nowMs)
      : metaAdapter(meta), indexAdapter(index), services{metaAdapter, events, indexAdapter, std::move(nowMs)} {}
  EngineKeyServices(const EngineKeyServices&) = delete;
  EngineKeyServices& operator=(const EngineKeyServices&) = delete;

  MetaStoreForKeys metaAdapter;
  IndexForKeys indexAdapter;
  BusKeyEvents events;
  keys::KeyServices services;
};

}  // namespace obx::core::session
