// The vault side of LAN sync, with no network of its own: the hosting session's seed and pairing
// code, the operations the host's server hands over (handshake, export, import), the peer
// watermarks, and the joining device's steps (handshake body, checking the host's answer, merging the
// pulled envelope, sealing the push). The program's carrier (app/lan_sync_commands.cpp) moves the
// bytes between these and the HTTP server or client.
//
// A joining device pushes its batch in several envelopes (seq 1, 2, …) when it would not fit the
// host's common body limit: each part is a complete signed batch, rows in the merge order first, then
// attachments each with all of its frames, every part within 2 MiB as an envelope where it can be
// (a single attachment may need more; the host reads a push of a device that holds a token up to
// 32 MiB).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec/message_wire.h"
#include "core/sync/lan_sync_envelope.h"
#include "core/sync/replica_sync.h"

namespace obx::core::sync {

inline constexpr std::size_t kLanSyncEnvelopeTarget = 2 * 1024 * 1024;
inline constexpr const char* kLanSyncHostPeerId = "lan:client";

// Error codes (the messages are the exact texts shown).
inline constexpr const char* kLanSyncNotUnlocked = "lan_sync_vault_locked";
inline constexpr const char* kLanSyncKeyDidMismatch = "lan_sync_key_did_mismatch";
inline constexpr const char* kLanSyncNoHostSession = "lan_sync_host_session_inactive";
inline constexpr const char* kLanSyncHandshakeRefused = "lan_sync_handshake_refused";
inline constexpr const char* kLanSyncNotEstablished = "lan_sync_session_not_established";
inline constexpr const char* kLanSyncWrongVault = "lan_sync_wrong_vault";
inline constexpr const char* kLanSyncUnknownOp = "lan_sync_unknown_operation";

// Six decimal digits, uniform over 100000 to 999999 (the CSPRNG, by rejection).
std::string randomLanSyncPairingCode();

struct LanSyncHostVaultSession {
  std::string vaultId;
  std::string keyDid;
  ReplicaSyncSessionSeed seed;
  std::optional<std::string> pairingCode;
  std::optional<ReplicaSyncCryptoState> activeCrypto;
  std::int64_t pullSeq = 0;
};

// Checks the writer role and the unlocked Key DID keys ("Vault must be unlocked with Key DID keys to
// host LAN sync.", "Key DID mismatch."), then a fresh seed and the pairing code: the one given, none
// when `usePairingCode` is false, else six random digits.
LanSyncHostVaultSession createLanSyncHostVaultSession(const SyncServices& services, const std::string& vaultId,
                                                      std::optional<std::string> pairingCode, bool usePairingCode);
codec::LanSyncSessionPayload lanSyncSessionOffer(const LanSyncHostVaultSession& session, const std::string& httpBaseUrl);

// One bridge operation ("handshake", "export_batch", "import_batch"); throws with the texts the server
// passes back to the joining device.
nlohmann::json handleLanSyncBridgeOperation(const SyncServices& services, LanSyncHostVaultSession* session,
                                            const std::string& op, const nlohmann::json& payload);

std::int64_t getLanSyncPeerWatermark(const SyncServices& services, const std::string& vaultId,
                                     const std::string& peerId);
void setLanSyncPeerWatermark(const SyncServices& services, const std::string& vaultId, const std::string& peerId,
                             double value);

// --- the joining device --------------------------------------------------------------------------

struct LanSyncJoin {
  std::string vaultId;
  codec::LanSyncSessionPayload offer;
  std::string serverNonceB64;
  std::string clientNonce;
  EphemeralEcdhKeyPair ephemeral;
  std::string transcript;
  std::optional<ReplicaSyncCryptoState> crypto;
  std::int64_t pullWatermark = 0;
};

// The vault checks ("Vault must be unlocked to sync over LAN.", "This LAN sync session belongs to a
// different vault.", the base URL's), then the handshake body to POST.
LanSyncJoin beginLanSyncJoin(const SyncServices& services, const std::string& vaultId,
                             const codec::LanSyncSessionPayload& offer);
nlohmann::json lanSyncHandshakeBody(const SyncServices& services, const LanSyncJoin& join,
                                    const std::optional<std::string>& typedPairingCode);
// Checks the host's signature ("Server handshake signature is invalid.") and derives the session key.
void acceptLanSyncHandshakeAnswer(const SyncServices& services, LanSyncJoin& join, const nlohmann::json& answer);
std::string lanSyncHostPeerId(const LanSyncJoin& join);

struct LanSyncPullResult {
  MergeResult merge;
  std::int64_t pulledItems = 0;
  std::int64_t pulledDeletes = 0;
  std::int64_t watermark = 0;  // the pulled batch's exportedAt
};
// Takes the envelope by value: its ciphertext, the size of the whole batch, is moved rather than copied.
LanSyncPullResult mergeLanSyncPull(const SyncServices& services, LanSyncJoin& join, nlohmann::json envelope,
                                   const MergeNoticeUi& ui = {});

struct LanSyncPush {
  std::vector<nlohmann::json> envelopes;  // seq 1, 2, … in sending order
  std::int64_t itemCount = 0;
};
LanSyncPush buildLanSyncPush(const SyncServices& services, const LanSyncJoin& join,
                             std::size_t envelopeTarget = kLanSyncEnvelopeTarget);

}  // namespace obx::core::sync
