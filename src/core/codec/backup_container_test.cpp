/*
 * Checks the container writer and reader against each other and against bytes built by hand. Round
 * trips send a batch through encodeBackupContainer and decodeBackupContainer and compare the
 * result, including what the encoder leaves out. For input that the encoder does not produce,
 * small helpers write single sections with CbfWriter and assembleContainer wraps them in a header
 * and table. Failure cases are rows of a table: failureOf turns the thrown error into a value that
 * is compared with the expected code and text.
 */
#include "core/codec/backup_container.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/codec/backup_test_support.h"
#include "core/util/encoding.h"

namespace obx::core::codec {
namespace {

using namespace backup_testing;
using util::hexEncode;

// A live attachment; a test that needs a deleted one sets deletedAt afterwards. The two times lie
// 5000 and 1000 below kT0, so swapped created and updated times would show in a round trip.
ReplicaAttachment attachment(int n, std::uint32_t chunkCount) {
  ReplicaAttachment a;
  a.id = uuidN(n);
  a.assetItemId = uuidN(1);
  a.fileName = "scan " + std::to_string(n) + ".pdf";
  a.mimeType = "application/pdf";
  a.sizeBytes = 1234;
  a.cekWrapCiphertext = "Y2Vr";
  a.cekWrapIv = "aXY=";
  a.chunkSize = 65536;
  a.chunkCount = chunkCount;
  a.plaintextSha256 = std::string(64, 'a');
  a.fieldTypeId = "document_scan";
  a.createdAt = kT0 - 5000;
  a.updatedAt = kT0 - 1000;
  return a;
}

TEST(BackupContainer, ABatchWithOnlySectionTenIsHeaderEntryAndSection) {
  ReplicaBatch b;
  b.snapshotKind = SnapshotKind::Delta;
  b.sinceWatermark = 100;
  b.watermark = 200;
  // The 999 milliseconds have no place in the header, which keeps whole seconds: 1765972809999 is
  // written as 1765972809 (69429b49 in hex) and decodes to 1765972809000.
  b.exportedAt = std::int64_t{1765972809} * 1000 + 999;
  const Bytes container = encodeBackupContainer(b);
  ASSERT_EQ(container.size(), 29u + 10u + 30u);
  // In order: magic, version 3, flags 0, kind 1 for a delta, the watermarks 100 and 200 as
  // big-endian 64-bit numbers, the seconds, a count of one section, then the entry with id 10,
  // flags 0, offset 0 and length 0x1e, which is 30.
  EXPECT_EQ(hexEncode(ByteView(container).first(39)),
            "4f425842"
            "03"
            "00"
            "01"
            "0000000000000064"
            "00000000000000c8"
            "69429b49"
            "0001"
            "0a" "00" "00000000" "0000001e");
  EXPECT_EQ(Bytes(container.begin() + 39, container.end()), emptyDeltaSection());
  const DecodedBackupContainer d = decodeBackupContainer(container);
  EXPECT_EQ(d.exportedAt, std::int64_t{1765972809} * 1000);
  EXPECT_EQ(d.sections, (std::vector<BackupSectionEntry>{{10, 0, 0, 30}}));
  EXPECT_TRUE(d.batch.items.empty());
}

TEST(BackupContainer, BatchWithMetaItemsAndAttachmentsRoundTrips) {
  ReplicaBatch batch = sampleBatch();
  const ReplicaAttachment two = attachment(80, 2);
  const ReplicaAttachment one = attachment(81, 1);
  ReplicaAttachment gone = attachment(82, 1);
  gone.deletedAt = kT0 - 10;
  batch.attachments = {two, one, gone};
  // A frame may be stored under its chunk id or, for a single chunk, under the bare id. Both come
  // back under chunk ids, so the 30 bytes of the one-chunk attachment change their key in the
  // round trip.
  const AttachmentBlobMap blobs = {{attachmentChunkBlobId(two.id, 0), Bytes(50, 1)},
                                   {attachmentChunkBlobId(two.id, 1), Bytes(20, 2)},
                                   {one.id, Bytes(30, 3)},  // a single chunk under the bare id
                                   {gone.id, Bytes(10, 4)}};
  BackupEncodeOptions options;
  options.embedAttachmentBlobs = true;
  options.attachmentBlobs = &blobs;
  const Bytes container = encodeBackupContainer(batch, options);
  const DecodedBackupContainer d = decodeBackupContainer(container);

  std::vector<std::uint8_t> ids;
  for (const auto& s : d.sections) ids.push_back(s.sectionId);
  EXPECT_EQ(ids, (std::vector<std::uint8_t>{1, 2, 3, 4, 10}));
  EXPECT_EQ(d.snapshotKind, SnapshotKind::Delta);
  EXPECT_EQ(d.watermark, batch.watermark);

  ReplicaBatch expected = batch;
  expected.attachments = {two, one};  // the deleted one travels as a tombstone
  expected.attachmentTombstones = {{gone.id, *gone.deletedAt}};
  expected.attachmentInlineBlobs = {{attachmentChunkBlobId(two.id, 0), Bytes(50, 1)},
                                    {attachmentChunkBlobId(two.id, 1), Bytes(20, 2)},
                                    {attachmentChunkBlobId(one.id, 0), Bytes(30, 3)}};
  EXPECT_EQ(d.batch.metaSectionRows, expected.metaSectionRows);
  EXPECT_EQ(d.batch.items, expected.items);  // the trashed item keeps trashedAt, the deleted one is in section 10 only
  EXPECT_EQ(d.batch.attachments, expected.attachments);
  EXPECT_EQ(d.batch.attachmentInlineBlobs, expected.attachmentInlineBlobs);
  EXPECT_EQ(d.batch, expected);
}

// One attachment has chunk 0 but an empty chunk 1, the other has only chunk 1. The first keeps its
// chunkCount of 2 with a single frame, so a reader must expect fewer frames than chunks; the
// second loses even the five bytes it has.
TEST(BackupContainer, AttachmentChunksWithoutFrames) {
  ReplicaBatch batch;
  const ReplicaAttachment secondMissing = attachment(80, 2);
  const ReplicaAttachment firstMissing = attachment(81, 2);
  batch.attachments = {secondMissing, firstMissing};
  const AttachmentBlobMap blobs = {{attachmentChunkBlobId(secondMissing.id, 0), Bytes(5, 1)},
                                   {attachmentChunkBlobId(secondMissing.id, 1), Bytes()},  // empty: no frame
                                   {attachmentChunkBlobId(firstMissing.id, 1), Bytes(5, 2)}};
  BackupEncodeOptions options;
  options.embedAttachmentBlobs = true;
  options.attachmentBlobs = &blobs;
  const DecodedBackupContainer d = decodeBackupContainer(encodeBackupContainer(batch, options));
  // One index entry for the first; the second, whose chunk 0 has no frame, is left out rather than
  // written as an index no reader accepts.
  EXPECT_EQ(d.batch.attachments, (std::vector<ReplicaAttachment>{secondMissing}));
  EXPECT_EQ(d.batch.attachmentInlineBlobs,
            (AttachmentBlobMap{{attachmentChunkBlobId(secondMissing.id, 0), Bytes(5, 1)}}));

  // No frame at all: neither section 3 nor 4.
  options.attachmentBlobs = nullptr;
  // Embedding is still switched on here, so a null map has to count as having no frames, and only
  // section 10 is left.
  EXPECT_EQ(decodeBackupContainer(encodeBackupContainer(batch, options)).sections.size(), 1u);
}

// A version 3 index of the given entries over a section 4 of `blobLength` bytes.
Bytes attachmentIndex(std::uint8_t version, const std::vector<std::pair<int, std::uint32_t>>& entries,
                      std::uint32_t blobLength, std::size_t extraBytes = 0) {
  CbfWriter w;
  w.pushU32(entries.size());
  w.pushU8(version);
  for (const auto& [n, chunk] : entries) {
    w.pushUuid(uuidToBytes(uuidN(n)));
    w.pushU32(chunk);
    // The metadata stands only in an entry for chunk 0. A list that starts at chunk 1 therefore
    // has none, which is how the missing-metadata case is made.
    if (chunk == 0) {
      w.pushUuid(uuidToBytes(uuidN(1)));
      w.pushUtf8WithU16Len("f.txt");
      w.pushU8(6);
      w.pushU32(3);
      for (int i = 0; i < 3; ++i) w.pushUtf8WithU16Len("");
      w.pushU32(3);
      w.pushU32(1);
      w.pushUtf8WithU16Len("00");
      w.pushU8(0);
      w.pushU32(1);
      w.pushU32(2);
    }
    // Every entry points at offset 0 with the full blobLength. A blobLength of 5 over a section 4
    // of 4 bytes gives the out-of-range case.
    w.pushU32(0);
    w.pushU32(blobLength);
  }
  w.pushBytes(Bytes(extraBytes, 0));
  return w.take();
}

// An items section: the record count, then each record behind its own 32-bit length. The
// extraBytes go after the last record, outside every length, so input remains once the count is
// used up.
Bytes itemRecords(const std::vector<Bytes>& records, std::size_t extraBytes = 0) {
  CbfWriter w;
  w.pushU32(records.size());
  for (const auto& r : records) w.pushLengthPrefixedBytesU32(r);
  w.pushBytes(Bytes(extraBytes, 0));
  return w.take();
}

// One item record. Its extraBytes fall inside the length that itemRecords writes, which gives a
// different error from bytes after the last record. Category 0 stands for a missing category, and
// 5 is read as note.
Bytes itemRecord(std::uint8_t category, std::size_t extraBytes = 0) {
  CbfWriter w;
  w.pushUuid(uuidToBytes(uuidN(5)));
  w.pushU8(category);
  w.pushUtf8WithU16Len("title");
  w.pushLengthPrefixedBytesU32(Bytes{1, 2, 3});
  w.pushBytes(Bytes(extraBytes, 0));
  return w.take();
}

// Key "pref", then one byte of the eight of its time.
Bytes truncatedMetaRow() {
  CbfWriter w;
  w.pushU8(4);
  w.pushBytes(asBytes("prefs"));
  return w.take();
}

// A meta section with one row: the key behind an 8-bit length, the time 7 in 64 bits, the payload
// behind a 32-bit length. No row count comes first, unlike in the items section.
Bytes metaRows(std::string_view key, std::string_view payload) {
  CbfWriter w;
  w.pushU8(key.size());
  w.pushBytes(asBytes(key));
  w.pushU64(7);
  w.pushLengthPrefixedBytesU32(asBytes(payload));
  return w.take();
}

// Each row expects the exact code and text. Rows that break another section still carry a valid
// section 10, since a missing or unsupported one would be reported first.
TEST(BackupContainer, ReadingFailures) {
  const Bytes ten = emptyDeltaSection();
  Bytes tenV4 = ten;
  // The first byte of section 10 is its version. The row that uses this puts a broken meta section
  // in front and still expects the version error, so the reader must check section 10 before it
  // decodes section 1.
  tenV4[0] = 4;
  // Source of the cut and altered inputs, 69 bytes long: 28 bytes stop one short of the header, 35
  // hold the header and 6 of the 10 bytes of the table entry, and dropping the last byte leaves 29
  // of the 30 bytes that the entry promises.
  const Bytes valid = assembleContainer({{10, ten}});
  const struct {
    const char* what;
    Bytes container;
    Failure expected;
  } kCases[] = {
      {"28 bytes", Bytes(valid.begin(), valid.begin() + 28), {kBackupInvalid, "", "Backup container too short."}},
      {"another magic", [&] { Bytes c = valid; c[3] = 'X'; return c; }(), {kBackupInvalid, "", "Unrecognized backup format."}},
      {"container version 2", assembleContainer({{10, ten}}, 2), {kBackupVersionUnsupported, "", "Unsupported backup version."}},
      {"container version 4", assembleContainer({{10, ten}}, 4), {kBackupVersionUnsupported, "", "Unsupported backup version."}},
      {"snapshot kind 2", assembleContainer({{10, ten}}, 3, 2), {kBackupInvalid, "", "Unsupported snapshot kind."}},
      {"a table past the end", Bytes(valid.begin(), valid.begin() + 35), {kBackupInvalid, "", "Unexpected end of payload blob."}},
      {"no section 10", assembleContainer({{7, Bytes{1}}}), {kBackupInvalid, "", "Missing replica batch section."}},
      {"section 10 of version 4, before a broken meta section", assembleContainer({{1, Bytes{9}}, {10, tenV4}}),
       {kReplicaBatchVersionUnsupported, "", "Unsupported replica batch section version."}},
      {"section 10 cut short by the end of the input", [&] { Bytes c = valid; c.pop_back(); return c; }(),
       {kBackupInvalid, "", "Unexpected end of payload blob."}},
      {"a repeated section id", assembleContainer({{10, ten}, {10, ten}}),
       {kBackupSectionRepeated, "", "Backup section 10 appears more than once."}},
      {"a repeated unknown section", assembleContainer({{7, Bytes{1}}, {10, ten}, {7, Bytes{2}}}),
       {kBackupSectionRepeated, "", "Backup section 7 appears more than once."}},
      {"a meta payload that is not an object", assembleContainer({{1, metaRows("prefs", "[1]")}, {10, ten}}),
       {kBackupInvalid, "", "Invalid meta section payload."}},
      {"a meta payload that is not JSON", assembleContainer({{1, metaRows("prefs", "{nope")}, {10, ten}}),
       {kBackupInvalid, "", "Invalid meta section payload."}},
      {"a meta row cut short", assembleContainer({{1, truncatedMetaRow()}, {10, ten}}),
       {kBackupInvalid, "", "Unexpected end of payload blob."}},
      {"an item record without category", assembleContainer({{2, itemRecords({itemRecord(0)})}, {10, ten}}),
       {kBackupInvalid, "", "Item record missing category."}},
      {"bytes after an item's slice", assembleContainer({{2, itemRecords({itemRecord(5, 1)})}, {10, ten}}),
       {kBackupInvalid, "", "Trailing bytes in item record."}},
      {"bytes after the last item record", assembleContainer({{2, itemRecords({itemRecord(5)}, 2)}, {10, ten}}),
       {kBackupInvalid, "", "Trailing bytes in items section."}},
      {"an index whose first entry is chunk 1", assembleContainer({{3, attachmentIndex(3, {{80, 1}}, 4)}, {4, Bytes(4)}, {10, ten}}),
       {kBackupInvalid, "", "Attachment frame missing chunk 0 metadata."}},
      {"a frame past section 4", assembleContainer({{3, attachmentIndex(3, {{80, 0}}, 5)}, {4, Bytes(4)}, {10, ten}}),
       {kBackupInvalid, "", "Attachment blob offset out of range."}},
      {"bytes after the last index entry", assembleContainer({{3, attachmentIndex(3, {{80, 0}}, 4, 1)}, {4, Bytes(4)}, {10, ten}}),
       {kBackupInvalid, "", "Trailing bytes in attachment index section."}},
      {"index version 4", assembleContainer({{3, attachmentIndex(4, {}, 0)}, {4, Bytes()}, {10, ten}}),
       {kBackupVersionUnsupported, "", "Unsupported attachment index version."}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failureOf([&] { decodeBackupContainer(c.container); }), c.expected);
  }
}

// Containers that the encoder does not write but the reader must accept. Where such input lacks a
// value, these checks fix what the reader puts in its place.
TEST(BackupContainer, ReadingWhatOlderAndOtherWritersLeave) {
  const Bytes ten = emptyDeltaSection();
  // An unknown section is ignored.
  EXPECT_EQ(decodeBackupContainer(assembleContainer({{7, Bytes{1, 2}}, {10, ten}})).sections.size(), 2u);

  // A version 2 index: one blob per attachment, under its bare id.
  CbfWriter v2;
  v2.pushU32(1);
  v2.pushU8(2);
  v2.pushUuid(uuidToBytes(uuidN(80)));
  // Built only to borrow from: skipping 4 bytes of count, 1 of version, 16 of id and 4 of chunk
  // index leaves the metadata, then offset 0 and length 3, which matches the three bytes of
  // section 4.
  const Bytes v3 = attachmentIndex(3, {{80, 0}}, 3);
  // The metadata record of the v3 entry sits after its id and chunk index.
  v2.pushBytes(ByteView(v3).subspan(4 + 1 + 16 + 4));
  const DecodedBackupContainer d =
      decodeBackupContainer(assembleContainer({{3, v2.take()}, {4, Bytes{7, 8, 9}}, {10, ten}}));
  ASSERT_EQ(d.batch.attachments.size(), 1u);
  EXPECT_EQ(d.batch.attachments[0].mimeType, "text/plain");
  // The entry holds the time as 1 second, which is 1000 in the batch's milliseconds.
  EXPECT_EQ(d.batch.attachments[0].createdAt, 1000);
  EXPECT_FALSE(d.batch.attachments[0].fieldTypeId.has_value());
  EXPECT_EQ(d.batch.attachmentInlineBlobs, (AttachmentBlobMap{{uuidN(80), Bytes{7, 8, 9}}}));

  // An item slice without a section-10 row: no IV or wrap, updated at the container's export time.
  const DecodedBackupContainer slices = decodeBackupContainer(assembleContainer({{2, itemRecords({itemRecord(5)})}, {10, ten}}));
  ASSERT_EQ(slices.batch.items.size(), 1u);
  EXPECT_EQ(slices.batch.items[0].category, "note");
  EXPECT_EQ(slices.batch.items[0].encryptedPayload, "AQID");
  EXPECT_EQ(slices.batch.items[0].updatedAt, std::int64_t{1765972809} * 1000);
  EXPECT_FALSE(slices.batch.items[0].archiveKnown);
}

// Keys and texts that do not fit their length fields are refused before anything is written.
TEST(BackupContainer, ValuesThatDoNotFitAreRefused) {
  // Each row changes a valid batch in one place. The lengths 256 and 65536 are one more than an
  // 8-bit and a 16-bit length field can hold, so the limits are tested at their edge.
  const struct {
    const char* what;
    std::function<void(ReplicaBatch&)> change;
    Failure expected;
  } kCases[] = {
      {"a meta key over 255 bytes", [](ReplicaBatch& b) { b.metaSectionRows[0].storeKey = std::string(256, 'k'); },
       {kBackupValueTooLong, "", "Meta section key too long."}},
      {"a meta payload that is not an object", [](ReplicaBatch& b) { b.metaSectionRows[0].payloadJson = "null"; },
       {kBackupInvalid, "", "Invalid meta section payload."}},
      {"an attachment file name over 65,535 bytes", [](ReplicaBatch& b) { b.attachments[0].fileName = std::string(65536, 'f'); },
       {kBackupValueTooLong, "", "Attachment field too long."}},
      {"a content-key wrap over 65,535 bytes", [](ReplicaBatch& b) { b.attachments[0].cekWrapCiphertext = std::string(65536, 'w'); },
       {kBackupValueTooLong, "", "Attachment field too long."}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ReplicaBatch b = sampleBatch();
    // The attachment has a frame so that section 3 is written at all; without one, its file name
    // and wrap would not reach the index whose limits are tested.
    b.attachments = {attachment(80, 1)};
    const AttachmentBlobMap blobs = {{uuidN(80), Bytes(3, 1)}};
    BackupEncodeOptions options;
    options.embedAttachmentBlobs = true;
    options.attachmentBlobs = &blobs;
    c.change(b);
    EXPECT_EQ(failureOf([&] { encodeBackupContainer(b, options); }), c.expected);
  }
  ReplicaBatch b = sampleBatch();
  // The allowed side of the limit: the prefix has 17 characters, and 17 + 238 = 255 is the largest
  // length one byte can hold.
  b.metaSectionRows[0].storeKey = "feed.content_key." + std::string(238, 'k');  // 255 bytes
  EXPECT_EQ(decodeBackupContainer(encodeBackupContainer(b)).batch.metaSectionRows[0].storeKey.size(), 255u);
}

}  // namespace
}  // namespace obx::core::codec
