// Vault-to-vault messages: readable only by the contact (ephemeral-static ECDH P-256 between the two
// vaults' pairwise peer keys, HKDF-SHA-256, AES-256-GCM) and provably from the sender (a signature
// of the sender's vault signing key inside the encrypted text, for signed shares). Pure: callers
// bring the key material (the stores look it up and unwrap it with the vault key).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contacts/signed_payload.h"
#include "core/crypto/keys.h"

namespace obx::core::contacts {

inline constexpr const char* kV2vHkdfInfo = "obx:vault-v2v:aesgcm";

// The codes callers (the inbox) tell these failures apart by.
inline constexpr const char* kDecryptFailedCode = "decrypt_failed";
inline constexpr const char* kVerifyFailedCode = "verify_failed";

inline constexpr const char* kMissingEncryptionKey = "DID Document is missing an encryption public key.";
inline constexpr const char* kV2vDecryptionFailed = "Decryption failed. Wrong key or corrupted data.";
inline constexpr const char* kTrialDecryptionFailed =
    "Could not decrypt message. Wrong keys or corrupted data.";
inline constexpr const char* kShareDecryptionFailed =
    "Could not decrypt share. Wrong keys or corrupted data.";
inline constexpr const char* kInvalidDecryptedShare = "Invalid decrypted share format.";
inline constexpr const char* kInvalidSignedShare = "Invalid signed share structure.";
inline constexpr const char* kShareSignatureFailed = "Share signature verification failed.";
inline constexpr const char* kInvalidSharePackageJson = "Invalid share package JSON.";

// Texts in standard Base64. In JSON and inbox rows: `v2vCiphertext`, `v2vIv`, `v2vSalt`.
struct V2vCiphertext {
  std::string ciphertext;  // AES-GCM output, tag at its end
  std::string iv;          // 12 bytes
  std::string salt;        // 16 bytes
  bool operator==(const V2vCiphertext&) const = default;
};
nlohmann::json v2vCiphertextToJson(const V2vCiphertext& message);
// Nothing when one of the three is not a text.
std::optional<V2vCiphertext> v2vCiphertextFromJson(const nlohmann::json& object);

// The other side's agreement method for messages: the method named by the first `keyAgreement`
// entry (an id equal to the entry or ending with it), else, when the document has no
// `keyAgreement` entries, its first verification method. Unlike keys::didKeyAgreementMethod this
// does not skip methods that `authentication` names: senders that wrote documents without
// `keyAgreement` encrypted to their first method, and their messages must keep opening.
std::optional<nlohmann::json> v2vAgreementMethod(const nlohmann::json& document);
// The method's `publicKeyJwk` as a P-256 key; kMissingEncryptionKey when there is none.
crypto::PublicKey v2vAgreementPublicKey(const nlohmann::json& document);

V2vCiphertext encryptV2vPayload(const crypto::PrivateKey& localAgreePrivateKey,
                                const nlohmann::json& otherDocument, std::string_view plaintext);
// kV2vDecryptionFailed (code kDecryptFailedCode) for a message the key does not open.
std::string decryptV2vPayload(const crypto::PrivateKey& localAgreePrivateKey,
                              const nlohmann::json& otherDocument, const V2vCiphertext& message);

// Key material for one message, as the look-ups return it.
struct OutboundV2vCrypto {
  crypto::PrivateKey senderSignPrivateKey;       // the vault's signing key
  crypto::PrivateKey senderPeerAgreePrivateKey;  // this vault's peer agreement key for the contact
  nlohmann::json recipientPeerDoc;               // the contact's peer DID document
  std::string recipientDid;                      // the contact's Vault Key DID
};
struct InboundV2vCrypto {
  crypto::PrivateKey recipientPeerAgreePrivateKey;  // this vault's peer agreement key for the sender
  nlohmann::json senderPeerDoc;                     // the sender's peer DID document
  nlohmann::json senderKeyDoc;                      // the sender's Vault Key DID document
};

// The trial look-up's core: tries each candidate agreement key in turn and answers the index of the
// first for which `trial` returns true (a trial that throws counts as false);
// kTrialDecryptionFailed (code kDecryptFailedCode) when none does.
std::size_t firstKeyPassingTrial(const std::vector<crypto::PrivateKey>& candidates,
                                 const std::function<bool(const crypto::PrivateKey&)>& trial);
// The usual trial: does this key open `message` from the sender's peer document?
bool v2vPayloadOpensWith(const crypto::PrivateKey& agreePrivateKey, const nlohmann::json& senderPeerDoc,
                         const V2vCiphertext& message);

// Signed shares: {"packageJson": <the package's JSON text>, "signature": <its signature>}.
struct SignedShare {
  std::string packageJson;
  std::string signature;
};
struct EncryptedSignedShare {
  V2vCiphertext ciphertext;
  SignedShare signedShare;
};
EncryptedSignedShare signAndEncryptSharePackage(const crypto::PrivateKey& senderSignPrivateKey,
                                                const crypto::PrivateKey& senderPeerAgreePrivateKey,
                                                const nlohmann::json& recipientPeerDoc,
                                                const nlohmann::json& sharePackage);
// The parsed share package once decryption, structure and the sender's signature pass; each failure
// has its own text (decryption: code kDecryptFailedCode; signature: code kVerifyFailedCode). Checking
// the package's own fields is the share import's work.
nlohmann::json decryptSignedSharePackage(const crypto::PrivateKey& recipientPeerAgreePrivateKey,
                                         const nlohmann::json& senderPeerDoc,
                                         const nlohmann::json& senderKeyDoc, const V2vCiphertext& message);

}  // namespace obx::core::contacts
