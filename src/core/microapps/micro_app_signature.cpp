#include "core/microapps/micro_app_signature.h"

#include "core/contacts/signed_payload.h"
#include "core/crypto/crypto.h"
#include "core/crypto/keys.h"
#include "core/keys/did_document.h"
#include "core/keys/p256.h"
#include "core/util/encoding.h"

namespace obx::core::microapps {
namespace {


std::optional<std::string> textMember(const nlohmann::json& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool isEd25519Jwk(const nlohmann::json& jwk) {
  return textMember(jwk, "kty") == "OKP" && textMember(jwk, "crv") == "Ed25519" && textMember(jwk, "x");
}
bool isP256Jwk(const nlohmann::json& jwk) {
  return textMember(jwk, "kty") == "EC" && textMember(jwk, "crv") == "P-256" && textMember(jwk, "x") &&
         textMember(jwk, "y");
}

}  // namespace

std::optional<Bytes> decodeLenientBase64(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\t') continue;
    if (c == '-' || c == ' ') c = '+';
    if (c == '_') c = '/';
    s.push_back(c);
  }
  s = std::string(util::trimJsWhiteSpace(s));
  while (s.size() % 4 != 0) s.push_back('=');
  try {
    return util::base64Decode(s);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<DidKeyPublicKey> decodeDidKey(std::string_view did) {
  constexpr std::string_view prefix = "did:key:";
  if (did.size() <= prefix.size() + 1 || did.substr(0, prefix.size()) != prefix || did[prefix.size()] != 'z')
    return std::nullopt;
  Bytes bytes;
  try {
    bytes = util::base58btcDecode(did.substr(prefix.size() + 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (bytes.size() == 34 && bytes[0] == 0xed && bytes[1] == 0x01)
    return DidKeyPublicKey{DidKeyAlgorithm::Ed25519, Bytes(bytes.begin() + 2, bytes.end())};
  if (bytes.size() == 35 && bytes[0] == 0x80 && bytes[1] == 0x24 && (bytes[2] == 0x02 || bytes[2] == 0x03))
    return DidKeyPublicKey{DidKeyAlgorithm::P256, Bytes(bytes.begin() + 2, bytes.end())};
  return std::nullopt;
}

bool verifyMicroAppBundleSignature(ByteView message, std::string_view signature, const nlohmann::json& jwk,
                                   std::string_view publisherDid) noexcept {
  try {
    if (!jwk.is_object()) return false;
    const auto didKey = decodeDidKey(publisherDid);
    if (!didKey) return false;
    const auto sig = decodeLenientBase64(signature);
    if (!sig || sig->empty()) return false;
    if (isEd25519Jwk(jwk)) {
      if (didKey->algorithm != DidKeyAlgorithm::Ed25519) return false;
      const auto x = decodeLenientBase64(*textMember(jwk, "x"));
      if (!x || *x != didKey->key) return false;
      const auto key = crypto::PublicKey::fromRaw(crypto::KeyAlgorithm::Ed25519, *x);
      return crypto::ed25519Verify(key, message, *sig);
    }
    if (isP256Jwk(jwk)) {
      if (didKey->algorithm != DidKeyAlgorithm::P256) return false;
      if (keys::compressP256Jwk(jwk) != didKey->key) return false;
      keys::VaultKeyDidKeys didKeys;
      didKeys.keyDid = std::string(publisherDid);
      didKeys.signPublicKeyMultibase = std::string(publisherDid.substr(8));
      didKeys.signPublicKeyJwk = jwk;
      const nlohmann::json document = keys::buildSigningDidDocument(didKeys);
      const std::string text =
          util::sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
      // The signature goes on in standard Base64, so the lenient forms read here verify too.
      return contacts::verifyDidSignedPayload(document, contacts::SignedPayload{text, util::base64Encode(*sig)});
    }
    return false;
  } catch (...) {
    return false;
  }
}

std::string subresourceIntegrity(ByteView bytes) { return "sha384-" + util::base64Encode(crypto::sha384(bytes)); }

bool checkSubresourceIntegrity(ByteView bytes, std::string_view sri) noexcept {
  try {
    if (sri.substr(0, 7) != "sha384-") return false;
    return subresourceIntegrity(bytes) == sri;
  } catch (...) {
    return false;
  }
}

}  // namespace obx::core::microapps
