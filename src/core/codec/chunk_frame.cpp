/*
 * Builds, parses, encrypts and decrypts the binary frames that carry one chunk of a larger blob. A
 * frame is magic (2 bytes), version (1), reference id (16), chunk index (4), chunk count (4), IV
 * (12) and then ciphertext ending in the GCM tag, so the payload starts at byte 39. One path goes
 * through a ChunkFrame object, while the Into functions work directly on frame bytes and reuse the
 * caller's buffer. Both bind id, index and count to the ciphertext through chunkFrameAad.
 */
#include "core/codec/chunk_frame.h"

#include "core/crypto/crypto.h"

namespace obx::core::codec {
namespace {

constexpr std::uint8_t kMagic0 = 'N';
constexpr std::uint8_t kMagic1 = 'B';
constexpr std::uint8_t kVersion = 1;

// Lowest byte first, so 0x01020304 is stored as 04 03 02 01. This order is opposite to the
// big-endian CBF integers.
void putLe32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t getLe32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before shifting; a plain uint8_t would promote to signed int,
  // and a top byte of 0x80 or more would reach the sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Reports a malformed id in terms of refId rather than as a general codec error.
Uuid refIdBytes(std::string_view refId) {
  try {
    return uuidToBytes(refId);
  } catch (const CbfBinaryError&) {
    throw core::Error("Invalid refId UUID.");
  }
}

}  // namespace

// All checks run before any output is built. The ciphertext must already include its tag, since it
// is copied unchanged.
Bytes encodeChunkFrame(const ChunkFrame& frame) {
  const Uuid ref = refIdBytes(frame.refId);
  if (frame.iv.size() != crypto::kAesGcmIvBytes) throw core::Error("Chunk frame IV must be 12 bytes.");
  if (kChunkFrameHeaderBytes + frame.ciphertext.size() > kMaxChunkFrameBytes)
    throw core::Error("Storage frame exceeds max size limit.");
  Bytes out;
  out.reserve(kChunkFrameHeaderBytes + frame.ciphertext.size());
  out.push_back(kMagic0);
  out.push_back(kMagic1);
  out.push_back(kVersion);
  out.insert(out.end(), ref.begin(), ref.end());
  putLe32(out, frame.chunkIndex);
  putLe32(out, frame.chunkCount);
  out.insert(out.end(), frame.iv.begin(), frame.iv.end());
  out.insert(out.end(), frame.ciphertext.begin(), frame.ciphertext.end());
  return out;
}

namespace {
void checkFrame(ByteView bytes) {
  // The length test comes first, because the checks below and the callers' fixed offsets rely on a
  // full header being there.
  if (bytes.size() < kChunkFrameHeaderBytes) throw core::Error("Bulk chunk frame is too short.");
  if (bytes[0] != kMagic0 || bytes[1] != kMagic1) throw core::Error("Invalid bulk chunk frame magic.");
  if (bytes[2] != kVersion) throw core::Error("Unsupported bulk chunk frame version.");
  if (bytes.size() > kMaxChunkFrameBytes) throw core::Error("Storage frame exceeds max size limit.");
}
}  // namespace

ChunkFrame decodeChunkFrame(ByteView bytes) {
  checkFrame(bytes);
  ChunkFrame f;
  // These offsets follow the write order in encodeChunkFrame: 3 + 16 = 19, + 4 = 23, + 4 = 27, +
  // 12 = 39. Changing a field's size means changing them in every reader here.
  f.refId = uuidFromBytes(bytes.subspan(3, 16));
  f.chunkIndex = getLe32(bytes.data() + 19);
  f.chunkCount = getLe32(bytes.data() + 23);
  f.iv.assign(bytes.begin() + 27, bytes.begin() + 39);
  f.ciphertext.assign(bytes.begin() + 39, bytes.end());
  return f;
}

// Additional data is authenticated but not encrypted. A chunk moved to another position or blob,
// or given a different count, therefore fails to decrypt. The id goes in as bytes, so its letter
// case and hyphens make no difference.
Bytes chunkFrameAad(const Uuid& refId, std::uint32_t chunkIndex, std::uint32_t chunkCount) {
  Bytes aad(refId.begin(), refId.end());
  putLe32(aad, chunkIndex);
  putLe32(aad, chunkCount);
  return aad;
}

ChunkFrame encryptChunk(ByteView key, std::string_view refId, std::uint32_t chunkIndex, std::uint32_t chunkCount,
                        ByteView plaintext) {
  const Uuid ref = refIdBytes(refId);
  crypto::AesGcmSealed sealed = crypto::aesGcmSeal(key, plaintext, chunkFrameAad(ref, chunkIndex, chunkCount));
  // Converting back from bytes normalises the id to lower case with hyphens, whatever spelling the
  // caller used.
  return ChunkFrame{uuidFromBytes(ref), chunkIndex, chunkCount, std::move(sealed.iv), std::move(sealed.ciphertext)};
}

Bytes decryptChunk(ByteView key, const ChunkFrame& frame) {
  return crypto::aesGcmDecrypt(key, frame.iv, frame.ciphertext,
                               chunkFrameAad(refIdBytes(frame.refId), frame.chunkIndex, frame.chunkCount));
}

void encryptChunkFrameInto(ByteView key, std::string_view refId, std::uint32_t chunkIndex, std::uint32_t chunkCount,
                           ByteView plaintext, Bytes& out) {
  const Uuid ref = refIdBytes(refId);
  // The tag counts towards the limit, so the largest plaintext is the maximum frame size less
  // header and tag.
  const std::size_t total = kChunkFrameHeaderBytes + plaintext.size() + crypto::kAesGcmTagBytes;
  if (total > kMaxChunkFrameBytes) throw core::Error("Storage frame exceeds max size limit.");
  // From here the old content of out is gone, so neither plaintext nor refId may point into it.
  out.clear();
  out.reserve(total);
  out.push_back(kMagic0);
  out.push_back(kMagic1);
  out.push_back(kVersion);
  out.insert(out.end(), ref.begin(), ref.end());
  putLe32(out, chunkIndex);
  putLe32(out, chunkCount);
  // Every frame gets a fresh random IV, because GCM loses its protection when an IV repeats under
  // one key.
  std::uint8_t iv[crypto::kAesGcmIvBytes];
  crypto::fillRandom(iv);
  out.insert(out.end(), std::begin(iv), std::end(iv));
  // Grows the frame to its final size before the span is taken, leaving exactly plaintext plus tag
  // for the cipher to fill in place.
  out.resize(total);
  crypto::aesGcmEncryptInto(key, iv, plaintext, chunkFrameAad(ref, chunkIndex, chunkCount),
                            std::span<std::uint8_t>(out).subspan(kChunkFrameHeaderBytes));
}

Bytes encryptChunkFrame(ByteView key, std::string_view refId, std::uint32_t chunkIndex, std::uint32_t chunkCount,
                        ByteView plaintext) {
  Bytes out;
  encryptChunkFrameInto(key, refId, chunkIndex, chunkCount, plaintext, out);
  return out;
}

// Needs no key, so the fields are only what the frame states; they are authenticated when the
// frame is opened.
ChunkFrameHeader readChunkFrameHeader(ByteView frameBytes) {
  checkFrame(frameBytes);
  return {uuidFromBytes(frameBytes.subspan(3, 16)), getLe32(frameBytes.data() + 19), getLe32(frameBytes.data() + 23)};
}

void openChunkFrameInto(ByteView key, ByteView frameBytes, Bytes& plaintext) {
  checkFrame(frameBytes);
  Uuid ref;
  // Takes the id as raw bytes, since the additional data needs no text form.
  std::copy(frameBytes.begin() + 3, frameBytes.begin() + 19, ref.begin());
  const ByteView ciphertext = frameBytes.subspan(kChunkFrameHeaderBytes);
  // Must precede the subtraction, which is unsigned and would wrap to a huge size. A payload of
  // just the tag is valid and gives empty plaintext.
  if (ciphertext.size() < crypto::kAesGcmTagBytes) throw crypto::CryptoError("AES-GCM decryption failed.");
  plaintext.resize(ciphertext.size() - crypto::kAesGcmTagBytes);
  crypto::aesGcmDecryptInto(key, frameBytes.subspan(27, crypto::kAesGcmIvBytes), ciphertext,
                            chunkFrameAad(ref, getLe32(frameBytes.data() + 19), getLe32(frameBytes.data() + 23)),
                            plaintext);
}

Bytes openChunkFrame(ByteView key, ByteView frameBytes) {
  Bytes out;
  openChunkFrameInto(key, frameBytes, out);
  return out;
}

std::uint32_t chunkCountForSize(std::uint64_t sizeBytes) {
  if (sizeBytes == 0) throw core::Error("sizeBytes must be a positive finite number.");
  // Rounds up: exactly one chunk size gives 1, and one byte more gives 2. The count must then fit
  // the frame's 32-bit field.
  const std::uint64_t count = (sizeBytes + kAttachmentChunkSize - 1) / kAttachmentChunkSize;
  if (count > 0xFFFFFFFFull) throw core::Error("sizeBytes must be a positive finite number.");
  return static_cast<std::uint32_t>(count);
}

std::string attachmentChunkBlobId(std::string_view attachmentId, std::uint32_t chunkIndex) {
  // The index is not zero-padded, so "a.10" sorts before "a.2"; order chunks by number, not by
  // blob id.
  return std::string(attachmentId) + "." + std::to_string(chunkIndex);
}

}  // namespace obx::core::codec
