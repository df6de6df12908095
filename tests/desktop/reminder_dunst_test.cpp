// Due reminders (an item's expiry, a vault's backup) reach a real notification server: dunst on a
// virtual X display (Xvfb) and a private session bus of this test's own. Each goes the way the program
// sends it (the engine's job through the host's notification center and libnotify), and
// `dunstctl history` then holds its title and body. Every tool it needs must be installed (scripts/setup): a missing one fails the test.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <libnotify/notify.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/host_reminder_notifier.h"
#include "core/assets/expiry_dates.h"
#include "core/sync/backups.h"
#include "host/notification_center.h"
#include "platform/desktop/desktop_services_gtk.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgio-2.0.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libnotify.so\nleak:libdbus-1.so\n";
}

namespace {

bool iterateUntil(const std::function<bool()>& done, int seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

bool installed(const char* program) {
  gchar* found = g_find_program_in_path(program);
  g_free(found);
  return found != nullptr;
}

struct Child {
  GPid pid = 0;
  ~Child() {
    if (pid != 0) {
      ::kill(pid, SIGTERM);
      g_spawn_close_pid(pid);
    }
  }
};

// A notification server of the test's own: Xvfb, a private session bus and dunst on them, with the
// host's notification center over libnotify (as the program has it) and the engine's notifier.
class DunstSession : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "dbus-daemon", "dunst", "dunstctl"}) {
      ASSERT_TRUE(installed(tool)) << tool << " is missing: run scripts/setup";
    }
    // A virtual display of our own: Xvfb picks a free number and writes it to the pipe.
    gchar* xargv[] = {const_cast<gchar*>("Xvfb"), const_cast<gchar*>("-displayfd"), const_cast<gchar*>("1"),
                      const_cast<gchar*>("-screen"), const_cast<gchar*>("0"), const_cast<gchar*>("640x480x24"),
                      const_cast<gchar*>("-nolisten"), const_cast<gchar*>("tcp"), nullptr};
    gint xout = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, xargv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &xvfb_.pid,
                                         nullptr, &xout, nullptr, &error))
        << (error != nullptr ? error->message : "");
    std::string display;
    char c = 0;
    while (::read(xout, &c, 1) == 1 && c != '\n') display.push_back(c);
    ::close(xout);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";

    // A session bus of our own, as dbus-run-session gives (bringing it up unsets DISPLAY: set it after).
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    ::setenv("DISPLAY", (":" + display).c_str(), 1);

    gchar* dargv[] = {const_cast<gchar*>("dunst"), nullptr};
    ASSERT_TRUE(g_spawn_async(nullptr, dargv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &dunst_.pid, &error))
        << (error != nullptr ? error->message : "");

    desktop_ = obx::platform::makeLibnotifyNotifier("Obx Vault");
    file_ = std::filesystem::temp_directory_path() / ("obx-dunst-" + std::to_string(::getpid()) + ".json");
    center_.emplace(file_, [this] { return desktop_; }, [this] { return now; }, nullptr);
    notifier_.emplace(*center_, nullptr);
    ASSERT_TRUE(iterateUntil([&] { return notifier_->permissionGranted(); })) << "dunst never answered on the bus";
  }

  void TearDown() override {
    notifier_.reset();
    center_.reset();
    desktop_.reset();
    if (dunst_.pid != 0) ::kill(dunst_.pid, SIGTERM);
    // libnotify holds the session bus connection until it is uninitialised, and g_test_dbus_down waits
    // (30 s, then only a warning) for the last reference to that connection to go.
    notify_uninit();
    if (bus_ != nullptr) {
      g_test_dbus_down(bus_);
      g_object_unref(bus_);
    }
    std::filesystem::remove(file_);
  }

  // dunst moves a notification to its history once it is closed: the history once it holds `text`.
  std::string historyWith(const std::string& text) {
    std::string history;
    iterateUntil([&] {
      run("dunstctl close-all 2>/dev/null");
      history = run("dunstctl history 2>/dev/null");
      return history.find(text) != std::string::npos;
    });
    return history;
  }

  obx::app::HostReminderNotifier& notifier() { return *notifier_; }
  obx::host::NotificationCenter& center() { return *center_; }

  std::int64_t now = 1'800'000'000'000;

 private:
  Child xvfb_;
  Child dunst_;
  GTestDBus* bus_ = nullptr;
  std::shared_ptr<obx::platform::Notifier> desktop_;
  std::filesystem::path file_;
  std::optional<obx::host::NotificationCenter> center_;
  std::optional<obx::app::HostReminderNotifier> notifier_;
};

TEST_F(DunstSession, ADueExpiryReminderShowsInDunstHistoryWithTitleAndBody) {
  // The engine's job for a passport expiring in 7 days, 09:00 local on its day.
  const auto expiry = obx::core::assets::formatIsoDate(obx::core::assets::localDateOf(now, 30));
  const auto jobs = obx::core::assets::buildExpiryReminderJobs(
      "v1", {{"item-1", "Passport of Ada", expiry, std::string("Passport"), true}}, {7}, now);
  ASSERT_EQ(jobs.size(), 1u);
  notifier().schedule(obx::core::assets::reminderNotificationId(jobs[0].id), jobs[0]);
  EXPECT_EQ(center().fireDue(), 0u);  // not yet due
  now = jobs[0].fireAt;
  EXPECT_EQ(center().fireDue(), 1u);

  const std::string history = historyWith("Passport of Ada");
  EXPECT_NE(history.find("Passport of Ada"), std::string::npos) << history;
  EXPECT_NE(history.find("Passport expires in 7 days"), std::string::npos) << history;
}

TEST_F(DunstSession, ADueBackupReminderShowsInDunstHistoryAtNineTheNextMorning) {
  constexpr std::int64_t kDay = obx::core::sync::kDayMs;
  // Never exported: not due 6 days after creation (nothing scheduled), due after 8.
  const auto meta = [&](std::int64_t ageDays) {
    return nlohmann::json{{"displayName", "Home"}, {"createdAt", now - ageDays * kDay}, {"backupRemindersEnabled", true}};
  };
  EXPECT_FALSE(obx::core::sync::scheduleBackupReminder(&notifier(), "v1", meta(6), true, now));
  ASSERT_TRUE(obx::core::sync::scheduleBackupReminder(&notifier(), "v1", meta(8), true, now));
  EXPECT_EQ(center().fireDue(), 0u);  // it waits for 09:00 the next day
  now = obx::core::sync::nextBackupReminderFireAt(now);
  EXPECT_EQ(center().fireDue(), 1u);

  const std::string history = historyWith("Obx Vault backup");
  EXPECT_NE(history.find("Obx Vault backup"), std::string::npos) << history;
  EXPECT_NE(history.find("Export a .obxbackup backup for Home"), std::string::npos) << history;
}

}  // namespace
