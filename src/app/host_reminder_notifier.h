// The engine's expiry reminders as the host's scheduled desktop notifications: one notification per
// job, keyed by the job's notification id, with the buttons "view" and "dismiss" of the action type
// "obx-reminder", kept in memory only (a reminder of an earlier run is never left behind). Permission
// is a notification server answering on the session bus.
#pragma once

#include <functional>

#include "core/assets/expiry_reminders.h"
#include "host/notification_center.h"

namespace obx::app {

inline constexpr const char* kReminderActionType = "obx-reminder";

// The action type the reminders use (the page registers the same one).
host::NotificationActionType reminderActionType();
// The notification a job becomes.
host::ScheduledNotification reminderNotification(std::uint32_t notificationId, const core::assets::ExpiryReminderJob& job);

class HostReminderNotifier : public core::assets::ReminderNotifier {
 public:
  // `rearm`: called after every change of the schedule so the host's timer follows it.
  HostReminderNotifier(host::NotificationCenter& center, std::function<void()> rearm)
      : center_(center), rearm_(std::move(rearm)) {}

  bool permissionGranted() override { return center_.notifierAvailable(); }
  // Throws when the host refuses the notification.
  void schedule(std::uint32_t notificationId, const core::assets::ExpiryReminderJob& job) override;
  void cancel(std::uint32_t notificationId) override;

 private:
  host::NotificationCenter& center_;
  std::function<void()> rearm_;
  bool typeRegistered_ = false;
};

}  // namespace obx::app
