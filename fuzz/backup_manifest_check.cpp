// Feeds arbitrary manifest texts to the manifest parser and check: the input becomes the manifest
// JSON of section 11 in front of a fixed small container (one replica batch section), which is then
// verified. Every failure must be a BatchSignatureError.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "core/codec/backup_signature.h"
#include "core/codec/cbf.h"

using namespace obx::core::codec;

namespace {

obx::Bytes containerWithManifest(std::string_view manifest) {
  // Section 10 of an empty delta batch: since 100, watermark 200, exported at second 1000.
  CbfWriter ten;
  ten.pushU8(3);
  ten.pushU8(1);
  ten.pushU64(100);
  ten.pushU64(200);
  ten.pushU32(1000);
  ten.pushU32(0);
  ten.pushU32(0);
  const obx::Bytes section10 = ten.take();
  CbfWriter eleven;
  eleven.pushU8(1);
  eleven.pushU16(manifest.size());
  eleven.pushBytes(obx::asBytes(manifest));
  eleven.pushU8(1);
  eleven.pushU16(0);
  eleven.pushU16(64);
  eleven.pushBytes(obx::Bytes(64, 0x5a));
  const obx::Bytes section11 = eleven.take();
  CbfWriter c;
  c.pushBytes(obx::asBytes("OBXB"));
  c.pushU8(3);
  c.pushU8(0);
  c.pushU8(1);
  c.pushU64(100);
  c.pushU64(200);
  c.pushU32(1000);
  c.pushU16(2);
  for (const auto& [id, offset, length] : {std::tuple<int, std::size_t, std::size_t>{10, 0, section10.size()},
                                           {11, section10.size(), section11.size()}}) {
    c.pushU8(id);
    c.pushU8(0);
    c.pushU32(offset);
    c.pushU32(length);
  }
  c.pushBytes(section10);
  c.pushBytes(section11);
  return c.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const nlohmann::json kJwk =
      obx::core::crypto::PrivateKey::fromRaw(obx::core::crypto::KeyAlgorithm::P256, obx::Bytes(32, 0x11))
          .publicKey()
          .jwk();
  if (size > 0xFFFF) return 0;
  const std::string_view manifest(reinterpret_cast<const char*>(data), size);
  const obx::Bytes container = containerWithManifest(manifest);
  try {
    (void)verifyBackupContainer(container, "did:key:zDnaeFuzz", kJwk);
  } catch (const BatchSignatureError&) {
  }
  return 0;
}
