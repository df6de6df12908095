/*
 * Reads expiry schedules from the vault database and keeps the host's scheduled notifications in
 * step with them. Rescheduling gathers offsets and preferences, cancels what is known for the
 * vault, builds jobs from the schedules and hands them to the notifier. The map known_ links job
 * ids to notification ids and is what cancelling and dismissing work from, so a notification
 * missing from it is not cancelled here.
 */
#include "core/assets/expiry_reminders.h"

#include "core/data/row_readers.h"

namespace obx::core::assets {

using Json = nlohmann::json;

std::vector<UpcomingExpiry> listUpcomingExpiries(data::VaultSqlClient& sql, const std::string& vaultId,
                                                 int maxOffsetDays, int limit, std::int64_t nowMs) {
  // Dates are stored as text and compared as text in the query. With zero-padded YYYY-MM-DD, text
  // order is date order, so both bounds work without conversion.
  const std::string from = formatIsoDate(localDateOf(nowMs));
  const std::string to = formatIsoDate(localDateOf(nowMs, maxOffsetDays));
  auto session = sql.openVaultDb(vaultId);
  const auto rows = session.query(
      "SELECT s.asset_item_id, s.category, i.tit, s.expiry_date, s.reminders_enabled FROM asset_expiry_schedules s "
      "JOIN asset_items i ON i.id = s.asset_item_id WHERE s.reminders_enabled = 1 AND s.expiry_date >= ? "
      "AND s.expiry_date <= ? ORDER BY s.expiry_date ASC LIMIT ?",
      {from, to, std::int64_t{limit}});
  std::vector<UpcomingExpiry> result;
  for (const auto& row : rows)
    result.push_back({data::rowString(row, 0, "asset_item_id"), data::rowString(row, 1, "category"),
                      data::rowString(row, 2, "tit"), data::rowString(row, 3, "expiry_date"),
                      data::rowInteger(row, 4, "reminders_enabled") != 0});
  return result;
}

// Schedules with reminders off are returned too, with their flag; buildExpiryReminderJobs is what
// leaves them out.
std::vector<ExpiryScheduleForReminders> listAllExpirySchedules(data::VaultSqlClient& sql, const std::string& vaultId) {
  auto session = sql.openVaultDb(vaultId);
  const auto rows = session.query(
      "SELECT s.asset_item_id, i.tit, s.expiry_date, s.document_type, s.reminders_enabled FROM asset_expiry_schedules s "
      "JOIN asset_items i ON i.id = s.asset_item_id WHERE i.arc IS NULL ORDER BY s.expiry_date ASC",
      {});
  std::vector<ExpiryScheduleForReminders> result;
  for (const auto& row : rows)
    result.push_back({data::rowString(row, 0, "asset_item_id"), data::rowString(row, 1, "tit"),
                      data::rowString(row, 2, "expiry_date"), data::rowOptionalString(row, 3, "document_type"),
                      data::rowInteger(row, 4, "reminders_enabled") != 0});
  return result;
}

// An id without a schedule has no entry in the map, so callers must look it up and not assume it.
// A repeated id is read again but keeps its first row.
std::map<std::string, templates::ExpiryScheduleRow> getExpirySchedulesByIds(data::VaultSqlClient& sql,
                                                                            const std::string& vaultId,
                                                                            const std::vector<std::string>& ids) {
  std::map<std::string, templates::ExpiryScheduleRow> result;
  if (ids.empty()) return result;
  templates::ExpiryScheduleRows rows(sql);
  for (const auto& id : ids)
    if (auto row = rows.getExpirySchedule(vaultId, id)) result.emplace(id, *row);
  return result;
}

Json ExpiryNotificationPrefs::toJson() const {
  return Json{{"expiryNotificationsEnabled", expiryNotificationsEnabled},
              {"backupNotificationsEnabled", backupNotificationsEnabled},
              {"expiryNotificationsPermissionState", permissionState}};
}

ExpiryNotificationPrefs readExpiryNotificationPrefs(const std::optional<std::string>& stored,
                                                    const std::string& currentPermission) {
  ExpiryNotificationPrefs prefs;
  prefs.permissionState = currentPermission;
  if (!stored) return prefs;
  // With exceptions switched off, broken text yields a discarded value, which the next line turns
  // into the defaults.
  const Json parsed = Json::parse(*stored, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return prefs;
  // Comparing with true accepts the JSON boolean alone; a stored 1 or "true" reads as off.
  const auto flag = [&parsed](const char* key) { return parsed.contains(key) && parsed[key] == true; };
  prefs.expiryNotificationsEnabled = flag("expiryNotificationsEnabled");
  prefs.backupNotificationsEnabled = flag("backupNotificationsEnabled");
  const auto state = parsed.find("expiryNotificationsPermissionState");
  if (state != parsed.end() && state->is_string()) {
    const auto text = state->get<std::string>();
    if (text == "granted" || text == "denied" || text == "default" || text == "unsupported") prefs.permissionState = text;
  }
  return prefs;
}

std::vector<ExpiryReminderJob> ExpiryReminderService::rescheduleExpiryReminders(const std::string& vaultId) {
  // Offsets and preferences are read before anything is cancelled, so an exception from either
  // leaves the existing reminders in place.
  const auto offsets = currentExpiryReminderOffsets(ctx_.vaultMeta(vaultId));
  const bool granted = ctx_.notifier != nullptr && ctx_.notifier->permissionGranted();
  const auto prefs = readExpiryNotificationPrefs(ctx_.readPrefs(), granted ? "granted" : "default");
  // Cancelling comes before the checks below, so switching off the feature or the preference also
  // removes reminders already scheduled. The checks also guard the notifier: without one, granted
  // is false and the loop is not reached.
  cancelVaultReminders(vaultId);
  if (!ctx_.featureOn() || !prefs.expiryNotificationsEnabled || !granted) return {};
  auto jobs = buildExpiryReminderJobs(vaultId, listAllExpirySchedules(ctx_.sql, vaultId), offsets, ctx_.clock());
  for (const auto& job : jobs) {
    const auto id = reminderNotificationId(job.id);
    ctx_.notifier->schedule(id, job);
    known_[job.id] = id;
  }
  return jobs;
}

void ExpiryReminderService::cancelVaultReminders(const std::string& vaultId) {
  // The colon keeps vaults apart: "v1:" does not match "v10:item:7". The map is sorted, so the
  // vault's jobs form one run starting at lower_bound, and the loop ends at the first foreign key.
  const std::string prefix = vaultId + ":";
  for (auto it = known_.lower_bound(prefix); it != known_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    const auto id = it->second;
    it = known_.erase(it);  // forgotten even when the host fails to cancel it
    if (ctx_.notifier) ctx_.notifier->cancel(id);
  }
}

void ExpiryReminderService::dismissJob(const std::string& jobId) {
  const auto it = known_.find(jobId);
  if (it == known_.end()) return;
  // The id is copied out first because erasing the entry invalidates the iterator. A job id that
  // is not known returns above without a call to the host.
  const auto id = it->second;
  known_.erase(it);
  if (ctx_.notifier) ctx_.notifier->cancel(id);
}

std::vector<std::string> ExpiryReminderService::knownJobIds() const {
  std::vector<std::string> ids;
  for (const auto& [id, _] : known_) ids.push_back(id);
  return ids;
}

}  // namespace obx::core::assets
