// Publisher signatures over a micro-app's canonical bytes, and the integrity of its files.
//
// A signature holds only when the publisher's did:key encodes exactly the signing key given as a JSON
// Web Key: the same algorithm (multicodec prefix 0xed 0x01 for Ed25519, 0x80 0x24 for P-256) and the
// same key bytes. A key of the other algorithm, or any key the DID does not name, never verifies.
//
// Ed25519 is checked by OpenSSL, which follows RFC 8032 and refuses non-canonical point and scalar
// encodings that ZIP-215 would accept; an honest signer never produces those.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/util/bytes.h"

namespace obx::core::microapps {

// The signature text made standard Base64: carriage returns, line feeds and tabs removed, "-" and " "
// read as "+", "_" as "/", trimmed and padded with "=". Nothing when it does not decode.
std::optional<Bytes> decodeLenientBase64(std::string_view text);

enum class DidKeyAlgorithm { Ed25519, P256 };
struct DidKeyPublicKey {
  DidKeyAlgorithm algorithm;
  Bytes key;  // Ed25519: 32 bytes; P-256: the 33-byte compressed point
};
// The key a "did:key:z…" identifier encodes; nothing for another form, prefix or length.
std::optional<DidKeyPublicKey> decodeDidKey(std::string_view did);

// Never throws: every failure is false.
bool verifyMicroAppBundleSignature(ByteView message, std::string_view signature, const nlohmann::json& signPubJwk,
                                   std::string_view publisherDid) noexcept;

// "sha384-" and the standard, padded Base64 of the SHA-384 digest of `bytes`, compared exactly.
bool checkSubresourceIntegrity(ByteView bytes, std::string_view sri) noexcept;
std::string subresourceIntegrity(ByteView bytes);

}  // namespace obx::core::microapps
