/*
 * Signs text with the vault's P-256 key and checks such signatures against a key taken from the
 * signer's DID document. Both kinds of check, over plain text and over a sealed box, get their key
 * from the same document look-up and turn any failure along the way into "not valid". Signatures
 * that arrive as pasted or linked text are repaired by a separate step, which the checks do not
 * run themselves.
 */
#include "core/contacts/signed_payload.h"

#include <algorithm>

#include "core/codec/cbf_box.h"
#include "core/keys/did_document.h"
#include "core/keys/p256.h"
#include "core/util/encoding.h"

namespace obx::core::contacts {
namespace {

using Json = nlohmann::json;

// Shorter texts cannot be a 64-byte signature in any Base64 form; they are kept for the check to
// refuse rather than reshaped.
constexpr std::size_t kShortestSignatureText = 32;

// Strips spaces alone; the caller has already removed tabs and line breaks.
std::string trimSpaces(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

std::optional<crypto::PublicKey> fromJwk(const Json& jwk) {
  // The object test comes first because `value()` throws on other JSON types. A missing member
  // yields null, which compares unequal, so incomplete keys are turned down without an exception.
  if (!jwk.is_object() || jwk.value("kty", Json()) != "EC" || jwk.value("crv", Json()) != "P-256")
    return std::nullopt;
  try {
    return crypto::PublicKey::fromJwk(jwk);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<crypto::PublicKey> fromMultibase(const std::string& multibase) {
  Bytes compressed;
  try {
    compressed = keys::p256MultikeyDecode(multibase);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Two import routes for the same compressed point: as a decompressed raw point, and if that
  // throws, as a JWK. A failure of the first is swallowed so that the second gets its turn.
  try {
    return crypto::PublicKey::fromRaw(crypto::KeyAlgorithm::P256, keys::decompressP256Point(compressed));
  } catch (const std::exception&) {
  }
  try {
    return crypto::PublicKey::fromJwk(keys::importCompressedP256PublicKey(compressed));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> normalizeSignatureText(const std::optional<std::string>& signature) {
  if (!signature) return std::nullopt;
  std::string text;
  text.reserve(signature->size());
  for (char c : *signature) {
    // Line breaks and tabs are never part of a signature, so wrapped text is joined. Spaces are
    // kept for now because they may stand for "+".
    if (c != '\r' && c != '\n' && c != '\t') text.push_back(c);
  }
  const std::string trimmed = trimSpaces(text);
  if (trimmed.empty()) return std::nullopt;
  // Spaces are not counted, so padding with blanks cannot lift a short text over the limit: 31
  // letters are returned trimmed, 32 are reshaped.
  const auto letters =
      static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return c != ' '; }));
  if (letters < kShortestSignatureText) return trimmed;
  // A "+" that travelled through a query string arrives as a space, the first and last ones too, so
  // the spaces are not trimmed here.
  for (char& c : text) {
    if (c == '-' || c == ' ') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text.push_back('=');
  // A 64-byte signature in unpadded Base64url has 86 characters, so two "=" bring it to 88. Text
  // whose length is already a multiple of 4 gets none.
  return text;
}

std::string signText(const crypto::PrivateKey& signPrivateKey, std::string_view text) {
  // The bytes are signed exactly as given, without normalizing, so a single changed space or line
  // ending in the text later fails the check.
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return util::base64Encode(crypto::ecdsaP256Sign(signPrivateKey, bytes));
}

SignedPayload signPayloadText(const crypto::PrivateKey& signPrivateKey, std::string_view text) {
  return SignedPayload{std::string(text), signText(signPrivateKey, text)};
}

std::optional<crypto::PublicKey> didSigningPublicKey(const Json& document) {
  // Without a signing method the search ends here, even for a did:key document whose DID would
  // carry a key.
  const auto method = keys::didSigningVerificationMethod(document);
  if (!method || !method->is_object()) return std::nullopt;
  if (auto jwk = method->find("publicKeyJwk"); jwk != method->end()) {
    // Returns only on success; a JWK that does not import falls through to the multibase text, and
    // that in turn to the DID.
    if (auto key = fromJwk(*jwk)) return key;
  }
  if (auto multibase = method->find("publicKeyMultibase");
      multibase != method->end() && multibase->is_string()) {
    if (auto key = fromMultibase(multibase->get<std::string>())) return key;
  }
  if (auto id = document.find("id"); id != document.end() && id->is_string()) {
    const std::string did = id->get<std::string>();
    const std::string_view prefix = keys::kDidKeyPrefix;
    if (did.rfind(prefix, 0) == 0) {
      if (auto key = fromMultibase(did.substr(prefix.size()))) return key;
    }
  }
  return std::nullopt;
}

bool verifyDidSignedText(const Json& document, std::string_view text, std::string_view signatureBase64) {
  // The block covers the key look-up and the Base64 decoding as well as the verification, so
  // malformed input of either kind reads as false.
  try {
    const auto key = didSigningPublicKey(document);
    if (!key) return false;
    const Bytes signature = util::base64Decode(signatureBase64);
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return crypto::ecdsaP256Verify(*key, bytes, signature);
  } catch (const std::exception&) {
    return false;
  }
}

bool verifyDidSignedPayload(const Json& document, const SignedPayload& signedPayload) {
  // The signature is decoded as it stands; received text goes through `normalizeSignatureText`
  // beforehand.
  return verifyDidSignedText(document, signedPayload.payload, signedPayload.signature);
}

SignedBoxSender verifySignedBoxSender(ByteView cbfBoxBytes, const nlohmann::json& senderDidDocument) {
  SignedBoxSender out;
  try {
    const codec::CbfBoxHeader header = codec::parseCbfBoxHeader(cbfBoxBytes);
    // Set before any check, so a caller can name the claimed sender of a box that fails. Until
    // `valid` is true it is merely what the box says about itself.
    out.senderKeyDid = header.senderKeyDid;
    if (!header.senderKeyDid || !header.signature) return out;
    const auto key = didSigningPublicKey(senderDidDocument);
    if (!key) return out;
    out.valid = codec::verifyCbfBoxSignature(codec::createCbfCrypto(), cbfBoxBytes, *key).valid;
  } catch (const std::exception&) {
    out.valid = false;
  }
  return out;
}


}  // namespace obx::core::contacts
