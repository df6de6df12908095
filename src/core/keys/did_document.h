// DID documents (W3C DID Core) for the vault's own identities, resolution of the did:key and
// did:peer:2 identifiers received from contacts (from the identifier itself or a pasted document,
// never the network), the checks a document must pass before its keys are trusted, and the short
// fingerprint of a signing key that screens show.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/keys/vault_did.h"
#include "core/util/error.h"

namespace obx::core::keys {

inline constexpr const char* kDidCoreContext = "https://www.w3.org/ns/did/v1";

class DidResolveError : public Error {
 public:
  explicit DidResolveError(const std::string& message, std::optional<nlohmann::json> compatibility = std::nullopt)
      : Error(message), compatibility_(std::move(compatibility)) {}
  // The failed document check ({ok: false, error}) when the failure is a check.
  const std::optional<nlohmann::json>& compatibility() const { return compatibility_; }

 private:
  std::optional<nlohmann::json> compatibility_;
};

namespace didResolver {

std::string normalizeDidInput(std::string_view text);
nlohmann::json parseDidDocumentJson(std::string_view text);
nlohmann::json resolveVaultKeyDidDocument(std::string_view did);
nlohmann::json resolveContactKeyDid(std::string_view did, const std::optional<std::string>& didDocJson = std::nullopt);
nlohmann::json resolvePeerDid(std::string_view did);
nlohmann::json parsePeerDid2(std::string_view did);

}  // namespace didResolver

nlohmann::json buildVaultKeyDidDocument(const VaultKeyDidKeys& keys);
nlohmann::json buildSigningDidDocument(const VaultKeyDidKeys& keys);

// The method named by the first `authentication` entry (equal id, or an id ending with the
// entry), else the first method; nothing when there is none.
std::optional<nlohmann::json> didSigningVerificationMethod(const nlohmann::json& document);
// The method named by the first `keyAgreement` entry; without `keyAgreement`, the first method
// that no `authentication` entry names.
std::optional<nlohmann::json> didKeyAgreementMethod(const nlohmann::json& document);
nlohmann::json enrichDidDocumentJwks(nlohmann::json document);

nlohmann::json checkContactDidDocument(const nlohmann::json& document);
nlohmann::json checkPeerDidDocument(const nlohmann::json& document);

std::string didSigningKeyFingerprint(const nlohmann::json& document);

}  // namespace obx::core::keys
