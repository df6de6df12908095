// Contact invites: the signed statement "this vault (Key DID) made this pairwise peer DID for you".
// The receiver resolves both DIDs, shows the signing key's fingerprint for comparison and learns
// whether the signature holds. Signature problems never fail a check: they come back as the status
// `invalid` or `missing`; only a DID that cannot be resolved fails, with the resolver's error.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/codec/message_wire.h"
#include "core/crypto/keys.h"

namespace obx::core::contacts {

using ContactInvite = codec::ContactInvitePayload;

enum class SignatureStatus { Missing, Verified, Invalid };
std::string_view signatureStatusName(SignatureStatus status);  // "missing", "verified", "invalid"

// The invite as the page and the nearby exchange carry it: {v, keyDid, peerDid, sig?}. Reading
// refuses another version ("Unsupported contact invite version.") and missing or non-text DIDs
// ("Contact invite is missing DID fields."), as the frame codec does; a `sig` that is not a text is
// taken as no signature. Both refusals carry the code kInvalidInviteCode.
inline constexpr const char* kInvalidInviteCode = "invalid_invite";
nlohmann::json contactInviteToJson(const ContactInvite& invite);
ContactInvite contactInviteFromJson(const nlohmann::json& object);

// {"v":2,"keyDid":...,"peerDid":...} without spaces, both DIDs normalised first (throws the
// resolver's DidResolveError for text that is not a DID).
std::string contactInviteSignedText(std::string_view keyDid, std::string_view peerDid);

// The Base64 signature over the signed text.
std::string signContactInvite(const crypto::PrivateKey& signPrivateKey, std::string_view keyDid,
                              std::string_view peerDid);
// The invite with normalised DIDs and its signature.
ContactInvite buildSignedContactInvite(const crypto::PrivateKey& signPrivateKey, std::string_view keyDid,
                                       std::string_view peerDid);

// The status of the invite's signature checked against `keyDocument`; never throws.
SignatureStatus contactInviteSignatureStatus(const nlohmann::json& keyDocument, const ContactInvite& invite);

struct ContactInviteVerification {
  nlohmann::json keyDocument;
  nlohmann::json peerDocument;
  SignatureStatus signatureStatus = SignatureStatus::Missing;
  std::string fingerprint;  // 16 lower-case hex digits
};
ContactInviteVerification verifyContactInvite(const ContactInvite& invite);

struct ContactInvitePreview {
  std::string keyDid;  // normalised
  std::string fingerprint;
  SignatureStatus signatureStatus = SignatureStatus::Missing;
};
// Works without the network: the fingerprint comes from the document the did:key itself describes.
ContactInvitePreview previewContactInvite(const ContactInvite& invite);
// {keyDid, fingerprint, signatureStatus}
nlohmann::json contactInvitePreviewToJson(const ContactInvitePreview& preview);

}  // namespace obx::core::contacts
