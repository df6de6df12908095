// The "NB" chunk frame: the unit in which attachment bytes are encrypted, stored (one blob per
// frame), backed up, synced and streamed between devices. Integers in the frame are little-endian.
// Each chunk is AES-256-GCM encrypted with the 24 bytes refId ‖ index ‖ count as associated data,
// so a frame cannot be moved to another attachment, position or count.
//
//   0  "NB"   2  version 1   3  refId (16 UUID bytes)   19  chunkIndex u32le   23  chunkCount u32le
//   27 IV (12)   39  ciphertext with its 16-byte tag
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/cbf.h"

namespace obx::core::codec {

inline constexpr std::size_t kAttachmentChunkSize = 1048576;    // ATTACHMENT_CHUNK_SIZE
inline constexpr std::size_t kChunkFrameHeaderBytes = 39;
inline constexpr std::size_t kMaxChunkFrameBytes = 1048631;     // MAX_CHUNK_FRAME_BYTES

struct ChunkFrame {
  std::string refId;  // canonical lower-case UUID text when decoded
  std::uint32_t chunkIndex = 0;
  std::uint32_t chunkCount = 0;
  Bytes iv;
  Bytes ciphertext;  // with tag
};

// Failures are core::Error with the texts "Invalid refId UUID.", "Storage frame exceeds max size limit.",
// "Bulk chunk frame is too short.", "Invalid bulk chunk frame magic." and
// "Unsupported bulk chunk frame version.".
Bytes encodeChunkFrame(const ChunkFrame& frame);
ChunkFrame decodeChunkFrame(ByteView bytes);

Bytes chunkFrameAad(const Uuid& refId, std::uint32_t chunkIndex, std::uint32_t chunkCount);

// Encrypts one chunk under `key` with a fresh IV; decryptChunk rebuilds the associated data from the
// frame itself and throws crypto::CryptoError when the key, data or placement is wrong.
ChunkFrame encryptChunk(ByteView key, std::string_view refId, std::uint32_t chunkIndex, std::uint32_t chunkCount,
                        ByteView plaintext);
Bytes decryptChunk(ByteView key, const ChunkFrame& frame);

// The same two steps without intermediate copies: encrypt straight into a frame, and decrypt a
// frame's bytes in place. These are what the attachment functions use.
Bytes encryptChunkFrame(ByteView key, std::string_view refId, std::uint32_t chunkIndex, std::uint32_t chunkCount,
                        ByteView plaintext);
// Writes the frame into `frame`, reusing its capacity (streams keep one buffer for all chunks).
void encryptChunkFrameInto(ByteView key, std::string_view refId, std::uint32_t chunkIndex, std::uint32_t chunkCount,
                           ByteView plaintext, Bytes& frame);
struct ChunkFrameHeader {
  std::string refId;  // canonical lower-case UUID text
  std::uint32_t chunkIndex = 0;
  std::uint32_t chunkCount = 0;
};
// Checks the frame as decodeChunkFrame does and returns its placement, copying nothing else.
ChunkFrameHeader readChunkFrameHeader(ByteView frameBytes);
// Decrypts a frame's ciphertext where it lies; checks as decodeChunkFrame does.
Bytes openChunkFrame(ByteView key, ByteView frameBytes);
void openChunkFrameInto(ByteView key, ByteView frameBytes, Bytes& plaintext);

// ceil(size / 1 MiB); "sizeBytes must be a positive finite number." for 0.
std::uint32_t chunkCountForSize(std::uint64_t sizeBytes);
// The blob store key of a chunk: "<attachment id>.<index>".
std::string attachmentChunkBlobId(std::string_view attachmentId, std::uint32_t chunkIndex);

}  // namespace obx::core::codec
