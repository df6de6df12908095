// Feeds arbitrary bytes to the chunk-frame reader and decrypts what it accepts with a fixed key.
// Failures must be core::Error (frame texts, or the decryption error).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/codec/chunk_frame.h"
#include "core/crypto/crypto.h"

using namespace obx::core::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const obx::Bytes kKey(32, 0x42);
  try {
    const ChunkFrame frame = decodeChunkFrame(obx::ByteView(data, size));
    if (encodeChunkFrame(frame) != obx::Bytes(data, data + size)) std::abort();  // the layout round-trips
    (void)decryptChunk(kKey, frame);
  } catch (const obx::core::Error&) {
  }
  try {
    (void)readChunkFrameHeader(obx::ByteView(data, size));
    (void)openChunkFrame(kKey, obx::ByteView(data, size));
  } catch (const obx::core::Error&) {
  }
  return 0;
}
