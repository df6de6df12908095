// The silent device secrets as the engine sees them: small per-device secrets kept in the desktop's
// credential store, addressed by kind and a vault-id argument. The host's store sits behind it.
#pragma once

#include <optional>
#include <string>

#include "core/crypto/secret_bytes.h"
#include "core/util/bytes.h"

namespace obx::core::session {

// The software-local wrap secret of a vault's device share; its vault-id argument is the key id.
inline constexpr const char* kShareDevWrapKind = "share-dev-wrap";

class DeviceSecretStore {
 public:
  virtual ~DeviceSecretStore() = default;
  // Nothing when no secret is stored; throws obx::core::Error when the store fails.
  virtual std::optional<crypto::SecretBytes> get(const std::string& kind, const std::string& vaultId) = 0;
  virtual void set(const std::string& kind, const std::string& vaultId, ByteView secret) = 0;
  virtual void remove(const std::string& kind, const std::string& vaultId) = 0;
};

}  // namespace obx::core::session
