// The key look-ups of vault-to-vault messages over the stores: which of this vault's pairwise keys
// and which of the contact's documents a message to or from a contact uses. Private keys are
// unwrapped with the vault key only here and never leave as text; a caller that opens many messages
// may keep the unwrapped agreement keys in an `InboundAgreeKeyCache` it empties at every lock.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contacts/contact_did_document.h"
#include "core/contacts/service/contact_store.h"
#include "core/contacts/service/peer_connection_store.h"
#include "core/contacts/v2v_crypto.h"
#include "core/data/vault_sql_client.h"
#include "core/keys/key_derivation.h"
#include "core/keys/vault_did.h"

namespace obx::core::contacts {

inline constexpr const char* kNoKeyDidYet =
    "This contact does not have a Key DID yet. Scan their reciprocal contact invite first.";
inline constexpr const char* kContactBlocked = "This contact is blocked.";
inline constexpr const char* kNoPeerConnectionForSend =
    "No peer connection for this contact. Create a contact invite first.";
inline constexpr const char* kMissingCounterpartyPeerDid =
    "Missing counterparty Peer DID. Ask them to send a contact invite back before sending encrypted shares.";
inline constexpr const char* kMissingSenderPeerDid =
    "Missing sender Peer DID for this contact. Save them via contact invite before importing shares.";

// The contact's cached Vault Key DID document.
nlohmann::json parseContactDidDocument(const SecureContact& contact);

// Checks, in this order: the contact exists, has a Key DID, is not blocked, has a connection, and the
// connection knows the contact's peer DID. `signingKeys`: the session's Vault Key DID keys.
OutboundV2vCrypto resolveOutboundV2vCrypto(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                           std::string_view contactId, const keys::VaultKeyDidKeys* signingKeys);

// The connections that may hold the key of a message from `senderKeyDid`, without repeats: the
// connection of the contact with that Key DID, the connection with that remote Key DID, every
// connection sharing the first remote peer DID found so far, and, when such a contact exists, the
// connections of contacts with the same Key DID or none yet (pending contacts).
std::vector<PeerConnection> listInboundV2vCandidateLinks(const data::VaultDbSession& s, std::string_view senderKeyDid);

// This vault's peer agreement keys as unwrapped, by the wrapped key's text and IV (a fresh IV for
// every wrap, so one entry stands for one stored key). Holds private keys: the owner clears it when
// the vault locks. Bounded; emptied whole when full.
class InboundAgreeKeyCache {
 public:
  std::optional<crypto::PrivateKey> find(const keys::peerKeys::PeerConnectionKeys& wrapped) const;
  void keep(const keys::peerKeys::PeerConnectionKeys& wrapped, const crypto::PrivateKey& key);
  void clear() { keys_.clear(); }
  std::size_t size() const { return keys_.size(); }

 private:
  static std::string idOf(const keys::peerKeys::PeerConnectionKeys& wrapped);
  std::map<std::string, crypto::PrivateKey> keys_;
};

// The connection chosen is the first candidate above that knows the sender's peer DID (the candidates
// after it are not looked up), else the first candidate, else the connection of the contact or of the
// remote Key DID. With `cache`, the agreement key is unwrapped once per stored key.
InboundV2vCrypto resolveInboundV2vCrypto(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                         std::string_view senderKeyDid, InboundAgreeKeyCache* cache = nullptr);
// The material of the first candidate for which `trial` (the attempted decryption) returns true.
InboundV2vCrypto resolveInboundV2vCryptoWithTrial(const data::VaultDbSession& s, const keys::AesKey& vaultKey,
                                                  std::string_view senderKeyDid,
                                                  const std::function<bool(const InboundV2vCrypto&)>& trial);

}  // namespace obx::core::contacts
