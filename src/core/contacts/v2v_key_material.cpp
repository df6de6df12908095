/*
 * Turns stored peer connections into the material for one message: this side's agreement key,
 * unwrapped with the vault key, and the other side's document, resolved from its peer DID. The
 * outbound and plain inbound functions do this for a connection already chosen. The trial variant
 * takes a list, resolves one sender document for all of it, unwraps the keys that open and lets a
 * predicate, such as the one opensV2vMessage builds, decide which key fits.
 */
#include "core/contacts/v2v_key_material.h"

#include "core/keys/did_document.h"

namespace obx::core::contacts {
namespace {

// Folds empty text into nullopt, so callers test for one kind of absence.
std::optional<std::string> known(const std::optional<std::string>& did) {
  if (!did || did->empty()) return std::nullopt;
  return did;
}

}  // namespace

OutboundV2vCrypto outboundV2vCryptoFor(const crypto::PrivateKey& vaultSignPrivateKey,
                                       const keys::AesKey& vaultKey,
                                       const keys::peerKeys::PeerConnectionKeys& connection,
                                       std::string_view remotePeerDid, std::string_view recipientKeyDid) {
  auto peerKeys = keys::peerKeys::unwrapPeerPrivateKeys(vaultKey, connection);
  return OutboundV2vCrypto{vaultSignPrivateKey, std::move(peerKeys.agreePrivateKey),
                           keys::didResolver::resolvePeerDid(remotePeerDid), std::string(recipientKeyDid)};
}

InboundV2vCrypto inboundV2vCryptoFor(const keys::AesKey& vaultKey,
                                     const keys::peerKeys::PeerConnectionKeys& connection,
                                     const std::optional<std::string>& remotePeerDid,
                                     nlohmann::json senderKeyDoc) {
  const auto peerDid = known(remotePeerDid);
  // Checked before the unwrap, so a missing DID is reported even when the keys would not open
  // either.
  if (!peerDid) throw Error(kMissingSenderPeerDid);
  auto peerKeys = keys::peerKeys::unwrapPeerPrivateKeys(vaultKey, connection);
  return InboundV2vCrypto{std::move(peerKeys.agreePrivateKey), keys::didResolver::resolvePeerDid(*peerDid),
                          std::move(senderKeyDoc)};
}

V2vTrialMatch resolveInboundV2vCryptoWithTrial(const keys::AesKey& vaultKey,
                                               const std::vector<V2vTrialConnection>& candidates,
                                               const nlohmann::json& senderKeyDoc,
                                               const std::function<bool(const InboundV2vCrypto&)>& trial) {
  std::optional<std::string> peerDid;
  for (const auto& candidate : candidates) {
    if ((peerDid = known(candidate.remotePeerDid))) break;
  }
  if (!peerDid) throw Error(kMissingSenderPeerDid);
  const nlohmann::json senderPeerDoc = keys::didResolver::resolvePeerDid(*peerDid);
  // Parallel lists: agreeKeys[n] came from candidates[unwrapped[n]]. If candidate 1 of 0, 1, 2
  // does not unwrap, unwrapped is {0, 2} and pick 1 means candidate 2.
  std::vector<std::size_t> unwrapped;
  std::vector<crypto::PrivateKey> agreeKeys;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    try {
      agreeKeys.push_back(
          keys::peerKeys::unwrapPeerPrivateKeys(vaultKey, candidates[i].keys).agreePrivateKey);
      // Reached only after the key was added, so a throwing unwrap skips both pushes and the lists
      // stay in step.
      unwrapped.push_back(i);
    } catch (const Error&) {
      // Passed over: another connection may hold the key.
    }
  }
  const auto material = [&](const crypto::PrivateKey& key) {
    return InboundV2vCrypto{key, senderPeerDoc, senderKeyDoc};
  };
  const std::size_t pick =
      firstKeyPassingTrial(agreeKeys, [&](const crypto::PrivateKey& key) { return trial(material(key)); });
  return V2vTrialMatch{unwrapped[pick], material(agreeKeys[pick])};
}

std::function<bool(const InboundV2vCrypto&)> opensV2vMessage(V2vCiphertext message) {
  // The closure owns the message, so it can outlive the caller's copy.
  return [message = std::move(message)](const InboundV2vCrypto& material) {
    return v2vPayloadOpensWith(material.recipientPeerAgreePrivateKey, material.senderPeerDoc, message);
  };
}

}  // namespace obx::core::contacts
