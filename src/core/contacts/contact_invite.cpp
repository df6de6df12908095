/*
 * Builds, reads, signs and checks contact invites, which pair a key DID with a peer DID under an
 * optional signature. Signing and checking both go through contactInviteSignedText, so they work
 * on identical bytes; a change to that text makes existing signatures fail. verifyContactInvite
 * resolves both DIDs and lets errors reach the caller, while previewContactInvite resolves only
 * the key DID and has a fallback document for the signature check.
 */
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
  // Placed after the switch so that a value outside the enumerators also gets a name.
  return "missing";
}

nlohmann::json contactInviteToJson(const ContactInvite& invite) {
  nlohmann::json out{{"v", invite.v}, {"keyDid", invite.keyDid}, {"peerDid", invite.peerDid}};
  if (invite.sig) out["sig"] = *invite.sig;
  return out;
}

ContactInvite contactInviteFromJson(const nlohmann::json& object) {
  if (!object.is_object()) throw Error(kInvalidInviteCode, "Contact invite is missing DID fields.");
  const auto v = object.find("v");
  // The type test comes before the conversion, so "2" as text and 2.0 are both refused, not
  // converted.
  if (v == object.end() || !v->is_number_integer() || v->get<std::int64_t>() != 2) {
    throw Error(kInvalidInviteCode, "Unsupported contact invite version.");
  }
  const auto keyDid = object.find("keyDid");
  const auto peerDid = object.find("peerDid");
  if (keyDid == object.end() || !keyDid->is_string() || keyDid->get_ref<const std::string&>().empty() ||
      peerDid == object.end() || !peerDid->is_string() || peerDid->get_ref<const std::string&>().empty()) {
    throw Error(kInvalidInviteCode, "Contact invite is missing DID fields.");
  }
  ContactInvite invite{2, keyDid->get<std::string>(), peerDid->get<std::string>(), std::nullopt};
  // A sig that is not text is ignored, not refused: the invite is still read, with no signature
  // set.
  if (auto sig = object.find("sig"); sig != object.end() && sig->is_string())
    invite.sig = sig->get<std::string>();
  return invite;
}

nlohmann::json contactInvitePreviewToJson(const ContactInvitePreview& preview) {
  return nlohmann::json{{"keyDid", preview.keyDid},
                        {"fingerprint", preview.fingerprint},
                        {"signatureStatus", signatureStatusName(preview.signatureStatus)}};
}

std::string contactInviteSignedText(std::string_view keyDid, std::string_view peerDid) {
  // The key order is part of what is signed, so the object keeps insertion order.
  nlohmann::ordered_json text;
  text["v"] = 2;
  text["keyDid"] = resolver::normalizeDidInput(keyDid);
  text["peerDid"] = resolver::normalizeDidInput(peerDid);
  // Compact output without spaces, such as {"v":2,"keyDid":"...","peerDid":"..."}. With the
  // replace handler, invalid UTF-8 becomes a replacement character; the default handler would
  // throw.
  return text.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string signContactInvite(const crypto::PrivateKey& signPrivateKey, std::string_view keyDid,
                              std::string_view peerDid) {
  return signText(signPrivateKey, contactInviteSignedText(keyDid, peerDid));
}

ContactInvite buildSignedContactInvite(const crypto::PrivateKey& signPrivateKey, std::string_view keyDid,
                                       std::string_view peerDid) {
  ContactInvite invite;
  // The invite carries the normalized DIDs, the same form that goes into the signed text.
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
    // An error while building the text or verifying counts as Invalid, so Missing is kept for
    // invites without a usable signature.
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
  // The fingerprint is taken from this document even when the resolution below succeeds. Both
  // calls sit outside the try block, so their errors reach the caller.
  const nlohmann::json synthesised = resolver::resolveVaultKeyDidDocument(preview.keyDid);
  preview.fingerprint = keys::didSigningKeyFingerprint(synthesised);
  try {
    preview.signatureStatus =
        contactInviteSignatureStatus(resolver::resolveContactKeyDid(preview.keyDid), invite);
  } catch (const std::exception&) {
    // When the key DID cannot be resolved, the signature is checked against the synthesised
    // document, so the preview still gets a status.
    preview.signatureStatus = contactInviteSignatureStatus(synthesised, invite);
  }
  return preview;
}

}  // namespace obx::core::contacts
