/*
 * Stores, reads, decrypts and deletes the files attached to vault records. Free functions handle
 * the `asset_attachments` rows and the chunk blobs. AttachmentService builds on them, adding the
 * vault and key checks, encryption, sync records, bus events and the payload values of file
 * fields. An added file is validated, encrypted chunk by chunk into the blob store, and then named
 * by a row written in one transaction with its sync record, so the row comes after its chunks.
 * Deletion runs the other way: row first, then chunks, then the event and the payload. Both paths
 * derive blob keys from the attachment id and a chunk index, so the row's chunk count must be
 * known to find the blobs.
 */
#include "core/assets/attachments.h"

#include <algorithm>
#include <cctype>

#include "core/data/row_readers.h"
#include "core/events/emitters.h"
#include "core/i18n/translator.h"
#include "core/templates/field_type_registry.h"
#include "core/util/error.h"
#include "core/util/text_limits.h"

namespace obx::core::assets {

namespace {

using data::VaultDbSession;
using platform::SqlArg;
using platform::SqlRow;
using platform::SqlRows;

// The order here fixes the positions 0 to 14 that readRow uses. A column added or moved here must
// be added or moved there too.
constexpr const char* kColumns =
    "id, asset_item_id, file_name, mime_type, size_bytes, blob_iv, cek_wrap_ciphertext, cek_wrap_iv, chunk_size,"
    " chunk_count, plaintext_sha256, created_at, updated_at, deleted_at, field_type_id";

constexpr const char* kTypeRefused =
    "Only PDF and image files (JPEG, PNG, WebP, GIF) are supported. If you picked a valid file, try renaming it with "
    "the correct extension.";

struct TypeRow {
  const char* extension;
  const char* mimeType;
};
// Extensions are lower case and without the dot, because validateAttachmentFile lower-cases the
// text after the last dot before comparing. Two extensions may share one MIME type, as jpg and
// jpeg do.
constexpr TypeRow kTypes[] = {{"pdf", "application/pdf"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
                              {"png", "image/png"},       {"webp", "image/webp"}, {"gif", "image/gif"}};

// Reads by position in kColumns, so it fits only queries that select exactly that list. The
// deletion time and the field type may be NULL and become empty optionals.
AssetAttachment readRow(const SqlRow& row) {
  AssetAttachment a;
  a.id = data::rowString(row, 0, "id");
  a.assetItemId = data::rowString(row, 1, "asset_item_id");
  a.fileName = data::rowString(row, 2, "file_name");
  a.mimeType = data::rowString(row, 3, "mime_type");
  a.sizeBytes = data::rowInteger(row, 4, "size_bytes");
  a.blobIv = data::rowString(row, 5, "blob_iv");
  a.cekWrapCiphertext = data::rowString(row, 6, "cek_wrap_ciphertext");
  a.cekWrapIv = data::rowString(row, 7, "cek_wrap_iv");
  a.chunkSize = data::rowInteger(row, 8, "chunk_size");
  a.chunkCount = data::rowInteger(row, 9, "chunk_count");
  a.plaintextSha256 = data::rowString(row, 10, "plaintext_sha256");
  a.createdAt = data::rowInteger(row, 11, "created_at");
  a.updatedAt = data::rowInteger(row, 12, "updated_at");
  a.deletedAt = data::rowNullableInteger(row, 13, "deleted_at");
  a.fieldTypeId = data::rowOptionalString(row, 14, "field_type_id");
  return a;
}

std::vector<AssetAttachment> readRows(const SqlRows& rows) {
  std::vector<AssetAttachment> out;
  for (const auto row : rows) out.push_back(readRow(row));
  return out;
}

std::optional<AssetAttachment> firstRow(const SqlRows& rows) {
  if (rows.empty()) return std::nullopt;
  return readRow(rows[0]);
}

// The code "vault_locked" is also tested by clearAttachmentReferences, which lets this error
// through while it turns others into a false result. Changing the code here means changing it
// there.
Error vaultLocked() { return Error("vault_locked", "Vault is locked."); }
Error assetNotFound() { return i18n::catalogueError("asset_not_found", "assets.error.notFound"); }

// An id the registry does not know yields a null definition and counts as not being a file field.
bool isBlobRefField(std::string_view fieldTypeId) {
  const auto* def = templates::fieldTypeRegistry().getDefinition(fieldTypeId);
  return def && def->codec.dataKind == "blobRef";
}

// A field attachment belongs to a file field of the registry; any other id is refused before a write.
void requireFileField(std::string_view fieldTypeId) {
  if (!isBlobRefField(fieldTypeId)) throw Error("attachment_field_invalid", "The field does not hold files.");
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A value that is not a string gives an empty text, so a missing field (read as null by the
// callers), a number and a blank string all count as unset. For "  a1 \n" the first kept position
// is 2 and the last is 3, so 2 characters are taken: "a1".
std::string trimmedText(const Json& value) {
  if (!value.is_string()) return {};
  const std::string& s = value.get_ref<const std::string&>();
  const auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

}  // namespace

// A loose attachment gets an explicit null for fieldTypeId, so the object has the same keys in
// both cases.
Json AssetAttachment::toJson() const {
  return Json{{"id", id},
              {"assetItemId", assetItemId},
              {"fileName", fileName},
              {"mimeType", mimeType},
              {"sizeBytes", sizeBytes},
              {"chunkCount", chunkCount},
              {"plaintextSha256", plaintextSha256},
              {"createdAt", createdAt},
              {"updatedAt", updatedAt},
              {"fieldTypeId", fieldTypeId ? Json(*fieldTypeId) : Json(nullptr)}};
}

Json AssetAttachment::toEventJson() const {
  return Json{{"id", id},           {"assetItemId", assetItemId}, {"fileName", fileName}, {"mimeType", mimeType},
              {"sizeBytes", sizeBytes}, {"iv", blobIv},           {"createdAt", createdAt}, {"updatedAt", updatedAt}};
}

// The size limit is inclusive: 10485760 bytes pass, one more is refused. The given MIME type wins
// over the extension, so "photo.png" sent as "application/pdf" is stored as a PDF. It is compared
// exactly, so "IMAGE/PNG" matches nothing and the extension decides. "scan.PDF" with an empty type
// becomes "application/pdf".
std::string validateAttachmentFile(std::string_view fileName, std::string_view mimeType, uint64_t sizeBytes) {
  requireValidFileName(fileName);
  if (sizeBytes == 0) throw Error("attachment_empty", "File is empty.");
  if (sizeBytes > kMaxAttachmentBytes) throw Error("attachment_too_large", "File must be 10 MB or smaller.");
  for (const auto& t : kTypes) {
    if (mimeType == t.mimeType) return t.mimeType;
  }
  const auto dot = fileName.rfind('.');
  // A name without a dot goes straight to the refusal. One ending in a dot gives an empty
  // extension, which matches no row and is refused as well.
  if (dot != std::string_view::npos) {
    std::string extension(fileName.substr(dot + 1));
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& t : kTypes) {
      if (extension == t.extension) return t.mimeType;
    }
  }
  throw Error("attachment_type_refused", kTypeRefused);
}

// Storing, reading and deleting all build their keys here, so a change of format would cut off the
// blobs already stored. Id "abc" with index 2 gives "abc.2".
std::string attachmentChunkKey(std::string_view attachmentId, int64_t index) {
  return std::string(attachmentId) + "." + std::to_string(index);
}

// Covers loose and field attachments alike. The rowid breaks ties between rows created at the same
// clock value, which keeps the order stable.
std::vector<AssetAttachment> listAttachmentsForItem(const VaultDbSession& s, std::string_view itemId) {
  return readRows(s.query(std::string("SELECT ") + kColumns +
                              " FROM asset_attachments WHERE asset_item_id = ? AND deleted_at IS NULL"
                              " ORDER BY created_at ASC, rowid ASC",
                          {itemId}));
}

std::vector<AssetAttachment> listLooseAttachmentsForItem(const VaultDbSession& s, std::string_view itemId) {
  return readRows(s.query(std::string("SELECT ") + kColumns +
                              " FROM asset_attachments WHERE asset_item_id = ? AND deleted_at IS NULL"
                              " AND field_type_id IS NULL ORDER BY created_at ASC, rowid ASC",
                          {itemId}));
}

std::vector<AssetAttachment> listAllAttachments(const VaultDbSession& s) {
  return readRows(s.query(std::string("SELECT ") + kColumns +
                          " FROM asset_attachments WHERE deleted_at IS NULL ORDER BY created_at ASC, rowid ASC"));
}

std::optional<AssetAttachment> getAttachment(const VaultDbSession& s, std::string_view id) {
  return firstRow(
      s.query(std::string("SELECT ") + kColumns + " FROM asset_attachments WHERE id = ? AND deleted_at IS NULL", {id}));
}

// Several live rows may exist for one field. Sorting both keys in descending order makes the
// newest come first, and among equal creation times the one with the highest rowid.
std::optional<AssetAttachment> getLatestFieldAttachment(const VaultDbSession& s, std::string_view itemId,
                                                        std::string_view fieldTypeId) {
  return firstRow(s.query(std::string("SELECT ") + kColumns +
                              " FROM asset_attachments WHERE asset_item_id = ? AND field_type_id = ? AND deleted_at IS"
                              " NULL ORDER BY created_at DESC, rowid DESC LIMIT 1",
                          {itemId, fieldTypeId}));
}

// The 15 values are bound by position and must stay in the order of the column list in the
// statement.
void insertAttachmentRow(const VaultDbSession& s, const AssetAttachment& a) {
  s.execute(
      "INSERT INTO asset_attachments (id, asset_item_id, file_name, mime_type, size_bytes, blob_iv, cek_wrap_ciphertext,"
      " cek_wrap_iv, chunk_size, chunk_count, plaintext_sha256, created_at, updated_at, deleted_at, field_type_id)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {a.id, a.assetItemId, a.fileName, a.mimeType, a.sizeBytes, a.blobIv, a.cekWrapCiphertext, a.cekWrapIv,
       a.chunkSize, a.chunkCount, a.plaintextSha256, a.createdAt, a.updatedAt, SqlArg(a.deletedAt),
       SqlArg(a.fieldTypeId)});
}

// The attachment row goes last so that rowsAffected reports on that row and not on its
// delegations. An attachment without delegations therefore still answers true. The DELETE does not
// look at deleted_at, unlike the reads above.
bool deleteAttachmentAndDelegationsInTx(const VaultDbSession& tx, std::string_view id) {
  tx.execute("DELETE FROM attachment_delegations WHERE attachment_id = ?", {id});
  tx.execute("DELETE FROM asset_attachments WHERE id = ?", {id});
  return tx.rowsAffected() > 0;
}

bool deleteAttachmentAndDelegations(const VaultDbSession& s, std::string_view id) {
  bool deleted = false;
  s.withTransaction([&] { deleted = deleteAttachmentAndDelegationsInTx(s, id); });
  return deleted;
}

// The frame is passed as a view over its bytes with an explicit length, so zero bytes inside the
// ciphertext do not cut it short.
void putAttachmentChunkBlob(const data::BlobStore& blobs, std::string_view vaultId, std::string_view attachmentId,
                            int64_t index, ByteView frame) {
  blobs.putBlob(vaultId, attachmentChunkKey(attachmentId, index),
                std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
}

std::optional<Bytes> getAttachmentChunkBlob(const data::BlobStore& blobs, std::string_view vaultId,
                                            std::string_view attachmentId, int64_t index) {
  return blobs.getBlob(vaultId, attachmentChunkKey(attachmentId, index));
}

// The count is a number of chunks, not a last index: 3 deletes indexes 0, 1 and 2, and 0 deletes
// nothing.
void deleteAttachmentChunkBlobs(const data::BlobStore& blobs, std::string_view vaultId, std::string_view attachmentId,
                                int64_t count) {
  for (int64_t i = 0; i < count; ++i) blobs.deleteBlob(vaultId, attachmentChunkKey(attachmentId, i));
}

// One missing chunk discards the frames already read, so a caller never gets a partial file. A row
// with a chunk count of 0 gives the same empty result.
std::vector<Bytes> readAttachmentChunks(const data::BlobStore& blobs, std::string_view vaultId,
                                        const AssetAttachment& row) {
  std::vector<Bytes> out;
  for (int64_t i = 0; i < row.chunkCount; ++i) {
    auto frame = getAttachmentChunkBlob(blobs, vaultId, row.id, i);
    if (!frame) return {};
    out.push_back(std::move(*frame));
  }
  return out;
}

// The row's chunk count governs, not the number of frames: frames beyond it are ignored. The row
// is inserted last, so it is not written before its chunks are in place.
void storeAttachmentWithChunks(const VaultDbSession& s, const data::BlobStore& blobs, std::string_view vaultId,
                               const AssetAttachment& row, const std::vector<Bytes>& frames) {
  try {
    for (int64_t i = 0; i < row.chunkCount; ++i) {
      if (static_cast<std::size_t>(i) >= frames.size()) {
        throw Error("attachment_chunk_missing", "Attachment ciphertext chunk missing.");
      }
      putAttachmentChunkBlob(blobs, vaultId, row.id, i, frames[static_cast<std::size_t>(i)]);
    }
    insertAttachmentRow(s, row);
  } catch (...) {
    // An error from this clean-up is swallowed so that the chunks are still deleted and the final
    // rethrow passes on the error that started it.
    try {
      s.execute("DELETE FROM asset_attachments WHERE id = ?", {row.id});
    } catch (...) {
    }
    deleteAttachmentChunkBlobs(blobs, vaultId, row.id, row.chunkCount);
    throw;
  }
}

// Works out each frame's length as its plaintext plus 55 bytes. With a chunk size of 1048576, a
// size of 2500000 and 3 chunks, the plaintexts are 1048576, 1048576 and 402848 bytes, so the
// frames are 1048631, 1048631 and 402903 and the input must hold exactly 2500165 bytes.
std::vector<Bytes> splitAttachmentCiphertext(ByteView bytes, const AssetAttachment& row) {
  // With a count of 0 or 1 the whole input is the one frame, and the row's sizes are not used.
  if (row.chunkCount <= 1) return {Bytes(bytes.begin(), bytes.end())};
  if (row.chunkSize <= 0 || row.sizeBytes < 0) throw Error("Attachment ciphertext chunk missing.");
  std::vector<Bytes> out;
  std::size_t offset = 0;
  int64_t remaining = row.sizeBytes;
  for (int64_t i = 0; i < row.chunkCount; ++i) {
    const int64_t plain = i + 1 < row.chunkCount ? row.chunkSize : remaining;
    // The rest turns negative when the row claims more chunks than its size fills. Size 150, chunk
    // size 100 and 3 chunks leave 150, 50, then -50. This must be caught before the cast to an
    // unsigned size below.
    if (plain < 0) throw Error("attachment_chunk_missing", "Attachment ciphertext chunk missing.");
    const std::size_t frameSize = static_cast<std::size_t>(plain) + kChunkFrameOverheadBytes;
    // The subtraction cannot wrap: the offset grows only by frame sizes that passed this test, so
    // it stays within the input.
    if (bytes.size() - offset < frameSize) throw Error("attachment_chunk_missing", "Attachment ciphertext chunk missing.");
    out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(offset + frameSize));
    offset += frameSize;
    remaining -= plain;
  }
  if (offset != bytes.size()) throw Error("attachment_trailing_bytes", "Trailing attachment ciphertext bytes.");
  return out;
}

// ---- service ----

AttachmentService::Open AttachmentService::openVault(bool write) {
  // A callback that was never set counts as no active vault.
  const auto vaultId = ctx_.activeVault ? ctx_.activeVault() : std::nullopt;
  if (!vaultId) throw vaultLocked();
  // Asked before the database is opened, so a refused writer stops every changing method at its
  // start.
  if (write) ctx_.writer.assertWritable(*vaultId);
  return Open{*vaultId, ctx_.sql.openVaultDb(*vaultId)};
}

// An unset callback, a null key and an empty key all count as a locked vault. The reference points
// to a key held outside the service, so it is used within the call and not kept.
const keys::AesKey& AttachmentService::requireKey() {
  const keys::AesKey* key = ctx_.vaultKey ? ctx_.vaultKey() : nullptr;
  if (!key || key->empty()) throw vaultLocked();
  return *key;
}

Json AttachmentService::templateFields(std::string_view category) {
  const auto open = openVault(false);
  // The templates of this vault must be loaded before the lookup below reads them.
  ctx_.templates.ensureLoaded(open.vaultId);
  Json fields = ctx_.templates.templateFieldsForCategory(category);
  return fields.is_array() ? fields : Json::array();
}

// The file type, the key and the item are checked before the first blob is written, so these
// refusals leave nothing to clean up.
AssetAttachment AttachmentService::encryptAndStore(const Open& open, std::string_view itemId,
                                                   const AttachmentFile& file,
                                                   const std::optional<std::string>& fieldTypeId) {
  const std::string mimeType = validateAttachmentFile(file.fileName, file.mimeType, file.sizeBytes);
  const keys::AesKey& vaultKey = requireKey();
  if (!getAssetItem(open.session, itemId)) throw assetNotFound();
  AssetAttachment row;
  // The id is needed before encryption starts, because it goes into the codec and into each blob
  // key. Decryption passes the same id, so it must not change afterwards.
  row.id = ctx_.newId();
  // Counts the chunks written so far, since the row's chunk count is not known until the stream
  // ends. If the stream fails after index 2 was stored, this is 3 and the handler deletes indexes
  // 0 to 2.
  int64_t stored = 0;
  try {
    const auto streamed =
        codec::encryptAttachmentStream(row.id, file.read, file.sizeBytes, [&](std::uint32_t index, ByteView frame) {
          putAttachmentChunkBlob(ctx_.blobs, open.vaultId, row.id, index, frame);
          stored = static_cast<int64_t>(index) + 1;
        });
    // The content key comes out of the stream call, so it can be wrapped only now. The row keeps
    // the wrapped form, not the raw key.
    const auto wrap = codec::wrapContentKey(vaultKey.bytes(), streamed.rawCekBytes.view());
    const int64_t now = ctx_.clock();
    row.assetItemId = std::string(itemId);
    row.fileName = file.fileName;
    row.mimeType = mimeType;
    row.sizeBytes = static_cast<int64_t>(file.sizeBytes);
    row.cekWrapCiphertext = wrap.ciphertextB64;
    row.cekWrapIv = wrap.ivB64;
    row.chunkSize = streamed.chunkSize;
    row.chunkCount = streamed.chunkCount;
    row.plaintextSha256 = streamed.plaintextSha256;
    row.createdAt = row.updatedAt = now;
    row.fieldTypeId = fieldTypeId;
    // The row and its sync record share a transaction, so that a row is not kept without the
    // change being recorded.
    open.session.withTransaction([&] {
      insertAttachmentRow(open.session, row);
      ctx_.sync.recordChange(open.session, open.vaultId);
    });
  } catch (...) {
    // A half-stored file would stay on disk with no row naming it.
    deleteAttachmentChunkBlobs(ctx_.blobs, open.vaultId, row.id, stored);
    throw;
  }
  // Sent after the transaction and outside the try block: an error raised while publishing must
  // not delete the chunks of a row that is already stored.
  events::emitAssetAttachmentCreated(ctx_.bus, open.vaultId, row.toEventJson());
  events::emitAssetAttachmentBlobStored(ctx_.bus, open.vaultId, Json(row.id), Json(row.assetItemId),
                                        Json(row.sizeBytes), Json(ctx_.clock()));
  return row;
}

AssetAttachment AttachmentService::addAttachmentFromFile(std::string_view itemId, const AttachmentFile& file) {
  const auto open = openVault(true);
  return encryptAndStore(open, itemId, file, std::nullopt);
}

AssetAttachment AttachmentService::replaceFieldAttachment(std::string_view itemId, std::string_view fieldTypeId,
                                                          const AttachmentFile& file) {
  requireFileField(fieldTypeId);
  const auto open = openVault(true);
  // encryptAndStore validates again, but the check is needed here first: a file of the wrong type
  // or size must be refused before the previous attachment is deleted.
  validateAttachmentFile(file.fileName, file.mimeType, file.sizeBytes);
  // The payload update is skipped because setAttachmentFieldValue below overwrites the old id with
  // the new one.
  if (auto previous = getLatestFieldAttachment(open.session, itemId, fieldTypeId)) deleteAttachment(previous->id, true);
  AssetAttachment row = encryptAndStore(open, itemId, file, std::string(fieldTypeId));
  setAttachmentFieldValue(itemId, fieldTypeId, row.id);
  return row;
}

bool AttachmentService::removeBlobFieldAttachment(std::string_view itemId, std::string_view fieldTypeId,
                                                  std::optional<bool> removeExtension,
                                                  const std::optional<std::string>& attachmentId) {
  requireFileField(fieldTypeId);
  const auto open = openVault(true);
  // An explicit choice by the caller wins. Otherwise the field leaves the item when it is an extra
  // that the category's template does not have.
  const bool remove = removeExtension ? *removeExtension : isRemovableExtensionField(itemId, fieldTypeId);
  // When a live row exists its id is used and the caller's attachmentId is ignored. Deletion skips
  // the payload, which the next call clears with the chosen removal setting.
  if (auto current = getLatestFieldAttachment(open.session, itemId, fieldTypeId)) {
    deleteAttachment(current->id, true);
    return clearAttachmentFieldValue(itemId, fieldTypeId, current->id, remove);
  }
  // Without a row, a value may still stand in the payload. It is cleared if it equals the given
  // id, or whatever it is when no id was given.
  return clearAttachmentFieldValue(itemId, fieldTypeId, attachmentId, remove);
}

void AttachmentService::deleteAttachment(std::string_view id, bool skipPayloadSync) {
  const auto open = openVault(true);
  // Read before the deletion, because the chunk count, item id and field type are needed once the
  // row is gone. It is empty for a row marked as deleted, which the DELETE still removes. The
  // event then carries an empty item id.
  const auto row = getAttachment(open.session, id);
  const int64_t now = ctx_.clock();
  // For an unknown id the throw skips the sync record, the blobs and the event.
  open.session.withTransaction([&] {
    if (!deleteAttachmentAndDelegationsInTx(open.session, id))
      throw Error("attachment_not_found", "Attachment not found.");
    ctx_.sync.recordDeletion(open.session, open.vaultId, sync::kKindAttachment, id, now);
  });
  // Blobs go after the transaction, so if it fails the row still has its chunks.
  if (row) deleteAttachmentChunkBlobs(ctx_.blobs, open.vaultId, row->id, row->chunkCount);
  events::emitAssetAttachmentDeleted(ctx_.bus, open.vaultId, Json(std::string(id)),
                                     Json(row ? row->assetItemId : std::string()), Json(now));
  if (!skipPayloadSync && row) detachAttachment(row->assetItemId, row->id, row->fieldTypeId);
}

// Publishes one event with all ids instead of one per attachment, and nothing when the item has no
// live attachments. The item's payload is left as it is.
void AttachmentService::deleteAttachmentsForItem(std::string_view itemId) {
  const auto open = openVault(true);
  const auto rows = listAttachmentsForItem(open.session, itemId);
  if (rows.empty()) return;
  const int64_t now = ctx_.clock();
  open.session.withTransaction([&] {
    open.session.execute("DELETE FROM attachment_delegations WHERE asset_item_id = ?", {itemId});
    open.session.execute("DELETE FROM asset_attachments WHERE asset_item_id = ?", {itemId});
    for (const auto& row : rows)
      ctx_.sync.recordDeletion(open.session, open.vaultId, sync::kKindAttachment, row.id, now);
  });
  Json ids = Json::array();
  for (const auto& row : rows) {
    deleteAttachmentChunkBlobs(ctx_.blobs, open.vaultId, row.id, row.chunkCount);
    ids.push_back(row.id);
  }
  events::emitAssetAttachmentsForItemDeleted(ctx_.bus, open.vaultId, Json(std::string(itemId)), ids, Json(now));
}

// Without an active vault this answers an empty list, where listItemAttachments throws. It also
// includes field attachments, which listItemAttachments leaves out.
std::vector<AssetAttachment> AttachmentService::getItemAttachments(std::string_view itemId) {
  const auto vaultId = ctx_.activeVault ? ctx_.activeVault() : std::nullopt;
  if (!vaultId) return {};
  return listAttachmentsForItem(ctx_.sql.openVaultDb(*vaultId), itemId);
}

std::vector<AssetAttachment> AttachmentService::listItemAttachments(std::string_view itemId) {
  return listLooseAttachmentsForItem(openVault(false).session, itemId);
}

std::optional<AssetAttachment> AttachmentService::getAttachmentById(std::string_view id) {
  return getAttachment(openVault(false).session, id);
}

// Opens the content key with the vault key, then lets the codec fetch frames by index through the
// callback. Unwrapping stands before the try block, so its errors reach the caller unchanged. The
// sink may already have received plaintext when a later chunk or the final hash fails, so its
// output counts only once this returns.
void AttachmentService::decryptAttachmentTo(const AssetAttachment& attachment, const codec::PlaintextSink& sink) {
  const keys::AesKey& vaultKey = requireKey();
  const auto open = openVault(false);
  const auto contentKey = codec::unwrapContentKey(vaultKey.bytes(), {attachment.cekWrapCiphertext, attachment.cekWrapIv});
  try {
    codec::decryptAttachmentChunks(
        contentKey.view(), attachment.id, static_cast<std::uint32_t>(attachment.chunkCount), attachment.plaintextSha256,
        [&](std::uint32_t index) -> std::optional<Bytes> {
          auto frame = getAttachmentChunkBlob(ctx_.blobs, open.vaultId, attachment.id, index);
          if (!frame) throw Error("attachment_data_not_found", "Attachment data not found.");
          return frame;
        },
        sink);
  } catch (const Error& e) {
    const std::string_view text = e.what();
    // Errors are told apart by their text, not their code. Rewording a message such as "Attachment
    // data not found." would make it come out as the general decryption error.
    if (contains(text, "Decryption failed") || contains(text, "hash mismatch") || contains(text, "not found") ||
        contains(text, "mismatch")) {
      throw;
    }
    throw Error("attachment_decrypt_failed", "Could not decrypt attachment.");
  }
}

Bytes AttachmentService::decryptAttachmentToBuffer(const AssetAttachment& attachment) {
  Bytes out;
  // A negative size is raised to 0 first, since the cast would turn it into a huge reservation.
  out.reserve(static_cast<std::size_t>(std::max<int64_t>(attachment.sizeBytes, 0)));
  decryptAttachmentTo(attachment, [&](ByteView plain, std::uint32_t) { out.insert(out.end(), plain.begin(), plain.end()); });
  return out;
}

// True when the item lists the field as an extra and its category's template does not have it. A
// field found in both stays, because the template still calls for it.
bool AttachmentService::isRemovableExtensionField(std::string_view itemId, std::string_view fieldTypeId) {
  const AssetItem item = ctx_.items.getActiveAssetItem(itemId);
  const OpenedPayload opened = ctx_.items.decryptAssetPayloadWithExtras(item);
  const auto& extras = opened.extraFieldTypes;
  if (std::find(extras.begin(), extras.end(), fieldTypeId) == extras.end()) return false;
  const Json fields = templateFields(item.category);
  for (const auto& f : fields) {
    if (f.is_object() && f.value("type", std::string()) == fieldTypeId) return false;
  }
  return true;
}

void AttachmentService::setAttachmentFieldValue(std::string_view itemId, std::string_view fieldTypeId,
                                                std::string_view attachmentId) {
  if (!isBlobRefField(fieldTypeId)) return;
  // Called for its check alone: it throws when no vault is active.
  openVault(false);
  const AssetItem item = ctx_.items.getActiveAssetItem(itemId);
  OpenedPayload opened = ctx_.items.decryptAssetPayloadWithExtras(item);
  const std::string key(fieldTypeId);
  // An unchanged value causes no item update.
  if (trimmedText(opened.payload.value(key, Json())) == attachmentId) return;
  opened.payload[key] = std::string(attachmentId);
  // The patch carries the extra field types along with the payload, as both were opened together.
  AssetItemPatch patch;
  patch.payload = opened.payload;
  patch.extraFieldTypes = opened.extraFieldTypes;
  ctx_.items.updateAssetItem(itemId, patch);
}

// Returns whether the field left the extras, not whether a value was cleared: emptying a template
// field answers false although the item was updated.
bool AttachmentService::clearAttachmentFieldValue(std::string_view itemId, std::string_view fieldTypeId,
                                                  const std::optional<std::string>& attachmentId,
                                                  bool removeExtension) {
  if (!isBlobRefField(fieldTypeId)) return false;
  openVault(false);
  const AssetItem item = ctx_.items.getActiveAssetItem(itemId);
  OpenedPayload opened = ctx_.items.decryptAssetPayloadWithExtras(item);
  const std::string key(fieldTypeId);
  const std::string current = trimmedText(opened.payload.value(key, Json()));
  // Protects a newer value: if the field already names another attachment, clearing on behalf of
  // the old one does nothing.
  if (attachmentId && current != *attachmentId) return false;
  bool removed = false;
  if (removeExtension) {
    auto& extras = opened.extraFieldTypes;
    const auto it = std::find(extras.begin(), extras.end(), key);
    if (it != extras.end()) {
      extras.erase(it);
      removed = true;
    }
  }
  // An empty field that also stays in the extras needs no update.
  if (current.empty() && !removed) return false;
  opened.payload[key] = "";
  // A field that left the extras loses its key altogether, while one that stays keeps an empty
  // text.
  if (removed) opened.payload.erase(key);
  AssetItemPatch patch;
  patch.payload = opened.payload;
  patch.extraFieldTypes = opened.extraFieldTypes;
  ctx_.items.updateAssetItem(itemId, patch);
  return removed;
}

// Used when the field is not known: looks through the template's fields and the extras for file
// fields whose value is this id.
bool AttachmentService::clearAttachmentReferences(std::string_view itemId, std::string_view attachmentId) {
  openVault(false);
  std::optional<AssetItem> item;
  try {
    item = ctx_.items.getActiveAssetItem(itemId);
  } catch (const Error& e) {
    // A locked vault is reported to the caller. Other errors from the lookup mean there is no item
    // to clean up.
    if (e.code() == "vault_locked") throw;
    return false;
  }
  OpenedPayload opened = ctx_.items.decryptAssetPayloadWithExtras(*item);
  bool changed = false;
  for (const auto& f : templateFields(item->category)) {
    const std::string type = f.is_object() ? f.value("type", std::string()) : std::string();
    if (isBlobRefField(type) && trimmedText(opened.payload.value(type, Json())) == attachmentId) {
      // A template field keeps its key with an empty text. If the same type is also an extra, the
      // loop below no longer finds the id in it and leaves it listed.
      opened.payload[type] = "";
      changed = true;
    }
  }
  auto& extras = opened.extraFieldTypes;
  // Erasing invalidates the iterator, so the loop goes on from the one erase returns and steps
  // forward itself only when nothing was erased.
  for (auto it = extras.begin(); it != extras.end();) {
    if (isBlobRefField(*it) && trimmedText(opened.payload.value(*it, Json())) == attachmentId) {
      opened.payload.erase(*it);
      it = extras.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (!changed) return false;
  AssetItemPatch patch;
  patch.payload = opened.payload;
  patch.extraFieldTypes = opened.extraFieldTypes;
  ctx_.items.updateAssetItem(itemId, patch);
  return true;
}

// With a known field, just that field is cleared, and dropped from the extras if it is removable.
// A loose attachment has no field recorded, so the whole payload is searched for its id.
void AttachmentService::detachAttachment(std::string_view itemId, std::string_view attachmentId,
                                         const std::optional<std::string>& fieldTypeId) {
  if (fieldTypeId) {
    clearAttachmentFieldValue(itemId, *fieldTypeId, std::string(attachmentId),
                              isRemovableExtensionField(itemId, *fieldTypeId));
  } else {
    clearAttachmentReferences(itemId, attachmentId);
  }
}

}  // namespace obx::core::assets
