// The backup container (".obxbackup", media type "application/vnd.obx.backup"): the file of a
// backup and the body of every replica batch that the sync carriers exchange.
//
// Layout: a 29-byte header ("OBXB", version 3, container flags, snapshot kind, since-watermark,
// watermark, exportedAt in whole seconds, section count), a table of 10-byte entries {id, flags,
// offset from the start of the payload area, length}, then the payload area. Sections: 1 meta rows,
// 2 item box slices, 3 attachment index, 4 attachment frames, 10 the replica batch
// (replica_batch.h), 11 the signature (backup_signature.h), laid out in that order.
//
// A table that names a section id twice is refused before any section is read: the signature
// covers one section per id, so a second one must never be what a reader decodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/replica_batch.h"
#include "core/util/bytes.h"

namespace obx::core::codec {

inline constexpr std::string_view kBackupMagic = "OBXB";
inline constexpr std::uint8_t kBackupContainerVersion = 3;
inline constexpr std::size_t kBackupHeaderBytes = 29;
inline constexpr std::size_t kBackupTableEntryBytes = 10;
inline constexpr std::string_view kVaultBackupMime = "application/vnd.obx.backup";

// Section ids.
inline constexpr std::uint8_t kBackupSectionMeta = 1;
inline constexpr std::uint8_t kBackupSectionItems = 2;
inline constexpr std::uint8_t kBackupSectionAttachmentIndex = 3;
inline constexpr std::uint8_t kBackupSectionAttachmentBlobs = 4;
inline constexpr std::uint8_t kBackupSectionReplicaBatch = 10;
inline constexpr std::uint8_t kBackupSectionSignature = 11;

struct BackupSectionEntry {
  std::uint8_t sectionId = 0;
  std::uint8_t sectionFlags = 0;
  std::uint32_t offset = 0;  // from the start of the payload area
  std::uint32_t length = 0;
  bool operator==(const BackupSectionEntry&) const = default;
};

struct BackupContainerHeader {
  std::uint8_t version = 0;  // not examined here
  std::uint8_t containerFlags = 0;
  SnapshotKind snapshotKind = SnapshotKind::Full;
  std::int64_t sinceWatermark = 0;
  std::int64_t watermark = 0;
  std::uint32_t exportedAtSec = 0;
  std::uint16_t sectionCount = 0;
  std::vector<BackupSectionEntry> sections;
  std::size_t payloadsStart = 0;  // offset of the payload area in the container
};

// The header and table. Fails on a short input, another magic, a snapshot kind other than 0 or 1,
// a table that runs past the end and a repeated section id (kBackupSectionRepeated). The version
// byte is returned, not checked.
BackupContainerHeader readBackupContainerHeader(ByteView container);

// The bytes of one table entry within the container (cut short at the end of the input).
ByteView backupSectionBytes(ByteView container, const BackupContainerHeader& header, const BackupSectionEntry& entry);

struct BackupEncodeOptions {
  std::uint8_t containerFlags = 0;
  // With embedAttachmentBlobs and a frame map, the live attachments' stored frames travel in
  // sections 3 and 4 (keys: attachmentChunkBlobId, or the bare id for chunk 0 of a single-chunk
  // attachment). An attachment whose chunk 0 has no frame is left out.
  bool embedAttachmentBlobs = false;
  const AttachmentBlobMap* attachmentBlobs = nullptr;
};

// Writes the container of `batch` (unsigned). Every value is checked before the bytes are
// returned: a meta key over 255 bytes, a text over 65,535 bytes, a number outside its field fail
// with kBackupValueTooLong or kBackupInvalid naming the value; nothing is truncated.
Bytes encodeBackupContainer(const ReplicaBatch& batch, const BackupEncodeOptions& options = {});

struct DecodedBackupContainer {
  SnapshotKind snapshotKind = SnapshotKind::Full;
  std::int64_t sinceWatermark = 0;
  std::int64_t watermark = 0;
  std::int64_t exportedAt = 0;  // header seconds x 1000
  std::uint8_t containerFlags = 0;
  ReplicaBatch batch;
  std::vector<BackupSectionEntry> sections;
};

// Reads a container without looking at its signature (use openSignedBackupContainer for a batch
// from elsewhere). Order: header and table (repeated ids refused), container version, presence of
// section 10, its version and snapshot kind; only then are the sections decoded. Every failure is a
// CbfBoxError or CbfBinaryError with one of the codes of replica_batch.h.
DecodedBackupContainer decodeBackupContainer(ByteView container);

}  // namespace obx::core::codec
