/*
 * Turns a vault into a signed backup file, merges such a file back into a vault, and works out
 * from the vault's metadata when the next export is due. An export builds a batch, encodes it,
 * signs it, hands the bytes to a saver and only then writes the export record. An import opens the
 * file through the signature check, merges the batch and then announces the result. Both the next
 * delta and the reminders depend on that export record: its watermark is where the delta starts,
 * and its time is where the reminder interval starts.
 */
#include "core/sync/backups.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "core/codec/backup_signature.h"
#include "core/crypto/crypto.h"
#include "core/data/device_kv_store.h"
#include "core/events/emitters.h"
#include "core/keys/enrollment.h"
#include "core/util/encoding.h"
#include "core/util/error.h"
#include "core/vaults/local_vault_index.h"

namespace obx::core::sync {

using nlohmann::json;

namespace {

// Finds the first row with this key whose payload is a JSON object. The parse is told not to
// throw, so malformed text gives a discarded value that fails is_object(), and the search goes on
// to a later row with the same key.
std::optional<json> metaRowPayload(const codec::ReplicaBatch& batch, std::string_view storeKey) {
  for (const auto& row : batch.metaSectionRows) {
    if (row.storeKey != storeKey) continue;
    json payload = json::parse(row.payloadJson, nullptr, false);
    if (payload.is_object()) return payload;
  }
  return std::nullopt;
}

// A missing row, a missing field, a value that is not a string and an empty string all come back
// as nullopt, so the import has one case to handle when the batch names no key.
std::optional<std::string> batchKeyDid(const codec::ReplicaBatch& batch) {
  const auto did = metaRowPayload(batch, "did");
  if (!did) return std::nullopt;
  const auto it = did->find("keyDid");
  if (it == did->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Reads a missing or non-numeric field as 0, which the callers take as "not set". A fraction is
// cut toward zero, so 12.9 gives 12.
std::int64_t metaNumber(const json& meta, const char* key) {
  const auto it = meta.find(key);
  if (it == meta.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(it->get<double>());
}

// Rows with deletedAt are in the batch but are not counted. Progress, the export record and the
// import event all use this count, so they agree with one another.
std::int64_t liveAttachmentCount(const codec::ReplicaBatch& batch) {
  return static_cast<std::int64_t>(std::count_if(batch.attachments.begin(), batch.attachments.end(),
                                                 [](const auto& a) { return !a.deletedAt.has_value(); }));
}

void report(const BackupProgressFn& progress, std::string phase, std::int64_t done, std::int64_t total) {
  if (progress) progress({std::move(phase), done, total});
}

std::string_view kindName(codec::SnapshotKind kind) { return kind == codec::SnapshotKind::Delta ? "delta" : "full"; }

}  // namespace

// A separator is only remembered in `dash` and written when the next kept character arrives, so a
// run of them gives one "-" and a run at either end gives none. Bytes outside ASCII count as
// separators too: "Café" gives "caf".
std::string vaultNameToSlug(std::string_view name) {
  std::string slug;
  bool dash = false;
  for (const char raw : keys::trimWhitespace(name)) {
    char c = raw;
    // Lower-cases by arithmetic on ASCII letters, so the result does not depend on the process
    // locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !slug.empty()) slug += '-';
      dash = false;
      slug += c;
    } else {
      dash = true;
    }
  }
  // The cut can leave a "-" as the last character, which is why the trimming comes after it: 47
  // letters, a space and a "b" give 49 characters, the cut leaves the 47 letters and "-", and the
  // slug ends up with 47. The slug is plain ASCII by now, so no character is split.
  if (slug.size() > 48) slug.resize(48);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? "vault" : slug;
}

std::string backupFilenameForBatch(const codec::ReplicaBatch& batch, std::string_view vaultName) {
  std::string name = getVaultBackupDisplayNameFromBatch(batch).value_or(std::string(vaultName));
  // An empty display name in the batch has already become nullopt, so this fallback is reached
  // only through an empty vaultName.
  if (name.empty()) name = "vault";
  return "obx-" + vaultNameToSlug(name) + "-" + std::string(kindName(batch.snapshotKind)) + "-" +
         std::to_string(batch.exportedAt) + kBackupFileExtension;
}

// A row whose payload is not a JSON object counts as missing and throws as well.
json getVaultBackupIdentityFromMetaRows(const codec::ReplicaBatch& batch) {
  auto identity = metaRowPayload(batch, "identity");
  if (!identity) throw Error(kCodeBackupIdentityMissing, kBackupMissingIdentity);
  return *identity;
}

std::optional<std::string> getVaultBackupDisplayNameFromBatch(const codec::ReplicaBatch& batch) {
  const auto identity = metaRowPayload(batch, "identity");
  if (!identity) return std::nullopt;
  const auto it = identity->find("displayName");
  if (it == identity->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

json BackupExportInfo::toJson() const {
  return {{"exportedAt", exportedAt},           {"itemCount", itemCount},
          {"attachmentCount", attachmentCount}, {"contentSha256Hex", contentSha256Hex},
          {"jsonByteLength", jsonByteLength},   {"replicaWatermark", replicaWatermark}};
}

// The digest and length are taken over fileBytes, so pass the signed bytes exactly as they were
// saved; the digest then matches the file on disk.
BackupExportInfo buildBackupExportInfo(const codec::ReplicaBatch& batch, ByteView fileBytes) {
  BackupExportInfo info;
  info.exportedAt = batch.exportedAt;
  info.itemCount = static_cast<std::int64_t>(batch.items.size());
  info.attachmentCount = liveAttachmentCount(batch);
  info.contentSha256Hex = obx::util::hexEncode(crypto::sha256(fileBytes));
  info.jsonByteLength = static_cast<std::int64_t>(fileBytes.size());
  info.replicaWatermark = batch.watermark;
  return info;
}

std::string shortFingerprint(std::string_view hex) {
  if (hex.size() <= 12) return std::string(hex);
  return std::string(hex.substr(0, 4)) + "\u2026" + std::string(hex.substr(hex.size() - 4));
}

// Writes all five fields in one update. jsonByteLength is the one field of `info` that is not
// stored.
void recordBackupExport(const SyncServices& services, const std::string& vaultId, const BackupExportInfo& info) {
  services.meta.updateVaultMeta(vaultId, {{"lastBackupExportAt", info.exportedAt},
                                          {"lastBackupItemCount", info.itemCount},
                                          {"lastBackupAttachmentCount", info.attachmentCount},
                                          {"lastBackupSha256Hex", info.contentSha256Hex},
                                          {"lastReplicaExportWatermark", info.replicaWatermark}});
}

codec::ReplicaBatch buildVaultBackup(const SyncServices& services, const std::string& vaultId, codec::SnapshotKind kind,
                                     const BackupProgressFn& progress) {
  // The counts are not known before the batch is built, so the first report is 0 of 0. The later
  // ones report each phase as complete; nothing is reported in between.
  report(progress, "items", 0, 0);
  std::int64_t since = 0;
  if (kind == codec::SnapshotKind::Delta) {
    const auto meta = services.meta.getVaultMeta(vaultId);
    // Absent metadata and an absent watermark both end up as 0 and are refused below.
    since = meta ? metaNumber(*meta, "lastReplicaExportWatermark") : 0;
    // A delta from 0 would start where a full export starts, so it is refused instead of being
    // passed off as a delta.
    if (since <= 0) throw Error(kCodeDeltaRequiresFull, kDeltaRequiresFullWatermark);
  }
  BuildOptions options;
  options.snapshotKind = kind;
  options.sinceWatermark = since;
  options.includeAttachments = true;
  auto batch = buildReplicaBatch(services, vaultId, options);
  const auto items = static_cast<std::int64_t>(batch.items.size());
  const auto attachments = liveAttachmentCount(batch);
  report(progress, "items", items, items);
  report(progress, "attachments", attachments, attachments);
  return batch;
}

json exportVaultBackup(const BackupExportContext& context, const std::string& vaultId, codec::SnapshotKind kind,
                       const BackupSaver& saver, const BackupProgressFn& progress) {
  // The order matters from here on: everything that can refuse or fail while building comes before
  // the saver, and everything that records the export comes after it.
  const SyncServices& sync = context.sync;
  if (kind == codec::SnapshotKind::Delta) {
    // buildVaultBackup makes the same check but throws. Checking here first gives the caller a
    // result with a message key.
    const auto meta = sync.meta.getVaultMeta(vaultId);
    if (!meta || metaNumber(*meta, "lastReplicaExportWatermark") <= 0)
      return {{"status", "error"}, {"messageKey", "settings.backup.deltaRequiresFull"},
              {"message", kDeltaRequiresFullWatermark}};
  }
  const auto batch = buildVaultBackup(sync, vaultId, kind, progress);
  // Only a delta is refused for being empty, and before the saver runs, so no file is asked for. A
  // full export of an unchanged vault goes ahead.
  if (kind == codec::SnapshotKind::Delta && !replicaBatchHasChanges(batch))
    return {{"status", "error"}, {"messageKey", "settings.backup.deltaNoChanges"}, {"message", "No changes"}};
  codec::AttachmentBlobMap frames;
  // Without a blob store the map stays empty and the batch is encoded with no attachment frames
  // collected.
  if (sync.blobs) frames = collectAttachmentChunksForSync(*sync.blobs, vaultId, batch.attachments);
  const Bytes encoded = encodeReplicaBatch(batch, &frames);
  const Bytes signedBytes = signReplicaBatch(sync, vaultId, encoded);
  const auto meta = sync.meta.getVaultMeta(vaultId);
  const std::string fileName = backupFilenameForBatch(batch, meta ? meta->value("displayName", "") : "");

  // Nothing has been recorded yet, so an exception from the saver leaves the previous export
  // record as it was.
  const BackupSaveOutcome outcome = saver(fileName, signedBytes);
  // Returns before the record is written. The watermark stays put, so the next delta still covers
  // these changes.
  if (outcome.kind == BackupSaveOutcome::Kind::Cancelled) {
    if (sync.activity) sync.activity->recordBackupExportCancelled(vaultId);
    return {{"status", "cancelled"}};
  }
  const BackupExportInfo info = buildBackupExportInfo(batch, signedBytes);
  // Reached for both Saved and Shared. From here the next delta starts at this batch's watermark.
  recordBackupExport(sync, vaultId, info);
  // Runs after the record is written, so the callback sees the new export time. Its exceptions are
  // dropped because the file is already saved and recorded, and the export must still be reported
  // as a success.
  if (context.afterExport) {
    try {
      context.afterExport(vaultId);
    } catch (...) {
    }
  }
  if (sync.activity)
    sync.activity->recordBackupExportCompleted(vaultId, static_cast<double>(info.itemCount),
                                               static_cast<double>(info.attachmentCount), context.platform);
  // A shared file has no path, so a path remembered from an earlier export stays in place.
  if (outcome.path && context.deviceKv) context.deviceKv->write("backup-path:" + vaultId, *outcome.path);
  json result = {{"status", "success"},
                 {"snapshotKind", kindName(kind)},
                 {"items", info.itemCount},
                 {"attachments", info.attachmentCount},
                 {"checksum", info.contentSha256Hex},
                 {"fileName", fileName}};
  result["path"] = outcome.path ? json(*outcome.path) : json(nullptr);
  return result;
}

BackupImported importVaultBackupDataIntoReplica(const SyncServices& services, const std::string& vaultId,
                                                const codec::ReplicaBatch& batch, const BackupImportUi& ui,
                                                const BackupProgressFn& progress) {
  // All checks down to the key comparison come before the merge, so a refusal leaves the vault's
  // contents unchanged.
  services.writer.assertWritable(vaultId);
  if (!services.meta.hasEnrolledReplica(vaultId)) throw Error(kCodeNotEnrolledReplica, vaults::kNotEnrolledReplica);
  const auto meta = services.meta.getVaultMeta(vaultId);
  if (!meta) throw Error(vaults::kVaultMetaNotFound);
  const std::string displayName = meta->value("displayName", "");
  const std::string local = meta->value("keyDid", "");
  const auto remote = batchKeyDid(batch);
  // The two keys are compared only when both sides name one.
  if (!local.empty() && remote && *remote != local) throw Error(kCodeBackupKeyDidMismatch, kBackupKeyDidMismatch);
  // The conditional yields a temporary string in either case, and binding it to a const reference
  // keeps it alive until the function returns.
  const std::string& identityDid = !local.empty() ? local : remote.value_or("");
  // The vault id is derived from the key, so this ties the key to the vault being imported into,
  // even when the local metadata names no key and the batch's own is used.
  if (!identityDid.empty() && vaults::deriveVaultIdFromKeyDid(identityDid) != vaultId)
    throw Error(kCodeBackupKeyDidMismatch, kBackupVaultMismatch);

  const auto total = static_cast<std::int64_t>(batch.items.size());
  report(progress, "import", 0, total);
  MergeOptions options;
  options.mergeSource = "import";
  const MergeResult merged = mergeReplicaBatch(services, vaultId, batch, options);
  handleMergeCompleted(services, vaultId, merged.mergeNoticeCounts, "import", ui.mergeNotices);
  report(progress, "import", total, total);

  // The export watermark stays: only an export moves where the next delta starts.
  const auto after = services.meta.getVaultMeta(vaultId);
  // The metadata is read again because the event below must carry its state after the merge.
  if (!after) throw Error(kVaultMetaNotFoundAfterImport);

  // These totals describe the batch, not how many rows the merge changed; importing the same file
  // twice reports the same numbers.
  const auto attachments = liveAttachmentCount(batch);
  events::emitVaultImported(services.bus, vaultId, *after, total, attachments, true);
  json items = json::array();
  for (const auto& item : batch.items)
    items.push_back({{"id", item.id}, {"category", item.category}, {"title", item.title},
                     {"encryptedPayload", item.encryptedPayload}, {"iv", item.iv}, {"updatedAt", item.updatedAt}});
  events::emitAssetItemsReplaced(services.bus, vaultId, items, "backup-import");
  if (services.activity)
    services.activity->recordBackupImportCompleted(vaultId, static_cast<double>(total), static_cast<double>(attachments),
                                                   true);
  // Comes last, so the reload finds the merged data and the events have already gone out.
  if (ui.reloadVault) ui.reloadVault(vaultId);
  return {vaultId, displayName};
}

namespace {

bool isFormatFailure(const Error& e) {
  static const std::set<std::string, std::less<>> formatCodes = {
      codec::kBackupInvalid, codec::kBackupVersionUnsupported, codec::kReplicaBatchVersionUnsupported,
      codec::kBackupSectionRepeated, codec::kBackupValueTooLong};
  if (formatCodes.count(e.code())) return true;
  // A signature error keeps its cause in reason(). Only the reasons listed here mean that the
  // container could not be read as one; the rest fall through and are reported as a data failure.
  if (const auto* sig = dynamic_cast<const codec::BatchSignatureError*>(&e)) {
    const std::string& r = sig->reason();
    return r == codec::kSigInvalidManifestJson || r == codec::kSigUnsupportedManifestVersion ||
           r == codec::kSigUnsupportedSigSuite || r == codec::kSigBatchSignatureMissing;
  }
  return false;
}

// The mismatch can surface in two places: while the signed file is opened, as a signature reason,
// or in the checks before the merge, as an error code. Both lead to the same message.
bool isKeyDidFailure(const Error& e) {
  if (e.code() == kCodeBackupKeyDidMismatch) return true;
  const auto* sig = dynamic_cast<const codec::BatchSignatureError*>(&e);
  return sig && sig->reason() == codec::kSigKeyDidMismatch;
}

}  // namespace

json importBackupFileIntoVault(const SyncServices& services, const std::string& vaultId, ByteView fileBytes,
                               const std::string& fileName, const BackupImportUi& ui) {
  try {
    // Inside the try block, so a refusal to write also comes back as a result rather than as an
    // exception.
    services.writer.assertWritable(vaultId);
    // A device that holds the database but not the vault's identity cannot check a signature: it
    // must be linked first, whatever the file holds.
    if (!services.meta.hasEnrolledReplica(vaultId)) throw Error(kCodeNotEnrolledReplica, vaults::kNotEnrolledReplica);
    // A file that fails to open here never reaches the merge.
    const auto batch = openSignedReplicaBatch(services, vaultId, fileBytes);
    importVaultBackupDataIntoReplica(services, vaultId, batch, ui);
    return {{"ok", true}, {"fileName", fileName}};
  } catch (const Error& e) {
    if (e.code() == kCodeNotEnrolledReplica) return {{"ok", false}, {"messageKey", "settings.backup.importNotEnrolled"}};
    if (isKeyDidFailure(e)) return {{"ok", false}, {"messageKey", "settings.backup.importKeyDidMismatch"}};
    if (isFormatFailure(e)) return {{"ok", false}, {"messageKey", "settings.backup.importInvalidFormat"}};
    return {{"ok", false}, {"messageKey", "settings.backup.importDataFailed"}, {"rawMessage", std::string(e.what())}};
  } catch (const std::exception& e) {
    // Exceptions that carry no error code, such as those of the standard library, keep only their
    // text.
    return {{"ok", false}, {"messageKey", "settings.backup.importDataFailed"}, {"rawMessage", std::string(e.what())}};
  }
}

// ---- reminders ------------------------------------------------------------------------------------

namespace {

std::optional<std::int64_t> backupDueAt(const json& meta) {
  // Only an explicit boolean false switches reminders off; a missing field or one of another type
  // leaves them on.
  const auto enabled = meta.find("backupRemindersEnabled");
  if (enabled != meta.end() && enabled->is_boolean() && !enabled->get<bool>()) return std::nullopt;
  const std::int64_t exported = metaNumber(meta, "lastBackupExportAt");
  if (exported > 0) {
    std::int64_t days = metaNumber(meta, "backupReminderIntervalDays");
    // Replaces anything but the four known intervals, including the 0 read for a missing field.
    // With 14 days the due time is the export time plus 14 * 86,400,000 = 1,209,600,000 ms.
    if (days != 7 && days != 14 && days != 30 && days != 90) days = 30;
    return exported + days * kDayMs;
  }
  return metaNumber(meta, "createdAt") + kFirstBackupGraceDays * kDayMs;
}

}  // namespace

bool isBackupDue(const json& meta, std::int64_t nowMs) {
  if (!meta.is_object()) return false;
  const auto dueAt = backupDueAt(meta);
  // The comparison is strict: at the due millisecond itself the backup is not yet due.
  return dueAt && nowMs > *dueAt;
}

std::optional<std::int64_t> daysUntilBackupDue(const json& meta, std::int64_t nowMs) {
  if (!meta.is_object()) return std::nullopt;
  const auto dueAt = backupDueAt(meta);
  if (!dueAt || *dueAt <= nowMs) return std::nullopt;
  // Rounds up to whole days: 1 ms left gives 1, 2 days and 23 hours give 3, and 3 days and 1 ms
  // give 4, which the next line turns into no answer.
  const std::int64_t days = (*dueAt - nowMs + kDayMs - 1) / kDayMs;
  if (days < 1 || days > 3) return std::nullopt;
  return days;
}

BackupReminderState backupReminderState(const json& meta, std::int64_t nowMs) {
  BackupReminderState state;
  state.due = isBackupDue(meta, nowMs);
  state.dueSoonInDays = daysUntilBackupDue(meta, nowMs);
  // dueAt is 0 when reminders are off or the metadata is not an object, so 0 does not stand for a
  // real due time.
  if (meta.is_object()) state.dueAt = backupDueAt(meta).value_or(0);
  return state;
}

json BackupReminderState::toJson() const {
  return {{"due", due}, {"dueSoonInDays", dueSoonInDays ? json(*dueSoonInDays) : json(nullptr)}, {"dueAt", dueAt}};
}

std::int64_t nextBackupReminderFireAt(std::int64_t nowMs) {
  const std::time_t seconds = static_cast<std::time_t>(nowMs / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // mktime normalises an overflowing day, so January 32 becomes February 1 and month or year ends
  // need no special case.
  local.tm_mday += 1;
  local.tm_hour = 9;
  local.tm_min = 0;
  local.tm_sec = 0;
  // Lets mktime decide whether daylight saving applies on the target day. Keeping today's flag
  // would move the time by an hour when the clocks change overnight.
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local)) * 1000;
}

assets::ExpiryReminderJob backupReminderJob(const std::string& vaultId, const std::string& displayName,
                                            std::int64_t fireAt) {
  assets::ExpiryReminderJob job;
  // cancelBackupReminder builds the same string to find the notification; change both together or
  // a scheduled reminder can no longer be cancelled.
  job.id = "backup:" + vaultId;
  job.vaultId = vaultId;
  job.fireAt = fireAt;
  job.title = "Obx Vault backup";
  job.body = "Export a .obxbackup backup for " + (displayName.empty() ? std::string("your vault") : displayName);
  job.kind = "backup";
  return job;
}

void cancelBackupReminder(assets::ReminderNotifier* notifier, const std::string& vaultId) noexcept {
  if (notifier == nullptr) return;
  // The function is noexcept, so an exception escaping from the notifier would end the program.
  try {
    notifier->cancel(assets::reminderNotificationId("backup:" + vaultId));
  } catch (...) {
  }
}

bool scheduleBackupReminder(assets::ReminderNotifier* notifier, const std::string& vaultId, const json& meta,
                            bool backupNotificationsOn, std::int64_t nowMs) noexcept {
  if (notifier == nullptr) return false;
  try {
    // Each failed condition also cancels, which removes a reminder scheduled while the conditions
    // still held, for instance before an export.
    if (!backupNotificationsOn || !notifier->permissionGranted() || !isBackupDue(meta, nowMs)) {
      cancelBackupReminder(notifier, vaultId);
      return false;
    }
    const std::string name = meta.is_object() ? meta.value("displayName", "") : "";
    const auto job = backupReminderJob(vaultId, name, nextBackupReminderFireAt(nowMs));
    notifier->schedule(assets::reminderNotificationId(job.id), job);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace obx::core::sync
