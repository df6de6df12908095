#include "core/contacts/service/v2v_lookup.h"

#include <algorithm>

#include "core/keys/did_document.h"

namespace obx::core::contacts {

namespace {

using data::VaultDbSession;
namespace didResolver = keys::didResolver;

[[noreturn]] void refuseLookup(const char* code, const char* message) { throw Error(code, message); }

crypto::PrivateKey agreeKeyOf(const keys::AesKey& vaultKey, const PeerConnection& connection) {
  return keys::peerKeys::unwrapPeerPrivateKeys(vaultKey, connection.wrappedKeys()).agreePrivateKey;
}

std::vector<PeerConnection> connectionsOfContactsWithDidOrNone(const VaultDbSession& s, std::string_view did) {
  std::vector<PeerConnection> out;
  const auto rows = s.query(
      "SELECT pc.id FROM peer_connections pc JOIN secure_contacts c ON c.id = pc.contact_id"
      " WHERE c.primary_did = ? OR coalesce(c.primary_did, '') = '' ORDER BY pc.created_at ASC",
      {did});
  for (const auto& row : rows) {
    if (auto connection = findPeerConnectionById(s, *row.text(0))) out.push_back(std::move(*connection));
  }
  return out;
}

// The sender's Key DID document: the contact's cached one, else resolved from the DID itself.
nlohmann::json senderKeyDocument(const std::optional<SecureContact>& contact, std::string_view senderKeyDid) {
  if (contact && contact->cachedDidDocJson) return parseContactDidDocument(*contact);
  return didResolver::resolveContactKeyDid(senderKeyDid);
}

}  // namespace

nlohmann::json parseContactDidDocument(const SecureContact& contact) {
  return parseContactDidDocument(contact.cachedDidDocJson);
}

OutboundV2vCrypto resolveOutboundV2vCrypto(const VaultDbSession& s, const keys::AesKey& vaultKey,
                                           std::string_view contactId, const keys::VaultKeyDidKeys* signingKeys) {
  const auto contact = getSecureContactById(s, contactId);
  if (!contact) refuseLookup("contact_not_found", "Contact not found.");
  if (!contact->primaryDid) refuseLookup("contact_pending", kNoKeyDidYet);
  if (contact->trustState == kTrustBlocked) refuseLookup("contact_blocked", kContactBlocked);
  const auto connection = findPeerConnectionByContactId(s, contact->id);
  if (!connection) refuseLookup("no_peer_connection", kNoPeerConnectionForSend);
  if (!connection->remotePeerDid) refuseLookup("peer_did_missing", kMissingCounterpartyPeerDid);
  if (signingKeys == nullptr || !signingKeys->signPrivateKey) {
    refuseLookup("vault_locked", "Unlock the vault to send encrypted messages.");
  }
  crypto::PrivateKey agreeKey = agreeKeyOf(vaultKey, *connection);
  nlohmann::json recipientPeerDoc = didResolver::resolvePeerDid(*connection->remotePeerDid);
  return OutboundV2vCrypto{*signingKeys->signPrivateKey, std::move(agreeKey), std::move(recipientPeerDoc),
                           *contact->primaryDid};
}

std::vector<PeerConnection> listInboundV2vCandidateLinks(const VaultDbSession& s, std::string_view senderKeyDid) {
  std::vector<PeerConnection> out;
  auto add = [&](std::optional<PeerConnection> connection) {
    if (!connection) return;
    const bool known = std::any_of(out.begin(), out.end(), [&](const PeerConnection& c) { return c.id == connection->id; });
    if (!known) out.push_back(std::move(*connection));
  };
  const auto contact = getSecureContactByPrimaryDid(s, senderKeyDid);
  if (contact) add(findPeerConnectionByContactId(s, contact->id));
  add(findPeerConnectionByRemoteKeyDid(s, senderKeyDid));
  const auto withPeerDid = std::find_if(out.begin(), out.end(), [](const PeerConnection& c) { return c.remotePeerDid.has_value(); });
  if (withPeerDid != out.end()) {
    const std::string remotePeerDid = *withPeerDid->remotePeerDid;
    for (auto& c : listPeerConnectionsByRemotePeerDid(s, remotePeerDid)) add(std::move(c));
  }
  if (contact) {
    for (auto& c : connectionsOfContactsWithDidOrNone(s, senderKeyDid)) add(std::move(c));
  }
  return out;
}

InboundV2vCrypto resolveInboundV2vCrypto(const VaultDbSession& s, const keys::AesKey& vaultKey,
                                         std::string_view senderKeyDid) {
  const auto candidates = listInboundV2vCandidateLinks(s, senderKeyDid);
  const auto contact = getSecureContactByPrimaryDid(s, senderKeyDid);
  std::optional<PeerConnection> chosen;
  const auto withPeerDid =
      std::find_if(candidates.begin(), candidates.end(), [](const PeerConnection& c) { return c.remotePeerDid.has_value(); });
  if (withPeerDid != candidates.end()) {
    chosen = *withPeerDid;
  } else if (!candidates.empty()) {
    chosen = candidates.front();
  } else if (contact) {
    chosen = findPeerConnectionByContactId(s, contact->id);
  }
  if (!chosen) chosen = findPeerConnectionByRemoteKeyDid(s, senderKeyDid);
  if (!chosen || !chosen->remotePeerDid) refuseLookup("peer_did_missing", kMissingSenderPeerDid);
  crypto::PrivateKey agreeKey = agreeKeyOf(vaultKey, *chosen);
  nlohmann::json senderPeerDoc = didResolver::resolvePeerDid(*chosen->remotePeerDid);
  return InboundV2vCrypto{std::move(agreeKey), std::move(senderPeerDoc), senderKeyDocument(contact, senderKeyDid)};
}

InboundV2vCrypto resolveInboundV2vCryptoWithTrial(const VaultDbSession& s, const keys::AesKey& vaultKey,
                                                  std::string_view senderKeyDid,
                                                  const std::function<bool(const InboundV2vCrypto&)>& trial) {
  const auto candidates = listInboundV2vCandidateLinks(s, senderKeyDid);
  const auto withPeerDid =
      std::find_if(candidates.begin(), candidates.end(), [](const PeerConnection& c) { return c.remotePeerDid.has_value(); });
  if (withPeerDid == candidates.end()) refuseLookup("peer_did_missing", kMissingSenderPeerDid);
  const nlohmann::json senderPeerDoc = didResolver::resolvePeerDid(*withPeerDid->remotePeerDid);
  const nlohmann::json senderKeyDoc = senderKeyDocument(getSecureContactByPrimaryDid(s, senderKeyDid), senderKeyDid);

  // A connection whose keys do not unwrap cannot open anything: it is left out of the trial.
  std::vector<crypto::PrivateKey> keys;
  for (const auto& candidate : candidates) {
    try {
      keys.push_back(agreeKeyOf(vaultKey, candidate));
    } catch (const Error&) {
    }
  }
  const std::size_t index = firstKeyPassingTrial(keys, [&](const crypto::PrivateKey& key) {
    return trial(InboundV2vCrypto{key, senderPeerDoc, senderKeyDoc});
  });
  return InboundV2vCrypto{keys[index], senderPeerDoc, senderKeyDoc};
}

}  // namespace obx::core::contacts
