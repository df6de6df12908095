// Feeds arbitrary text as a contact's cached DID document and reads it the ways the contacts code
// does: the document check, the signing fingerprint, the signing key (with a signature check), the
// message agreement key and a decryption to it. Only our coded errors may come out; the readers of
// one document must agree with each other.
#include "core/contacts/contact_did_document.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/contacts/signed_payload.h"
#include "core/contacts/v2v_crypto.h"
#include "core/keys/did_document.h"

namespace {

using namespace obx::core;

const crypto::PrivateKey& localKey() {
  static const crypto::PrivateKey key = [] {
    obx::Bytes scalar(32, 0x11);
    return crypto::PrivateKey::fromRaw(crypto::KeyAlgorithm::P256, scalar);
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json document;
  try {
    document = contacts::parseContactDidDocument(text);
  } catch (const Error&) {
    if (contacts::contactSigningFingerprint(text)) std::abort();
    return 0;
  }
  std::optional<std::string> fingerprint;
  try {
    fingerprint = keys::didSigningKeyFingerprint(document);
  } catch (const Error&) {
  }
  if (contacts::contactSigningFingerprint(text) != fingerprint) std::abort();

  const auto signingKey = contacts::didSigningPublicKey(document);
  const bool valid = contacts::verifyDidSignedText(document, "payload", std::string(86, 'A') + "==");
  if (valid && !signingKey) std::abort();

  const auto method = contacts::v2vAgreementMethod(document);
  try {
    (void)contacts::v2vAgreementPublicKey(document);
    if (!method) std::abort();
    const contacts::V2vCiphertext message{"AAAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAA",
                                          "AAAAAAAAAAAAAAAAAAAAAA=="};
    (void)contacts::decryptV2vPayload(localKey(), document, message);
    std::abort();  // a made-up message never opens
  } catch (const Error&) {
  }

  (void)keys::checkContactDidDocument(document);
  try {
    (void)keys::didResolver::resolveContactKeyDid(document["id"].get<std::string>(), text);
  } catch (const Error&) {
  }
  return 0;
}
