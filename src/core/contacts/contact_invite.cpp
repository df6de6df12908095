#include "core/contacts/contact_invite.h"

#include "core/contacts/signed_payload.h"
#include "core/keys/did_document.h"

namespace obx::core::contacts {

namespace resolver = keys::didResolver;

std::string_view signatureStatusName(SignatureStatus status) {
  switch (status) {
    case SignatureStatus::Verified:
      return "verified";
    case SignatureStatus::Invalid:
      return "invalid";
    case SignatureStatus::Missing:
      break;
  }
  return "missing";
}

std::string contactInviteSignedText(std::string_view keyDid, std::string_view peerDid) {
  // The key order is part of what is signed, so the object keeps insertion order.
  nlohmann::ordered_json text;
  text["v"] = 2;
  text["keyDid"] = resolver::normalizeDidInput(keyDid);
  text["peerDid"] = resolver::normalizeDidInput(peerDid);
  return text.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string signContactInvite(const crypto::PrivateKey& signPrivateKey, std::string_view keyDid,
                              std::string_view peerDid) {
  return signText(signPrivateKey, contactInviteSignedText(keyDid, peerDid));
}

ContactInvite buildSignedContactInvite(const crypto::PrivateKey& signPrivateKey, std::string_view keyDid,
                                       std::string_view peerDid) {
  ContactInvite invite;
  invite.keyDid = resolver::normalizeDidInput(keyDid);
  invite.peerDid = resolver::normalizeDidInput(peerDid);
  invite.sig = signContactInvite(signPrivateKey, invite.keyDid, invite.peerDid);
  return invite;
}

SignatureStatus contactInviteSignatureStatus(const nlohmann::json& keyDocument, const ContactInvite& invite) {
  const auto signature = normalizeSignatureText(invite.sig);
  if (!signature) return SignatureStatus::Missing;
  try {
    const std::string text = contactInviteSignedText(invite.keyDid, invite.peerDid);
    return verifyDidSignedText(keyDocument, text, *signature) ? SignatureStatus::Verified
                                                              : SignatureStatus::Invalid;
  } catch (const std::exception&) {
    return SignatureStatus::Invalid;
  }
}

ContactInviteVerification verifyContactInvite(const ContactInvite& invite) {
  ContactInviteVerification result;
  result.keyDocument = resolver::resolveContactKeyDid(invite.keyDid);
  result.peerDocument = resolver::resolvePeerDid(invite.peerDid);
  result.fingerprint = keys::didSigningKeyFingerprint(result.keyDocument);
  result.signatureStatus = contactInviteSignatureStatus(result.keyDocument, invite);
  return result;
}

ContactInvitePreview previewContactInvite(const ContactInvite& invite) {
  ContactInvitePreview preview;
  preview.keyDid = resolver::normalizeDidInput(invite.keyDid);
  const nlohmann::json synthesised = resolver::resolveVaultKeyDidDocument(preview.keyDid);
  preview.fingerprint = keys::didSigningKeyFingerprint(synthesised);
  try {
    preview.signatureStatus =
        contactInviteSignatureStatus(resolver::resolveContactKeyDid(preview.keyDid), invite);
  } catch (const std::exception&) {
    preview.signatureStatus = contactInviteSignatureStatus(synthesised, invite);
  }
  return preview;
}

}  // namespace obx::core::contacts
