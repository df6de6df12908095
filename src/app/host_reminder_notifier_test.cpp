// Expiry reminders through the host's notification center: kept in memory only, shown with View and
// Dismiss when due, cancelled by notification id, and the program's engine wired to the center.
#include "app/host_reminder_notifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/running_program_for_tests.h"

namespace obx::app {
namespace {

// Stands in for the desktop: each notification the center shows is kept in order and reported as
// delivered, so a test can inspect it and later call its stored onAction as a button press would.
struct ShownNotifier : platform::Notifier {
  std::vector<platform::Notification> shown;
  Result<void> notify(const platform::Notification& notification) override {
    shown.push_back(notification);
    return {};
  }
};

// The id here is the same text the tests pass to reminderNotificationId, and it comes back as
// "jobId" in the notification's extra data. The kind keeps its default, so the expected extra data
// has "assetItemId" and no "kind".
core::assets::ExpiryReminderJob job(std::int64_t fireAt) {
  core::assets::ExpiryReminderJob j;
  j.id = "v1:item-1:7";
  j.vaultId = "v1";
  j.assetItemId = "item-1";
  j.fireAt = fireAt;
  j.offsetDays = 7;
  j.title = "Passport";
  j.body = "Document expires in 7 days";
  return j;
}

// Member order matters: the center is built from the file path, and the notifier keeps a reference
// to the center, so each must be declared after what it uses. The process id in the folder name
// keeps test processes running at once apart.
struct ReminderCenter : ::testing::Test {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("obx-reminders-" + std::to_string(::getpid()));
  std::filesystem::path file = dir / "scheduled.json";
  std::shared_ptr<ShownNotifier> desktop = std::make_shared<ShownNotifier>();
  // The center reads this value as its clock, so a test makes time pass by adding to it and never
  // waits.
  std::int64_t now = 1'000'000;
  std::vector<std::string> actions;
  int rearmed = 0;
  host::NotificationCenter center{file, [this] { return desktop; }, [this] { return now; },
                                  [this](const host::NotificationActionEvent& e) { actions.push_back(e.actionId); }};
  HostReminderNotifier notifier{center, [this] { ++rearmed; }};

  ~ReminderCenter() override { std::filesystem::remove_all(dir); }
  std::string fileText() {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(ReminderCenter, JobsStayInMemoryAndShowWithViewAndDismissWhenDue) {
  const auto id = core::assets::reminderNotificationId("v1:item-1:7");
  // Scheduled on the center directly, which bypasses the notifier and its rearm callback; that is
  // why only one rearm is counted below.
  ASSERT_TRUE(center.schedule({99, "Backup", "", now + 10, std::nullopt, nlohmann::json::object(), std::nullopt}).ok());
  notifier.schedule(id, job(now + 5000));
  EXPECT_EQ(rearmed, 1);
  ASSERT_EQ(center.pending().size(), 2u);
  EXPECT_EQ(center.pending()[1].extra, (nlohmann::json{{"vaultId", "v1"}, {"assetItemId", "item-1"}, {"jobId", "v1:item-1:7"}}));
  // The file keeps the page's own notification and the action type, never the reminder.
  EXPECT_NE(fileText().find("\"Backup\""), std::string::npos);
  EXPECT_NE(fileText().find("obx-reminder"), std::string::npos);
  EXPECT_EQ(fileText().find("Passport"), std::string::npos);

  std::vector<std::string> observed;
  center.addActionObserver([&](const host::NotificationActionEvent& e) {
    observed.push_back(e.actionId + " " + e.notification.extra.value("jobId", ""));
  });
  // The clock moves from 1,000,000 to 1,005,000. The backup notice was due at 1,000,010 and the
  // reminder at exactly 1,005,000, so both fire, and a time equal to the clock counts as due.
  now += 5000;
  EXPECT_EQ(center.fireDue(), 2u);
  ASSERT_EQ(desktop->shown.size(), 2u);
  const auto& shown = desktop->shown[1];
  EXPECT_EQ(shown.title, "Passport");
  EXPECT_EQ(shown.body, "Document expires in 7 days");
  ASSERT_EQ(shown.actions.size(), 2u);
  EXPECT_EQ(shown.actions[0].id, "view");
  EXPECT_EQ(shown.actions[1].id, "dismiss");
  // One press must reach both listeners: the callback given to the center's constructor and the
  // observer added above, which also gets the job id through the extra data.
  shown.onAction("dismiss");
  EXPECT_EQ(actions, std::vector<std::string>{"dismiss"});
  EXPECT_EQ(observed, std::vector<std::string>{"dismiss v1:item-1:7"});
}

TEST_F(ReminderCenter, CancelForgetsTheJobsNotification) {
  const auto id = core::assets::reminderNotificationId("v1:item-1:7");
  notifier.schedule(id, job(now + 5000));
  notifier.schedule(id, job(now + 6000));  // the same id replaces
  ASSERT_EQ(center.pending().size(), 1u);
  // The second schedule's time, 1,006,000, must have replaced 1,005,000, not merely been dropped
  // as a duplicate.
  EXPECT_EQ(center.pending()[0].fireAt, now + 6000);
  notifier.cancel(id);
  EXPECT_TRUE(center.pending().empty());
  EXPECT_TRUE(notifier.permissionGranted());
}

TEST(ReminderProgram, TheEngineSchedulesItsRemindersOnTheHostsCenter) {
  testing::RunningProgram program;
  // The engine is reached through onCore. The cast below yields null for any other notifier
  // implementation, so it proves which one was wired in.
  auto* notifier = program.onCore([&] { return program.engine().assets().expiry().notifier(); });
  ASSERT_NE(notifier, nullptr);
  EXPECT_NE(dynamic_cast<HostReminderNotifier*>(notifier), nullptr);
  // Browser mode's fake desktop has no notification server: no permission.
  EXPECT_FALSE(program.onCore([&] { return notifier->permissionGranted(); }));
}

}  // namespace
}  // namespace obx::app
