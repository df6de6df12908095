/*
 * Pins the byte format of a replica batch section from both sides. Most tests encode a batch,
 * decode the bytes and compare the fields that came back; others patch encoded bytes or build
 * blocks by hand to reach input the encoder does not write. Hand-built blocks go through
 * `withBlocks`, which appends them to the empty delta section, so that section's fixed 30 bytes
 * underlie several tests. Refusals are caught with `failureOf` and compared by message, and in
 * most places by code too.
 */
#include "core/codec/replica_batch.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/codec/backup_test_support.h"
#include "core/util/encoding.h"

namespace obx::core::codec {
namespace {

using namespace backup_testing;
using util::hexEncode;

// The section of `b` without its meta rows: what a decoded section gives back.
ReplicaBatch withoutMeta(ReplicaBatch b) {
  b.metaSectionRows.clear();
  return b;
}

TEST(ReplicaBatchSection, EmptyDeltaIsThirtyBytes) {
  const Bytes section = emptyDeltaSection();
  // version, kind, since, watermark, exportedAt seconds, item count, tombstone count; no block.
  EXPECT_EQ(hexEncode(section),
            "03"
            "01"
            "0000000000000064"
            "00000000000000c8"
            "69429b49"
            "00000000"
            "00000000");
  // 1 + 1 + 8 + 8 + 4 + 4 + 4 bytes. The item count and the tombstone count are the last two
  // fields, which is what MissingCategoryFailsBothWays builds its byte offset on.
  ASSERT_EQ(section.size(), 30u);
  const ReplicaBatch back = decodeReplicaBatchSection(section);
  EXPECT_TRUE(back.items.empty());
  EXPECT_TRUE(back.itemTombstones.empty());
  EXPECT_EQ(back.snapshotKind, SnapshotKind::Delta);
  // The section holds seconds and the batch milliseconds: 0x69429b49 is 1765972809, multiplied by
  // 1000 on the way back.
  EXPECT_EQ(back.exportedAt, std::int64_t{1765972809} * 1000);
}

TEST(ReplicaBatchSection, EveryKindRoundTrips) {
  const ReplicaBatch batch = sampleBatch();
  const ReplicaBatch back = decodeReplicaBatchSection(encodeReplicaBatchSection(batch));
  // Field by field first, for a readable failure; then the whole batch.
  EXPECT_EQ(back.items, batch.items);
  EXPECT_EQ(back.contacts, batch.contacts);
  EXPECT_EQ(back.inboxMessages, batch.inboxMessages);
  EXPECT_EQ(back.feeds, batch.feeds);
  EXPECT_EQ(back.contactProfileGrants, batch.contactProfileGrants);
  EXPECT_EQ(back.categoryTemplates, batch.categoryTemplates);
  EXPECT_EQ(back.templateDisplayPresets, batch.templateDisplayPresets);
  EXPECT_EQ(back.peerConnections, batch.peerConnections);
  EXPECT_EQ(back.peerConnectionTombstones, batch.peerConnectionTombstones);
  // The whole-batch comparison also covers lists not named above. The meta rows have to be cleared
  // from the expected side because the section does not carry them, so comparing with `batch`
  // itself would fail on any meta row.
  EXPECT_EQ(back, withoutMeta(batch));
  // The assertion must stop the test before the dereference below. Together with the last check it
  // shows that an optional that is set stays set and one that is absent stays absent.
  ASSERT_TRUE(back.contacts[0].notesIv.has_value());
  EXPECT_EQ(*back.contacts[0].notesIv, "");
  EXPECT_FALSE(back.contacts[0].remoteKeyDid.has_value());
}

// A template's field list is a JSON document that may outgrow a 16-bit length; it travels whole.
TEST(ReplicaBatchSection, ALongTemplateFieldListTravelsWhole) {
  ReplicaBatch b;
  ReplicaCategoryTemplate templ = sampleBatch().categoryTemplates[0];
  // 70,002 bytes with the brackets. A 16-bit length would keep only 70,002 - 65,536 = 4,466 of
  // them, so a narrowed length field shows up here as a mismatch.
  templ.fieldsJson = "[" + std::string(70000, ' ') + "]";
  b.categoryTemplates = {templ};
  EXPECT_EQ(decodeReplicaBatchSection(encodeReplicaBatchSection(b)).categoryTemplates, b.categoryTemplates);
}

TEST(ReplicaBatchSection, ExportTimeTravelsInWholeSeconds) {
  ReplicaBatch b;
  b.exportedAt = kT0 + 750;  // 12:00:00.750
  // The 750 ms are dropped, not rounded up to the next second. The comparison with `kT0` works
  // because `kT0` itself lies on a whole second.
  EXPECT_EQ(decodeReplicaBatchSection(encodeReplicaBatchSection(b)).exportedAt, kT0);
}

// Unknown strings are not an encoding error: each is written as code 0 and reads back as whatever
// its own table puts there. A change to the first entry of a table therefore changes what unknown
// values turn into, and the expectations below fix those entries.
TEST(ReplicaBatchSection, EnumerationsOutsideTheirTablesTakeCodeZero) {
  ReplicaBatch b;
  ReplicaInboxMessage m;
  m.id = uuidN(1);
  m.transportKind = "relay_feed";  // device-local kinds have no code
  m.status = "archived-by-mistake";
  b.inboxMessages = {m};
  ReplicaFeed f;
  f.feedId = uuidN(2);
  f.audienceMode.reset();
  f.role = "observer";
  // The copy keeps the unknown role, so the two feeds differ only in id and audience mode: one has
  // none, the other an unknown one.
  ReplicaFeed g = f;
  g.feedId = uuidN(3);
  g.audienceMode = "everyone";
  b.feeds = {f, g};
  ReplicaContact c;
  c.id = uuidN(4);
  c.trustState = "trusted";
  c.source = "carrier-pigeon";
  b.contacts = {c};
  ReplicaTagAssignment a{uuidN(5), "feed_entry", uuidN(6), 1, std::nullopt};
  b.tagAssignments = {a};

  const ReplicaBatch back = decodeReplicaBatchSection(encodeReplicaBatchSection(b));
  EXPECT_EQ(back.inboxMessages[0].transportKind, "qr_payload");
  EXPECT_EQ(back.inboxMessages[0].status, "pending");
  EXPECT_EQ(back.feeds[0].audienceMode, std::nullopt);
  // For the audience mode code 0 means absent, so an unknown mode and a missing one can no longer
  // be told apart after the trip.
  EXPECT_EQ(back.feeds[1].audienceMode, std::nullopt);
  EXPECT_EQ(back.feeds[0].role, "publisher");
  EXPECT_EQ(back.contacts[0].trustState, "unverified");
  EXPECT_EQ(back.contacts[0].source, "manual");
  EXPECT_EQ(back.tagAssignments[0].entityType, "asset_item");
}

// Tagged blocks appended to the empty delta section.
Bytes withBlocks(const std::vector<std::pair<std::uint8_t, Bytes>>& blocks) {
  CbfWriter w;
  // Both counts in this section are zero, so the tagged blocks start directly after its 30 bytes.
  // Each block is an id byte, a 32-bit payload length and the payload. Order and repeated ids are
  // kept as given, which the cases on repetition depend on.
  w.pushBytes(emptyDeltaSection());
  for (const auto& [id, payload] : blocks) {
    w.pushU8(id);
    w.pushLengthPrefixedBytesU32(payload);
  }
  return w.take();
}

// A count followed by 24-byte records, each a 16-byte id and a 64-bit time. Ids run up from
// `firstId` and times from 1000, so (2, 4) gives ids 4 and 5 at times 1000 and 1001 in 4 + 48 = 52
// bytes. The extra bytes are zeros after the last record and are not reflected in the count.
Bytes tombstoneList(std::uint32_t count, int firstId, std::size_t extraBytes = 0) {
  CbfWriter w;
  w.pushU32(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    w.pushUuid(uuidToBytes(uuidN(firstId + static_cast<int>(i))));
    w.pushU64(1000 + i);
  }
  w.pushBytes(Bytes(extraBytes, 0));
  return w.take();
}

TEST(ReplicaBatchSection, TaggedBlocks) {
  // One record with two ids and a type byte between them: 4 + 16 + 1 + 16 + 8 = 45 bytes. Its
  // layout differs from the plain id-and-time list, so `tombstoneList` cannot build it.
  const Bytes tagAssignmentTombstone = [] {
    CbfWriter w;
    w.pushU32(1);
    w.pushUuid(uuidToBytes(uuidN(1)));
    w.pushU8(0);
    w.pushUuid(uuidToBytes(uuidN(2)));
    w.pushU64(5);
    return w.take();
  }();
  Bytes withExtraByte = tagAssignmentTombstone;
  // `withBlocks` takes the block length from the payload, so the length covers this byte as well.
  // The block is intact at 46 bytes and only the record list inside it ends early.
  withExtraByte.push_back(0);
  // A case either reads, and then `check` looks at the result, or fails with `error`. Failing
  // cases leave `check` empty, and calling an empty `std::function` throws, so a new case without
  // an error text needs a check.
  const struct {
    const char* what;
    Bytes section;
    std::string error;  // "" when the section reads
    std::function<void(const ReplicaBatch&)> check;
  } kCases[] = {
      {"an unknown block is skipped by its length", withBlocks({{40, Bytes{1, 2, 3}}, {2, tombstoneList(1, 9)}}), "",
       [](const ReplicaBatch& b) {
         // A fatal assertion returns only from this lambda, which is enough to protect the element
         // access below it.
         ASSERT_EQ(b.contactTombstones.size(), 1u);
         EXPECT_EQ(b.contactTombstones[0].id, uuidN(9));
       }},
      {"a repeated block replaces the earlier list", withBlocks({{2, tombstoneList(2, 1)}, {2, tombstoneList(1, 7)}}), "",
       [](const ReplicaBatch& b) { EXPECT_EQ(b.contactTombstones, (std::vector<ReplicaTombstone>{{uuidN(7), 1000}})); }},
      {"bytes after a plain tombstone list are not examined", withBlocks({{8, tombstoneList(1, 3, 5)}}), "",
       [](const ReplicaBatch& b) { EXPECT_EQ(b.inboxTombstones.size(), 1u); }},
      {"a record list ends with its last record", withBlocks({{6, tagAssignmentTombstone}}), "",
       [](const ReplicaBatch& b) { EXPECT_EQ(b.tagAssignmentTombstones.size(), 1u); }},
      {"a record list with one extra byte", withBlocks({{6, withExtraByte}}), "Trailing bytes in replica batch chunk.", {}},
      {"a block longer than the section", [] {
         Bytes s = withBlocks({{2, tombstoneList(1, 1)}});
         // The length prefix still announces 4 + 24 = 28 payload bytes while 27 are left, so the
         // block runs past the end of the section.
         s.pop_back();
         return s;
       }(),
       "Unexpected end of payload blob.", {}},
      {"attachment tombstones", withBlocks({{23, tombstoneList(2, 4)}}), "",
       [](const ReplicaBatch& b) { EXPECT_EQ(b.attachmentTombstones.size(), 2u); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.error.empty()) {
      c.check(decodeReplicaBatchSection(c.section));
    } else {
      const Failure f = failureOf([&] { decodeReplicaBatchSection(c.section); });
      EXPECT_EQ(f.message, c.error);
      EXPECT_EQ(f.code, kBackupInvalid);
    }
  }
}

TEST(ReplicaBatchSection, ArchiveStateTravelsWithItems) {
  ReplicaBatch b = sampleBatch();
  // An item archived at T, one not archived: both say so after the trip.
  b.items[0].archivedAt = kT0 + 3;
  // An absent time has two meanings, and `archiveKnown` separates them: with the flag set the item
  // is known not to be archived, without it nothing is known.
  b.items[1].archivedAt.reset();
  const ReplicaBatch back = decodeReplicaBatchSection(encodeReplicaBatchSection(b));
  EXPECT_TRUE(back.items[0].archiveKnown);
  EXPECT_EQ(back.items[0].archivedAt, kT0 + 3);
  EXPECT_TRUE(back.items[1].archiveKnown);
  EXPECT_FALSE(back.items[1].archivedAt.has_value());

  // A batch of a build that did not carry archive state says nothing about it.
  for (auto& item : b.items) item.archiveKnown = false;
  // The first item still holds an archive time here. With the flag cleared that time does not
  // survive the trip, so a reader cannot mistake it for known state.
  const Bytes without = encodeReplicaBatchSection(b);
  for (const auto& item : decodeReplicaBatchSection(without).items) {
    EXPECT_FALSE(item.archiveKnown);
    EXPECT_FALSE(item.archivedAt.has_value());
  }

  // An archive entry must name an item of the batch.
  CbfWriter entry;
  entry.pushU32(1);
  entry.pushUuid(uuidToBytes(uuidN(999)));
  entry.pushU8(1);
  entry.pushU64(5);
  // The entry is well formed, but the empty delta underneath has no items, so whatever id it names
  // is unknown.
  const Failure f = failureOf([&] { decodeReplicaBatchSection(withBlocks({{22, entry.take()}})); });
  EXPECT_EQ(f, (Failure{kBackupInvalid, "", "Archive state for an item the batch does not carry."}));
}

TEST(ReplicaBatchSection, DeletedAttachmentsTravelAsTombstonesOncePerId) {
  ReplicaBatch b;
  // Id 1 is deleted in two places, at 50 in this list and at 60 as an attachment with `deletedAt`.
  // One tombstone with 60 comes back, while id 2, named only here, keeps its 70.
  b.attachmentTombstones = {{uuidN(1), 50}, {uuidN(2), 70}};
  ReplicaAttachment later;
  later.id = uuidN(1);
  later.deletedAt = 60;
  ReplicaAttachment live;
  live.id = uuidN(3);
  b.attachments = {later, live};
  const ReplicaBatch back = decodeReplicaBatchSection(encodeReplicaBatchSection(b));
  EXPECT_EQ(back.attachmentTombstones, (std::vector<ReplicaTombstone>{{uuidN(1), 60}, {uuidN(2), 70}}));
  EXPECT_TRUE(back.attachments.empty());  // live attachments travel in the attachment index only
}

// The versions on either side of the written 3 are refused, so neither an older nor a newer
// section is read on a guess.
TEST(ReplicaBatchSection, VersionAndKindAreCheckedFirst) {
  const struct {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
    Failure expected;
  } kCases[] = {
      {"version 2", 0, 2, {kReplicaBatchVersionUnsupported, "", "Unsupported replica batch section version."}},
      {"version 4", 0, 4, {kReplicaBatchVersionUnsupported, "", "Unsupported replica batch section version."}},
      {"snapshot kind 2", 1, 2, {kBackupInvalid, "", "Unsupported snapshot kind."}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A section broken further on still fails on its first bytes.
    Bytes section = encodeReplicaBatchSection(sampleBatch());
    section[c.offset] = c.value;
    // The first item starts at byte 26, so 40 bytes end inside its 16-byte id. Had the decoder
    // gone on to the items before checking version and kind, it would report truncation instead.
    section.resize(40);
    EXPECT_EQ(failureOf([&] { decodeReplicaBatchSection(section); }), c.expected);
  }
  // With no bytes at all there is no version to judge, so this is a truncation and not an
  // unsupported version.
  EXPECT_EQ(failureOf([&] { decodeReplicaBatchSection({}); }).message, "Unexpected end of payload blob.");
}

TEST(ReplicaBatchSection, MissingCategoryFailsBothWays) {
  ReplicaBatch b;
  ReplicaItem item;
  item.id = uuidN(1);
  b.items = {item};
  EXPECT_EQ(failureOf([&] { encodeReplicaBatchSection(b); }),
            (Failure{kBackupInvalid, "", "Sync item missing category."}));
  // Written by a writer that did not check: category code 0.
  b.items[0].category = "note";
  Bytes section = encodeReplicaBatchSection(b);
  // Items begin before the 4-byte tombstone count is reached in the 30-byte layout, at 30 - 4 =
  // 26; the 16-byte id puts the category byte at 42.
  section[30 - 4 + 16] = 0;  // the category byte after the item count and id
  EXPECT_EQ(failureOf([&] { decodeReplicaBatchSection(section); }).message, "Sync item missing category.");
}

// A value that does not fit its field is refused before anything is written; none is cut to the
// low bits of its length.
TEST(ReplicaBatchSection, ValuesThatDoNotFitAreRefused) {
  // Each change spoils one value, and the message must name that field. Limits apply to the bytes
  // as written: 30,000 stray 0xff bytes become 90,000 once each is replaced by the three-byte
  // U+FFFD. The export time is 2^32 seconds, one more than its 32-bit field can hold.
  const struct {
    const char* what;
    std::function<void(ReplicaBatch&)> change;
    Failure expected;
  } kCases[] = {
      {"a title over 65,535 bytes", [](ReplicaBatch& b) { b.items[0].title = std::string(65536, 't'); },
       {kBackupValueTooLong, "", "Item title too long."}},
      {"ill-formed UTF-8 that grows past the limit when made well-formed",
       [](ReplicaBatch& b) { b.contacts[0].displayName = std::string(30000, '\xff'); },
       {kBackupValueTooLong, "", "Contact displayName too long."}},
      {"an optional text over the limit", [](ReplicaBatch& b) { b.inboxMessages[0].previewJson = std::string(70000, 'p'); },
       {kBackupValueTooLong, "", "Inbox previewJson too long."}},
      {"a custom category over 255 bytes", [](ReplicaBatch& b) { b.items[1].category = std::string(256, 'c'); },
       {kBackupValueTooLong, "", "Sync item category too long."}},
      {"a time before 1970", [](ReplicaBatch& b) { b.tags[0].updatedAt = -1; },
       {kBackupInvalid, "", "Tag updatedAt out of range."}},
      {"a time above 2^53 - 1", [](ReplicaBatch& b) { b.items[0].deletedAt = kMaxSafeInteger + 1; },
       {kBackupInvalid, "", "Item deletedAt out of range."}},
      {"an export time past 2106", [](ReplicaBatch& b) { b.exportedAt = std::int64_t{0x100000000} * 1000; },
       {kBackupInvalid, "", "exportedAt out of range."}},
      {"an id that is no UUID", [](ReplicaBatch& b) { b.itemLinks[0].targetItemId = "not-a-uuid"; },
       {kBackupInvalid, "", "Invalid UUID in Item link targetItemId."}},
      {"a payload that is no Base64", [](ReplicaBatch& b) { b.itemDrafts[0].encryptedPayload = "**"; },
       {kBackupInvalid, "", "Item draft encryptedPayload is not Base64."}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh batch for each case, because a bad value left over from an earlier one could be
    // reported first.
    ReplicaBatch b = sampleBatch();
    c.change(b);
    EXPECT_EQ(failureOf([&] { encodeReplicaBatchSection(b); }), c.expected);
  }
  // The largest values that fit are written whole.
  ReplicaBatch b = sampleBatch();
  // One byte below the refused sizes above: 65,535 and 255 are the largest lengths that 16 and 8
  // bits can hold, so an off-by-one in either limit fails here or in the table.
  b.items[0].title = std::string(65535, 't');
  b.items[1].category = std::string(255, 'c');
  const ReplicaBatch back = decodeReplicaBatchSection(encodeReplicaBatchSection(b));
  EXPECT_EQ(back.items[0].title.size(), 65535u);
  EXPECT_EQ(back.items[1].category.size(), 255u);
}

}  // namespace
}  // namespace obx::core::codec
