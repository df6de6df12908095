// P-256 public key encodings of the vault identity: compressed (33 bytes) and uncompressed
// (65 bytes) points, public JWKs, multikeys (0x80 0x24 + compressed point, multibase base58btc
// "z..."), did:key identifiers and did:peer:2 identifiers. Failures throw obx::core::Error with the
// texts the callers show.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/util/bytes.h"

namespace obx::core::keys {

using obx::ByteView;
using obx::Bytes;

inline constexpr const char* kDidKeyPrefix = "did:key:";
inline constexpr const char* kDidPeer2Prefix = "did:peer:2.";

// base58btc with the "Invalid base58btc character" refusal.
std::string base58btcEncode(ByteView bytes);
Bytes base58btcDecode(std::string_view text);

std::string p256MultikeyEncode(ByteView compressed);
Bytes p256MultikeyDecode(std::string_view multibase);

// Compressed point of a public JWK {kty "EC", crv "P-256", x, y}.
Bytes compressP256Jwk(const nlohmann::json& jwk);
// Compressed point from an uncompressed one (0x04 || x || y).
Bytes compressP256Point(ByteView uncompressed);
// SEC 1 decompression, y = (x^3 - 3x + b)^((p+1)/4) mod p with the parity of the prefix; the result
// is not checked against the curve equation.
Bytes decompressP256Point(ByteView compressed);

// The public JWK JSON text {"kty":"EC","crv":"P-256","x":...,"y":...} in that key order.
std::string publicJwkJsonFromUncompressed(ByteView uncompressed);
nlohmann::json publicJwkFromUncompressed(ByteView uncompressed);
// Uncompressed point of a public JWK (checks as compressP256Jwk).
Bytes uncompressedFromJwk(const nlohmann::json& jwk);

// Decompresses and imports the point as a verification (or else agreement) key; returns its
// public JWK. "Invalid compressed P-256 public key length." / "Invalid P-256 public key material.".
nlohmann::json importCompressedP256PublicKey(ByteView compressed);

std::string didKeyFromSigningMultikey(std::string_view multikey);
// The did:peer:2 of a pair: "did:peer:2.E<agree multikey>.V<sign multikey>".
std::string peerDidFromMultikeys(std::string_view agreeMultikey, std::string_view signMultikey);

}  // namespace obx::core::keys
