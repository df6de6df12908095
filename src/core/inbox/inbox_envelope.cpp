/*
 * Serializes an envelope to JSON text and seals it under the vault key, and reverses both steps,
 * with a separate error code for each way that reading can fail.
 */
#include "core/inbox/inbox_envelope.h"

#include "core/util/bounded_json.h"
#include "core/util/error.h"
#include "core/util/error_codes.h"

namespace obx::core::inbox {

keys::EncryptedText encryptInboxEnvelope(const keys::AesKey& vaultKey, const nlohmann::json& envelope) {
  return keys::encryptString(vaultKey, envelope.dump());
}

nlohmann::json decryptInboxEnvelope(const keys::AesKey& vaultKey, std::string_view ciphertext, std::string_view iv) {
  std::string text;
  try {
    text = keys::decryptString(vaultKey, ciphertext, iv);
  } catch (const Error& e) {
    if (e.code() == codes::kDecryptionFailed) throw;
    throw Error(kEnvelopeUnreadableCode, "Could not read this message. The data may be corrupted.");
  }
  const util::JsonParse parsed = util::parseBoundedJson(text);
  // Text that parses but holds an array or a bare string is refused too, so callers can rely on an
  // object.
  if (!parsed || !parsed.value.is_object()) throw Error(kEnvelopeInvalidCode, "Invalid inbox envelope.");
  return parsed.value;
}

}  // namespace obx::core::inbox
