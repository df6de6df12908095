// Feeds arbitrary text to the reader of a peer's sealed sync envelope, as the HTTP body or the
// channel message arrives: parsed with the bounded JSON reader, read, then opened against a fixed
// session whose key and signing key are not the sender's. Failures must be obx::core::Error, and
// nothing may open.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/sync/lan_sync_envelope.h"
#include "core/util/bounded_json.h"
#include "core/util/error.h"

namespace {

using namespace obx::core;

struct Fixture {
  crypto::PrivateKey vaultKey = crypto::PrivateKey::generate(crypto::KeyAlgorithm::P256);
  sync::ReplicaSyncCryptoState state{"4f7c2f5e-8a7e-4b59-9d43-3a4f1d6a2b10", "did:key:zDnaeFuzz",
                                     crypto::SecretBytes(obx::Bytes(32, 7)), std::nullopt, 1};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const obx::util::JsonParse parsed =
      obx::util::parseBoundedJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  try {
    const sync::ReplicaSyncEnvelope envelope = sync::readReplicaSyncEnvelope(parsed.value);
    if (sync::readReplicaSyncEnvelope(envelope.toJson()).seq != envelope.seq) std::abort();
    sync::ReplicaSyncCryptoState state{fixture.state.sessionId, fixture.state.keyDid,
                                       fixture.state.sessionKey.clone(), std::nullopt, 1};
    sync::openReplicaSyncEnvelope(state, envelope, fixture.vaultKey.publicKey(), sync::SyncDirection::Pull);
    std::abort();  // a forged envelope opened
  } catch (const Error&) {
  }
  return 0;
}
