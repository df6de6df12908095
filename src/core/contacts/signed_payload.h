// Signatures of the vault's signing key over text, checked against the signer's DID document.
// Signatures are ECDSA P-256 / SHA-256 in the 64-byte r‖s form of Web Crypto, carried as standard
// Base64. A check never throws: whatever keeps a signature from verifying (no signing method, key
// material that does not import, text that is not Base64, a wrong signature) is "not valid".
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/keys.h"
#include "core/util/bytes.h"

namespace obx::core::contacts {

struct SignedPayload {
  std::string payload;
  std::string signature;  // standard Base64 of r‖s
};

// The signature as received (pasted, scanned, carried in a link) made ready for Base64 decoding:
// nothing when it is absent or blank; short texts kept trimmed as they are; otherwise the Base64url
// letters and spaces mapped to standard Base64 and the "=" padding restored.
std::optional<std::string> normalizeSignatureText(const std::optional<std::string>& signature);

// Base64 of the ECDSA signature of the UTF-8 bytes of `text`.
std::string signText(const crypto::PrivateKey& signPrivateKey, std::string_view text);
SignedPayload signPayloadText(const crypto::PrivateKey& signPrivateKey, std::string_view text);

// The public keys a document's signing method offers, in the order they are tried: its
// `publicKeyJwk` when that is an EC P-256 key, else its `publicKeyMultibase`, else (for a did:key
// document) the multibase text of the DID itself. Material that does not import is skipped.
std::optional<crypto::PublicKey> didSigningPublicKey(const nlohmann::json& document);

bool verifyDidSignedText(const nlohmann::json& document, std::string_view text,
                         std::string_view signatureBase64);
bool verifyDidSignedPayload(const nlohmann::json& document, const SignedPayload& signedPayload);

// The sender check of a signed sealed box: valid only when the box names a sender Key DID, the
// document has a signing method whose key imports, and the box's signature verifies with it. Never
// throws: a box that does not read is not valid.
struct SignedBoxSender {
  bool valid = false;
  std::optional<std::string> senderKeyDid;
};
SignedBoxSender verifySignedBoxSender(ByteView cbfBoxBytes, const nlohmann::json& senderDidDocument);

}  // namespace obx::core::contacts
