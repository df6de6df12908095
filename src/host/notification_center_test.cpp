/*
 * Exercises the schedule's life across restarts, the parsing of requests, and the whole path from
 * a page command to a button press. The fixture tests imitate a restart by building another center
 * on the same file, with a clock that moves only when the test moves it and a notifier that
 * records what it is given. The parsing tests need no center at all. The last test runs the built
 * application on a fake backend and uses the schedule file in the application's data directory,
 * which it removes before and after.
 */
#include "host/notification_center.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/config.h"
#include "host/desktop_services.h"
#include "host/desktop_shell.h"
#include "host/notification_service.h"
#include "host/startup.h"
#include "platform/application.h"
#include "platform/fs/app_data_dir.h"
#include "platform/testing/fake_backend.h"

namespace obx::host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Records what would be shown and keeps each notification's button handler, so a test can press one.
struct FakeNotifier : platform::Notifier {
  std::vector<platform::Notification> shown;
  // What available() reports; turning it off does not stop notify from recording.
  bool answering = true;
  Result<void> notify(const platform::Notification& notification) override {
    shown.push_back(notification);
    return {};
  }
  bool available() override { return answering; }
  // Works only for a notification shown with a registered action type, since the center sets no
  // handler otherwise. An index that was never shown throws from at().
  void press(std::size_t index, const std::string& actionId) { shown.at(index).onAction(actionId); }
};

// The two buttons differ in the foreground flag, so a test can tell whether the flag of the
// pressed button is passed on.
const NotificationActionType kReminder{"obx-reminder", {{"view", "View", true}, {"dismiss", "Dismiss", false}}};

// The values follow the member order of ScheduledNotification, ending with no icon. inMemoryOnly
// keeps its default of false, so these entries do reach the file.
ScheduledNotification reminder(std::uint32_t id, std::int64_t fireAt, json extra = json::object()) {
  return {id, "Passport expires", "In 30 days", fireAt, "obx-reminder", std::move(extra), std::nullopt};
}

// Each test starts without a schedule directory, with the clock at 1,000,000 and nothing shown
// yet.
class NotificationCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. Tests within one process
    // share the path, which is why it is cleared both before and after each one.
    dir_ = fs::temp_directory_path() / ("obx-notifications-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A center as a fresh start of the program makes it: same file, the clock where the test put it.
  std::unique_ptr<NotificationCenter> start() {
    // The lambdas read the fixture's members at each call, so a change to now_ reaches centers
    // that already exist, and every center of a test reports to the same notifier and action list.
    auto center = std::make_unique<NotificationCenter>(
        file(), [this] { return notifier_; }, [this] { return now_; },
        [this](const NotificationActionEvent& event) { actions_.push_back(event); });
    center->load();
    return center;
  }
  fs::path file() const { return dir_ / "obx" / "device" / "scheduled-notifications.json"; }

  fs::path dir_;
  std::int64_t now_ = 1'000'000;
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
  std::vector<NotificationActionEvent> actions_;
};

// With the clock at 1,000,000 the reminders are due at 1,060,000 and 1,120,000. Moving it by
// 90,000 to 1,090,000 lands between them, so the next start must fire the first and keep the
// second.
TEST_F(NotificationCenterTest, TheScheduleSurvivesARestartAndWhatBecameDueFiresAtTheNextStart) {
  {
    auto center = start();
    ASSERT_TRUE(center->registerActionTypes({kReminder}));
    ASSERT_TRUE(center->schedule(reminder(7, now_ + 60'000, {{"vaultId", "v1"}, {"jobId", "v1:a"}, {"assetItemId", "a"}})));
    ASSERT_TRUE(center->schedule(reminder(8, now_ + 120'000)));
    EXPECT_EQ(center->fireDue(), 0u);
    EXPECT_TRUE(notifier_->shown.empty());
    // The wait of 60,000 ms lies below the cap of one hour and is returned as it is; on the next
    // line the cap of 5,000 ms is the smaller one and wins.
    EXPECT_EQ(center->nextWakeDelay(std::chrono::hours(1)), std::chrono::milliseconds(60'000));
    EXPECT_EQ(center->nextWakeDelay(std::chrono::milliseconds(5'000)), std::chrono::milliseconds(5'000));
  }
  // The program was closed; the first reminder's time passed meanwhile.
  now_ += 90'000;
  // A new center on the same file: whatever it knows, including the button titles checked below,
  // was read back from disk.
  auto center = start();
  ASSERT_EQ(center->pending().size(), 2u);
  EXPECT_EQ(center->fireDue(), 1u);
  ASSERT_EQ(notifier_->shown.size(), 1u);
  EXPECT_EQ(notifier_->shown[0].title, "Passport expires");
  EXPECT_EQ(notifier_->shown[0].body, "In 30 days");
  ASSERT_EQ(notifier_->shown[0].actions.size(), 2u);
  EXPECT_EQ(notifier_->shown[0].actions[0].title, "View");
  EXPECT_EQ(notifier_->shown[0].actions[1].id, "dismiss");
  // Shown once: a later start does not show it again.
  EXPECT_EQ(start()->fireDue(), 0u);
  // The center that fired has also dropped the entry from its own memory, so only id 8 is left.
  EXPECT_EQ(center->pending().size(), 1u);
  EXPECT_EQ(center->pending()[0].id, 8u);

  // Pressing a button hands the notification's extra data and the button's foreground flag on.
  notifier_->press(0, "view");
  notifier_->press(0, "dismiss");
  notifier_->press(0, "unknown");
  // Three presses but two actions: "unknown" matches no button of the type, and the handler
  // returns before telling anyone.
  ASSERT_EQ(actions_.size(), 2u);
  EXPECT_EQ(actions_[0].actionId, "view");
  EXPECT_TRUE(actions_[0].foreground);
  EXPECT_FALSE(actions_[1].foreground);
  // Compares the complete payload, so an added key such as the firing time or the foreground flag
  // would fail here.
  EXPECT_EQ(actions_[0].toJson(), (json{{"actionId", "view"},
                                        {"notification",
                                         {{"id", 7},
                                          {"title", "Passport expires"},
                                          {"body", "In 30 days"},
                                          {"actionTypeId", "obx-reminder"},
                                          {"extra", {{"vaultId", "v1"}, {"jobId", "v1:a"}, {"assetItemId", "a"}}}}}}));
}

TEST_F(NotificationCenterTest, CancelByIdAcrossARestartAndReplaceBySameId) {
  {
    // This center goes out of scope at the end of the block, so the cancel below acts on entries
    // read from the file.
    auto center = start();
    ASSERT_TRUE(center->schedule(reminder(440920331, now_ + 1'000)));
    ASSERT_TRUE(center->schedule(reminder(5, now_ + 1'000)));
    // Same id again: replaced, not doubled.
    ASSERT_TRUE(center->schedule(reminder(5, now_ + 2'000)));
    EXPECT_EQ(center->pending().size(), 2u);
  }
  auto center = start();
  // 999 was never scheduled; the call must still succeed and remove the other id.
  ASSERT_TRUE(center->cancel({440920331, 999}));
  ASSERT_EQ(center->pending().size(), 1u);
  // The later time shows that the second scheduling of id 5 replaced the first one.
  EXPECT_EQ(center->pending()[0].fireAt, now_ + 2'000);
  now_ += 5'000;
  // The clock is now at 1,005,000, past the 1,002,000 of id 5. One start fires it and the next
  // finds the file empty, so both the cancel and the firing were saved.
  EXPECT_EQ(start()->fireDue(), 1u);
  EXPECT_EQ(start()->pending().size(), 0u);
}

// The three texts fail at different stages of load: the syntax, the version number, and an entry
// whose id is out of range under a valid version.
TEST_F(NotificationCenterTest, ADamagedFileIsSetAsideAndTheCenterStartsEmpty) {
  // An output stream does not create directories, so the parent has to exist before the file is
  // written.
  fs::create_directories(file().parent_path());
  for (const char* text : {"{not json", R"({"version": 2, "pending": []})", R"({"version": 1, "pending": [{"id": -1}]})"}) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // start() reads it.
    std::ofstream(file()) << text;
    auto center = start();
    EXPECT_TRUE(center->pending().empty()) << text;
    EXPECT_TRUE(fs::exists(file().string() + ".unreadable")) << text;
    // The set-aside copy stays from one round to the next, so it is the absence of the original
    // that shows the rename ran in this round.
    EXPECT_FALSE(fs::exists(file())) << text;
    // Still usable: the next change writes a good file.
    ASSERT_TRUE(center->schedule(reminder(1, now_ + 10)));
    // The reminder lies 10 ms ahead of a clock that stands still, so it remains pending and must
    // be found by a fresh center.
    EXPECT_EQ(start()->pending().size(), 1u);
    fs::remove(file());
  }
}

TEST(NotificationRequests, FieldsAndRefusals) {
  // A tiny value that no request below uses as its date, so a firing time of 5 can only have come
  // from the default.
  const std::int64_t now = 5;
  // allowWhileIdle is accepted and has no effect on the result.
  auto full = readNotificationRequest({{"id", 3},
                                       {"title", "T"},
                                       {"body", "B"},
                                       {"schedule", {{"at", {{"date", 1700000000000}, {"allowWhileIdle", false}}}}},
                                       {"actionTypeId", "obx-reminder"},
                                       {"extra", {{"kind", "backup"}}}},
                                      now);
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(full.value().kept);
  // The comparison covers every field, so it also checks that no icon is set and that inMemoryOnly
  // stays false.
  EXPECT_EQ(full.value().notification,
            (ScheduledNotification{3, "T", "B", 1700000000000, "obx-reminder", {{"kind", "backup"}}, std::nullopt}));
  // The title sits inside "options" and there is no id, so the request is read from the inner
  // object and marked as not kept.
  auto plain = readNotificationRequest({{"options", {{"title", "Hi"}}}}, now);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain.value().kept);
  EXPECT_EQ(plain.value().notification.fireAt, now);

  struct Case {
    json request;
    std::string error;
  };
  // Apart from the first, each case carries a valid title, so the refusal comes from the field
  // under test. 4294967296 is one more than the largest id, and the schedule without an id has a
  // valid date because the date is checked first.
  const Case refused[] = {
      {{{"body", "x"}}, "invalid args `title`: a notification needs a title text"},
      {{{"title", "t"}, {"id", -1}}, "invalid args `id`: expected an integer from 0 to 4294967295"},
      {{{"title", "t"}, {"id", 4294967296LL}}, "invalid args `id`: expected an integer from 0 to 4294967295"},
      {{{"title", "t"}, {"id", "1"}}, "invalid args `id`: expected an integer from 0 to 4294967295"},
      {{{"title", "t"}, {"schedule", {{"at", {{"date", 1}}}}}}, "invalid args `id`: a scheduled notification needs an id"},
      {{{"title", "t"}, {"id", 1}, {"schedule", {{"at", {{"date", "soon"}}}}}},
       "invalid args `schedule`: expected {at: {date: milliseconds since the epoch}}"},
      {{{"title", "t"}, {"id", 1}, {"schedule", {{"at", {{"date", 1}, {"repeating", true}}}}}},
       "invalid args `schedule`: repeating notifications are not supported"},
      {{{"title", "t"}, {"extra", json::array()}}, "invalid args `extra`: expected an object"},
  };
  for (const Case& c : refused) {
    auto read = readNotificationRequest(c.request, now);
    ASSERT_FALSE(read) << c.request.dump();
    EXPECT_EQ(read.error(), c.error) << c.request.dump();
  }
  // An action whose id is an empty text refuses the whole list.
  EXPECT_FALSE(readActionTypes({{"types", {{{"id", "x"}, {"actions", {{{"id", ""}, {"title", "T"}}}}}}}}));
  // "view" leaves out foreground and must come back as true, which is what kReminder holds.
  auto types = readActionTypes({{"types", {{{"id", "obx-reminder"},
                                            {"actions", {{{"id", "view"}, {"title", "View"}},
                                                         {{"id", "dismiss"}, {"title", "Dismiss"}, {"foreground", false}}}}}}}});
  ASSERT_TRUE(types);
  EXPECT_EQ(types.value(), std::vector<NotificationActionType>{kReminder});
}

// Through the service, as the page calls it: View brings the window forward and reaches the page,
// Dismiss reaches the page without showing the window.
TEST(NotificationService, ViewShowsTheWindowAndDismissDoesNot) {
  // The host's own schedule path, not a temporary one. A file left there by an earlier run would
  // add entries to the pending list counted below.
  const fs::path schedule = platform::resolveAppDataDir(buildSettings().identifier) / kNotificationScheduleFile;
  fs::remove(schedule);
  auto shell = std::make_shared<platform::testing::FakeShell>();
  platform::AppBuilder builder;
  registerHost(builder, {"/usr/bin/obx-vault"});
  platform::AppContext context = buildContext(nullptr);
  // Grants the main window the commands that this test invokes.
  platform::testing::grantToMain(context.access,
                                 {"plugin:notification|register_action_types", "plugin:notification|notify",
                                  "plugin:notification|get_pending", "plugin:notification|cancel",
                                  "plugin:notification|is_permission_granted", "plugin:window|set_badge_count",
                                  "plugin:window|set_overlay_icon"});
  auto backend = std::make_unique<platform::testing::FakeBackend>(std::vector<std::string>{"main"}, shell);
  // Taken before the backend is moved into the application, after which the test no longer holds
  // it.
  auto log = backend->log();
  auto app = std::move(builder.build(std::move(context), std::move(backend))).value();
  ASSERT_TRUE(app->run(onRunEvent).ok());
  // Installed only once the application is running, which works because the center asks for its
  // notifier at each showing.
  auto notifier = std::make_shared<FakeNotifier>();
  platform::DesktopServices services;
  services.notifier = notifier;
  app->state<platform::DesktopServicesSlot>().install(services);
  const auto call = [&](const std::string& command, json args = json::object()) {
    return platform::testing::invokeAndWait(*app, {command, std::move(args)});
  };

  ASSERT_TRUE(call("plugin:notification|register_action_types",
                   {{"types", {{{"id", "obx-reminder"},
                                {"actions", {{{"id", "view"}, {"title", "View"}},
                                             {{"id", "dismiss"}, {"title", "Dismiss"}, {"foreground", false}}}}}}}})
                  .ok);
  const json extra = {{"kind", "backup"}, {"vaultId", "v1"}, {"jobId", "backup:v1"}};
  // Due already: shown at once. Far in the future: kept.
  ASSERT_TRUE(call("plugin:notification|notify", {{"id", 11}, {"title", "Back up"}, {"schedule", {{"at", {{"date", 1}}}}},
                                                   {"actionTypeId", "obx-reminder"}, {"extra", extra}})
                  .ok);
  ASSERT_TRUE(call("plugin:notification|notify", {{"id", 12}, {"title", "Later"}, {"schedule", {{"at", {{"date", 4102444800000}}}}}}).ok);
  // Id 11 had the date 1, long past, so it was shown and forgotten; only id 12 is still waiting.
  EXPECT_EQ(call("plugin:notification|get_pending").value.size(), 1u);
  EXPECT_EQ(call("plugin:notification|is_permission_granted").value, true);
  // The permission answer follows the notifier's availability at the time of the call.
  notifier->answering = false;
  EXPECT_EQ(call("plugin:notification|is_permission_granted").value, false);
  ASSERT_TRUE(call("plugin:notification|cancel", {{"notifications", {12}}}).ok);
  EXPECT_EQ(call("plugin:notification|get_pending").value, json::array());
  // Only id 11 was shown; id 12 was cancelled while it was still waiting.
  ASSERT_EQ(notifier->shown.size(), 1u);

  // Drops the calls recorded so far, so that whatever appears from here on was caused by the
  // button presses.
  shell->calls.clear();
  notifier->press(0, "dismiss");
  EXPECT_TRUE(shell->calls.empty());
  notifier->press(0, "view");
  EXPECT_NE(std::find(shell->calls.begin(), shell->calls.end(), "show main"), shell->calls.end());
  std::vector<json> actions;
  // The log can hold other events too, so the payloads are picked out by event name and stay in
  // the order of the presses.
  for (const auto& delivered : log->delivered) {
    if (delivered.event == kNotificationActionEvent) actions.push_back(delivered.payload);
  }
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0]["actionId"], "dismiss");
  EXPECT_EQ(actions[1]["actionId"], "view");
  EXPECT_EQ(actions[1]["notification"]["extra"], extra);
  EXPECT_EQ(actions[1]["notification"]["id"], 11);

  // No badge on this desktop: the window command says so; the overlay icon is never offered here.
  EXPECT_EQ(call("plugin:window|set_badge_count", {{"count", 3}}).value, kDesktopOnly);
  EXPECT_EQ(call("plugin:window|set_overlay_icon").value, kWindowsOnly);
  fs::remove(schedule);
}

}  // namespace
}  // namespace obx::host
