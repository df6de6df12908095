// Feeds arbitrary containers to the batch signature reader and verifier with a fixed key. Failures
// must be BatchSignatureError or a coded container error; nothing else may escape.
#include <cstddef>
#include <cstdint>

#include "core/codec/backup_signature.h"
#include "core/codec/cbf_box.h"

using namespace obx::core::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const nlohmann::json kJwk =
      obx::core::crypto::PrivateKey::fromRaw(obx::core::crypto::KeyAlgorithm::P256, obx::Bytes(32, 0x11))
          .publicKey()
          .jwk();
  const obx::ByteView input(data, size);
  try {
    (void)readBackupSignature(input);
    (void)openSignedBackupContainer(input, "did:key:zDnaeFuzz", kJwk);
  } catch (const BatchSignatureError&) {
  } catch (const CbfBoxError& e) {
    if (e.code().empty()) __builtin_trap();
  } catch (const CbfBinaryError& e) {
    if (e.code().empty()) __builtin_trap();
  }
  return 0;
}
