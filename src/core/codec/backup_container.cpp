/*
 * Writes and reads the backup container: a fixed header, a table of sections, then the section
 * payloads back to back. Encoding builds the sections in memory first, because the table in front
 * of them needs their lengths; the replica batch section is always written, the others only when
 * they have content. Decoding reads header and table, then the replica batch, and then lays meta
 * rows, item slices and attachments over that batch. Section offsets count from the end of the
 * table, and frame offsets in the attachment index count from the start of the blob section.
 */
#include "core/codec/backup_container.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/codec/backup_format_support.h"
#include "core/codec/cbf.h"
#include "core/codec/cbf_box.h"
#include "core/util/encoding.h"

namespace obx::core::codec {
namespace {

using backup_format::FieldWriter;
using backup_format::readTime;
using backup_format::withCode;

// Version 3 has one index entry per chunk, with metadata only on chunk 0. Version 2 has one entry
// per attachment, each with metadata and a single frame. The encoder writes 3, the decoder takes
// both.
constexpr std::uint8_t kAttachmentIndexVersion = 3;
constexpr std::uint8_t kAttachmentIndexVersionSingleBlob = 2;
constexpr const char* kAttachmentField = "Attachment field";

// With checkVersion false the header of a container of another version can still be read, as
// readBackupContainerHeader does; the other checks apply either way.
BackupContainerHeader readHeader(ByteView container, bool checkVersion) {
  // Comes first because bytes 4, 5 and 6 are indexed directly below and not through the reader.
  if (container.size() < kBackupHeaderBytes) throw CbfBoxError(kBackupInvalid, "Backup container too short.");
  expectMagic(container, asBytes(kBackupMagic), "Unrecognized backup format.");
  BackupContainerHeader h;
  h.version = container[4];
  if (checkVersion && h.version != kBackupContainerVersion)
    throw CbfBoxError(kBackupVersionUnsupported, "Unsupported backup version.");
  h.containerFlags = container[5];
  // Checked before the cast, so only 0 and 1 ever become a SnapshotKind.
  if (container[6] > 1) throw CbfBoxError(kBackupInvalid, "Unsupported snapshot kind.");
  h.snapshotKind = static_cast<SnapshotKind>(container[6]);
  // Starts behind the magic and the three single bytes. What follows mirrors
  // encodeBackupContainer: two watermarks, the export time in seconds, the section count.
  CbfReader in(container.subspan(7));
  h.sinceWatermark = readTime(in);
  h.watermark = readTime(in);
  h.exportedAtSec = in.readU32();
  h.sectionCount = in.readU16();
  std::array<bool, 256> seen{};
  // The count comes from the input, so the reservation is capped by what the remaining bytes can
  // hold: a count of 65535 with 100 bytes left and entries of 10 bytes reserves 10.
  h.sections.reserve(std::min<std::size_t>(h.sectionCount, in.remaining() / kBackupTableEntryBytes));
  for (std::uint16_t i = 0; i < h.sectionCount; ++i) {
    BackupSectionEntry e;
    e.sectionId = in.readU8();
    e.sectionFlags = in.readU8();
    e.offset = in.readU32();
    e.length = in.readU32();
    // One section per id: the signature's hashes and the reader must see the same bytes.
    if (std::exchange(seen[e.sectionId], true))
      throw CbfBoxError(kBackupSectionRepeated, fmt::format("Backup section {} appears more than once.", e.sectionId));
    h.sections.push_back(e);
  }
  h.payloadsStart = kBackupHeaderBytes + kBackupTableEntryBytes * h.sectionCount;
  return h;
}

// The pointer leads into h.sections, so it is valid only while that header lives and its list is
// unchanged. The first match is the only one, as readHeader refuses repeated ids.
const BackupSectionEntry* findSection(const BackupContainerHeader& h, std::uint8_t id) {
  for (const auto& e : h.sections)
    if (e.sectionId == id) return &e;
  return nullptr;
}

// Section payloads that must be whole JSON objects. The check does not build the value, so a deeply
// nested text costs no stack.
bool isJsonObjectText(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // accept also passes arrays, numbers and strings, hence the separate test for an opening brace.
  return first != std::string_view::npos && text[first] == '{' && nlohmann::json::accept(text);
}

// ---- section 1: meta rows ----

Bytes encodeMetaRows(const std::vector<ReplicaMetaSectionRow>& rows) {
  CbfWriter out;
  FieldWriter w(out);
  for (const auto& row : rows) {
    const std::string key = util::sanitizeUtf8(row.storeKey);
    // The length is stored in one byte, so the limit is 255 bytes, not characters. It is measured
    // after sanitizing, which can change the length.
    if (key.size() > 0xFF) FieldWriter::tooLong("Meta section key");
    // The decoder applies the same test, so a bad payload fails when the backup is made and not
    // first when it is restored.
    if (!isJsonObjectText(row.payloadJson)) throw CbfBoxError(kBackupInvalid, "Invalid meta section payload.");
    w.u8(key.size(), "Meta section key");
    out.pushBytes(asBytes(key));
    w.u64(row.updatedAt, "Meta section updatedAt");
    w.bytes32(asBytes(row.payloadJson), "Meta section payload");
  }
  return out.take();
}

std::vector<ReplicaMetaSectionRow> decodeMetaRows(ByteView section) {
  CbfReader in(section);
  std::vector<ReplicaMetaSectionRow> rows;
  // The section holds no row count; rows are read until its bytes run out.
  while (in.remaining() > 0) {
    ReplicaMetaSectionRow row;
    const std::uint8_t keyLength = in.readU8();
    row.storeKey = util::sanitizeUtf8(toString(in.readBytes(keyLength)));
    row.updatedAt = readTime(in);
    row.payloadJson = toString(in.readLengthPrefixedBytesU32());
    if (!isJsonObjectText(row.payloadJson)) throw CbfBoxError(kBackupInvalid, "Invalid meta section payload.");
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- section 2: item box slices ----

Bytes encodeItemSlices(const std::vector<ReplicaItem>& items) {
  CbfWriter out;
  FieldWriter w(out);
  std::uint64_t count = 0;
  // The count stands in front of the records, so it needs a pass of its own, and it must leave out
  // the same deleted items that the loop below skips.
  for (const auto& item : items) count += item.deletedAt ? 0 : 1;
  w.u32(count, "Item count");
  for (const auto& item : items) {
    if (item.deletedAt) continue;
    // Each record is built apart because its length is written before it.
    CbfWriter record;
    FieldWriter r(record);
    r.uuid(item.id, "Item id");
    r.category(item.category, "Item record");
    r.text(item.title, "Item title");
    r.base64Bytes32(item.encryptedPayload, "Item encryptedPayload");
    w.bytes32(record.take(), "Item record");
  }
  return out.take();
}

struct ItemSlice {
  std::string id;
  std::string category;
  std::string title;
  std::string encryptedPayload;
};

std::vector<ItemSlice> decodeItemSlices(ByteView section) {
  CbfReader in(section);
  const std::uint32_t count = in.readU32();
  std::vector<ItemSlice> slices;
  // The smallest record takes 4 + 16 + 1 + 2 + 4 = 27 bytes, so with 270 bytes left at most 10
  // slices are reserved, whatever the count says.
  slices.reserve(std::min<std::size_t>(count, in.remaining() / 27));  // length, id, category, title, slice
  for (std::uint32_t i = 0; i < count; ++i) {
    // A reader of its own for each record keeps surplus bytes inside it, where the check below
    // finds them, instead of letting them shift the next record.
    CbfReader record(in.readLengthPrefixedBytesU32());
    ItemSlice s;
    s.id = uuidFromBytes(record.readBytes(16));
    std::optional<std::string> category = readCbfCategory(record);
    if (!category) throw CbfBoxError(kBackupInvalid, "Item record missing category.");
    s.category = std::move(*category);
    s.title = record.readUtf8WithU16Len();
    s.encryptedPayload = util::base64Encode(record.readLengthPrefixedBytesU32());
    if (record.remaining() != 0) throw CbfBoxError(kBackupInvalid, "Trailing bytes in item record.");
    slices.push_back(std::move(s));
  }
  if (in.remaining() != 0) throw CbfBoxError(kBackupInvalid, "Trailing bytes in items section.");
  return slices;
}

void mergeItemSlices(ReplicaBatch& batch, std::vector<ItemSlice> slices, std::int64_t exportedAtMs) {
  // Holds positions and not pointers, because the push_back below can move the items.
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < batch.items.size(); ++i) at.emplace(batch.items[i].id, i);
  for (auto& s : slices) {
    const auto it = at.find(s.id);
    if (it != at.end()) {
      // The slice wins for category, title and payload; the item's other fields stay as the batch
      // section gave them.
      ReplicaItem& item = batch.items[it->second];
      item.category = std::move(s.category);
      item.title = std::move(s.title);
      item.encryptedPayload = std::move(s.encryptedPayload);
      continue;
    }
    ReplicaItem item;
    item.id = std::move(s.id);
    item.category = std::move(s.category);
    item.title = std::move(s.title);
    item.encryptedPayload = std::move(s.encryptedPayload);
    // A slice carries no update time, so an item known only from its slice gets the export time,
    // and its archive state is marked as not known.
    item.updatedAt = exportedAtMs;
    item.archiveKnown = false;
    // Done before the push, while size() is still the new item's position. A later slice with the
    // same id then overwrites this item and does not add a second one.
    at.emplace(item.id, batch.items.size());
    batch.items.push_back(std::move(item));
  }
}

// ---- sections 3 and 4: attachment index and frames ----

void writeAttachmentMeta(FieldWriter& w, const ReplicaAttachment& a) {
  // The order of these writes is the format, and readAttachmentMeta has to follow it. The
  // attachment id and any chunk index are written by the caller beforehand.
  w.uuid(a.assetItemId, "Attachment assetItemId");
  w.text(a.fileName, kAttachmentField);
  w.u8(attachmentMimeCode(a.mimeType), "Attachment mimeType");
  w.u32(a.sizeBytes, "Attachment sizeBytes");
  w.text(a.blobIv, kAttachmentField);
  w.text(a.cekWrapCiphertext, kAttachmentField);
  w.text(a.cekWrapIv, kAttachmentField);
  w.u32(a.chunkSize, "Attachment chunkSize");
  w.u32(a.chunkCount, "Attachment chunkCount");
  w.text(a.plaintextSha256, kAttachmentField);
  // An empty field type is written as absent, so it does not come back as an empty string.
  const bool hasFieldType = a.fieldTypeId && !a.fieldTypeId->empty();
  w.u8(hasFieldType ? 1 : 0, "Attachment fieldTypeId");
  if (hasFieldType) w.text(*a.fieldTypeId, kAttachmentField);
  // The sign is tested before the cast to unsigned, where -1000 ms would become -1 and then the
  // largest 64-bit value.
  if (a.createdAt < 0 || a.updatedAt < 0) FieldWriter::outOfRange("Attachment time");
  // Times are kept in whole seconds: 1999 ms is stored as 1 and read back as 1000.
  w.u32(static_cast<std::uint64_t>(a.createdAt / 1000), "Attachment createdAt");
  w.u32(static_cast<std::uint64_t>(a.updatedAt / 1000), "Attachment updatedAt");
}

ReplicaAttachment readAttachmentMeta(CbfReader& in, std::string id) {
  ReplicaAttachment a;
  a.id = std::move(id);
  a.assetItemId = uuidFromBytes(in.readBytes(16));
  a.fileName = in.readUtf8WithU16Len();
  a.mimeType = attachmentMimeFromCode(in.readU8());
  a.sizeBytes = in.readU32();
  a.blobIv = in.readUtf8WithU16Len();
  a.cekWrapCiphertext = in.readUtf8WithU16Len();
  a.cekWrapIv = in.readUtf8WithU16Len();
  a.chunkSize = in.readU32();
  a.chunkCount = in.readU32();
  a.plaintextSha256 = in.readUtf8WithU16Len();
  a.fieldTypeId = in.readOptionalUtf8(Presence::Lenient);
  // Widened to 64 bits before the multiplication, since milliseconds for present-day times do not
  // fit in 32.
  a.createdAt = std::int64_t{in.readU32()} * 1000;
  a.updatedAt = std::int64_t{in.readU32()} * 1000;
  return a;
}

// The stored frame of one chunk, or nothing.
const Bytes* findChunk(const AttachmentBlobMap& blobs, const ReplicaAttachment& a, std::uint32_t index) {
  // The id of the single chunk is tried first. A blob under the bare attachment id is accepted
  // only for a one-chunk attachment, where it can only be chunk 0. Empty entries count as not
  // stored.
  if (const auto it = blobs.find(attachmentChunkBlobId(a.id, index)); it != blobs.end() && !it->second.empty())
    return &it->second;
  if (index == 0 && a.chunkCount == 1)
    if (const auto it = blobs.find(a.id); it != blobs.end() && !it->second.empty()) return &it->second;
  return nullptr;
}

struct AttachmentSections {
  Bytes index;
  Bytes blobs;
};

std::optional<AttachmentSections> encodeAttachments(const ReplicaBatch& batch, const AttachmentBlobMap& blobs) {
  CbfWriter entries;
  FieldWriter w(entries);
  CbfWriter frames;
  std::uint64_t count = 0;
  for (const auto& a : batch.attachments) {
    if (a.deletedAt) continue;
    // Without chunk 0 there is no metadata record, and no reader could place the later chunks.
    if (findChunk(blobs, a, 0) == nullptr) continue;
    for (std::uint32_t index = 0; index < a.chunkCount; ++index) {
      const Bytes* frame = findChunk(blobs, a, index);
      // A later chunk that is not stored is left out without an error, so the chunk indexes of an
      // attachment can have gaps.
      if (frame == nullptr) continue;
      w.uuid(a.id, "Attachment id");
      w.u32(index, "Attachment chunk index");
      if (index == 0) writeAttachmentMeta(w, a);
      // Taken before the frame is appended, so it points at the frame's first byte.
      w.u32(frames.length(), "Attachment blob offset");
      w.u32(frame->size(), "Attachment blob length");
      frames.pushBytes(*frame);
      ++count;
    }
  }
  // With no frame to store, neither section is written at all.
  if (count == 0) return std::nullopt;
  CbfWriter index;
  FieldWriter iw(index);
  iw.u32(count, "Attachment index count");
  iw.u8(kAttachmentIndexVersion, "Attachment index version");
  // The entries are put behind count and version only now, because the count is not known until
  // the loop has ended.
  index.pushBytes(entries.take());
  return AttachmentSections{index.take(), frames.take()};
}

void decodeAttachments(ByteView indexSection, ByteView blobSection, ReplicaBatch& batch) {
  CbfReader in(indexSection);
  const std::uint32_t count = in.readU32();
  const std::uint8_t version = in.readU8();
  if (version != kAttachmentIndexVersion && version != kAttachmentIndexVersionSingleBlob)
    throw CbfBoxError(kBackupVersionUnsupported, "Unsupported attachment index version.");
  std::vector<ReplicaAttachment> attachments;
  AttachmentBlobMap frames;
  std::unordered_map<std::string, bool> opened;
  const auto frameAt = [&](std::uint32_t offset, std::uint32_t length) {
    // Added in 64 bits: offset 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and pass the
    // check.
    if (std::uint64_t{offset} + length > blobSection.size())
      throw CbfBoxError(kBackupInvalid, "Attachment blob offset out of range.");
    const ByteView bytes = blobSection.subspan(offset, length);
    return Bytes(bytes.begin(), bytes.end());
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string id = uuidFromBytes(in.readBytes(16));
    if (version == kAttachmentIndexVersion) {
      const std::uint32_t chunkIndex = in.readU32();
      if (chunkIndex == 0) {
        attachments.push_back(readAttachmentMeta(in, id));
        // Chunk 0 has to come before the later chunks of its attachment, though entries of other
        // attachments may stand between them.
        opened[id] = true;
      } else if (!opened.contains(id)) {
        throw CbfBoxError(kBackupInvalid, "Attachment frame missing chunk 0 metadata.");
      }
      const std::uint32_t offset = in.readU32();
      const std::uint32_t length = in.readU32();
      frames[attachmentChunkBlobId(id, chunkIndex)] = frameAt(offset, length);
    } else {
      attachments.push_back(readAttachmentMeta(in, id));
      const std::uint32_t offset = in.readU32();
      const std::uint32_t length = in.readU32();
      // Stored under the bare id, the form that findChunk accepts for an attachment of one chunk.
      frames[id] = frameAt(offset, length);
    }
  }
  // Checked before the batch is touched, so a malformed index leaves it unchanged.
  if (in.remaining() != 0) throw CbfBoxError(kBackupInvalid, "Trailing bytes in attachment index section.");
  if (attachments.empty()) return;
  // The list replaces the one from the batch section as a whole, while the frames are added to the
  // blobs already there.
  batch.attachments = std::move(attachments);
  for (auto& [id, bytes] : frames) batch.attachmentInlineBlobs[id] = std::move(bytes);
}

}  // namespace

BackupContainerHeader readBackupContainerHeader(ByteView container) {
  return withCode(kBackupInvalid, [&] { return readHeader(container, false); });
}

// Clamps to the container instead of throwing. With payloadsStart 50, offset 40 and length 30 in a
// container of 100 bytes, it returns bytes 90 to 99; a start at or past the end gives an empty
// view. The result points into the container, which must outlive it.
ByteView backupSectionBytes(ByteView container, const BackupContainerHeader& header, const BackupSectionEntry& entry) {
  const std::uint64_t start = std::uint64_t{header.payloadsStart} + entry.offset;
  if (start >= container.size()) return {};
  const std::uint64_t end = std::min<std::uint64_t>(start + entry.length, container.size());
  return container.subspan(start, end - start);
}

Bytes encodeBackupContainer(const ReplicaBatch& batch, const BackupEncodeOptions& options) {
  std::vector<std::pair<std::uint8_t, Bytes>> sections;
  if (!batch.metaSectionRows.empty()) sections.emplace_back(kBackupSectionMeta, encodeMetaRows(batch.metaSectionRows));
  // Without this test a batch of deleted items only would get a section holding nothing but a zero
  // count.
  if (std::any_of(batch.items.begin(), batch.items.end(), [](const ReplicaItem& i) { return !i.deletedAt; }))
    sections.emplace_back(kBackupSectionItems, encodeItemSlices(batch.items));
  if (options.embedAttachmentBlobs && options.attachmentBlobs != nullptr && !batch.attachments.empty()) {
    if (auto attachments = encodeAttachments(batch, *options.attachmentBlobs)) {
      sections.emplace_back(kBackupSectionAttachmentIndex, std::move(attachments->index));
      sections.emplace_back(kBackupSectionAttachmentBlobs, std::move(attachments->blobs));
    }
  }
  // Written even for an empty batch, because decoding refuses a container without it.
  sections.emplace_back(kBackupSectionReplicaBatch, encodeReplicaBatchSection(batch));

  CbfWriter out;
  // Sized once: the payloads run to many MiB, and every growth of the buffer would copy them again.
  std::size_t payloadBytes = 0;
  for (const auto& [id, payload] : sections) payloadBytes += payload.size();
  // A table entry is 1 byte of id, 1 of flags, 4 of offset and 4 of length, 10 in all.
  out.reserve(kBackupHeaderBytes + sections.size() * 10 + payloadBytes);
  FieldWriter w(out);
  out.pushBytes(asBytes(kBackupMagic));
  w.u8(kBackupContainerVersion, "Backup version");
  w.u8(options.containerFlags, "Container flags");
  w.u8(static_cast<std::uint8_t>(batch.snapshotKind), "Snapshot kind");
  w.u64(batch.sinceWatermark, "sinceWatermark");
  w.u64(batch.watermark, "watermark");
  if (batch.exportedAt < 0) FieldWriter::outOfRange("exportedAt");
  w.u32(static_cast<std::uint64_t>(batch.exportedAt / 1000), "exportedAt");
  w.u16(sections.size(), "Section count");
  std::uint64_t offset = 0;
  for (const auto& [id, payload] : sections) {
    w.u8(id, "Section id");
    w.u8(0, "Section flags");
    w.u32(offset, "Section offset");
    w.u32(payload.size(), "Section length");
    // Running sum of the payload sizes: payloads of 100 and 40 bytes get the offsets 0 and 100.
    offset += payload.size();
  }
  // Must go through the sections in the same order as the table loop, since the offsets were
  // summed in that order.
  for (const auto& [id, payload] : sections) out.pushBytes(payload);
  return out.take();
}

DecodedBackupContainer decodeBackupContainer(ByteView container) {
  return withCode(kBackupInvalid, [&] {
    const BackupContainerHeader header = readHeader(container, true);
    const BackupSectionEntry* replicaEntry = findSection(header, kBackupSectionReplicaBatch);
    if (replicaEntry == nullptr) throw CbfBoxError(kBackupInvalid, "Missing replica batch section.");

    DecodedBackupContainer out;
    out.snapshotKind = header.snapshotKind;
    out.sinceWatermark = header.sinceWatermark;
    out.watermark = header.watermark;
    out.exportedAt = std::int64_t{header.exportedAtSec} * 1000;
    out.containerFlags = header.containerFlags;
    out.sections = header.sections;
    // The batch section first: its version decides whether anything else is read.
    out.batch = decodeReplicaBatchSection(backupSectionBytes(container, header, *replicaEntry));

    if (const auto* meta = findSection(header, kBackupSectionMeta)) {
      auto rows = decodeMetaRows(backupSectionBytes(container, header, *meta));
      // Rows from the section replace those of the batch, but an empty section leaves them alone.
      if (!rows.empty()) out.batch.metaSectionRows = std::move(rows);
    }
    if (const auto* items = findSection(header, kBackupSectionItems))
      mergeItemSlices(out.batch, decodeItemSlices(backupSectionBytes(container, header, *items)), out.exportedAt);
    const auto* index = findSection(header, kBackupSectionAttachmentIndex);
    const auto* blobs = findSection(header, kBackupSectionAttachmentBlobs);
    // Index and frames are of use only together; if either section is absent, the batch keeps the
    // attachments it has.
    if (index != nullptr && blobs != nullptr)
      decodeAttachments(backupSectionBytes(container, header, *index), backupSectionBytes(container, header, *blobs),
                        out.batch);
    return out;
  });
}

}  // namespace obx::core::codec
