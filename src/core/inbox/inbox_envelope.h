// Inbox envelopes at rest: the envelope {schemaVersion 1, messageType, payload} as JSON text,
// AES-256-GCM under the vault key with a random 12-byte IV, Base64 in the row's two envelope columns.
// The kept fragment of a share link uses the same seal for its text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/keys/key_derivation.h"

namespace obx::core::inbox {

inline constexpr const char* kEnvelopeInvalidCode = "inbox_envelope_invalid";
inline constexpr const char* kEnvelopeUnreadableCode = "inbox_envelope_unreadable";

keys::EncryptedText encryptInboxEnvelope(const keys::AesKey& vaultKey, const nlohmann::json& envelope);
// The envelope object. A wrong key or a damaged ciphertext keeps the decryption failure (code
// "decryption_failed"); other unreadable input is "Could not read this message. The data may be
// corrupted."; text that is no JSON object is "Invalid inbox envelope.".
nlohmann::json decryptInboxEnvelope(const keys::AesKey& vaultKey, std::string_view ciphertext, std::string_view iv);

}  // namespace obx::core::inbox
