/*
 * Encrypts text from one vault to another and opens it again, with an optional signed layer for
 * shares. Both directions go through messageKey, which picks the other side's public key from its
 * DID document, runs ECDH with the local private key and stretches the result with the message's
 * salt; ECDH gives both ends the same secret, so the reader derives the writer's key. Shares are
 * signed first and encrypted second, and opening undoes that in reverse, parsing the package only
 * after its signature holds. The functions share no state, and failures leave as Error with a text
 * and, for some, a code.
 */
#include "core/contacts/v2v_crypto.h"

#include "core/crypto/crypto.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"

namespace obx::core::contacts {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kSaltBytes = 16;

ByteView textBytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The size test comes first because the subtraction is unsigned and would wrap for a suffix longer
// than the text.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A DID document may name a method by a plain id or write it out as an object, so both forms are
// reduced to an id here.
std::optional<std::string> idOf(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    auto id = value.find("id");
    if (id != value.end() && id->is_string()) return id->get<std::string>();
  }
  return std::nullopt;
}

// The pointer refers into `document` and is valid only while that lives unchanged. Null means
// there is no array; an array that is empty is still returned.
const Json* verificationMethods(const Json& document) {
  if (!document.is_object()) return nullptr;
  auto it = document.find("verificationMethod");
  return it != document.end() && it->is_array() ? &*it : nullptr;
}

// The salt enters at the HKDF step, so two messages between the same pair of vaults get different
// AES keys although their ECDH secret is the same. Throws kMissingEncryptionKey when the document
// has no usable key.
crypto::SecretBytes messageKey(const crypto::PrivateKey& localAgreePrivateKey, const Json& otherDocument,
                               ByteView salt) {
  const crypto::PublicKey other = v2vAgreementPublicKey(otherDocument);
  const crypto::SecretBytes shared = crypto::ecdhP256(localAgreePrivateKey, other);
  const std::string_view info = kV2vHkdfInfo;
  return crypto::hkdfSha256(shared, salt, textBytes(info), crypto::kAesKeyBytes);
}

// With the `replace` handler, invalid UTF-8 becomes U+FFFD; the default handler would throw
// instead.
std::string dumpText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Json v2vCiphertextToJson(const V2vCiphertext& message) {
  return Json{{"v2vCiphertext", message.ciphertext}, {"v2vIv", message.iv}, {"v2vSalt", message.salt}};
}

std::optional<V2vCiphertext> v2vCiphertextFromJson(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  // All three are checked before the reads below, since operator[] on a const object must not be
  // given a missing key.
  for (const char* key : {"v2vCiphertext", "v2vIv", "v2vSalt"}) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
  }
  return V2vCiphertext{object["v2vCiphertext"].get<std::string>(), object["v2vIv"].get<std::string>(),
                       object["v2vSalt"].get<std::string>()};
}

std::optional<Json> v2vAgreementMethod(const Json& document) {
  const Json* methods = verificationMethods(document);
  const Json* entries = nullptr;
  if (document.is_object()) {
    auto it = document.find("keyAgreement");
    if (it != document.end() && it->is_array() && !it->empty()) entries = &*it;
  }
  // Only a missing, non-array or empty `keyAgreement` leads here. An entry that matches nothing
  // does not fall back to the first method, as that could encrypt to a key the document did not
  // name for agreement.
  if (!entries) {
    if (!methods || methods->empty()) return std::nullopt;
    return (*methods)[0];
  }
  const Json& entry = (*entries)[0];
  // An entry "#key-2" matches the method "did:x#key-2" by its ending, and the first match in
  // document order wins. An entry written out as an object is also looked up by its id first, so a
  // listed method with that id takes precedence over the written-out one.
  if (const auto id = idOf(entry); id && methods) {
    for (const Json& method : *methods) {
      const auto methodId = idOf(method);
      // idOf also accepts a bare string, so is_object keeps a string in the method list from being
      // returned as a method.
      if (method.is_object() && methodId && (*methodId == *id || endsWith(*methodId, *id))) return method;
    }
  }
  // A method written out in place of a reference.
  if (entry.is_object() && entry.contains("publicKeyJwk")) return entry;
  return std::nullopt;
}

crypto::PublicKey v2vAgreementPublicKey(const Json& document) {
  const auto method = v2vAgreementMethod(document);
  if (method) {
    auto jwk = method->find("publicKeyJwk");
    // is_object must come first because value() throws on other types. A missing "kty" or "crv"
    // reads as null, which equals neither text, and so ends in the missing-key error.
    if (jwk != method->end() && jwk->is_object() && jwk->value("kty", Json()) == "EC" &&
        jwk->value("crv", Json()) == "P-256") {
      try {
        return crypto::PublicKey::fromJwk(*jwk);
      } catch (const std::exception&) {
        // Material that is not a point on the curve is no key to encrypt to.
      }
    }
  }
  throw Error(kMissingEncryptionKey);
}

V2vCiphertext encryptV2vPayload(const crypto::PrivateKey& localAgreePrivateKey, const Json& otherDocument,
                                std::string_view plaintext) {
  // Salt and IV are drawn anew for each call and returned with the ciphertext, because the reader
  // needs both to rebuild the key and open the message. AES-GCM must not see the same key and IV
  // twice.
  const Bytes salt = crypto::randomBytes(kSaltBytes);
  const Bytes iv = crypto::randomBytes(crypto::kAesGcmIvBytes);
  const crypto::SecretBytes key = messageKey(localAgreePrivateKey, otherDocument, salt);
  const Bytes sealed = crypto::aesGcmEncrypt(key, iv, textBytes(plaintext));
  return V2vCiphertext{util::base64Encode(sealed), util::base64Encode(iv), util::base64Encode(salt)};
}

std::string decryptV2vPayload(const crypto::PrivateKey& localAgreePrivateKey, const Json& otherDocument,
                              const V2vCiphertext& message) {
  // The key is found first so that a document without one fails as such, not as a bad message.
  v2vAgreementPublicKey(otherDocument);
  // messageKey looks the public key up again in here. As the call above has already succeeded,
  // what is caught is bad Base64, a failed derivation or a tag that does not match, and all of
  // them leave as one error.
  try {
    const Bytes salt = util::base64Decode(message.salt);
    const Bytes iv = util::base64Decode(message.iv);
    const Bytes sealed = util::base64Decode(message.ciphertext);
    const crypto::SecretBytes key = messageKey(localAgreePrivateKey, otherDocument, salt);
    Bytes plain = crypto::aesGcmDecrypt(key, iv, sealed);
    // The view points into `plain`, so the text has to be built before the wipe below.
    std::string text =
        util::sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    crypto::wipe(plain);
    return text;
  } catch (const std::exception&) {
    throw Error(kDecryptFailedCode, kV2vDecryptionFailed);
  }
}

std::size_t firstKeyPassingTrial(const std::vector<crypto::PrivateKey>& candidates,
                                 const std::function<bool(const crypto::PrivateKey&)>& trial) {
  // The index refers to the caller's order, and later candidates are not tried after a success. An
  // empty list goes straight to the error.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    try {
      if (trial(candidates[i])) return i;
    } catch (const std::exception&) {
      // The next connection may hold the key.
    }
  }
  throw Error(kDecryptFailedCode, kTrialDecryptionFailed);
}

bool v2vPayloadOpensWith(const crypto::PrivateKey& agreePrivateKey, const Json& senderPeerDoc,
                         const V2vCiphertext& message) {
  try {
    // The text is thrown away, so a caller that wants it must decrypt again with the key found. A
    // sender document without a key also counts as false here, not as an error.
    decryptV2vPayload(agreePrivateKey, senderPeerDoc, message);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

EncryptedSignedShare signAndEncryptSharePackage(const crypto::PrivateKey& senderSignPrivateKey,
                                                const crypto::PrivateKey& senderPeerAgreePrivateKey,
                                                const Json& recipientPeerDoc, const Json& sharePackage) {
  SignedShare signedShare;
  // The signature covers this exact text, which then travels as a JSON string inside the outer
  // object. The reader can verify it as received, without having to reproduce the key order or
  // spacing of a second dump.
  signedShare.packageJson = dumpText(sharePackage);
  signedShare.signature = signText(senderSignPrivateKey, signedShare.packageJson);
  nlohmann::ordered_json object;
  object["packageJson"] = signedShare.packageJson;
  object["signature"] = signedShare.signature;
  V2vCiphertext ciphertext = encryptV2vPayload(senderPeerAgreePrivateKey, recipientPeerDoc, object.dump());
  return EncryptedSignedShare{std::move(ciphertext), std::move(signedShare)};
}

Json decryptSignedSharePackage(const crypto::PrivateKey& recipientPeerAgreePrivateKey,
                               const Json& senderPeerDoc, const Json& senderKeyDoc,
                               const V2vCiphertext& message) {
  std::string text;
  try {
    text = decryptV2vPayload(recipientPeerAgreePrivateKey, senderPeerDoc, message);
  } catch (const std::exception&) {
    // Replaces the inner error whatever it was, so a sender document without an agreement key is
    // also reported as a failed share decryption.
    throw Error(kDecryptFailedCode, kShareDecryptionFailed);
  }
  const util::JsonParse parsed = util::parseBoundedJson(text);
  if (!parsed) throw Error(kInvalidDecryptedShare);
  const Json& object = parsed.value;
  // Each contains() guards the operator[] after it, and is_object guards them both: "[]" is valid
  // JSON but stops at the first test.
  if (!object.is_object() || !object.contains("packageJson") || !object["packageJson"].is_string() ||
      !object.contains("signature") || !object["signature"].is_string()) {
    throw Error(kInvalidSignedShare);
  }
  const std::string packageJson = object["packageJson"].get<std::string>();
  // Decryption used the peer document; the signature is checked against the key document, which
  // ties the share to the sender's vault identity. It runs on the text before that is parsed.
  if (!verifyDidSignedText(senderKeyDoc, packageJson, object["signature"].get<std::string>())) {
    throw Error(kVerifyFailedCode, kShareSignatureFailed);
  }
  util::JsonParse package = util::parseBoundedJson(packageJson);
  if (!package) throw Error(kInvalidSharePackageJson);
  // The value is a member of a local, which a plain return would copy, so it is moved explicitly.
  return std::move(package.value);
}

}  // namespace obx::core::contacts
