/*
 * Keeps a log of security events in each vault's vault_security_activity_log table and turns
 * stored rows into translation keys with parameters. A recorder builds a small JSON detail,
 * recordSecurityActivity filters it by the event's allow-list, and one transaction inserts the row
 * and trims the table by age and by row count. Recording swallows exceptions, whereas the methods
 * that read, clear or configure the log let them reach the caller. The limits live in a vault_meta
 * section shared with the fast unlock setting, so changing one value means rewriting the section
 * with the others preserved.
 */
#include "core/events/activity_log.h"

#include <algorithm>
#include <cmath>

#include "core/data/row_readers.h"
#include "core/events/clock_and_ids.h"
#include "core/events/writer.h"
#include "core/util/bounded_json.h"
#include "core/util/error.h"

namespace obx::core::events {

using Json = nlohmann::json;

namespace {

using L = std::string_view;

// Names that filterSecurityDetail drops even if an event's allow-list contains them. The match is
// exact and case-sensitive.
constexpr L kRedacted[] = {
    "password",        "passphrase",       "mnemonic",   "mnemonicPhrase",     "privateKey",
    "keyDid",          "encryptedPayload", "ciphertext", "verifierCiphertext", "saltHex",
    "attachmentBytes", "checksum",         "ip",         "ipAddress",          "geo",
    "latitude",        "longitude"};

// These allow-lists must spell keys exactly as the recorders below do, because
// filterSecurityDetail drops an unlisted key without any error. They have static storage, which
// the spans held in kKinds depend on.
constexpr L kMethodTab[] = {"method", "tabId"};
constexpr L kReason[] = {"reason"};
constexpr L kMethodSource[] = {"method", "source"};
constexpr L kExport[] = {"itemCount", "attachmentCount", "platform"};
constexpr L kImport[] = {"itemCount", "attachmentCount", "replacedExisting"};
constexpr L kCsv[] = {"importedCount", "skippedCount"};
constexpr L kShareCreated[] = {"outboxId", "mode", "assetItemId", "assetTitle"};
constexpr L kShareRevoked[] = {"outboxId", "mode", "assetTitle"};
constexpr L kLegacyActivated[] = {"planId", "contactDisplayName", "deliveryMode", "inactivityThresholdDays"};
constexpr L kPlan[] = {"planId"};
constexpr L kMode[] = {"mode"};
// Only the first two keys reach the description; pushedItems and watermark are stored for whoever
// reads the raw detail.
constexpr L kSyncSession[] = {"pulledItems", "pulledDeletes", "pushedItems", "watermark"};
constexpr L kDraftPublished[] = {"itemId", "source"};
constexpr L kItemId[] = {"itemId"};
constexpr L kItem[] = {"itemId", "category"};
constexpr L kMerge[] = {"updatedCount", "deletedCount", "archivedCount", "importUpdatedCount", "source"};
constexpr L kDeviceRegistered[] = {"deviceReplicaId", "platform", "shareDevMethod"};
constexpr L kDeviceLabel[] = {"deviceReplicaId", "label"};
constexpr L kDeviceReenroll[] = {"deviceReplicaId", "polynomialVersionAtEnroll", "currentPolynomialVersion"};

// Pairs each stored event type with the detail keys it may keep; an empty list means its detail is
// never stored. A new event needs a row here and a branch in describeSecurityActivityEntry.
// Without the row it is still logged, but with no detail; without the branch it is described as
// "unknown".
const SecurityActivityKind kKinds[] = {
    {"vault_unlocked", kMethodTab},
    {"vault_locked", kReason},
    {"unlock_failed", kMethodSource},
    {"backup_export_completed", kExport},
    {"backup_export_cancelled", {}},
    {"backup_import_completed", kImport},
    {"import_csv_completed", kCsv},
    {"share_outbox_created", kShareCreated},
    {"share_outbox_revoked", kShareRevoked},
    {"legacy_plan_activated", kLegacyActivated},
    {"legacy_plan_paused", kPlan},
    {"legacy_plan_resumed", kPlan},
    {"legacy_plan_revoked", kPlan},
    {"legacy_plan_released", kPlan},
    {"travel_mode_enabled", kMode},
    {"travel_mode_disabled", kMode},
    {"password_changed", {}},
    {"recovery_share_escrow_enabled", {}},
    {"recovery_share_escrow_updated", {}},
    {"recovery_share_escrow_removed", {}},
    {"pw_share_fast_unlock_global_revoked", {}},
    {"pw_share_fast_unlock_reject_epoch_mismatch", {}},
    {"lan_sync_session_completed", kSyncSession},
    {"p2p_sync_session_completed", kSyncSession},
    {"draft_published", kDraftPublished},
    {"draft_discarded", kItemId},
    {"item_trashed", kItem},
    {"item_restored", kItem},
    {"item_archived", kItem},
    {"item_unarchived", kItem},
    {"item_permanent_delete", kItem},
    {"sync_merge_applied", kMerge},
    {"replica_device_registered", kDeviceRegistered},
    {"replica_device_renamed", kDeviceLabel},
    {"replica_device_revoked", kDeviceLabel},
    {"replica_device_reenroll_required", kDeviceReenroll},
};

// Returns a pointer into the static table, valid for the whole run of the program, or nullptr for
// an unknown type.
const SecurityActivityKind* findKind(std::string_view kind) {
  for (const auto& k : kKinds) {
    if (k.eventType == kind) return &k;
  }
  return nullptr;
}

bool contains(std::span<const L> list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Covers a missing key as well, since callers pass a JSON null for it. Integers are accepted and
// converted to double.
double finiteOr(const Json& value, double fallback) {
  if (!value.is_number()) return fallback;
  const double d = value.get<double>();
  return std::isfinite(d) ? d : fallback;
}

// The "prefs.security" section: v 1, retentionDays, maxRows, pwShareFastUnlockDays.
struct SecurityPrefs {
  // Fractions are allowed, as the values are doubles: 0.5 retention days means a cutoff 43,200,000
  // ms in the past.
  double retentionDays = kDefaultSecurityLogRetentionDays;
  double maxRows = kDefaultSecurityLogMaxRows;
  double fastUnlockDays = kDefaultFastUnlockDays;
};

// Falls back at two levels. A missing row, a non-text payload, a non-object or another version
// gives all defaults, while one bad field loses only itself:
// {"v":1,"retentionDays":"30","maxRows":500} yields the default days and 500 rows.
SecurityPrefs readSecurityPrefs(const data::VaultDbSession& session) {
  SecurityPrefs prefs;
  const Json rows = session.queryRows("SELECT payload_json FROM vault_meta WHERE store_key = ?",
                                      Json::array({kSecurityPrefsStoreKey}));
  if (!rows.is_array() || rows.empty() || !rows[0][0].is_string()) return prefs;
  const Json section = obx::util::parseBoundedJson(rows[0][0].get<std::string>()).value;
  // The object test has to come first, because value() throws on any other JSON type. A missing
  // "v" becomes null, which is unequal to 1.
  if (!section.is_object() || section.value("v", Json()) != Json(1)) return prefs;
  prefs.retentionDays = finiteOr(section.value("retentionDays", Json()), kDefaultSecurityLogRetentionDays);
  prefs.maxRows = finiteOr(section.value("maxRows", Json()), kDefaultSecurityLogMaxRows);
  prefs.fastUnlockDays = finiteOr(section.value("pwShareFastUnlockDays", Json()), kDefaultFastUnlockDays);
  return prefs;
}

// All-default settings are stored as no row at all, which readSecurityPrefs reads back as the same
// defaults. The exact comparison of doubles works because defaults are assigned from these
// constants, not computed.
void writeSecurityPrefs(const data::VaultDbSession& session, const SecurityPrefs& prefs) {
  const bool allDefault = prefs.retentionDays == kDefaultSecurityLogRetentionDays &&
                          prefs.maxRows == kDefaultSecurityLogMaxRows &&
                          prefs.fastUnlockDays == kDefaultFastUnlockDays;
  if (allDefault) {
    session.execute("DELETE FROM vault_meta WHERE store_key = ?", {kSecurityPrefsStoreKey});
    return;
  }
  // The section is built from these four fields alone, so any other field in the stored object is
  // dropped. Callers must therefore pass a struct that was read first, or fastUnlockDays would be
  // reset along with the log settings.
  const Json section = {{"v", 1},
                        {"retentionDays", prefs.retentionDays},
                        {"maxRows", prefs.maxRows},
                        {"pwShareFastUnlockDays", prefs.fastUnlockDays}};
  // The upsert covers both cases, a first change away from the defaults and a later update of the
  // existing row.
  session.execute(
      "INSERT INTO vault_meta (store_key, payload_json, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(store_key) DO UPDATE SET payload_json = excluded.payload_json, updated_at = "
      "excluded.updated_at",
      {kSecurityPrefsStoreKey, section.dump(), nowMs()});
}

// Rounds toward zero, so 2.9 becomes 2 and -2.9 becomes -2. Infinity and NaN become 0, for
// instance when a huge retention overflows the multiplication; a cutoff of 0 then expires no row
// with a non-negative time.
std::int64_t truncated(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<std::int64_t>(std::trunc(value));
}

// Reads columns by position, so it depends on the column order in kSelectEntries. A non-text id or
// event type throws, a non-numeric time becomes 0, and a NULL detail leaves detailJson empty.
std::vector<SecurityActivityEntry> readEntries(const Json& rows) {
  std::vector<SecurityActivityEntry> entries;
  for (const auto& row : rows) {
    SecurityActivityEntry e;
    e.id = row[0].get<std::string>();
    e.occurredAt = row[1].is_number() ? static_cast<std::int64_t>(row[1].get<double>()) : 0;
    e.eventType = row[2].get<std::string>();
    if (row[3].is_string()) e.detailJson = row[3].get<std::string>();
    entries.push_back(std::move(e));
  }
  return entries;
}

// The rowid settles ties between events of the same millisecond, which keeps pages from
// overlapping. Trimming in recordSecurityActivity uses the exact reverse order, so the rows it
// removes are the ones at the end of this list.
constexpr const char* kSelectEntries =
    "SELECT id, occurred_at, event_type, detail_json FROM vault_security_activity_log "
    "ORDER BY occurred_at DESC, rowid DESC";

// Not owned: whoever installs a log must keep it alive while it is installed. It starts as null,
// so users of installedSecurityActivityLog have to expect null.
SecurityActivityLog* g_installed = nullptr;

}  // namespace

std::span<const std::string_view> securityLogRedactedKeys() { return kRedacted; }
std::span<const SecurityActivityKind> securityActivityKinds() { return kKinds; }

// Returns the JSON text to store, or nothing if no permitted content remains. For "item_trashed",
// {"itemId":"a1","category":"note","title":"x"} becomes {"category":"note","itemId":"a1"}: title
// is not listed, and the JSON object sorts its keys.
std::optional<std::string> filterSecurityDetail(std::string_view kind, const Json& detail) {
  if (!detail.is_object() || detail.empty()) return std::nullopt;
  const auto* def = findKind(kind);
  if (!def) return std::nullopt;
  Json kept = Json::object();
  for (const auto& [key, value] : detail.items()) {
    // Skipping nulls lets a recorder pass an absent optional value as null, as
    // recordBackupExportCompleted does with platform. Only top-level names are compared; an
    // allowed value is kept whole, whatever it contains.
    if (contains(kRedacted, key) || !contains(def->allowedKeys, key) || value.is_null()) continue;
    kept[key] = value;
  }
  if (kept.empty()) return std::nullopt;
  // Invalid UTF-8, possible in titles or labels, is replaced by U+FFFD. With the default handler
  // dump would throw, and recordSecurityActivity would then lose the whole event.
  std::string text = kept.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The limit counts bytes, not characters. An oversized detail is dropped whole, since cut JSON
  // could not be parsed again; the event itself is still logged.
  if (text.size() > kSecurityLogDetailMaxBytes) return std::nullopt;
  return text;
}

// Works from the stored row alone, without a session. A detail that is missing or not an object
// counts as empty, so an event still gets its full set of parameters, filled with empty text or
// zero.
SecurityActivityDescription describeSecurityActivityEntry(const SecurityActivityEntry& entry) {
  Json detail = entry.detailJson ? obx::util::parseBoundedJson(*entry.detailJson).value : Json::object();
  if (!detail.is_object()) detail = Json::object();
  // Gives empty text for a missing key and for a value of another type, so branches can compare
  // the result directly.
  const auto text = [&](const char* key) {
    const auto it = detail.find(key);
    return it != detail.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto count = [&](const char* key) {
    const auto it = detail.find(key);
    return it != detail.end() ? finiteOr(*it, 0) : 0.0;
  };
  const std::string_view kind = entry.eventType;
  std::string key;
  Json params = Json::object();
  if (kind == "vault_unlocked") {
    // The password wording is also the fallback for a missing or unrecognised method.
    const auto method = text("method");
    key = method == "webauthn"           ? "unlockedWebauthn"
          : method == "native_biometric" ? "unlockedNativeBiometric"
                                         : "unlockedPassword";
  } else if (kind == "vault_locked") {
    // Any reason not listed here, including none, is described as a lock by the user.
    const auto reason = text("reason");
    key = reason == "idle"        ? "lockedIdle"
          : reason == "unload"    ? "lockedUnload"
          : reason == "promotion" ? "lockedPromotion"
          : reason == "remote"    ? "lockedRemote"
                                  : "lockedUser";
  } else if (kind == "unlock_failed") {
    key = text("method") == "duress" ? "unlockFailedDuress" : "unlockFailed";
  } else if (kind == "backup_export_completed" || kind == "backup_import_completed") {
    key = kind == "backup_export_completed" ? "backupExportCompleted" : "backupImportCompleted";
    // Both backup events share these two parameters. The platform of an export and the
    // replacedExisting flag of an import stay in the stored detail only.
    params = {{"itemCount", count("itemCount")}, {"attachmentCount", count("attachmentCount")}};
  } else if (kind == "backup_export_cancelled") {
    key = "backupExportCancelled";
  } else if (kind == "import_csv_completed") {
    key = "importCsvCompleted";
    params = {{"importedCount", count("importedCount")}, {"skippedCount", count("skippedCount")}};
  } else if (kind == "share_outbox_created" || kind == "share_outbox_revoked") {
    key = kind == "share_outbox_created" ? "shareCreated" : "shareRevoked";
    params = {{"title", text("assetTitle")}};
  } else if (kind == "legacy_plan_activated") {
    key = "legacyPlanActivated";
    params = {{"contact", text("contactDisplayName")}};
  } else if (kind == "legacy_plan_paused") {
    key = "legacyPlanPaused";
  } else if (kind == "legacy_plan_resumed") {
    key = "legacyPlanResumed";
  } else if (kind == "legacy_plan_revoked") {
    key = "legacyPlanRevoked";
  } else if (kind == "legacy_plan_released") {
    key = "legacyPlanReleased";
  } else if (kind == "travel_mode_enabled" || kind == "travel_mode_disabled") {
    key = kind == "travel_mode_enabled" ? "travelModeEnabled" : "travelModeDisabled";
    params = {{"mode", text("mode")}};
  } else if (kind == "password_changed") {
    key = "passwordChanged";
  } else if (kind == "recovery_share_escrow_enabled") {
    key = "recoveryShareEscrowEnabled";
  } else if (kind == "recovery_share_escrow_updated") {
    key = "recoveryShareEscrowUpdated";
  } else if (kind == "recovery_share_escrow_removed") {
    key = "recoveryShareEscrowRemoved";
  } else if (kind == "pw_share_fast_unlock_global_revoked") {
    key = "pwShareFastUnlockGlobalRevoked";
  } else if (kind == "pw_share_fast_unlock_reject_epoch_mismatch") {
    key = "pwShareFastUnlockRejectEpochMismatch";
  } else if (kind == "lan_sync_session_completed" || kind == "p2p_sync_session_completed") {
    key = kind == "lan_sync_session_completed" ? "lanSyncSessionCompleted" : "p2pSyncSessionCompleted";
    params = {{"pulled", count("pulledItems")}, {"deletes", count("pulledDeletes")}};
  } else if (kind == "draft_published") {
    // Only the exact source "scheduled" gets its own wording; anything else reads as manual.
    key = text("source") == "scheduled" ? "draftPublishedScheduled" : "draftPublishedManual";
  } else if (kind == "draft_discarded") {
    key = "draftDiscarded";
  } else if (kind == "item_trashed") {
    key = "itemTrashed";
  } else if (kind == "item_restored") {
    key = "itemRestored";
  } else if (kind == "item_archived") {
    key = "itemArchived";
  } else if (kind == "item_unarchived") {
    key = "itemUnarchived";
  } else if (kind == "item_permanent_delete") {
    key = "itemPermanentDelete";
  } else if (kind == "sync_merge_applied") {
    key = "syncMergeApplied";
    // Adds two stored counters into one figure: updatedCount 3 and importUpdatedCount 2 are shown
    // as 5. The archived count and the source are not passed on.
    params = {{"updated", count("updatedCount") + count("importUpdatedCount")},
              {"deleted", count("deletedCount")}};
  } else if (kind == "replica_device_registered") {
    key = "replicaDeviceRegistered";
    params = {{"platform", text("platform")}};
  } else if (kind == "replica_device_renamed" || kind == "replica_device_revoked") {
    key = kind == "replica_device_renamed" ? "replicaDeviceRenamed" : "replicaDeviceRevoked";
    params = {{"label", text("label")}};
  } else if (kind == "replica_device_reenroll_required") {
    key = "replicaDeviceReenrollRequired";
  } else {
    // Keeps a row with an unrecognised type listable instead of failing the description.
    key = "unknown";
  }
  return {"settings.securityActivity." + key, std::move(params)};
}

// Stores the opener, not a session: each operation opens the vault it is given, so one log object
// can serve several vaults.
SecurityActivityLog::SecurityActivityLog(VaultSessionOpener open,
                                         std::function<std::optional<std::string>()> activeVault)
    : open_(std::move(open)), activeVault_(std::move(activeVault)) {}

// The catch-all must enclose everything here, since an exception leaving a noexcept function ends
// the process. A caller therefore gets no sign that an event was not logged.
void SecurityActivityLog::recordSecurityActivity(const std::string& vaultId, std::string_view kind,
                                                 const Json& detail) noexcept {
  try {
    const auto session = open_(vaultId);
    const SecurityPrefs prefs = readSecurityPrefs(session);
    const std::int64_t now = nowMs();
    const auto detailText = filterSecurityDetail(kind, detail);
    const std::string id = newUuidV4();
    // 30 days are 2,592,000,000 ms, so the cutoff lies that far before now. The calculation stays
    // in double until the end because the retention may be fractional.
    const std::int64_t cutoff = truncated(static_cast<double>(now) - prefs.retentionDays * 86'400'000.0);
    const std::int64_t limit = truncated(prefs.maxRows);
    // Insert and trimming share one transaction, so readers of the committed table do not see it
    // above its limit because of this insert. The insert comes first so that the new row is
    // included in the count.
    session.withTransaction([&] {
      session.execute(
          "INSERT INTO vault_security_activity_log (id, occurred_at, event_type, detail_json) VALUES (?, ?, "
          "?, ?)",
          {id, now, kind, detailText});
      // The comparison is strict: with a retention of 0 the cutoff equals now, and the row just
      // inserted stays.
      session.execute("DELETE FROM vault_security_activity_log WHERE occurred_at < ?", {cutoff});
      const std::int64_t count =
          data::rowInteger(session.query("SELECT COUNT(*) FROM vault_security_activity_log")[0], 0);
      // Counts what is left after expiry. With a limit of 1000 and 1001 rows, the single oldest
      // row goes. A negative limit is treated as 0, so it removes every row, the new one included.
      if (count > limit) {
        // The ids are chosen in a subquery because SQLite accepts ORDER BY and LIMIT directly on
        // DELETE only in builds with that option enabled.
        session.execute(
            "DELETE FROM vault_security_activity_log WHERE id IN (SELECT id FROM vault_security_activity_log "
            "ORDER BY occurred_at ASC, rowid ASC LIMIT ?)",
            {count - std::max<std::int64_t>(limit, 0)});
      }
    });
  } catch (...) {
    // Recording never disturbs the operation that records; the transaction has rolled back.
  }
}

// For events whose source knows no vault id. Without a callback or an active vault the event is
// dropped silently. The try block is there for activeVault_, as recordSecurityActivity itself lets
// nothing out.
void SecurityActivityLog::recordInActiveVault(std::string_view kind, Json detail) noexcept {
  try {
    const auto vault = activeVault_ ? activeVault_() : std::nullopt;
    if (vault) recordSecurityActivity(*vault, kind, detail);
  } catch (...) {
  }
}

// Written out instead of using OBX_RECORD because tabId is added conditionally; when it is absent,
// the stored detail has no such key.
void SecurityActivityLog::recordVaultUnlocked(const std::string& vaultId, std::string_view method,
                                              std::optional<std::string> tabId) noexcept {
  try {
    Json detail = {{"method", method}};
    if (tabId) detail["tabId"] = *tabId;
    recordSecurityActivity(vaultId, "vault_unlocked", detail);
  } catch (...) {
  }
}

// The remaining recorders only assemble their detail; building a small JSON object can only fail
// on memory exhaustion, which the try blocks below also absorb.
#define OBX_RECORD(kind, ...)                                 \
  try {                                                       \
    recordSecurityActivity(vaultId, kind, Json(__VA_ARGS__)); \
  } catch (...) {                                             \
  }

// OBX_RECORD uses the name vaultId from the surrounding function, so this parameter must keep its
// name in the recorders that use the macro. Commas within the braces split the macro's arguments,
// and __VA_ARGS__ joins them again.
void SecurityActivityLog::recordVaultLocked(const std::string& vaultId, std::string_view reason) noexcept {
  OBX_RECORD("vault_locked", {{"reason", reason}})
}
void SecurityActivityLog::recordUnlockFailed(const std::string& vaultId, std::string_view method,
                                             std::string_view source) noexcept {
  OBX_RECORD("unlock_failed", {{"method", method}, {"source", source}})
}
// Counts are doubles, so 3 is stored as 3.0. A NaN is written as null, which
// describeSecurityActivityEntry later reads as 0.
void SecurityActivityLog::recordBackupExportCompleted(const std::string& vaultId, double itemCount,
                                                      double attachmentCount,
                                                      std::optional<std::string> platform) noexcept {
  OBX_RECORD("backup_export_completed", {{"itemCount", itemCount},
                                         {"attachmentCount", attachmentCount},
                                         {"platform", platform ? Json(*platform) : Json(nullptr)}})
}
void SecurityActivityLog::recordBackupExportCancelled(const std::string& vaultId) noexcept {
  // The nullptr becomes a JSON null, which filterSecurityDetail rejects as a non-object, so the
  // row is stored with a NULL detail.
  OBX_RECORD("backup_export_cancelled", nullptr)
}
void SecurityActivityLog::recordBackupImportCompleted(const std::string& vaultId, double itemCount,
                                                      double attachmentCount,
                                                      bool replacedExisting) noexcept {
  OBX_RECORD("backup_import_completed", {{"itemCount", itemCount},
                                         {"attachmentCount", attachmentCount},
                                         {"replacedExisting", replacedExisting}})
}
void SecurityActivityLog::recordCsvImportCompleted(const std::string& vaultId, double importedCount,
                                                   double skippedCount) noexcept {
  OBX_RECORD("import_csv_completed", {{"importedCount", importedCount}, {"skippedCount", skippedCount}})
}
// The title is copied into the log at this moment, so the entry can be described later without
// looking up the asset.
void SecurityActivityLog::recordShareOutboxCreated(const std::string& vaultId, std::string_view outboxId,
                                                   std::string_view mode, std::string_view assetItemId,
                                                   std::string_view assetTitle) noexcept {
  OBX_RECORD(
      "share_outbox_created",
      {{"outboxId", outboxId}, {"mode", mode}, {"assetItemId", assetItemId}, {"assetTitle", assetTitle}})
}
// Takes no asset id, in line with kShareRevoked, which would not let one through.
void SecurityActivityLog::recordShareOutboxRevoked(const std::string& vaultId, std::string_view outboxId,
                                                   std::string_view mode,
                                                   std::string_view assetTitle) noexcept {
  OBX_RECORD("share_outbox_revoked", {{"outboxId", outboxId}, {"mode", mode}, {"assetTitle", assetTitle}})
}
// Of the plan events only this one stores a contact name; the others keep just the plan id and are
// described without parameters.
void SecurityActivityLog::recordLegacyPlanActivated(const std::string& vaultId, std::string_view planId,
                                                    std::string_view contactDisplayName,
                                                    std::string_view deliveryMode,
                                                    double inactivityThresholdDays) noexcept {
  OBX_RECORD("legacy_plan_activated", {{"planId", planId},
                                       {"contactDisplayName", contactDisplayName},
                                       {"deliveryMode", deliveryMode},
                                       {"inactivityThresholdDays", inactivityThresholdDays}})
}
void SecurityActivityLog::recordLegacyPlanPaused(const std::string& vaultId,
                                                 std::string_view planId) noexcept {
  OBX_RECORD("legacy_plan_paused", {{"planId", planId}})
}
void SecurityActivityLog::recordLegacyPlanResumed(const std::string& vaultId,
                                                  std::string_view planId) noexcept {
  OBX_RECORD("legacy_plan_resumed", {{"planId", planId}})
}
void SecurityActivityLog::recordLegacyPlanRevoked(const std::string& vaultId,
                                                  std::string_view planId) noexcept {
  OBX_RECORD("legacy_plan_revoked", {{"planId", planId}})
}
void SecurityActivityLog::recordLegacyPlanReleased(const std::string& vaultId,
                                                   std::string_view planId) noexcept {
  OBX_RECORD("legacy_plan_released", {{"planId", planId}})
}
// The mode is both stored and shown, so enabling and disabling are described with the same single
// parameter.
void SecurityActivityLog::recordTravelModeEnabled(const std::string& vaultId,
                                                  std::string_view mode) noexcept {
  OBX_RECORD("travel_mode_enabled", {{"mode", mode}})
}
void SecurityActivityLog::recordTravelModeDisabled(const std::string& vaultId,
                                                   std::string_view mode) noexcept {
  OBX_RECORD("travel_mode_disabled", {{"mode", mode}})
}
void SecurityActivityLog::recordPasswordChanged(const std::string& vaultId) noexcept {
  OBX_RECORD("password_changed", nullptr)
}
void SecurityActivityLog::recordFastUnlockGlobalRevoked(const std::string& vaultId) noexcept {
  OBX_RECORD("pw_share_fast_unlock_global_revoked", nullptr)
}
void SecurityActivityLog::recordFastUnlockEpochMismatch(const std::string& vaultId) noexcept {
  OBX_RECORD("pw_share_fast_unlock_reject_epoch_mismatch", nullptr)
}
// The watermark is stored as passed and counts toward the size limit. If it pushes the detail over
// that limit, the counts are lost with it and the description shows 0 pulled items and 0 deletes.
void SecurityActivityLog::recordLanSyncSessionCompleted(const std::string& vaultId, double pulledItems,
                                                        double pulledDeletes, double pushedItems,
                                                        const Json& watermark) noexcept {
  OBX_RECORD("lan_sync_session_completed", {{"pulledItems", pulledItems},
                                            {"pulledDeletes", pulledDeletes},
                                            {"pushedItems", pushedItems},
                                            {"watermark", watermark}})
}
void SecurityActivityLog::recordP2pSyncSessionCompleted(const std::string& vaultId, double pulledItems,
                                                        double pulledDeletes, double pushedItems,
                                                        const Json& watermark) noexcept {
  OBX_RECORD("p2p_sync_session_completed", {{"pulledItems", pulledItems},
                                            {"pulledDeletes", pulledDeletes},
                                            {"pushedItems", pushedItems},
                                            {"watermark", watermark}})
}
// Keeps all four counters apart in the stored detail, although the description adds updated and
// importUpdated together.
void SecurityActivityLog::recordSyncMergeApplied(const std::string& vaultId, const SyncMergeCounts& counts,
                                                 std::string_view source) noexcept {
  OBX_RECORD("sync_merge_applied", {{"updatedCount", counts.updated},
                                    {"deletedCount", counts.deleted},
                                    {"archivedCount", counts.archived},
                                    {"importUpdatedCount", counts.importUpdated},
                                    {"source", source}})
}
// The description uses the platform alone; the replica id and shareDevMethod can be read only from
// the stored detail.
void SecurityActivityLog::recordReplicaDeviceRegistered(const std::string& vaultId,
                                                        std::string_view deviceReplicaId,
                                                        std::string_view platform,
                                                        std::string_view shareDevMethod) noexcept {
  OBX_RECORD(
      "replica_device_registered",
      {{"deviceReplicaId", deviceReplicaId}, {"platform", platform}, {"shareDevMethod", shareDevMethod}})
}
void SecurityActivityLog::recordReplicaDeviceRenamed(const std::string& vaultId,
                                                     std::string_view deviceReplicaId,
                                                     std::string_view label) noexcept {
  OBX_RECORD("replica_device_renamed", {{"deviceReplicaId", deviceReplicaId}, {"label", label}})
}
// The label is stored with the event, so the description does not depend on a device record that
// may have changed since.
void SecurityActivityLog::recordReplicaDeviceRevoked(const std::string& vaultId,
                                                     std::string_view deviceReplicaId,
                                                     std::string_view label) noexcept {
  OBX_RECORD("replica_device_revoked", {{"deviceReplicaId", deviceReplicaId}, {"label", label}})
}
// Both version numbers are kept in the detail, while the description of this event has no
// parameters.
void SecurityActivityLog::recordReplicaDeviceReenrollRequired(const std::string& vaultId,
                                                              std::string_view deviceReplicaId,
                                                              double polynomialVersionAtEnroll,
                                                              double currentPolynomialVersion) noexcept {
  OBX_RECORD("replica_device_reenroll_required", {{"deviceReplicaId", deviceReplicaId},
                                                  {"polynomialVersionAtEnroll", polynomialVersionAtEnroll},
                                                  {"currentPolynomialVersion", currentPolynomialVersion}})
}

#undef OBX_RECORD

// The draft and item recorders take no vault id and go through recordInActiveVault. Their JSON
// argument is built before that call begins, outside its try block, so each needs a try of its
// own.
void SecurityActivityLog::recordDraftPublished(std::string_view itemId, std::string_view source) noexcept {
  try {
    recordInActiveVault("draft_published", {{"itemId", itemId}, {"source", source}});
  } catch (...) {
  }
}
void SecurityActivityLog::recordDraftDiscarded(std::string_view itemId) noexcept {
  try {
    recordInActiveVault("draft_discarded", {{"itemId", itemId}});
  } catch (...) {
  }
}
// Item events store the id and category but no title, and kItem would filter a title out. Their
// descriptions therefore cannot name the item.
void SecurityActivityLog::recordItemTrashed(std::string_view itemId, std::string_view category) noexcept {
  try {
    recordInActiveVault("item_trashed", {{"itemId", itemId}, {"category", category}});
  } catch (...) {
  }
}
void SecurityActivityLog::recordItemRestored(std::string_view itemId, std::string_view category) noexcept {
  try {
    recordInActiveVault("item_restored", {{"itemId", itemId}, {"category", category}});
  } catch (...) {
  }
}
void SecurityActivityLog::recordItemArchived(std::string_view itemId, std::string_view category) noexcept {
  try {
    recordInActiveVault("item_archived", {{"itemId", itemId}, {"category", category}});
  } catch (...) {
  }
}
void SecurityActivityLog::recordItemUnarchived(std::string_view itemId, std::string_view category) noexcept {
  try {
    recordInActiveVault("item_unarchived", {{"itemId", itemId}, {"category", category}});
  } catch (...) {
  }
}
void SecurityActivityLog::recordItemPermanentDelete(std::string_view itemId,
                                                    std::string_view category) noexcept {
  try {
    recordInActiveVault("item_permanent_delete", {{"itemId", itemId}, {"category", category}});
  } catch (...) {
  }
}

// Returns the values as stored, fractions included; recordSecurityActivity truncates the row limit
// only when it applies it. Errors from opening or reading the vault reach the caller.
SecurityLogRetention SecurityActivityLog::getSecurityLogRetention(const std::string& vaultId) {
  const SecurityPrefs prefs = readSecurityPrefs(open_(vaultId));
  return {prefs.retentionDays, prefs.maxRows};
}

// Also resets the row limit to its default, whatever was stored before. Nothing is trimmed here: a
// shorter retention takes effect when the next event is recorded.
void SecurityActivityLog::setSecurityLogRetentionDays(const std::string& vaultId, double days) {
  assertVaultWritable(vaultId);
  const auto session = open_(vaultId);
  session.withTransaction([&] {
    // Read and write happen in one transaction, so a change to fastUnlockDays cannot slip in
    // between and be overwritten with the older value.
    SecurityPrefs prefs = readSecurityPrefs(session);
    // Infinity and NaN select the default, while any finite number is stored unchanged. If the
    // whole section then equals the defaults, writeSecurityPrefs deletes its row.
    prefs.retentionDays = std::isfinite(days) ? days : kDefaultSecurityLogRetentionDays;
    prefs.maxRows = kDefaultSecurityLogMaxRows;
    writeSecurityPrefs(session, prefs);
  });
}

// Pages run from newest to oldest: offset 100 with limit 50 returns the 101st to the 150th newest
// entry. An offset past the end gives an empty list.
std::vector<SecurityActivityEntry> SecurityActivityLog::listSecurityActivity(const std::string& vaultId,
                                                                             std::int64_t offset,
                                                                             std::int64_t limit) {
  const auto session = open_(vaultId);
  return readEntries(
      session.queryRows(std::string(kSelectEntries) + " LIMIT ? OFFSET ?",
                        Json::array({std::max<std::int64_t>(limit, 0), std::max<std::int64_t>(offset, 0)})));
}

// Loads the whole log into memory in the same order as the pages; its size is held down only by
// the trimming done at each recorded event.
std::vector<SecurityActivityEntry> SecurityActivityLog::listAllSecurityActivity(const std::string& vaultId) {
  return readEntries(open_(vaultId).queryRows(kSelectEntries));
}

// COUNT(*) yields one row even for an empty table, so both at() calls find a value. Rows past
// their retention are included until the next recorded event removes them.
std::int64_t SecurityActivityLog::countSecurityActivity(const std::string& vaultId) {
  return open_(vaultId)
      .queryRows("SELECT COUNT(*) FROM vault_security_activity_log")
      .at(0)
      .at(0)
      .get<std::int64_t>();
}

// Empties the table but leaves the retention settings in vault_meta alone. The clearing itself is
// not logged, so the list is empty afterwards.
void SecurityActivityLog::clearSecurityActivity(const std::string& vaultId) {
  assertVaultWritable(vaultId);
  open_(vaultId).execute("DELETE FROM vault_security_activity_log");
}

// Replaces the previous pointer without deleting the old log. Pass nullptr before destroying the
// installed one, or later callers would get a dangling pointer.
void installSecurityActivityLog(SecurityActivityLog* log) { g_installed = log; }
SecurityActivityLog* installedSecurityActivityLog() { return g_installed; }

}  // namespace obx::core::events
