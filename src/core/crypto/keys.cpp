/*
 * Imports, exports and uses P-256, X25519 and Ed25519 keys through OpenSSL's EVP interface. Raw
 * and JWK public keys end in PublicKey::fromRaw, while P-256 private keys, whether raw, JWK or
 * PKCS#8, get their public point computed from the scalar and are built in p256FromData. The
 * operations check the key's algorithm first and then hand its native handle to OpenSSL, with
 * ECDSA signatures converted between r‖s and DER on the way. Signing, key agreement and imports
 * throw CryptoError on failure, whereas verification answers false for a signature that does not
 * match. The state shared between calls is a curve group that is only read and a table of imported
 * public keys guarded by a mutex.
 */
#include "core/crypto/keys.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "core/crypto/ecdsa_parts.h"
#include "core/util/encoding.h"

namespace obx::core::crypto {
namespace {

// Width of a P-256 coordinate and of a private scalar. Both are written at this full width,
// leading zeros included.
constexpr std::size_t kP256Bytes = 32;

// Takes over the caller's reference; EVP_PKEY_free runs when the last copy of the shared pointer
// goes. A raw key must be passed here only once.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free); }

// Clears the number's memory before freeing it, because several of these hold private scalars.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The result is also written as the "crv" member of a JWK, so these spellings are part of the
// exported format and not just message text.
const char* algorithmName(KeyAlgorithm a) {
  switch (a) {
    case KeyAlgorithm::P256: return "P-256";
    case KeyAlgorithm::X25519: return "X25519";
    case KeyAlgorithm::Ed25519: return "Ed25519";
  }
  return "?";
}

// Every value but X25519 gives Ed25519, so callers have to deal with P256 before they call this.
int okpType(KeyAlgorithm a) { return a == KeyAlgorithm::X25519 ? EVP_PKEY_X25519 : EVP_PKEY_ED25519; }

// Asks the parsed key for its type, and for an EC key also for its curve, since "EC" alone covers
// many curves. Anything but the three supported algorithms throws.
KeyAlgorithm algorithmOf(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "X25519")) return KeyAlgorithm::X25519;
  if (EVP_PKEY_is_a(key, "ED25519")) return KeyAlgorithm::Ed25519;
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    size_t len = 0;
    // The same curve goes by two names, the X9.62 one and the NIST one, and either is accepted.
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
        (std::string(group) == "prime256v1" || std::string(group) == "P-256"))
      return KeyAlgorithm::P256;
  }
  throw CryptoError("Unsupported key algorithm.");
}

// The point is on the curve and not at infinity. On P-256 (cofactor 1) every such point has the
// group's prime order, so the full check's extra multiplication by the order proves nothing more.
void requirePublicCheck(EVP_PKEY* key, const char* what) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_public_check_quick(ctx.get()) != 1)
    throw CryptoError(std::string("Invalid ") + what + " public key.");
}

// Writes the number big-endian with zeros on the left up to the width: the value 1 at width 32
// becomes 31 zero bytes and then 0x01. A number that needs more bytes throws instead of being cut.
Bytes bnToFixed(const BIGNUM* bn, std::size_t width) {
  Bytes out(width);
  if (BN_num_bytes(bn) > static_cast<int>(width) || BN_bn2binpad(bn, out.data(), static_cast<int>(width)) < 0)
    throw CryptoError("Key value too large.");
  return out;
}

// d·G on P-256, uncompressed.
Bytes p256PublicFromScalar(const BIGNUM* d) {
  // Built once and never freed (not after OpenSSL's clean-up at exit): making the group is a large
  // part of the multiplication's cost, and it is only read.
  static const EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  // The static keeps a null result too, so after a failed first call each later call throws here.
  if (!group) throw CryptoError("P-256 unavailable.");
  Bn order(BN_new());
  if (!order || EC_GROUP_get_order(group, order.get(), nullptr) != 1) throw CryptoError("P-256 unavailable.");
  // A valid scalar lies between 1 and order - 1. Zero would give the point at infinity, and d +
  // order would give the same point as d.
  if (BN_is_zero(d) || BN_is_negative(d) || BN_cmp(d, order.get()) >= 0) throw CryptoError("Invalid P-256 private key.");
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group), &EC_POINT_free);
  // With no second point and factor given, EC_POINT_mul multiplies the curve's generator by d.
  if (!point || EC_POINT_mul(group, point.get(), d, nullptr, nullptr, nullptr) != 1)
    throw CryptoError("Invalid P-256 private key.");
  Bytes out(65);
  if (EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) != 65)
    throw CryptoError("Invalid P-256 private key.");
  return out;
}

// Builds a key from an encoded point and, when d is given, the private scalar; a null d makes a
// public-only key. The function does not compare d with the point, so the caller must pass a pair
// that belongs together.
std::shared_ptr<EVP_PKEY> p256FromData(ByteView publicPoint, const BIGNUM* d) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!bld) throw CryptoError("Key import failed.");
  int ok = OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  // The builder only notes the address of these bytes; they are read in OSSL_PARAM_BLD_to_param,
  // so publicPoint has to stay alive until then.
  ok = ok && OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(), publicPoint.size());
  if (d) ok = ok && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d);
  if (!ok) throw CryptoError("Key import failed.");
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), &OSSL_PARAM_free);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    throw CryptoError(d ? "Invalid P-256 private key." : "Invalid P-256 public key.");
  // Ownership is taken before the check, so that the key is freed if the check throws.
  auto owned = own(key);
  requirePublicCheck(key, "P-256");
  return owned;
}

// Imported P-256 public keys by their encoded point. The same few keys (a contact's signing key,
// its peer agreement key) are imported again for every message; a key object shared this way is only
// read. Public material only; bounded, emptied whole when full.
class PublicKeyMemo {
 public:
  // Returns a shared copy made under the lock, so a key in use survives when another thread
  // empties the table.
  std::shared_ptr<EVP_PKEY> find(ByteView raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = keys_.find(std::string(raw.begin(), raw.end()));
    return it == keys_.end() ? nullptr : it->second;
  }
  void keep(ByteView raw, std::shared_ptr<EVP_PKEY> key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With 512 entries present, the next call clears them all and then stores its own. Callers
    // lose nothing but the saved work, since a miss just leads to a new import.
    if (keys_.size() >= kMaxKeys) keys_.clear();
    // If two threads imported the same point at once, emplace leaves the first entry in place.
    // Compressed and uncompressed forms of one point are different strings and so have separate
    // entries.
    keys_.emplace(std::string(raw.begin(), raw.end()), std::move(key));
  }

 private:
  static constexpr std::size_t kMaxKeys = 512;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<EVP_PKEY>> keys_;
};

// Never destroyed: its keys must not be freed after OpenSSL's own clean-up at exit.
PublicKeyMemo& publicKeyMemo() {
  static auto* memo = new PublicKeyMemo;
  return *memo;
}

// Reads both coordinates from the key and joins them as 0x04‖x‖y, 1 + 32 + 32 = 65 bytes, whatever
// form the key was imported from.
Bytes p256Uncompressed(EVP_PKEY* key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    // x may already be allocated when reading y fails, and no owner holds it yet. BN_free accepts
    // null for the case where x itself failed.
    BN_free(x);
    throw CryptoError("Key export failed.");
  }
  Bn bx(x), by(y);
  Bytes out{0x04};
  Bytes xb = bnToFixed(bx.get(), kP256Bytes), yb = bnToFixed(by.get(), kP256Bytes);
  out.insert(out.end(), xb.begin(), xb.end());
  out.insert(out.end(), yb.begin(), yb.end());
  return out;
}

Bytes okpPublicRaw(EVP_PKEY* key) {
  Bytes out(32);
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != 32) throw CryptoError("Key export failed.");
  return out;
}

// A member that is absent and one that is not a string get the same error.
std::string jwkMember(const nlohmann::json& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) throw CryptoError(std::string("JWK member \"") + name + "\" missing.");
  return it->get<std::string>();
}

// Decodes a Base64url member and insists on its exact length, so a coordinate written without its
// leading zero bytes is refused.
Bytes jwkBytes(const nlohmann::json& jwk, const char* name, std::size_t expected) {
  Bytes b;
  try {
    b = util::base64UrlDecode(jwkMember(jwk, name));
  } catch (const CryptoError&) {
    // Passed on unchanged, so that the message about a missing member is not replaced by the one
    // about Base64url below.
    throw;
  } catch (const core::Error&) {
    throw CryptoError(std::string("JWK member \"") + name + "\" is not Base64url.");
  }
  if (b.size() != expected) throw CryptoError(std::string("JWK member \"") + name + "\" has the wrong length.");
  return b;
}

// Both "kty" and "crv" have to fit: "OKP" with "P-256" is refused just like an unknown curve.
KeyAlgorithm jwkAlgorithm(const nlohmann::json& jwk) {
  if (!jwk.is_object()) throw CryptoError("JWK must be an object.");
  const std::string kty = jwkMember(jwk, "kty"), crv = jwkMember(jwk, "crv");
  if (kty == "EC" && crv == "P-256") return KeyAlgorithm::P256;
  if (kty == "OKP" && crv == "X25519") return KeyAlgorithm::X25519;
  if (kty == "OKP" && crv == "Ed25519") return KeyAlgorithm::Ed25519;
  throw CryptoError("Unsupported JWK key type " + kty + "/" + crv + ".");
}

// Encodes to PKCS#8 for a private key and to SPKI for a public one. OpenSSL allocates the buffer
// because buf starts as null.
Bytes derOf(EVP_PKEY* key, bool isPrivate) {
  unsigned char* buf = nullptr;
  int len = 0;
  if (isPrivate) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(key),
                                                                                 &PKCS8_PRIV_KEY_INFO_free);
    // If the conversion failed, len stays 0 and the check below throws.
    if (p8) len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &buf);
  } else {
    len = i2d_PUBKEY(key, &buf);
  }
  if (len <= 0 || !buf) throw CryptoError("Key export failed.");
  Bytes out(buf, buf + len);
  // Wiped before it is freed, since in the private case it holds the key itself.
  OPENSSL_clear_free(buf, static_cast<size_t>(len));
  return out;
}

// The first EVP_PKEY_derive call, without a buffer, only reports the length; the second fills a
// SecretBytes of that size. `what` is used just for the error text.
SecretBytes derive(EVP_PKEY* own, EVP_PKEY* peer, const char* what) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    throw CryptoError(std::string(what) + " key agreement failed.");
  SecretBytes out(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    throw CryptoError(std::string(what) + " key agreement failed.");
  return out;
}

// Signs in one call, as OpenSSL requires for Ed25519, where md is null because the scheme does its
// own hashing. ECDSA passes SHA-256 and gets a DER signature back.
Bytes digestSign(EVP_PKEY* key, const EVP_MD* md, ByteView data) {
  static const unsigned char kEmpty = 0;
  MdCtx ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // An empty view may have a null data pointer, so OpenSSL gets the address of a real byte
  // together with length 0.
  const unsigned char* p = data.empty() ? &kEmpty : data.data();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, p, data.size()) != 1)
    throw CryptoError("Signing failed.");
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, p, data.size()) != 1) throw CryptoError("Signing failed.");
  // The first call gives an upper bound, 72 bytes for P-256 in DER. An actual signature may be
  // shorter, say 70, and the unused tail must go.
  sig.resize(len);
  return sig;
}

// A failed set-up counts as not verified. Only a result of 1 is success, because OpenSSL may also
// return 0 or a negative number.
bool digestVerify(EVP_PKEY* key, const EVP_MD* md, ByteView data, ByteView sig) {
  static const unsigned char kEmpty = 0;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.empty() ? &kEmpty : data.data(), data.size()) == 1;
}

}  // namespace

// ---- PublicKey ----

PublicKey::PublicKey(KeyAlgorithm algorithm, std::shared_ptr<evp_pkey_st> key)
    : algorithm_(algorithm), key_(std::move(key)) {}

PublicKey PublicKey::fromRaw(KeyAlgorithm algorithm, ByteView raw) {
  if (algorithm == KeyAlgorithm::P256) {
    // The length and the leading byte are checked together, so a 65-byte input starting with 0x02
    // is turned away before the table or OpenSSL sees it.
    const bool uncompressed = raw.size() == 65 && raw[0] == 0x04;
    const bool compressed = raw.size() == 33 && (raw[0] == 0x02 || raw[0] == 0x03);
    if (!uncompressed && !compressed) throw CryptoError("Invalid P-256 public key.");
    // A hit skips the curve check, which is sound because a key is kept only after p256FromData
    // has checked it.
    if (auto known = publicKeyMemo().find(raw)) return PublicKey(algorithm, std::move(known));
    auto key = p256FromData(raw, nullptr);
    publicKeyMemo().keep(raw, key);
    return PublicKey(algorithm, std::move(key));
  }
  if (raw.size() != 32) throw CryptoError(std::string("Invalid ") + algorithmName(algorithm) + " public key.");
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(okpType(algorithm), nullptr, raw.data(), raw.size());
  if (!key) throw CryptoError(std::string("Invalid ") + algorithmName(algorithm) + " public key.");
  return PublicKey(algorithm, own(key));
}

PublicKey PublicKey::fromJwk(const nlohmann::json& jwk) {
  const KeyAlgorithm algorithm = jwkAlgorithm(jwk);
  Bytes raw;
  if (algorithm == KeyAlgorithm::P256) {
    // Puts the coordinates into the uncompressed form, so that fromRaw applies the same curve
    // check and table as for raw keys.
    raw.push_back(0x04);
    Bytes x = jwkBytes(jwk, "x", kP256Bytes), y = jwkBytes(jwk, "y", kP256Bytes);
    raw.insert(raw.end(), x.begin(), x.end());
    raw.insert(raw.end(), y.begin(), y.end());
  } else {
    raw = jwkBytes(jwk, "x", 32);
  }
  return fromRaw(algorithm, raw);
}

PublicKey PublicKey::fromSpki(ByteView der) {
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!key) throw CryptoError("Invalid SPKI public key.");
  auto owned = own(key);
  // d2i_PUBKEY moves p past what it read. Stopping short of the end means there are extra bytes
  // after the key, and those are refused.
  if (p != der.data() + der.size()) throw CryptoError("Invalid SPKI public key.");
  const KeyAlgorithm algorithm = algorithmOf(key);
  if (algorithm == KeyAlgorithm::P256) requirePublicCheck(key, "P-256");
  return PublicKey(algorithm, owned);
}

Bytes PublicKey::raw() const {
  return algorithm_ == KeyAlgorithm::P256 ? p256Uncompressed(key_.get()) : okpPublicRaw(key_.get());
}

Bytes PublicKey::compressed() const {
  if (algorithm_ != KeyAlgorithm::P256) throw CryptoError("Only P-256 keys have a compressed form.");
  Bytes full = raw();
  // The prefix carries the parity of y, whose last byte is full[64]: if that is 0x37, the low bit
  // is 1 and the prefix is 0x03; if 0x38, it is 0x02.
  Bytes out{static_cast<std::uint8_t>(0x02 | (full[64] & 1))};
  out.insert(out.end(), full.begin() + 1, full.begin() + 33);
  return out;
}

nlohmann::json PublicKey::jwk() const {
  Bytes r = raw();
  if (algorithm_ == KeyAlgorithm::P256) {
    // In the 65-byte form x starts after the 0x04 byte, at offset 1, and y at 1 + 32 = 33.
    return {{"kty", "EC"},
            {"crv", "P-256"},
            {"x", util::base64UrlEncode(ByteView(r).subspan(1, 32))},
            {"y", util::base64UrlEncode(ByteView(r).subspan(33, 32))}};
  }
  return {{"kty", "OKP"}, {"crv", algorithmName(algorithm_)}, {"x", util::base64UrlEncode(r)}};
}

Bytes PublicKey::spki() const { return derOf(key_.get(), false); }

// Compares the exported bytes and not the handles, so a key imported compressed equals the same
// key imported from SPKI or a JWK.
bool PublicKey::operator==(const PublicKey& other) const {
  return algorithm_ == other.algorithm_ && raw() == other.raw();
}

// ---- PrivateKey ----

PrivateKey PrivateKey::generate(KeyAlgorithm algorithm) {
  EVP_PKEY* key = nullptr;
  switch (algorithm) {
    case KeyAlgorithm::P256: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case KeyAlgorithm::X25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"); break;
    case KeyAlgorithm::Ed25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
  }
  // key is also still null here if the value matched none of the cases above.
  if (!key) throw CryptoError("Key generation failed.");
  return PrivateKey(algorithm, own(key));
}

PrivateKey PrivateKey::fromRaw(KeyAlgorithm algorithm, ByteView raw) {
  if (raw.size() != 32) throw CryptoError(std::string("Invalid ") + algorithmName(algorithm) + " private key.");
  if (algorithm == KeyAlgorithm::P256) {
    Bn d(BN_secure_new());
    if (!d || !BN_bin2bn(raw.data(), static_cast<int>(raw.size()), d.get())) throw CryptoError("Invalid P-256 private key.");
    // p256PublicFromScalar also does the range check on d, so it has to come before the key is
    // built.
    Bytes pub = p256PublicFromScalar(d.get());
    return PrivateKey(algorithm, p256FromData(pub, d.get()));
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(okpType(algorithm), nullptr, raw.data(), raw.size());
  if (!key) throw CryptoError(std::string("Invalid ") + algorithmName(algorithm) + " private key.");
  return PrivateKey(algorithm, own(key));
}

PrivateKey PrivateKey::fromJwk(const nlohmann::json& jwk) {
  const KeyAlgorithm algorithm = jwkAlgorithm(jwk);
  Bytes d = jwkBytes(jwk, "d", 32);
  SecretBytes secret(d);
  // The plain vector is wiped as soon as `secret` has been made from it, before any later step can
  // throw.
  OPENSSL_cleanse(d.data(), d.size());
  if (algorithm != KeyAlgorithm::P256) {
    PrivateKey key = fromRaw(algorithm, secret);
    // "x" is optional in a private JWK. When present it goes through the public import, and the
    // result must equal the key derived from d.
    if (jwk.contains("x") && !(PublicKey::fromJwk(jwk) == key.publicKey()))
      throw CryptoError("JWK public and private parts do not match.");
    return key;
  }
  // The public half is computed from the scalar once; given coordinates must be that point.
  Bn scalar(BN_secure_new());
  if (!scalar || !BN_bin2bn(secret.data(), static_cast<int>(secret.size()), scalar.get()))
    throw CryptoError("Invalid P-256 private key.");
  const Bytes pub = p256PublicFromScalar(scalar.get());
  // Once "x" is present "y" is needed too, since jwkBytes throws for a missing member. pub is
  // 0x04‖x‖y, hence the offsets 1 and 33.
  if (jwk.contains("x")) {
    const Bytes x = jwkBytes(jwk, "x", kP256Bytes), y = jwkBytes(jwk, "y", kP256Bytes);
    if (!std::equal(x.begin(), x.end(), pub.begin() + 1) || !std::equal(y.begin(), y.end(), pub.begin() + 33))
      throw CryptoError("JWK public and private parts do not match.");
  }
  return PrivateKey(algorithm, p256FromData(pub, scalar.get()));
}

PrivateKey PrivateKey::fromPkcs8(ByteView der) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), &PKCS8_PRIV_KEY_INFO_free);
  // As with SPKI, the structure has to fill the input exactly; bytes after it are refused.
  if (!p8 || p != der.data() + der.size()) throw CryptoError("Invalid PKCS#8 private key.");
  EVP_PKEY* key = EVP_PKCS82PKEY(p8.get());
  if (!key) throw CryptoError("Invalid PKCS#8 private key.");
  auto owned = own(key);
  const KeyAlgorithm algorithm = algorithmOf(key);
  // Rebuild from the scalar so that the public half is always present and checked.
  if (algorithm == KeyAlgorithm::P256) return fromRaw(algorithm, PrivateKey(algorithm, owned).raw());
  return PrivateKey(algorithm, owned);
}

// Returns the 32-byte scalar or seed. A P-256 scalar is padded on the left, so the length does not
// depend on its value and fromRaw accepts the result again.
SecretBytes PrivateKey::raw() const {
  if (algorithm_ == KeyAlgorithm::P256) {
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) throw CryptoError("Key export failed.");
    Bn owned(d);
    SecretBytes out(kP256Bytes);
    if (BN_bn2binpad(owned.get(), out.data(), static_cast<int>(kP256Bytes)) < 0) throw CryptoError("Key export failed.");
    return out;
  }
  SecretBytes out(32);
  size_t len = out.size();
  if (EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &len) != 1 || len != 32) throw CryptoError("Key export failed.");
  return out;
}

// Goes through the raw public bytes, so the returned object holds a key without the private half.
// For P-256 this also uses the table of known public keys.
PublicKey PrivateKey::publicKey() const {
  if (algorithm_ == KeyAlgorithm::P256) return PublicKey::fromRaw(algorithm_, p256Uncompressed(key_.get()));
  return PublicKey::fromRaw(algorithm_, okpPublicRaw(key_.get()));
}

nlohmann::json PrivateKey::jwk() const {
  nlohmann::json out = publicKey().jwk();
  SecretBytes d = raw();
  out["d"] = util::base64UrlEncode(d);
  return out;
}

SecretBytes PrivateKey::pkcs8() const {
  // derOf returns an ordinary vector, which is wiped once the SecretBytes has been made from it.
  Bytes der = derOf(key_.get(), true);
  SecretBytes out(der);
  OPENSSL_cleanse(der.data(), der.size());
  return out;
}

// ---- operations ----

Bytes ecdsaRawToDer(ByteView raw) {
  if (raw.size() != 64) throw CryptoError("ECDSA signature must be 64 bytes.");
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), &ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
  // On success the signature object owns r and s, so they are freed by hand only in this failure
  // branch.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    throw CryptoError("ECDSA signature conversion failed.");
  }
  unsigned char* buf = nullptr;
  // DER integers drop leading zeros and gain a 0x00 byte when the top bit is set: an r starting
  // with 0x80 takes 33 bytes. The length therefore varies, and OpenSSL allocates the buffer.
  int len = i2d_ECDSA_SIG(sig.get(), &buf);
  if (len <= 0) throw CryptoError("ECDSA signature conversion failed.");
  Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

Bytes ecdsaDerToRaw(ByteView der) {
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                            &ECDSA_SIG_free);
  if (!sig || p != der.data() + der.size()) throw CryptoError("Invalid DER ECDSA signature.");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to sig and must not be freed here.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  if (BN_num_bytes(r) > 32 || BN_num_bytes(s) > 32) throw CryptoError("Invalid DER ECDSA signature.");
  Bytes out = bnToFixed(r, 32), sb = bnToFixed(s, 32);
  out.insert(out.end(), sb.begin(), sb.end());
  return out;
}

// OpenSSL produces DER, which is turned into the fixed 64 bytes r‖s before it leaves.
Bytes ecdsaP256Sign(const PrivateKey& key, ByteView data) {
  if (key.algorithm() != KeyAlgorithm::P256) throw CryptoError("ECDSA needs a P-256 key.");
  return ecdsaDerToRaw(digestSign(key.native(), EVP_sha256(), data));
}

bool ecdsaP256Verify(const PublicKey& key, ByteView data, ByteView signature) {
  // The length is tested first because ecdsaRawToDer throws for any other size, while this
  // function is to answer false.
  if (key.algorithm() != KeyAlgorithm::P256 || signature.size() != 64) return false;
  return digestVerify(key.native(), EVP_sha256(), data, ecdsaRawToDer(signature));
}

// Feeds the parts to one running SHA-256, so the memory needed does not grow with their size. The
// boundaries are not part of what is signed: "ab" and "c" give the same digest as "abc".
Bytes ecdsaP256SignParts(const PrivateKey& key, std::initializer_list<ByteView> parts) {
  if (key.algorithm() != KeyAlgorithm::P256) throw CryptoError("ECDSA needs a P-256 key.");
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.native()) != 1)
    throw CryptoError("Signing failed.");
  for (const ByteView part : parts) {
    // An empty part adds nothing to the digest and may have a null pointer, so it is skipped.
    if (!part.empty() && EVP_DigestSignUpdate(ctx.get(), part.data(), part.size()) != 1) throw CryptoError("Signing failed.");
  }
  size_t len = 0;
  // Without a buffer this only reports the largest possible length; the digest stays open for the
  // real call below.
  if (EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1) throw CryptoError("Signing failed.");
  Bytes der(len);
  if (EVP_DigestSignFinal(ctx.get(), der.data(), &len) != 1) throw CryptoError("Signing failed.");
  der.resize(len);
  return ecdsaDerToRaw(der);
}

// The counterpart of ecdsaP256SignParts. The verifier may split the text differently, as long as
// the joined bytes are the same.
bool ecdsaP256VerifyParts(const PublicKey& key, std::initializer_list<ByteView> parts, ByteView signature) {
  if (key.algorithm() != KeyAlgorithm::P256 || signature.size() != 64) return false;
  const Bytes der = ecdsaRawToDer(signature);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.native()) != 1) return false;
  for (const ByteView part : parts) {
    if (!part.empty() && EVP_DigestVerifyUpdate(ctx.get(), part.data(), part.size()) != 1) return false;
  }
  return EVP_DigestVerifyFinal(ctx.get(), der.data(), der.size()) == 1;
}

// Both keys must be P-256, which is checked here so that a mix of algorithms gets a clear error
// before derive is tried.
SecretBytes ecdhP256(const PrivateKey& own, const PublicKey& peer) {
  if (own.algorithm() != KeyAlgorithm::P256 || peer.algorithm() != KeyAlgorithm::P256)
    throw CryptoError("ECDH needs P-256 keys.");
  return derive(own.native(), peer.native(), "ECDH");
}

SecretBytes x25519(const PrivateKey& own, const PublicKey& peer) {
  if (own.algorithm() != KeyAlgorithm::X25519 || peer.algorithm() != KeyAlgorithm::X25519)
    throw CryptoError("X25519 needs X25519 keys.");
  SecretBytes out = derive(own.native(), peer.native(), "X25519");
  static const std::uint8_t kZero[32] = {};
  // The comparison takes the same time wherever the first difference is, so it tells nothing about
  // the secret's bytes.
  if (constantTimeEqual(out, ByteView(kZero, 32))) throw CryptoError("X25519 key agreement failed.");
  return out;
}

Bytes ed25519Sign(const PrivateKey& key, ByteView data) {
  if (key.algorithm() != KeyAlgorithm::Ed25519) throw CryptoError("Ed25519 signing needs an Ed25519 key.");
  // No digest is named, since Ed25519 signs the message itself. The result is already the raw 64
  // bytes and needs no DER conversion.
  return digestSign(key.native(), nullptr, data);
}

// A key of another algorithm or a signature that is not 64 bytes gives false without calling
// OpenSSL.
bool ed25519Verify(const PublicKey& key, ByteView data, ByteView signature) {
  if (key.algorithm() != KeyAlgorithm::Ed25519 || signature.size() != 64) return false;
  return digestVerify(key.native(), nullptr, data, signature);
}

}  // namespace obx::core::crypto
