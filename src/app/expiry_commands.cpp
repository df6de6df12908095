// Expiry dates of the unlocked vault: the upcoming list and badges (read from the plain schedule
// table only), the vault's reminder offsets, a record's reminder switch, this device's notification
// preference and the reminder jobs built from all of it.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/travel_visibility.h"
#include "core/assets/expiry_dates.h"
#include "core/assets/expiry_reminders.h"
#include "core/data/row_readers.h"
#include "core/events/clock_and_ids.h"
#include "core/vaults/asset_list_query.h"
#include "core/events/emitters.h"
#include "core/templates/field_projection.h"
#include "core/util/error.h"

namespace obx::app {

namespace {

using platform::Call;
using platform::Json;
namespace assets = core::assets;

// The toggle is asked for on every call instead of being kept, so a switch made while the program
// runs shows in the next list or badge request.
bool featureOn(Engine& engine) { return engine.featureToggles().isFeatureEnabled("expiryReminders"); }

// A vault without stored metadata gives an empty object, so callers can read offsets from the
// result without a separate check for absence.
Json vaultMeta(Engine& engine, const std::string& vaultId) {
  auto meta = engine.vaultMeta().getVaultMeta(vaultId);
  return meta ? *meta : Json::object();
}

// The notification id is not a field of the job. It is computed here from the job id, so the page
// can match a job to the notification scheduled for it.
Json jobsJson(const std::vector<assets::ExpiryReminderJob>& jobs) {
  Json out = Json::array();
  for (const auto& job : jobs)
    out.push_back({{"id", job.id},
                   {"vaultId", job.vaultId},
                   {"assetItemId", job.assetItemId},
                   {"fireAt", job.fireAt},
                   {"offsetDays", job.offsetDays},
                   {"title", job.title},
                   {"body", job.body},
                   {"notificationId", assets::reminderNotificationId(job.id)}});
  return out;
}

// A missing notifier and a refused permission give the same answer, "default". Only an attached
// notifier that reports the permission yields "granted".
std::string currentPermission(Engine& engine) {
  auto* notifier = engine.assets().expiry().notifier();
  return notifier != nullptr && notifier->permissionGranted() ? "granted" : "default";
}

// The live permission is handed over beside the stored text because the stored record may be
// absent or unreadable. A usable stored answer wins over the live one, which is why the setters
// below overwrite permissionState themselves when they need the current answer.
assets::ExpiryNotificationPrefs readPrefs(Engine& engine) {
  return assets::readExpiryNotificationPrefs(engine.deviceKv().read(assets::kExpiryNotificationPrefsKey),
                                             currentPermission(engine));
}

// Works out the window from the vault's own offsets, queries the schedule rows in it, then drops
// the rows that travel mode hides. With the feature off it returns an empty array before touching
// the database.
Json upcoming(Engine& engine, const std::string& vaultId) {
  Json out = Json::array();
  if (!featureOn(engine)) return out;
  // The largest offset sets how far ahead the list looks: with offsets 90, 30 and 7, a record
  // expiring in 90 days is listed and one expiring in 91 is not.
  const int days = assets::maxExpiryReminderOffsetDays(assets::currentExpiryReminderOffsets(vaultMeta(engine, vaultId)));
  const Json travel = engine.travelFilter(vaultId);
  auto session = engine.sqlClient().openVaultDb(vaultId);
  for (const auto& row :
       assets::listUpcomingExpiries(engine.sqlClient(), vaultId, days, assets::kUpcomingExpiryLimit, core::events::nowMs())) {
    if (!visibleInTravelMode(session, travel, row.assetItemId, row.category, row.title)) continue;
    out.push_back({{"assetItemId", row.assetItemId},
                   {"category", row.category},
                   {"title", row.title},
                   {"expiryDate", row.expiryDate},
                   {"remindersEnabled", row.remindersEnabled}});
  }
  return out;
}

}  // namespace

void registerExpiryCommands(platform::CommandTable& table, std::shared_ptr<Engine> engine) {
  table.core("expiry.loadExpiryPreferences", [engine](Call&) -> Result<Json> {
    const auto offsets = assets::currentExpiryReminderOffsets(vaultMeta(*engine, requireUnlockedVault(*engine)));
    return Json{{"expiryReminderOffsetsDays", offsets},
                {"maxOffsetDays", assets::maxExpiryReminderOffsetDays(offsets)},
                {"featureOn", featureOn(*engine)}};
  });
  table.core("expiry.saveExpiryPreferences", [engine](Call& call) -> Result<Json> {
    const auto vaultId = requireUnlockedVault(*engine);
    // Normalising drops unusable entries and duplicates, sorts in descending order and keeps five
    // at most: 7, 30, 7, 1, 2, 3, 4 becomes 30, 7, 4, 3, 2.
    const auto offsets = assets::normalizeExpiryReminderOffsets(argValue(call.args().any("expiryReminderOffsetsDays")));
    // This check comes before the write, so a refused request leaves both the stored offsets and
    // the scheduled jobs as they were.
    if (offsets.empty()) return fail("expiry_offsets_required", "At least one reminder offset is required.");
    engine->vaultMeta().updateVaultMeta(vaultId, Json{{"expiryReminderOffsetsDays", offsets}});
    // Rescheduling receives only the vault id, so the new offsets have to be stored before it
    // runs. The upcoming list in the answer likewise rereads them from the metadata.
    engine->assets().expiry().rescheduleExpiryReminders(vaultId);
    return Json{{"expiryReminderOffsetsDays", offsets}, {"upcoming", upcoming(*engine, vaultId)}};
  });
  table.core("expiry.listUpcomingExpiries", [engine](Call&) -> Result<Json> {
    return upcoming(*engine, requireUnlockedVault(*engine));
  });
  table.core("expiry.getExpiryBadges", [engine](Call& call) -> Result<Json> {
    const auto vaultId = requireUnlockedVault(*engine);
    const auto ids = argValue(call.args().textList("assetItemIds"));
    Json out = Json::object();
    const bool on = featureOn(*engine);
    // One instant serves the whole batch, so two records with the same date cannot get different
    // badges when midnight passes during the loop.
    const auto now = core::events::nowMs();
    // The answer has keys only for the ids this lookup returns, so the page must expect some
    // requested ids to be absent.
    for (const auto& [id, row] : assets::getExpirySchedulesByIds(engine->sqlClient(), vaultId, ids)) {
      // Turning the feature off blanks the badge only; the date and the record's own switch are
      // still reported.
      const auto badge = on ? assets::expiryBadgeState(row.expiryDate, row.remindersEnabled, now) : assets::ExpiryBadge::None;
      out[id] = {{"expiryDate", row.expiryDate},
                 {"remindersEnabled", row.remindersEnabled},
                 {"badge", badge == assets::ExpiryBadge::None ? Json(nullptr) : Json(assets::expiryBadgeName(badge))}};
    }
    return out;
  });
  // What the item editor needs of a payload's expiry: the banner's fields and whether the date falls
  // within the largest reminder offset (expired dates included), which is when it offers the tag.
  table.core("expiry.readItemExpiryOffer", [engine](Call& call) -> Result<Json> {
    const auto vaultId = requireUnlockedVault(*engine);
    const Json payload = argValue(call.args().any("payload"));
    // The expiry is read from the payload the caller sends, not from the saved record, so edits
    // that are not saved yet count.
    const auto info = core::templates::readExpiryInfo(payload);
    if (!info) return Json{{"expiry", nullptr}, {"withinReminderWindow", false}};
    // The count is negative for past dates, so -3 passes the comparison with 90 below. It is empty
    // when no day count can be made, and that reads as outside the window.
    const auto days = assets::daysUntilDate(info->expiryDate, core::events::nowMs());
    const int maxDays = assets::maxExpiryReminderOffsetDays(
        assets::currentExpiryReminderOffsets(vaultMeta(*engine, vaultId)));
    return Json{{"expiry", {{"expiryDate", info->expiryDate}, {"renewalNotes", info->renewalNotes}, {"notes", info->notes}}},
                {"withinReminderWindow", days.has_value() && *days <= maxDays}};
  });
  table.core("expiry.toggleItemExpiryReminders", [engine](Call& call) -> Result<Json> {
    const auto vaultId = requireUnlockedVault(*engine);
    const auto id = argValue(call.args().text("assetItemId"));
    const bool enabled = argValue(call.args().boolean("enabled"));
    core::templates::ExpiryScheduleRows rows(engine->sqlClient());
    // Looking the row up first means a record without an expiry is refused before anything is
    // written or announced.
    if (!rows.getExpirySchedule(vaultId, id)) return fail("not_found", "This record has no expiry date.");
    auto& bus = engine->events();
    // The row change is reported through these two callbacks, which pass it on to the event bus as
    // an update carrying the date or as a deletion.
    rows.setItemExpiryRemindersEnabled(
        vaultId, id, enabled,
        {[&bus](const std::string& v, const std::string& item, const std::string& date) {
           core::events::emitExpiryScheduleUpdated(bus, v, item, date);
         },
         [&bus](const std::string& v, const std::string& item) { core::events::emitExpiryScheduleDeleted(bus, v, item); }});
    engine->assets().expiry().rescheduleExpiryReminders(vaultId);
    return Json(nullptr);
  });
  table.core("expiry.startExpiryReminders", [engine](Call&) -> Result<Json> {
    // Failures are left for the next unlock's rebuild.
    try {
      const auto vaultId = requireUnlockedVault(*engine);
      // The schedule rows come first because the reminder jobs are built from them; in the other
      // order the jobs would reflect the old rows.
      engine->assets().items().rebuildExpirySchedules(vaultId);
      engine->assets().expiry().rescheduleExpiryReminders(vaultId);
    } catch (const std::exception&) {
    }
    return Json(nullptr);
  });
  table.core("expiry.rescheduleExpiryReminders", [engine](Call&) -> Result<Json> {
    return jobsJson(engine->assets().expiry().rescheduleExpiryReminders(requireUnlockedVault(*engine)));
  });
  table.core("expiry.dismissReminder", [engine](Call& call) -> Result<Json> {
    engine->assets().expiry().dismissJob(argValue(call.args().text("jobId")));
    return Json(nullptr);
  });
  table.core("expiry.readNotificationPrefs", [engine](Call&) -> Result<Json> {
    const auto prefs = readPrefs(*engine);
    // Reading also writes back what was understood, so a damaged stored record is replaced by a
    // well-formed one.
    engine->deviceKv().write(assets::kExpiryNotificationPrefsKey, prefs.toJson().dump());
    return prefs.toJson();
  });
  // The backup reminder's device notifications share the record: switching on asks for permission
  // and turns on only when it is granted, storing the answer; switching off keeps the answer.
  table.core("expiry.setBackupNotificationsEnabled", [engine](Call& call) -> Result<Json> {
    const bool enabled = argValue(call.args().boolean("enabled"));
    auto prefs = readPrefs(*engine);
    if (enabled) prefs.permissionState = currentPermission(*engine);
    // A refused permission is not an error here: the command succeeds and the answer shows the
    // switch still off.
    prefs.backupNotificationsEnabled = enabled && prefs.permissionState == "granted";
    engine->deviceKv().write(assets::kExpiryNotificationPrefsKey, prefs.toJson().dump());
    // The preference belongs to the device, so it can change with no vault unlocked; there is then
    // no reminder to reschedule.
    if (const auto vaultId = engine->unlockedVault()) engine->rescheduleBackupReminder(*vaultId);
    return prefs.toJson();
  });
  table.core("expiry.setNotificationsEnabled", [engine](Call& call) -> Result<Json> {
    const bool enabled = argValue(call.args().boolean("enabled"));
    auto prefs = readPrefs(*engine);
    prefs.permissionState = currentPermission(*engine);
    prefs.expiryNotificationsEnabled = enabled && prefs.permissionState == "granted";
    engine->deviceKv().write(assets::kExpiryNotificationPrefsKey, prefs.toJson().dump());
    if (const auto vaultId = engine->unlockedVault()) engine->assets().expiry().rescheduleExpiryReminders(*vaultId);
    // The refusal is returned last, after the off state is stored and the jobs are rebuilt to
    // match it. A caller that gets this error has still changed the stored record.
    if (enabled && !prefs.expiryNotificationsEnabled)
      return fail("notification_permission_required", "Allow notifications to enable device reminders.");
    return prefs.toJson();
  });
}

}  // namespace obx::app
