// Expiry dates through the engine's commands on a fresh data folder: the upcoming list's window and
// reminder switch, the offsets preference, the device notification preference, and the reminder
// jobs the engine hands to a recording notifier as records change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "app/running_program_for_tests.h"
#include "core/assets/expiry_dates.h"
#include "core/assets/expiry_reminders.h"
#include "core/events/clock_and_ids.h"

namespace obx::app {
namespace {

using platform::Json;
namespace assets = core::assets;

// Keeps in memory what a real notifier would show, keyed by notification id: scheduling an id
// again replaces its job, and cancelling removes it. The tests reach its fields through onCore, as
// the engine calls it while they run.
class RecordingNotifier : public assets::ReminderNotifier {
 public:
  // Tests flip this to play the user's answer; the commands turn it into "granted" or "default".
  bool granted = true;
  std::map<std::uint32_t, assets::ExpiryReminderJob> active;
  std::vector<std::uint32_t> cancelled;

  bool permissionGranted() override { return granted; }
  void schedule(std::uint32_t id, const assets::ExpiryReminderJob& job) override { active[id] = job; }
  void cancel(std::uint32_t id) override {
    cancelled.push_back(id);
    active.erase(id);
  }
};

// Counts from today's local date at the moment of the call; a negative number gives a past date.
std::string inDays(int days) { return assets::formatIsoDate(assets::localDateOf(core::events::nowMs(), days)); }

// The engine is given only a pointer to the notifier, which the fixture owns, so the pointer must
// be taken back before the fixture goes away.
struct ExpiryProgram : ::testing::Test, testing::RunningProgram {
  ExpiryProgram() : testing::RunningProgram(false) {}
  std::string vaultId;
  RecordingNotifier notifier;

  void SetUp() override {
    if (std::getenv("OBX_IN_SESSION") == nullptr) GTEST_SKIP() << "needs scripts/with-session (a test keyring)";
    ASSERT_TRUE(start());
    vaultId = createHomeVault();
    ASSERT_FALSE(vaultId.empty());
    // With the feature off the upcoming list is empty whatever the records hold, so it is switched
    // on for every test here.
    ok("features.setFeatureEnabled", {{"featureId", "expiryReminders"}, {"enabled", true}});
    onCore([&] {
      engine().assets().expiry().setNotifier(&notifier);
      return 0;
    });
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when the program may not have started,
    // hence the check on app.
    if (app) onCore([&] {
        engine().assets().expiry().setNotifier(nullptr);
        return 0;
      });
    stop();
  }

  // The extra fields are merged last, so an expiryDate among them would override the argument. The
  // id comes back empty if the answer carries none.
  std::string record(const std::string& title, const std::string& expiry, Json extra = Json::object()) {
    Json payload = {{"expiryDate", expiry}};
    payload.update(extra);
    return ok("assets.createAssetItem", {{"category", "note"}, {"title", title}, {"payload", payload}})
        .value("id", "");
  }
  std::vector<std::string> upcomingTitles() {
    std::vector<std::string> titles;
    for (const auto& row : ok("expiry.listUpcomingExpiries")) titles.push_back(row.value("title", ""));
    return titles;
  }
  // The jobs the notifier holds now, by job id.
  std::map<std::string, assets::ExpiryReminderJob> scheduled() {
    // Copies the jobs out inside onCore, so the test then works on its own snapshot and must call
    // this again after each change. The keys change from notification id to job id, and each pair
    // is checked on the way.
    return onCore([&] {
      std::map<std::string, assets::ExpiryReminderJob> jobs;
      for (const auto& [id, job] : notifier.active) {
        EXPECT_EQ(id, assets::reminderNotificationId(job.id));
        jobs[job.id] = job;
      }
      return jobs;
    });
  }
};

TEST_F(ExpiryProgram, UpcomingListWindowAndSwitch) {
  // The default largest offset is 90, so these two records sit on either side of the window's
  // edge. "Today" is created last yet expected first, which shows that the list is ordered by date
  // and not by creation.
  record("At ninety", inDays(90));
  record("At ninety-one", inDays(91));
  record("Yesterday", inDays(-1));
  const auto off = record("Switched off", inDays(10));
  record("Today", inDays(0));
  ok("expiry.toggleItemExpiryReminders", {{"assetItemId", off}, {"enabled", false}});
  EXPECT_EQ(upcomingTitles(), (std::vector<std::string>{"Today", "At ninety"}));

  const auto badges = ok("expiry.getExpiryBadges", {{"assetItemIds", {off}}});
  // Ten days ahead is well inside the window, so the null badge can only come from the record's
  // switch. The entry itself is still there.
  EXPECT_EQ(badges[off]["badge"], Json(nullptr));
  EXPECT_EQ(badges[off]["remindersEnabled"], false);

  // The window follows the largest offset.
  ok("expiry.saveExpiryPreferences", {{"expiryReminderOffsetsDays", {7, 91}}});
  // The largest offset is now 91, which brings in the record that was one day too far.
  EXPECT_EQ(upcomingTitles(), (std::vector<std::string>{"Today", "At ninety", "At ninety-one"}));

  ok("features.setFeatureEnabled", {{"featureId", "expiryReminders"}, {"enabled", false}});
  EXPECT_TRUE(upcomingTitles().empty());
}

TEST_F(ExpiryProgram, EditorOfferFollowsTheLargestOffset) {
  const auto offer = [&](const std::string& date) {
    return ok("expiry.readItemExpiryOffer", {{"payload", {{"expiryDate", date}, {"renewalNotes", " call "}}}});
  };
  // The notes come back trimmed, " call " as "call", and a field the payload lacks comes back as
  // an empty string.
  EXPECT_EQ(offer(inDays(90)), (Json{{"expiry", {{"expiryDate", inDays(90)}, {"renewalNotes", "call"}, {"notes", ""}}},
                                     {"withinReminderWindow", true}}));
  EXPECT_EQ(offer(inDays(91))["withinReminderWindow"], false);
  EXPECT_EQ(offer(inDays(-3))["withinReminderWindow"], true);
  EXPECT_EQ(ok("expiry.readItemExpiryOffer", {{"payload", Json::object()}}),
            (Json{{"expiry", nullptr}, {"withinReminderWindow", false}}));
  ok("expiry.saveExpiryPreferences", {{"expiryReminderOffsetsDays", {7}}});
  // With 7 as the only offset, a date 8 days ahead is just outside.
  EXPECT_EQ(offer(inDays(8))["withinReminderWindow"], false);
}

TEST_F(ExpiryProgram, OffsetsPreference) {
  EXPECT_EQ(ok("expiry.loadExpiryPreferences")["expiryReminderOffsetsDays"], Json({90, 30, 7}));
  // None of the four entries is usable: zero, a number too large, a string and a fraction. Nothing
  // remains after normalising, so the whole request is refused.
  const auto refused = error("expiry.saveExpiryPreferences", {{"expiryReminderOffsetsDays", {0, 400, "x", 2.5}}});
  EXPECT_EQ(refused.value("message", ""), "At least one reminder offset is required.");
  EXPECT_EQ(refused.value("code", ""), "expiry_offsets_required");
  EXPECT_EQ(ok("expiry.loadExpiryPreferences")["expiryReminderOffsetsDays"], Json({90, 30, 7}));
  // Without the repeated 7 there are six values; the five largest are kept in descending order, so
  // 1 drops out.
  ok("expiry.saveExpiryPreferences", {{"expiryReminderOffsetsDays", {7, 30, 7, 1, 2, 3, 4}}});
  const auto saved = ok("expiry.loadExpiryPreferences");
  EXPECT_EQ(saved["expiryReminderOffsetsDays"], Json({30, 7, 4, 3, 2}));
  EXPECT_EQ(saved["maxOffsetDays"], 30);
}

TEST_F(ExpiryProgram, CorruptDevicePreferenceReadsAsDefaults) {
  // Broken JSON, two valid JSON values that are not objects, and an object with wrong values. The
  // string "true" must not count as a true switch, and "maybe" gives way to the notifier's answer.
  for (const char* stored : {"{not json", "[true]", "\"x\"", R"({"expiryNotificationsEnabled":"true",
      "expiryNotificationsPermissionState":"maybe"})"}) {
    onCore([&] {
      engine().deviceKv().write(assets::kExpiryNotificationPrefsKey, stored);
      return 0;
    });
    const auto prefs = ok("expiry.readNotificationPrefs");
    EXPECT_EQ(prefs["expiryNotificationsEnabled"], false) << stored;
    EXPECT_EQ(prefs["backupNotificationsEnabled"], false) << stored;
    EXPECT_EQ(prefs["expiryNotificationsPermissionState"], "granted") << stored;
  }
}

TEST_F(ExpiryProgram, RemindersFollowRecordsAndSwitches) {
  ok("expiry.setNotificationsEnabled", {{"enabled", true}});
  const auto id = record("Passport", inDays(20), {{"documentType", "Passport"}});
  auto jobs = scheduled();
  // At 20 days ahead the moments for the 90 and 30 day offsets have already passed, so only the 7
  // day job remains. It fires on day 20 - 7 = 13, at nine local time.
  ASSERT_EQ(jobs.size(), 1u);
  // This refers into the jobs map and is no longer valid once the map is assigned again below.
  const auto& job = jobs.begin()->second;
  EXPECT_EQ(job.id, vaultId + ":" + id + ":7");
  EXPECT_EQ(job.title, "Passport");
  EXPECT_EQ(job.fireAt, assets::localDateTimeMs(assets::localDateOf(core::events::nowMs(), 13), 9));

  // Moving the expiry replaces the jobs as a whole.
  ok("assets.updateAssetItem", {{"id", id}, {"patch", {{"payload", {{"expiryDate", inDays(40)}}}}}});
  jobs = scheduled();
  // At 40 days ahead the 30 and 7 day jobs still lie in the future, on days 10 and 33, while the
  // 90 day one does not.
  EXPECT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(jobs.count(vaultId + ":" + id + ":30"));
  EXPECT_TRUE(jobs.count(vaultId + ":" + id + ":7"));
  EXPECT_EQ(jobs[vaultId + ":" + id + ":30"].body, "Document expires in 30 days");

  ok("expiry.toggleItemExpiryReminders", {{"assetItemId", id}, {"enabled", false}});
  EXPECT_TRUE(scheduled().empty());
  ok("expiry.toggleItemExpiryReminders", {{"assetItemId", id}, {"enabled", true}});
  EXPECT_EQ(scheduled().size(), 2u);

  // Switching device notifications off cancels at once.
  ok("expiry.setNotificationsEnabled", {{"enabled", false}});
  EXPECT_TRUE(scheduled().empty());
  // An explicit reschedule must not bring the jobs back while the device switch is off.
  EXPECT_EQ(ok("expiry.rescheduleExpiryReminders"), Json::array());

  ok("expiry.setNotificationsEnabled", {{"enabled", true}});
  EXPECT_EQ(scheduled().size(), 2u);
  ok("assets.archiveAssetItem", {{"id", id}});
  EXPECT_TRUE(scheduled().empty());
}

TEST_F(ExpiryProgram, RefusedPermissionKeepsNotificationsOff) {
  onCore([&] {
    notifier.granted = false;
    return 0;
  });
  const auto refused = error("expiry.setNotificationsEnabled", {{"enabled", true}});
  EXPECT_EQ(refused.value("message", ""), "Allow notifications to enable device reminders.");
  // The record is 20 days ahead and would get a job if notifications were on, so an empty notifier
  // shows that the refusal took hold.
  record("Lease", inDays(20));
  EXPECT_TRUE(scheduled().empty());
  EXPECT_EQ(ok("expiry.readNotificationPrefs")["expiryNotificationsEnabled"], false);
}

// The backup reminder's device notifications: on only with permission, the answer stored; off keeps
// the answer; the expiry switch of the same record is left alone either way.
TEST_F(ExpiryProgram, BackupNotificationsFollowThePermissionAnswer) {
  // The first two fields are the input, the notifier's answer and the requested switch; the last
  // two are the switch and permission state expected back.
  struct Step {
    bool granted;
    bool wanted;
    bool on;
    const char* state;
  };
  // The expiry switch is turned on beforehand so that each step can show it unchanged.
  ok("expiry.setNotificationsEnabled", {{"enabled", true}});
  // The steps share one stored record, so their order matters. The third step withdraws the
  // permission and switches off, yet still expects "granted", the answer stored by the second.
  for (const Step& step : {Step{false, true, false, "default"}, Step{true, true, true, "granted"},
                           Step{false, false, false, "granted"}, Step{true, false, false, "granted"}}) {
    SCOPED_TRACE(std::string(step.wanted ? "on" : "off") + (step.granted ? " granted" : " refused"));
    onCore([&] {
      notifier.granted = step.granted;
      return 0;
    });
    const Json answer = ok("expiry.setBackupNotificationsEnabled", {{"enabled", step.wanted}});
    EXPECT_EQ(answer["backupNotificationsEnabled"], step.on);
    EXPECT_EQ(answer["expiryNotificationsPermissionState"], step.state);
    EXPECT_EQ(answer["expiryNotificationsEnabled"], true);
    const auto stored = onCore([&] { return engine().deviceKv().read(assets::kExpiryNotificationPrefsKey).value_or(""); });
    // What is stored must equal what was answered, so a later read gives the page the same state.
    EXPECT_EQ(Json::parse(stored), answer);
  }
  EXPECT_FALSE(invoke("expiry.setBackupNotificationsEnabled", {{"enabled", "yes"}}).ok);
}

}  // namespace
}  // namespace obx::app
