/*
 * Tests file naming, export and import between two devices, and the reminder rules. The fixture
 * tests write real files through a saver that takes the place of the save dialog, then read them
 * back for import and look at the devices' databases and metadata. The reminder tests need no
 * vault: they pass in metadata and a fixed time, and a recording notifier shows what was asked of
 * the host. Tests that depend on local time set the TZ variable for the whole process and put it
 * back or clear it afterwards.
 */
#include "core/sync/backups.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "core/assets/attachments.h"
#include "core/sync/replica_sync_test_support.h"
#include "core/util/error.h"

namespace obx::core::sync {
namespace {

using nlohmann::json;
using testing_support::Device;
using testing_support::TwoDevices;

// Gives an empty string when the command cannot be started, so callers should check the output's
// length before comparing it.
std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(BackupNamesTest, SlugsAndFileNames) {
  struct Case {
    std::string name;
    std::string slug;
  };
  // In "Ümlaut Café" the bytes of "Ü" are separators before anything has been kept, so they leave
  // no "-", and those of "é" come at the end, where the pending "-" is never written.
  const std::vector<Case> cases = {
      {" My Vault!! 2024 ", "my-vault-2024"},
      {"!!!", "vault"},
      {"", "vault"},
      {"Ümlaut Café", "mlaut-caf"},
      {std::string(47, 'a') + " b" + std::string(10, 'c'), std::string(47, 'a')},  // cut at 48, "-" dropped
      {"--Home--", "home"},
  };
  for (const auto& c : cases) EXPECT_EQ(vaultNameToSlug(c.name), c.slug) << c.name;

  codec::ReplicaBatch batch;
  batch.exportedAt = 1700000000123;
  // The batch has no identity row yet, so the name passed in is used, and a default batch counts
  // as a full one.
  EXPECT_EQ(backupFilenameForBatch(batch, " My Vault!! 2024 "), "obx-my-vault-2024-full-1700000000123.obxbackup");
  EXPECT_EQ(backupFilenameForBatch(batch, ""), "obx-vault-full-1700000000123.obxbackup");
  batch.snapshotKind = codec::SnapshotKind::Delta;
  // With an identity row present, its display name wins over the "Vault" passed in below.
  batch.metaSectionRows.push_back({"identity", 1, R"({"displayName":"Batch Name"})"});
  EXPECT_EQ(backupFilenameForBatch(batch, "Vault"), "obx-batch-name-delta-1700000000123.obxbackup");
  // Twelve characters is the longest digest returned whole; the thirteenth starts the shortening.
  EXPECT_EQ(shortFingerprint("0123456789ab"), "0123456789ab");
  EXPECT_EQ(shortFingerprint("0123456789abc"), "0123\u20269abc");
}

// Record ids as the container requires them (UUIDs).
const std::string kItem1 = "00000000-0000-4000-8000-000000000001";
const std::string kItem2 = "00000000-0000-4000-8000-000000000002";
const std::string kLocalEdit = "00000000-0000-4000-8000-00000000000e";
const std::string kFromB = "00000000-0000-4000-8000-00000000000b";

// Devices A and B hold the same vault with separate databases and clocks, so a file exported on
// one can be imported on the other.
struct Backups : TwoDevices {
  // Saves into a file of the test's folder, as the save dialog would.
  struct Saver {
    // The file of the last successful save, which bytes() reads back; a cancelled save leaves it
    // as it was.
    std::filesystem::path path;
    int calls = 0;
    bool cancel = false;
    // The returned function captures `this`, so the Saver must stay in place for as long as the
    // function is used.
    BackupSaver fn() {
      return [this](const std::string& name, const Bytes& bytes) {
        ++calls;
        // Returns before anything is written, as when the user closes the dialog.
        if (cancel) return BackupSaveOutcome{BackupSaveOutcome::Kind::Cancelled, std::nullopt};
        // The name comes from the export, so two exports with the same name, kind and time would
        // overwrite each other here.
        path = std::filesystem::path(::testing::TempDir()) / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return BackupSaveOutcome{BackupSaveOutcome::Kind::Saved, path.string()};
      };
    }
    Bytes bytes() const {
      std::ifstream in(path, std::ios::binary);
      return Bytes(std::istreambuf_iterator<char>(in), {});
    }
  };

  // Only the address is stored, so the log must outlive each export that uses these services.
  void withActivity(Device& d, events::SecurityActivityLog& log) { d.services.activity = &log; }

  // One record with an attachment of two chunks.
  void putAttachment(Device& d, const std::string& itemId, const Bytes& first, const Bytes& second) {
    assets::AssetAttachment row;
    row.id = "00000000-0000-4000-8000-0000000000aa";
    row.assetItemId = itemId;
    row.fileName = "a.bin";
    row.mimeType = "application/octet-stream";
    row.sizeBytes = 2;
    row.blobIv = "";
    row.cekWrapCiphertext = "c";
    row.cekWrapIv = "i";
    // The sizes agree with one another: 2 bytes in chunks of 1 byte make 2 chunks, the number
    // stored below.
    row.chunkSize = 1;
    row.chunkCount = 2;
    row.plaintextSha256 = "00";
    row.createdAt = d.now;
    row.updatedAt = d.now;
    assets::storeAttachmentWithChunks(d.session(), d.blobs, d.vaultId, row, {first, second});
  }

  // Returns the field as JSON text: a string comes with its quotes, a number without, and a
  // missing field as "null". The vault's metadata must exist.
  std::string record(Device& d, const char* field) { return d.meta.getVaultMeta(d.vaultId)->value(field, json()).dump(); }
};

// Follows one file all the way: what the export reports and records, what lies on disk, and what B
// holds after the import.
TEST_F(Backups, FullExportRestoresItemsAndAttachmentBytesOnAnotherDevice) {
  events::SecurityActivityLog log{[this](const std::string& id) { return a.data.client.openVaultDb(id); },
                                  [] { return std::nullopt; }, a.writer};
  withActivity(a, log);
  // Set before the export because the file name is built from it; the stray spaces and "!!" check
  // that the slug is applied on this path too.
  a.meta.updateVaultMeta(vaultId, {{"displayName", " My Vault!! 2024 "}});
  a.putItem(kItem1, 100);
  a.putItem(kItem2, 200);
  putAttachment(a, kItem1, Bytes{0xde, 0xad}, Bytes{0xbe, 0xef});
  Saver saver;
  std::vector<std::string> phases;
  // The context holds a reference to the services and lives only until the call returns, which is
  // long enough because the export is synchronous.
  const auto result = exportVaultBackup({a.services}, vaultId, codec::SnapshotKind::Full, saver.fn(),
                                        [&](const BackupProgress& p) {
                                          phases.push_back(p.phase + ":" + std::to_string(p.done) + "/" +
                                                           std::to_string(p.total));
                                        });
  ASSERT_EQ(result["status"], "success") << result.dump();
  EXPECT_EQ(result["fileName"], "obx-my-vault-2024-full-" + std::to_string(a.now) + ".obxbackup");
  // The first entry is sent before the batch exists, hence 0/0; the others arrive once the two
  // items and the one attachment are known.
  EXPECT_EQ(phases, (std::vector<std::string>{"items:0/0", "items:2/2", "attachments:1/1"}));
  EXPECT_EQ(result["items"], 2);
  EXPECT_EQ(result["attachments"], 1);
  // The recorded digest is the one sha256sum computes over the saved file.
  const std::string sum = commandOutput("sha256sum '" + saver.path.string() + "'").substr(0, 64);
  // sha256sum prints 64 hex digits before the file name. If the tool is not there the output is
  // too short, and the test stops here with a clear cause instead of failing on the comparison.
  ASSERT_EQ(sum.size(), 64u);
  // The quotes are there because record() returns JSON text; the result's checksum below is
  // compared as a plain string.
  EXPECT_EQ(record(a, "lastBackupSha256Hex"), "\"" + sum + "\"");
  EXPECT_EQ(result["checksum"], sum);
  EXPECT_EQ(record(a, "lastBackupItemCount"), "2");
  EXPECT_EQ(a.sqlite("SELECT count(*) FROM vault_security_activity_log WHERE event_type = 'backup_export_completed';"),
            "1\n");

  // B holds the same vault (linked, nothing else yet) and restores it from the file.
  const auto imported = importBackupFileIntoVault(b.services, vaultId, saver.bytes(), "x.obxbackup");
  EXPECT_EQ(imported, (json{{"ok", true}, {"fileName", "x.obxbackup"}}));
  // The items arrive with the update times they had on A, not with the time of the import.
  EXPECT_EQ(b.sqlite("SELECT id, uat FROM asset_items ORDER BY id;"), kItem1 + "|100\n" + kItem2 + "|200\n");
  // The row is filled in only with the id and chunk count, and the comparison checks both the
  // bytes and the order of the chunks.
  assets::AssetAttachment att;
  att.id = "00000000-0000-4000-8000-0000000000aa";
  att.chunkCount = 2;
  EXPECT_EQ(assets::readAttachmentChunks(b.blobs, vaultId, att), (std::vector<Bytes>{{0xde, 0xad}, {0xbe, 0xef}}));
}

// Walks through the export states in order: never exported, cancelled, exported, unchanged,
// changed. Each step relies on the record that the one before left behind.
TEST_F(Backups, DeltaRefusalsAndCancelledSave) {
  events::SecurityActivityLog log{[this](const std::string& id) { return a.data.client.openVaultDb(id); },
                                  [] { return std::nullopt; }, a.writer};
  withActivity(a, log);
  a.putItem(kItem1, 100);
  Saver saver;
  // No export has been recorded, so there is no watermark. The export answers with a message key,
  // while building the batch directly throws.
  auto delta = exportVaultBackup({a.services}, vaultId, codec::SnapshotKind::Delta, saver.fn());
  EXPECT_EQ(delta["messageKey"], "settings.backup.deltaRequiresFull");
  EXPECT_THROW(buildVaultBackup(a.services, vaultId, codec::SnapshotKind::Delta), Error);

  saver.cancel = true;
  // A cancelled save is logged in the activity log but must not write an export record, or the
  // next delta would start after changes that no file holds.
  EXPECT_EQ(exportVaultBackup({a.services}, vaultId, codec::SnapshotKind::Full, saver.fn())["status"], "cancelled");
  EXPECT_EQ(a.sqlite("SELECT count(*) FROM vault_security_activity_log WHERE event_type = 'backup_export_cancelled';"),
            "1\n");
  EXPECT_EQ(record(a, "lastBackupExportAt"), "null");  // the record is left as it was

  saver.cancel = false;
  ASSERT_EQ(exportVaultBackup({a.services}, vaultId, codec::SnapshotKind::Full, saver.fn())["status"], "success");
  // Moves the clock past the full export, so the item added below is newer than the stored
  // watermark.
  a.now += 1000;
  // The watermark exists now, so this gets past the first refusal and fails on the second, since
  // nothing was edited after the full export.
  delta = exportVaultBackup({a.services}, vaultId, codec::SnapshotKind::Delta, saver.fn());
  EXPECT_EQ(delta["messageKey"], "settings.backup.deltaNoChanges");
  a.putItem(kItem2, a.now);
  delta = exportVaultBackup({a.services}, vaultId, codec::SnapshotKind::Delta, saver.fn());
  ASSERT_EQ(delta["status"], "success");
  // Only the new item is counted; the first one, dated 100, is older than the watermark and stays
  // out.
  EXPECT_EQ(delta["items"], 1);
}

// An import must not move where the next delta starts: an edit made here after the last export,
// but older than the imported batch, still reaches the next delta.
TEST_F(Backups, ImportLeavesTheExportWatermarkSoLocalEditsReachTheNextDelta) {
  // The timeline is the point of the test: A exports at t and edits at t + 100, B edits at t + 200
  // and exports at t + 300. If the import raised A's watermark to B's, the edit at t + 100 would
  // fall before it and be left out of the next delta.
  const std::int64_t t = a.now;
  a.putItem(kItem1, t - 10);
  Saver saver;
  ASSERT_EQ(exportVaultBackup({a.services}, vaultId, codec::SnapshotKind::Full, saver.fn())["status"], "success");
  const std::string watermark = record(a, "lastReplicaExportWatermark");
  // The watermark is the time of the export, t, and not the item's own time of t - 10.
  EXPECT_EQ(watermark, std::to_string(t));
  a.now = t + 100;
  a.putItem(kLocalEdit, t + 100);  // after A's export
  b.now = t + 300;
  b.putItem(kFromB, t + 200);  // B's backup is newer than A's edit
  Saver fromB;
  ASSERT_EQ(exportVaultBackup({b.services}, vaultId, codec::SnapshotKind::Full, fromB.fn())["status"], "success");
  ASSERT_EQ(importBackupFileIntoVault(a.services, vaultId, fromB.bytes(), "b.obxbackup")["ok"], true);
  EXPECT_EQ(record(a, "lastReplicaExportWatermark"), watermark);
  // Builds the batch without saving it, which makes its items readable and leaves the export
  // record alone.
  const auto delta = buildVaultBackup(a.services, vaultId, codec::SnapshotKind::Delta);
  std::vector<std::string> ids;
  for (const auto& item : delta.items) ids.push_back(item.id);
  // The order of items in a batch is not what is tested, so the ids are sorted before the
  // comparison.
  std::sort(ids.begin(), ids.end());
  // kItem1 is missing because it is older than the watermark. B's item is included although it
  // came from a file, as its time of t + 200 lies after the watermark.
  EXPECT_EQ(ids, (std::vector<std::string>{kFromB, kLocalEdit}));
}

// Each kind of refusal must reach its own message key and leave the target vault empty.
TEST_F(Backups, ImportRefusalsMapToTheirTexts) {
  Saver saver;
  a.putItem(kItem1, 100);
  ASSERT_EQ(exportVaultBackup({a.services}, vaultId, codec::SnapshotKind::Full, saver.fn())["status"], "success");
  // One valid file from A; the damaged variants below are copies of it, so each differs from a
  // good file in a single way.
  const Bytes good = saver.bytes();

  // Another vault on B's side.
  const auto otherIdentity = keys::generateRandomVaultKeyDid();
  // The id is derived from the new key, so this device is consistent in itself and the refusal can
  // come only from the file belonging to another vault.
  Device other{otherIdentity, vaults::deriveVaultIdFromKeyDid(otherIdentity.keyDid)};
  // The database is there but the vault's identity is not (never linked).
  Device unlinked{identity, vaultId};
  // The device no longer counts as enrolled. The file used with it is valid, which shows that
  // enrolment is checked first.
  unlinked.sqlite("DELETE FROM vault_meta WHERE store_key = 'identity';");

  Bytes truncated(good.begin(), good.begin() + 40);
  Bytes tampered = good;
  // Flips one bit in the middle of the file. The expected key is the general data failure and not
  // the format one, since the file still has the shape of a backup.
  tampered[tampered.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    Device* target;
    Bytes bytes;
    std::string messageKey;
  };
  const std::vector<Case> cases = {
      {"another vault's backup", &other, good, "settings.backup.importKeyDidMismatch"},
      {"no identity here", &unlinked, good, "settings.backup.importNotEnrolled"},
      {"not a backup", &b, Bytes{'h', 'e', 'l', 'l', 'o'}, "settings.backup.importInvalidFormat"},
      {"cut short", &b, truncated, "settings.backup.importInvalidFormat"},
      {"one bit changed", &b, tampered, "settings.backup.importDataFailed"},
  };
  // Three cases share device B, so a partial import in one would also show in the item count of
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = importBackupFileIntoVault(c.target->services, c.target->vaultId, c.bytes, "f.obxbackup");
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["messageKey"], c.messageKey) << result.dump();
    EXPECT_EQ(c.target->sqlite("SELECT count(*) FROM asset_items;"), "0\n");  // nothing imported
  }
}

// The reminder rules on a fixed clock: only the metadata and "now" differ between cases.
TEST(BackupReminderRulesTest, DueAndDueSoon) {
  // A fixed "now" keeps the cases independent of the machine's clock; their times are offsets from
  // it.
  const std::int64_t now = 1'800'000'000'000;
  const std::int64_t hour = 3'600'000;
  struct Case {
    const char* name;
    json meta;
    bool due;
    std::optional<std::int64_t> soon;
  };
  // Some rows traced: exported 27 days and 1 hour ago with 30 days allowed leaves 2 days and 23
  // hours, rounded up to 3. An interval of 45 is read as 30, so 29 days ago leaves 1. Created 6
  // days ago leaves 1 of the 7 days of grace. At exactly 30 days the due time equals "now", which
  // is neither due nor due soon.
  const std::vector<Case> cases = {
      {"30-day interval, exported 30 days + 1 ms ago", {{"createdAt", 1}, {"lastBackupExportAt", now - 30 * kDayMs - 1},
                                                        {"backupReminderIntervalDays", 30}}, true, std::nullopt},
      {"exactly 30 days ago: not yet", {{"createdAt", 1}, {"lastBackupExportAt", now - 30 * kDayMs}}, false, std::nullopt},
      {"27 days 1 hour ago: due soon, 3 days", {{"createdAt", 1}, {"lastBackupExportAt", now - 27 * kDayMs - hour},
                                               {"backupReminderIntervalDays", 30}}, false, 3},
      {"20 days ago: neither", {{"createdAt", 1}, {"lastBackupExportAt", now - 20 * kDayMs}}, false, std::nullopt},
      {"created 6 days ago, never exported", {{"createdAt", now - 6 * kDayMs}}, false, 1},
      {"created 8 days ago, never exported", {{"createdAt", now - 8 * kDayMs}}, true, std::nullopt},
      {"reminders off", {{"createdAt", now - 80 * kDayMs}, {"backupRemindersEnabled", false}}, false, std::nullopt},
      {"unknown interval reads as 30", {{"createdAt", 1}, {"lastBackupExportAt", now - 29 * kDayMs},
                                        {"backupReminderIntervalDays", 45}}, false, 1},
      {"7-day interval", {{"createdAt", 1}, {"lastBackupExportAt", now - 8 * kDayMs},
                          {"backupReminderIntervalDays", 7}}, true, std::nullopt},
      {"28 days ago: due soon, 2 days", {{"createdAt", 1}, {"lastBackupExportAt", now - 28 * kDayMs},
                                         {"backupReminderIntervalDays", 30}}, false, 2},
      {"created 5 days ago: due soon, 2 days", {{"createdAt", now - 5 * kDayMs}}, false, 2},
      {"no metadata", json(), false, std::nullopt},
  };
  // Both functions run on each row, so the table also shows that a due backup is never reported as
  // due soon.
  for (const auto& c : cases) {
    EXPECT_EQ(isBackupDue(c.meta, now), c.due) << c.name;
    EXPECT_EQ(daysUntilBackupDue(c.meta, now), c.soon) << c.name;
  }
}

TEST(BackupReminderRulesTest, FiresAtNineTheNextLocalDay) {
  const char* saved = std::getenv("TZ");
  // Copies the value, because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string before = saved ? saved : "";
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    // Local midnight of 2027-03-10 in that zone.
    std::tm day{};
    // tm_year counts from 1900 and tm_mon from 0, so 127 and 2 stand for March 2027.
    day.tm_year = 127;
    day.tm_mon = 2;
    day.tm_mday = 10;
    day.tm_isdst = -1;
    const std::int64_t midnight = static_cast<std::int64_t>(std::mktime(&day)) * 1000;
    const std::int64_t minute = 60'000;
    // Adding 24 + 9 hours to midnight is right only because neither zone changes its clocks
    // between these two days.
    const std::int64_t nextNine = midnight + kDayMs + 9 * 60 * minute;
    // Both ends of one day lead to the same time. From 00:01 the reminder skips 09:00 of the same
    // day and waits almost 33 hours.
    EXPECT_EQ(nextBackupReminderFireAt(midnight + 23 * 60 * minute + 59 * minute), nextNine) << zone << " 23:59";
    EXPECT_EQ(nextBackupReminderFireAt(midnight + minute), nextNine) << zone << " 00:01";
  }
  if (saved)
    ::setenv("TZ", before.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// A host that records what it was asked to schedule and cancel.
struct RecordingNotifier : assets::ReminderNotifier {
  // The permission answer; the tests set it for each case.
  bool granted = true;
  std::vector<std::string> calls;
  bool permissionGranted() override { return granted; }
  // Puts the id, the time and the text into one string, so a single comparison checks everything
  // the host would be given.
  void schedule(std::uint32_t id, const assets::ExpiryReminderJob& job) override {
    calls.push_back("schedule " + std::to_string(id) + " " + job.id + " " + std::to_string(job.fireAt) + " " + job.body);
  }
  void cancel(std::uint32_t id) override { calls.push_back("cancel " + std::to_string(id)); }
};

TEST(BackupReminderRulesTest, ScheduledOnlyWhenDueWithNotificationsOnAndPermission) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::int64_t now = 1'800'000'000'000;  // 2027-01-15 08:00 UTC
  // Neither was ever exported, so the 7 days of grace decide: 8 days after creation is due, 1 day
  // is not.
  const json due = {{"createdAt", now - 8 * kDayMs}, {"displayName", "Home"}};
  const json fresh = {{"createdAt", now - kDayMs}, {"displayName", "Home"}};
  const std::string id = std::to_string(assets::reminderNotificationId("backup:v1"));
  // Takes the time from the function itself; that function's result for this "now" is checked by
  // hand arithmetic at the end of the test.
  const std::string scheduled =
      "schedule " + id + " backup:v1 " + std::to_string(nextBackupReminderFireAt(now)) + " Export a .obxbackup backup for Home";
  struct Case {
    const char* name;
    json meta;
    bool on;
    bool granted;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"due, switched on, permitted", due, true, true, scheduled},
      {"not due", fresh, true, true, "cancel " + id},
      {"notifications off", due, false, true, "cancel " + id},
      {"no permission", due, true, false, "cancel " + id},
      {"reminders off in the vault", json{{"createdAt", 1}, {"backupRemindersEnabled", false}}, true, true, "cancel " + id},
  };
  for (const auto& c : cases) {
    RecordingNotifier notifier;
    notifier.granted = c.granted;
    // Looks for "schedule" at the start of the expected call, so the function must answer true
    // exactly in the case where it schedules.
    EXPECT_EQ(scheduleBackupReminder(&notifier, "v1", c.meta, c.on, now), c.call.rfind("schedule", 0) == 0) << c.name;
    // Compares the whole list: scheduling makes no cancel call first, and each refusal cancels
    // once and does nothing else.
    EXPECT_EQ(notifier.calls, std::vector<std::string>{c.call}) << c.name;
  }
  EXPECT_EQ(backupReminderJob("v1", "", 5).body, "Export a .obxbackup backup for your vault");
  // "Now" is 08:00 UTC, so minus 8 hours is midnight, and one day and 9 hours more is 09:00 the
  // next day, 25 hours ahead.
  EXPECT_EQ(nextBackupReminderFireAt(now), now - 8 * 3'600'000 + kDayMs + 9 * 3'600'000);
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace obx::core::sync
