// Backup files (".obxbackup"): a signed replica batch of the whole vault ("full") or of what changed
// after the last export ("delta"), with every attachment frame inside. Exporting builds, encodes and
// signs the batch and hands the bytes to a saver (the save dialog in the program); importing
// verifies a file against this vault's signing key before decoding it and merges it into the vault,
// which must already be on this device as the same vault.
//
// The bookkeeping lives in the vault's device-local "prefs.backup" section. Its export watermark is
// where the next delta starts: only an export moves it. An import leaves it where it is, so edits
// made here after the last export always reach the next delta (which also carries the imported
// rows again; they merge idempotently).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/assets/expiry_dates.h"
#include "core/assets/expiry_reminders.h"
#include "core/codec/replica_batch.h"
#include "core/sync/replica_sync.h"
#include "core/util/bytes.h"

namespace obx::core::data {
class DeviceKvCache;
}

namespace obx::core::sync {

inline constexpr const char* kBackupFileExtension = ".obxbackup";
inline constexpr const char* kBackupMediaType = "application/vnd.obx.backup";
inline constexpr const char* kDeltaRequiresFullWatermark = "Delta export requires a prior full export watermark.";
inline constexpr const char* kBackupMissingIdentity = "Backup is missing required identity section.";
inline constexpr const char* kBackupKeyDidMismatch = "Backup does not match this vault Key DID.";
inline constexpr const char* kBackupVaultMismatch = "Backup does not match this vault.";
inline constexpr const char* kVaultMetaNotFoundAfterImport = "Vault metadata not found after import.";

// Error codes of the backup paths.
inline constexpr const char* kCodeNotEnrolledReplica = "not_enrolled_replica";
inline constexpr const char* kCodeBackupKeyDidMismatch = "key_did_mismatch";
inline constexpr const char* kCodeDeltaRequiresFull = "backup_delta_requires_full";
inline constexpr const char* kCodeBackupIdentityMissing = "backup_identity_missing";

// "my-vault-2024" for " My Vault!! 2024 ": lower case, runs of other characters than a-z and 0-9 as
// one "-", none at either end, at most 48 characters, "vault" when nothing is left.
std::string vaultNameToSlug(std::string_view name);
// "obx-<slug>-<full|delta>-<exportedAt ms>.obxbackup"; the name is the identity row's display name,
// else `vaultName`, else "vault".
std::string backupFilenameForBatch(const codec::ReplicaBatch& batch, std::string_view vaultName);
// The payload of the batch's "identity" row; throws kBackupMissingIdentity.
nlohmann::json getVaultBackupIdentityFromMetaRows(const codec::ReplicaBatch& batch);
std::optional<std::string> getVaultBackupDisplayNameFromBatch(const codec::ReplicaBatch& batch);

struct BackupExportInfo {
  std::int64_t exportedAt = 0;
  std::int64_t itemCount = 0;
  std::int64_t attachmentCount = 0;
  std::string contentSha256Hex;
  std::int64_t jsonByteLength = 0;  // the file's byte length
  std::int64_t replicaWatermark = 0;
  nlohmann::json toJson() const;
};
BackupExportInfo buildBackupExportInfo(const codec::ReplicaBatch& batch, ByteView fileBytes);
// A digest longer than 12 characters as its first 4, "…" and its last 4.
std::string shortFingerprint(std::string_view hex);
// Stores the record in "prefs.backup"; the export watermark becomes the batch's.
void recordBackupExport(const SyncServices& services, const std::string& vaultId, const BackupExportInfo& info);

struct BackupProgress {
  std::string phase;  // "items", "attachments", "import"
  std::int64_t done = 0;
  std::int64_t total = 0;
};
using BackupProgressFn = std::function<void(const BackupProgress&)>;

// Full from 0, delta from the stored export watermark (kDeltaRequiresFullWatermark without one).
codec::ReplicaBatch buildVaultBackup(const SyncServices& services, const std::string& vaultId, codec::SnapshotKind kind,
                                     const BackupProgressFn& progress = {});

// Where the bytes go: a chosen path ("saved"), handed on without a path ("shared"), or cancelled.
struct BackupSaveOutcome {
  enum class Kind { Saved, Shared, Cancelled } kind = Kind::Cancelled;
  std::optional<std::string> path;
};
using BackupSaver = std::function<BackupSaveOutcome(const std::string& fileName, const Bytes& bytes)>;

struct BackupExportContext {
  const SyncServices& sync;
  // Remembers a chosen path under "backup-path:<vault id>" (null: not remembered).
  data::DeviceKvCache* deviceKv = nullptr;
  std::string platform = "host";
  // After a recorded export: the reminders follow the new record.
  std::function<void(const std::string& vaultId)> afterExport;
};

// {status: "success", snapshotKind, path?, items, attachments, checksum (the full hex), fileName},
// {status: "cancelled"}, {status: "error", message, messageKey?} for the two delta refusals
// (messageKey `settings.backup.deltaRequiresFull` / `settings.backup.deltaNoChanges`). Other failures
// throw.
nlohmann::json exportVaultBackup(const BackupExportContext& context, const std::string& vaultId,
                                 codec::SnapshotKind kind, const BackupSaver& saver,
                                 const BackupProgressFn& progress = {});

struct BackupImportUi {
  MergeNoticeUi mergeNotices;
  // After the merge: the vault list reloaded and the vault opened as the active vault again.
  std::function<void(const std::string& vaultId)> reloadVault;
};

struct BackupImported {
  std::string vaultId;
  std::string displayName;
};
// Merges a verified batch into the vault (writer only; the vault must be enrolled here and the same
// vault). Leaves the export watermark unchanged.
BackupImported importVaultBackupDataIntoReplica(const SyncServices& services, const std::string& vaultId,
                                                const codec::ReplicaBatch& batch, const BackupImportUi& ui = {},
                                                const BackupProgressFn& progress = {});

// {ok: true, fileName} or {ok: false, messageKey, rawMessage?}; the key by the failure's code:
// not enrolled `settings.backup.importNotEnrolled`, another vault `settings.backup.importKeyDidMismatch`,
// an unreadable container `settings.backup.importInvalidFormat`, anything else
// `settings.backup.importDataFailed` with its text.
nlohmann::json importBackupFileIntoVault(const SyncServices& services, const std::string& vaultId, ByteView fileBytes,
                                         const std::string& fileName, const BackupImportUi& ui = {});

// ---- reminders ------------------------------------------------------------------------------------

inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr std::int64_t kFirstBackupGraceDays = 7;

struct BackupReminderState {
  bool due = false;
  // Whole days left, 1 to 3, when not due and the due time is that close.
  std::optional<std::int64_t> dueSoonInDays;
  std::int64_t dueAt = 0;
  nlohmann::json toJson() const;
};
// From the flat metadata (`createdAt`, `lastBackupExportAt`, `backupRemindersEnabled`,
// `backupReminderIntervalDays`): never due with reminders off; without an export, due more than 7
// days after creation; else more than the interval (7, 14, 30 or 90 days, else 30) after the export.
bool isBackupDue(const nlohmann::json& meta, std::int64_t nowMs);
std::optional<std::int64_t> daysUntilBackupDue(const nlohmann::json& meta, std::int64_t nowMs);
BackupReminderState backupReminderState(const nlohmann::json& meta, std::int64_t nowMs);
// 09:00:00.000 local time of the calendar day after `nowMs`.
std::int64_t nextBackupReminderFireAt(std::int64_t nowMs);

// {id "backup:<vault id>", vaultId, fireAt, title "Obx Vault backup", body "Export a .obxbackup backup
// for <name>" (else "your vault"), kind "backup"}.
assets::ExpiryReminderJob backupReminderJob(const std::string& vaultId, const std::string& displayName,
                                            std::int64_t fireAt);
// Cancels the vault's reminder when reminders are off, the backup is not due, or this device does not
// have backup notifications on with permission; otherwise schedules it for 09:00 the next day
// (replacing one scheduled earlier). Answers whether a reminder is now scheduled. Never throws.
bool scheduleBackupReminder(assets::ReminderNotifier* notifier, const std::string& vaultId, const nlohmann::json& meta,
                            bool backupNotificationsOn, std::int64_t nowMs) noexcept;
void cancelBackupReminder(assets::ReminderNotifier* notifier, const std::string& vaultId) noexcept;

}  // namespace obx::core::sync
