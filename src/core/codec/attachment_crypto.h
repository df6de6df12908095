// Encryption below the record level: per-record and per-attachment content keys (CEKs) and their
// wrap under the vault key, the sealed record payload, attachments cut into "NB" chunk frames
// (from bytes or from a stream, one chunk in memory at a time), and the frames of nearby bulk
// transfers under a key agreed with the peer. Failures are core::Error with fixed English texts;
// AES-GCM failures of a chunk surface as crypto::CryptoError.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec/chunk_frame.h"
#include "core/codec/field_registry.h"
#include "core/crypto/keys.h"

namespace obx::core::codec {

// ---- content keys ----

struct ContentKeyWrap {
  std::string ciphertextB64;  // 48 bytes: key and tag
  std::string ivB64;
};

// A new IV on every call, also for an unchanged key.
ContentKeyWrap wrapContentKey(ByteView wrappingKey, ByteView rawContentKey);
// "CEK unwrap failed. Wrong key or corrupted wrap." on any failure.
crypto::SecretBytes unwrapContentKey(ByteView wrappingKey, const ContentKeyWrap& wrap);

// ---- record payloads ----

struct SealedAssetPayload {
  std::string ciphertext;  // Base64 of the embedded box (payloadKind 4, key kind 6)
  std::string iv;          // Base64 of the box's IV
  std::string payloadCekWrapCiphertext;
  std::string payloadCekWrapIv;
};

// Keeps the record's content key when `existingWrap` is given, else draws one.
SealedAssetPayload encryptAssetPayload(const FieldRegistry& registry, ByteView vaultKey,
                                       const std::optional<std::string>& categorySlug,
                                       const std::vector<TemplateField>& templateFields, const nlohmann::json& payload,
                                       const std::vector<std::string>& extraFieldTypes = {},
                                       const std::optional<ContentKeyWrap>& existingWrap = std::nullopt);

struct DecryptedAssetPayload {
  nlohmann::json payload;
  std::optional<std::vector<std::string>> extraFieldTypes;
};

// Strict decode: payloadKind 1, registry version 6, extension records refused.
DecryptedAssetPayload decryptAssetPayloadBytes(const FieldRegistry& registry, ByteView vaultKey,
                                               const std::optional<std::string>& categorySlug,
                                               const std::vector<TemplateField>& templateFields,
                                               std::string_view ciphertextB64, const ContentKeyWrap& wrap);

// ---- attachments ----

struct EncryptedAttachment {
  std::string blobIvB64;  // empty for chunked attachments
  std::uint32_t chunkSize = kAttachmentChunkSize;
  std::uint32_t chunkCount = 0;
  std::string plaintextSha256;  // lower-case hex
  std::vector<Bytes> chunks;    // frames in order
};

struct EncryptedAttachmentBytes {
  crypto::SecretBytes rawCekBytes;
  EncryptedAttachment encrypted;
};

// Empty content gives one frame around an empty chunk.
EncryptedAttachmentBytes encryptAttachmentBytes(std::string_view attachmentId, ByteView bytes,
                                                std::size_t chunkSize = kAttachmentChunkSize);

// Reads up to out.size() bytes into `out`, returning how many; 0 means the stream has ended.
using ByteSource = std::function<std::size_t(std::span<std::uint8_t> out)>;
// Receives each frame in index order; the next chunk is read only after it returns.
using FrameSink = std::function<void(std::uint32_t chunkIndex, ByteView frame)>;

struct StreamedAttachment {
  crypto::SecretBytes rawCekBytes;
  std::uint32_t chunkSize = kAttachmentChunkSize;
  std::uint32_t chunkCount = 0;
  std::string plaintextSha256;
};

// The stream must deliver exactly `sizeBytes`: a shorter or longer stream fails with
// "Attachment stream size mismatch." (an empty one with "Attachment stream is empty."), the
// longer one before its last frame reaches the sink. At most one chunk is held in memory.
StreamedAttachment encryptAttachmentStream(std::string_view attachmentId, const ByteSource& read,
                                           std::uint64_t sizeBytes, const FrameSink& sink);

// Returns the frame of a chunk, or nothing when it is missing.
using FrameSource = std::function<std::optional<Bytes>(std::uint32_t chunkIndex)>;
using PlaintextSink = std::function<void(ByteView plaintext, std::uint32_t chunkIndex)>;

// Plaintext reaches the sink before the final hash check: a caller that must not keep unverified
// data discards what it received when this throws.
void decryptAttachmentChunks(ByteView contentKey, std::string_view attachmentId, std::uint32_t chunkCount,
                             std::string_view expectedSha256, const FrameSource& frames, const PlaintextSink& sink);

Bytes decryptAttachmentToBuffer(ByteView contentKey, const EncryptedAttachment& encrypted, std::string_view attachmentId);

// ---- nearby bulk transfers ----

// Each chunk frame of a nearby bulk transfer travels as one data channel message of at most 60 KiB,
// so the references of a bulk share cut their files into chunks of this many bytes (the frame adds
// its header and the AES-GCM tag).
inline constexpr std::size_t kNearbyBulkMessageBytes = 60 * 1024;
inline constexpr std::size_t kNearbyBulkChunkSize = kNearbyBulkMessageBytes - kChunkFrameHeaderBytes - 16;

// ECDH P-256 (256 bits), then HKDF-SHA-256 with salt = thread id and info = "obx:v2v-bulk:v1:" + session id.
crypto::SecretBytes deriveBulkChunkKey(const crypto::PrivateKey& ownAgreementKey, const crypto::PublicKey& peerAgreementKey,
                                       std::string_view threadId, std::string_view bulkSessionId);

struct BulkAttachmentRef {
  std::string refId;
  std::string fileName;
  std::string mimeType;
  std::uint64_t sizeBytes = 0;
  std::uint32_t chunkSize = kAttachmentChunkSize;
  std::uint32_t chunkCount = 0;
  std::string plaintextSha256;
};

struct AttachmentSnapshot {
  std::string fileName;
  std::uint64_t sizeBytes = 0;
  std::string dataBase64;
};

std::vector<Bytes> encryptSnapshotsToChunkFrames(ByteView bulkKey, const std::vector<BulkAttachmentRef>& refs,
                                                 const std::vector<AttachmentSnapshot>& snapshots);

struct AssembledAttachment {
  std::string fileName;
  std::string mimeType;
  std::uint64_t sizeBytes = 0;
  std::string dataBase64;
};

AssembledAttachment assembleBulkAttachment(const BulkAttachmentRef& ref, const std::map<std::uint32_t, Bytes>& chunks);

std::string sha256Hex(ByteView bytes);
std::string sha256HexOfBase64(std::string_view base64);

}  // namespace obx::core::codec
