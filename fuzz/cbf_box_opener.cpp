// Feeds arbitrary bytes to the sealed-box parser, opener and verifier with fixed fragment, vault
// and item keys (no passphrase: its key derivation is deliberately slow). Failures must be
// CbfBoxError or CbfBinaryError; a compressed inner field never grows past the opener's bound.
#include <cstddef>
#include <cstdint>

#include "core/codec/cbf_box.h"

using namespace obx::core::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const obx::Bytes kKey(32, 0x42);
  static const obx::core::crypto::PublicKey kSigner =
      obx::core::crypto::PrivateKey::fromRaw(obx::core::crypto::KeyAlgorithm::P256, obx::Bytes(32, 0x07)).publicKey();
  const obx::ByteView input(data, size);
  CbfOpenOptions options;
  options.shareFragment = obx::ByteView(kKey);
  options.transportFragment = obx::ByteView(kKey);
  options.vaultKey = obx::ByteView(kKey);
  options.itemCek = obx::ByteView(kKey);
  options.maxPayloadBytes = std::uint64_t{4} << 20;
  try {
    const CbfOpened opened = openCbfBox(createCbfCrypto(), input, options);
    (void)verifyCbfBoxSignature(createCbfCrypto(), input, kSigner, opened.payloadBytes);
  } catch (const CbfBoxError&) {
  } catch (const CbfBinaryError&) {
  }
  try {
    (void)cbfBoxIv(input);
  } catch (const CbfBoxError&) {
  } catch (const CbfBinaryError&) {
  }
  return 0;
}
