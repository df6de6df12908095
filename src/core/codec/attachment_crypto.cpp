/*
 * Seals and opens record payloads and attachments under content keys, and wraps those keys with
 * AES-GCM under a key the caller supplies. A record is encoded to a blob, sealed in a box and
 * turned into Base64, with its wrapped content key returned beside it. Attachments are cut into
 * chunk frames that name the attachment, the chunk's index and the total count, and decryption
 * compares all three before it opens a frame. Nearby bulk transfers use the same frames under a
 * key agreed by ECDH, and their opened chunks are joined and checked against the announced size
 * and hash.
 */
#include "core/codec/attachment_crypto.h"

#include "core/codec/cbf_box.h"
#include "core/codec/payload_blob.h"
#include "core/util/encoding.h"

namespace obx::core::codec {
namespace {

constexpr const char* kUnwrapFailed = "CEK unwrap failed. Wrong key or corrupted wrap.";

// Attachment ids are UUIDs; compare their canonical forms so letter case and hyphens do not matter.
std::string canonicalId(std::string_view id) {
  try {
    return uuidFromBytes(uuidToBytes(id));
  } catch (const CbfBinaryError&) {
    // Text that does not parse as a UUID is kept as it is, so it can still be compared, but then
    // letter case counts.
    return std::string(id);
  }
}

// ASCII only and independent of the locale, which is enough for hex digests: those computed here
// are lower case, while an expected one may arrive in capitals.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Owns a plaintext buffer and wipes it when done.
struct WipedBytes {
  Bytes bytes;
  ~WipedBytes() {
    bytes.resize(bytes.capacity());  // earlier, longer contents of a reused buffer too
    crypto::wipe(bytes);
  }
};

}  // namespace

// ---- content keys ----

ContentKeyWrap wrapContentKey(ByteView wrappingKey, ByteView rawContentKey) {
  // The IV comes back from the seal call and has to be stored with the ciphertext, as unwrapping
  // needs both.
  const crypto::AesGcmSealed sealed = crypto::aesGcmSeal(wrappingKey, rawContentKey);
  return {util::base64Encode(sealed.ciphertext), util::base64Encode(sealed.iv)};
}

crypto::SecretBytes unwrapContentKey(ByteView wrappingKey, const ContentKeyWrap& wrap) {
  try {
    const Bytes ciphertext = util::base64Decode(wrap.ciphertextB64);
    const Bytes iv = util::base64Decode(wrap.ivB64);
    WipedBytes raw{crypto::aesGcmDecrypt(wrappingKey, iv, ciphertext)};
    // AES-GCM takes plaintext of any length, so a wrap can pass its tag check and still not hold
    // an AES key.
    if (raw.bytes.size() != crypto::kAesKeyBytes) throw core::Error(kUnwrapFailed);
    return crypto::SecretBytes(raw.bytes);
  } catch (const std::exception&) {
    throw core::Error(kUnwrapFailed);
  }
}

// ---- record payloads ----

SealedAssetPayload encryptAssetPayload(const FieldRegistry& registry, ByteView vaultKey,
                                       const std::optional<std::string>& categorySlug,
                                       const std::vector<TemplateField>& templateFields, const nlohmann::json& payload,
                                       const std::vector<std::string>& extraFieldTypes,
                                       const std::optional<ContentKeyWrap>& existingWrap) {
  // An existing wrap that does not open throws here, so a record is not quietly moved to a new
  // key.
  const crypto::SecretBytes cek = existingWrap ? unwrapContentKey(vaultKey, *existingWrap) : crypto::randomSecret(32);
  PayloadBlobInput input;
  input.payloadKind = kPayloadKindRecord;
  input.categorySlug = categorySlug;
  input.templateFields = templateFields;
  input.payload = payload;
  input.extraFieldTypes = extraFieldTypes;
  WipedBytes blob{encodePayloadBlob(registry, input)};

  CbfSealOptions options;
  // The box's payloadKind is separate from the blob's own: 4 on the box, 1 inside the blob.
  options.payloadKind = kBoxPayloadAtRest;
  options.keyKind = kKeyKindItemCek;
  options.encrypt = true;
  options.embedded = true;
  options.encryptionKey = cek.view();
  const Bytes box = sealCbfBox(createCbfCrypto(), blob.bytes, options);
  // Wrapped afresh even when the key was reused, so both wrap strings change on each call,
  // although the earlier wrap still opens to the same key.
  const ContentKeyWrap wrap = wrapContentKey(vaultKey, cek);
  // The IV is read out of the finished box, which holds it already; decryptAssetPayloadBytes works
  // from the box alone and does not ask for it.
  return {util::base64Encode(box), util::base64Encode(cbfBoxIv(box)), wrap.ciphertextB64, wrap.ivB64};
}

DecryptedAssetPayload decryptAssetPayloadBytes(const FieldRegistry& registry, ByteView vaultKey,
                                               const std::optional<std::string>& /*categorySlug: the record holds it*/,
                                               const std::vector<TemplateField>& templateFields,
                                               std::string_view ciphertextB64, const ContentKeyWrap& wrap) {
  const crypto::SecretBytes cek = unwrapContentKey(vaultKey, wrap);
  const Bytes box = util::base64Decode(ciphertextB64);
  CbfOpenOptions options;
  options.itemCek = cek.view();
  WipedBytes blob{openCbfBox(createCbfCrypto(), box, options).payloadBytes};
  // Opening the box shows only that the bytes were sealed under this key. Whether they are a
  // record blob of the expected form is settled by the decoder from these settings.
  PayloadBlobExpectation expectation;
  expectation.payloadKind = kPayloadKindRecord;
  expectation.registryVersion = kDefaultRegistryVersion;
  expectation.templateFields = templateFields;
  expectation.strictExtensions = true;
  DecodedPayloadBlob decoded = decodePayloadBlob(registry, expectation, blob.bytes);
  return {std::move(decoded.payload), std::move(decoded.extraFieldTypes)};
}

// ---- attachments ----

EncryptedAttachmentBytes encryptAttachmentBytes(std::string_view attachmentId, ByteView bytes, std::size_t chunkSize) {
  if (chunkSize == 0) throw core::Error("chunkSize must be positive.");
  EncryptedAttachmentBytes out{crypto::randomSecret(32), {}};
  // Rounds up: 10 bytes with a chunkSize of 4 give (10 + 3) / 4 = 3 chunks of 4, 4 and 2 bytes.
  // Empty input counts as one chunk.
  const std::size_t count = bytes.empty() ? 1 : (bytes.size() + chunkSize - 1) / chunkSize;
  // Index, count and chunk size are 32-bit fields, so larger values are refused before the casts
  // below could cut them short.
  if (count > 0xFFFFFFFFull || chunkSize > 0xFFFFFFFFull) throw core::Error("Attachment is too large to chunk.");
  out.encrypted.chunkSize = static_cast<std::uint32_t>(chunkSize);
  out.encrypted.chunkCount = static_cast<std::uint32_t>(count);
  out.encrypted.plaintextSha256 = sha256Hex(bytes);
  out.encrypted.chunks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = i * chunkSize;
    // For empty input this is subspan(0, 0), which is valid and gives the empty chunk.
    const ByteView piece = bytes.subspan(start, std::min(chunkSize, bytes.size() - start));
    out.encrypted.chunks.push_back(encryptChunkFrame(out.rawCekBytes, attachmentId, static_cast<std::uint32_t>(i),
                                                     out.encrypted.chunkCount, piece));
  }
  return out;
}

StreamedAttachment encryptAttachmentStream(std::string_view attachmentId, const ByteSource& read,
                                           std::uint64_t sizeBytes, const FrameSink& sink) {
  // Unlike encryptAttachmentBytes, which makes one frame of empty content, a stream needs at least
  // one byte.
  if (sizeBytes == 0) throw core::Error("sizeBytes must be positive.");
  // The declared size fixes the chunk count before the first read, because each frame carries the
  // total. The loop below then has to hold the stream to that size.
  StreamedAttachment out{crypto::randomSecret(32), static_cast<std::uint32_t>(kAttachmentChunkSize),
                         chunkCountForSize(sizeBytes), {}};
  crypto::Sha256 hash;
  crypto::SecretBytes buffer(kAttachmentChunkSize);
  // Fills buffer[from, to) from the stream; returns how far it got.
  const auto fill = [&](std::size_t from, std::size_t to) {
    while (from < to) {
      // A source may return less than asked, so reading goes on until the chunk is full; chunk
      // borders then do not depend on the sizes of the reads.
      const std::size_t n = read(buffer.span().subspan(from, to - from));
      if (n == 0) break;
      // A larger count would push from past to, and the chunk view built from it could run beyond
      // the buffer.
      if (n > to - from) throw core::Error("Attachment stream returned more bytes than asked.");
      from += n;
    }
    return from;
  };
  std::uint64_t remaining = sizeBytes;
  Bytes frame;  // one buffer for every frame of the stream
  for (std::uint32_t i = 0; i < out.chunkCount; ++i) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kAttachmentChunkSize, remaining));
    const std::size_t got = fill(0, want);
    if (got == 0 && i == 0) throw core::Error("Attachment stream is empty.");
    if (got < want) throw core::Error("Attachment stream size mismatch.");
    if (i + 1 == out.chunkCount) {
      // The declared size is the whole stream: anything beyond it is refused before the last frame is stored.
      std::uint8_t extra = 0;
      // The source must answer one more call after its last byte, and answer it with 0.
      if (read(std::span<std::uint8_t>(&extra, 1)) != 0) throw core::Error("Attachment stream size mismatch.");
    }
    const ByteView chunk(buffer.data(), got);
    hash.update(chunk);
    encryptChunkFrameInto(out.rawCekBytes, attachmentId, i, out.chunkCount, chunk, frame);
    // The frame buffer is overwritten in the next round, so a sink must write out or copy what it
    // wants to keep.
    sink(i, frame);
    remaining -= got;
  }
  out.plaintextSha256 = util::hexEncode(hash.finish());
  return out;
}

void decryptAttachmentChunks(ByteView contentKey, std::string_view attachmentId, std::uint32_t chunkCount,
                             std::string_view expectedSha256, const FrameSource& frames, const PlaintextSink& sink) {
  const std::string expectedRef = canonicalId(attachmentId);
  crypto::Sha256 hash;
  WipedBytes plain;  // one buffer for every chunk
  for (std::uint32_t i = 0; i < chunkCount; ++i) {
    const std::optional<Bytes> bytes = frames(i);
    if (!bytes) throw core::Error("Attachment chunk missing.");
    const ChunkFrameHeader frame = readChunkFrameHeader(*bytes);
    // Header fields are compared before decryption, so a frame of another attachment gets its own
    // message instead of a failed tag.
    if (frame.refId != expectedRef) throw core::Error("Attachment chunk refId mismatch.");
    // The count is compared too, which catches a shortened attachment: if a file sealed as 3
    // chunks is read with chunkCount 2, frame 0 already says 3 and is refused.
    if (frame.chunkIndex != i || frame.chunkCount != chunkCount) throw core::Error("Attachment chunk index mismatch.");
    openChunkFrameInto(contentKey, *bytes, plain.bytes);
    hash.update(plain.bytes);
    sink(plain.bytes, i);
  }
  if (util::hexEncode(hash.finish()) != lower(expectedSha256)) throw core::Error("Attachment plaintext hash mismatch.");
}

// Runs the streaming reader over the chunk list. The buffer is returned only after the final hash
// check, so on a failure the caller gets no partial plaintext.
Bytes decryptAttachmentToBuffer(ByteView contentKey, const EncryptedAttachment& encrypted, std::string_view attachmentId) {
  Bytes out;
  decryptAttachmentChunks(
      contentKey, attachmentId, encrypted.chunkCount, encrypted.plaintextSha256,
      [&](std::uint32_t i) -> std::optional<Bytes> {
        // chunkCount is stored apart from the list, so a list that is too short is reported as a
        // missing chunk and not read past its end.
        if (i >= encrypted.chunks.size()) return std::nullopt;
        return encrypted.chunks[i];
      },
      [&](ByteView plain, std::uint32_t) { out.insert(out.end(), plain.begin(), plain.end()); });
  return out;
}

// ---- nearby bulk transfers ----

crypto::SecretBytes deriveBulkChunkKey(const crypto::PrivateKey& ownAgreementKey, const crypto::PublicKey& peerAgreementKey,
                                       std::string_view threadId, std::string_view bulkSessionId) {
  // Each peer combines its own private key with the other's public key and gets the same secret;
  // thread id and session id must match as well for the derived keys to agree.
  const crypto::SecretBytes shared = crypto::ecdhP256(ownAgreementKey, peerAgreementKey);
  // The session id gives each bulk session its own key even while both agreement keys stay the
  // same.
  const std::string info = "obx:v2v-bulk:v1:" + std::string(bulkSessionId);
  return crypto::hkdfSha256(shared, asBytes(threadId), asBytes(info), crypto::kAesKeyBytes);
}

std::vector<Bytes> encryptSnapshotsToChunkFrames(ByteView bulkKey, const std::vector<BulkAttachmentRef>& refs,
                                                 const std::vector<AttachmentSnapshot>& snapshots) {
  if (refs.size() != snapshots.size()) throw core::Error("Attachment refs do not match snapshots.");
  std::vector<Bytes> frames;
  for (std::size_t a = 0; a < refs.size(); ++a) {
    // Refs and snapshots are paired by position, so both lists must be in the same order.
    const BulkAttachmentRef& ref = refs[a];
    const AttachmentSnapshot& snap = snapshots[a];
    if (ref.fileName != snap.fileName || ref.sizeBytes != snap.sizeBytes) throw core::Error("Attachment metadata mismatch.");
    WipedBytes data{util::base64Decode(snap.dataBase64)};
    // The data must be as long as both sides declare, or the receiver could never assemble it.
    if (data.bytes.size() != snap.sizeBytes) throw core::Error("Attachment metadata mismatch.");
    const std::size_t pieces =
        ref.chunkSize == 0 ? 0 : (data.bytes.size() + ref.chunkSize - 1) / ref.chunkSize;
    // The count worked out from the real data must equal the announced one. An empty file gives 0
    // pieces, so its ref must say 0 chunks, and it adds no frames.
    if (ref.chunkSize == 0 || pieces != ref.chunkCount) throw core::Error("Attachment chunk count mismatch.");
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::size_t start = i * ref.chunkSize;
      const ByteView piece = ByteView(data.bytes).subspan(start, std::min<std::size_t>(ref.chunkSize, data.bytes.size() - start));
      frames.push_back(encryptChunkFrame(bulkKey, ref.refId, static_cast<std::uint32_t>(i), ref.chunkCount, piece));
    }
  }
  return frames;
}

AssembledAttachment assembleBulkAttachment(const BulkAttachmentRef& ref, const std::map<std::uint32_t, Bytes>& chunks) {
  if (chunks.size() != ref.chunkCount) throw core::Error("Bulk attachment is incomplete.");
  WipedBytes joined;
  for (std::uint32_t i = 0; i < ref.chunkCount; ++i) {
    // Map keys are unique, so the size check above and finding each index from 0 to chunkCount - 1
    // together leave no room for gaps or extra chunks.
    auto it = chunks.find(i);
    if (it == chunks.end()) throw core::Error("Bulk attachment is incomplete.");
    joined.bytes.insert(joined.bytes.end(), it->second.begin(), it->second.end());
  }
  if (joined.bytes.size() != ref.sizeBytes) throw core::Error("Bulk attachment size mismatch.");
  if (sha256Hex(joined.bytes) != lower(ref.plaintextSha256)) throw core::Error("Bulk attachment hash mismatch.");
  return {ref.fileName, ref.mimeType, ref.sizeBytes, util::base64Encode(joined.bytes)};
}

std::string sha256Hex(ByteView bytes) { return util::hexEncode(crypto::sha256(bytes)); }

// Hashes the decoded bytes and not the Base64 text, so the result can be compared with a
// plaintextSha256.
std::string sha256HexOfBase64(std::string_view base64) { return sha256Hex(util::base64Decode(base64)); }

}  // namespace obx::core::codec
