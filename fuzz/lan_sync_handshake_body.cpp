// Feeds arbitrary text to the vault side's reader of a joining device's handshake, then checks the
// client signature it carries against the vault's key, as the host does. Failures must be
// obx::core::Error; no signature may verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/sync/lan_sync_envelope.h"
#include "core/util/bounded_json.h"
#include "core/util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core;
  static const crypto::PrivateKey vaultKey = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  static const sync::EphemeralEcdhKeyPair hostKey = sync::generateEphemeralEcdhKeyPair();
  const obx::util::JsonParse parsed =
      obx::util::parseBoundedJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  try {
    const sync::LanSyncHandshakeRequest request = sync::readLanSyncHandshakeRequest(parsed.value);
    const std::string transcript = sync::buildReplicaSyncHandshakeTranscript(
        request.sessionId, request.keyDid, "c2VydmVyLW5vbmNlLTE2Yg==", request.clientNonce, hostKey.publicJwk,
        request.clientEphemeralPubJwk);
    if (sync::verifySyncTranscriptSignature(vaultKey.publicKey(), transcript, request.clientSignature)) std::abort();
    // A client key that is not a point of the curve must fail as an Error, never crash.
    (void)sync::deriveReplicaSyncSessionKey(hostKey.privateKey, request.clientEphemeralPubJwk, request.sessionId);
  } catch (const Error&) {
  }
  return 0;
}
