// Key material for one vault-to-vault message from a peer connection's stored keys. The stores find
// the connection (and check the contact); these unwrap its private keys with the vault key and
// resolve the other side's peer DID document. Keys come from the unlocked session, never the page.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contacts/v2v_crypto.h"
#include "core/keys/key_derivation.h"
#include "core/keys/vault_did.h"

namespace obx::core::contacts {

inline constexpr const char* kMissingSenderPeerDid =
    "Missing sender Peer DID for this contact. Save them via contact invite before importing shares.";

// The last step of the outbound look-up: unwraps the connection's agreement key and resolves the
// contact's peer DID document (the resolver's error for a bad one; the unwrap's texts for keys
// that do not open).
OutboundV2vCrypto outboundV2vCryptoFor(const crypto::PrivateKey& vaultSignPrivateKey,
                                       const keys::AesKey& vaultKey,
                                       const keys::peerKeys::PeerConnectionKeys& connection,
                                       std::string_view remotePeerDid, std::string_view recipientKeyDid);

// The inbound look-up once its connection is chosen; kMissingSenderPeerDid without a remote peer DID.
InboundV2vCrypto inboundV2vCryptoFor(const keys::AesKey& vaultKey,
                                     const keys::peerKeys::PeerConnectionKeys& connection,
                                     const std::optional<std::string>& remotePeerDid,
                                     nlohmann::json senderKeyDoc);

// One candidate connection for a message from a sender, in the order the look-up lists them.
struct V2vTrialConnection {
  std::string connectionId;
  std::optional<std::string> remotePeerDid;  // empty text counts as none
  keys::peerKeys::PeerConnectionKeys keys;
};
struct V2vTrialMatch {
  std::size_t index = 0;  // into the candidates
  InboundV2vCrypto crypto;
};

// The inbound look-up with trial: the sender's peer document comes from the first candidate that
// knows a remote peer DID; each candidate's agreement key is then tried with `trial` (which
// attempts the decryption) and the first that passes wins. A candidate whose keys do not unwrap
// (an old connection without stored keys) is passed over rather than ending the search.
// kMissingSenderPeerDid without candidates or without a remote peer DID among them;
// kTrialDecryptionFailed (code kDecryptFailedCode) when no key passes.
V2vTrialMatch resolveInboundV2vCryptoWithTrial(const keys::AesKey& vaultKey,
                                               const std::vector<V2vTrialConnection>& candidates,
                                               const nlohmann::json& senderKeyDoc,
                                               const std::function<bool(const InboundV2vCrypto&)>& trial);

// The usual trial for a message: the candidate's key opens it.
std::function<bool(const InboundV2vCrypto&)> opensV2vMessage(V2vCiphertext message);

}  // namespace obx::core::contacts
