// The cryptography of a replica sync session between two devices of one vault: the transcripts both
// ends sign with the vault's signing key, the session key (ECDH P-256 between ephemeral keys, then
// HKDF-SHA-256), and the sealed envelope that carries a signed batch in each direction.
//
// Trust rests on the vault itself: each end signs the handshake transcript with the vault's private
// signing key and checks the other's signature with the vault's public key, so only a device holding
// the unlocked vault completes a session. Every envelope is encrypted under the session key with its
// header as additional data, signed, and numbered per direction; a receiver refuses a number it has
// already seen. The library needs only the crypto provider, so the readers of peer input are fuzzed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/crypto/keys.h"
#include "core/crypto/secret_bytes.h"
#include "core/util/bytes.h"
#include "core/util/error.h"

namespace obx::core::sync {

// The first field of every transcript, the same at both ends (and for the peer-to-peer channel).
inline constexpr std::string_view kReplicaSyncTranscriptTag = "obx-replica-sync/1";
inline constexpr std::string_view kReplicaSyncHkdfInfo = "obx:replica-sync-session-v1";
inline constexpr std::string_view LAN_SYNC_ENVELOPE_MEDIA_TYPE = "application/vnd.obx.lan-sync-envelope+json";

// Error codes; the messages are the exact texts shown.
inline constexpr const char* kReplicaSyncEnvelopeInvalid = "replica_sync_envelope_invalid";
inline constexpr const char* kReplicaSyncEnvelopeVersion = "replica_sync_envelope_version";
inline constexpr const char* kReplicaSyncEnvelopeSession = "replica_sync_envelope_session_mismatch";
inline constexpr const char* kReplicaSyncEnvelopeKeyDid = "replica_sync_envelope_key_did_mismatch";
inline constexpr const char* kReplicaSyncEnvelopeDirection = "replica_sync_envelope_direction_mismatch";
inline constexpr const char* kReplicaSyncEnvelopeReplay = "replica_sync_envelope_replay";
inline constexpr const char* kReplicaSyncEnvelopeSignature = "replica_sync_envelope_signature_invalid";
inline constexpr const char* kReplicaSyncEnvelopeDecrypt = "replica_sync_envelope_decryption_failed";
inline constexpr const char* kInvalidSigningPublicKey = "invalid_signing_public_key";
inline constexpr const char* kLanSyncHandshakeInvalid = "lan_sync_handshake_invalid";

enum class SyncDirection { Push, Pull };
std::string_view syncDirectionName(SyncDirection direction);  // "push" or "pull"

// A P-256 public JWK as transcripts carry it: the JSON text of {crv, kty, x, y} in that order.
std::string transcriptJwkText(const nlohmann::json& jwk);

std::string buildReplicaSyncHandshakeTranscript(std::string_view sessionId, std::string_view keyDid,
                                                std::string_view serverNonce, std::string_view clientNonce,
                                                const nlohmann::json& hostEphemeralJwk,
                                                const nlohmann::json& joinerEphemeralJwk);
std::string replicaSyncEnvelopeAdditionalData(std::string_view sessionId, std::int64_t seq, SyncDirection direction,
                                              std::string_view keyDid, std::string_view nonce);
std::string replicaSyncEnvelopeSigningText(std::string_view sessionId, std::int64_t seq, SyncDirection direction,
                                           std::string_view keyDid, std::string_view nonce,
                                           std::string_view ciphertext);

// ECDSA P-256 / SHA-256 over the UTF-8 text; the signature as standard Base64 of r‖s.
std::string signSyncTranscript(const crypto::PrivateKey& key, std::string_view text);
// False on any fault. The signature text is normalised first: line breaks and tabs dropped, "-" and
// "_" read as "+" and "/", blanks as "+", padded with "=".
bool verifySyncTranscriptSignature(const crypto::PublicKey& key, std::string_view text, std::string_view signature);
// An EC P-256 public JWK with x and y, else "Invalid signing public key.".
crypto::PublicKey importSigningPublicKeyJwk(const nlohmann::json& jwk);

// 16 random bytes as standard Base64.
std::string randomNonceB64();

struct EphemeralEcdhKeyPair {
  crypto::PrivateKey privateKey;
  nlohmann::json publicJwk;  // {kty "EC", crv "P-256", x, y}
};
EphemeralEcdhKeyPair generateEphemeralEcdhKeyPair();

struct ReplicaSyncSessionSeed {
  std::string sessionId;    // a random UUID
  std::string serverNonce;  // 16 random bytes, standard Base64
  EphemeralEcdhKeyPair ephemeral;
};
ReplicaSyncSessionSeed createReplicaSyncSessionSeed();

// HKDF-SHA-256 over the ECDH secret, salt SHA-256(session id), the fixed info text: 32 bytes.
crypto::SecretBytes deriveReplicaSyncSessionKey(const crypto::PrivateKey& ownEphemeral,
                                                const nlohmann::json& peerEphemeralJwk, std::string_view sessionId);

struct ReplicaSyncEnvelope {
  int version = 1;
  std::string sessionId;
  std::int64_t seq = 0;
  SyncDirection direction = SyncDirection::Pull;
  std::string keyDid;
  std::string nonce;       // 12 bytes, standard Base64
  std::string ciphertext;  // AES-GCM output with its tag, standard Base64
  std::string signature;   // 64 bytes r‖s, standard Base64

  nlohmann::json toJson() const&;
  // The same, taking the texts rather than copying them (a ciphertext runs to many MiB).
  nlohmann::json toJson() &&;
};

// Reads an envelope a peer sent. Structure only (types, a known direction, a seq from 1 within the
// safe integers); `version` is kept as sent so that opening reports it in its order.
ReplicaSyncEnvelope readReplicaSyncEnvelope(const nlohmann::json& value);
// The same, taking the ciphertext text out of the value instead of copying it.
ReplicaSyncEnvelope readReplicaSyncEnvelope(nlohmann::json&& value);

// One end's state of an established session.
struct ReplicaSyncCryptoState {
  std::string sessionId;
  std::string keyDid;
  crypto::SecretBytes sessionKey;
  // The last sequence received in each direction; sending changes neither.
  std::optional<std::int64_t> lastPushSeq;
  std::optional<std::int64_t> lastPullSeq;
};

ReplicaSyncEnvelope sealReplicaSyncEnvelope(const ReplicaSyncCryptoState& state, SyncDirection direction,
                                            std::int64_t seq, ByteView plaintext,
                                            const crypto::PrivateKey& signingKey);

// Checks in this order: version, session, Key DID, direction, sequence, signature, decryption; the
// sequence is recorded only once the plaintext decrypted.
Bytes openReplicaSyncEnvelope(ReplicaSyncCryptoState& state, const ReplicaSyncEnvelope& envelope,
                              const crypto::PublicKey& verifyingKey, SyncDirection expected);

// The handshake a joining device sends, as the host's vault side reads it.
struct LanSyncHandshakeRequest {
  std::string sessionId;
  std::string keyDid;
  std::string clientNonce;
  nlohmann::json clientEphemeralPubJwk;
  std::string clientSignature;
  std::optional<std::string> pairingCode;
};
// Texts where texts are due and a P-256 JWK object, else "Invalid LAN sync handshake request."
LanSyncHandshakeRequest readLanSyncHandshakeRequest(const nlohmann::json& body);

}  // namespace obx::core::sync
