// The key operations' services (core/keys/services.h) over this folder's metadata store and local
// vault index and the engine's event bus.
#pragma once

#include <cstdint>
#include <functional>

#include "core/keys/services.h"
#include "core/vaults/local_vault_index.h"
#include "core/vaults/vault_meta_store.h"

namespace obx::core::vaults {

// Owns the three adapters but only refers to the metadata store, the index and its bus, so those
// must outlive this object.
class VaultKeyServices {
 public:
  VaultKeyServices(VaultMetaStore& meta, LocalVaultIndex& index, std::function<std::int64_t()> nowMs);
  // Built from this object's members on each call; keep this object alive while the services are
  // in use.
  keys::KeyServices services() { return keys::KeyServices{meta_, events_, index_, now_}; }

 private:
  class Meta : public keys::VaultMetaStore {
   public:
    // The `vaults::` prefix is needed: inside this class a bare `VaultMetaStore` means the base
    // class from `keys`.
    explicit Meta(vaults::VaultMetaStore& store) : store_(store) {}
    std::optional<nlohmann::json> getVaultMeta(const std::string& vaultId) override;
    void updateVaultMeta(const std::string& vaultId, const nlohmann::json& patch) override;

   private:
    vaults::VaultMetaStore& store_;
  };
  class Events : public keys::KeyEvents {
   public:
    explicit Events(events::VaultEventBus& bus) : bus_(bus) {}
    void vaultPasswordVerifierSet(const std::string& vaultId, const std::string& verifierCiphertext,
                                  const std::string& verifierIv) override;
    void vaultKeyDidMaterialUpdated(const nlohmann::json& payload) override;

   private:
    events::VaultEventBus& bus_;
  };
  class Index : public keys::LocalVaultIndex {
   public:
    // Qualified for the same reason as in `Meta`, since both namespaces have a `LocalVaultIndex`.
    explicit Index(vaults::LocalVaultIndex& index) : index_(index) {}
    std::optional<std::string> keyDid(const std::string& vaultId) override;
    void setLocalVaultIndexKeyDid(const std::string& vaultId, const std::string& keyDid) override;

   private:
    vaults::LocalVaultIndex& index_;
  };

  Meta meta_;
  Events events_;
  Index index_;
  // The caller's clock in milliseconds, passed on so that tests can supply a fixed time.
  std::function<std::int64_t()> now_;
};

}  // namespace obx::core::vaults
