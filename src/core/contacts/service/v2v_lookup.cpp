/*
 * Finds the key material for one message between this vault and a contact. Outbound, a chain of
 * checks leads from the contact to its connection, whose private agreement key is unwrapped and
 * paired with the recipient's peer document. Inbound, the sender's Key DID is widened into a list
 * of candidate connections; one resolver settles on a single connection, the other unwraps the
 * keys of all candidates and lets the caller's trial decryption decide. Refusals are thrown as
 * `Error` with a code and a text.
 */
#include "core/contacts/service/v2v_lookup.h"

#include <algorithm>

#include "core/keys/did_document.h"

namespace obx::core::contacts {

namespace {

using data::VaultDbSession;
namespace didResolver = keys::didResolver;

// Being `[[noreturn]]`, it lets callers dereference an optional right after the check that refused
// its empty state.
[[noreturn]] void refuseLookup(const char* code, const char* message) { throw Error(code, message); }

// Throws when the vault key does not fit the stored key. The trial resolver catches that; the
// other two resolvers pass it on to their caller.
crypto::PrivateKey agreeKeyOf(const keys::AesKey& vaultKey, const PeerConnection& connection) {
  return keys::peerKeys::unwrapPeerAgreePrivateKey(vaultKey, connection.wrappedKeys());
}

std::vector<PeerConnection> connectionsOfContactsWithDidOrNone(const VaultDbSession& s, std::string_view did) {
  std::vector<PeerConnection> out;
  // NULL and the empty text both count as "no Key DID yet". Oldest connections come first, which
  // fixes the order in which a trial tries their keys.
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
  // A cached document wins over the DID. If it is there but malformed, parsing throws; the DID is
  // not resolved as a fallback.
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
  // Comes before the blocked check, so a contact that is both pending and blocked is reported as
  // pending.
  if (!contact->primaryDid) refuseLookup("contact_pending", kNoKeyDidYet);
  if (contact->trustState == kTrustBlocked) refuseLookup("contact_blocked", kContactBlocked);
  const auto connection = findPeerConnectionByContactId(s, contact->id);
  if (!connection) refuseLookup("no_peer_connection", kNoPeerConnectionForSend);
  if (!connection->remotePeerDid) refuseLookup("peer_did_missing", kMissingCounterpartyPeerDid);
  // The pointer may be null, and a key set may also lack its private half; both mean the vault is
  // locked.
  if (signingKeys == nullptr || !signingKeys->signPrivateKey) {
    refuseLookup("vault_locked", "Unlock the vault to send encrypted messages.");
  }
  // Key work starts after all the refusals above. Unwrapping comes before the peer DID is
  // resolved, so a wrong vault key is the error reported first.
  crypto::PrivateKey agreeKey = agreeKeyOf(vaultKey, *connection);
  nlohmann::json recipientPeerDoc = didResolver::resolvePeerDid(*connection->remotePeerDid);
  return OutboundV2vCrypto{*signingKeys->signPrivateKey, std::move(agreeKey), std::move(recipientPeerDoc),
                           *contact->primaryDid};
}

namespace {

// The candidates in their order; with `untilPeerDid`, the look-ups stop at the first candidate that
// knows the sender's peer DID (then the last one returned).
std::vector<PeerConnection> inboundCandidates(const VaultDbSession& s, std::string_view senderKeyDid,
                                              const std::optional<SecureContact>& contact, bool untilPeerDid) {
  std::vector<PeerConnection> out;
  bool found = false;
  // Collects one look-up result: empty ones and connections already in `out` (by id) are dropped.
  // Once `found` is set, further calls do nothing, which keeps the matching connection last.
  auto add = [&](std::optional<PeerConnection> connection) {
    if (!connection || found) return;
    const bool known = std::any_of(out.begin(), out.end(), [&](const PeerConnection& c) { return c.id == connection->id; });
    if (known) return;
    // Must be read before the move in the next statement empties `connection`.
    found = untilPeerDid && connection->remotePeerDid.has_value();
    out.push_back(std::move(*connection));
  };
  if (contact) add(findPeerConnectionByContactId(s, contact->id));
  if (!found) add(findPeerConnectionByRemoteKeyDid(s, senderKeyDid));
  if (found) return out;
  // With `untilPeerDid`, a candidate with a peer DID has already caused the return above, so this
  // step finds something just for the full listing. It expands the first peer DID in the list, not
  // those of later candidates.
  const auto withPeerDid = std::find_if(out.begin(), out.end(), [](const PeerConnection& c) { return c.remotePeerDid.has_value(); });
  if (withPeerDid != out.end()) {
    const std::string remotePeerDid = *withPeerDid->remotePeerDid;
    for (auto& c : listPeerConnectionsByRemotePeerDid(s, remotePeerDid)) add(std::move(c));
  }
  // Pending contacts are considered only when the sender is a known contact. A message from an
  // unknown Key DID therefore does not pull in the connections of unanswered invites.
  if (contact && !found) {
    for (auto& c : connectionsOfContactsWithDidOrNone(s, senderKeyDid)) add(std::move(c));
  }
  return out;
}

}  // namespace

std::vector<PeerConnection> listInboundV2vCandidateLinks(const VaultDbSession& s, std::string_view senderKeyDid) {
  // The full list is needed because the message may have been sent to a connection other than the
  // first with a peer DID.
  return inboundCandidates(s, senderKeyDid, getSecureContactByPrimaryDid(s, senderKeyDid), false);
}

std::string InboundAgreeKeyCache::idOf(const keys::peerKeys::PeerConnectionKeys& wrapped) {
  return wrapped.peerAgreeWrappedPrivateKeyIv + "." + wrapped.peerAgreeWrappedPrivateKey;
}

std::optional<crypto::PrivateKey> InboundAgreeKeyCache::find(const keys::peerKeys::PeerConnectionKeys& wrapped) const {
  const auto it = keys_.find(idOf(wrapped));
  if (it == keys_.end()) return std::nullopt;
  // The caller gets its own `PrivateKey`; a later `clear()` empties the map but does not reach
  // keys already handed out.
  return it->second;
}

void InboundAgreeKeyCache::keep(const keys::peerKeys::PeerConnectionKeys& wrapped, const crypto::PrivateKey& key) {
  constexpr std::size_t kMaxKeys = 256;
  // Checked before inserting, so the map never exceeds 256 entries: the 257th key empties it and
  // is then the single entry. Dropped keys just have to be unwrapped again.
  if (keys_.size() >= kMaxKeys) keys_.clear();
  keys_.insert_or_assign(idOf(wrapped), key);
}

InboundV2vCrypto resolveInboundV2vCrypto(const VaultDbSession& s, const keys::AesKey& vaultKey,
                                         std::string_view senderKeyDid, InboundAgreeKeyCache* cache) {
  const auto contact = getSecureContactByPrimaryDid(s, senderKeyDid);
  // The contact is looked up once and serves both the candidate search and the choice of the
  // sender's Key DID document below.
  const auto candidates = inboundCandidates(s, senderKeyDid, contact, true);
  std::optional<PeerConnection> chosen;
  const auto withPeerDid =
      std::find_if(candidates.begin(), candidates.end(), [](const PeerConnection& c) { return c.remotePeerDid.has_value(); });
  if (withPeerDid != candidates.end()) {
    chosen = *withPeerDid;
  } else if (!candidates.empty()) {
    // This candidate has no peer DID, or the branch above would have taken one, so it ends in the
    // refusal below.
    chosen = candidates.front();
  } else if (contact) {
    chosen = findPeerConnectionByContactId(s, contact->id);
  }
  if (!chosen) chosen = findPeerConnectionByRemoteKeyDid(s, senderKeyDid);
  if (!chosen || !chosen->remotePeerDid) refuseLookup("peer_did_missing", kMissingSenderPeerDid);
  const keys::peerKeys::PeerConnectionKeys wrapped = chosen->wrappedKeys();
  // A hit bypasses `vaultKey` entirely, so the cache must not outlive the unlocked session.
  std::optional<crypto::PrivateKey> agreeKey = cache ? cache->find(wrapped) : std::nullopt;
  if (!agreeKey) {
    agreeKey = agreeKeyOf(vaultKey, *chosen);
    // Reached only after a successful unwrap; a failed one throws first and leaves the cache as it
    // was.
    if (cache) cache->keep(wrapped, *agreeKey);
  }
  nlohmann::json senderPeerDoc = didResolver::resolvePeerDid(*chosen->remotePeerDid);
  return InboundV2vCrypto{std::move(*agreeKey), std::move(senderPeerDoc), senderKeyDocument(contact, senderKeyDid)};
}

InboundV2vCrypto resolveInboundV2vCryptoWithTrial(const VaultDbSession& s, const keys::AesKey& vaultKey,
                                                  std::string_view senderKeyDid,
                                                  const std::function<bool(const InboundV2vCrypto&)>& trial) {
  const auto candidates = listInboundV2vCandidateLinks(s, senderKeyDid);
  const auto withPeerDid =
      std::find_if(candidates.begin(), candidates.end(), [](const PeerConnection& c) { return c.remotePeerDid.has_value(); });
  if (withPeerDid == candidates.end()) refuseLookup("peer_did_missing", kMissingSenderPeerDid);
  // One peer document serves all candidates: the sender stays the same peer, and what varies in
  // the trial is which of our own keys the message was encrypted to.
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
  // `index` counts within `keys`, not `candidates`. If the first of three candidates did not
  // unwrap, index 0 is the second candidate's key.
  return InboundV2vCrypto{keys[index], senderPeerDoc, senderKeyDoc};
}

}  // namespace obx::core::contacts
