// What the key operations need of the rest of the engine, as narrow interfaces: the vault metadata
// store (flat `VaultMeta` records as JSON objects; a patch field set to null clears it), the vault
// event bus and the local vault index. fake_services.h holds in-memory versions for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace obx::core::keys {

class VaultMetaStore {
 public:
  virtual ~VaultMetaStore() = default;
  // The flat record, or nothing when the vault has no identity section.
  virtual std::optional<nlohmann::json> getVaultMeta(const std::string& vaultId) = 0;
  // Rewrites the touched sections; "Vault metadata not found." without an identity section.
  virtual void updateVaultMeta(const std::string& vaultId, const nlohmann::json& patch) = 0;
};

class KeyEvents {
 public:
  virtual ~KeyEvents() = default;
  virtual void vaultPasswordVerifierSet(const std::string& vaultId, const std::string& verifierCiphertext,
                                        const std::string& verifierIv) = 0;
  // payload: {vaultId, keyDid, signPublicKeyMultibase, agreePublicKeyMultibase,
  // signPublicKeyJwkJson, agreePublicKeyJwkJson}
  virtual void vaultKeyDidMaterialUpdated(const nlohmann::json& payload) = 0;
};

class LocalVaultIndex {
 public:
  virtual ~LocalVaultIndex() = default;
  virtual std::optional<std::string> keyDid(const std::string& vaultId) = 0;
  virtual void setLocalVaultIndexKeyDid(const std::string& vaultId, const std::string& keyDid) = 0;
};

struct KeyServices {
  VaultMetaStore& meta;
  KeyEvents& events;
  LocalVaultIndex& index;
  std::function<std::int64_t()> nowMs;
};

}  // namespace obx::core::keys
