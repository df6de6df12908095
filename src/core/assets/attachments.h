// Files attached to a record: each with its own content key (wrapped by the vault key), its
// plaintext cut into 1 MiB chunks, each chunk sealed as one chunk frame and kept as one blob
// "<attachment id>.<index>" in the vault's blob store; the `asset_attachments` row holds the
// metadata. An attachment is loose or fills a "blobRef" field, whose payload value is then its id.
//
// Frame bytes (the codec's chunk frame): 39 bytes of header, the chunk's plaintext, the 16-byte tag.
// A chunk holds `chunk_size` bytes of plaintext except the last, which holds the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assets/asset_item_service.h"
#include "core/codec/attachment_crypto.h"
#include "core/data/blob_store.h"
#include "core/data/vault_sql_client.h"
#include "core/events/bus.h"
#include "core/events/writer.h"
#include "core/keys/key_derivation.h"

namespace obx::core::assets {

inline constexpr uint64_t kMaxAttachmentBytes = 10485760;
inline constexpr std::size_t kChunkFrameOverheadBytes = 39 + 16;

struct AssetAttachment {
  std::string id;
  std::string assetItemId;
  std::string fileName;
  std::string mimeType;
  int64_t sizeBytes = 0;
  std::string blobIv;
  std::string cekWrapCiphertext;
  std::string cekWrapIv;
  int64_t chunkSize = 0;
  int64_t chunkCount = 0;
  // The plaintext's SHA-256 in lower-case hex, not keyed: the replica batch and the backup carry it to
  // the vault's other devices, which check every opened attachment against it.
  std::string plaintextSha256;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
  std::optional<int64_t> deletedAt;
  std::optional<std::string> fieldTypeId;

  bool operator==(const AssetAttachment&) const = default;
  // What the page sees: no key wrap. {id, assetItemId, fileName, mimeType, sizeBytes, chunkCount,
  // plaintextSha256, createdAt, updatedAt, fieldTypeId}
  Json toJson() const;
  // The event record: {id, assetItemId, fileName, mimeType, sizeBytes, iv, createdAt, updatedAt}.
  Json toEventJson() const;
};

// The MIME type the file is stored under: its own type when accepted, else the one of its extension
// (case ignored). Throws "File is empty.", "File must be 10 MB or smaller." or the type text.
std::string validateAttachmentFile(std::string_view fileName, std::string_view mimeType, uint64_t sizeBytes);

// The blob key of a chunk.
std::string attachmentChunkKey(std::string_view attachmentId, int64_t index);

// ---- rows ----
std::vector<AssetAttachment> listAttachmentsForItem(const data::VaultDbSession& s, std::string_view itemId);
std::vector<AssetAttachment> listLooseAttachmentsForItem(const data::VaultDbSession& s, std::string_view itemId);
std::vector<AssetAttachment> listAllAttachments(const data::VaultDbSession& s);
std::optional<AssetAttachment> getAttachment(const data::VaultDbSession& s, std::string_view id);
std::optional<AssetAttachment> getLatestFieldAttachment(const data::VaultDbSession& s, std::string_view itemId,
                                                        std::string_view fieldTypeId);
void insertAttachmentRow(const data::VaultDbSession& s, const AssetAttachment& row);
// The delegations, then the row; true when a row was deleted.
bool deleteAttachmentAndDelegations(const data::VaultDbSession& s, std::string_view id);
// The same inside the caller's transaction.
bool deleteAttachmentAndDelegationsInTx(const data::VaultDbSession& tx, std::string_view id);

// ---- chunks ----
void putAttachmentChunkBlob(const data::BlobStore& blobs, std::string_view vaultId, std::string_view attachmentId,
                            int64_t index, ByteView frame);
std::optional<Bytes> getAttachmentChunkBlob(const data::BlobStore& blobs, std::string_view vaultId,
                                                   std::string_view attachmentId, int64_t index);
void deleteAttachmentChunkBlobs(const data::BlobStore& blobs, std::string_view vaultId, std::string_view attachmentId,
                                int64_t count);
// All frames in order; empty when any one is missing.
std::vector<Bytes> readAttachmentChunks(const data::BlobStore& blobs, std::string_view vaultId,
                                               const AssetAttachment& row);
// Stores every frame (fewer than the row's count: "Attachment ciphertext chunk missing."), then the
// row; any failure removes the row and every chunk 0..count-1 and rethrows.
void storeAttachmentWithChunks(const data::VaultDbSession& s, const data::BlobStore& blobs, std::string_view vaultId,
                               const AssetAttachment& row, const std::vector<Bytes>& frames);
// The frames of concatenated ciphertext, cut by the row's chunk size and plaintext size; bytes
// left over or missing: "Trailing attachment ciphertext bytes." / "Attachment ciphertext chunk
// missing.".
std::vector<Bytes> splitAttachmentCiphertext(ByteView bytes, const AssetAttachment& row);

// A file to attach: its name, own type (may be empty), size, and its bytes in order.
struct AttachmentFile {
  std::string fileName;
  std::string mimeType;
  uint64_t sizeBytes = 0;
  codec::ByteSource read;
};

struct AttachmentServiceContext {
  data::VaultSqlClient& sql;
  const data::BlobStore& blobs;
  events::VaultEventBus& bus;
  const events::WriterElection& writer;
  // The payload upkeep of "blobRef" fields goes through the item service (normal item updates).
  AssetItemService& items;
  templates::CategoryTemplateStore& templates;
  const sync::SyncRecorder& sync;
  std::function<std::optional<std::string>()> activeVault;
  std::function<const keys::AesKey*()> vaultKey;
  std::function<int64_t()> clock;
  std::function<std::string()> newId;
};

class AttachmentService {
 public:
  explicit AttachmentService(AttachmentServiceContext context) : ctx_(std::move(context)) {}

  // Streams the file through encryption into chunk blobs; the item must exist. A failure part-way
  // removes the chunks already stored.
  AssetAttachment addAttachmentFromFile(std::string_view itemId, const AttachmentFile& file);
  // The field's previous attachment is deleted; the new one fills the field.
  AssetAttachment replaceFieldAttachment(std::string_view itemId, std::string_view fieldTypeId,
                                         const AttachmentFile& file);
  // Answers whether the field left the item's extra field types.
  bool removeBlobFieldAttachment(std::string_view itemId, std::string_view fieldTypeId,
                                 std::optional<bool> removeExtension, const std::optional<std::string>& attachmentId);
  // "Attachment not found." for an unknown id (nothing published).
  void deleteAttachment(std::string_view id, bool skipPayloadSync = false);
  void deleteAttachmentsForItem(std::string_view itemId);

  std::vector<AssetAttachment> getItemAttachments(std::string_view itemId);
  std::vector<AssetAttachment> listItemAttachments(std::string_view itemId);
  std::optional<AssetAttachment> getAttachmentById(std::string_view id);

  // Plaintext chunk by chunk, in order; the hash is checked after the last one ("Attachment data not
  // found." for a missing chunk; other failures as "Could not decrypt attachment." unless they are
  // the codec's decryption, hash or mismatch errors).
  void decryptAttachmentTo(const AssetAttachment& attachment, const codec::PlaintextSink& sink);
  Bytes decryptAttachmentToBuffer(const AssetAttachment& attachment);

  // Field upkeep.
  bool isRemovableExtensionField(std::string_view itemId, std::string_view fieldTypeId);
  void setAttachmentFieldValue(std::string_view itemId, std::string_view fieldTypeId, std::string_view attachmentId);
  bool clearAttachmentFieldValue(std::string_view itemId, std::string_view fieldTypeId,
                                 const std::optional<std::string>& attachmentId, bool removeExtension);
  bool clearAttachmentReferences(std::string_view itemId, std::string_view attachmentId);
  void detachAttachment(std::string_view itemId, std::string_view attachmentId,
                        const std::optional<std::string>& fieldTypeId);

 private:
  struct Open {
    std::string vaultId;
    data::VaultDbSession session;
  };
  Open openVault(bool write);
  const keys::AesKey& requireKey();
  // The fields of the category's template in the active vault (an empty list when it has none).
  Json templateFields(std::string_view category);
  AssetAttachment encryptAndStore(const Open& open, std::string_view itemId, const AttachmentFile& file,
                                  const std::optional<std::string>& fieldTypeId);

  AttachmentServiceContext ctx_;
};

}  // namespace obx::core::assets
