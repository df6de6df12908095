/*
 * Converts P-256 public keys between compressed points, uncompressed points, JWKs and multikey
 * text, and joins multikeys into DID strings. Text and JSON are checked for shape and length, then
 * handled as big-endian byte arrays: 32 bytes for x or y, 33 compressed, 65 uncompressed. Going
 * from uncompressed to compressed keeps x and the parity of y; decompressP256Point computes y
 * again from those. importCompressedP256PublicKey puts that result through the crypto library's
 * key import and remembers the JWK in a process-wide table behind a mutex.
 */
#include "core/keys/p256.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/crypto/bignum.h"
#include "core/crypto/keys.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::keys {
namespace {

using Json = nlohmann::json;

// The varint form of the multicodec 0x1200: its low seven bits are 0, which with the continuation
// bit gives 0x80, and 0x1200 >> 7 is 0x24.
constexpr std::uint8_t kMulticodecP256[2] = {0x80, 0x24};

const Bytes& fieldPrime() {
  static const Bytes p = util::hexDecode("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  return p;
}
const Bytes& curveB() {
  static const Bytes b = util::hexDecode("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b");
  return b;
}
// As p mod 4 is 3, raising a square to this power gives one of its roots. A value without a root
// still gives a number, whose square is the negated input.
const Bytes& sqrtExponent() {  // (p + 1) / 4
  static const Bytes e = util::hexDecode("3fffffffc0000000400000000000000000000000400000000000000000000000");
  return e;
}

std::string coordinate(const Json& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) throw Error("Invalid P-256 JWK");
  return it->get<std::string>();
}

// Text that does not decode is reported like a wrong length. 32 bytes take 43 base64url characters
// without padding.
Bytes decodeCoordinate(const std::string& text) {
  Bytes out;
  try {
    out = util::base64UrlDecode(text);
  } catch (const Error&) {
    throw Error("Invalid P-256 JWK coordinate length");
  }
  if (out.size() != 32) throw Error("Invalid P-256 JWK coordinate length");
  return out;
}

// Both coordinates must already be 32 bytes: they are copied whole to offsets 1 and 33 of a fixed
// buffer.
Bytes uncompressedPoint(ByteView x, ByteView y) {
  Bytes out(65);
  out[0] = 0x04;
  std::copy(x.begin(), x.end(), out.begin() + 1);
  std::copy(y.begin(), y.end(), out.begin() + 33);
  return out;
}

void checkJwkShape(const Json& jwk) {
  if (!jwk.is_object()) throw Error("Invalid P-256 JWK");
  auto kty = jwk.find("kty");
  auto crv = jwk.find("crv");
  if (kty == jwk.end() || *kty != "EC" || crv == jwk.end() || *crv != "P-256") throw Error("Invalid P-256 JWK");
  coordinate(jwk, "x");
  coordinate(jwk, "y");
}

}  // namespace

std::string base58btcEncode(ByteView bytes) { return util::base58btcEncode(bytes); }

Bytes base58btcDecode(std::string_view text) {
  try {
    return util::base58btcDecode(text);
  } catch (const Error&) {
    throw Error("Invalid base58btc character");
  }
}

std::string p256MultikeyEncode(ByteView compressed) {
  if (compressed.size() != 33) throw Error("Invalid compressed P-256 public key length");
  Bytes bytes(35);
  bytes[0] = kMulticodecP256[0];
  bytes[1] = kMulticodecP256[1];
  std::copy(compressed.begin(), compressed.end(), bytes.begin() + 2);
  std::string out = "z";
  out += base58btcEncode(bytes);
  return out;
}

Bytes p256MultikeyDecode(std::string_view multibase) {
  if (multibase.empty() || multibase[0] != 'z') throw Error("Unsupported multibase (expected base58btc)");
  const Bytes bytes = base58btcDecode(multibase.substr(1));
  // The length is tested before the codec bytes are read, so an Ed25519 multikey of 2 + 32 = 34
  // bytes is refused for its length, not its codec.
  if (bytes.size() != 35) throw Error("Invalid multikey length for P-256");
  if (bytes[0] != kMulticodecP256[0] || bytes[1] != kMulticodecP256[1]) {
    throw Error("Unsupported multicodec (expected p256-pub)");
  }
  return Bytes(bytes.begin() + 2, bytes.end());
}

Bytes compressP256Jwk(const Json& jwk) {
  checkJwkShape(jwk);
  const Bytes x = decodeCoordinate(coordinate(jwk, "x"));
  const Bytes y = decodeCoordinate(coordinate(jwk, "y"));
  Bytes out(33);
  // The last byte of the big-endian y holds its parity: an ending of 0x07 gives prefix 0x03, an
  // ending of 0x08 gives 0x02.
  out[0] = (y[31] & 1) ? 0x03 : 0x02;
  std::copy(x.begin(), x.end(), out.begin() + 1);
  return out;
}

Bytes uncompressedFromJwk(const Json& jwk) {
  checkJwkShape(jwk);
  const Bytes x = decodeCoordinate(coordinate(jwk, "x"));
  const Bytes y = decodeCoordinate(coordinate(jwk, "y"));
  return uncompressedPoint(x, y);
}

Bytes compressP256Point(ByteView uncompressed) {
  if (uncompressed.size() != 65 || uncompressed[0] != 0x04) throw Error("Invalid P-256 public key material.");
  Bytes out(33);
  out[0] = (uncompressed[64] & 1) ? 0x03 : 0x02;
  std::copy(uncompressed.begin() + 1, uncompressed.begin() + 33, out.begin() + 1);
  return out;
}

Bytes decompressP256Point(ByteView compressed) {
  if (compressed.size() != 33) throw Error("Invalid compressed P-256 point length");
  if (compressed[0] != 0x02 && compressed[0] != 0x03) throw Error("Invalid compressed point prefix");
  const Bytes& p = fieldPrime();
  const ByteView x = compressed.subspan(1);
  namespace bn = crypto::bignum;
  // y^2 = x^3 - 3x + b (mod p)
  const Bytes x2 = bn::modMul(x, x, p, 32);
  const Bytes x3 = bn::modMul(x2, x, p, 32);
  const Bytes threeX = bn::modMul(x, Bytes{3}, p, 32);
  const Bytes rhs = bn::modAdd(bn::modSub(x3, threeX, p, 32), curveB(), p, 32);
  Bytes y = bn::modExp(rhs, sqrtExponent(), p, 32);
  const bool wantOdd = compressed[0] == 0x03;
  // The roots are y and p - y. As p is odd, one of them is odd and the other even, so negating y
  // gives the wanted parity.
  if (((y[31] & 1) != 0) != wantOdd) y = bn::modSub(Bytes{0}, y, p, 32);
  return uncompressedPoint(x, y);
}

// Built as text because a Json object sorts its keys and would put crv before kty. Base64url
// characters need no JSON escaping.
std::string publicJwkJsonFromUncompressed(ByteView uncompressed) {
  if (uncompressed.size() != 65) throw Error("Failed to derive P-256 public key coordinates.");
  const std::string x = util::base64UrlEncode(uncompressed.subspan(1, 32));
  const std::string y = util::base64UrlEncode(uncompressed.subspan(33, 32));
  return R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + y + R"("})";
}

Json publicJwkFromUncompressed(ByteView uncompressed) { return Json::parse(publicJwkJsonFromUncompressed(uncompressed)); }

Json importCompressedP256PublicKey(ByteView compressed) {
  if (compressed.size() != 33) throw Error("Invalid compressed P-256 public key length.");
  // The points of peer DIDs, resolved again for every message of a contact: public material only,
  // bounded, emptied whole when full.
  static std::mutex mutex;
  static std::unordered_map<std::string, Json> known;
  const std::string id(compressed.begin(), compressed.end());
  {
    // The lock is released before the curve arithmetic. Two threads missing the same point both
    // compute it, and emplace keeps the first of the two equal results.
    std::lock_guard<std::mutex> lock(mutex);
    if (const auto it = known.find(id); it != known.end()) return it->second;
  }
  Json jwk;
  try {
    const Bytes point = decompressP256Point(compressed);
    // The import checks that the point lies on the curve.
    const auto key = crypto::PublicKey::fromRaw(crypto::KeyAlgorithm::P256, point);
    jwk = publicJwkFromUncompressed(key.raw());
  } catch (const Error&) {
    // A bad prefix and a point off the curve end in the same text, and neither is remembered.
    throw Error("Invalid P-256 public key material.");
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (known.size() >= 512) known.clear();
  known.emplace(id, jwk);
  return jwk;
}

std::string didKeyFromSigningMultikey(std::string_view multikey) { return std::string(kDidKeyPrefix) + std::string(multikey); }

std::string peerDidFromMultikeys(std::string_view agreeMultikey, std::string_view signMultikey) {
  // The prefix constant already ends in a dot, so just the second key gets one of its own.
  return std::string(kDidPeer2Prefix) + "E" + std::string(agreeMultikey) + ".V" + std::string(signMultikey);
}

}  // namespace obx::core::keys
