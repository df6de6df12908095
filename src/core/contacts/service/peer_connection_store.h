// The `peer_connections` table of an open vault: the pairwise channel between this vault and one
// contact, with this vault's pairwise key pair (private keys only wrapped under the vault key) and,
// once known, the contact's Key DID and pairwise peer DID. Functions run on the session they are
// given, one statement each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"
#include "core/keys/key_derivation.h"
#include "core/keys/vault_did.h"

namespace obx::core::contacts {

using Json = nlohmann::json;

inline constexpr std::string_view kConnectionRandom = "random";
inline constexpr std::string_view kConnectionDerived = "derived";

struct PeerConnection {
  std::string id;
  std::optional<std::string> contactId;
  std::optional<std::string> remoteKeyDid;   // stored as "" while unknown
  std::optional<std::string> remotePeerDid;  // stored as "" while unknown
  std::string peerDid;
  std::string peerSignPublicKeyJwkJson;
  std::string peerAgreePublicKeyJwkJson;
  std::string peerSignWrappedPrivateKey;
  std::string peerSignWrappedPrivateKeyIv;
  std::string peerAgreeWrappedPrivateKey;
  std::string peerAgreeWrappedPrivateKeyIv;
  std::string connectionKind = std::string(kConnectionDerived);
  int64_t createdAt = 0;

  bool operator==(const PeerConnection&) const = default;
  // What events and other vaults may see: {id, remoteKeyDid ("" when none), peerDid, the two public
  // JWK texts, createdAt}. Never the wrapped private keys.
  Json summaryJson() const;
  keys::peerKeys::PeerConnectionKeys wrappedKeys() const;
};

// A new connection with a fresh random pairwise key pair, its private keys wrapped under the vault
// key: kind "random", no remote peer DID. Writes nothing.
PeerConnection buildRandomPeerConnection(const keys::AesKey& vaultKey, std::string id,
                                         std::optional<std::string> contactId,
                                         std::optional<std::string> remoteKeyDid, int64_t createdAt);

std::optional<PeerConnection> findPeerConnectionById(const data::VaultDbSession& s, std::string_view id);
std::optional<PeerConnection> findPeerConnectionByContactId(const data::VaultDbSession& s, std::string_view contactId);
std::optional<PeerConnection> findPeerConnectionByRemoteKeyDid(const data::VaultDbSession& s, std::string_view did);
std::vector<PeerConnection> listPeerConnectionsByRemotePeerDid(const data::VaultDbSession& s, std::string_view did);
// Newest first.
std::vector<PeerConnection> listPeerConnections(const data::VaultDbSession& s);
void insertPeerConnection(const data::VaultDbSession& s, const PeerConnection& connection);

struct PeerConnectionPatch {
  std::optional<std::optional<std::string>> remoteKeyDid;   // null written as ""
  std::optional<std::optional<std::string>> remotePeerDid;  // null written as ""
  std::optional<keys::peerKeys::PeerConnectionKeys> wrappedKeys;
  std::optional<std::string> connectionKind;
  bool empty() const { return !remoteKeyDid && !remotePeerDid && !wrappedKeys && !connectionKind; }
};
// No statement for an empty patch; public keys, peer DID, contact and creation time never change.
void updatePeerConnection(const data::VaultDbSession& s, std::string_view id, const PeerConnectionPatch& patch);
void deletePeerConnection(const data::VaultDbSession& s, std::string_view id);
// Inserts, or on a conflicting id overwrites every column except id and created_at (sync import).
void upsertPeerConnection(const data::VaultDbSession& s, const PeerConnection& connection);
// The connections a delta export after `watermark` must carry: those created after it, and those
// whose contact changed after it. A connection has no update time of its own, and its remote DIDs
// are only ever set together with an update of its contact (completing the contact), so the
// contact's time is what tells that the connection changed.
std::vector<PeerConnection> listPeerConnectionsUpdatedSince(const data::VaultDbSession& s, int64_t watermark);

}  // namespace obx::core::contacts
